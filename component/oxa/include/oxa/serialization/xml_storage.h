// The XML storage: an XML document presented as a property storage.
//
// Nodes are elements (child nodes are child elements in document order),
// values are attributes, and the value with the empty name is the element's
// text. Node and attribute names pass through MakeXmlTagName: bytes from
// 0x80 on, ASCII letters, digits, ':', '_', '.', '-' only (kErrInvalidArgument
// otherwise); a name that does not begin with a letter gets the prefix
// "item_". Lookups by name take the first match.
//
// A root storage owns the document; every node holds a reference to its
// root, so the document lives while any node does. Releasing the last
// reference of a writable, changed root with a target commits it first.
// A node whose element was deleted (itself or an ancestor) answers as a
// node without an element (kErrPathNotFound, kErrFileNotFound or kErrUnexpected).
// Committing to a file writes a temporary file beside it, syncs it and
// renames it over the target, so the target is never left truncated.
//
// Documents nested deeper than kXmlMaxDepth elements, or with more than
// kXmlMaxAttributes attributes on one element, are refused before they are
// parsed (error kind 12, "Nesting level too deep.", or kind 6, "Too many
// attributes."), with the line and column of the element or attribute.
// Element text keeps its white space as written.
//
// Not synchronised: a document and its nodes are used by one thread at a
// time. Reference counts are atomic.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oxa/io.h"
#include "oxa/object.h"
#include "oxa/serialization/storage.h"
#include "oxa/types/string.h"

namespace oxa {

// The parser also walks up to the document for every node it reads, so
// the depth bound is the factor by which loading can be slower than linear.
constexpr uint32_t kXmlMaxDepth = 128;
// The parser looks for a duplicate through all attributes of the element
// for every new one; the bound keeps loading any text linear.
constexpr uint32_t kXmlMaxAttributes = 256;

// Positions in the parsed text (1-based; 0 for elements made in memory).
class IXmlStorageNode : public IObject {
 public:
  static constexpr iid_t kIid = 0x840A08EAu;

  [[nodiscard]] virtual result_t GetPosition(int32_t* line, int32_t* column) = 0;
  // The first attribute whose name equals `name` byte for byte (no name
  // mapping); kErrNotFound when there is none.
  [[nodiscard]] virtual result_t GetValuePosition(const char* name, int32_t* line, int32_t* column) = 0;

 protected:
  ~IXmlStorageNode() = default;
};

// Bit 0: element texts that begin or end with a blank are written as CDATA.
// New child nodes copy the flags of the node they came from.
class IXmlStorageSettings : public IObject {
 public:
  static constexpr iid_t kIid = 0x7CE0C413u;

  [[nodiscard]] virtual result_t GetFlags(int32_t* flags) = 0;
  [[nodiscard]] virtual result_t SetFlags(int32_t flags) = 0;

 protected:
  ~IXmlStorageSettings() = default;
};

constexpr int32_t kXmlStorageCdataFlag = 1;

// Details of a parse failure.
struct XmlLoadError {
  types::u16string_t message;
  int32_t line = 0;
  int32_t column = 0;
  // 0 none, 1 general, 2 declaration, 3 element, 4 element name, 5 element
  // value, 6 attributes, 7 empty tag, 8 end tag, 9 comment, 10 CDATA,
  // 11 empty document, 12 nesting too deep.
  int32_t kind = 0;
};

class IXmlStorageFactory : public IObject {
 public:
  static constexpr iid_t kIid = 0x570372FAu;

  // A read-only storage over the parsed text; kErrMediaError when it is not XML
  // or holds no element.
  [[nodiscard]] virtual result_t LoadText(const char* text, IStorage** storage) = 0;
  // A missing or empty file gives a new document with the element "root"
  // (kErrUnspecifiedError when read-only). The file is the commit target.
  [[nodiscard]] virtual result_t OpenFile(const char16_t* path, bool read_only, IStorage** storage) = 0;
  // An empty stream gives a new document with the element "root"
  // (kErrUnspecifiedError when read-only). The stream is the commit target.
  [[nodiscard]] virtual result_t OpenStream(IIO* stream, bool read_only, IStorage** storage) = 0;
  // As OpenStream over the caller's string, which must outlive the storage.
  [[nodiscard]] virtual result_t OpenString(types::u16string_t* text, bool read_only,
                                            IStorage** storage) = 0;

 protected:
  ~IXmlStorageFactory() = default;
};

class IXmlStorageFactory2 : public IObject {
 public:
  static constexpr iid_t kIid = 0x47EAA67Du;

  // A new writable document whose root element is named `root_name`, to be
  // committed to `stream`.
  [[nodiscard]] virtual result_t CreateStorage(IIO* stream, const types::string_t& root_name,
                                               IStorage** storage) = 0;
  [[nodiscard]] virtual result_t LoadStorage(IIO* stream, bool read_only, IStorage** storage) = 0;
  // As LoadStorage; a parse failure also fills `*error` (may be null).
  [[nodiscard]] virtual result_t LoadStorageWithErrorInfo(IIO* stream, bool read_only, IStorage** storage,
                                                          XmlLoadError* error) = 0;

 protected:
  ~IXmlStorageFactory2() = default;
};

namespace serialization {
constexpr clsid_t kClsidXmlStorageFactory = 0x624D978Fu;
constexpr clsid_t kClsidXmlStorageFactory2 = 0x6332D8FDu;
}  // namespace serialization

// The mapped tag name of `name` ("" for null or empty). Throws
// oxa::InvalidArgumentException (kErrInvalidArgument) for a byte that is not allowed.
types::string_t MakeXmlTagName(const char* name);

// Error kinds of CheckXmlText (those of XmlLoadError).
constexpr int32_t kXmlErrorReadingAttributes = 6;
constexpr int32_t kXmlErrorNestingTooDeep = 12;

struct XmlTextCheck {
  int32_t kind = 0;  // 0, kXmlErrorReadingAttributes or kXmlErrorNestingTooDeep
  int32_t line = 0;  // 1-based position of the element or attribute at fault
  int32_t column = 0;
  uint32_t deepest = 0;          // elements on the deepest path the parser builds
  uint32_t most_attributes = 0;  // the most attributes the parser keeps on one element
};

// Reads `text` (its first `length` bytes, zero-terminated there) without
// recursion the way the parser does, up to where the parser would stop,
// and refuses the first element whose content lies deeper than `max_depth`
// elements (an empty element one level deeper is let through: it does not
// recurse) or the first attribute beyond `max_attributes` on one element.
// Never reads past the terminating zero.
[[nodiscard]] XmlTextCheck CheckXmlText(const char* text, size_t length, uint32_t max_depth, uint32_t max_attributes);

}  // namespace oxa
