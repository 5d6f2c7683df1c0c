// The nesting check in front of the XML parser, which recurses once per
// element level without a limit of its own.
//
// The scan must see the markup exactly as the parser does, or a region the
// parser reads as elements could be skipped here (a quoted text inside a
// DOCTYPE, for one). So each '<' is classified the parser's way: "<?xml"
// (any case) is a declaration, "<!--" a comment, "<![CDATA[" a CDATA
// section, any other "<!" an unknown tag, '<' before a letter, '_' or a
// byte from 0x7F on an element, "</" an end tag, anything else an unknown
// tag. Unknown tags and end tags end at the first '>' (quotes mean nothing
// there); element tags skip quoted attribute values. Where the parser would
// fail, it stops reading, and so does the scan.
#include <strings.h>

#include <cctype>
#include <cstring>

#include "oxa/serialization/xml_storage.h"

namespace oxa {
namespace {

class Scanner {
 public:
  explicit Scanner(const char* text) : p_(text) {}

  bool AtEnd() const { return *p_ == '\0'; }
  bool StartsWith(const char* s) const { return std::strncmp(p_, s, std::strlen(s)) == 0; }
  bool StartsWithNoCase(const char* s) const { return ::strncasecmp(p_, s, std::strlen(s)) == 0; }
  char Peek(size_t ahead = 0) const {
    for (size_t i = 0; i < ahead; ++i) {
      if (p_[i] == '\0') return '\0';
    }
    return p_[ahead];
  }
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
  // Moves past the '>' that closes an element tag, skipping quoted
  // attribute values. Returns whether the tag ended in "/>".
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

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The parser's letter test: bytes from 0x7F on count as letters.
bool IsNameStart(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u >= 0x7F ? true : (std::isalpha(u) != 0 || c == '_');
}
bool IsNameChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u >= 0x7F ? true : (std::isalnum(u) != 0 || c == '_' || c == '-' || c == '.' || c == ':');
}

// Byte-order marks and the two non-characters that the parser skips as
// blanks in UTF-8 documents only: whether it does depends on the document's
// encoding, so a declaration holding one cannot be read the same way here.
bool AtEncodingDependentBlank(const Scanner& s) {
  if (static_cast<unsigned char>(s.Peek()) != 0xEF) return false;
  const unsigned char b1 = static_cast<unsigned char>(s.Peek(1)), b2 = static_cast<unsigned char>(s.Peek(2));
  return (b1 == 0xBB && b2 == 0xBF) || (b1 == 0xBF && (b2 == 0xBE || b2 == 0xBF));
}

enum class Step { kDone, kParserStops, kAmbiguous };

// Skips blanks the way the parser does in a declaration.
bool SkipBlanks(Scanner& s) {
  while (!s.AtEnd()) {
    if (AtEncodingDependentBlank(s)) return false;
    if (!IsSpace(s.Peek())) break;
    s.Advance();
  }
  return true;
}

// A declaration: its version, encoding and standalone attributes take
// quoted values (which may hold '>'); any other word is passed over up to a
// blank or '>'.
Step SkipDeclaration(Scanner& s) {
  s.Advance(5);  // "<?xml"
  while (!s.AtEnd()) {
    if (s.Peek() == '>') {
      s.Advance();
      return Step::kDone;
    }
    if (!SkipBlanks(s)) return Step::kAmbiguous;
    if (s.StartsWithNoCase("version") || s.StartsWithNoCase("encoding") || s.StartsWithNoCase("standalone")) {
      while (!s.AtEnd() && IsNameChar(s.Peek())) s.Advance();
      if (!SkipBlanks(s)) return Step::kAmbiguous;
      if (s.Peek() != '=') return Step::kParserStops;
      s.Advance();
      if (!SkipBlanks(s)) return Step::kAmbiguous;
      if (s.AtEnd()) return Step::kParserStops;
      const char quote = s.Peek();
      if (quote == '"' || quote == '\'') {
        s.Advance();
        while (!s.AtEnd() && s.Peek() != quote) s.Advance();
        s.Advance();
      } else {
        while (!s.AtEnd() && !IsSpace(s.Peek()) && s.Peek() != '/' && s.Peek() != '>') {
          if (s.Peek() == '"' || s.Peek() == '\'') return Step::kParserStops;
          s.Advance();
        }
      }
    } else {
      while (!s.AtEnd() && s.Peek() != '>' && !IsSpace(s.Peek())) s.Advance();
    }
  }
  return Step::kParserStops;
}

}  // namespace

int32_t CheckXmlDepth(const char* text, uint32_t max_depth, int32_t* line, int32_t* column) noexcept {
  if (text == nullptr) return 0;
  Scanner s(text);
  uint32_t depth = 0;
  while (!s.AtEnd()) {
    if (s.Peek() != '<') {
      s.Advance();
      continue;
    }
    const int32_t at_line = s.line(), at_column = s.column();
    if (s.StartsWithNoCase("<?xml")) {
      const Step step = SkipDeclaration(s);
      if (step == Step::kParserStops) return 0;
      if (step == Step::kAmbiguous) {
        if (line != nullptr) *line = at_line;
        if (column != nullptr) *column = at_column;
        return kXmlErrorParsingDeclaration;
      }
    } else if (s.StartsWith("<!--")) {
      s.SkipPast("-->");
    } else if (s.StartsWith("<![CDATA[")) {
      s.SkipPast("]]>");
    } else if (s.StartsWith("</")) {
      if (depth > 0) --depth;
      s.SkipPast(">");
    } else if (IsNameStart(s.Peek(1))) {
      if (!s.SkipTag() && ++depth > max_depth) {
        if (line != nullptr) *line = at_line;
        if (column != nullptr) *column = at_column;
        return kXmlErrorNestingTooDeep;
      }
    } else {
      s.SkipPast(">");  // "<!DOCTYPE ...", "<?name ...", "<1": read up to the first '>'
    }
  }
  return 0;
}

}  // namespace oxa
