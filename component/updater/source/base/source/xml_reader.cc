/*
 * A pull-style XML reader over one character range, a cursor pos_ that moves toward end_, with an
 * entity decoder for names and values. peek classifies the node at the cursor without moving it.
 * readElement, readAttributes, readEndTag and skipNode consume nodes. passOverContent, endElement
 * and skipElement build on them to step over whole subtrees. Element records only pointers into
 * the input, so the buffer must outlive every Element and every name it points at. Syntax errors
 * are thrown as XmlException, and a few outcomes come back as return codes.
 */
#include "varno/base/xml_reader.h"

#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

namespace LAX {
namespace {

// Character classes by table: names and blanks are scanned byte by byte.
constexpr unsigned char kSpace = 1, kNameStart = 2, kNameChar = 4;

// A 256-entry table built at compile time, so each class test is one lookup and one mask; a byte
// may carry several bits, e.g. 'a' is both a name start and a name character.
struct CharClasses {
  unsigned char of[256] = {};
  constexpr CharClasses() {
    for (int c = 0; c < 256; ++c) {
      // Besides ASCII letters, ':' and '_', the Latin-1 letter bytes 0xC0 to 0xFF count as name
      // starts, leaving out 0xD7 and 0xF7.
      const bool start = c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') ||
                         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || c >= 0xF8;
      const bool name = start || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7;
      const bool space = c == 0x09 || c == 0x0A || c == 0x0D || c == 0x20;
      of[c] = static_cast<unsigned char>((space ? kSpace : 0) | (start ? kNameStart : 0) |
                                         (name ? kNameChar : 0));
    }
  }
};

constexpr CharClasses kClasses;

inline bool IsSpace(unsigned char c) { return (kClasses.of[c] & kSpace) != 0; }
inline bool IsNameStart(unsigned char c) { return (kClasses.of[c] & kNameStart) != 0; }
inline bool IsNameChar(unsigned char c) { return (kClasses.of[c] & kNameChar) != 0; }

// Finds `text` in [from, end); null when absent.
const char* Search(const char* from, const char* end, const char* text, size_t length) {
  // A naive scan that returns the first occurrence; the length test comes before memcmp, so the
  // compare never reads past end.
  while (static_cast<size_t>(end - from) >= length) {
    if (std::memcmp(from, text, length) == 0) return from;
    ++from;
  }
  return nullptr;
}

// Writes one to three UTF-8 bytes; e.g. 0xE9 gives 0xC0|3 = C3, then 0x80|0x29 = A9.
void AppendUtf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0xFFFF) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A numeric reference body after "#": false when a digit is of the wrong
// kind (or there is none). Large values saturate above 0xFFFF.
bool NumericReference(const char* p, const char* e, unsigned long& cp) {
  // Given "x41", hex is set and cp becomes 0x41; "65" reads as decimal 65; a lone "x" leaves
  // nothing to read and fails.
  const bool hex = p < e && *p == 'x';
  if (hex) ++p;
  if (p == e) return false;
  cp = 0;
  for (; p < e; ++p) {
    const int d = VARNO::NoCaseString::hexDigitValue(*p);
    if (d < 0 || (!hex && d > 9)) return false;
    cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(d);
    // Clamping on every digit keeps cp from overflowing on long digit runs, since 0x110000 times
    // 16 plus a digit clamps again at once.
    if (cp > 0x10FFFF) cp = 0x110000;
  }
  return true;
}

}  // namespace

const char* XmlException::what() const noexcept {
  switch (code_) {
    case kXmlOk: return "XML:OK";
    case kXmlInvalidSyntax: return "XML:invalid syntax";
    case kXmlInvalidEntity: return "XML:invalid entity";
    case kXmlElementExpected: return "XML:element expected";
    case kXmlInvalidTagName: return "XML:invalid tag name";
    case kXmlEndingTagNotFound: return "XML:ending tag not found";
    case kXmlInvalidEndingTag: return "XML:invalid ending tag";
    default: return "XML:unknown error";
  }
}

// The length test comes first, so memcmp never reads past end_.
bool Reader::startsWith(const char* text, size_t length) const noexcept {
  return static_cast<size_t>(end_ - pos_) >= length && std::memcmp(pos_, text, length) == 0;
}

void Reader::skipWhiteSpace() noexcept {
  while (pos_ < end_ && IsSpace(static_cast<unsigned char>(*pos_))) ++pos_;
}

// Order matters: "</" and a name start are tested before "<!--", "<![CDATA[" and "<?"; a '<' as
// the last byte is invalid.
int Reader::peek() const noexcept {
  if (pos_ >= end_) return kNodeEnd;
  if (*pos_ != '<') return kNodeText;
  if (end_ - pos_ < 2) return kNodeInvalid;
  if (pos_[1] == '/') return kNodeEndTag;
  if (IsNameStart(static_cast<unsigned char>(pos_[1]))) return kNodeElement;
  if (startsWith("<!--", 4)) return kNodeComment;
  if (startsWith("<![CDATA[", 9)) return kNodeCData;
  if (pos_[1] == '?') return kNodeProcessingInstruction;
  return kNodeInvalid;
}

const char* Reader::readName() {
  if (pos_ >= end_ || !IsNameStart(static_cast<unsigned char>(*pos_))) throw XmlException(kXmlInvalidSyntax);
  const char* name = pos_;
  while (pos_ < end_ && IsNameChar(static_cast<unsigned char>(*pos_))) ++pos_;
  return name;
}

// Comments and processing instructions before the element are consumed. Text, CDATA and end tags
// are left unread. A negative kind comes back as is. With kReadStopAtText, text or CDATA returns
// its kind; otherwise these cases return 1, unless kReadRequired throws first.
int Reader::readElement(Element& element, int flags, const char* expectedName) {
  for (;;) {
    skipWhiteSpace();
    const int kind = peek();
    if (kind == kNodeElement) break;
    if (kind == kNodeComment || kind == kNodeProcessingInstruction) {
      skipNode(kind);
      continue;
    }
    if (kind >= 0 && (flags & kReadRequired)) throw XmlException(kXmlElementExpected);
    if (kind < 0 || ((flags & kReadStopAtText) && (kind == kNodeText || kind == kNodeCData))) return kind;
    return 1;
  }
  // start keeps the '<', and pos_ moves past it so readName begins at the name.
  const char* start = pos_++;
  const char* name = readName();
  const size_t nameLength = static_cast<size_t>(pos_ - name);
  if (flags & kReadNamed) {
    // The whole name must match: a prefix of the expected name is another name.
    const size_t expectedLength = expectedName ? std::strlen(expectedName) : 0;
    if (expectedLength != nameLength || std::memcmp(name, expectedName, nameLength) != 0) {
      throw XmlException(kXmlInvalidTagName);
    }
  }
  // The tag ends at the first '>' after the name; element.end points one past it, and attributes
  // are not parsed here.
  const char* close = static_cast<const char*>(std::memchr(pos_, '>', static_cast<size_t>(end_ - pos_)));
  if (close == nullptr) throw XmlException(kXmlEndingTagNotFound);
  pos_ = close + 1;
  element.start = start;
  element.end = pos_;
  element.name = name;
  element.nameLength = nameLength;
  if (flags & kReadWhole) return endElement(element);
  return 0;
}

bool Reader::hasContent(const Element& element) const noexcept {
  // "<a/>" ends in "/>", so the test finds '/' and reports no content, while "<a>" has content.
  return element.end - element.start >= 2 && element.end[-2] != '/';
}

int Reader::readAttributes(const Element& element, Attributes& out) {
  // The slots of a reused list are refilled in place, keeping the strings'
  // storage; whatever is left over goes, also when the element is refused.
  size_t count = 0;
  // The destructor runs on return and on throw, trimming out to the slots filled so far.
  struct Trim {
    Attributes& list;
    const size_t& used;
    ~Trim() { list.resize(used); }
  } trim{out, count};
  const char* p = element.name + element.nameLength;
  const char* limit = element.end - 1;  // the final ">"
  // Without a reference anywhere in the tag, names and values are copied as they stand.
  const bool plain = std::memchr(p, '&', static_cast<size_t>(limit - p)) == nullptr;
  for (;;) {
    const char* blanks = p;
    while (p < limit && IsSpace(static_cast<unsigned char>(*p))) ++p;
    if (p >= limit || *p == '/' || *p == '?' || *p == '>') return 0;
    // Each attribute needs at least one blank before it: in "<a b='1'c='2'>" the c follows the
    // quote directly and throws.
    if (!IsNameStart(static_cast<unsigned char>(*p)) || p == blanks) throw XmlException(kXmlInvalidSyntax);
    const char* name = p;
    while (p < limit && IsNameChar(static_cast<unsigned char>(*p))) ++p;
    const char* nameEnd = p;
    while (p < limit && IsSpace(static_cast<unsigned char>(*p))) ++p;
    if (p >= limit || *p != '=') throw XmlException(kXmlInvalidSyntax);
    ++p;
    while (p < limit && IsSpace(static_cast<unsigned char>(*p))) ++p;
    if (p >= limit || (*p != '"' && *p != '\'')) throw XmlException(kXmlInvalidSyntax);
    const char quote = *p++;
    const char* value = p;
    const char* valueEnd = static_cast<const char*>(std::memchr(p, quote, static_cast<size_t>(limit - p)));
    if (valueEnd == nullptr) throw XmlException(kXmlInvalidSyntax);
    if (count == out.size()) out.emplace_back();
    auto& slot = out[count];
    if (plain) {
      slot.first.assign(name, static_cast<size_t>(nameEnd - name));
      slot.second.assign(value, static_cast<size_t>(valueEnd - value));
    } else {
      DecodeEntities(name, static_cast<size_t>(nameEnd - name), slot.first);
      DecodeEntities(value, static_cast<size_t>(valueEnd - value), slot.second);
    }
    ++count;
    p = valueEnd + 1;
  }
}

std::pair<const char*, size_t> Reader::readEndTag() {
  skipWhiteSpace();
  if (!startsWith("</", 2)) throw XmlException(kXmlEndingTagNotFound);
  pos_ += 2;
  const char* name = readName();
  const size_t length = static_cast<size_t>(pos_ - name);
  skipWhiteSpace();
  if (pos_ >= end_ || *pos_ != '>') throw XmlException(kXmlInvalidSyntax);
  ++pos_;
  return {name, length};
}

// Each case leaves pos_ just past the node. Text stops at the next '<' or at end_. An invalid or
// unknown kind throws kXmlInvalidEntity.
int Reader::skipNode(int kind) {
  const char* found = nullptr;
  switch (kind) {
    case kNodeText: {
      const char* lt = static_cast<const char*>(std::memchr(pos_, '<', static_cast<size_t>(end_ - pos_)));
      pos_ = lt ? lt : end_;
      return 0;
    }
    case kNodeComment:
      // Once "--" is found, the comment ends at the next '>' after it, wherever that is.
      found = Search(pos_ + 4, end_, "--", 2);
      if (found) found = static_cast<const char*>(std::memchr(found, '>', static_cast<size_t>(end_ - found)));
      if (!found) throw XmlException(kXmlInvalidSyntax);
      pos_ = found + 1;
      return 0;
    case kNodeCData:
      found = Search(pos_ + 9, end_, "]]>", 3);
      if (!found) throw XmlException(kXmlInvalidSyntax);
      pos_ = found + 3;
      return 0;
    case kNodeProcessingInstruction:
      found = Search(pos_ + 2, end_, "?>", 2);
      if (!found) throw XmlException(kXmlInvalidSyntax);
      pos_ = found + 2;
      return 0;
    case kNodeElement: {
      Element element;
      return readElement(element, kReadRequired | 4);
    }
    case kNodeEndTag:
      readEndTag();
      return 0;
    case kNodeEnd:
      return 1;
    default:
      throw XmlException(kXmlInvalidEntity);
  }
}

int Reader::passOverContent(const Element& element) {
  if (!hasContent(element)) return 0;
  // depth counts open children that have content; self-closed children never change it.
  int depth = 0;
  for (;;) {
    const int kind = peek();
    switch (kind) {
      case kNodeElement: {
        Element child;
        readElement(child, 0);
        if (hasContent(child)) {
          if (depth == INT_MAX) throw XmlException(kXmlTooDeep);
          ++depth;
        }
        break;
      }
      case kNodeEndTag:
        // At depth 0 the end tag belongs to the element itself and is left for endElement, the
        // only place where a name is compared.
        if (depth == 0) return 0;
        readEndTag();
        --depth;
        break;
      case kNodeEnd:
        // Reaching the end of input inside an element is returned as a code, not thrown;
        // endElement passes it on.
        return kXmlElementExpected;
      case kNodeText:
      case kNodeComment:
      case kNodeCData:
      case kNodeProcessingInstruction:
        skipNode(kind);
        break;
      default:
        throw XmlException(kXmlEndingTagNotFound);
    }
  }
}

int Reader::endElement(const Element& element) {
  if (!hasContent(element)) return 0;
  const int r = passOverContent(element);
  if (r != 0) return r;
  const auto tag = readEndTag();
  if (tag.second != element.nameLength || std::memcmp(tag.first, element.name, tag.second) != 0) {
    throw XmlException(kXmlEndingTagNotFound);
  }
  return 0;
}

// budget drops by one per nesting level, so it caps how deep the recursion may go.
void Reader::skipElement(const Element& element, int budget) {
  if (!hasContent(element)) return;
  if (budget <= 0) throw std::runtime_error("Parse error: too deep index file XML structure");
  for (int i = 0; i < 64; ++i) {
    skipWhiteSpace();
    const int kind = peek();
    // The parent's end tag is not consumed; the caller's endElement reads it and checks the name.
    if (kind == kNodeEndTag) return;
    if (kind == kNodeElement) {
      Element child;
      const int r = readElement(child, 0);
      if (r != 0 && r != kXmlElementExpected) throw std::runtime_error("readElement failed");
      if (r != 0) continue;
      skipElement(child, budget - 1);
      if (endElement(child) != 0) throw std::runtime_error("endElement failed");
    } else if (skipNode(kind) != 0) {
      throw std::runtime_error("skipEntity failed");
    }
  }
}

bool DecodeEntities(const char* text, size_t length, VARNO::NoCaseString& out) {
  if (length == 0) {
    out.clear();
    return true;
  }
  // With no '&', the text is copied whole and the loop below never runs.
  if (std::memchr(text, '&', length) == nullptr) {  // the usual case: nothing to decode
    out.assign(text, length);
    return true;
  }
  std::string result;
  result.reserve(length);
  bool ok = true;
  const char* p = text;
  const char* end = text + length;
  while (p < end) {
    const char* amp = static_cast<const char*>(std::memchr(p, '&', static_cast<size_t>(end - p)));
    if (amp == nullptr) {
      result.append(p, end);
      break;
    }
    result.append(p, amp);
    // The name runs from '&' to the next ';', so in "&a&amp;" the name is "a&amp", and its inner
    // reference is not decoded.
    const char* semi = static_cast<const char*>(std::memchr(amp, ';', static_cast<size_t>(end - amp)));
    if (semi == nullptr) {
      result.append(amp, end);
      break;
    }
    const char* name = amp + 1;
    const size_t nameLength = static_cast<size_t>(semi - name);
    p = semi + 1;
    if (nameLength >= 1 && *name == '#') {
      unsigned long cp = 0;
      if (!NumericReference(name + 1, semi, cp)) {
        ok = false;
        result.append(amp, p);
      } else if (cp == 0) {
        result.append(amp, p);
      } else {
        AppendUtf8(result, cp);
      }
      continue;
    }
    static const struct {
      const char* name;
      char value;
    } kNamed[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"apos", '\''}, {"quot", '"'}};
    bool named = false;
    for (const auto& entity : kNamed) {
      if (std::strlen(entity.name) == nameLength && std::memcmp(entity.name, name, nameLength) == 0) {
        result.push_back(entity.value);
        named = true;
        break;
      }
    }
    if (named) continue;
    // An unknown name is kept as written; it fails only when longer than four characters, e.g.
    // "&foo;" passes and "&hello;" fails.
    if (nameLength > 4) ok = false;
    result.append(amp, p);
  }
  out = VARNO::NoCaseString(std::move(result));
  return ok;
}

}  // namespace LAX
