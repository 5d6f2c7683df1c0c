// The journal's event record: what the journal stores and reads back, and
// what crosses the service-GUI connection.
#pragma once

#include <cstdint>

#include "oxa/types/vector.h"

namespace app {
namespace journal {
namespace event_type {
// Kinds of events; the service defines the values.
enum Enum : uint32_t {};
}  // namespace event_type
}  // namespace journal
}  // namespace app

namespace zemsdk {
namespace journal {

using ByteVector = oxa::types::vector_t<unsigned char>;

// Copying copies extendedInfo into a new buffer of the source's allocator
// (the C heap when it has none); moving moves the buffer.
struct Event {
  app::journal::event_type::Enum type = app::journal::event_type::Enum{};
  uint64_t start = 0;      // 100-ns ticks since 1601-01-01 UTC
  int32_t initiator = 0;   // service::AppTaskInfo::EventInitiator
  bool isSuccess = false;
  ByteVector extendedInfo; // JSON document bytes, or empty (stored as NULL)
};

}  // namespace journal
}  // namespace zemsdk
