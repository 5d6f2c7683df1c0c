/*
 * Checks conventions shared across the QSV core: the counted Init/Deinit pair, the ranking and
 * merging of status flag sets, byte span comparisons, ASN.1 error mapping, and the ring-shaped
 * list with its optional release callback. Status ranks run from 0 for a trusted signature to 9
 * for no signature; a lower rank wins, and a tie keeps the earlier result. The list test records
 * released elements in a global vector. This shows which operations hand an element to the release
 * callback and which give it back to the caller.
 */
#include <gtest/gtest.h>

#include <vector>

#include "crypto/qsv_core/types.h"

namespace {

// Init keeps a count: two calls need two Deinit calls before the library reports itself
// uninitialised, and a Deinit with the count at zero is refused without changing state.
TEST(QsvLibrary, InitCounterGuardsEntryPoints) {
  ASSERT_FALSE(QSV_IsInitialized());
  EXPECT_EQ(QSV_Deinit(), QSV_E_WRONG_STATE);
  EXPECT_FALSE(QSV_IsInitialized());
  ASSERT_EQ(QSV_Init(), QSV_OK);
  ASSERT_EQ(QSV_Init(), QSV_OK);
  EXPECT_TRUE(QSV_IsInitialized());
  EXPECT_EQ(QSV_Deinit(), QSV_OK);
  EXPECT_TRUE(QSV_IsInitialized());
  EXPECT_EQ(QSV_Deinit(), QSV_OK);
  EXPECT_FALSE(QSV_IsInitialized());
  EXPECT_EQ(QSV_Deinit(), QSV_E_WRONG_STATE);
  const char* version = nullptr;
  // The version query succeeds even after the last Deinit.
  ASSERT_EQ(QSV_GetCryptoModuleVersion(&version), QSV_OK);
  EXPECT_STREQ(version, "<crypto_pro:ver:1.0.1>");
}

// Lower rank is better. Broken or unsigned content ranks 8 even when the trusted bit is set, and
// an invalid purpose together with an unconsumed critical extension ranks 4, one worse than the
// extension alone.
TEST(QsvStatus, RankOrder) {
  struct Case {
    uint32_t flags;
    uint32_t rank;
  } cases[] = {
      {QSV_None, 9},
      {QSV_Signed, 2},
      {QSV_Signed | QSV_Trusted, 0},
      {QSV_Signed | QSV_Trusted | QSV_RevocationCheckSkipped, 1},
      {QSV_Signed | QSV_Trusted | QSV_Expired, 5},
      {QSV_Signed | QSV_Trusted | QSV_Revoked, 5},
      {QSV_Signed | QSV_SignatureValueNotMatched, 8},
      {QSV_Signed | QSV_Trusted | QSV_MalformedContent, 8},
      {QSV_Signed | QSV_InvalidExtension, 8},
      {QSV_Trusted, 8},  // not signed at all
      {QSV_Signed | QSV_IncompleteChain | QSV_Expired, 7},
      {QSV_Signed | QSV_InvalidIssuer | QSV_Expired, 6},
      {QSV_Signed | QSV_InvalidBasicContraints, 6},
      {QSV_Signed | QSV_InvalidUsage | QSV_InvalidPurpose, 6},
      {QSV_Signed | QSV_Trusted | QSV_InvalidPurpose | QSV_UnconsumedCriticalExtension, 4},
      {QSV_Signed | QSV_Trusted | QSV_UnconsumedCriticalExtension, 3},
      {QSV_Signed | QSV_Embedded | QSV_CounterSignatureUsed, 2},
  };
  // A failure prints the flag set in hex to identify the failing case.
  for (const Case& c : cases) EXPECT_EQ(QSV_StatusRank(c.flags), c.rank) << std::hex << c.flags;
  // S | T ranks 0 and S ranks 2, so the first is better.
  EXPECT_TRUE(QSV_StatusBetter(QSV_Signed | QSV_Trusted, QSV_Signed));
  EXPECT_FALSE(QSV_StatusBetter(QSV_Signed, QSV_Signed | QSV_Embedded));  // equal keeps earlier
}

// QSV_StatusCombine keeps T only when both inputs carry it and unites the other bits. The
// counter-signature variant adds U whenever the counter-signature status is not empty, and a
// revoked counter-signature takes T away.
TEST(QsvStatus, CombineKeepsTrustedOnlyWhenAllHaveIt) {
  EXPECT_EQ(QSV_StatusCombine(QSV_Signed | QSV_Trusted, QSV_Signed), uint32_t{QSV_Signed});
  EXPECT_EQ(QSV_StatusCombine(QSV_Signed | QSV_Trusted, QSV_Signed | QSV_Trusted | QSV_Expired),
            uint32_t{QSV_Signed | QSV_Trusted | QSV_Expired});
  EXPECT_EQ(QSV_StatusCombineCounterSignature(QSV_Signed | QSV_Trusted, QSV_None),
            uint32_t{QSV_Signed | QSV_Trusted});
  EXPECT_EQ(QSV_StatusCombineCounterSignature(QSV_Signed | QSV_Trusted, QSV_Trusted),
            uint32_t{QSV_Signed | QSV_Trusted | QSV_CounterSignatureUsed});
  EXPECT_EQ(QSV_StatusCombineCounterSignature(QSV_Signed | QSV_Trusted, QSV_Revoked),
            uint32_t{QSV_Signed | QSV_Revoked | QSV_CounterSignatureUsed});
}

TEST(QsvSpan, EqualityPrefixAndAsn1Codes) {
  const uint8_t a[] = {1, 2, 3};
  const uint8_t b[] = {1, 2, 3, 4};
  // Equal compares lengths as well as bytes. PrefixMatch asks whether the first span starts the
  // second, so it fails when the first span is longer.
  EXPECT_TRUE(QSV_Span_Equal({a, 3}, {b, 3}));
  EXPECT_FALSE(QSV_Span_Equal({a, 3}, {b, 4}));
  EXPECT_TRUE(QSV_Span_PrefixMatch({a, 3}, {b, 4}));
  EXPECT_FALSE(QSV_Span_PrefixMatch({b, 4}, {a, 3}));
  EXPECT_EQ(QSV_Span_Compare({a, 3}, {b, 3}), 0);
  EXPECT_EQ(QSV_Span_Compare({a, 3}, {b, 4}), 6);
  // ASN.1 decoder codes 2, 3 and 4 map to malformed input, bad argument and out of memory.
  EXPECT_EQ(QSV_Asn1ToResult(2), QSV_E_MALFORMED);
  EXPECT_EQ(QSV_Asn1ToResult(3), QSV_E_BAD_ARGUMENT);
  EXPECT_EQ(QSV_Asn1ToResult(4), QSV_E_NO_MEMORY);
  // A zero-byte allocation yields null.
  EXPECT_EQ(QSV_Platform_Alloc(0), nullptr);
}

// Values of the elements handed to Release, in the order the list released them.
std::vector<int> g_released;
void Release(void* element) { g_released.push_back(*static_cast<int*>(element)); }

// QSV_List_End is a sentinel past the last node, not a node holding an element, so the walk stops
// before it.
std::vector<int> Contents(QSV_List* list) {
  std::vector<int> out;
  for (QSV_ListNode* n = QSV_List_First(list); n != QSV_List_End(list); n = QSV_List_Next(n))
    out.push_back(*static_cast<int*>(QSV_List_Element(n)));
  return out;
}

// After the pushes and the insert before the second node, the list holds 0, 5, 1, 2. Remove hands
// 5 to Release, while PopBack and PopFront return 2 and 0 without releasing them. Splice moves b's
// 3 and 4 to the end of a and empties b, and Free then releases the remaining 1, 3, 4 in list
// order.
TEST(QsvList, RingOperationsAndRelease) {
  int values[6] = {0, 1, 2, 3, 4, 5};
  g_released.clear();
  QSV_List* a = nullptr;
  QSV_List* b = nullptr;
  ASSERT_EQ(QSV_List_Create(Release, &a), QSV_OK);
  ASSERT_EQ(QSV_List_Create(nullptr, &b), QSV_OK);
  ASSERT_EQ(QSV_List_PushBack(a, &values[1]), QSV_OK);
  ASSERT_EQ(QSV_List_PushBack(a, &values[2]), QSV_OK);
  ASSERT_EQ(QSV_List_PushFront(a, &values[0]), QSV_OK);
  ASSERT_EQ(QSV_List_InsertBefore(a, QSV_List_Next(QSV_List_First(a)), &values[5]), QSV_OK);
  EXPECT_EQ(Contents(a), (std::vector<int>{0, 5, 1, 2}));
  // Stepping back from the sentinel reaches the last node, which is the fourth from the front.
  EXPECT_EQ(QSV_List_Previous(QSV_List_End(a)),
            QSV_List_Next(QSV_List_Next(QSV_List_Next(QSV_List_First(a)))));
  QSV_List_Remove(a, QSV_List_Next(QSV_List_First(a)));
  EXPECT_EQ(g_released, (std::vector<int>{5}));
  EXPECT_EQ(*static_cast<int*>(QSV_List_PopBack(a)), 2);
  EXPECT_EQ(*static_cast<int*>(QSV_List_PopFront(a)), 0);
  ASSERT_EQ(QSV_List_PushBack(b, &values[3]), QSV_OK);
  ASSERT_EQ(QSV_List_PushBack(b, &values[4]), QSV_OK);
  QSV_List_Splice(a, b);
  EXPECT_EQ(Contents(a), (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(QSV_List_Count(b), 0u);
  EXPECT_EQ(QSV_List_PopBack(b), nullptr);
  QSV_List_Free(a);
  EXPECT_EQ(g_released, (std::vector<int>{5, 1, 3, 4}));
  // b is empty after the splice and has no release callback, so freeing it adds nothing to
  // g_released.
  QSV_List_Free(b);
}

}  // namespace
