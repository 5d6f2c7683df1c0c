// The service's word on which process its GUI is. The connection tables keep
// a room for the product's executable (see the service's connection manager);
// a newcomer of that executable that holds nothing there may take the place of
// any process there but the one the room is kept for. A method running inline
// (kInline) on the service's side marks the process that called it by keeping
// a RoomKeeper: the service keeps one while that process holds the UI lock.
#pragma once

#include <memory>

namespace zemsdk {
namespace ipc {

// While it lives, the connection it was made for marks its process as the one
// the room is kept for; the mark goes with it (or with the connection).
// May be destroyed on any thread.
class RoomKeeper {
 public:
  virtual ~RoomKeeper() = default;
};

// A keeper for the connection whose request runs inline on this thread;
// null on any other thread or outside such a request.
std::unique_ptr<RoomKeeper> KeepRoomForCaller();

}  // namespace ipc
}  // namespace zemsdk
