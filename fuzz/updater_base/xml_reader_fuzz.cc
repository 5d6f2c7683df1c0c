// The XML pull reader on arbitrary bytes: every call either succeeds or
// throws its documented exception, never reads outside the buffer, and the
// read position only moves forward within it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "varno/base/xml_reader.h"

namespace {

// Recurses into each child until readElement returns a code other than 0, text or CDATA, which
// ends this element.
void Walk(LAX::Reader& reader, const LAX::Element& element, const char* begin, const char* end, int depth) {
  LAX::Attributes attributes;
  reader.readAttributes(element, attributes);
  // Past depth 32 the subtree is skipped instead of walked, which bounds the recursion on deeply
  // nested input.
  if (depth > 32) {
    reader.skipElement(element, 8);
    reader.endElement(element);
    return;
  }
  // An element without content returns before endElement is called.
  if (!reader.hasContent(element)) return;
  for (;;) {
    const char* before = reader.position();
    LAX::Element child;
    const int r = reader.readElement(child, LAX::kReadStopAtText);
    // Checked after every read: the position must not move back and must stay within the buffer.
    if (reader.position() < before || reader.position() > end || reader.position() < begin) std::abort();
    if (r == 0) {
      Walk(reader, child, begin, end, depth + 1);
    } else if (r == LAX::kNodeText || r == LAX::kNodeCData) {
      reader.skipNode(r);
    } else {
      reader.endElement(element);
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  VARNO::NoCaseString decoded;
  // Entity decoding runs outside any try, so an exception it throws is not caught.
  LAX::DecodeEntities(text, size, decoded);
  try {
    LAX::Reader reader(text, size);
    LAX::Element root;
    if (reader.readElement(root, LAX::kReadRequired) == 0) Walk(reader, root, text, text + size, 0);
  } catch (const LAX::XmlException&) {
  } catch (const std::runtime_error&) {
  }
  try {
    LAX::Reader reader(text, size);
    LAX::Element root;
    // A second reader requires a root named "Update" and skips its subtree with limit 16.
    if (reader.readElement(root, LAX::kReadRequired | LAX::kReadNamed, "Update") == 0) {
      reader.skipElement(root, 16);
      reader.endElement(root);
    }
  } catch (const LAX::XmlException&) {
  } catch (const std::runtime_error&) {
  }
  try {
    LAX::Reader reader(text, size);
    LAX::Element root;
    // The whole-document read catches only XmlException; a runtime_error from it is not swallowed.
    reader.readElement(root, LAX::kReadWhole);
  } catch (const LAX::XmlException&) {
  }
  return 0;
}
