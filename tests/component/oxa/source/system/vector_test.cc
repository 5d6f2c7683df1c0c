/*
 * Tests the growable array template built over an allocator handle. It checks how much the array
 * allocates when it is empty, copied, grown or moved, and that it shares and gives back the
 * handle's reference. It also checks that contents survive when an allocation, a length check or
 * an element copy throws. A counting fake heap sits behind the handle, and its Live, Frees,
 * LastSize and refs counters are read after each step. Checks after each inner scope confirm that
 * every block and every reference is returned once the vectors and handles are gone.
 */
#include "oxa/types/vector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fakes/counting_allocator.h"
#include "oxa/types/allocator.h"
#include "oxa/types/string.h"

namespace oxa {
namespace types {
namespace {

using fakes::CountingAllocator;
using Bytes = vector_t<unsigned char>;

// An empty copy of an empty vector holds no buffer and allocates nothing; the first push_back then
// takes a 4-byte block, the minimum capacity, from the same heap as the source.
TEST(Vector, EmptyCopyHasNoStorageAndFirstByteTakesFour) {
  CountingAllocator heap;
  {
    abi_v1_allocator a(&heap);
    Bytes v(a);
    Bytes copy(v);
    EXPECT_EQ(copy.begin(), nullptr);
    EXPECT_EQ(copy.end(), nullptr);
    EXPECT_EQ(copy.capacity(), 0u);
    EXPECT_EQ(heap.Allocations(), 0);
    copy.push_back(7);
    EXPECT_EQ(heap.LastSize(), 4u);
    EXPECT_EQ(copy.capacity(), 4u);
    EXPECT_EQ(copy.get_allocator().get(), &heap);
  }
  // Once the scope closes, the vector's block and every reference to the heap have been returned.
  EXPECT_EQ(heap.Live(), 0);
  EXPECT_EQ(heap.refs(), 0u);
}

// The release the framework's vectors are built on: through the handle's
// allocator, or free() for an empty handle (a mismatch or a leak is an
// ASan report); a null buffer is no call at all.
TEST(Vector, FreeWithAllocatorGoesThroughTheHandle) {
  CountingAllocator heap;
  {
    const abi_v1_allocator a(&heap);
    void* block = a.allocate(16);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(heap.Live(), 1);
    oxa::detail::FreeWithAllocator(a, block);
    EXPECT_EQ(heap.Live(), 0);
    EXPECT_EQ(heap.Frees(), 1);
    oxa::detail::FreeWithAllocator(a, nullptr);
    EXPECT_EQ(heap.Frees(), 1);
  }
  // A default handle names no heap, so both blocks here go to free() or nowhere, and the counting
  // heap's Frees stays at 1.
  oxa::detail::FreeWithAllocator(abi_v1_allocator(), std::malloc(16));
  oxa::detail::FreeWithAllocator(abi_v1_allocator(), nullptr);
  EXPECT_EQ(heap.Frees(), 1);
  EXPECT_EQ(heap.refs(), 0u);
}

// Each case starts full to capacity, so any append must grow. The new capacity is twice the size
// with a minimum of 4, unless the total needed is larger, in which case it is exactly that total.
// For 5+3 the doubled 10 covers 8; for 5+10 the needed 15 beats 10; for 0+1 the minimum 4 applies;
// for 100+101 the needed 201 beats 200.
TEST(Vector, GrowthRule) {
  struct Case {
    uint32_t size, append, capacity;
  } cases[] = {
      {5, 3, 10}, {5, 10, 15}, {0, 1, 4}, {0, 9, 9}, {1, 1, 4}, {4, 1, 8}, {100, 100, 200}, {100, 101, 201},
  };
  for (const Case& c : cases) {
    Bytes v;
    v.reserve(c.size);  // exactly size: no spare room
    v.append_default(c.size);
    ASSERT_EQ(v.capacity(), c.size);
    v.append(c.append, 0xAB);
    EXPECT_EQ(v.capacity(), c.capacity) << c.size << "+" << c.append;
    EXPECT_EQ(v.size(), c.size + c.append);
    EXPECT_EQ(v[c.size], 0xAB);
  }
}

TEST(Vector, CopyTakesExactlyItsSizeAndSharesTheAllocator) {
  CountingAllocator heap;
  {
    abi_v1_allocator a(&heap);
    const unsigned char bytes[] = {1, 2, 3, 4, 5, 6};
    // Two bytes from a range still get the minimum capacity of 4; appending six more grows it to
    // 8, and the copy then allocates exactly 8 bytes.
    Bytes v(bytes, bytes + 2, a);  // max(4, n)
    EXPECT_EQ(v.capacity(), 4u);
    v.append(bytes, 6);
    Bytes copy(v);
    EXPECT_EQ(copy.capacity(), 8u);
    EXPECT_EQ(copy.size(), 8u);
    EXPECT_EQ(heap.LastSize(), 8u);
    EXPECT_EQ(copy, v);
    // refs counts live holders of the heap: the handle a, v and copy make 3.
    EXPECT_EQ(heap.refs(), 3u);
    // The moved-from vector is left without a buffer, so the move took the storage rather than
    // copying it.
    Bytes moved(std::move(copy));
    EXPECT_EQ(copy.begin(), nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved, v);
  }
  EXPECT_EQ(heap.Live(), 0);
  EXPECT_EQ(heap.refs(), 0u);
}

TEST(Vector, StringsMoveOnGrowthAndSelfReferencesSurvive) {
  CountingAllocator heap;
  {
    abi_v1_allocator a(&heap);
    vector_t<u16string_t> v(a);
    v.push_back(u16string_t(u"a text on the heap, long enough", a));
    const char16_t* block = v[0].data();
    // Forty appends through repeated growth must leave the first string's characters at the same
    // address, which shows that growth moves elements. Each push_back copies from storage that
    // growth frees, so the argument must be taken before the old block goes.
    for (int i = 0; i < 20; ++i) {
      v.push_back(v[0]);  // the source lives in the storage being replaced
      v.emplace_back(v[v.size() - 1]);
    }
    EXPECT_EQ(v[0].data(), block);  // moved, not copied
    for (const u16string_t& s : v) EXPECT_EQ(s, u"a text on the heap, long enough");
    // The copy is sized exactly, and the erase, insert and resize that follow must release every
    // string through the heap.
    vector_t<u16string_t> copy(v);
    EXPECT_EQ(copy.capacity(), copy.size());
    v.erase(v.begin() + 1, v.end() - 1);
    EXPECT_EQ(v.size(), 2u);
    v.insert(v.begin() + 1, u16string_t(u"mid", a));
    EXPECT_EQ(v[1], u"mid");
    v.resize(1);
  }
  EXPECT_EQ(heap.Live(), 0);
  EXPECT_EQ(heap.refs(), 0u);
}

struct Big {
  unsigned char bytes[1 << 20];
};

TEST(Vector, LengthErrorsAndFailedAllocationsKeepContents) {
  auto text = [](auto f) -> std::string {
    try {
      f();
    } catch (const std::length_error& e) {
      return e.what();
    }
    return "no length_error";
  };
  // 4095 elements of 1 MiB fit 32 bits.
  EXPECT_EQ(vector_t<Big>::max_size(), 4095u);
  // The what() text names the operation that hit the limit.
  EXPECT_EQ(text([] { vector_t<Big>().append_default(4096); }), "vector::append");
  EXPECT_EQ(text([] { vector_t<Big>().reserve(4096); }), "vector::reserve");

  CountingAllocator heap;
  abi_v1_allocator a(&heap);
  Bytes v(a);
  v.append(4, 9);
  // FailNext(1) makes the next allocation fail; growing past 4 needs one, so the append throws and
  // the vector keeps its four elements and its buffer.
  heap.FailNext(1);
  EXPECT_THROW(v.append(1, 1), std::bad_alloc);
  EXPECT_EQ(v.size(), 4u);
  EXPECT_EQ(v.capacity(), 4u);
  EXPECT_EQ(v[3], 9);
  heap.FailNext(1);
  const uint32_t refs = heap.refs();
  // A copy whose allocation fails must give back the allocator reference it took, so refs ends
  // where it started.
  EXPECT_THROW(Bytes copy(v), std::bad_alloc);
  EXPECT_EQ(heap.refs(), refs);
}

// Copies throw on demand; live instances are counted.
struct Fragile {
  static int live;
  static int copies_left;
  int value;
  explicit Fragile(int v) : value(v) { ++live; }
  Fragile(const Fragile& o) : value(o.value) {
    // The post-decrement tests the old value: with copies_left at 3, three copies pass and the
    // fourth throws.
    if (copies_left-- == 0) throw std::runtime_error("copy");
    ++live;
  }
  // The noexcept move never uses up copies_left.
  Fragile(Fragile&& o) noexcept : value(o.value) { ++live; }
  ~Fragile() { --live; }
};
int Fragile::live = 0;
int Fragile::copies_left = 0;

TEST(Vector, ThrowingElementCopyUndoesThePartialCopy) {
  CountingAllocator heap;
  {
    abi_v1_allocator a(&heap);
    vector_t<Fragile> v(a);
    for (int i = 0; i < 5; ++i) v.emplace_back(i);
    // Copying five elements with three copies allowed throws on the fourth; the three copies
    // already made must be destroyed, so live returns to the five originals.
    Fragile::copies_left = 3;
    EXPECT_THROW(vector_t<Fragile> copy(v), std::runtime_error);
    EXPECT_EQ(Fragile::live, 5);
    Fragile::copies_left = 1;
    // With one copy allowed, the second appended copy throws; size, live count and last value show
    // the vector unchanged.
    EXPECT_THROW(v.append(v.data(), 3), std::runtime_error);  // needs growth
    EXPECT_EQ(v.size(), 5u);
    EXPECT_EQ(Fragile::live, 5);
    EXPECT_EQ(v[4].value, 4);
  }
  EXPECT_EQ(Fragile::live, 0);
  EXPECT_EQ(heap.Live(), 0);
}

TEST(Vector, GrowCapacity) {
  struct Case {
    uint32_t size, request, maximum, expected;
  } cases[] = {
      {0, 10, 1000, 10}, {100, 1, 1000, 160}, {100, 100, 1000, 200}, {1000, 1, 1200, 1200}, {1000, 500, 1200, 1500},
  };
  for (const Case& c : cases) {
    // The arguments are current size, requested elements and a maximum. 100 plus 1 gives 160, 100
    // plus 100 gives the needed 200, and 1000 plus 1 is held to the maximum 1200. 1000 plus 500
    // returns 1500, above the maximum, because the needed total wins.
    EXPECT_EQ(detail::GrowCapacity(c.size, c.request, c.maximum), c.expected) << c.size << " " << c.request;
  }
}

}  // namespace
}  // namespace types
}  // namespace oxa
