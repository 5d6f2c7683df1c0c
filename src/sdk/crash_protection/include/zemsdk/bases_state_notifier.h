// Told by the engine context when an engine scan begins and ends on the
// calling thread.
#pragma once

namespace zemsdk {

class IBasesStateNotifier {
 public:
  // Called on the scanning thread just before the engine scans an object.
  virtual void OnScanStarted() = 0;
  // Called on the same thread right after the engine returns.
  virtual void OnScanFinished() = 0;
  virtual ~IBasesStateNotifier() = default;
};

}  // namespace zemsdk
