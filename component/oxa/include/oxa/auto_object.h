// oxa::AutoObject: a framework object with scope lifetime.
//
// Completes an implementation class T (which names its `interfaces`) into
// an object that lives on the stack or as a member: AddRef and Release do
// nothing and return 0, QueryInterface answers T's interface ids. It must
// not be handed to an owner that keeps a reference beyond its scope.
#pragma once

#include <utility>

#include "oxa/object.h"

namespace oxa {

template <class T>
class AutoObject final : public T {
 public:
  using interfaces = typename T::interfaces;

  template <class... A>
  explicit AutoObject(A&&... args) : T(std::forward<A>(args)...) {}
  AutoObject(const AutoObject&) = delete;
  AutoObject& operator=(const AutoObject&) = delete;
  ~AutoObject() = default;

  uint32_t AddRef() noexcept override { return 0; }
  uint32_t Release() noexcept override { return 0; }
  [[nodiscard]] result_t QueryInterface(iid_t iid, void** out) noexcept override {
    void* p = detail::InterfaceMap<AutoObject, interfaces>::Find(this, iid);
    *out = p;
    return p != nullptr ? kOk : kErrInterfaceNotSupported;
  }
};

}  // namespace oxa
