/*
 * Tests chain building and chain validation. The fixture parses each named certificate once into a
 * list that owns them. From those it builds non-owning lists, and it runs QSV_BuildChain through a
 * signature tracker whose RecordingHandler logs the events as strings. Tests compare those event
 * strings and the resulting flags. They cover key-identifier linking, the depth limit, usage
 * checks for each role, validity and revocation time, a checker backed by a revocation database,
 * root checks and certificate signatures. skip_ is a checker without data, so its results carry
 * QSV_RevocationCheckSkipped.
 */
#include "chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "crypto/qsv_core/revocation.h"
#include "fixtures.h"
#include "recording_handler.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace chain_test {
namespace {

using namespace qsvtest;

// Times are counted in ticks of 100 nanoseconds. For example, 3600 * kSecond is one hour.
constexpr uint64_t kSecond = 10000000;

// Adapts QSV_Certificate_Free to the void* release signature. The owning list calls it for each
// element when the list is freed.
void ReleaseCertificate(void* c) { QSV_Certificate_Free(static_cast<QSV_Certificate*>(c)); }

// Parsed certificates of the generator's set, kept for the whole test.
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QSV_List_Create(ReleaseCertificate, &owned_), 0);
    ASSERT_EQ(QSV_RevocationChecker_CreateWithoutData(&skip_), 0);
  }
  // Freeing owned_ releases every parsed certificate, so the pointers in certs_ are not valid
  // after TearDown.
  void TearDown() override {
    QSV_List_Free(owned_);
    skip_->ops->Release(skip_);
  }
  // Results are cached by name, so each file is parsed at most once per test. A failed parse is
  // still cached and stored as null.
  QSV_Certificate* Cert(const std::string& name) {
    auto it = certs_.find(name);
    if (it != certs_.end()) return it->second;
    Bytes der = ReadFile(CertificateSet::Get().Path(name, ".der"));
    QSV_Certificate* c = nullptr;
    EXPECT_EQ(QSV_Certificate_Parse(der.data(), static_cast<uint32_t>(der.size()), &c), 0) << name;
    EXPECT_EQ(QSV_List_PushBack(owned_, c), 0);
    certs_[name] = c;
    return c;
  }
  // A list (not owning) of the named certificates.
  QSV_List* List(const std::vector<std::string>& names) {
    QSV_List* list = nullptr;
    // The list has no release function, so freeing it leaves the certificates to owned_. The
    // caller must free the list.
    EXPECT_EQ(QSV_List_Create(nullptr, &list), 0);
    for (const auto& n : names) EXPECT_EQ(QSV_List_PushBack(list, Cert(n)), 0);
    return list;
  }
  // Builds from `start`'s key identifier with a role-2 tracker; the handler
  // calls tell what happened.
  std::vector<std::string> Build(const std::string& start,
                                 const std::vector<std::string>& signature,
                                 const std::vector<std::string>& roots, uint64_t time = 0,
                                 QSV_RevocationChecker* checker = nullptr, uint32_t role = 2) {
    RecordingHandler handler;
    QSV_TrackerSetup setup;
    setup.role = role;
    setup.handler = &handler.handler;
    QSV_Tracker* tracker = nullptr;
    EXPECT_EQ(QSV_Tracker_CreateSignature(setup, &tracker), 0);
    // The tracker must begin a signer chain before QSV_BuildChain reports to it.
    EXPECT_EQ(tracker->ops->beginSignerChain(tracker), 0);
    QSV_List* certificates = List(signature);
    std::vector<QSV_Certificate*> rootRecords;
    for (const auto& r : roots) rootRecords.push_back(Cert(r));
    QSV_Certificate* leaf = Cert(start);
    // A time of 0 means one hour after the leaf's notBefore, which lies inside the fixture's
    // validity.
    if (time == 0) time = leaf->notBefore + 3600 * kSecond;
    QSV_List* chain = nullptr;
    // The leaf is looked up among the signature's certificates by its subject key identifier.
    // Roots come only from the separate array.
    EXPECT_EQ(QSV_BuildChain(tracker, checker ? checker : skip_, time, certificates,
                             leaf->subjectKeyId.value, rootRecords.data(),
                             static_cast<uint32_t>(rootRecords.size()), &chain),
              0);
    // The length is kept for the caller, because the chain itself is freed before returning. It is
    // 0 when building fails, as in the incomplete cases.
    chainLength_ = QSV_List_Count(chain);
    QSV_List_Free(chain);
    QSV_List_Free(certificates);
    QSV_Tracker_Free(tracker);
    return handler.calls;
  }
  static std::string Validated(uint32_t flags) {
    return "SignerChainValidated(" + RecordingHandler::Flags(flags) + ")";
  }
  QSV_List* owned_ = nullptr;
  std::map<std::string, QSV_Certificate*> certs_;
  QSV_RevocationChecker* skip_ = nullptr;
  uint32_t chainLength_ = 0;
};

const std::vector<std::string> kIncomplete = {"SignerChainIncomplete"};

TEST_F(ChainTest, BuildsThroughKeyIdentifiers) {
  const uint32_t skipped = QSV_RevocationCheckSkipped;
  // leaf512c is unrelated to this chain and is ignored. The chain is leafsign, inter256b and
  // root256, giving a length of 3.
  EXPECT_EQ(Build("leafsign", {"leaf512c", "inter256b", "leafsign"}, {"root512", "root256"}),
            (std::vector<std::string>{"SignerChainBuilt", Validated(skipped)}));
  EXPECT_EQ(chainLength_, 3u);
  // The intermediate is missing from the signature.
  EXPECT_EQ(Build("leafsign", {"leafsign"}, {"root256"}), kIncomplete);
  // Roots come from the verifier, never from the signature.
  EXPECT_EQ(Build("leafsign", {"leafsign", "inter256b", "root256"}, {"root512"}), kIncomplete);
  // A root cannot be the start, because the starting certificate must come from the signature's
  // list.
  EXPECT_EQ(Build("root256", {}, {"root256"}), kIncomplete);
  // A certificate without an authority key identifier ends the chain.
  EXPECT_EQ(Build("leafnoaki", {"leafnoaki", "inter256b"}, {"root256"}), kIncomplete);
}

// Nine intermediates plus the leaf make ten certificates from the signature, and with the root the
// chain has 11. One more intermediate goes past the limit.
TEST_F(ChainTest, TenCertificatesFromTheSignatureAtMost) {
  std::vector<std::string> deep;
  for (int i = 1; i <= 10; ++i) deep.push_back("deep" + std::to_string(i));
  std::vector<std::string> nine(deep.begin(), deep.begin() + 9);
  nine.push_back("deepleaf9");
  EXPECT_EQ(Build("deepleaf9", nine, {"root256"}),
            (std::vector<std::string>{"SignerChainBuilt", Validated(QSV_RevocationCheckSkipped)}));
  EXPECT_EQ(chainLength_, 11u);
  deep.push_back("deepleaf10");
  EXPECT_EQ(Build("deepleaf10", deep, {"root256"}), kIncomplete);
}

// Role 2 is the default used by Build, 3 is the time-stamping role and 4 the revocation database
// role. Findings are added to the flags rather than stopping validation.
TEST_F(ChainTest, ValidationFindings) {
  const uint32_t skipped = QSV_RevocationCheckSkipped;
  // No extended key usage on the leaf; an extended key usage without code signing.
  EXPECT_EQ(RecordingHandler::Last(Build("leafnoeku", {"leafnoeku", "inter256b"}, {"root256"})),
            Validated(skipped | QSV_InvalidUsage));
  EXPECT_EQ(RecordingHandler::Last(Build("leaftsa", {"leaftsa", "inter256b"}, {"root256"})),
            Validated(skipped | QSV_InvalidUsage));
  // The same time-stamping certificate is fine in the time-stamping role.
  EXPECT_EQ(RecordingHandler::Last(
                Build("leaftsa", {"leaftsa", "inter256b"}, {"root256"}, 0, nullptr, 3)),
            "SignerChainValidated(10)");
  // An unknown critical extension (the leaf also lacks the code-signing fields).
  std::string last = RecordingHandler::Last(Build("leaf512a", {"leaf512a"}, {"root512"}));
  EXPECT_EQ(last, Validated(skipped | QSV_UnconsumedCriticalExtension | QSV_InvalidUsage |
                            QSV_InvalidPurpose));
  // Revocation database role: cRLSign wherever key usage is present.
  EXPECT_EQ(RecordingHandler::Last(Build("leafcrl", {"leafcrl"}, {"root256"}, 0, nullptr, 4)),
            Validated(skipped));
  EXPECT_EQ(RecordingHandler::Last(
                Build("leafsign", {"leafsign", "inter256b"}, {"root256"}, 0, nullptr, 4)),
            Validated(skipped | QSV_InvalidUsage));
  // Role 9 gives the same result for leafsign as role 4.
  EXPECT_EQ(RecordingHandler::Last(
                Build("leafsign", {"leafsign", "inter256b"}, {"root256"}, 0, nullptr, 9)),
            Validated(skipped | QSV_InvalidUsage));
}

// Validity is judged at the given time: valid through notAfter, expired one
// second later; revocation counts from its time on.
TEST_F(ChainTest, TimeOfValidityAndRevocation) {
  QSV_Certificate* leaf = Cert("leafsign");
  QSV_List* chain = List({"leafsign", "inter256b", "root256"});
  uint32_t flags = 0;
  // end is the earliest notAfter in the chain, so the whole chain is still valid exactly at that
  // time.
  const uint64_t end =
      std::min({leaf->notAfter, Cert("inter256b")->notAfter, Cert("root256")->notAfter});
  ASSERT_EQ(QSV_ValidateChain(skip_, 2, end, chain, &flags), 0);
  EXPECT_EQ(flags, static_cast<uint32_t>(QSV_RevocationCheckSkipped));
  ASSERT_EQ(QSV_ValidateChain(skip_, 2, end + kSecond, chain, &flags), 0);
  EXPECT_TRUE(flags & QSV_Expired);
  // One tick before the leaf's notBefore already counts as expired.
  ASSERT_EQ(QSV_ValidateChain(skip_, 2, leaf->notBefore - 1, chain, &flags), 0);
  EXPECT_TRUE(flags & QSV_Expired);

  fakes::TempDir dir;
  const uint64_t r = leaf->notBefore + 100 * kSecond;
  // The fixture tool writes a database image signed under root256. It lists the leaf's serial as
  // revoked from time r, which is 100 seconds after the leaf's notBefore.
  MustRun("/usr/bin/python3 " + FixtureTool() + " rdb " + (dir / "db") + " --certdir " +
          CertificateSet::Get().Path("", "") + " --root root256 --cert " + Hex(leaf->serialNumber) +
          ":" + std::to_string(r));
  Bytes image = ReadFile(dir / "db");
  // The entry is allocated with QSV_Platform_Alloc and value-initialised by placement new. The
  // test does not free it after handing it to the checker.
  auto* entries =
      static_cast<QSV_RevocationEntry*>(QSV_Platform_Alloc(sizeof(QSV_RevocationEntry)));
  new (entries) QSV_RevocationEntry();
  Bytes rootDer = ReadFile(CertificateSet::Get().Path("root256", ".der"));
  ASSERT_EQ(
      QSV_Certificate_Parse(rootDer.data(), static_cast<uint32_t>(rootDer.size()), &entries->root),
      0);
  ASSERT_EQ(QSV_RevocationDb_Load(image.data(), image.size(), &entries->db), 0);
  QSV_RevocationChecker* checker = nullptr;
  ASSERT_EQ(QSV_RevocationChecker_CreateDatabase(entries, 1, &checker), 0);
  // At r itself the leaf is revoked. With a real database, the Skipped flag is no longer set.
  ASSERT_EQ(QSV_ValidateChain(checker, 2, r, chain, &flags), 0);
  EXPECT_EQ(flags, static_cast<uint32_t>(QSV_Revoked));
  ASSERT_EQ(QSV_ValidateChain(checker, 2, r - 1, chain, &flags), 0);
  EXPECT_EQ(flags, 0u);
  // A root the checker does not know ends validation with its code.
  QSV_List* other = List({"leaf512c", "inter512b", "root512"});
  // The checker knows only root256, so a chain ending in root512 returns an error instead of
  // flags.
  EXPECT_EQ(QSV_ValidateChain(checker, 2, r, other, &flags), QSV_E_NOT_FOUND);
  checker->ops->Release(checker);
  QSV_List_Free(other);

  QSV_List* single = List({"root256"});
  // A chain holding a single certificate is refused as a bad argument.
  EXPECT_EQ(QSV_ValidateChain(skip_, 2, r, single, &flags), QSV_E_BAD_ARGUMENT);
  QSV_List_Free(single);
  QSV_List_Free(chain);
}

TEST_F(ChainTest, RootCheckAndCertificateSignatures) {
  // Self-signed CA roots are accepted at both key sizes. An intermediate, which is not
  // self-signed, and leafnoext, which has no basic constraints, are refused.
  EXPECT_EQ(QSV_CheckRoot(Cert("root256")), 0);
  EXPECT_EQ(QSV_CheckRoot(Cert("root512")), 0);
  EXPECT_EQ(QSV_CheckRoot(Cert("inter256b")), QSV_E_ROOT_NOT_SELF_SIGNED_CA);
  EXPECT_EQ(QSV_CheckRoot(Cert("leafnoext")), QSV_E_ROOT_NOT_SELF_SIGNED_CA);
  // The issuer is the first argument: inter256b signed leafsign, while root256 did not.
  EXPECT_EQ(QSV_CheckCertificateSignature(Cert("inter256b"), Cert("leafsign")), 0);
  EXPECT_EQ(QSV_CheckCertificateSignature(Cert("root256"), Cert("leafsign")), QSV_E_SIGNATURE);
  EXPECT_EQ(QSV_CheckCertificateSignature(nullptr, Cert("leafsign")), QSV_E_BAD_ARGUMENT);
}

}  // namespace
}  // namespace chain_test
