// The service, its verifiers and their results, against files signed by the
// fixture generator under the built-in root and under a foreign root.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "crypto/qsv/crl_provider/crl_provider.h"
#include "crypto/qsv/service/qsv_service.h"
#include "crypto/qsv_core/structures.h"
#include "fakes/framework_services.h"
#include "fakes/temp_dir.h"
#include "oxa/memory_io/memory_io.h"
#include "qsv_test_support.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace service_verifier_test {
namespace {

using namespace qsvtest;
using crypto::qsv::ByteSpan;
using crypto::qsv::service::IQsvService;
using crypto::qsv::service::IQsvSignatureVerificationResult;
using crypto::qsv::service::IQsvSignatureVerifier;

// Bits of the result status that the tests check.
constexpr uint32_t kSigned = 0x1, kTrusted = 0x2, kSkipped = 0x10;

class VerifierTest : public ::testing::Test {
 protected:
  // The root provider starts out trusting only the publisher root. It is registered under id 100
  // before the service is created.
  void SetUp() override {
    roots_ = oxa::MakeObject<TestRootProviders>();
    roots_->Set({RootDer("publisher")});
    ASSERT_EQ(locator_.locator()->RegisterService(
                  100, static_cast<crypto::qsv::trusted_root_provider::IQsvTrustedRootProvider*>(
                           roots_.get())),
              oxa::kOk);
    ASSERT_EQ(
        crypto::qsv::service::CreateService(locator_.get(), IQsvService::kIid, service_.Ref()),
        oxa::kOk);
  }
  // Mode 2 is the default because it works without a CRL provider. The tests show that mode 0 and
  // mode 3 are refused, and that mode 1 needs a provider.
  oxa::intrusive_ptr<IQsvSignatureVerifier> Make(uint32_t mode = 2) {
    oxa::intrusive_ptr<IQsvSignatureVerifier> v;
    EXPECT_EQ(service_->CreateVerifier(1, mode, v.Ref()), oxa::kOk);
    return v;
  }
  struct Outcome {
    oxa::result_t code;
    bool hasResult;
    uint32_t flags;
    uint64_t signedLength, trailerLength;
  };
  // An empty ByteSpan is passed as the second argument. When Verify yields no result object,
  // hasResult stays false and the flags and lengths stay 0. Otherwise the status flags and both
  // lengths are read from the result.
  static Outcome Verify(IQsvSignatureVerifier* v, oxa::IIO* stream) {
    oxa::intrusive_ptr<IQsvSignatureVerificationResult> result;
    Outcome o{v->Verify(stream, ByteSpan{}, result.Ref()), false, 0, 0, 0};
    if (result) {
      o.hasResult = true;
      EXPECT_EQ(result->GetStatus(&o.flags), oxa::kOk);
      EXPECT_EQ(result->GetSignedPartLength(&o.signedLength), oxa::kOk);
      EXPECT_EQ(result->GetTrailerLength(&o.trailerLength), oxa::kOk);
    }
    return o;
  }
  static Outcome VerifyFile(IQsvSignatureVerifier* v, const std::string& path) {
    // OpenRead returns null for a missing file, and Verify then gets a null stream. The temporary
    // pointer lives until the end of the full expression, so the stream stays open for the whole
    // call.
    return Verify(v, OpenRead(path).get());
  }

  fakes::FrameworkLocator locator_;
  oxa::intrusive_ptr<oxa::Object<TestRootProviders>> roots_;
  oxa::intrusive_ptr<IQsvService> service_;
};

TEST_F(VerifierTest, Verdicts) {
  auto v = Make();
  // For the good file, the 3000-byte signed part plus the trailer must add up to the file's size.
  const Outcome good = VerifyFile(v.get(), Files("good"));
  EXPECT_EQ(good.code, oxa::kOk);
  EXPECT_EQ(good.flags & (kSigned | kTrusted), kSigned | kTrusted);
  // No revocation data in mode 2 without a provider.
  EXPECT_NE(good.flags & kSkipped, 0u);
  EXPECT_EQ(good.signedLength, 3000u);
  EXPECT_EQ(good.signedLength + good.trailerLength, ReadBytes(Files("good")).size());

  const Outcome foreign = VerifyFile(v.get(), Files("foreign"));
  // A file under the foreign root fails with this code but still yields a result: it is marked
  // signed and not trusted.
  EXPECT_EQ(static_cast<uint32_t>(foreign.code), 0x80000106u);
  ASSERT_TRUE(foreign.hasResult);
  EXPECT_EQ(foreign.flags & kTrusted, 0u);
  EXPECT_NE(foreign.flags & kSigned, 0u);

  const Outcome plain = VerifyFile(v.get(), Files("content"));
  // Plain content with no signature fails with the same code as the foreign file and also yields a
  // result.
  EXPECT_EQ(static_cast<uint32_t>(plain.code), 0x80000106u);
  EXPECT_TRUE(plain.hasResult);
  EXPECT_EQ(plain.flags & kTrusted, 0u);

  IQsvSignatureVerificationResult* untouched = nullptr;
  EXPECT_EQ(static_cast<uint32_t>(v->Verify(nullptr, ByteSpan{}, &untouched)), 0x80000046u);
  EXPECT_EQ(untouched, nullptr);
}

// A foreign root given as test root with the "trusted" flag makes its files trusted.
TEST_F(VerifierTest, TestRootsFlaggedAsTrusted) {
  // The foreign root is passed as a test root, with flags value 1.
  roots_->Set({RootDer("publisher")}, {RootDer("foreign")}, 1);
  EXPECT_EQ(VerifyFile(Make().get(), Files("foreign")).code, oxa::kOk);
}

// A stream that fails with "Out of memory" reaches the caller as that code.
class FailingIO : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                  public oxa::object::Ifaces<oxa::IIO> {
 public:
  // Every read reports zero bytes and fails. Seek echoes the requested offset whatever the origin
  // is, and GetSize reports 100, so the verifier sees a non-empty stream until it reads.
  [[nodiscard]] oxa::result_t Read(uint8_t*, uint32_t, uint32_t* n) noexcept override {
    *n = 0;
    return oxa::kErrOutOfMemory;
  }
  [[nodiscard]] oxa::result_t Write(const uint8_t*, uint32_t, uint32_t*) noexcept override {
    return oxa::kErrNotSupported;
  }
  [[nodiscard]] oxa::result_t Seek(int32_t, int64_t offset, uint64_t* p) noexcept override {
    *p = static_cast<uint64_t>(offset);
    return oxa::kOk;
  }
  [[nodiscard]] oxa::result_t GetPosition(uint64_t* p) noexcept override {
    *p = 0;
    return oxa::kOk;
  }
  [[nodiscard]] oxa::result_t GetSize(uint64_t* s) noexcept override {
    *s = 100;
    return oxa::kOk;
  }
  [[nodiscard]] oxa::result_t SetSize(uint64_t) noexcept override { return oxa::kErrNotSupported; }
  [[nodiscard]] oxa::result_t Flush() noexcept override { return oxa::kOk; }

 protected:
  ~FailingIO() = default;
};

TEST_F(VerifierTest, StreamFailureIsMappedBack) {
  auto io = oxa::MakeObject<FailingIO>();
  const Outcome o = Verify(Make().get(), io.get());
  EXPECT_EQ(static_cast<uint32_t>(o.code), 0x80000041u);
  // On this failure no result object is produced.
  EXPECT_FALSE(o.hasResult);
}

TEST_F(VerifierTest, RevocationModesAndRoots) {
  IQsvSignatureVerifier* untouched = nullptr;
  EXPECT_EQ(static_cast<uint32_t>(service_->CreateVerifier(1, 0, &untouched)), 0x80000046u);
  EXPECT_EQ(static_cast<uint32_t>(service_->CreateVerifier(1, 3, &untouched)), 0x80000046u);
  EXPECT_EQ(untouched, nullptr);
  // Without a CRL provider the mandatory mode fails with the locator's code.
  EXPECT_EQ(static_cast<uint32_t>(service_->CreateVerifier(1, 1, &untouched)), 0x80000001u);
  EXPECT_EQ(untouched, nullptr);
  // Roots are read when a verifier is created, not when the service is created, so emptying them
  // here makes the next CreateVerifier fail.
  roots_->Set({});
  EXPECT_EQ(static_cast<uint32_t>(service_->CreateVerifier(1, 2, &untouched)), 0x8000004Bu);
  EXPECT_EQ(untouched, nullptr);
}

// Clones verify on their own threads at the same time (run under TSan).
TEST_F(VerifierTest, ClonesOnEightThreads) {
  auto v = Make();
  const Bytes good = ReadBytes(Files("good"));
  const Bytes foreign = ReadBytes(Files("foreign"));
  std::vector<oxa::intrusive_ptr<IQsvSignatureVerifier>> clones(8);
  for (auto& c : clones) ASSERT_EQ(v->Clone(c.Ref()), oxa::kOk);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (auto& c : clones) {
    // Each thread gets the raw pointer of its own clone. The clones vector outlives the threads
    // because every thread is joined before the test returns.
    threads.emplace_back([&, verifier = c.get()] {
      for (int i = 0; i < 4; ++i) {
        // Fresh copies are made on each iteration, so each memory stream owns its own buffer
        // rather than sharing one across threads.
        Bytes a = good, b = foreign;
        auto ga = oxa::memory_io::CreateMemoryIO(a);
        auto gb = oxa::memory_io::CreateMemoryIO(b);
        if (Verify(verifier, ga.get()).code != oxa::kOk) ++wrong;
        if (static_cast<uint32_t>(Verify(verifier, gb.get()).code) != 0x80000106u) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

namespace {

using namespace qsvtest;
using crypto::qsv::ByteSpan;
using crypto::qsv::service::IQsvRevocationCheckerFactory;

// A catalog that lists the content's digest makes the unsigned content trusted.
TEST_F(VerifierTest, CatalogMakesListedContentTrusted) {
  auto v = Make();
  oxa::intrusive_ptr<crypto::qsv::service::IQsvSignatureVerifierConfigurator> configurator;
  ASSERT_EQ(v->QueryInterface(crypto::qsv::service::IQsvSignatureVerifierConfigurator::kIid,
                              configurator.Ref()),
            oxa::kOk);
  // A null catalog stream is refused before the real catalog is loaded.
  EXPECT_EQ(static_cast<uint32_t>(configurator->LoadCatalog(nullptr)), 0x80000046u);
  ASSERT_EQ(configurator->LoadCatalog(OpenRead(Files("catalog")).get()), oxa::kOk);
  const Outcome o = VerifyFile(v.get(), Files("content"));
  EXPECT_EQ(o.code, oxa::kOk);
  EXPECT_EQ(o.flags & 0xB, 0xBu);  // Signed, Trusted, Catalog
  // The content carries no signature, so all 3000 bytes count as the signed part and nothing
  // counts as trailer.
  EXPECT_EQ(o.trailerLength, 0u);
  EXPECT_EQ(o.signedLength, 3000u);
  // Clones copy the catalogs.
  oxa::intrusive_ptr<IQsvSignatureVerifier> clone;
  ASSERT_EQ(v->Clone(clone.Ref()), oxa::kOk);
  EXPECT_EQ(VerifyFile(clone.get(), Files("content")).code, oxa::kOk);
}

class CheckerFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    roots_ = oxa::MakeObject<TestRootProviders>();
    roots_->Set({RootDer("publisher")});
    tracer_ = locator_.tracer();
  }
  // An empty container name gives an empty image; any other name reads qsvcrl.rdb from that folder
  // under the signed files.
  [[nodiscard]] oxa::result_t Make(const std::string& container,
                                   IQsvRevocationCheckerFactory** out) {
    return MakeFrom(container.empty() ? "" : Files(container + "/qsvcrl.rdb"), out);
  }
  [[nodiscard]] oxa::result_t MakeFrom(const std::string& path,
                                       IQsvRevocationCheckerFactory** out) {
    // image_ is a fixture member, not a local, so the bytes the span points at stay alive for the
    // fixture's lifetime.
    image_ = path.empty() ? Bytes() : ReadBytes(path);
    return crypto::qsv::service::GetInternalFactory().CreateRevocationCheckerFactory(
        tracer_, roots_.get(), nullptr, ByteSpan{image_.data(), image_.data() + image_.size()},
        out);
  }
  // Asks whether the fixed serial {10, 11} was revoked at time under the database of the given
  // root serial. The call itself must return 0, and the flags it sets are returned.
  static uint32_t CertificateFlags(QSV_RevocationChecker* c, QSV_Span root, uint64_t time) {
    const uint8_t serial[] = {10, 11};
    uint32_t flags = 0;
    EXPECT_EQ(c->ops->IsCertificateRevoked(c, root, QSV_Span{serial, 2}, time, &flags), 0);
    return flags;
  }

  fakes::FrameworkLocator locator_;
  oxa::ITracer* tracer_ = nullptr;
  oxa::intrusive_ptr<oxa::Object<TestRootProviders>> roots_;
  Bytes image_;
};

TEST_F(CheckerFactoryTest, RevocationTimeAndRoots) {
  oxa::intrusive_ptr<IQsvRevocationCheckerFactory> factory;
  ASSERT_EQ(Make("revtime", factory.Ref()), oxa::kOk);
  QSV_RevocationChecker* checker = nullptr;
  // A trusted root without its database cannot be used with a container.
  EXPECT_EQ(static_cast<uint32_t>(factory->CreateChecker({RootDer("foreign")}, {}, &checker)),
            0x8000004Cu);
  EXPECT_EQ(checker, nullptr);
  // With the publisher root trusted and the foreign root given as a test root, creating the
  // checker succeeds.
  ASSERT_EQ(factory->CreateChecker({RootDer("publisher")}, {RootDer("foreign")}, &checker),
            oxa::kOk);
  // The database is named by the root's serial number.
  Bytes rootDer = RootDer("publisher");
  QSV_Certificate* parsed = nullptr;
  ASSERT_EQ(QSV_Certificate_Parse(rootDer.data(), static_cast<uint32_t>(rootDer.size()), &parsed),
            0);
  const QSV_Span root = parsed->serialNumber;
  EXPECT_EQ(CertificateFlags(checker, root, 999), 0u);
  // Revocation takes effect from time 1000: a query at 999 has no flags set, while a query at 1000
  // sets 0x800.
  EXPECT_EQ(CertificateFlags(checker, root, 1000), 0x800u);
  const uint8_t other[] = {1};
  EXPECT_EQ(CertificateFlags(checker, QSV_Span{other, 1}, 5000), 0x10u);  // no database
  // The parsed certificate is freed only after the last query that uses its serial number.
  QSV_Certificate_Free(parsed);
  checker->ops->Release(checker);
}

// Only a database whose root verified its signature is parsed: one for a
// root not trusted here may be anything past its header.
TEST_F(CheckerFactoryTest, DatabaseOfUnknownRootIsNeverParsed) {
  fakes::TempDir dir;
  // The own database is signed through the generator's sign step. The stranger database is only
  // generated for the foreign root, so it is never signed, and its certificates are unsorted.
  const std::string own = Database("publisher", dir / "own", "--issue 1");
  const std::string stranger = dir / "stranger";
  MustRun(Tool() + " rdb " + stranger + " --certdir " + CertDir("foreign") +
          " --root root --cert 02:1 --cert 01:1 --unsorted");
  const std::string container = dir / "qsvcrl.rdb";
  Container(container, {own, stranger});
  oxa::intrusive_ptr<IQsvRevocationCheckerFactory> factory;
  ASSERT_EQ(MakeFrom(container, factory.Ref()), oxa::kOk);
  QSV_RevocationChecker* checker = nullptr;
  // The foreign root is not named here, so the stranger database is left unparsed and creating the
  // checker succeeds.
  ASSERT_EQ(factory->CreateChecker({RootDer("publisher")}, {}, &checker), oxa::kOk);
  checker->ops->Release(checker);
  // Named as a root, the unsigned database is refused.
  EXPECT_NE(factory->CreateChecker({RootDer("publisher")}, {RootDer("foreign")}, &checker),
            oxa::kOk);
}

TEST_F(CheckerFactoryTest, EmptyContainerSkipsEveryQuery) {
  oxa::intrusive_ptr<IQsvRevocationCheckerFactory> factory;
  ASSERT_EQ(Make("", factory.Ref()), oxa::kOk);
  QSV_RevocationChecker* checker = nullptr;
  // With an empty image, even the foreign root is accepted as trusted.
  ASSERT_EQ(factory->CreateChecker({RootDer("foreign")}, {}, &checker), oxa::kOk);
  const uint8_t root[] = {1};
  EXPECT_EQ(CertificateFlags(checker, QSV_Span{root, 1}, 5000), 0x10u);
  uint32_t flags = 0;
  // Signature queries against an empty image also succeed and set only 0x10.
  EXPECT_EQ(checker->ops->IsSignatureRevoked(checker, QSV_Span{root, 1}, QSV_Span{root, 1}, 1,
                                             QSV_Span{root, 1}, &flags),
            0);
  EXPECT_EQ(flags, 0x10u);
  checker->ops->Release(checker);
}

}  // namespace
}  // namespace service_verifier_test
