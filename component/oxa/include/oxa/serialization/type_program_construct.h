// Default construction and relocation of values by their type program, the
// two operations the version-3 reader needs beyond copy and destroy
// (oxa/type_program.h): new vector elements, values of optionals that become
// present, pointees, temporary any_t values and the backing of spans.
//
// Parts that programs leave to plain data (scalars, pointers, vectors, spans,
// absent optionals) are zero-filled when constructed and moved as bytes when
// relocated, whatever the flags say, so that a value made here is always
// destructible.
//
// Thread-safety: no state outside the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "oxa/result_codes.h"
#include "oxa/type_program.h"

namespace oxa {
namespace detail {

// The in-memory layout of op 10 values: the viewed elements [begin, end).
struct RawSpan {
  uint8_t* begin;
  uint8_t* end;
};

// The in-memory layout of kinds 4, 5 and 6: `size` units at `data`.
template <class C>
struct RawView {
  const C* data;
  uint32_t size;
};

// Default-constructs one value in raw storage of value-size bytes.
// Throws std::bad_alloc (an op 11 handler may throw); nothing is left
// constructed then.
void TypeProgramConstruct(const TypeDescription& description, void* storage);
// The same for [first, last), stride value size; on a throw the elements
// already made are destroyed.
void TypeProgramConstructRange(const TypeDescription& description, void* first, void* last);
// Moves each element of [first, last) into raw storage at `destination` and
// leaves the sources destroyed. Never throws (op 11 handlers must not).
void TypeProgramRelocateRange(const TypeDescription& description, void* first, void* last,
                              void* destination) noexcept;
// Changes the element count of a framework vector; new elements are
// default-constructed, surplus ones destroyed. Every failure (an overflowing
// size, a failed allocation, a throwing construction) answers kErrOutOfMemory and
// leaves the vector as it was.
[[nodiscard]] result_t TypeProgramResizeVector(const TypeDescription& element, RawVector* vector,
                                               uint32_t count) noexcept;
// malloc of value-size bytes (at least one) and default construction; null
// when either fails.
void* TypeProgramAllocateValue(const TypeDescription& description) noexcept;
// Destroys and frees a value from TypeProgramAllocateValue (null is ignored).
void TypeProgramFreeValue(const TypeDescription& description, void* value) noexcept;

// Values the reader had to allocate because no caller storage could hold
// them. The keeper owns them and destroys and frees them in Clear() or its
// destructor.
class ValueKeeper {
 public:
  struct Record {
    TypeDescription description;
    void* buffer;
  };

  ValueKeeper() = default;
  ValueKeeper(const ValueKeeper&) = delete;
  ValueKeeper& operator=(const ValueKeeper&) = delete;
  ~ValueKeeper() { Clear(); }

  // Takes ownership of `buffer`; on a failed append the value is freed and
  // kErrOutOfMemory returned.
  [[nodiscard]] result_t Keep(const TypeDescription& description, void* buffer) noexcept;
  bool empty() const noexcept { return records_.empty(); }
  size_t size() const noexcept { return records_.size(); }
  const std::vector<Record>& records() const noexcept { return records_; }
  // Destroys and frees every kept value, the latest first.
  void Clear() noexcept;

 private:
  std::vector<Record> records_;
};

}  // namespace detail
}  // namespace oxa
