// The channel slot that a tracer or a forwarding channel keeps under its
// reader/writer lock: replaced under the writer lock, copied out under the
// reader lock. A replaced channel is released after the lock is let go, so
// its destruction never runs inside it.
#pragma once

#include "oxa/intrusive_ptr.h"
#include "oxa/rtl/error_handling.h"
#include "oxa/system/sync/lock_traits.h"
#include "oxa/tracer/channel.h"

namespace oxa {
namespace tracer {

[[nodiscard]] inline result_t SetGuardedChannel(RWLock& lock, intrusive_ptr<IChannel>& slot,
                                                IChannel* channel) noexcept {
  intrusive_ptr<IChannel> old;
  try {
    WriteLockGuard guard(lock);
    old = slot;
    slot = channel;
  } catch (...) {
    return CurrentExceptionToResultCode();
  }
  return kOk;
}

// REQUIRES: out != nullptr (checked by the caller's interface).
[[nodiscard]] inline result_t GetGuardedChannel(RWLock& lock, const intrusive_ptr<IChannel>& slot,
                                                IChannel** out) noexcept {
  try {
    ReadLockGuard guard(lock);
    intrusive_ptr<IChannel> copy = slot;
    *out = copy.Detach();
  } catch (...) {
    *out = nullptr;
    return CurrentExceptionToResultCode();
  }
  return kOk;
}

}  // namespace tracer
}  // namespace oxa
