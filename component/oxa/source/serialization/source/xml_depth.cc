// The nesting check in front of the XML parser, which recurses once per
// element level without a limit of its own.
#include <cstring>

#include "oxa/serialization/xml_storage.h"

namespace oxa {
namespace {

class Scanner {
 public:
  explicit Scanner(const char* text) : p_(text) {}

  bool AtEnd() const { return *p_ == '\0'; }
  bool StartsWith(const char* s) const { return std::strncmp(p_, s, std::strlen(s)) == 0; }
  char Peek() const { return *p_; }
  int32_t line() const { return line_; }
  int32_t column() const { return column_; }

  void Advance() {
    if (*p_ == '\0') return;
    if (*p_ == '\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
    ++p_;
  }
  void Advance(size_t n) {
    while (n-- > 0) Advance();
  }
  // Moves past the first occurrence of `s` (or to the end).
  void SkipPast(const char* s) {
    const size_t n = std::strlen(s);
    while (!AtEnd() && !StartsWith(s)) Advance();
    Advance(n);
  }
  // Moves past the '>' that closes a tag, skipping quoted attribute values.
  // Returns whether the tag ended in "/>".
  bool SkipTag() {
    char previous = '\0';
    while (!AtEnd()) {
      const char c = Peek();
      if (c == '"' || c == '\'') {
        Advance();
        while (!AtEnd() && Peek() != c) Advance();
        Advance();
        previous = c;
        continue;
      }
      Advance();
      if (c == '>') return previous == '/';
      previous = c;
    }
    return false;
  }

 private:
  const char* p_;
  int32_t line_ = 1;
  int32_t column_ = 1;
};

}  // namespace

bool CheckXmlDepth(const char* text, uint32_t max_depth, int32_t* line, int32_t* column) noexcept {
  if (text == nullptr) return true;
  Scanner s(text);
  uint32_t depth = 0;
  while (!s.AtEnd()) {
    if (s.Peek() != '<') {
      s.Advance();
      continue;
    }
    if (s.StartsWith("<!--")) {
      s.SkipPast("-->");
    } else if (s.StartsWith("<![CDATA[")) {
      s.SkipPast("]]>");
    } else if (s.StartsWith("<!") || s.StartsWith("<?")) {
      s.SkipTag();
    } else if (s.StartsWith("</")) {
      if (depth > 0) --depth;
      s.SkipTag();
    } else {
      const int32_t at_line = s.line(), at_column = s.column();
      if (!s.SkipTag() && ++depth > max_depth) {
        if (line != nullptr) *line = at_line;
        if (column != nullptr) *column = at_column;
        return false;
      }
    }
  }
  return true;
}

}  // namespace oxa
