#include "oxa/types/string.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

#include "fakes/counting_allocator.h"

namespace oxa {
namespace types {
namespace {

using fakes::CountingAllocator;
using U16 = u16string_t;

std::u16string Std(const U16& s) { return std::u16string(s.data(), s.size()); }

// Returns the what() text of a std::length_error thrown by `f`, or a marker when nothing is
// thrown; other exceptions propagate.
std::string LengthErrorText(void (*f)()) {
  try {
    f();
  } catch (const std::length_error& e) {
    return e.what();
  }
  return "no length_error";
}

// Inline capacities are 7 for char16_t, 15 for char and 3 for char32_t. Leaving inline doubles the
// capacity, or takes the needed size if that is larger. Growing on the heap allocates capacity
// plus one units for the terminator.
TEST(String, InlineUntilFullThenDoublingHeapBlocks) {
  CountingAllocator heap;
  {
    abi_v1_allocator a(&heap);
    U16 s(a);
    EXPECT_EQ(s.capacity(), 7u);
    for (int i = 0; i < 7; ++i) s.push_back(u'a' + i);
    EXPECT_TRUE(s.is_inline());
    EXPECT_EQ(heap.Allocations(), 0);
    s.push_back(u'h');  // the 8th unit
    EXPECT_FALSE(s.is_inline());
    EXPECT_EQ(s.capacity(), 14u);
    // The block holds 14 units plus the terminator, 2 bytes each.
    EXPECT_EQ(heap.LastSize(), 15u * 2);
    EXPECT_EQ(s, u"abcdefgh");
    EXPECT_EQ(s.c_str()[8], 0);
    // The old 14-unit block is freed after the new one is filled, which gives two allocations and
    // one free.
    s.append(u"ijklmnop", 8);  // 16 > 14: max(28, 16)
    EXPECT_EQ(s.capacity(), 28u);
    EXPECT_EQ(heap.Allocations(), 2);
    EXPECT_EQ(heap.Frees(), 1);
    s.append(u"x", 1);  // fits
    EXPECT_EQ(heap.Allocations(), 2);
    U16 big(a);
    // From inline the doubled capacity is 14, but 40 units are needed, so 40 wins.
    big.append(std::u16string(40, u'z'));  // from inline: max(14, 40)
    EXPECT_EQ(big.capacity(), 40u);

    string_t narrow(std::string_view("0123456789abcde"));
    EXPECT_TRUE(narrow.is_inline());
    EXPECT_EQ(narrow.capacity(), 15u);
    u32string_t wide(U"abc");
    EXPECT_TRUE(wide.is_inline());
    // The fourth unit leaves inline storage: 3 doubled gives 6.
    wide.push_back(U'd');
    EXPECT_EQ(wide.capacity(), 6u);
  }
  EXPECT_EQ(heap.Live(), 0);
  // Every string and allocator copy has given back its reference on the allocator.
  EXPECT_EQ(heap.refs(), 0u);
}

// Each source pointer points into the string's own buffer. When growth is needed, the units must
// be read before the old block is freed. The loop runs once from an inline string and once from a
// heap string.
TEST(String, SelfAppendReadsTheOldBlockBeforeFreeingIt) {
  CountingAllocator heap;
  abi_v1_allocator a(&heap);
  for (const char16_t* text : {u"short", u"a text long enough for the heap"}) {
    U16 s(text, a);
    const std::u16string expected = Std(s) + Std(s);
    s.append(s);
    EXPECT_EQ(Std(s), expected);
    // A run from the middle of itself, and again after growth.
    s.append(s.data() + 1, 3);
    EXPECT_EQ(Std(s), expected + expected.substr(1, 3));
    // Inserting the whole text into itself at index 2 must give the first two units, the full old
    // text, and then the remainder.
    s.insert(2, s.data(), s.size());
    const std::u16string e2 = expected + expected.substr(1, 3);
    EXPECT_EQ(Std(s), e2.substr(0, 2) + e2 + e2.substr(2));
    // The replace and assign below also read from the string's own tail, and only the final size
    // is checked.
    s.replace(0, 4, s.data() + s.size() - 6, 6);
    s.assign(s.data() + 3, 5);
    EXPECT_EQ(s.size(), 5u);
  }
}

TEST(String, CopySharesAllocatorAndAllocatesWhatItNeeds) {
  CountingAllocator heap;
  {
    abi_v1_allocator a(&heap);
    U16 s8(u"12345678", a);  // size 8: 14 units
    U16 s20(u"12345678901234567890", a);
    // The three references are `a` plus one per string; each copy below adds one more.
    EXPECT_EQ(heap.refs(), 3u);
    U16 c8(s8);
    U16 c20(s20);
    EXPECT_EQ(heap.refs(), 5u);
    // Copies get the larger of 14 and the size: 14 for 8 units and exactly 20 for 20 units. A
    // short source stays inline in the copy.
    EXPECT_EQ(c8.capacity(), 14u);
    EXPECT_EQ(c20.capacity(), 20u);
    EXPECT_EQ(c20.get_allocator().get(), &heap);
    EXPECT_EQ(c20, s20);
    U16 c_inline(U16(u"abc", a));
    EXPECT_TRUE(c_inline.is_inline());
  }
  EXPECT_EQ(heap.refs(), 0u);
  EXPECT_EQ(heap.Live(), 0);
}

TEST(String, MoveTakesHeapBlockAndCopiesInlineText) {
  CountingAllocator heap;
  abi_v1_allocator a(&heap);
  U16 inl(u"abc", a);
  // An inline move copies the units. The source is left empty and inline but keeps its allocator.
  U16 moved_inl(std::move(inl));
  EXPECT_EQ(moved_inl, u"abc");
  EXPECT_TRUE(moved_inl.is_inline());
  EXPECT_TRUE(inl.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(inl.is_inline());
  EXPECT_EQ(inl.get_allocator().get(), &heap);

  U16 big(u"a heap text of some length", a);
  const char16_t* block = big.data();
  const int allocs = heap.Allocations();
  // The heap move hands over the block without allocating. The source becomes an empty inline
  // string with its terminator in place.
  U16 moved_big(std::move(big));
  EXPECT_EQ(moved_big.data(), block);
  EXPECT_EQ(heap.Allocations(), allocs);
  EXPECT_TRUE(big.is_inline());
  EXPECT_EQ(big.size(), 0u);
  EXPECT_EQ(big.c_str()[0], 0);

  // Move assignment frees the target's block and takes the source's allocator.
  CountingAllocator other_heap;
  {
    U16 target(u"another heap text of some length", abi_v1_allocator(&other_heap));
    // The target frees its own block and drops its reference to other_heap before taking the
    // source's block and allocator.
    target = std::move(moved_big);
    EXPECT_EQ(other_heap.Live(), 0);
    EXPECT_EQ(other_heap.refs(), 0u);
    EXPECT_EQ(target.get_allocator().get(), &heap);
    EXPECT_EQ(target.data(), block);
  }
  // Moved-from strings still hold their references, so only the destroyed target has released one.
  EXPECT_EQ(heap.refs(), 5u);  // a, inl, moved_inl, moved_big, big
}

TEST(String, CopyAssignmentKeepsOrTakesTheAllocator) {
  CountingAllocator h1, h2;
  {
    abi_v1_allocator a1(&h1), a2(&h2);
    // Constructing from 31 units gives max(14, 31) = 31.
    U16 target(u"0123456789012345678901234567890", a1);  // capacity 31
    U16 same(u"abcdefghijklmnopqrstuvwxyz", a1);
    const char16_t* block = target.data();
    target = same;  // fits: in place
    EXPECT_EQ(target.data(), block);
    EXPECT_EQ(target, same);
    U16 longer(u"0123456789012345678901234567890123456789", a1);
    // The 40-unit source needs more than 31, so the target gets max(62, 40) = 62.
    target = longer;  // new block max(62, 40) without copying the old units
    EXPECT_EQ(target.capacity(), 62u);
    EXPECT_EQ(target, longer);

    U16 foreign(u"x", a2);
    // Copy assignment also takes the source's allocator.
    target = foreign;
    EXPECT_EQ(target.get_allocator().get(), &h2);
    EXPECT_EQ(target, u"x");
    auto& itself = target;  // through a reference: the self-assignment is the point
    target = itself;        // self-assignment does nothing
    EXPECT_EQ(target, u"x");
  }
  EXPECT_EQ(h1.Live() + h2.Live(), 0);
  EXPECT_EQ(h1.refs() + h2.refs(), 0u);
}

TEST(String, SwapKeepsEachInlineBuffer) {
  CountingAllocator h1, h2;
  abi_v1_allocator a1(&h1), a2(&h2);
  const char16_t* texts[] = {u"in", u"a text that lives on the heap"};
  for (const char16_t* x : texts) {
    for (const char16_t* y : texts) {
      U16 s(x, a1), t(y, a2);
      // When `s` is on the heap, its block pointer must follow the text into `t`.
      const char16_t* s_heap = s.is_inline() ? nullptr : s.data();
      s.swap(t);
      EXPECT_EQ(s, y);
      EXPECT_EQ(t, x);
      EXPECT_EQ(s.get_allocator().get(), &h2);
      EXPECT_EQ(t.get_allocator().get(), &h1);
      if (s_heap) {
        EXPECT_EQ(t.data(), s_heap);
      }
      // Each inline text sits inside its own object.
      for (U16* u : {&s, &t}) {
        // An inline string's data must lie within its own object, so swapping copies the inline
        // units rather than exchanging pointers.
        if (u->is_inline()) {
          const char* p = reinterpret_cast<const char*>(u->data());
          EXPECT_TRUE(p >= reinterpret_cast<const char*>(u) && p < reinterpret_cast<const char*>(u + 1));
        }
      }
      // Appending pushes both strings onto the heap, so the leak check at the end also covers
      // blocks that were swapped.
      s.append(u"more text so that both strings reach the heap");
      t.append(u"more text so that both strings reach the heap");
    }
  }
  EXPECT_EQ(h1.Live() + h2.Live(), 0);
}

// append_fill returns how many units it appended. A fill value that does not fit in char16_t, or a
// count of zero, appends nothing and returns 0.
TEST(String, AppendFillIgnoresUnitsAboveSixteenBits) {
  U16 s(u"ab");
  EXPECT_EQ(s.append_fill(3, 0x10000), 0u);
  EXPECT_EQ(s.append_fill(0, u'x'), 0u);
  EXPECT_EQ(s, u"ab");
  EXPECT_EQ(s.append_fill(3, u'x'), 3u);
  EXPECT_EQ(s, u"abxxx");
}

// The fill constructor allocates exactly count plus one units with no doubling, and 15 units still
// fit inline. A count of 0xFFFFFFFF throws length_error.
TEST(String, FillConstructorTakesExactBlock) {
  CountingAllocator heap;
  {
    abi_v1_allocator a(&heap);
    string_t s(16, 'q', a);
    EXPECT_EQ(heap.LastSize(), 17u);
    EXPECT_EQ(s.capacity(), 16u);
    EXPECT_EQ(std::string(s.c_str()), std::string(16, 'q'));
    string_t t(15, 'q', a);
    EXPECT_TRUE(t.is_inline());
  }
  EXPECT_EQ(LengthErrorText([] { string_t s(0xFFFFFFFFu, 'x'); }), "oxa::basic_string_t fill constructor");
}

// A total of 0x7FFFFFFF char16_t units, 0xFFFFFFFE char units or 0x3FFFFFFF char32_t units is
// rejected with length_error naming the function. For resize_for_overwrite, the error message
// names resize_extra_at.
TEST(String, LengthErrorsAndAllocationFailuresKeepTheString) {
  EXPECT_EQ(LengthErrorText([] {
              U16 s(u"abc");
              s.reserve_extra(nullptr, 0x7FFFFFFFu - 3);
            }),
            "oxa::basic_string_t::reserve_extra()");
  EXPECT_EQ(LengthErrorText([] {
              string_t s("abc");
              s.reserve_extra(nullptr, 0xFFFFFFFEu - 3);
            }),
            "oxa::basic_string_t::reserve_extra()");
  EXPECT_EQ(LengthErrorText([] {
              u32string_t s(U"abc");
              s.reserve_extra(nullptr, 0x3FFFFFFFu - 3);
            }),
            "oxa::basic_string_t::reserve_extra()");
  EXPECT_EQ(LengthErrorText([] {
              U16 s(u"abc");
              s.resize_extra_at(nullptr, 0x7FFFFFFFu, 1, 1);
            }),
            "oxa::basic_string_t::resize_extra_at");
  EXPECT_EQ(LengthErrorText([] {
              U16 s(u"abc");
              s.resize_for_overwrite(0x7FFFFFFFu);
            }),
            "oxa::basic_string_t::resize_extra_at");

  CountingAllocator heap;
  abi_v1_allocator a(&heap);
  U16 s(u"0123456789", a);
  const char16_t* block = s.data();
  // FailNext(1) fails the next allocation. The append must then leave the text, block and capacity
  // as they were.
  heap.FailNext(1);
  EXPECT_THROW(s.append(u"a long addition that needs a new block"), std::bad_alloc);
  EXPECT_EQ(s, u"0123456789");
  EXPECT_EQ(s.data(), block);
  EXPECT_EQ(s.capacity(), 14u);

  // A copy whose allocation fails must not keep the allocator reference it took.
  const uint32_t refs = heap.refs();
  heap.FailNext(1);
  EXPECT_THROW(U16 copy(s), std::bad_alloc);
  EXPECT_EQ(heap.refs(), refs);
}

TEST(String, ResizeExtraAtMovesTheTail) {
  CountingAllocator heap;
  abi_v1_allocator a(&heap);
  for (const char16_t* text : {u"abcdef", u"abcdefghijklmn"}) {
    U16 s(text, a);
    const std::u16string before = Std(s);
    U16::holder_type holder;
    // At index 2, one unit is replaced by four. The old tail starting at index 3 moves to index 6,
    // and the caller fills units 2 to 5. Both texts outgrow their capacity: the first leaves
    // inline storage and the second needs a larger heap block.
    s.resize_extra_at(&holder, 3, 2, 1);  // tail "def..." moves up by 3
    for (int i = 2; i < 6; ++i) s[i] = u'*';
    EXPECT_EQ(Std(s), before.substr(0, 2) + u"****" + before.substr(3));
  }
}

// Random operations against std::u16string as the model.
TEST(String, RandomOperationsMatchStdString) {
  // The fixed seed makes every run repeat the same 4000 steps. After each step the test checks the
  // text against the model, the terminator at size(), and that size does not exceed capacity.
  CountingAllocator heap;
  {
    abi_v1_allocator a(&heap);
    std::mt19937 rng(12345);
    U16 s(a);
    std::u16string model;
    // A zero bound returns 0 instead of taking a remainder by zero, so pos and cnt always stay
    // within the model.
    auto rnd = [&](uint32_t n) { return n ? static_cast<uint32_t>(rng() % n) : 0u; };
    for (int step = 0; step < 4000; ++step) {
      const uint32_t pos = rnd(model.size() + 1);
      const uint32_t cnt = rnd(model.size() - pos + 1);
      std::u16string text(rnd(20), u'a' + rnd(26));
      switch (rnd(9)) {
        case 0:
          s.append(text.data(), text.size());
          model += text;
          break;
        case 1:
          s.insert(pos, text.data(), text.size());
          model.insert(pos, text);
          break;
        case 2:
          s.replace(pos, cnt, text.data(), text.size());
          model.replace(pos, cnt, text);
          break;
        case 3:
          s.erase(pos, cnt);
          model.erase(pos, cnt);
          break;
        case 4: {  // a run of its own text
          const std::u16string run = model.substr(pos, cnt);
          s.append(s.data() + pos, cnt);
          model += run;
          break;
        }
        // Prepending a run of its own text: with an empty replaced range this works as an insert
        // at 0.
        case 5: {
          const std::u16string run = model.substr(pos, cnt);
          s.replace(0, 0, s.data() + pos, cnt);
          model.insert(0, run);
          break;
        }
        case 6: {
          const uint32_t n = rnd(60);
          s.resize(n, u'#');
          model.resize(n, u'#');
          break;
        }
        // The copy, move and swap leave the text unchanged but put the string into a different
        // object state.
        case 7: {
          U16 copy(s);
          U16 moved(std::move(copy));
          s.swap(moved);
          break;
        }
        case 8:
          // Assigning from its own middle only happens after the text passes 200 units, which
          // keeps sizes bounded.
          if (model.size() > 200) {
            s.assign(s.data() + pos, cnt);
            model = model.substr(pos, cnt);
          }
          break;
      }
      ASSERT_EQ(Std(s), model) << "step " << step;
      ASSERT_EQ(s.c_str()[s.size()], 0);
      ASSERT_LE(s.size(), s.capacity());
    }
  }
  EXPECT_EQ(heap.Live(), 0);
  EXPECT_EQ(heap.refs(), 0u);
}

TEST(String, DetachHandsTheBlockToTheHolder) {
  CountingAllocator heap;
  {
    abi_v1_allocator a(&heap);
    U16 s(u"a text that lives on the heap", a);
    const char16_t* block = s.data();
    {
      U16::holder_type holder;
      // detach gives the 29-unit heap block to the holder: 30 units including the terminator. The
      // string is left empty and inline.
      s.detach(&holder);
      EXPECT_TRUE(s.empty());
      EXPECT_TRUE(s.is_inline());
      EXPECT_EQ(holder.buffer(), block);
      EXPECT_EQ(holder.units(), 30u);
      EXPECT_TRUE(heap.IsLive(block));
    }
    // The holder freed the block when it left scope.
    EXPECT_FALSE(heap.IsLive(block));
    s.append(u"another text that lives on the heap");
    // With no holder, detach frees the block itself.
    s.detach(nullptr);
    EXPECT_EQ(heap.Live(), 0);
  }
  EXPECT_EQ(heap.refs(), 0u);
}

TEST(String, CharTraitsEndFindsTheTerminator) {
  const char16_t* text = u"abc";
  EXPECT_EQ(oxa::char_traits<char16_t>::end(text), text + 3);
  // A null pointer has no terminator to find, so end returns null.
  EXPECT_EQ(oxa::char_traits<char16_t>::end(nullptr), nullptr);
}

}  // namespace
}  // namespace types
}  // namespace oxa
