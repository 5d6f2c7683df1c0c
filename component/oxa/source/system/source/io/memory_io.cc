/*
 * Factory functions that wrap caller memory or strings as IIO objects. The private Make forwards
 * its arguments into an Object<MemoryIO<Storage>> and returns it as an intrusive_ptr<IIO>, and
 * each overload picks the storage type. A moved-in vector goes with InternalStorageTraits, and
 * pointer arguments go with ExternalStorageTraits. A std::vector reference uses MemoryIOStorage,
 * and a raw pointer and size become a read-only ConstByteRange.
 */
#include "oxa/memory_io/memory_io.h"

namespace oxa {
namespace memory_io {

namespace {

template <class Storage, class... A>
intrusive_ptr<IIO> Make(A&&... args) {
  return intrusive_ptr<IIO>(new Object<detail::MemoryIO<Storage>>(std::forward<A>(args)...));
}

}  // namespace

intrusive_ptr<IIO> CreateMemoryIO(types::byte_vector_t&& bytes) {
  // The vector is moved into the object.
  return Make<detail::MemoryIOStorageSizeable<types::byte_vector_t, InternalStorageTraits>>(std::move(bytes));
}

intrusive_ptr<IIO> CreateMemoryIO(types::byte_vector_t* bytes) {
  // Only the pointer is passed to the storage; the vector itself stays with the caller.
  return Make<detail::MemoryIOStorageSizeable<types::byte_vector_t, ExternalStorageTraits>>(bytes);
}

intrusive_ptr<IIO> CreateMemoryIO(types::string_t* text) {
  return Make<detail::MemoryIOStorageSizeable<types::string_t, ExternalStorageTraits>>(text);
}

intrusive_ptr<IIO> CreateMemoryIO(std::vector<uint8_t>& bytes) {
  return Make<detail::MemoryIOStorage>(bytes);
}

intrusive_ptr<IIO> CreateReadOnlyMemoryIO(const void* data, size_t size) {
  return Make<detail::MemoryIOStorageReadOnly<ConstByteRange, InternalStorageTraits>>(
      ConstByteRange(data, size));
}

}  // namespace memory_io
}  // namespace oxa
