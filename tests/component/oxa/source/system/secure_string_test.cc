/*
 * Tests the secure UTF-16 string and its helpers over an allocator that records every block. Each
 * string keeps up to five units inline and then grows on the heap. Every unit it leaves behind
 * must read zero: shrunk tails, inline units after a move or a spill, and each block before it
 * goes back. The fixture's TearDown requires every block to be freed, so each test must release
 * all its strings. The later tests cover UTF-8 decoding and DecryptAsString over a fake crypto
 * object.
 */
#include "oxa/sensitive_data/secure_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fakes/inspecting_allocator.h"
#include "oxa/exceptions.h"
#include "oxa/sensitive_data/helper.h"

namespace oxa {
namespace sensitive_data {
namespace {

class SecureStringTest : public ::testing::Test {
 protected:
  // Runs after each test, so any string still holding a heap block, or leaked by a test, fails it.
  void TearDown() override { EXPECT_EQ(heap_->Live(), 0); }
  abi_v1_allocator Heap() { return abi_v1_allocator(heap_.get()); }

  intrusive_ptr<Object<fakes::InspectingAllocator>> heap_ = MakeObject<fakes::InspectingAllocator>();
};

// The test gets capacity 11 and then 23, which is twice the old capacity plus one at each step (5
// to 11 to 23).
TEST_F(SecureStringTest, InlineUpToFiveUnitsThenHeapOfTwelve) {
  SecureU16String s(Heap());
  for (char16_t c : std::u16string(u"abcde")) s.push_back(c);
  EXPECT_TRUE(s.is_inline());
  // Five units fill the inline space, and the terminator still fits at index 5.
  EXPECT_EQ(s.c_str()[5], 0);
  const char16_t* inline_units = s.c_str();
  // The sixth unit forces the first heap allocation, and the units left inside the object are then
  // expected to be zero.
  s.push_back(u'f');
  EXPECT_FALSE(s.is_inline());
  EXPECT_EQ(s.capacity(), 11u);
  EXPECT_EQ(heap_->Allocations(), 1);
  EXPECT_EQ(s.view(), u"abcdef");
  // The inline units were wiped when the text moved to the heap.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(inline_units[i], 0) << i;
  for (char16_t c : std::u16string(u"ghijkl")) s.push_back(c);
  EXPECT_EQ(s.capacity(), 23u);
  EXPECT_EQ(s.view(), u"abcdefghijkl");
  // Every buffer given back was wiped first.
  for (bool wiped : heap_->FreedWiped()) EXPECT_TRUE(wiped);
}

TEST_F(SecureStringTest, ShrinkWipesTheTailAndReleaseWipesAll) {
  {
    SecureU16String s(u"abcdefgh", Heap());
    const char16_t* units = s.c_str();
    // Shrinking zeroes the dropped units 3 to 7 in place, in the same buffer.
    s.resize(3);
    EXPECT_EQ(s.view(), u"abc");
    for (int i = 3; i < 8; ++i) EXPECT_EQ(units[i], 0) << i;
    // Growing back to 5 gives units that read zero, not the wiped text.
    s.resize(5);
    EXPECT_EQ(s.size(), 5u);
    EXPECT_EQ(s.c_str()[4], 0);
  }
  // Only one block was ever allocated, and it was wiped before it was freed.
  ASSERT_EQ(heap_->FreedWiped().size(), 1u);
  EXPECT_TRUE(heap_->FreedWiped()[0]);
}

TEST_F(SecureStringTest, MoveTakesTheBufferAndWipesInlineSource) {
  SecureU16String big(u"0123456789", Heap());
  const char16_t* buffer = big.c_str();
  SecureU16String taken(std::move(big));
  EXPECT_EQ(taken.c_str(), buffer);
  // A heap move takes the buffer pointer itself. The inline move below must instead copy the units
  // and zero the source's units.
  EXPECT_TRUE(big.empty());

  SecureU16String small(u"abc", Heap());
  const char16_t* inline_units = small.c_str();
  SecureU16String moved(std::move(small));
  EXPECT_EQ(moved.view(), u"abc");
  EXPECT_TRUE(small.empty());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(inline_units[i], 0);

  // The alternative at index 1 is the string; moving the value keeps that alternative and its
  // text.
  SecureValue value{SecureU16String(u"secret-text", Heap())};
  SecureValue other(std::move(value));
  ASSERT_EQ(other.index(), 1u);
  EXPECT_EQ(std::get<1>(other).view(), u"secret-text");
}

TEST_F(SecureStringTest, FailedGrowthKeepsTheText) {
  SecureU16String s(u"abcde", Heap());
  // FailAfter(0) makes the next allocation fail, so push_back must throw and leave the five units
  // as they were. FailAfter(-1) turns failures off again.
  heap_->FailAfter(0);
  EXPECT_THROW(s.push_back(u'f'), std::bad_alloc);
  EXPECT_EQ(s.view(), u"abcde");
  heap_->FailAfter(-1);
}

// The two-byte sequence becomes one unit. The four-byte sequence becomes a surrogate pair.
TEST_F(SecureStringTest, Utf8IsDecoded) {
  SecureU16String s(Heap());
  const std::string text = "p\xC3\xA4ss \xF0\x9F\x94\x91";
  AssignUtf8(text.data(), text.data() + text.size(), s);
  EXPECT_EQ(s.view(), u"p\u00e4ss \U0001F511");
}

// Decrypt returns `result` when it is a failure and otherwise copies `plain` into the output.
// Encrypt is never used here.
class FakeCrypto : public ObjectRootEx<NoServiceStrategy>, public object::Ifaces<ICryptoObject> {
 public:
  result_t result = kOk;
  std::string plain;
  [[nodiscard]] result_t Encrypt(const uint8_t*, const uint8_t*, SecureBytes*) noexcept override {
    return kErrNotImplemented;
  }
  [[nodiscard]] result_t Decrypt(const uint8_t*, const uint8_t*,
                                 SecureBytes* out) noexcept override {
    if (Failed(result)) return result;
    out->assign(plain.begin(), plain.end());
    return kOk;
  }
};

TEST(SensitiveData, DecryptAsStringDropsTheTerminatorAndReportsFailures) {
  auto crypto = MakeObject<FakeCrypto>();
  // Read as byte pairs, the six bytes give 'a', 'b' and a zero unit, and that zero unit must not
  // appear in the result.
  crypto->plain = std::string("a\0b\0\0\0", 6);
  Ciphertext ciphertext;
  ciphertext.push_back(1);
  SecureU16String s = DecryptAsString(crypto.get(), ciphertext);
  EXPECT_EQ(s.view(), u"ab");
  // A failing Decrypt must come back as CheckResultFailedException carrying the same code.
  crypto->result = kErrInvalidSignature;
  try {
    static_cast<void>(DecryptAsString(crypto.get(), ciphertext));
    FAIL();
  } catch (const CheckResultFailedException& e) {
    EXPECT_EQ(e.code(), kErrInvalidSignature);
  }
}

}  // namespace
}  // namespace sensitive_data
}  // namespace oxa
