/*
 * Drives a result collector through its handler table the way a verifier would, feeding signer,
 * signature, catalog and verdict callbacks and then reading the merged summary with
 * QSV_ResultCollector_GetResult. Each test starts from a freshly initialised collector, and Reset
 * returns it to that state between scenarios within one test. The checks cover when the want-more
 * queries switch to 0, which verdict callbacks are refused with QSV_E_WRONG_STATE because they
 * contradict the trusted signatures counted so far, how catalog and embedded results are ranked
 * against each other, and how the summary's flags and lengths come out.
 */
#include <gtest/gtest.h>

#include "crypto/qsv_core/result_handler.h"
#include "crypto/qsv_core/structures.h"

namespace {

// Short aliases for the status bits, so that expected flag sets such as S | E | T | U fit on one
// line.
constexpr uint32_t S = QSV_Signed, T = QSV_Trusted, E = QSV_Embedded, C = QSV_Catalog,
                   U = QSV_CounterSignatureUsed;

class CollectorTest : public ::testing::Test {
 protected:
  // Every test needs an initialised collector, and a failed Init stops the test before any
  // callback reaches the handler.
  void SetUp() override { ASSERT_EQ(QSV_ResultCollector_Init(&c_), 0); }
  QSV_ResultHandler* h() { return &c_.handler; }
  // The callbacks are reached through the table the collector installs in its own handler, and
  // each one takes that handler as its first argument.
  const QSV_ResultHandlerTable& t() { return *c_.handler.table; }
  [[nodiscard]] int32_t Result(QSV_VerificationSummary* s) {
    return QSV_ResultCollector_GetResult(&c_, s);
  }
  QSV_ResultCollector c_;
  QSV_SignerInfo* signer_ = nullptr;  // never dereferenced by the collector
  QSV_SignedData* signedData_ = nullptr;
};

// One trusted signature: the want-more answers flip after the first trusted
// signer and signature, the verdict checks agree, the summary keeps lengths.
TEST_F(CollectorTest, TrustedEmbeddedSignature) {
  // Signed length 100 and trailer length 40; the catalog test shows that a trusted catalog verdict
  // turns these into 140 and 0, which is the sum with nothing left over.
  EXPECT_EQ(t().OnContentDigests(h(), 100, 40, 140, 1, 32, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(t().OnContentKind(h(), 2), 0);
  EXPECT_EQ(t().OnSignatureBegin(h(), signedData_), 0);
  EXPECT_EQ(t().WantMoreSigners(h()), 1);
  // An untrusted signer first: kept as running best, not counted.
  EXPECT_EQ(t().OnSignerEnd(h(), signer_, 0, QSV_IncompleteChain, 0, S), 0);
  EXPECT_EQ(t().WantMoreSigners(h()), 1);
  // U in the summary comes from this signer, because the embedded status reported below lacks it.
  EXPECT_EQ(t().OnSignerEnd(h(), signer_, 0, T, T | U, S | T), 0);
  EXPECT_EQ(t().WantMoreSigners(h()), 0);
  EXPECT_EQ(t().WantMoreSignatures(h()), 1);
  EXPECT_EQ(t().OnSignatureEnd(h(), signedData_, T), 0);
  EXPECT_EQ(t().WantMoreSignatures(h()), 0);
  EXPECT_EQ(t().OnEmbeddedSignatureStatus(h(), S | E | T), 0);
  EXPECT_EQ(t().OnFinalVerdict(h(), 1), 0);
  QSV_VerificationSummary s;
  EXPECT_EQ(Result(&s), 0);
  EXPECT_EQ(s.flags, S | E | T | U);
  EXPECT_EQ(s.signedLength, 100u);
  EXPECT_EQ(s.trailerLength, 40u);
  EXPECT_EQ(s.contentKind, 2u);
  // A new signature starts its signer count afresh.
  EXPECT_EQ(t().OnSignatureBegin(h(), signedData_), 0);
  EXPECT_EQ(t().WantMoreSigners(h()), 1);
}

TEST_F(CollectorTest, VerdictsMustAgreeWithTheCounts) {
  // Before any trusted signature is counted, a trusted embedded status is a contradiction and is
  // refused, while the untrusted status and a negative final verdict are accepted.
  EXPECT_EQ(t().OnEmbeddedSignatureStatus(h(), S | E | T), QSV_E_WRONG_STATE);
  EXPECT_EQ(t().OnEmbeddedSignatureStatus(h(), S | E), 0);
  EXPECT_EQ(t().OnFinalVerdict(h(), 0), 0);
  EXPECT_EQ(t().OnSignatureBegin(h(), signedData_), 0);
  EXPECT_EQ(t().OnSignerEnd(h(), signer_, 0, T, T, T), 0);
  EXPECT_EQ(t().OnSignatureEnd(h(), signedData_, T), 0);
  // Once one trusted signature has been counted, both a negative final verdict and an untrusted
  // embedded status are refused.
  EXPECT_EQ(t().OnFinalVerdict(h(), 0), QSV_E_WRONG_STATE);
  EXPECT_EQ(t().OnEmbeddedSignatureStatus(h(), S | E), QSV_E_WRONG_STATE);
  // A trusted signer in an untrusted signature counts no trusted signature.
  ASSERT_EQ(QSV_ResultCollector_Reset(&c_), 0);
  EXPECT_EQ(t().OnSignatureBegin(h(), signedData_), 0);
  EXPECT_EQ(t().OnSignerEnd(h(), signer_, 0, T, T, T), 0);
  EXPECT_EQ(t().OnSignatureEnd(h(), signedData_, QSV_MalformedContent), 0);
  EXPECT_EQ(t().WantMoreSignatures(h()), 1);
  // A catalog entry without a signer record is an argument error, not a state error.
  EXPECT_EQ(t().OnCatalogEntry(h(), nullptr, T), QSV_E_BAD_ARGUMENT);
}

// A trusted catalog verdict covers the whole content; on equal rank the
// embedded result stays.
TEST_F(CollectorTest, CatalogVerdict) {
  EXPECT_EQ(t().OnContentDigests(h(), 100, 40, 140, 1, 32, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(t().OnEmbeddedSignatureStatus(h(), S | E | QSV_SignatureValueNotMatched), 0);
  QSV_CatalogSigner signer;
  signer.signerChainFlags = T;
  signer.counterSignerFlags = T | U;
  EXPECT_EQ(t().OnCatalogEntry(h(), &signer, QSV_Revoked), 0);
  QSV_VerificationSummary s;
  // The catalog flags replace the embedded ones: E and the mismatch bit go, while C and the
  // counter-signer's U come in.
  EXPECT_EQ(Result(&s), 1);  // revoked (5) beats a broken signature (8)
  EXPECT_EQ(s.flags, S | C | U | QSV_Revoked);
  EXPECT_EQ(s.signedLength, 100u);  // not trusted: lengths stay
  EXPECT_EQ(t().OnCatalogEntry(h(), &signer, T), 0);
  EXPECT_EQ(Result(&s), 1);
  EXPECT_EQ(s.flags, S | C | T | U);
  EXPECT_EQ(s.signedLength, 140u);
  EXPECT_EQ(s.trailerLength, 0u);

  ASSERT_EQ(QSV_ResultCollector_Reset(&c_), 0);
  EXPECT_EQ(t().OnSignatureBegin(h(), signedData_), 0);
  EXPECT_EQ(t().OnSignerEnd(h(), signer_, 0, T, T, T), 0);
  EXPECT_EQ(t().OnSignatureEnd(h(), signedData_, T), 0);
  EXPECT_EQ(t().OnEmbeddedSignatureStatus(h(), S | E | T), 0);
  signer.counterSignerFlags = 0;
  // Catalog T and embedded S | E | T both rank 0, so the earlier embedded result is kept, just as
  // QSV_StatusBetter refuses a tie.
  EXPECT_EQ(t().OnCatalogEntry(h(), &signer, T), 0);
  EXPECT_EQ(Result(&s), 0);
  EXPECT_EQ(s.flags & (C | E), E);
  // The database check clears everything the record holds.
  EXPECT_EQ(t().OnRevocationDatabaseCheckBegin(h()), 0);
  EXPECT_EQ(Result(&s), 0);
  EXPECT_EQ(s.flags, 0u);
  // The database check also reopens the search for more signatures.
  EXPECT_EQ(c_.handler.table->WantMoreSignatures(h()), 1);
}

// The second argument is the counter-signer's status: 0 leaves the signer as it is, a trusted one
// adds U, and an expired one removes T and adds both the expiry bit and U.
TEST(CollectorConventions, SignerCombination) {
  EXPECT_EQ(QSV_StatusCombineSigner(S | T, 0, S | T), S | T);
  EXPECT_EQ(QSV_StatusCombineSigner(S | T, T, S | T), S | T | U);
  EXPECT_EQ(QSV_StatusCombineSigner(S | T, QSV_Expired, S | T), S | U | QSV_Expired);
  QSV_VerificationSummary s;
  // Both Init and GetResult refuse a null collector.
  EXPECT_EQ(QSV_ResultCollector_GetResult(nullptr, &s), QSV_E_BAD_ARGUMENT);
  EXPECT_EQ(QSV_ResultCollector_Init(nullptr), QSV_E_BAD_ARGUMENT);
}

}  // namespace
