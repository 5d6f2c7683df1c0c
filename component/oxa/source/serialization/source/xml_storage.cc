/*
 * Gives a tree of IStorage nodes over one TinyXML document: each node wraps an element, its named
 * values are the element's attributes, and the value with an empty name is the element's first
 * text. The factories build a root by parsing a string, loading a stream or file, or making a new
 * document, and then record where the root writes back: a UTF-16 string, a stream or a file path.
 * Child nodes share the root's document and are registered in the root's node set, so deleting an
 * element can detach every node under it. Commit on any node prints the whole document through the
 * root, after checking that it would load back, and a dirty, writable root with a target commits
 * once more when it is destroyed.
 */
#include "xml_storage.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "oxa/result_codes.h"
#include "oxa/rtl/error_handling.h"
#include "oxa/system/file/file_handle.h"
#include "oxa/system/file/file_io.h"
#include "oxa/text/convert.h"
#include "oxa/text/utf.h"
#include "xml_value_text.h"

namespace services {

using oxa::IIO;
using oxa::IStorage;
using oxa::PropertyValue;
using oxa::result_t;
using oxa::XmlLoadError;
namespace types = oxa::types;

namespace {

// Messages that ParsePadded reports when the check run before parsing refuses the text; the
// check's kind picks one of the two.
constexpr char kNestingTooDeep[] = "Nesting level too deep.";
constexpr char kTooManyAttributes[] = "Too many attributes.";

// The parser may step up to three bytes past the terminating zero inside a
// multi-byte character (a lead byte at the very end), so texts are parsed
// from buffers with zero bytes behind them.
constexpr size_t kZeroPadding = 8;

// Element text keeps its white space as written (the parser's setting is
// process-wide; nothing else here parses with another).
void KeepWhiteSpace() {
  // The function-local static runs the setter once, on the first call, and the comma expression
  // gives the static its value; later calls do nothing. ParsePadded calls this before each parse.
  [[maybe_unused]] static const bool kept = (TiXmlBase::SetCondenseWhiteSpace(false), true);
}

// Turns a TinyXML error id into the kind stored in XmlLoadError; no error gives 0, and any id not
// listed gives 1.
int32_t ErrorKind(int id) {
  switch (id) {
    case TiXmlBase::TIXML_NO_ERROR: return 0;
    case TiXmlBase::TIXML_ERROR_PARSING_DECLARATION: return 2;
    case TiXmlBase::TIXML_ERROR_PARSING_ELEMENT: return 3;
    case TiXmlBase::TIXML_ERROR_FAILED_TO_READ_ELEMENT_NAME: return 4;
    case TiXmlBase::TIXML_ERROR_READING_ELEMENT_VALUE: return 5;
    case TiXmlBase::TIXML_ERROR_READING_ATTRIBUTES: return 6;
    case TiXmlBase::TIXML_ERROR_PARSING_EMPTY: return 7;
    case TiXmlBase::TIXML_ERROR_READING_END_TAG: return 8;
    case TiXmlBase::TIXML_ERROR_PARSING_COMMENT: return 9;
    case TiXmlBase::TIXML_ERROR_PARSING_CDATA: return 10;
    case TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY: return 11;
    default: return 1;
  }
}

// Used for the messages put into XmlLoadError. If the conversion fails, the whole text is widened
// byte by byte, valid parts included, so a byte such as 0xE9 becomes the code unit 0x00E9.
types::u16string_t ToUtf16(const char* text) {
  types::u16string_t wide;
  const result_t r = oxa::text::AppendUtf8AsUtf16(text, text + std::strlen(text), wide, 0);
  if (oxa::Failed(r)) {
    // TinyXML's texts are ASCII; anything else is copied byte by byte.
    wide.clear();
    for (const char* p = text; *p != '\0'; ++p) wide.push_back(static_cast<unsigned char>(*p));
  }
  return wide;
}

// A failed conversion throws through OXA_CHECK_RESULT, and MakeStorage turns that into the
// factory's result code.
std::string ToUtf8(const types::u16string_t& wide) {
  types::string_t utf8;
  OXA_CHECK_RESULT(oxa::text::AppendUtf16AsUtf8(wide.data(), wide.data() + wide.size(), utf8, 0));
  return std::string(utf8.data(), utf8.size());
}

// A text goes into the document only when it is well-formed UTF-8 made of
// characters XML 1.0 can carry: other control characters, U+FFFE and
// U+FFFF (and a zero byte, which would cut the text) have no form in a
// well-formed document.
void CheckXmlText(const std::string& text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const oxa::text::DecodedCodePoint d = oxa::text::DecodeUtf8(p, end);
    const uint32_t cp = d.code_point;
    // used is 0 for bytes that do not decode; for example 0x09 passes, while 0x01 and U+FFFF are
    // refused. The first refused character throws, and the text is not written.
    const bool allowed = d.used != 0 && (cp >= 0x20 || cp == 0x09 || cp == 0x0A || cp == 0x0D) &&
                         cp != 0xFFFE && cp != 0xFFFF;
    if (!allowed) {
      throw oxa::InvalidArgumentException(OXA_FILE, __LINE__, oxa::kErrInvalidArgument,
                                          oxa::exception_string_t(u"Invalid character in xml text"));
    }
    p += d.used;
  }
}

// An empty string counts as blank, so callers that treat empty and blank differently test for the
// empty string themselves.
bool IsBlankText(const char* text) {
  for (; *text != '\0'; ++text) {
    const char c = *text;
    if (std::isspace(static_cast<unsigned char>(c)) == 0 && c != '\n' && c != '\r') return false;
  }
  return true;
}

// A text the parser would read back differently from the printer's usual
// layout: one of white space only (the parser drops it), or one beside
// other child nodes (the line breaks and indentation around it would
// become part of it).
bool NeedsTextAsWritten(const TiXmlElement& element) {
  const TiXmlNode* first = element.FirstChild();
  if (first == nullptr) return false;
  // several is true when the element has more than one child node of any kind. So <a>x<b/></a>
  // needs its text written as it stands, <a> </a> does too because its text is blank, and <a>x</a>
  // does not.
  const bool several = first != element.LastChild();
  for (const TiXmlNode* c = first; c != nullptr; c = c->NextSibling()) {
    const TiXmlText* t = c->ToText();
    if (t != nullptr && !t->CDATA() && (several || IsBlankText(t->Value()))) return true;
  }
  return false;
}

// TinyXML's printer with its default layout, except that the content of an
// element that needs it is printed as it stands (no line breaks or
// indentation inside), and a non-empty text of white space only is printed
// as a CDATA section, which the parser keeps.
class TextKeepingPrinter : public TiXmlPrinter {
 public:
  // inline_depth_ counts elements opened since the outermost one that needs its text kept;
  // elements nested inside it only add to the count and print with the layout already switched
  // off.
  bool VisitEnter(const TiXmlElement& element, const TiXmlAttribute* first) override {
    if (inline_depth_ > 0) {
      ++inline_depth_;
      return TiXmlPrinter::VisitEnter(element, first);
    }
    if (!NeedsTextAsWritten(element)) return TiXmlPrinter::VisitEnter(element, first);
    // With the line break off, nothing follows the start tag; indentation is cleared only after
    // the tag, so the tag still sits at its own depth, and the content prints with no indentation.
    SetLineBreak("");  // the start tag keeps its own indentation
    const bool go_on = TiXmlPrinter::VisitEnter(element, first);
    SetIndent("");
    inline_depth_ = 1;
    return go_on;
  }
  bool VisitExit(const TiXmlElement& element) override {
    // Depth 0 means layout is on. When the count falls back to 0, the line break is restored
    // before the end tag so that a line follows it; indentation is restored only after, so the end
    // tag sits right behind the content.
    if (inline_depth_ == 0) return TiXmlPrinter::VisitExit(element);
    if (--inline_depth_ > 0) return TiXmlPrinter::VisitExit(element);
    SetLineBreak(kLineBreak);
    const bool go_on = TiXmlPrinter::VisitExit(element);
    SetIndent(kIndent);
    return go_on;
  }
  bool Visit(const TiXmlText& text) override {
    // A blank text such as " " is printed from a copy flagged as CDATA, giving <![CDATA[ ]]>. The
    // document itself keeps the plain text, and an empty text prints as usual.
    if (text.CDATA() || *text.Value() == '\0' || !IsBlankText(text.Value())) return TiXmlPrinter::Visit(text);
    TiXmlText kept(text);
    kept.SetCDATA(true);
    return TiXmlPrinter::Visit(kept);
  }

 private:
  // These are TiXmlPrinter's default indentation and line break, put back when an inline region
  // ends.
  static constexpr const char* kIndent = "    ";
  static constexpr const char* kLineBreak = "\n";
  // 0 outside any element that keeps its text; 1 at the outermost such element; higher inside its
  // nested elements.
  int inline_depth_ = 0;
};

bool IsUtf8(const char* p) {
  const char* const end = p + std::strlen(p);
  while (p != end) {
    // ASCII bytes step one at a time without decoding; any other byte must start a sequence that
    // DecodeUtf8 accepts. An empty string counts as UTF-8.
    const uint32_t used = static_cast<unsigned char>(*p) < 0x80 ? 1 : oxa::text::DecodeUtf8(p, end).used;
    if (used == 0) return false;
    p += used;
  }
  return true;
}

// Whether the parser reads the printed document as UTF-8: its first
// declaration names UTF-8 or no encoding.
bool PrintsAsUtf8(const TiXmlDocument& document) {
  // Only the first declaration decides. An empty encoding counts as UTF-8, and the names are
  // compared as case-insensitive prefixes, so "utf-8" and "UTF8" both match; a document with no
  // declaration gives false.
  for (const TiXmlNode* n = document.FirstChild(); n != nullptr; n = n->NextSibling()) {
    const TiXmlDeclaration* d = n->ToDeclaration();
    if (d == nullptr) continue;
    const char* e = d->Encoding();
    return *e == '\0' || ::strncasecmp(e, "UTF-8", 5) == 0 || ::strncasecmp(e, "UTF8", 4) == 0;
  }
  return false;  // read byte by byte
}

// Finds what the printer would write so that it does not load back as it
// was: in a UTF-8 document, attribute values, texts and declaration values
// that are not UTF-8; in any document, a declaration value holding '"'
// (declarations are printed without escapes).
class UnprintableFinder : public TiXmlVisitor {
 public:
  explicit UnprintableFinder(bool utf8) : utf8_(utf8) {}
  // ok starts true and latches false: each visit returns it, so Accept stops walking the tree
  // after the first unprintable text. CommitRoot reads ok afterwards.
  bool VisitEnter(const TiXmlElement&, const TiXmlAttribute* a) override {
    for (; a != nullptr && ok; a = a->Next()) ok = Printable(a->Value(), false);
    return ok;
  }
  bool Visit(const TiXmlText& text) override {
    // CDATA texts skip the check; all other texts must be UTF-8 when the document is.
    ok = ok && (text.CDATA() || Printable(text.Value(), false));
    return ok;
  }
  bool Visit(const TiXmlDeclaration& d) override {
    ok = ok && Printable(d.Version(), true) && Printable(d.Encoding(), true) && Printable(d.Standalone(), true);
    return ok;
  }
  bool ok = true;

 private:
  // With raw set, the text must also have no '"'; for example a declaration version written as
  // 1.0" fails, because the printer would close its quotes early.
  bool Printable(const char* text, bool raw) const {
    return (!raw || std::strchr(text, '"') == nullptr) && (!utf8_ || IsUtf8(text));
  }
  const bool utf8_;
};

// Thrown for every parse or load failure in ParsePadded, including a document with no root
// element.
[[noreturn]] void ThrowMediaError() {
  throw oxa::InvalidResultException(OXA_FILE, __LINE__, oxa::kErrMediaError);
}

// Thrown when a read-only open finds nothing to read, since with no content and no writing allowed
// the storage would have nothing in it.
[[noreturn]] void ThrowReadOnlyEmpty() {
  throw oxa::InvalidResultException(OXA_FILE, __LINE__, oxa::kErrUnspecifiedError);
}

// The name buffer protocol with the size left as it was for a short buffer.
result_t CopyName(const char* name, char* buffer, uint32_t* size) {
  if (size == nullptr) return oxa::kErrInvalidArgument;
  const size_t length = std::strlen(name);
  if (buffer == nullptr) {
    *size = static_cast<uint32_t>(length + 1);
    return oxa::kOk;
  }
  if (*size == 0) return oxa::kOk;
  if (*size < length + 1) return oxa::kErrBufferTooSmall;
  std::memcpy(buffer, name, length + 1);
  *size = static_cast<uint32_t>(length);
  return oxa::kOk;
}

// A detached node has a null element; it then finds no child, and its callers report
// kErrPathNotFound.
TiXmlElement* FirstChildElement(TiXmlElement* element, const std::string& name) {
  return element == nullptr ? nullptr : element->FirstChildElement(name.c_str());
}

// Gives the code as eight hex digits, for example "0x00000005", followed by its name in
// parentheses when the library knows one.
std::string CodeText(result_t code) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%08x", static_cast<uint32_t>(code));
  std::string out = text;
  const oxa::ResultCodeText name = oxa::GetResultCodeMessage(code);
  const std::string named(name.text, name.length);
  if (!named.empty() && named != "Unknown result code") out += " (" + named + ")";
  return out;
}

}  // namespace
}  // namespace services

namespace oxa {

namespace {

// Characters beyond ASCII that XML 1.0 allows in names (NameChar).
bool IsXmlNameCodePoint(uint32_t cp) {
  // Inclusive ranges, checked in turn. For example, U+00D7 falls in the gap between 0xD6 and 0xD8
  // and is refused.
  static const struct {
    uint32_t first, last;
  } kRanges[] = {{0xB7, 0xB7},       {0xC0, 0xD6},       {0xD8, 0xF6},       {0xF8, 0x37D},
                 {0x37F, 0x1FFF},    {0x200C, 0x200D},   {0x203F, 0x2040},   {0x2070, 0x218F},
                 {0x2C00, 0x2FEF},   {0x3001, 0xD7FF},   {0xF900, 0xFDCF},   {0xFDF0, 0xFFFD},
                 {0x10000, 0xEFFFF}};
  for (const auto& r : kRanges) {
    if (cp >= r.first && cp <= r.last) return true;
  }
  return false;
}

[[noreturn]] void ThrowInvalidTagCharacter() {
  throw InvalidArgumentException(OXA_FILE, __LINE__, kErrInvalidArgument,
                                 exception_string_t(u"Invalid character in xml tag name"));
}

}  // namespace

// A null or empty name gives an empty tag, which WriteValue and ReadValue take to mean the
// element's text. A name that does not start with an ASCII letter gets the prefix "item_", so "1x"
// becomes "item_1x" and "_a" becomes "item__a". This also means "1x" and "item_1x" name the same
// element or attribute.
types::string_t MakeXmlTagName(const char* name) {
  types::string_t tag;
  if (name == nullptr || *name == '\0') return tag;
  const char* const end = name + std::strlen(name);
  for (const char* p = name; p != end;) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      // Bytes from 0x80 on must form characters that XML allows in names;
      // anything else would make the printed document ill-formed.
      const text::DecodedCodePoint d = text::DecodeUtf8(p, end);
      if (d.used == 0 || !IsXmlNameCodePoint(d.code_point)) ThrowInvalidTagCharacter();
      p += d.used;
      continue;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == ':' || c == '_' || c == '.' || c == '-';
    if (!allowed) ThrowInvalidTagCharacter();
    ++p;
  }
  if (!std::isalpha(static_cast<unsigned char>(name[0]))) tag.append("item_");
  tag.append(name);
  return tag;
}

}  // namespace oxa

namespace services {

XmlStorage::XmlStorage() noexcept = default;

XmlStorage::~XmlStorage() {
  // Only a root has a null root_; a child node takes itself out of the root's set so that
  // DetachNodesUnder never reaches a destroyed node.
  if (root_ != nullptr) root_->nodes_.erase(this);
  // Only a root writes back here, and only when it is dirty, writable and has a target. A factory
  // that failed before SetTargets leaves no target, so nothing is written.
  if (root_ == nullptr && dirty_ && !read_only_ &&
      (text_target_ != nullptr || stream_target_ || !file_path_.empty())) {
    try {
      CommitRoot();
    } catch (...) {
      // Nobody is left to report to.
    }
  }
}

void XmlStorage::ResetChildCache() noexcept {
  // An index of -1 marks the cache as empty; ChildAt then starts from the first child.
  cached_child_ = nullptr;
  cached_index_ = -1;
}

// Walks up each live node's parent chain, so the node of `element` itself and every node below it
// lose their element. Their later calls then find nothing or fail. This must run while the
// elements still exist, because it reads their parent pointers.
void XmlStorage::DetachNodesUnder(const TiXmlElement* element) noexcept {
  for (XmlStorage* node : Root()->nodes_) {
    for (const TiXmlNode* p = node->element_; p != nullptr; p = p->Parent()) {
      if (p == element) {
        node->element_ = nullptr;
        node->ResetChildCache();
        break;
      }
    }
  }
}

// Steps forward from the cached child when the wanted index is at or past the cached one: after
// index 2, asking for 3 takes one step, while asking for 1 starts again from the first child. The
// cache is dropped whenever the root's generation differs from the one the cache was built under.
TiXmlElement* XmlStorage::ChildAt(uint32_t index) {
  if (element_ == nullptr || index > INT32_MAX) return nullptr;
  const int32_t wanted = static_cast<int32_t>(index);
  if (cache_generation_ != Root()->generation_) {
    ResetChildCache();
    cache_generation_ = Root()->generation_;
  }
  TiXmlElement* child;
  int32_t at;
  if (cached_child_ != nullptr && cached_index_ >= 0 && wanted >= cached_index_) {
    child = cached_child_;
    at = cached_index_;
  } else {
    child = element_->FirstChildElement();
    at = 0;
  }
  while (child != nullptr && at < wanted) {
    child = child->NextSiblingElement();
    ++at;
  }
  cached_child_ = child;
  // An index past the end leaves the cache empty rather than pointing at a null child.
  cached_index_ = child != nullptr ? wanted : -1;
  return child;
}

// The new node shares the root and its document, inherits this node's flags and takes the
// read-only setting it is given. It is registered in the root's set so that DeleteNode can later
// detach it.
oxa::intrusive_ptr<IStorage> XmlStorage::NewNode(TiXmlElement* element, bool read_only) {
  auto node = oxa::MakeObject<XmlStorage>();
  node->element_ = element;
  node->root_ = Root();
  node->root_ref_ = static_cast<IStorage*>(Root());
  node->read_only_ = read_only;
  node->flags_ = flags_;
  Root()->nodes_.insert(node.get());
  return oxa::intrusive_ptr<IStorage>(node.get());
}

result_t XmlStorage::CreateNode(const char* name, IStorage** node) noexcept {
  if (node == nullptr) return oxa::kErrInvalidArgument;
  *node = nullptr;
  try {
    // An existing child with the same name does not stop the insert, so names can repeat; OpenNode
    // and DeleteNode then reach only the first of them.
    OXA_CHECK(name != nullptr && *name != '\0');
    if (read_only_) return oxa::kErrUnspecifiedError;
    OXA_CHECK(element_ != nullptr);
    const types::string_t tag = oxa::MakeXmlTagName(name);
    TiXmlElement child(tag.c_str());
    // InsertEndChild links a copy of the local element; linked is that copy, and it is the element
    // the new node wraps.
    TiXmlNode* linked = element_->InsertEndChild(child);
    OXA_CHECK(linked != nullptr && linked->ToElement() != nullptr);
    MarkDirty();
    ResetChildCache();
    StructureChanged();
    *node = NewNode(linked->ToElement(), false).Detach();
    return oxa::kOk;
  } catch (...) {
    return oxa::GetCurrentExceptionResult();
  }
}

result_t XmlStorage::DeleteNode(const char* name) noexcept {
  try {
    OXA_CHECK(name != nullptr && *name != '\0');
    if (read_only_) return oxa::kErrUnspecifiedError;
    const types::string_t tag = oxa::MakeXmlTagName(name);
    // Only the first child element with this name is removed; any later ones stay in place.
    TiXmlElement* child = FirstChildElement(element_, tag.c_str());
    if (child == nullptr) return oxa::kErrPathNotFound;
    ResetChildCache();
    StructureChanged();
    // The nodes are detached before RemoveChild, which deletes the element together with
    // everything under it.
    DetachNodesUnder(child);
    if (!element_->RemoveChild(child)) return oxa::kErrUnspecifiedError;
    MarkDirty();
    return oxa::kOk;
  } catch (...) {
    return oxa::GetCurrentExceptionResult();
  }
}

result_t XmlStorage::OpenNode(const char* name, IStorage** node) noexcept {
  if (node == nullptr) return oxa::kErrInvalidArgument;
  *node = nullptr;
  try {
    OXA_CHECK(name != nullptr && *name != '\0');
    const types::string_t tag = oxa::MakeXmlTagName(name);
    TiXmlElement* child = FirstChildElement(element_, tag.c_str());
    if (child == nullptr) return oxa::kErrPathNotFound;
    *node = NewNode(child, read_only_).Detach();
    return oxa::kOk;
  } catch (...) {
    return oxa::GetCurrentExceptionResult();
  }
}

result_t XmlStorage::GetName(char* buffer, uint32_t* size) noexcept {
  if (element_ == nullptr) return oxa::kErrPathNotFound;
  // Reports the stored tag, so a node created as "1x" reports "item_1x".
  return CopyName(element_->Value(), buffer, size);
}

result_t XmlStorage::GetNodeCount(uint32_t* count) noexcept {
  if (count == nullptr) return oxa::kErrInvalidArgument;
  if (element_ == nullptr) return oxa::kErrPathNotFound;
  uint32_t n = 0;
  // Counts child elements only; text, comments and declarations are not counted.
  for (TiXmlElement* c = element_->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) ++n;
  *count = n;
  return oxa::kOk;
}

result_t XmlStorage::GetNodeName(uint32_t index, char* buffer, uint32_t* size) noexcept {
  // Indices follow the order of child elements, the same order GetNodeCount counts; an index at or
  // past the count gives kErrPathNotFound.
  TiXmlElement* child = ChildAt(index);
  if (child == nullptr) return oxa::kErrPathNotFound;
  return CopyName(child->Value(), buffer, size);
}

result_t XmlStorage::OpenNodeByIndex(uint32_t index, IStorage** node) noexcept {
  if (node == nullptr) return oxa::kErrInvalidArgument;
  *node = nullptr;
  try {
    TiXmlElement* child = ChildAt(index);
    if (child == nullptr) return oxa::kErrPathNotFound;
    *node = NewNode(child, read_only_).Detach();
    return oxa::kOk;
  } catch (...) {
    return oxa::GetCurrentExceptionResult();
  }
}

result_t XmlStorage::GetValueCount(uint32_t* count) noexcept {
  if (count == nullptr) return oxa::kErrInvalidArgument;
  // Counts attributes only; the element's text is not a counted value. A detached node gives
  // kErrUnexpected here, not kErrPathNotFound.
  if (element_ == nullptr) return oxa::kErrUnexpected;
  uint32_t n = 0;
  for (const TiXmlAttribute* a = element_->FirstAttribute(); a != nullptr; a = a->Next()) ++n;
  *count = n;
  return oxa::kOk;
}

namespace {
const TiXmlAttribute* AttributeAt(TiXmlElement* element, uint32_t index) {
  if (element == nullptr) return nullptr;
  const TiXmlAttribute* a = element->FirstAttribute();
  // A linear walk; an index at or past the count gives null.
  for (uint32_t i = 0; a != nullptr && i < index; ++i) a = a->Next();
  return a;
}

// The element's text: its first text child, wherever it stands.
TiXmlText* FirstText(TiXmlElement* element) {
  // CDATA sections are text nodes too, so a text written as CDATA is found here as well.
  for (TiXmlNode* child = element->FirstChild(); child != nullptr; child = child->NextSibling()) {
    if (child->ToText() != nullptr) return child->ToText();
  }
  return nullptr;
}

result_t ReadText(const char* text, PropertyValue* value, oxa::IValueConverter* converter) {
  const size_t length = std::strlen(text);
  // The converter receives the text and its byte length; without a converter, xml::TextToValue
  // reads the text.
  if (converter != nullptr) return converter->FromText(text, static_cast<uint32_t>(length), value);
  return xml::TextToValue(text, length, value);
}
}  // namespace

result_t XmlStorage::GetValueName(uint32_t index, char* buffer, uint32_t* size) noexcept {
  const TiXmlAttribute* a = AttributeAt(element_, index);
  // Out-of-range indices and detached nodes both give kErrFileNotFound.
  if (a == nullptr) return oxa::kErrFileNotFound;
  return CopyName(a->Name(), buffer, size);
}

result_t XmlStorage::WriteValue(const char* name, const PropertyValue* value,
                                oxa::IValueConverter* converter) noexcept {
  if (value == nullptr) return oxa::kErrInvalidArgument;
  try {
    OXA_CHECK(element_ != nullptr);
    const types::string_t tag = oxa::MakeXmlTagName(name);
    // An empty value removes the attribute if it is there; for the element text nothing is
    // removed, yet the storage is still marked dirty.
    if (value->tag() == PropertyValue::kEmpty) {
      if (!tag.empty()) element_->RemoveAttribute(tag.c_str());
      MarkDirty();
      return oxa::kOk;
    }
    std::string text;
    if (converter != nullptr) {
      // The first try uses 255 bytes. If that is too small, the converter reports the size it
      // needs, and one retry is made with that size; any other failure, or a reported size larger
      // than the buffer, gives kErrUnspecifiedError.
      std::vector<char> buffer(255);
      uint32_t size = static_cast<uint32_t>(buffer.size());
      result_t r = converter->ToText(*value, buffer.data(), &size);
      if (r == oxa::kErrBufferTooSmall) {
        try {
          buffer.resize(size);
        } catch (...) {
          return oxa::kErrUnspecifiedError;  // as any other failure to make the text
        }
        size = static_cast<uint32_t>(buffer.size());
        r = converter->ToText(*value, buffer.data(), &size);
      }
      if (r != oxa::kOk || size > buffer.size()) return oxa::kErrUnspecifiedError;
      text.assign(buffer.data(), size);
    } else {
      text = xml::ValueToText(*value);
    }
    CheckXmlText(text);
    if (!tag.empty()) {
      // No document is written that could not be loaded again.
      if (element_->Attribute(tag.c_str()) == nullptr && AttributeAt(element_, oxa::kXmlMaxAttributes - 1) != nullptr) {
        return oxa::kErrInsufficientResources;
      }
      element_->SetAttribute(tag.c_str(), text.c_str());
    } else {
      TiXmlText node(text.c_str());
      const bool blank_edge = !text.empty() && (text.front() == ' ' || text.back() == ' ');
      // CDATA is used only when the flag is set, the text begins or ends with a space, and it
      // holds no "]]>", which would end the section too early.
      if ((flags_ & oxa::kXmlStorageCdataFlag) != 0 && blank_edge && text.find("]]>") == std::string::npos) {
        node.SetCDATA(true);
      }
      // The text takes the place of the element's first text, wherever it
      // stands among the child elements, so that reading finds it again.
      TiXmlText* old = FirstText(element_);
      // Both ReplaceChild and InsertEndChild link a copy of the local node.
      OXA_CHECK((old != nullptr ? element_->ReplaceChild(old, node) : element_->InsertEndChild(node)) != nullptr);
      ResetChildCache();
    }
    MarkDirty();
    return oxa::kOk;
  } catch (...) {
    return oxa::GetCurrentExceptionResult();
  }
}

result_t XmlStorage::ReadValue(const char* name, PropertyValue* value, oxa::IValueConverter* converter) noexcept {
  if (value == nullptr) return oxa::kErrInvalidArgument;
  try {
    if (element_ == nullptr) return oxa::kErrFileNotFound;
    const types::string_t tag = oxa::MakeXmlTagName(name);
    const char* text;
    if (!tag.empty()) {
      // A missing attribute gives kErrFileNotFound, while a missing element text reads as an empty
      // string.
      text = element_->Attribute(tag.c_str());
      if (text == nullptr) return oxa::kErrFileNotFound;
    } else {
      const TiXmlText* node = FirstText(element_);
      text = node != nullptr ? node->Value() : "";
    }
    return ReadText(text, value, converter);
  } catch (...) {
    return oxa::GetCurrentExceptionResult();
  }
}

result_t XmlStorage::ReadValueByIndex(uint32_t index, PropertyValue* value,
                                      oxa::IValueConverter* converter) noexcept {
  if (value == nullptr) return oxa::kErrInvalidArgument;
  try {
    // Indices follow attribute order, the same order GetValueName uses.
    const TiXmlAttribute* a = AttributeAt(element_, index);
    if (a == nullptr) return oxa::kErrFileNotFound;
    return ReadText(a->Value(), value, converter);
  } catch (...) {
    return oxa::GetCurrentExceptionResult();
  }
}

result_t XmlStorage::Commit() noexcept {
  try {
    // Any node commits the whole document through its root, using the root's target and read-only
    // setting.
    Root()->CommitRoot();
    return oxa::kOk;
  } catch (...) {
    return oxa::GetCurrentExceptionResult();
  }
}

void XmlStorage::CommitRoot() {
  // A read-only storage does not write, and Commit still returns kOk.
  if (read_only_) return;
  if (text_target_ == nullptr && !stream_target_ && file_path_.empty()) {
    throw oxa::InvalidResultException(OXA_FILE, __LINE__, oxa::kErrUnspecifiedError);
  }
  OXA_CHECK(document_ != nullptr);
  // In a UTF-8 document the parser takes a whole sequence from its lead
  // byte, which in text that is not UTF-8 can take the quote or '<' behind
  // it; declarations are printed without escapes. A loaded text that would
  // not read back keeps the document from being written: its target keeps
  // what it held.
  UnprintableFinder finder(PrintsAsUtf8(*document_));
  // The check runs before anything is printed, so a refused document leaves its target unchanged.
  document_->Accept(&finder);
  if (!finder.ok) {
    throw oxa::InvalidArgumentException(OXA_FILE, __LINE__, oxa::kErrInvalidArgument,
                                        oxa::exception_string_t(u"Loaded text that would not load back"));
  }
  TextKeepingPrinter printer;
  document_->Accept(&printer);
  const std::string text(printer.CStr(), printer.Size());
  if (text.empty()) throw oxa::InvalidResultException(OXA_FILE, __LINE__, oxa::kErrUnexpected);

  if (text_target_ != nullptr) {
    types::u16string_t wide;
    OXA_CHECK_RESULT(oxa::text::AppendUtf8AsUtf16(text.data(), text.data() + text.size(), wide, 0));
    // The swap happens only after the conversion succeeds, so a failure leaves the caller's string
    // as it was.
    text_target_->swap(wide);
  } else if (!file_path_.empty()) {
    WriteFileTarget(text);
  } else {
    // The stream is rewound and truncated first, so a shorter document leaves no old bytes behind
    // it. Write takes a 32-bit size, hence the check above.
    OXA_CHECK_RESULT(stream_target_->Seek(0, 0, nullptr));
    OXA_CHECK_RESULT(stream_target_->SetSize(0));
    OXA_CHECK(text.size() <= UINT32_MAX);
    uint32_t written = 0;
    OXA_CHECK_RESULT(stream_target_->Write(reinterpret_cast<const uint8_t*>(text.data()),
                                           static_cast<uint32_t>(text.size()), &written));
    OXA_CHECK(written == text.size());
    OXA_CHECK_RESULT(stream_target_->Flush());
  }
  // Cleared only after the write succeeds, so a failed commit is tried again when the root is
  // destroyed.
  dirty_ = false;
}

namespace {

// Reads errno at once, so it has to be called right after the failing call.
result_t ErrnoResult() { return oxa::ErrnoToResultCode(static_cast<unsigned>(errno)); }

// Removes the temporary file unless it was renamed into place.
class TempFile {
 public:
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void Set(const std::string& path) { path_ = path; }
  // Cleared after the rename so that the destructor does not unlink the name that was used.
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

// The document goes to a temporary file in the target's folder, is synced,
// and replaces the target by rename; the folder is synced last. A crash or
// a full disk leaves the old file or the new one, never a truncated one.
void XmlStorage::WriteFileTarget(const std::string& text) {
  const std::string path = ToUtf8(file_path_);
  const size_t slash = path.rfind('/');
  // "a/b.xml" gives "a", "/b.xml" gives "/", and "b.xml" gives ".".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);

  // Shared by every call and thread, so each attempt gets a new name such as path.tmp.<pid>.<n>.
  static std::atomic<uint32_t> counter{0};
  oxa::posix::FileHandle file;
  std::string temp;
  TempFile cleanup;
  for (int attempt = 0;; ++attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof(suffix), ".tmp.%d.%u", static_cast<int>(::getpid()),
                  counter.fetch_add(1, std::memory_order_relaxed));
    temp = path + suffix;
    // O_EXCL creates only a new file, and O_NOFOLLOW refuses a symbolic link at the temporary
    // name. An existing name is retried; at attempt 16 any failure throws, which makes 17 tries at
    // most.
    const result_t r = file.Open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (oxa::Succeeded(r)) break;
    if (r != oxa::kErrAlreadyExists || attempt >= 16) OXA_CHECK_RESULT(r);
  }
  cleanup.Set(temp);
  // A replaced file keeps its permissions.
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    // Only the permission bits are copied, and only from a regular file. A new target keeps the
    // 0660 it was created with, less whatever the umask removes.
    if (::fchmod(file.Get(), existing.st_mode & 07777) != 0) OXA_CHECK_RESULT(ErrnoResult());
  }
  size_t done = 0;
  while (done < text.size()) {
    // Short writes continue from where they stopped and EINTR retries; a write of 0 bytes fails
    // the check below instead of looping forever.
    const ssize_t n = ::write(file.Get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      OXA_CHECK_RESULT(ErrnoResult());
    }
    OXA_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  // The data is synced before the rename, so the target's name never points to a file whose
  // content is not yet on disk.
  if (::fsync(file.Get()) != 0) OXA_CHECK_RESULT(ErrnoResult());
  OXA_CHECK_RESULT(file.Close());
  if (::rename(temp.c_str(), path.c_str()) != 0) OXA_CHECK_RESULT(ErrnoResult());
  cleanup.Keep();
  oxa::posix::FileHandle dir;
  // Opening or syncing the folder is allowed to fail without failing the commit, because the
  // rename has already taken place.
  if (oxa::Succeeded(dir.Open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {
    static_cast<void>(::fsync(dir.Get()));
  }
}

result_t XmlStorage::GetPosition(int32_t* line, int32_t* column) noexcept {
  if (line == nullptr || column == nullptr) return oxa::kErrInvalidArgument;
  if (element_ == nullptr) return oxa::kErrPathNotFound;
  *line = element_->Row() > 0 ? element_->Row() : 0;
  *column = element_->Row() > 0 ? element_->Column() : 0;
  return oxa::kOk;
}

result_t XmlStorage::GetValuePosition(const char* name, int32_t* line, int32_t* column) noexcept {
  if (name == nullptr || line == nullptr || column == nullptr) return oxa::kErrInvalidArgument;
  if (element_ == nullptr) return oxa::kErrNotFound;
  for (const TiXmlAttribute* a = element_->FirstAttribute(); a != nullptr; a = a->Next()) {
    // The name is compared as stored, without MakeXmlTagName, so a value written as "1x" is found
    // here only as "item_1x".
    if (std::strcmp(a->Name(), name) == 0) {
      *line = a->Row() > 0 ? a->Row() : 0;
      *column = a->Row() > 0 ? a->Column() : 0;
      return oxa::kOk;
    }
  }
  return oxa::kErrNotFound;
}

result_t XmlStorage::GetFlags(int32_t* flags) noexcept {
  if (flags == nullptr) return oxa::kErrInvalidArgument;
  *flags = flags_;
  return oxa::kOk;
}

result_t XmlStorage::SetFlags(int32_t flags) noexcept {
  // Changes only this node's flags; a child copies them when it is created, and later changes do
  // not reach existing children.
  flags_ = flags;
  return oxa::kOk;
}

void XmlStorage::Parse(const char* text, XmlLoadError* error) {
  const size_t length = std::strlen(text);
  // The copy gets kZeroPadding zero bytes after the text, which ParsePadded requires.
  std::vector<char> padded(length + kZeroPadding, '\0');
  std::memcpy(padded.data(), text, length);
  ParsePadded(padded.data(), length, error);
}

// text must have kZeroPadding zero bytes after length. A null error sends the details to a local
// that is then discarded. The document and element change only after a parse succeeds, so a
// failure leaves the storage as it was.
void XmlStorage::ParsePadded(const char* text, size_t length, XmlLoadError* error) {
  XmlLoadError local;
  XmlLoadError* report = error != nullptr ? error : &local;
  // Depth and attribute count are checked before TinyXML sees the text; a failure reports the
  // check's own kind and position.
  const oxa::XmlTextCheck check = oxa::CheckXmlText(text, length, oxa::kXmlMaxDepth, oxa::kXmlMaxAttributes);
  if (check.kind != 0) {
    report->message = ToUtf16(check.kind == oxa::kXmlErrorNestingTooDeep ? kNestingTooDeep : kTooManyAttributes);
    report->line = check.line;
    report->column = check.column;
    report->kind = check.kind;
    ThrowMediaError();
  }
  KeepWhiteSpace();
  auto document = std::make_unique<TiXmlDocument>();
  document->Parse(text, nullptr, TIXML_DEFAULT_ENCODING);
  if (document->Error()) {
    report->message = ToUtf16(document->ErrorDesc() != nullptr ? document->ErrorDesc() : "Error");
    report->line = document->ErrorRow();
    report->column = document->ErrorCol();
    if (report->line <= 0) {
      // TinyXML gives no position when an element's content cannot be read:
      // report the element it was reading, the deepest last one parsed.
      TiXmlElement* last = document->RootElement();
      while (last != nullptr && last->LastChild() != nullptr) {
        TiXmlNode* child = last->LastChild();
        while (child != nullptr && child->ToElement() == nullptr) child = child->PreviousSibling();
        if (child == nullptr) break;
        last = child->ToElement();
      }
      report->line = last != nullptr && last->Row() > 0 ? last->Row() : 1;
      report->column = last != nullptr && last->Row() > 0 ? last->Column() : 1;
    }
    report->kind = ErrorKind(document->ErrorId());
    ThrowMediaError();
  }
  TiXmlElement* root = document->RootElement();
  if (root == nullptr) ThrowMediaError();
  document_ = std::move(document);
  element_ = root;
  ResetChildCache();
}

// dirty_ is set, so a new document is written at the first commit, or when the root is destroyed,
// even if nothing was changed.
void XmlStorage::NewDocument(const char* root_name) {
  const types::string_t tag = oxa::MakeXmlTagName(root_name);
  OXA_CHECK(!tag.empty());
  auto document = std::make_unique<TiXmlDocument>();
  TiXmlElement root(tag.c_str());
  TiXmlNode* linked = document->InsertEndChild(root);
  OXA_CHECK(linked != nullptr && linked->ToElement() != nullptr);
  document_ = std::move(document);
  element_ = linked->ToElement();
  ResetChildCache();
  dirty_ = true;
}

void XmlStorage::Load(IIO* stream, XmlLoadError* error) {
  uint64_t size = 0;
  OXA_CHECK_RESULT(stream->GetSize(&size));
  // An empty stream throws here; OpenStream handles the empty case itself before calling Load.
  OXA_CHECK(size != 0);
  // Sizes of 4 GiB and more are refused before anything is allocated.
  OXA_CHECK(size <= 0xFFFFFFFFull);
  if (size > std::numeric_limits<size_t>::max() - kZeroPadding) throw std::bad_alloc();  // 32-bit targets
  std::vector<char> buffer(static_cast<size_t>(size) + kZeroPadding, '\0');
  uint32_t total = 0;
  // A read of 0 bytes ends the loop early, and the check below then refuses a stream shorter than
  // the size it reported.
  while (total < size) {
    uint32_t read = 0;
    const result_t r = stream->Read(reinterpret_cast<uint8_t*>(buffer.data()) + total,
                                    static_cast<uint32_t>(size) - total, &read);
    if (oxa::Failed(r)) {
      XmlLoadError local;
      XmlLoadError* report = error != nullptr ? error : &local;
      // Only the message is filled in; line, column and kind keep whatever the caller's struct
      // held.
      report->message = ToUtf16(("Can't read from IO object. Error code: " + CodeText(r)).c_str());
      throw oxa::CheckResultFailedException(OXA_FILE, __LINE__, r, u"Can't read XML document from IO object");
    }
    if (read == 0) break;
    total += read;
  }
  OXA_CHECK(total == size);
  // The text ends at its first zero byte, as a loaded C string does; what
  // follows it is cleared, or a multi-byte step over that zero would let
  // the parser read on.
  const size_t length = ::strnlen(buffer.data(), total);
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(length), buffer.end(), '\0');
  ParsePadded(buffer.data(), length, error);
}

void XmlStorage::SetTargets(types::u16string_t* text, IIO* stream, const types::u16string_t* path) {
  // CommitRoot prefers the text target, then the file path, then the stream. A null path leaves
  // file_path_ unchanged.
  text_target_ = text;
  stream_target_ = stream;
  if (path != nullptr) file_path_ = *path;
}

// --- Factories ---------------------------------------------------------------

namespace {

using Root = oxa::intrusive_ptr<oxa::Object<XmlStorage>>;

// AddRef gives the caller its own reference, because the local Root releases its reference when
// MakeStorage returns.
result_t HandOut(const Root& root, IStorage** storage) {
  *storage = static_cast<IStorage*>(root.get());
  (*storage)->AddRef();
  return oxa::kOk;
}

// Runs `build` on a new root and hands it out; any exception becomes its code
// and the half-made storage is released.
template <class Build>
result_t MakeStorage(IStorage** storage, Build build) noexcept {
  if (storage == nullptr) return oxa::kErrInvalidArgument;
  *storage = nullptr;
  try {
    Root root = oxa::MakeObject<XmlStorage>();
    build(*root);
    return HandOut(root, storage);
  } catch (...) {
    return oxa::GetCurrentExceptionResult();
  }
}

}  // namespace

// The result is read-only and has no target, so Commit on it does nothing and returns kOk.
result_t XmlStorageFactory::LoadText(const char* text, IStorage** storage) noexcept {
  if (text == nullptr) return oxa::kErrInvalidArgument;
  return MakeStorage(storage, [&](XmlStorage& root) {
    root.Parse(text, nullptr);
    root.SetReadOnly(true);
  });
}

result_t XmlStorageFactory::OpenFile(const char16_t* path, bool read_only, IStorage** storage) noexcept {
  if (path == nullptr) return oxa::kErrInvalidArgument;
  return MakeStorage(storage, [&](XmlStorage& root) {
    const types::u16string_t wide(path);
    const std::string native = ToUtf8(wide);
    oxa::posix::FileHandle file;
    const result_t opened = file.Open(native.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing file or folder, or a file of size 0, is treated as empty. A writable open then
    // starts a new document with a "root" element, which is written to this path at the first
    // commit.
    bool empty = opened == oxa::kErrFileNotFound || opened == oxa::kErrPathNotFound;
    if (!empty) {
      OXA_CHECK_RESULT(opened);
      // The descriptor passes to the FileIO object, so the local handle no longer closes it.
      oxa::intrusive_ptr<IIO> stream = oxa::MakeObject<oxa::detail::FileIO>(file.Release());
      uint64_t size = 0;
      OXA_CHECK_RESULT(stream->GetSize(&size));
      if (size == 0) {
        empty = true;
      } else {
        root.Load(stream.get(), nullptr);
      }
    }
    if (empty) {
      if (read_only) ThrowReadOnlyEmpty();
      root.NewDocument("root");
    }
    root.SetTargets(nullptr, nullptr, &wide);
    root.SetReadOnly(read_only);
  });
}

result_t XmlStorageFactory::OpenStream(IIO* stream, bool read_only, IStorage** storage) noexcept {
  if (stream == nullptr) return oxa::kErrInvalidArgument;
  return MakeStorage(storage, [&](XmlStorage& root) {
    uint64_t size = 0;
    OXA_CHECK_RESULT(stream->GetSize(&size));
    // An empty stream becomes a new document unless the storage is read-only, in which case
    // ThrowReadOnlyEmpty is raised.
    if (size == 0) {
      if (read_only) ThrowReadOnlyEmpty();
      root.NewDocument("root");
    } else {
      root.Load(stream, nullptr);
    }
    root.SetTargets(nullptr, stream, nullptr);
    root.SetReadOnly(read_only);
  });
}

// The caller's string is both the source and the target: a commit replaces its whole content with
// the printed document.
result_t XmlStorageFactory::OpenString(types::u16string_t* text, bool read_only, IStorage** storage) noexcept {
  if (text == nullptr) return oxa::kErrInvalidArgument;
  return MakeStorage(storage, [&](XmlStorage& root) {
    if (text->empty()) {
      if (read_only) ThrowReadOnlyEmpty();
      root.NewDocument("root");
    } else {
      const std::string utf8 = ToUtf8(*text);
      root.Parse(utf8.c_str(), nullptr);
    }
    root.SetTargets(text, nullptr, nullptr);
    root.SetReadOnly(read_only);
  });
}

result_t XmlStorageFactory2::CreateStorage(IIO* stream, const types::string_t& root_name,
                                           IStorage** storage) noexcept {
  if (stream == nullptr) return oxa::kErrInvalidArgument;
  return MakeStorage(storage, [&](XmlStorage& root) {
    // The stream's current content is not read; the first commit truncates the stream and writes
    // the new document in its place.
    root.NewDocument(root_name.c_str());
    root.SetTargets(nullptr, stream, nullptr);
    root.SetReadOnly(false);
  });
}

result_t XmlStorageFactory2::LoadStorage(IIO* stream, bool read_only, IStorage** storage) noexcept {
  // Same as LoadStorageWithErrorInfo with no place to report details; unlike OpenStream, an empty
  // stream fails instead of starting a new document.
  return LoadStorageWithErrorInfo(stream, read_only, storage, nullptr);
}

result_t XmlStorageFactory2::LoadStorageWithErrorInfo(IIO* stream, bool read_only, IStorage** storage,
                                                      XmlLoadError* error) noexcept {
  if (stream == nullptr) return oxa::kErrInvalidArgument;
  return MakeStorage(storage, [&](XmlStorage& root) {
    // On a parse failure, error receives the message, position and kind; on a read failure it
    // receives only the message.
    root.Load(stream, error);
    root.SetTargets(nullptr, stream, nullptr);
    root.SetReadOnly(read_only);
  });
}

}  // namespace services
