// The check in front of the XML parser, which recurses once per element
// level and searches an element's attributes linearly for every new one.
//
// The check walks the text exactly as the parser does, without recursion:
// the same blanks (byte-order marks too, in UTF-8 documents), names,
// character steps (a multi-byte step in UTF-8 documents, an entity that
// runs to the next ';' wherever it is), quoting rules of every kind of
// markup, the document encoding taken from the first declaration, end tags
// matched as prefixes, and a stop wherever the parser stops. So no text can
// make the two disagree about where markup begins and ends.
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "oxa/serialization/xml_storage.h"

namespace oxa {
namespace {

constexpr size_t kFail = static_cast<size_t>(-1);

enum class Encoding { kUnknown, kUtf8, kLegacy };

// Bytes per character by lead byte in UTF-8 documents (1 for anything that
// cannot lead a sequence).
uint32_t Utf8Step(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 1;
}

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '\n' || c == '\r'; }
// Bytes from 0x7F on count as letters.
bool IsLetter(unsigned char c) { return c < 127 ? std::isalpha(c) != 0 : true; }
bool IsLetterOrDigit(unsigned char c) { return c < 127 ? std::isalnum(c) != 0 : true; }
int Lower(int v, Encoding e) { return e == Encoding::kUtf8 && v >= 128 ? v : std::tolower(v); }

// Case-insensitive prefix test of a zero-terminated text.
bool StartsWithNoCase(const char* p, const char* tag, Encoding e) {
  if (*p == '\0') return false;
  while (*p != '\0' && *tag != '\0' && Lower(*p, e) == Lower(*tag, e)) {
    ++p;
    ++tag;
  }
  return *tag == '\0';
}

class Walk {
 public:
  Walk(const char* text, size_t length, uint32_t max_depth, uint32_t max_attributes)
      : t_(text), n_(length), max_depth_(max_depth), max_attributes_(max_attributes) {}

  XmlTextCheck Run();

 private:
  enum class Kind { kDeclaration, kComment, kCdata, kUnknown, kElement };
  struct Open {
    size_t name, length;
  };

  // A position at or past the end reads as the terminating zero: a
  // multi-byte step may go past it, and the parser then finds zeros too
  // (the text is loaded with zero bytes behind it).
  char At(size_t p) const { return p < n_ ? t_[p] : '\0'; }
  bool End(size_t p) const { return p == kFail || At(p) == '\0'; }
  bool Equal(size_t p, const char* tag, bool no_case) const;
  size_t SkipBlanks(size_t p) const;
  size_t ReadName(size_t p) const;
  size_t Entity(size_t p, std::string* out) const;
  size_t Char(size_t p, std::string* out) const;
  size_t ReadText(size_t p, const char* end_tag, std::string* out) const;
  size_t Attribute(size_t p, size_t* name, size_t* name_end, std::string* value) const;
  Kind Identify(size_t p) const;
  size_t Leaf(Kind kind, size_t p);
  size_t Declaration(size_t p);
  size_t ElementTree(size_t p);
  bool Duplicate(size_t name, size_t length);
  size_t Refuse(int32_t kind, size_t at);

  const char* const t_;
  const size_t n_;
  const uint32_t max_depth_, max_attributes_;
  Encoding encoding_ = Encoding::kUnknown;
  std::string declared_;  // the encoding named by the last declaration
  std::vector<Open> open_;
  std::vector<std::string_view> names_;  // attributes of the element being read
  std::unordered_set<std::string_view> name_set_;
  XmlTextCheck result_;
};

bool Walk::Equal(size_t p, const char* tag, bool no_case) const {
  if (End(p)) return false;
  for (; *tag != '\0'; ++p, ++tag) {
    const char c = At(p);
    if (c == '\0') return false;
    if (no_case ? Lower(c, encoding_) != Lower(*tag, encoding_) : c != *tag) return false;
  }
  return true;
}

size_t Walk::SkipBlanks(size_t p) const {
  if (End(p)) return kFail;
  if (encoding_ == Encoding::kUtf8) {
    while (At(p) != '\0') {
      const auto b0 = static_cast<unsigned char>(At(p)), b1 = static_cast<unsigned char>(At(p + 1)),
                 b2 = static_cast<unsigned char>(At(p + 2));
      if (b0 == 0xEF && ((b1 == 0xBB && b2 == 0xBF) || (b1 == 0xBF && (b2 == 0xBE || b2 == 0xBF)))) {
        p += 3;
      } else if (IsBlank(At(p))) {
        ++p;
      } else {
        break;
      }
    }
  } else {
    while (At(p) != '\0' && IsBlank(At(p))) ++p;
  }
  return p;
}

size_t Walk::ReadName(size_t p) const {
  if (End(p)) return kFail;
  const auto first = static_cast<unsigned char>(At(p));
  if (!IsLetter(first) && first != '_') return kFail;
  for (;;) {
    const char c = At(p);
    if (c == '\0' || !(IsLetterOrDigit(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':')) {
      return p;
    }
    ++p;
  }
}

// "&#x...;" and "&#...;" run to the next ';' and must hold only digits
// after the last 'x' or '#' before it; the five named entities; any other
// '&' is one byte that yields nothing.
size_t Walk::Entity(size_t p, std::string* out) const {
  if (At(p + 1) == '#' && At(p + 2) != '\0') {
    const bool hex = At(p + 2) == 'x';
    if (hex && At(p + 3) == '\0') return kFail;
    const size_t from = p + (hex ? 3 : 2);
    const void* semi = from < n_ ? std::memchr(t_ + from, ';', n_ - from) : nullptr;
    if (semi == nullptr) return kFail;
    const size_t q = static_cast<size_t>(static_cast<const char*>(semi) - t_);
    uint32_t value = 0, mult = 1;
    for (size_t k = q - 1; At(k) != (hex ? 'x' : '#'); --k) {
      const char c = At(k);
      uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<uint32_t>(c - '0');
      } else if (hex && c >= 'a' && c <= 'f') {
        digit = static_cast<uint32_t>(c - 'a' + 10);
      } else if (hex && c >= 'A' && c <= 'F') {
        digit = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return kFail;
      }
      value += mult * digit;
      mult *= hex ? 16 : 10;
    }
    if (out != nullptr) out->push_back(static_cast<char>(value));  // outside UTF-8 documents: one byte
    return q + 1;
  }
  static const struct {
    const char* text;
    char c;
  } kNamed[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  for (const auto& e : kNamed) {
    if (Equal(p, e.text, false)) {
      if (out != nullptr) out->push_back(e.c);
      return p + std::strlen(e.text);
    }
  }
  return p + 1;
}

size_t Walk::Char(size_t p, std::string* out) const {
  const uint32_t step = encoding_ == Encoding::kUtf8 ? Utf8Step(static_cast<unsigned char>(At(p))) : 1;
  if (step == 1) {
    if (At(p) == '&') return Entity(p, out);
    if (out != nullptr) out->push_back(At(p));
    return p + 1;
  }
  for (uint32_t i = 0; out != nullptr && i < step && At(p + i) != '\0'; ++i) out->push_back(At(p + i));
  return p + step;
}

// Characters up to `end_tag`; the position after it, or kFail when the
// text ends first or right after it.
size_t Walk::ReadText(size_t p, const char* end_tag, std::string* out) const {
  while (!End(p) && !Equal(p, end_tag, false)) p = Char(p, out);
  if (!End(p)) p += std::strlen(end_tag);
  return End(p) ? kFail : p;
}

// name = value, the value quoted with ' or " (read as text) or bare up to a
// blank, '/' or '>' (a quote in it fails).
size_t Walk::Attribute(size_t p, size_t* name, size_t* name_end, std::string* value) const {
  p = SkipBlanks(p);
  if (End(p)) return kFail;
  *name = p;
  p = ReadName(p);
  if (End(p)) return kFail;
  *name_end = p;
  p = SkipBlanks(p);
  if (End(p) || At(p) != '=') return kFail;
  p = SkipBlanks(p + 1);
  if (End(p)) return kFail;
  if (At(p) == '\'') return ReadText(p + 1, "'", value);
  if (At(p) == '"') return ReadText(p + 1, "\"", value);
  while (!End(p) && !IsBlank(At(p)) && At(p) != '/' && At(p) != '>') {
    if (At(p) == '\'' || At(p) == '"') return kFail;
    if (value != nullptr) value->push_back(At(p));
    ++p;
  }
  return p;
}

// REQUIRES: At(p) == '<'.
Walk::Kind Walk::Identify(size_t p) const {
  if (Equal(p, "<?xml", true)) return Kind::kDeclaration;
  if (Equal(p, "<!--", false)) return Kind::kComment;
  if (Equal(p, "<![CDATA[", false)) return Kind::kCdata;
  if (Equal(p, "<!", false)) return Kind::kUnknown;
  const auto next = static_cast<unsigned char>(At(p + 1));
  return IsLetter(next) || next == '_' ? Kind::kElement : Kind::kUnknown;
}

// Markup other than elements; the position after it (possibly the end), or
// kFail.
size_t Walk::Leaf(Kind kind, size_t p) {
  switch (kind) {
    case Kind::kDeclaration: return Declaration(p);
    case Kind::kComment:
      p += 4;
      while (!End(p) && !Equal(p, "-->", false)) ++p;
      return End(p) ? p : p + 3;
    case Kind::kCdata:
      p += 9;
      while (!End(p) && !Equal(p, "]]>", false)) ++p;
      return ReadText(p, "]]>", nullptr);
    default:  // quotes mean nothing here
      ++p;
      while (!End(p) && At(p) != '>') ++p;
      return End(p) ? p : p + 1;
  }
}

// version, encoding and standalone take attribute values (the last
// encoding is kept, even from a failed read); any other word is passed over
// up to a blank or '>'.
size_t Walk::Declaration(size_t p) {
  p += 5;
  declared_.clear();
  while (!End(p)) {
    if (At(p) == '>') return p + 1;
    p = SkipBlanks(p);
    if (End(p)) break;
    size_t name = 0, name_end = 0;
    if (Equal(p, "version", true) || Equal(p, "standalone", true)) {
      p = Attribute(p, &name, &name_end, nullptr);
    } else if (Equal(p, "encoding", true)) {
      declared_.clear();
      p = Attribute(p, &name, &name_end, &declared_);
    } else {
      while (!End(p) && At(p) != '>' && !IsBlank(At(p))) ++p;
    }
  }
  return kFail;
}

bool Walk::Duplicate(size_t name, size_t length) {
  const std::string_view view(t_ + name, length);
  if (names_.size() < 16) {
    for (const std::string_view& n : names_) {
      if (n == view) return true;
    }
    names_.push_back(view);
    if (names_.size() == 16) name_set_.insert(names_.begin(), names_.end());
    return false;
  }
  return !name_set_.insert(view).second;
}

size_t Walk::Refuse(int32_t kind, size_t at) {
  result_.kind = kind;
  result_.line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < at && i < n_; ++i) {
    if (t_[i] == '\n') {
      ++result_.line;
      line_start = i + 1;
    }
  }
  result_.column = static_cast<int32_t>(at - line_start + 1);
  return kFail;
}

// One element and everything in it, with an explicit stack where the
// parser recurses. REQUIRES: Identify(p) == Kind::kElement.
size_t Walk::ElementTree(size_t p) {
  open_.clear();
  for (;;) {
    // The start tag of an element at `p`.
    const uint32_t level = static_cast<uint32_t>(open_.size()) + 1;
    if (level > result_.deepest) result_.deepest = level;
    const size_t lt = p;
    p = SkipBlanks(p + 1);
    const size_t name = p;
    p = ReadName(p);
    if (End(p)) return kFail;
    const size_t name_length = p - name;
    names_.clear();
    name_set_.clear();
    uint32_t attributes = 0;
    bool empty = false;
    for (;;) {
      p = SkipBlanks(p);
      if (End(p)) return kFail;
      if (At(p) == '/') {
        if (At(p + 1) != '>') return kFail;
        p += 2;
        empty = true;
        break;
      }
      if (At(p) == '>') {
        ++p;
        break;
      }
      size_t attribute = 0, attribute_end = 0;
      const size_t at = p;
      p = Attribute(p, &attribute, &attribute_end, nullptr);
      if (End(p)) return kFail;
      if (Duplicate(attribute, attribute_end - attribute)) return kFail;
      if (++attributes > max_attributes_) return Refuse(kXmlErrorReadingAttributes, at);
      if (attributes > result_.most_attributes) result_.most_attributes = attributes;
    }
    if (!empty) {
      if (level > max_depth_) return Refuse(kXmlErrorNestingTooDeep, lt);
      open_.push_back({name, name_length});
    } else if (open_.empty()) {
      return p;
    }
    // The content of the innermost open element, up to its end tag.
    for (;;) {
      p = SkipBlanks(p);
      if (End(p)) return kFail;
      if (At(p) != '<') {
        p = ReadText(p, "<", nullptr);
        if (p == kFail) return kFail;
        --p;  // back to the '<'
        continue;
      }
      if (Equal(p, "</", false)) {
        const Open& o = open_.back();
        for (size_t i = 0; i < o.length; ++i) {
          if (At(p + 2 + i) != t_[o.name + i]) return kFail;
        }
        p = SkipBlanks(p + 2 + o.length);
        if (End(p) || At(p) != '>') return kFail;
        ++p;
        open_.pop_back();
        if (open_.empty()) return p;
        continue;
      }
      const Kind kind = Identify(p);
      if (kind == Kind::kElement) break;
      p = Leaf(kind, p);
    }
  }
}

XmlTextCheck Walk::Run() {
  if (At(0) == '\0') return result_;
  if (static_cast<unsigned char>(At(0)) == 0xEF && static_cast<unsigned char>(At(1)) == 0xBB &&
      static_cast<unsigned char>(At(2)) == 0xBF) {
    encoding_ = Encoding::kUtf8;
  }
  size_t p = SkipBlanks(0);
  while (!End(p) && At(p) == '<') {
    const Kind kind = Identify(p);
    p = kind == Kind::kElement ? ElementTree(p) : Leaf(kind, p);
    if (result_.kind != 0) return result_;
    if (kind == Kind::kDeclaration && encoding_ == Encoding::kUnknown) {
      const char* named = declared_.c_str();  // up to a zero byte from "&#0;"
      encoding_ = *named == '\0' || StartsWithNoCase(named, "UTF-8", Encoding::kUnknown) ||
                          StartsWithNoCase(named, "UTF8", Encoding::kUnknown)
                      ? Encoding::kUtf8
                      : Encoding::kLegacy;
    }
    p = SkipBlanks(p);
  }
  return result_;
}

}  // namespace

XmlTextCheck CheckXmlText(const char* text, size_t length, uint32_t max_depth, uint32_t max_attributes) {
  if (text == nullptr) return XmlTextCheck{};
  return Walk(text, length, max_depth, max_attributes).Run();
}

}  // namespace oxa
