/*
 * Fans each trace record out to a list of target channels kept under a reader/writer lock. Write
 * holds the reader side so records can go out concurrently, while AddChannel and RemoveChannel
 * take the writer side. FinalConstruct must initialise the lock before any other call.
 */
#include "oxa/tracer/demultiplexor_channel.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "oxa/exceptions.h"

namespace oxa {
namespace tracer {

result_t DemultiplexorChannel::FinalConstruct() noexcept {
  const result_t r = lock_.Init();
  lock_created_ = Succeeded(r);
  return r;
}

result_t DemultiplexorChannel::Write(const TraceRecord& record) noexcept {
  try {
    ReadLockGuard guard(lock_);
    // Each target's result is ignored, so one failing target neither stops the others nor changes
    // the returned kOk.
    for (const intrusive_ptr<IChannel>& target : targets_) static_cast<void>(target->Write(record));
  } catch (...) {
    return CurrentExceptionToResultCode();
  }
  return kOk;
}

result_t DemultiplexorChannel::AddChannel(IChannel* channel) noexcept {
  if (channel == nullptr) return kErrInvalidArgument;
  try {
    WriteLockGuard guard(lock_);
    if (targets_.size() == targets_.capacity()) {
      if (targets_.size() >= targets_.max_size() / 2) throw std::length_error("vector::append");
      // Capacity grows to at least double its size, with a minimum of four, e.g. 0, then 4, then
      // 8, then 16.
      targets_.reserve(std::max<size_t>({targets_.size() * 2, targets_.size() + 1, 4}));
    }
    targets_.emplace_back(channel);
  } catch (...) {
    return CurrentExceptionToResultCode();
  }
  return kOk;
}

result_t DemultiplexorChannel::RemoveChannel(IChannel* channel) noexcept {
  if (channel == nullptr) return kErrInvalidArgument;
  intrusive_ptr<IChannel> removed;
  try {
    WriteLockGuard guard(lock_);
    auto it = std::find_if(targets_.begin(), targets_.end(),
                           [channel](const intrusive_ptr<IChannel>& t) { return t.get() == channel; });
    // Only the first entry with this pointer is removed; a channel added twice stays in the list
    // once.
    if (it == targets_.end()) return kErrNotFound;
    removed = std::move(*it);
    targets_.erase(it);
  } catch (...) {
    return CurrentExceptionToResultCode();
  }
  return kOk;  // released outside the lock
}

}  // namespace tracer
}  // namespace oxa
