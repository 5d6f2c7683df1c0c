/*
 * Drives the signature and catalog trackers through their operation table by hand, with the
 * recorded handler lines and the best-signature flag sets as the expected results. It also queries
 * the revocation checker, first without data and then over a generated database. The fixture owns
 * one empty chain list and a 32-byte content digest, and every tracker is built from them. Calls
 * must follow the tracker's nesting: beginSignature, then beginSigner, its chain, an optional
 * counter-signer, endSigner, and finally endSignature.
 */
#include "tracker.h"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/qsv_core/revocation.h"
#include "crypto/qsv_core/structures.h"
#include "fixtures.h"
#include "recording_handler.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace tracker_test {
namespace {

using namespace qsvtest;

// One-letter names keep the expected flag sets short; for example, T | U is the counter-signer set
// that the handler prints as 22 in hex.
constexpr uint32_t S = QSV_Signed, T = QSV_Trusted, E = QSV_Embedded, U = QSV_CounterSignatureUsed;

// Stand-ins the trackers only pass on: never dereferenced.
const QSV_SignerInfo* kSigner = reinterpret_cast<const QSV_SignerInfo*>(&kSigner);
const QSV_SignedData* kSignedData = reinterpret_cast<const QSV_SignedData*>(&kSignedData);

// Lets std::unique_ptr release a tracker through QSV_Tracker_Free, so each test frees its trackers
// even when an ASSERT returns early.
struct TrackerDeleter {
  void operator()(QSV_Tracker* t) const { QSV_Tracker_Free(t); }
};
using TrackerPtr = std::unique_ptr<QSV_Tracker, TrackerDeleter>;

class TrackerTest : public ::testing::Test {
 protected:
  // The list starts empty, and the same list is handed to every chainBuilt, chainValidated and
  // chainIncomplete call in these tests.
  TrackerTest() {
    QSV_List* chain = nullptr;
    EXPECT_EQ(QSV_List_Create(nullptr, &chain), 0);
    chain_.reset(chain);
  }
  // Copies checker_ at call time, so a test that wants a real checker must create it before
  // calling Make. No roots are set. Digest algorithm 1, role 1 and the 0xAB digest are fixed for
  // every tracker.
  TrackerPtr Make(bool catalog, QSV_ResultHandler* handler, QSV_Span purpose = {}) {
    QSV_TrackerSetup setup;
    setup.digestAlgorithm = 1;
    setup.role = 1;
    setup.purpose = purpose;
    setup.contentDigest = SpanOf(digest_);
    setup.checker = checker_;
    setup.handler = handler;
    QSV_Tracker* t = nullptr;
    EXPECT_EQ(
        catalog ? QSV_Tracker_CreateCatalog(setup, &t) : QSV_Tracker_CreateSignature(setup, &t), 0);
    return TrackerPtr(t);
  }
  // One signer through chain, counter-signer and its own checks.
  void Signer(QSV_Tracker* t, uint32_t chainFlags, uint32_t counterFlags, uint32_t finalFlags,
              const std::vector<QSV_Span>& purposes = {}) {
    // getRole reports 1 while the signer chain is open, 0 once it is closed, and 3 inside the
    // counter-signer. A counterFlags of 0 skips the counter-signer entirely, which is how a signer
    // without a time stamp is modelled.
    const QSV_TrackerOps& o = *t->ops;
    ASSERT_EQ(o.beginSigner(t, kSigner), 0);
    ASSERT_EQ(o.beginSignerChain(t), 0);
    EXPECT_EQ(o.getRole(t), 1u);
    ASSERT_EQ(o.chainBuilt(t, chain_.get()), 0);
    ASSERT_EQ(o.chainValidated(t, chain_.get(), chainFlags), 0);
    ASSERT_EQ(o.checkPurposes(t, purposes.data(), static_cast<uint32_t>(purposes.size())), 0);
    ASSERT_EQ(o.endSignerChain(t, chainFlags), 0);
    EXPECT_EQ(o.getRole(t), 0u);
    if (counterFlags != 0) {
      ASSERT_EQ(o.beginCounterSigner(t), 0);
      EXPECT_EQ(o.getRole(t), 3u);
      ASSERT_EQ(o.chainValidated(t, chain_.get(), counterFlags), 0);
      ASSERT_EQ(o.endCounterSigner(t, counterFlags), 0);
    }
    ASSERT_EQ(o.endSigner(t, kSigner, 42, finalFlags), 0);
  }
  struct ListDeleter {
    void operator()(QSV_List* l) const { QSV_List_Free(l); }
  };
  std::unique_ptr<QSV_List, ListDeleter> chain_;
  Bytes digest_ = Bytes(32, 0xAB);
  QSV_RevocationChecker* checker_ = nullptr;
};

TEST_F(TrackerTest, SignatureEventsFlagsAndBestSigner) {
  RecordingHandler handler;
  TrackerPtr t = Make(false, &handler.handler);
  const QSV_TrackerOps& o = *t->ops;
  // Before beginSignature there is no open signature or signer, so there is nowhere for the flags
  // to go.
  EXPECT_EQ(o.addFlags(t.get(), 1), QSV_E_NOT_FOUND);  // idle
  ASSERT_EQ(o.beginSignature(t.get(), kSignedData), 0);
  Signer(t.get(), QSV_Expired, 0, S);  // a weak signer
  Signer(t.get(), T, T, S | T);        // then a trusted, time-stamped one
  ASSERT_EQ(o.endSignature(t.get(), kSignedData, 0), 0);
  // Each SignerEnd prints (chain, counter-signer, final) flags in hex. The second signer's
  // counter-signer set reads 22 because the tracker adds U to the T it was given, and its final
  // flags S | T read 3.
  EXPECT_EQ(handler.calls,
            (std::vector<std::string>{
                "SignatureBegin", "SignerBegin", "SignerChainBuilt", "SignerChainValidated(1000)",
                "SignerEnd(1000,0,1)", "SignerBegin", "SignerChainBuilt", "SignerChainValidated(2)",
                "CounterSignerChainValidated(2)", "SignerEnd(2,22,3)", "SignatureEnd(2)"}));
  // The best set comes from the trusted, time-stamped signer and not the expired one. The tracker
  // adds E to its final flags and U to its counter-signer set, and the combined value is the union
  // of those sets. sets[2] is not checked here.
  uint32_t sets[4], combined = 0;
  ASSERT_EQ(QSV_Tracker_BestSignature(t.get(), sets, &combined), 0);
  EXPECT_EQ(sets[0], T | S | E);
  EXPECT_EQ(sets[1], T | U);
  EXPECT_EQ(sets[3], T);
  EXPECT_EQ(combined, S | E | T | U);
}

// Without a time stamp the signer's counter-signer set is empty, so the
// signature does not take the signer's Trusted bit.
TEST_F(TrackerTest, SignatureWithoutCounterSignerStaysUntrusted) {
  RecordingHandler handler;
  TrackerPtr t = Make(false, &handler.handler);
  ASSERT_EQ(t->ops->beginSignature(t.get(), kSignedData), 0);
  Signer(t.get(), T, 0, S | T);
  ASSERT_EQ(t->ops->endSignature(t.get(), kSignedData, 0), 0);
  // The chain and final flags are trusted, but the missing counter-signer keeps the result at 0.
  EXPECT_EQ(handler.Last(), "SignatureEnd(0)");
}

TEST_F(TrackerTest, StatesPurposesAndHandlerAnswers) {
  RecordingHandler handler;
  Bytes wanted = {0x2B, 0x06, 0x01};
  TrackerPtr t = Make(false, &handler.handler, SpanOf(wanted));
  const QSV_TrackerOps& o = *t->ops;
  ASSERT_EQ(o.beginSignature(t.get(), kSignedData), 0);
  ASSERT_EQ(o.beginSigner(t.get(), kSigner), 0);
  // chainIncomplete needs an open signer chain; the same call succeeds after beginSignerChain.
  EXPECT_EQ(o.chainIncomplete(t.get(), QSV_IncompleteChain, chain_.get()), QSV_E_NOT_FOUND);
  ASSERT_EQ(o.beginSignerChain(t.get()), 0);
  Bytes other = {0x2B, 0x06, 0x02, 0x01}, longer = {0x2B, 0x06, 0x01, 0x05};
  std::vector<QSV_Span> purposes = {SpanOf(other)};
  EXPECT_EQ(o.isCleanSoFar(t.get()), 1);
  ASSERT_EQ(o.checkPurposes(t.get(), purposes.data(), 1), 0);
  EXPECT_EQ(o.isCleanSoFar(t.get()), 0);  // InvalidPurpose is a finding
  // The chain flags add up: endSignerChain passes 0, yet SignerEnd shows the purpose and
  // incomplete-chain findings together as 40400.
  ASSERT_EQ(o.chainIncomplete(t.get(), QSV_IncompleteChain, chain_.get()), 0);
  ASSERT_EQ(o.endSignerChain(t.get(), 0), 0);
  ASSERT_EQ(o.endSigner(t.get(), kSigner, 0, S), 0);
  EXPECT_EQ(handler.Last(), "SignerEnd(40400,0,1)");
  // A purpose that begins with the wanted bytes passes.
  ASSERT_EQ(o.beginSigner(t.get(), kSigner), 0);
  ASSERT_EQ(o.beginSignerChain(t.get()), 0);
  purposes.push_back(SpanOf(longer));
  // {2B 06 02 01} does not begin with the wanted {2B 06 01}, but {2B 06 01 05} does. One listed
  // purpose with the wanted prefix is enough to clear the finding.
  ASSERT_EQ(o.checkPurposes(t.get(), purposes.data(), 2), 0);
  ASSERT_EQ(o.endSignerChain(t.get(), 0), 0);
  ASSERT_EQ(o.endSigner(t.get(), kSigner, 0, S), 0);
  EXPECT_EQ(handler.Last(), "SignerEnd(0,0,1)");

  // The ask operations return the handler's answers unchanged, and a non-zero SignerBegin answer
  // comes back from beginSigner as its result.
  handler.answers["WantMoreSigners"] = 0;
  handler.answers["VerifyUnmatched"] = 1;
  EXPECT_EQ(o.askMoreSigners(t.get()), 0);
  EXPECT_EQ(o.askVerifyUnmatched(t.get(), QSV_MalformedContent), 1);
  handler.answers["SignerBegin"] = -77;
  EXPECT_EQ(o.beginSigner(t.get(), kSigner), -77);

  // A handler with every entry empty: go on with everything, verify nothing unmatched.
  QSV_ResultHandlerTable empty = {};
  QSV_ResultHandler quiet{&empty};
  // Empty table entries fall back to defaults: ask for more signers and signatures, but do not
  // verify unmatched content.
  TrackerPtr q = Make(false, &quiet);
  EXPECT_EQ(q->ops->askMoreSigners(q.get()), 1);
  EXPECT_EQ(q->ops->askMoreSignatures(q.get()), 1);
  EXPECT_EQ(q->ops->askVerifyUnmatched(q.get(), QSV_MalformedContent), 0);
  EXPECT_EQ(q->ops->addFlags(q.get(), 1), QSV_E_NOT_FOUND);
}

TEST_F(TrackerTest, RevocationQueriesGoToTheChecker) {
  // Created before Make so that the tracker holds this checker. It has no database, so every query
  // comes back as skipped, and a null flags pointer is rejected.
  ASSERT_EQ(QSV_RevocationChecker_CreateWithoutData(&checker_), 0);
  RecordingHandler handler;
  TrackerPtr t = Make(false, &handler.handler);
  Bytes root = {1}, serial = {2};
  uint32_t flags = 0;
  EXPECT_EQ(t->ops->queryRevocation(t.get(), SpanOf(root), SpanOf(serial), &flags), 0);
  EXPECT_EQ(flags, static_cast<uint32_t>(QSV_RevocationCheckSkipped));
  EXPECT_EQ(t->ops->queryRevocation(t.get(), SpanOf(root), SpanOf(serial), nullptr),
            QSV_E_BAD_ARGUMENT);
  checker_->ops->Release(checker_);
}

// Catalog kind: one record per trusted signer, with copies of its serials and
// purposes; untrusted chains drop their record.
TEST_F(TrackerTest, CatalogCollectsTrustedSigners) {
  RecordingHandler handler;
  TrackerPtr t = Make(true, &handler.handler);
  const QSV_TrackerOps& o = *t->ops;
  // Catalog setup: the first signer drops its record because the chain carries IncompleteChain.
  // The second, built by hand, keeps the serials it passed to queryRevocation and the purposes it
  // passed to checkPurposes. Its counter-signer T is stored as T | U, and its final S | T is
  // stored as T.
  EXPECT_EQ(o.askMoreSigners(t.get()), 1);
  ASSERT_EQ(o.beginSignature(t.get(), kSignedData), 0);
  EXPECT_EQ(o.isCleanSoFar(t.get()), 0);           // nothing kept yet
  Signer(t.get(), QSV_IncompleteChain, 0, S | T);  // dropped at the chain's end
  EXPECT_EQ(o.isCleanSoFar(t.get()), 0);
  Bytes root = {0x01, 0x02}, serial = {0x03}, purpose = {0x2B, 0x06};
  {
    ASSERT_EQ(o.beginSigner(t.get(), kSigner), 0);
    ASSERT_EQ(o.beginSignerChain(t.get()), 0);
    uint32_t flags = 0;
    ASSERT_EQ(o.queryRevocation(t.get(), SpanOf(root), SpanOf(serial), &flags), 0);
    EXPECT_EQ(flags, 0u);  // decided per digest at look-up
    QSV_Span p = SpanOf(purpose);
    ASSERT_EQ(o.checkPurposes(t.get(), &p, 1), 0);
    ASSERT_EQ(o.endSignerChain(t.get(), T), 0);
    ASSERT_EQ(o.beginCounterSigner(t.get()), 0);
    ASSERT_EQ(o.endCounterSigner(t.get(), T), 0);
    EXPECT_EQ(o.isCleanSoFar(t.get()), 1);
    ASSERT_EQ(o.endSigner(t.get(), kSigner, 0, S | T), 0);
  }
  EXPECT_EQ(o.isCleanSoFar(t.get()), 1);  // a record was kept
  ASSERT_EQ(o.endSignature(t.get(), kSignedData, 0), 0);
  EXPECT_EQ(handler.Last(), "SignatureEnd(2)");
  QSV_List* signers = QSV_Tracker_CatalogSigners(t.get());
  ASSERT_EQ(QSV_List_Count(signers), 1u);
  auto* r = static_cast<QSV_CatalogSigner*>(QSV_List_Element(QSV_List_First(signers)));
  EXPECT_EQ(Hex(QSV_Span{r->rootSerial.data, r->rootSerial.length}), "0102");
  EXPECT_EQ(Hex(QSV_Span{r->signerSerial.data, r->signerSerial.length}), "03");
  ASSERT_EQ(r->purposeCount, 1u);
  EXPECT_EQ(Hex(QSV_Span{r->purposes[0].data, r->purposes[0].length}), "2b06");
  EXPECT_EQ(r->signerChainFlags, T);
  EXPECT_EQ(r->counterSignerFlags, T | U);
  EXPECT_EQ(r->finalFlags, T);
  QSV_CatalogSigner* copy = nullptr;
  ASSERT_EQ(QSV_CatalogSigner_Copy(r, &copy), 0);
  EXPECT_EQ(copy->purposes[0].length, 2u);
  QSV_CatalogSigner_Free(copy);

  // A signature whose flags carry a finding drops its pending records.
  ASSERT_EQ(o.beginSignature(t.get(), kSignedData), 0);
  Signer(t.get(), T, T, S | T);
  // endSignature with a non-zero finding discards the pending record, so the list, which is read
  // live through the pointer taken earlier, still holds one entry.
  ASSERT_EQ(o.endSignature(t.get(), kSignedData, QSV_MalformedContent), 0);
  EXPECT_EQ(QSV_List_Count(signers), 1u);
  // Records are needed where flags go to them.
  ASSERT_EQ(o.beginSignature(t.get(), kSignedData), 0);
  ASSERT_EQ(o.beginSigner(t.get(), kSigner), 0);
  // In the catalog kind, a signer with no chain yet has no record to take flags, so addFlags
  // reports malformed input.
  EXPECT_EQ(o.addFlags(t.get(), 1), QSV_E_MALFORMED);
}

// The database checker: revoked from time R on, unknown roots, roots without
// a database, revoked (digest, serial) pairs.
TEST(RevocationCheckerTest, DatabaseQueries) {
  fakes::TempDir dir;
  const std::string certdir = CertificateSet::Get().Path("", "");
  const uint64_t r = 133000000000000000ull;
  std::string digest(64, 'd');
  // The generator writes a database for root256 with certificate serial 0a0b, revoked from time r,
  // and a signature entry for algorithm 1 with a digest of 64 'd' hex characters, which is the 32
  // bytes of 0xdd in listed, and serial 0c.
  MustRun("/usr/bin/python3 " + FixtureTool() + " rdb " + (dir / "db") + " --certdir " + certdir +
          " --root root256 --cert 0a0b:" + std::to_string(r) + " --sig 1:" + digest + ":0c");
  Bytes image = ReadFile(dir / "db");
  auto* entries =
      static_cast<QSV_RevocationEntry*>(QSV_Platform_Alloc(2 * sizeof(QSV_RevocationEntry)));
  ASSERT_NE(entries, nullptr);
  for (int i = 0; i < 2; ++i) new (&entries[i]) QSV_RevocationEntry();
  const char* names[] = {"root256", "root512"};
  for (int i = 0; i < 2; ++i) {
    Bytes der = ReadFile(CertificateSet::Get().Path(names[i], ".der"));
    ASSERT_EQ(
        QSV_Certificate_Parse(der.data(), static_cast<uint32_t>(der.size()), &entries[i].root), 0);
  }
  // Only root256 gets a database; root512 has a certificate but no database, so its queries return
  // RevocationCheckSkipped.
  ASSERT_EQ(QSV_RevocationDb_Load(image.data(), image.size(), &entries[0].db), 0);
  QSV_Span root256 = entries[0].root->serialNumber, root512 = entries[1].root->serialNumber;
  // Queries use copies of the root serials, so the checker must match roots by content and not by
  // the parsed certificate's pointers.
  Bytes rootCopy(root256.data, root256.data + root256.length);
  Bytes otherCopy(root512.data, root512.data + root512.length);
  QSV_RevocationChecker* checker = nullptr;
  ASSERT_EQ(QSV_RevocationChecker_CreateDatabase(entries, 2, &checker), 0);
  // AddRef followed by Release leaves the count as it was, so the checker stays usable until the
  // final Release.
  checker->ops->AddRef(checker);
  checker->ops->Release(checker);

  Bytes serial = {0x0a, 0x0b}, other = {0x0a, 0x0c};
  struct Case {
    uint64_t time;
    const Bytes* serial;
    uint32_t flags;
  } cases[] = {{r, &serial, QSV_Revoked},
               {r + 1, &serial, QSV_Revoked},
               {r - 1, &serial, 0},
               {r, &other, 0}};
  for (const Case& c : cases) {
    uint32_t flags = 0;
    EXPECT_EQ(checker->ops->IsCertificateRevoked(checker, SpanOf(rootCopy), SpanOf(*c.serial),
                                                 c.time, &flags),
              0);
    EXPECT_EQ(flags, c.flags) << c.time;
  }
  uint32_t flags = 0;
  EXPECT_EQ(
      checker->ops->IsCertificateRevoked(checker, SpanOf(otherCopy), SpanOf(serial), r, &flags), 0);
  EXPECT_EQ(flags, static_cast<uint32_t>(QSV_RevocationCheckSkipped));
  flags = 0;
  // A root serial that matches no entry is an error, not a skipped check.
  EXPECT_EQ(checker->ops->IsCertificateRevoked(checker, SpanOf(serial), SpanOf(serial), r, &flags),
            QSV_E_NOT_FOUND);
  Bytes listed(32, 0xdd), sigSerial = {0x0c};
  flags = 0;
  EXPECT_EQ(checker->ops->IsSignatureRevoked(checker, SpanOf(rootCopy), SpanOf(sigSerial), 1,
                                             SpanOf(listed), &flags),
            0);
  EXPECT_EQ(flags, static_cast<uint32_t>(QSV_Revoked));
  flags = 0;
  // The same digest and serial under algorithm 2 are not listed, so no flag is set.
  EXPECT_EQ(checker->ops->IsSignatureRevoked(checker, SpanOf(rootCopy), SpanOf(sigSerial), 2,
                                             SpanOf(listed), &flags),
            0);
  EXPECT_EQ(flags, 0u);
  checker->ops->Release(checker);
}

}  // namespace
}  // namespace tracker_test
