// A property bag: values (oxa::PropertyValue) by unsigned 32-bit id, in
// ascending id order, with an enumerator that keeps the bag alive. Not
// synchronised: one thread at a time.
#pragma once

#include <cstdint>
#include <map>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/value/property_value.h"

namespace oxa {

class IEnumProperties : public IObject {
 public:
  static constexpr iid_t kIid = 0xD7D72096u;
  // Back to the first property.
  [[nodiscard]] virtual result_t Reset() = 0;
  // Copies the current property (either output may be null) and advances;
  // kErrUnspecifiedError at the end.
  [[nodiscard]] virtual result_t Next(uint32_t* id, PropertyValue* value) = 0;
  // Advances by `count`: 0, or 1 when it stopped at the end first.
  [[nodiscard]] virtual result_t Skip(uint32_t count) = 0;

 protected:
  ~IEnumProperties() = default;
};

class IPropertyBag : public IObject {
 public:
  static constexpr iid_t kIid = 0x3A4E9AE4u;
  // kErrNotFound when the id is absent.
  [[nodiscard]] virtual result_t Get(uint32_t id, PropertyValue* value) = 0;
  // Inserts or replaces.
  [[nodiscard]] virtual result_t Set(uint32_t id, const PropertyValue& value) = 0;
  // A new enumerator at the first property.
  [[nodiscard]] virtual result_t Enumerate(IEnumProperties** out) = 0;
  [[nodiscard]] virtual result_t GetCount(uint32_t* count) = 0;

 protected:
  ~IPropertyBag() = default;
};

// A new empty bag, one reference.
intrusive_ptr<IPropertyBag> CreatePropertyBag();

}  // namespace oxa
