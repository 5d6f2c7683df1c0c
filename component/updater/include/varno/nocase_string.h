// The updater core's byte string.
//
// VARNO::NoCaseString keeps bytes as given (UTF-8 or the locale multibyte
// encoding); the updater compares and searches it without regard to ASCII
// case. This header holds the storage operations the framework's text
// conversions rely on. Not synchronised.
#pragma once

#include <cstddef>
#include <cwchar>
#include <string>
#include <utility>

namespace VARNO {

class NoCaseString {
 public:
  NoCaseString() = default;
  // A null text is empty.
  NoCaseString(const char* text) : text_(text ? text : "") {}  // NOLINT(google-explicit-constructor)
  NoCaseString(const char* text, size_t length) : text_(text, length) {}
  explicit NoCaseString(std::string text) : text_(std::move(text)) {}

  char* begin() noexcept { return &text_[0]; }
  const char* begin() const noexcept { return text_.data(); }
  char* end() noexcept { return begin() + text_.size(); }
  const char* end() const noexcept { return begin() + text_.size(); }
  char* data() noexcept { return &text_[0]; }
  const char* data() const noexcept { return text_.data(); }
  const char* c_str() const noexcept { return text_.c_str(); }
  size_t size() const noexcept { return text_.size(); }
  size_t length() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }
  const std::string& str() const noexcept { return text_; }

  // Makes the string n bytes long; new bytes are c narrowed with wctob (the
  // low byte of its answer).
  void resize(size_t n, wchar_t c) { text_.resize(n, static_cast<char>(std::wctob(static_cast<wint_t>(c)))); }

 private:
  std::string text_;
};

}  // namespace VARNO
