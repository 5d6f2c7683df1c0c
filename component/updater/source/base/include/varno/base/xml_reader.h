// LAX: the update engine's small non-validating XML pull reader.
//
// The reader works on a document held in memory by the caller (which must
// outlive it), moves one read position forward and never builds a tree:
// callers ask for the next element, read its attributes, recurse into its
// content or skip it, and read its end tag. No namespaces, DTDs or
// encodings; only the five predefined entities and numeric character
// references are decoded, in attribute names and values. Syntax errors throw
// LAX::XmlException with a short fixed text; after one the read position is
// undefined and the document is abandoned. Never reads outside the buffer.
// One thread per reader.
#pragma once

#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

#include "varno/base/nocase_string.h"

namespace LAX {

// Node kinds seen at the read position.
enum NodeKind : int {
  kNodeEnd = 1,
  kNodeText = 2,
  kNodeElement = 3,
  kNodeEndTag = 4,
  kNodeComment = 5,
  kNodeCData = 6,
  kNodeProcessingInstruction = 7,
  kNodeInvalid = 8,
};

// Error codes carried by XmlException.
enum XmlError : int {
  kXmlOk = 0,
  kXmlInvalidSyntax = -1,
  kXmlInvalidEntity = -2,
  kXmlElementExpected = -3,
  kXmlInvalidTagName = -4,
  kXmlEndingTagNotFound = -5,
  kXmlInvalidEndingTag = -6,
  kXmlTooDeep = -8,
};

// Flags of Reader::readElement.
enum ReadFlags : int {
  kReadRequired = 1,     // no element here is an error (-3)
  kReadWhole = 2,        // also pass over the content and read the end tag
  kReadNamed = 8,        // the name must equal the expected name (-4)
  kReadStopAtText = 16,  // answer kNodeText / kNodeCData instead of 1
};

class XmlException : public std::exception {
 public:
  explicit XmlException(int code) noexcept : code_(code) {}
  int code() const noexcept { return code_; }
  const char* what() const noexcept override;

 private:
  int code_;
};

struct Element {
  const char* start = nullptr;  // the "<"
  const char* end = nullptr;    // just after the ">"
  const char* name = nullptr;
  size_t nameLength = 0;
};

using Attributes = std::vector<std::pair<VARNO::NoCaseString, VARNO::NoCaseString>>;

class Reader {
 public:
  Reader(const char* data, size_t size) noexcept : pos_(data), end_(data + size) {}

  // The kind of node at the read position.
  int peek() const noexcept;
  // 0 when an element was read (with kReadWhole: the result of endElement),
  // 1 when there is no further element here, or kNodeText / kNodeCData with
  // kReadStopAtText. `expectedName` is used with kReadNamed only.
  int readElement(Element& element, int flags, const char* expectedName = nullptr);
  bool hasContent(const Element& element) const noexcept;
  // Decoded (name, value) pairs in document order; `out` is cleared first.
  int readAttributes(const Element& element, Attributes& out);
  // Passes over the rest of the element's content and reads its end tag,
  // whose name must equal the element's (case counts).
  int endElement(const Element& element);
  // Passes over at most 64 nodes of the content, children recursively with
  // one less of `budget`; 0 budget for an element with content throws
  // std::runtime_error. The caller's endElement passes over the rest.
  void skipElement(const Element& element, int budget);
  // Passes over one node of the given kind; 1 at the end of the document.
  int skipNode(int kind);
  void skipWhiteSpace() noexcept;
  const char* position() const noexcept { return pos_; }

 private:
  // Reads "</name>"; the name's start and length.
  std::pair<const char*, size_t> readEndTag();
  const char* readName();
  int passOverContent(const Element& element);
  bool startsWith(const char* text, size_t length) const noexcept;

  const char* pos_;
  const char* end_;
};

// Copies text with references decoded; false when a numeric reference has a
// digit of the wrong kind or an unknown reference name is longer than 4
// bytes (both are copied unchanged). `out` is replaced.
bool DecodeEntities(const char* text, size_t length, VARNO::NoCaseString& out);

}  // namespace LAX
