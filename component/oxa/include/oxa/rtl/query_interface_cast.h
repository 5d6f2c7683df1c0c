// A required interface cast: QueryInterface that throws
// oxa::BadQueryInterfaceException (with the interface id) when the object
// lacks the interface.
#pragma once

#include "oxa/exceptions.h"
#include "oxa/object.h"

namespace oxa {

// Null gives null; otherwise the counted interface I of `object`.
template <class I, class O>
intrusive_ptr<I> query_interface_cast(O* object) {
  if (object == nullptr) return nullptr;
  void* raw = nullptr;
  if (Failed(object->QueryInterface(IidOf<I>, &raw)) || raw == nullptr) {
    throw BadQueryInterfaceException(IidOf<I>, OXA_FILE, __LINE__);
  }
  return intrusive_ptr<I>(static_cast<I*>(raw), false);
}

template <class I, class O>
intrusive_ptr<I> query_interface_cast(const intrusive_ptr<O>& object) {
  return query_interface_cast<I>(object.get());
}

}  // namespace oxa
