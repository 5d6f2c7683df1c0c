// The values-free storage adapter: a property storage over another one (in
// practice an XML storage) in which every value is a child element of its
// own carrying the value as its text, and every vector item an element
// named "item".
//
// Reading tells value elements (no attributes, no child elements) from node
// elements, and gives item elements index names "0000", "0001", ... by
// their running number among items of the same kind. The value "unique_id"
// stays an attribute. Nodes created through the adapter carry the attribute
// empty="1" until something is written into them, so that an empty node is
// not taken for a value (flag bit 0 turns the marker off). Writing a value
// under a name that already holds one replaces its text.
//
// Not synchronised: one thread at a time per adapter tree.
#pragma once

#include "oxa/object.h"
#include "oxa/serialization/storage.h"

namespace oxa {

// Bit 0: no empty marker on new nodes, and OpenNode falls back to value
// elements. New child adapters copy their parent's flags.
class IXmlValuesFreeStorageAdapterSettings : public IObject {
 public:
  static constexpr iid_t kIid = 0x730B16DBu;

  [[nodiscard]] virtual result_t GetFlags(int32_t* flags) = 0;
  [[nodiscard]] virtual result_t SetFlags(int32_t flags) = 0;

 protected:
  ~IXmlValuesFreeStorageAdapterSettings() = default;
};

constexpr int32_t kValuesFreeNoEmptyMarker = 1;

class IValuesFreeStorageAdapterFactory : public IObject {
 public:
  static constexpr iid_t kIid = 0xCFD465F9u;

  // A new adapter (flags 0, no name of its own) over `storage`, which it
  // holds. kErrInvalidArgument for null arguments.
  [[nodiscard]] virtual result_t CreateAdapter(IStorage* storage, IStorage** adapter) = 0;

 protected:
  ~IValuesFreeStorageAdapterFactory() = default;
};

namespace serialization {
constexpr clsid_t kClsidValuesFreeStorageAdapterFactory = 0x51EFB850u;
}  // namespace serialization

}  // namespace oxa
