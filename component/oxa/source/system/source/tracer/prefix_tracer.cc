#include "oxa/tracer/prefix_tracer.h"

#include <cstring>

namespace oxa {
namespace trace {

PrefixTracer::PrefixTracer(ITracer* inner, const char* prefix) : inner_(inner), prefix_(prefix) {}

result_t PrefixTracer::AllocMessage(uint32_t level, char** buffer, uint32_t size) noexcept {
  if (buffer == nullptr) return inner_->AllocMessage(level, nullptr, size);
  const uint32_t n = prefix_.size();
  char* inner_buffer = *buffer == nullptr ? nullptr : *buffer - n;
  if (size > UINT32_MAX - n) {
    if (inner_buffer == nullptr) return kErrOutOfMemory;
    // A growing message that no inner size can hold is handed back through
    // a growth the inner tracer must refuse, which frees it.
    const result_t r = inner_->AllocMessage(level, &inner_buffer, UINT32_MAX);
    *buffer = inner_buffer == nullptr ? nullptr : inner_buffer + n;
    return Failed(r) ? r : kErrOutOfMemory;
  }
  // The prefix bytes are always reserved, even for an empty text: the
  // caller's pointer lies behind them.
  const result_t r = inner_->AllocMessage(level, &inner_buffer, size + n);
  *buffer = inner_buffer == nullptr ? nullptr : inner_buffer + n;
  return r;
}

result_t PrefixTracer::WriteMessage(char* text, int32_t length) noexcept {
  if (text == nullptr) return kErrInvalidArgument;
  const uint32_t n = prefix_.size();
  if (length < 0) length = static_cast<int32_t>(std::strlen(text));
  std::memcpy(text - n, prefix_.data(), n);
  return inner_->WriteMessage(text - n, length + static_cast<int32_t>(n));
}

}  // namespace trace
}  // namespace oxa
