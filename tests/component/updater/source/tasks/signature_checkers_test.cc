// The signature checker factories over a fake signature service: the
// service modes, what the verifier is given, the error text and the signed
// content size.
#include "updater/tasks/signature_checkers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/qsv/common_objects/interfaces.h"
#include "oxa/exceptions.h"
#include "tasks_test_locator.h"

namespace {

using crypto::qsv::ByteSpan;
using crypto::qsv::service::IQsvHasher;
using crypto::qsv::service::IQsvHasherFactory;
using crypto::qsv::service::IQsvService;
using crypto::qsv::service::IQsvSignatureVerificationResult;
using crypto::qsv::service::IQsvSignatureVerifier;
using tasks_test::Bytes;
namespace qsv = updater::signature_check::qsv;

// Copies the span into owned Bytes, so the fakes can keep what they were given after the call
// returns.
Bytes ToBytes(ByteSpan span) { return Bytes(span.begin, span.end); }

// Returns fixed extended verification details, which reappear verbatim in the third expected error
// text. The signed part length is printed as the content size and the trailer length as the sign
// size.
class FakeInfo : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                 public oxa::object::Ifaces<IQsvSignatureVerificationResult> {
 public:
  oxa::result_t GetStatus(uint32_t* flags) noexcept override { return *flags = 0x1a0, oxa::kOk; }
  oxa::result_t GetSignedPartLength(uint64_t* n) noexcept override {
    // 5000000000 is larger than 2^32, so any narrowing to 32 bits would show in the logged text.
    return *n = 5000000000ull, oxa::kOk;
  }
  oxa::result_t GetTrailerLength(uint64_t* n) noexcept override { return *n = 77, oxa::kOk; }
  oxa::result_t GetContentKind(uint32_t* kind) noexcept override { return *kind = 0, oxa::kOk; }

 protected:
  // The protected destructor means instances only come from MakeObject and end when their last
  // reference is released.
  ~FakeInfo() = default;
};

// What every fake verifier saw, and what it answers.
struct VerifierScript {
  oxa::result_t answer = oxa::kOk;
  bool withInfo = false;
  Bytes stream, purpose, extra;
};

class FakeVerifier : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                     public oxa::object::Ifaces<IQsvSignatureVerifier> {
 public:
  explicit FakeVerifier(VerifierScript& script) : script_(script) {}
  oxa::result_t Verify(oxa::IIO*, ByteSpan, IQsvSignatureVerificationResult**) noexcept override {
    return oxa::kErrNotImplemented;
  }
  // Rewinds the stream and reads all of it, so the script records exactly the bytes the checker
  // supplied. It answers with the scripted code and fills *result only when withInfo is set.
  oxa::result_t VerifyWithExtraData(oxa::IIO* stream, ByteSpan purpose, ByteSpan extra,
                                    IQsvSignatureVerificationResult** result) noexcept override {
    uint64_t size = 0;
    EXPECT_EQ(stream->GetSize(&size), oxa::kOk);
    script_.stream.assign(size, 0);
    uint32_t read = 0;
    EXPECT_EQ(stream->Seek(0, 0, nullptr), oxa::kOk);
    // An empty stream skips Read, so no read goes into the empty vector's buffer.
    if (size != 0) {
      EXPECT_EQ(stream->Read(script_.stream.data(), static_cast<uint32_t>(size), &read), oxa::kOk);
    }
    script_.purpose = ToBytes(purpose);
    script_.extra = ToBytes(extra);
    // Detach hands the caller the only reference. The live-object count check in the failure test
    // shows the checker releases it.
    if (script_.withInfo) *result = oxa::MakeObject<FakeInfo>().Detach();
    return script_.answer;
  }
  oxa::result_t Clone(IQsvSignatureVerifier**) noexcept override { return oxa::kErrNotImplemented; }

 protected:
  ~FakeVerifier() = default;

 private:
  VerifierScript& script_;
};

// Collects every Update into data_ and produces a 4-byte "digest". The first byte is the data
// length, and the next three are the first three data bytes or zero. For example, {7, 8} gives {2,
// 7, 8, 0}. The extra bytes passed to FinalRehash go to the shared hashExtra.
class FakeHasher : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                   public oxa::object::Ifaces<IQsvHasher> {
 public:
  explicit FakeHasher(Bytes& extra) : extra_(extra) {}
  oxa::result_t Reset(uintptr_t) noexcept override { return data_.clear(), oxa::kOk; }
  oxa::result_t Update(ByteSpan data) noexcept override {
    data_.insert(data_.end(), data.begin, data.end);
    return oxa::kOk;
  }
  uint32_t GetDigestSize() noexcept override { return 4; }
  uint32_t GetAlgorithm() noexcept override { return 1; }
  oxa::result_t Final(uint8_t*, uint8_t*) noexcept override { return oxa::kErrNotImplemented; }
  // "Digest": the data's length and first bytes.
  oxa::result_t FinalRehash(ByteSpan extra, uint8_t* begin, uint8_t* end) noexcept override {
    extra_ = ToBytes(extra);
    // The output range must be exactly the 4 bytes that GetDigestSize reports. This is why the
    // caller's 9-byte vector comes back holding 4 bytes.
    if (end - begin != 4) return oxa::kErrInvalidSize;
    begin[0] = static_cast<uint8_t>(data_.size());
    for (int i = 1; i < 4; ++i)
      begin[i] = i < static_cast<int>(data_.size() + 1) ? data_[i - 1] : 0;
    // Empty data still writes a digest but reports failure. The zero-length calculateHash case
    // relies on this.
    return data_.empty() ? oxa::kErrInvalidArgument : oxa::kOk;
  }

 protected:
  ~FakeHasher() = default;

 private:
  Bytes data_;
  Bytes& extra_;
};

// Acts as both the signature service and the hasher factory. It records the mode of every verifier
// request, and when verifierFailure is set it returns that code before creating a verifier.
class FakeQsv : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                public oxa::object::Ifaces<IQsvService, IQsvHasherFactory> {
 public:
  oxa::result_t CreateVerifier(uint32_t rootSet, uint32_t mode,
                               IQsvSignatureVerifier** out) noexcept override {
    modes.push_back(mode);
    // The checker is always expected to ask for root set 1.
    EXPECT_EQ(rootSet, 1u);
    if (verifierFailure != oxa::kOk) return verifierFailure;
    *out = oxa::MakeObject<FakeVerifier>(script).Detach();
    return oxa::kOk;
  }
  oxa::result_t CreateHasher(uint32_t kind, IQsvHasher** out) noexcept override {
    EXPECT_EQ(kind, 1u);
    *out = oxa::MakeObject<FakeHasher>(hashExtra).Detach();
    return oxa::kOk;
  }

  std::vector<uint32_t> modes;
  oxa::result_t verifierFailure = oxa::kOk;
  VerifierScript script;
  Bytes hashExtra;

 protected:
  ~FakeQsv() = default;
};

class QsvCheckerTest : public ::testing::Test {
 protected:
  // Registers the one fake under both interface ids with a single service id, so the checker finds
  // the verifier and hasher services on the same object.
  void SetUp() override {
    ASSERT_EQ(locator_.locator()->RegisterService(locator_.locator()->NextServiceId(),
                                                  static_cast<IQsvService*>(qsv_.get()),
                                                  {IQsvService::kIid, IQsvHasherFactory::kIid}),
              oxa::kOk);
  }
  // Builds a factory with the given revocation-list setting and a checker from create(0).
  std::unique_ptr<VARNO::ISignatureChecker> Checker(qsv::CrlMandatority crl = qsv::kCrlMandatory) {
    return qsv::CreateFactory(locator_.get(), crl)->create(0);
  }

  tasks_test::TaskLocator locator_;
  oxa::intrusive_ptr<oxa::Object<FakeQsv>> qsv_ = oxa::MakeObject<FakeQsv>();
};

// The expected modes are, in order: create(7), its clone (which requests its own verifier), a
// kCrlOptional factory, and a factory given the out-of-range value 5. Mandatory lists ask for mode
// 1, while the optional and out-of-range settings both ask for mode 2.
TEST_F(QsvCheckerTest, RevocationListsMandatoryUseTheServicesMandatoryMode) {
  auto factory = qsv::CreateFactory(locator_.get(), qsv::kCrlMandatory);
  EXPECT_EQ(std::string(factory->description().c_str()), "GOST 2012 with CRL (QSV)");
  auto checker = factory->create(7);
  auto clone = checker->clone();
  qsv::CreateFactory(locator_.get(), qsv::kCrlOptional)->create(0);
  qsv::CreateFactory(locator_.get(), static_cast<qsv::CrlMandatority>(5))->create(0);
  EXPECT_EQ(qsv_->modes, (std::vector<uint32_t>{1, 1, 2, 2}));
}

// On success the log is left as it was and inside is set. The verifier gets the whole data,
// including zero and 0xff bytes, and a 13-byte purpose. The extra bytes are the file name after
// the last '/', lower-cased, with each byte widened to a little-endian 16-bit unit and a zero unit
// appended.
TEST_F(QsvCheckerTest, VerifierIsGivenTheDataPurposeAndLowerCasedName) {
  auto checker = Checker();
  const Bytes data = {'a', 'b', 'c', 0, 0xff};
  bool inside = false;
  VARNO::NoCaseString log("kept");
  ASSERT_TRUE(
      checker->checkData(data.data(), data.size(), "bases/dir/Main.XJZ", 0, -1, inside, log));
  EXPECT_TRUE(inside);
  EXPECT_EQ(std::string(log.c_str()), "kept");
  EXPECT_EQ(qsv_->script.stream, data);
  EXPECT_EQ(qsv_->script.purpose.size(), 13u);
  EXPECT_EQ(Bytes(qsv_->script.purpose.begin(), qsv_->script.purpose.begin() + 5),
            (Bytes{0x2B, 0x06, 0x01, 0x04, 0x01}))
      << "under the private-enterprise arc";
  const Bytes name = {'m', 0, 'a', 0, 'i', 0, 'n', 0, '.', 0, 'x', 0, 'j', 0, 'z', 0, 0, 0};
  EXPECT_EQ(qsv_->script.extra, name);
  // Bytes of a multi-byte name are widened one by one.
  EXPECT_EQ(qsv::FileNameBytes("x/\xc3\x89"), (Bytes{0xc3, 0, 0x89, 0, 0, 0}));
}

// A failed check appends "QSV error: <code as 8 hex digits> (<text>), QSV extended info: ..., " to
// the existing log. The info part is "null" when the verifier returned no result object. A kFalse
// answer also fails the check.
TEST_F(QsvCheckerTest, FailedCheckAppendsTheErrorTextAndIsNotValid) {
  struct Case {
    oxa::result_t answer;
    bool withInfo;
    const char* text;
  } cases[] = {
      {oxa::kErrNotFound, false, "QSV error: 0x8000004c (Not found), QSV extended info: null, "},
      {oxa::kFalse, false, "QSV error: 0x00000001 (False), QSV extended info: null, "},
      {oxa::kErrInvalidSignature, true,
       "QSV error: 0x8000005a (Invalid signature), QSV extended info: flags: 0x1a0, content size: "
       "5000000000, sign size: 77, "},
  };
  auto checker = Checker();
  for (const Case& c : cases) {
    qsv_->script.answer = c.answer;
    qsv_->script.withInfo = c.withInfo;
    // Preset to true so the test shows that a failed check clears it.
    bool inside = true;  // an earlier answer must not survive
    VARNO::NoCaseString log("before; ");
    const Bytes data = {1, 2, 3};
    EXPECT_FALSE(checker->checkData(data.data(), data.size(), "f.bin", 0, -1, inside, log));
    EXPECT_FALSE(inside);
    EXPECT_EQ(std::string(log.c_str()), std::string("before; ") + c.text);
  }
  EXPECT_EQ(oxa::GetLiveObjectCount<FakeInfo>(), 0) << "the extended information is released";
}

// calculateHash feeds the data to the hasher and finishes with the lower-cased, widened,
// zero-terminated last name component as extra bytes: "A/B" gives {'b', 0, 0, 0}. The output
// vector is resized to the digest size. A hasher failure turns into false, and checkHash returns
// false for this checker.
TEST_F(QsvCheckerTest, CalculateHashFeedsTheDataAndFinishesWithTheName) {
  auto checker = Checker();
  std::vector<uint8_t> hash(9, 0xee);
  const Bytes data = {7, 8};
  ASSERT_TRUE(checker->calculateHash(data.data(), data.size(), "A/B", hash));
  EXPECT_EQ(hash, (std::vector<uint8_t>{2, 7, 8, 0}));
  EXPECT_EQ(qsv_->hashExtra, (Bytes{'b', 0, 0, 0}));
  EXPECT_FALSE(checker->calculateHash(data.data(), 0, "A/B", hash)) << "the hasher's failure";
  VARNO::NoCaseString log;
  EXPECT_FALSE(checker->checkHash(data.data(), data.size(), 0, -1, log));
}

// The service is looked up when the factory is made: with no service registered, CreateFactory
// itself throws a failed code. The verifier is requested in create, so a service error there
// surfaces as a SystemException carrying the service's own code.
TEST_F(QsvCheckerTest, ConstructionFailuresCarryTheCode) {
  qsv_->verifierFailure = oxa::kErrMediaError;
  auto factory = qsv::CreateFactory(locator_.get(), qsv::kCrlMandatory);
  try {
    factory->create(0);
    ADD_FAILURE() << "no exception";
  } catch (const oxa::SystemException& e) {
    EXPECT_EQ(e.code(), oxa::kErrMediaError);
  }
  tasks_test::TaskLocator empty;
  try {
    qsv::CreateFactory(empty.get(), qsv::kCrlMandatory);
    ADD_FAILURE() << "no exception";
  } catch (const oxa::SystemException& e) {
    EXPECT_TRUE(oxa::Failed(e.code()));
  }
}

// SignedContentSize is the length before the last "\r\n=!" marker, or 0 when there is no marker
// (including a partial one). In the two-marker case the first marker counts as content: 2 + 4 + 7
// = 13.
TEST(SignedContentSize, LastMarkerStartsTheSignature) {
  const std::string marker = "\r\n=!";
  struct Case {
    std::string data;
    size_t size;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"abc" + marker + "SIG", 3},
      {marker + "SIG", 0},
      {"\r\n=", 0},
      {"ab" + marker + "content" + marker + "SIG", 2 + 4 + 7},  // marker bytes inside the content
      {"xy" + marker, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        qsv::SignedContentSize(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size()),
        c.size)
        << c.data;
  }
}

// A yield context that does nothing, enough for constructing the other checker family.
struct NoYield : VARNO::IYieldCpuContext {
  void yieldCpu() override {}
};

// Type 0 is named as the 2001 algorithm, while 1 and the unlisted 5 both get the 2012 name. create
// must return a checker even when the third factory argument is null.
TEST(NoltFactory, NamesFollowTheType) {
  NoYield yield;
  namespace nolt = updater::signature_check::nolt;
  struct Case {
    int32_t type;
    const char* name;
  } cases[] = {{0, "GOST 2001 (NOLT)"}, {1, "GOST 2012 (NOLT)"}, {5, "GOST 2012 (NOLT)"}};
  for (const Case& c : cases) {
    auto factory = nolt::CreateFactory(static_cast<nolt::SignatureType>(c.type), yield, nullptr);
    EXPECT_EQ(std::string(factory->description().c_str()), c.name);
    EXPECT_NE(factory->create(0), nullptr) << "a checker even without a log";
  }
}

}  // namespace
