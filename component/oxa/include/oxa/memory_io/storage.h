// Storage layers of the memory streams (oxa::memory_io).
//
// A storage is an oxa::IIO over one container: read-only, writable inside
// its size (growth requested through the stream's own SetSize), or sizeable.
// The container is held by value (InternalStorageTraits) or through a
// pointer to one that outlives the stream (ExternalStorageTraits); with an
// external container the caller may read the contents at any moment.
// Not synchronised: one thread at a time uses a stream.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "oxa/exceptions.h"
#include "oxa/io.h"
#include "oxa/types/string.h"
#include "oxa/types/vector.h"

namespace oxa {
namespace memory_io {

// The stream holds its container by value.
struct InternalStorageTraits {
  template <class C>
  struct Holder {
    template <class... A>
    explicit Holder(A&&... args) : value(std::forward<A>(args)...) {}
    C& get() noexcept { return value; }
    C value;
  };
};

// The stream holds a pointer to a container that outlives it.
struct ExternalStorageTraits {
  template <class C>
  struct Holder {
    explicit Holder(C* container) noexcept : value(container) {}
    C& get() noexcept { return *value; }
    C* value;
  };
};

// A read-only run of bytes in memory that the caller keeps alive.
struct ConstByteRange {
  ConstByteRange() noexcept = default;
  ConstByteRange(const void* first, const void* last) noexcept
      : begin(static_cast<const uint8_t*>(first)), end(static_cast<const uint8_t*>(last)) {}
  ConstByteRange(const void* data, size_t size) noexcept
      : begin(static_cast<const uint8_t*>(data)), end(static_cast<const uint8_t*>(data) + size) {}
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
};

namespace detail {

// Byte access and resizing per container kind. Resize may throw
// std::bad_alloc or std::length_error and then leaves the container as it was.
template <class C>
struct ContainerOps;

template <class A>
struct ContainerOps<types::vector_t<unsigned char, A>> {
  using Container = types::vector_t<unsigned char, A>;
  static const uint8_t* Data(const Container& c) noexcept { return c.data(); }
  static uint8_t* Data(Container& c) noexcept { return c.data(); }
  static uint64_t Size(const Container& c) noexcept { return c.size(); }
  // Growth takes the larger of the new size and twice the old one, at
  // least 4 bytes; new bytes are zero.
  static void Resize(Container& c, uint32_t n) {
    if (n > c.capacity()) {
      const uint64_t doubled = uint64_t{c.size()} * 2;
      const uint64_t wanted = std::max<uint64_t>({n, doubled, 4});
      c.reserve(static_cast<uint32_t>(std::min<uint64_t>(wanted, 0xFFFFFFFFu)));
    }
    c.resize(n);
  }
};

// The string keeps its terminating zero after every resize.
template <class T, class A>
struct ContainerOps<types::basic_string_t<char, T, A>> {
  using Container = types::basic_string_t<char, T, A>;
  static const uint8_t* Data(const Container& c) noexcept {
    return reinterpret_cast<const uint8_t*>(c.data());
  }
  static uint8_t* Data(Container& c) noexcept { return reinterpret_cast<uint8_t*>(c.data()); }
  static uint64_t Size(const Container& c) noexcept { return c.size(); }
  static void Resize(Container& c, uint32_t n) { c.resize(n, '\0'); }
};

template <class A>
struct ContainerOps<std::vector<uint8_t, A>> {
  using Container = std::vector<uint8_t, A>;
  static const uint8_t* Data(const Container& c) noexcept { return c.data(); }
  static uint8_t* Data(Container& c) noexcept { return c.data(); }
  static uint64_t Size(const Container& c) noexcept { return c.size(); }
  static void Resize(Container& c, uint32_t n) { c.resize(n); }
};

template <>
struct ContainerOps<ConstByteRange> {
  static const uint8_t* Data(const ConstByteRange& c) noexcept { return c.begin; }
  static uint64_t Size(const ConstByteRange& c) noexcept {
    return static_cast<uint64_t>(c.end - c.begin);
  }
};

// Read, Seek, GetPosition, GetSize and Flush; Write and SetSize answer
// kErrNotSupported.
template <class Container, class Traits = InternalStorageTraits>
class MemoryIOStorageReadOnly : public IIO {
 public:
  using container_type = Container;
  using Ops = ContainerOps<Container>;

  template <class... A>
  explicit MemoryIOStorageReadOnly(A&&... args) : holder_(std::forward<A>(args)...) {}

  [[nodiscard]] result_t Read(uint8_t* buffer, uint32_t size, uint32_t* read) noexcept override {
    *read = 0;
    const uint64_t data_size = Ops::Size(container());
    if (position_ < 0x100000000ull && position_ < data_size) {
      const uint64_t left = data_size - position_;
      const uint32_t n = left < size ? static_cast<uint32_t>(left) : size;
      std::memcpy(buffer, Ops::Data(container()) + static_cast<size_t>(position_), n);
      position_ += n;
      *read = n;
    }
    return kOk;
  }
  [[nodiscard]] result_t Write(const uint8_t*, uint32_t, uint32_t* written) noexcept override {
    *written = 0;
    return kErrNotSupported;
  }
  [[nodiscard]] result_t Seek(int32_t origin, int64_t offset,
                              uint64_t* new_position) noexcept override {
    uint64_t next = 0;
    const uint64_t magnitude = offset < 0 ? 0 - static_cast<uint64_t>(offset) : static_cast<uint64_t>(offset);
    switch (origin) {
      case kSeekBegin:
        next = static_cast<uint64_t>(offset);
        break;
      case kSeekCurrent:
        if (offset < 0) {
          if (magnitude > position_) return kErrInvalidArgument;
          next = position_ - magnitude;
        } else {
          if (magnitude > ~uint64_t{0} - position_) return kErrInvalidArgument;
          next = position_ + magnitude;
        }
        break;
      case kSeekEnd: {
        const uint64_t size = Ops::Size(container());
        if (offset < 0) {
          if (magnitude > size) return kErrInvalidArgument;
          next = size - magnitude;
        } else {
          next = size + magnitude;
        }
        break;
      }
      default:
        next = 0;
        break;
    }
    position_ = next;
    if (new_position != nullptr) *new_position = next;
    return kOk;
  }
  [[nodiscard]] result_t GetPosition(uint64_t* position) noexcept override {
    *position = position_;
    return kOk;
  }
  [[nodiscard]] result_t GetSize(uint64_t* size) noexcept override {
    *size = Ops::Size(container());
    return kOk;
  }
  [[nodiscard]] result_t SetSize(uint64_t) noexcept override { return kErrNotSupported; }
  [[nodiscard]] result_t Flush() noexcept override { return kOk; }

  Container& container() noexcept { return holder_.get(); }

 protected:
  ~MemoryIOStorageReadOnly() = default;

  typename Traits::template Holder<Container> holder_;
  uint64_t position_ = 0;
};

// Writes inside the current size; a write beyond it asks the stream's own
// SetSize to grow the data and is shortened when the stream cannot grow.
template <class Container, class Traits = InternalStorageTraits>
class MemoryIOStorageWritable : public MemoryIOStorageReadOnly<Container, Traits> {
  using Base = MemoryIOStorageReadOnly<Container, Traits>;

 public:
  using Base::Base;

  [[nodiscard]] result_t Write(const uint8_t* data, uint32_t size,
                               uint32_t* written) noexcept override {
    *written = 0;
    const uint64_t position = this->position_;
    const uint64_t end = position > ~uint64_t{0} - size ? ~uint64_t{0} : position + size;
    uint64_t data_size = Base::Ops::Size(this->container());
    uint32_t count = size;
    if (end > data_size) {
      const result_t r = this->SetSize(end);
      if (r == kErrNotSupported) {
        if (position >= data_size) return kErrNotSupported;
        count = static_cast<uint32_t>(data_size - position);
      } else if (Failed(r)) {
        return r;
      }
    }
    if (count != 0) std::memmove(Base::Ops::Data(this->container()) + static_cast<size_t>(position), data, count);
    this->position_ = position + count;
    *written = count;
    return kOk;
  }

 protected:
  ~MemoryIOStorageWritable() = default;
};

// SetSize resizes the container: a shorter size keeps the capacity and the
// position (even past the new end); new bytes are zero; sizes of 2^32 and
// more fail with kErrOutOfMemory.
template <class Container, class Traits = InternalStorageTraits>
class MemoryIOStorageSizeable : public MemoryIOStorageWritable<Container, Traits> {
  using Base = MemoryIOStorageWritable<Container, Traits>;

 public:
  using Base::Base;

  [[nodiscard]] result_t SetSize(uint64_t size) noexcept override {
    if (size >= 0x100000000ull) return kErrOutOfMemory;
    if (size == Base::Ops::Size(this->container())) return kOk;
    try {
      Base::Ops::Resize(this->container(), static_cast<uint32_t>(size));
    } catch (...) {
      return GetCurrentExceptionResult();
    }
    return kOk;
  }

 protected:
  ~MemoryIOStorageSizeable() = default;
};

// Sizeable storage bound to a caller's standard byte vector.
class MemoryIOStorage : public MemoryIOStorageSizeable<std::vector<uint8_t>, ExternalStorageTraits> {
 public:
  explicit MemoryIOStorage(std::vector<uint8_t>& bytes) noexcept
      : MemoryIOStorageSizeable<std::vector<uint8_t>, ExternalStorageTraits>(&bytes) {}

 protected:
  ~MemoryIOStorage() = default;
};

}  // namespace detail
}  // namespace memory_io
}  // namespace oxa
