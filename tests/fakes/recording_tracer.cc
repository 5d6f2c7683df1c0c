/*
 * Buffers handed out by AllocMessage are tracked with their level and size until WriteMessage
 * copies their text into the recorded messages, in order of writing, and frees them.
 */
#include "fakes/recording_tracer.h"

#include <cstdlib>
#include <cstring>

namespace fakes {

// Buffers allocated but never written are freed here.
RecordingTracer::~RecordingTracer() {
  for (auto& entry : open_) std::free(entry.first);
}

oxa::result_t RecordingTracer::AllocMessage(uint32_t level, char** buffer, uint32_t size) noexcept {
  const bool passes = level <= max_level_;
  // A null buffer pointer only asks whether the level passes; nothing is allocated.
  if (buffer == nullptr) return passes ? oxa::kErrTraceLevelOk : oxa::kErrTraceLevelProhibited;
  std::lock_guard<std::mutex> lock(mutex_);
  if (*buffer == nullptr) {
    if (!passes) return oxa::kErrNotMatched;
    // The extra zeroed byte keeps the buffer terminated for the strnlen in WriteMessage.
    char* p = static_cast<char*>(std::calloc(size + 1u, 1));
    if (p == nullptr) return oxa::kErrOutOfMemory;
    open_[p] = {level, size};
    *buffer = p;
    return oxa::kOk;
  }
  auto it = open_.find(*buffer);
  if (it == open_.end()) return oxa::kErrInvalidArgument;
  char* p = static_cast<char*>(std::realloc(*buffer, size + 1u));
  if (p == nullptr) return oxa::kErrOutOfMemory;
  // Growing zeroes from the old size on: 4 to 10 bytes clears bytes 4 through 10. The buffer may
  // move, so it is re-keyed below under its new address, keeping its first level.
  if (size > it->second.second) std::memset(p + it->second.second, 0, size + 1u - it->second.second);
  p[size] = '\0';
  const uint32_t msg_level = it->second.first;
  open_.erase(it);
  open_[p] = {msg_level, size};
  *buffer = p;
  return oxa::kOk;
}

oxa::result_t RecordingTracer::WriteMessage(char* text, int32_t length) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_.find(text);
  if (it == open_.end()) return oxa::kErrInvalidArgument;
  const uint32_t size = it->second.second;
  // A negative length means up to the first NUL within size; any other length is capped at size.
  const size_t n = length < 0 ? strnlen(text, size) : static_cast<size_t>(length) < size ? static_cast<size_t>(length) : size;
  messages_.push_back({it->second.first, std::string(text, n)});
  open_.erase(it);
  std::free(text);
  return oxa::kOk;
}

std::vector<RecordingTracer::Message> RecordingTracer::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

bool RecordingTracer::Contains(const std::string& part) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Message& m : messages_) {
    if (m.text.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace fakes
