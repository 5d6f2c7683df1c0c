/*
 * Tests the layer that connects the core to the framework. A table of plain functions (the
 * adapter) carries each core callback to a VerificationResultHandlerImpl, which records a summary.
 * Two functions translate result codes from the core to the framework and back.
 * CoreLibraryObjectBase keeps the core initialised for as long as an object derived from it
 * exists. The adapter is checked twice: once with a null record and once through a record taken
 * from a live handler.
 */
#include "crypto/qsv/common_objects/result_handler.h"

#include <gtest/gtest.h>

#include "crypto/qsv/common_objects/core_library_object.h"
#include "crypto/qsv/common_objects/result_codes.h"
#include "oxa/exceptions.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace result_handler_test {
namespace {

using namespace crypto::qsv::common_objects;

// With a null record, the query callbacks answer 0 and the event callbacks answer -3.
// MakeAdapterRecord refuses null by failing its check, which throws instead of returning a code.
TEST(AdapterTable, NullRecordAnswers) {
  const QSV_ResultHandlerTable* t = AdapterTable();
  EXPECT_EQ(t->WantMoreSigners(nullptr), 0);
  EXPECT_EQ(t->WantMoreSignatures(nullptr), 0);
  EXPECT_EQ(t->OnRevocationDatabaseCheckBegin(nullptr), 0);
  EXPECT_EQ(t->OnMessage(nullptr, "x", nullptr, 0, 0, 0), 0);
  EXPECT_EQ(t->ShouldVerifyUnmatchedSignature(nullptr, 0), 0);
  EXPECT_EQ(t->OnVerifierCreated(nullptr, nullptr, 0, nullptr), -3);
  EXPECT_EQ(t->OnContentKind(nullptr, 1), -3);
  EXPECT_EQ(t->OnFinalVerdict(nullptr, 1), -3);
  EXPECT_THROW(MakeAdapterRecord(nullptr), oxa::CheckFailedException);
}

// Events reach the collector through the adapter exactly as the core sends them.
TEST(VerificationResultHandler, ForwardsToTheCollector) {
  // The handler is built with a null argument, yet every event below still returns 0, so
  // forwarding does not depend on that argument.
  VerificationResultHandlerImpl handler(nullptr);
  QSV_ResultHandler* h = handler.AdapterRecord();
  // Of the numeric arguments, only the first two are checked: they come back as signedLength 100
  // and trailerLength 20 in the summary.
  ASSERT_EQ(h->table->OnContentDigests(h, 100, 20, 120, 1, 32, nullptr, nullptr, nullptr, 0), 0);
  ASSERT_EQ(h->table->OnContentKind(h, 2), 0);
  QSV_VerificationSummary s = handler.GetSummary();
  EXPECT_EQ(s.signedLength, 100u);
  EXPECT_EQ(s.trailerLength, 20u);
  EXPECT_EQ(s.contentKind, 2u);
  // A live record answers 1 here, where the null record answered 0.
  EXPECT_EQ(h->table->WantMoreSigners(h), 1);
  // A revocation database check starts from a cleared record.
  static_cast<void>(h->table->OnRevocationDatabaseCheckBegin(h));
  s = handler.GetSummary();
  EXPECT_EQ(s.signedLength, 0u);
  EXPECT_EQ(s.contentKind, 0u);
  // The checked events refuse null arguments; empty collector entries go on.
  EXPECT_EQ(h->table->OnChainIssuerMismatch(h, nullptr, nullptr), -3);
  EXPECT_EQ(h->table->OnCatalogLoaded(h, nullptr, 0), -3);
  EXPECT_EQ(h->table->OnRevocationDatabaseLoaded(h, nullptr), 0);
  EXPECT_EQ(h->table->ShouldVerifyUnmatchedSignature(h, 0), 0);
}

// Many distinct core codes, and the unlisted -1000, share one framework code. Both 0 and the
// positive 5 map to the same value, so any non-negative code is treated alike.
TEST(ResultCodes, CoreToFramework) {
  const std::pair<int32_t, uint32_t> table[] = {
      {-1, 0x8000006B},  {-2, 0x8000006A},  {-3, 0x80000046},    {-4, 0x8000004B},
      {-5, 0x80000043},  {-6, 0x8000004B},  {-7, 0x80000041},    {-8, 0x8000004B},
      {-9, 0x8000004B},  {-10, 0x80010105}, {-11, 0x8000004C},   {-12, 0x8000004B},
      {-13, 0x8000005A}, {-14, 0x8000005C}, {-15, 0x8000004B},   {-16, 0x8000004B},
      {-17, 0x80000106}, {-18, 0x8000004B}, {-1000, 0x8000004B}, {0, 0x80000040},
      {5, 0x80000040}};
  for (const auto& [core, framework] : table)
    EXPECT_EQ(static_cast<uint32_t>(MapCoreResult(core)), framework) << core;
}

// The reverse direction is not one-to-one. Two framework codes both give -8, so core codes such as
// -4 or -6 do not survive a round trip.
TEST(ResultCodes, FrameworkToCore) {
  const std::pair<uint32_t, int32_t> table[] = {
      {0x80000041, -7},  {0x80000043, -5},  {0x80000046, -3}, {0x8000004C, -11},
      {0x8000005A, -13}, {0x8000005C, -14}, {0x8000006A, -2}, {0x8000006B, -1},
      {0x80000106, -17}, {0x80010105, -10}, {0x80010102, -8}, {0x8000004B, -8}};
  for (const auto& [framework, core] : table)
    EXPECT_EQ(MapToCoreResult(static_cast<oxa::result_t>(framework)), core) << framework;
}

// The core stays initialised while an object of the layer lives.
TEST(CoreLibraryObject, KeepsTheCoreInitialised) {
  // An empty subclass is enough, because the base class's constructor and destructor do the work.
  struct Holder : CoreLibraryObjectBase {};
  // The test assumes that nothing else keeps the core initialised when it starts.
  EXPECT_FALSE(QSV_IsInitialized());
  {
    Holder holder;
    EXPECT_TRUE(QSV_IsInitialized());
  }
  EXPECT_FALSE(QSV_IsInitialized());
}

}  // namespace
}  // namespace result_handler_test
