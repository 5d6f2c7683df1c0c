// Creation of the service layer's objects: construction exceptions become
// result codes traced with the layer's tag.
#pragma once

#include <utility>

#include "crypto/qsv/common_objects/result_codes.h"
#include "oxa/object.h"

namespace crypto {
namespace qsv {
namespace service {

// Makes Object<T>(args...) and hands out its interface `iid`.
template <class T, class... A>
[[nodiscard]] oxa::result_t CreateInstance(oxa::ITracer* tracer, oxa::iid_t iid, void** out,
                                           A&&... args) noexcept {
  try {
    oxa::intrusive_ptr<oxa::Object<T>> object = oxa::MakeObject<T>(std::forward<A>(args)...);
    return object->QueryInterface(iid, out);
  } catch (...) {
    return common_objects::TraceQsvException(tracer);
  }
}

// Replaces *out with a new reference to `value` (the old one released).
template <class I>
void ReplaceOut(I** out, I* value) noexcept {
  if (value != nullptr) value->AddRef();
  I* old = *out;
  *out = value;
  if (old != nullptr) old->Release();
}

}  // namespace service
}  // namespace qsv
}  // namespace crypto
