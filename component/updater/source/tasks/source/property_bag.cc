/*
 * Implements an in-memory property bag that maps numeric ids to values and an enumerator over it.
 * The enumerator holds a reference to its bag and walks the bag's map in ascending id order.
 * CreatePropertyBag is the entry point, and the bag's Enumerate hands out enumerators.
 */
#include "updater/tasks/property_bag.h"

#include <iterator>

#include "oxa/exceptions.h"

namespace oxa {
namespace {

using PropertyMap = std::map<uint32_t, PropertyValue>;

class PropertyBagImpl : public ObjectRootEx<NoServiceStrategy>,
                        public object::Ifaces<IPropertyBag> {
 public:
  // A null value pointer only tests whether the id is present.
  result_t Get(uint32_t id, PropertyValue* value) noexcept override {
    try {
      const auto found = properties_.find(id);
      if (found == properties_.end()) return kErrNotFound;
      if (value != nullptr) *value = found->second;
      return kOk;
    } catch (...) {
      return CurrentExceptionToResultCode();
    }
  }
  result_t Set(uint32_t id, const PropertyValue& value) noexcept override {
    try {
      // Setting an existing id overwrites its value.
      properties_[id] = value;
      return kOk;
    } catch (...) {
      return CurrentExceptionToResultCode();
    }
  }
  result_t Enumerate(IEnumProperties** out) noexcept override;
  result_t GetCount(uint32_t* count) noexcept override {
    if (count == nullptr) return kErrInvalidArgument;
    *count = static_cast<uint32_t>(properties_.size());
    return kOk;
  }
  const PropertyMap& properties() const noexcept { return properties_; }

 protected:
  ~PropertyBagImpl() = default;

 private:
  PropertyMap properties_;
};

class EnumPropertiesImpl : public ObjectRootEx<NoServiceStrategy>,
                           public object::Ifaces<IEnumProperties> {
 public:
  explicit EnumPropertiesImpl(Object<PropertyBagImpl>* bag)
      : bag_(bag), position_(bag->properties().begin()) {}
  result_t Reset() noexcept override {
    position_ = bag_->properties().begin();
    return kOk;
  }
  result_t Next(uint32_t* id, PropertyValue* value) noexcept override {
    try {
      // The end of the properties is reported as an unspecified error, and *id and *value are left
      // untouched.
      if (position_ == bag_->properties().end()) return kErrUnspecifiedError;
      if (id != nullptr) *id = position_->first;
      if (value != nullptr) *value = position_->second;
      ++position_;
      return kOk;
    } catch (...) {
      return CurrentExceptionToResultCode();
    }
  }
  result_t Skip(uint32_t count) noexcept override {
    for (; count > 0; --count) {
      // Running past the end returns 1 and leaves the position at the end; the steps already taken
      // are kept.
      if (position_ == bag_->properties().end()) return static_cast<result_t>(1);
      ++position_;
    }
    return kOk;
  }

 protected:
  ~EnumPropertiesImpl() = default;

 private:
  intrusive_ptr<Object<PropertyBagImpl>> bag_;
  PropertyMap::const_iterator position_;
};

result_t PropertyBagImpl::Enumerate(IEnumProperties** out) noexcept {
  try {
    if (out == nullptr) return kErrInvalidArgument;
    // The cast assumes the bag was created through MakeObject, as CreatePropertyBag does, so the
    // enumerator can hold a counted reference to it.
    auto* self = static_cast<Object<PropertyBagImpl>*>(this);
    *out = MakeObject<EnumPropertiesImpl>(self).Detach();
    return kOk;
  } catch (...) {
    return CurrentExceptionToResultCode();
  }
}

}  // namespace

intrusive_ptr<IPropertyBag> CreatePropertyBag() {
  return intrusive_ptr<IPropertyBag>(MakeObject<PropertyBagImpl>().get());
}

}  // namespace oxa
