// The engine's own printf-style formatter: integers, characters, 8-bit and
// wide strings (written as UTF-8) and pointers; no floating point. Text goes
// piece by piece to a sink. Stateless and thread-safe; the sinks belong to
// their caller.
//
// Integer arguments: no modifier, "w" and "I32" read an int; "hh" and "h"
// narrow it; "l", "z" and "t" read a pointer-wide value (32 bits on the
// device); "ll", "j" and "I64" read 64 bits. "%p" prints at least 8
// upper-case hexadecimal digits (all of a wider pointer).
#pragma once

#include <cstdarg>
#include <cstddef>

#include "zemsdk/engine/engine_objects.h"

namespace zemsdk {
namespace engine {

// Returns 0 on success, non-zero on failure.
using FormatSink = int (*)(void* context, const char* bytes, size_t length);

// 0 when every sink call succeeded and every directive was valid, else -1
// (an invalid directive is written as it stands and formatting goes on).
int FormatToSink(FormatSink sink, void* context, const char* format, va_list args);

// vsnprintf rules: at most size - 1 bytes and a NUL (size > 0); the full
// length the text would have had, or -1 (null format, null buffer with a
// non-zero size, or a failure reported by FormatToSink).
int FormatToBuffer(char* buffer, size_t size, const char* format, va_list args);
int FormatToBufferF(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Growable text over an engine allocator, starting in the caller's inline
// buffer; always NUL-terminated. Not shared between threads.
class GrowableText {
 public:
  GrowableText(ZemAllocator* allocator, char* inlineBuffer, size_t inlineSize);
  ~GrowableText();
  GrowableText(const GrowableText&) = delete;
  GrowableText& operator=(const GrowableText&) = delete;

  // The sink: appends, growing to at least the needed length, to double the
  // old capacity and never below 16 bytes. Once memory was short it fails
  // every later piece too, so the text never has a hole.
  static int Sink(void* context, const char* bytes, size_t length);
  const char* text() const { return data_; }
  size_t length() const { return length_; }

 private:
  ZemAllocator* allocator_;
  char* inline_;
  char* data_;
  size_t length_ = 0;
  size_t capacity_;  // characters, without the NUL
  bool failed_ = false;
};

}  // namespace engine
}  // namespace zemsdk
