// Memory streams: oxa::IIO over byte vectors, strings and byte ranges.
//
//   types::byte_vector_t bytes;
//   intrusive_ptr<IIO> io = memory_io::CreateMemoryIO(&bytes);  // external
//   intrusive_ptr<IIO> ro = memory_io::CreateReadOnlyMemoryIO(p, n);
//   AutoObject<memory_io::MemIOReadWrite> scoped(&bytes);       // scope lifetime
//
// Heap streams count as live framework objects and free their container
// (when held by value) with the last Release. A stream over an external
// container or range must not outlive it. Not synchronised: one thread at a
// time uses a stream; references may be taken and dropped on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "oxa/io.h"
#include "oxa/memory_io/storage.h"
#include "oxa/object.h"
#include "oxa/types/string.h"
#include "oxa/types/vector.h"

namespace oxa {
namespace memory_io {

namespace detail {

// Object layer over a storage: no services, answers oxa::IIO.
template <class Storage>
class MemoryIO : public ObjectRootEx<NoServiceStrategy>, public Storage {
 public:
  using interfaces = InterfaceList<IIO>;

  template <class... A>
  explicit MemoryIO(A&&... args) : Storage(std::forward<A>(args)...) {}

 protected:
  ~MemoryIO() = default;
};

}  // namespace detail

// Read-only stream over a byte range that the caller keeps alive.
class MemIOReadOnly
    : public detail::MemoryIO<detail::MemoryIOStorageReadOnly<ConstByteRange, InternalStorageTraits>> {
 public:
  MemIOReadOnly(const void* first, const void* last) noexcept : MemoryIO(ConstByteRange(first, last)) {}
  MemIOReadOnly(const void* data, size_t size) noexcept : MemoryIO(ConstByteRange(data, size)) {}

 protected:
  ~MemIOReadOnly() = default;
};

// Sizeable stream over a framework byte vector that the caller owns.
class MemIOReadWrite
    : public detail::MemoryIO<detail::MemoryIOStorageSizeable<types::byte_vector_t, ExternalStorageTraits>> {
 public:
  // REQUIRES: bytes != nullptr and outlives the stream.
  explicit MemIOReadWrite(types::byte_vector_t* bytes) noexcept : MemoryIO(bytes) {}

 protected:
  ~MemIOReadWrite() = default;
};

// Heap streams, each holding the only reference. They throw std::bad_alloc
// when the object cannot be allocated.

// Holds `bytes` (moved in) and frees them with the last Release.
intrusive_ptr<IIO> CreateMemoryIO(types::byte_vector_t&& bytes = types::byte_vector_t());
// Over a framework byte vector that outlives the stream.
intrusive_ptr<IIO> CreateMemoryIO(types::byte_vector_t* bytes);
// Over a narrow framework string that outlives the stream; the string
// keeps its terminating zero.
intrusive_ptr<IIO> CreateMemoryIO(types::string_t* text);
// Over a standard byte vector that outlives the stream.
intrusive_ptr<IIO> CreateMemoryIO(std::vector<uint8_t>& bytes);
// Read-only over [data, data + size), which outlives the stream.
intrusive_ptr<IIO> CreateReadOnlyMemoryIO(const void* data, size_t size);

}  // namespace memory_io
}  // namespace oxa
