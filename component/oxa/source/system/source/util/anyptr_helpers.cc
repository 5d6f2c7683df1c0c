/*
 * Copies, clears and checks an anyptr_t, which holds an object made through its descriptor's
 * helper in memory from a reference-counted allocator. A copy clones the object with the same
 * allocator and takes its own allocator reference, and reset undoes both.
 */
#include "oxa/util/rtl_impl/anyptr_helpers.h"

#include "oxa/exceptions.h"

namespace oxa {

anyptr_t::anyptr_t(const anyptr_t& other) {
  if (other.object_ == nullptr) return;
  void* clone = other.descriptor_->helper->New(other.object_, other.allocator_);
  // A failed clone leaves this copy empty, since no member has been set yet.
  if (clone == nullptr) throw std::bad_alloc();
  object_ = clone;
  descriptor_ = other.descriptor_;
  allocator_ = other.allocator_;
  allocator_->AddRef();
}

void anyptr_t::reset() noexcept {
  if (object_ != nullptr) {
    descriptor_->helper->Destroy(object_);
    allocator_->Free(object_);
    object_ = nullptr;
  }
  if (allocator_ != nullptr) allocator_->Release();
  allocator_ = nullptr;
  descriptor_ = nullptr;
}

void anyptr_t::CheckKind(type_id_t id) const {
  if (descriptor_ == nullptr || descriptor_->type_id != id) {
    throw InvalidArgumentException("util/rtl_impl/anyptr_helpers", 75, kErrInvalidArgument,
                                   exception_string_t(u"Containted serializable doesn`t match the requested one"));
  }
}

}  // namespace oxa
