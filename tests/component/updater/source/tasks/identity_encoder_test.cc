// The client identity encoder against keys made by openssl: the output is
// taken apart and the ciphertext decrypted with `openssl pkeyutl`.
#include "updater/tasks/identity_encoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "oxa/intrusive_ptr.h"
#include "oxa/system/environment.h"
#include "tasks_test_locator.h"
#include "updater/tasks/rollback_files.h"
#include "varno/formats/index_diff.h"
#include "varno/index/configuration.h"
#include "zemsdk/config/crypto_provider.h"
#include "zemsdk/utils/crypto.h"

namespace {

using tasks_test::Bytes;
using tasks_test::Hex;
using updater::EncodedIdentityInfo;
using updater::IUpdateClientIdentityStringEncoder2;
using updater::IUpdateClientIdentityStringEncoderKeysFileVerifier;

// Expands only "%DataFolder%".
class DataFolderEnvironment : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                              public oxa::object::Ifaces<oxa::IEnvironment> {
 public:
  // The folder is widened into UTF-16 one char at a time.
  explicit DataFolderEnvironment(const std::string& folder)
      : folder_(folder.begin(), folder.end()) {}
  oxa::result_t ExpandEnvironmentVars(const char16_t* text,
                                      oxa::types::u16string_t* out) noexcept override {
    // The whole text is compared, so anything other than exactly "%DataFolder%" returns
    // kErrNotFound and leaves out untouched.
    if (std::u16string(text) != u"%DataFolder%") return oxa::kErrNotFound;
    out->assign(folder_.data(), static_cast<uint32_t>(folder_.size()));
    return oxa::kOk;
  }

 protected:
  ~DataFolderEnvironment() = default;

 private:
  std::u16string folder_;
};

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty result.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the next line reads it or runs a command on it.
void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// The buffer is sized to the text length, an upper bound because base64 decoding shrinks the data,
// then trimmed to the count written. A failed decode is reported as a test failure.
Bytes CoreBase64Decode(const std::string& text) {
  Bytes bytes(text.size());
  size_t written = 0;
  EXPECT_TRUE(VARNO::Base64Decode(text.data(), text.size(), bytes.data(), bytes.size(), written));
  bytes.resize(written);
  return bytes;
}

// Microseconds times 10 give 100 ns ticks, shifted by a fixed offset. Only the low 32 bits are
// kept, to compare with the 4-byte time in the plaintext.
uint32_t NowLowBits() {
  const int64_t ticks = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                                .count() *
                            10 +
                        116444736000000000LL;
  return static_cast<uint32_t>(static_cast<uint64_t>(ticks));
}

// Key 7: 1024 bits; key 9: 2048 bits (the longer blob, tried first).
class IdentityEncoderTest : public ::testing::Test {
 protected:
  // Two RSA key pairs are made once for the whole suite with openssl: a PEM private key, used for
  // decryption, and an MSBLOB public key, written into the keys file. Command errors are
  // discarded.
  static void SetUpTestSuite() {
    keys_ = new fakes::TempDir();
    for (const char* bits : {"1024", "2048"}) {
      const std::string k = std::string("key") + bits;
      fakes::ShellOutput("cd " + keys_->path() +
                         " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + bits +
                         " -out " + k + ".pem 2>/dev/null && openssl rsa -in " + k +
                         ".pem -pubout -outform MSBLOB -out " + k + ".blob 2>/dev/null");
    }
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  // The crypto library is initialized first. The environment service is replaced so %DataFolder%
  // expands to this test's data_ folder, where KeysPath puts the keys file. The crypto provider is
  // registered under the next free service id.
  void SetUp() override {
    zemsdk::utils::InitCryptoLibrary();
    fakes::TestServiceLocator* services = locator_.locator();
    ASSERT_EQ(services->UnregisterService(fakes::kEnvironmentServiceId), oxa::kOk);
    ASSERT_EQ(services->RegisterService(fakes::kEnvironmentServiceId,
                                        oxa::MakeObject<DataFolderEnvironment>(data_.path()).get(),
                                        {oxa::IEnvironment::kIid}),
              oxa::kOk);
    oxa::intrusive_ptr<crypto_services::ICryptoProvider> provider;
    ASSERT_EQ(zemsdk::CreateCryptoProvider(locator_.get(), provider.Ref()), oxa::kOk);
    ASSERT_EQ(services->RegisterService(services->NextServiceId(), provider.get(),
                                        {crypto_services::ICryptoProvider::kIid}),
              oxa::kOk);
  }

  // Makes a new encoder on each call through the class factory for the encoder's class id.
  oxa::intrusive_ptr<IUpdateClientIdentityStringEncoder2> Encoder() {
    oxa::intrusive_ptr<oxa::IObjectFactory> factory;
    EXPECT_EQ(updater::GetUpdaterClassObject(updater::kClsidUpdateClientIdentityStringEncoder,
                                             factory.Ref()),
              oxa::kOk);
    oxa::intrusive_ptr<IUpdateClientIdentityStringEncoder2> encoder;
    EXPECT_EQ(factory->CreateInstance(locator_.get(), IUpdateClientIdentityStringEncoder2::kIid,
                                      encoder.Ref()),
              oxa::kOk);
    return encoder;
  }

  // Runs VerifyKeysFile when the encoder offers the verifier face; otherwise the result is
  // kErrInterfaceNotSupported.
  oxa::result_t Verify() {
    auto verifier =
        oxa::QueryInterfaceT<IUpdateClientIdentityStringEncoderKeysFileVerifier>(Encoder().get());
    return verifier ? verifier->VerifyKeysFile() : oxa::kErrInterfaceNotSupported;
  }

  std::string KeysPath() const { return data_ / "uaspubkeys.dat"; }

  // Each pair is a key number and its blob bytes. The list is written with WriteKeyListFile to
  // KeysPath, and a failed write ends the test.
  void WriteKeys(const std::vector<std::pair<uint8_t, Bytes>>& keys) {
    updater::facade::RsaKeyList list;
    for (const auto& key : keys) {
      updater::facade::RsaKey k;
      k.number = key.first;
      k.key.insert(k.key.end(), key.second.data(), key.second.data() + key.second.size());
      list.rsaKeys.push_back(k);
    }
    const std::string path = KeysPath();
    ASSERT_EQ(updater::WriteKeyListFile(
                  locator_.get(), oxa::types::u16string_t(std::u16string(path.begin(), path.end())),
                  list),
              oxa::kOk);
  }
  void WriteBothKeys() {
    WriteKeys({{7, ReadFile(*keys_ / "key1024.blob")}, {9, ReadFile(*keys_ / "key2048.blob")}});
  }

  static std::string IdentityText(const Bytes& identity) {
    return "*" + VARNO::Base64EncodeLowBitsFirst(identity.data(), identity.size(), true);
  }

  oxa::result_t Encode(const std::string& text, EncodedIdentityInfo& out) {
    return Encoder()->EncodeIdentityInfo(reinterpret_cast<const uint8_t*>(text.data()),
                                         static_cast<uint32_t>(text.size()), &out);
  }

  static inline fakes::TempDir* keys_ = nullptr;
  fakes::TempDir data_;
  tasks_test::TaskLocator locator_;
};

TEST_F(IdentityEncoderTest, OutputDecodesAndDecryptsWithTheLongestKey) {
  WriteBothKeys();
  const Bytes identity = {0x01, 0x02, 0xfe, 0x00, 0x41, 0x42, 0x43, 0x10, 0x20};
  EncodedIdentityInfo out;
  // before and after bracket the call, bounding the time stored in the ciphertext.
  const uint32_t before = NowLowBits();
  ASSERT_EQ(Encode(IdentityText(identity), out), oxa::kOk);
  const uint32_t after = NowLowBits();

  const std::string encoded(out.encodedIdentity.data(), out.encodedIdentity.size());
  const std::string check(out.identityCheck.data(), out.identityCheck.size());
  ASSERT_EQ(encoded[0], '@');
  // A 15-byte digest is 20 base64 characters, plus the '@' marker, giving 21.
  ASSERT_EQ(check.size(), 21u);
  EXPECT_EQ(check[0], '@');
  EXPECT_EQ(encoded.compare(0, 21, check), 0) << "the check's text opens the identity";

  const Bytes whole = CoreBase64Decode(encoded.substr(1));
  const Bytes digest = CoreBase64Decode(check.substr(1));
  // 15 digest bytes, then 1 key-number byte, then 256 bytes of ciphertext for a 2048-bit key (2048
  // / 8).
  ASSERT_EQ(whole.size(), 15u + 1u + 256u);
  ASSERT_EQ(digest.size(), 15u);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), whole.begin()));
  EXPECT_EQ(whole[15], 9) << "the 2048-bit key, the longer blob, is used";

  // Digest prefix = MD5(k || C), by md5sum.
  const Bytes kc(whole.begin() + 15, whole.end());
  WriteFile(data_ / "kc.bin", kc);
  const std::string md5 = fakes::ShellOutput("md5sum " + (data_ / "kc.bin"));
  // md5sum prints 32 hex digits; the first 30 cover the 15 bytes kept in the output.
  EXPECT_EQ(md5.substr(0, 30), Hex(digest));

  WriteFile(data_ / "c.bin", Bytes(whole.begin() + 16, whole.end()));
  const std::string plain = fakes::ShellOutput(
      "openssl pkeyutl -decrypt -inkey " + (*keys_ / "key2048.pem") + " -in " + (data_ / "c.bin"));
  // The plaintext is the identity followed by 4 time bytes.
  ASSERT_EQ(plain.size(), identity.size() + 4);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + identity.size()), identity);
  uint32_t time = 0;
  // The time is assembled low byte first: bytes 10 00 00 00 give 16. The unsigned subtractions
  // below wrap, so the bound holds even when the counter wraps between before and after.
  for (int i = 0; i < 4; ++i)
    time |= static_cast<uint32_t>(static_cast<uint8_t>(plain[identity.size() + i])) << (8 * i);
  // Low 32 bits of 100 ns ticks: compare modulo 2^32.
  EXPECT_LE(time - before, after - before);
}

// Encoding the same identity twice must not give the same output.
TEST_F(IdentityEncoderTest, TwoEncodingsDiffer) {
  WriteBothKeys();
  EncodedIdentityInfo first, second;
  ASSERT_EQ(Encode(IdentityText({1, 2, 3}), first), oxa::kOk);
  ASSERT_EQ(Encode(IdentityText({1, 2, 3}), second), oxa::kOk);
  EXPECT_NE(std::string(first.encodedIdentity.data(), first.encodedIdentity.size()),
            std::string(second.encodedIdentity.data(), second.encodedIdentity.size()));
}

// With no file, both calls return kErrNotFound. A 4-byte file passes verification but holds no
// key. A valid file verifies, and flipping bit 0x40 of its middle byte makes both calls fail. The
// tracer must record both method names.
TEST_F(IdentityEncoderTest, KeysFileFailures) {
  EncodedIdentityInfo out;
  const std::string identity = IdentityText({1, 2, 3});
  // Missing file.
  EXPECT_EQ(Encode(identity, out), oxa::kErrNotFound);
  EXPECT_EQ(Verify(), oxa::kErrNotFound);

  // Four bytes: readable, but no key.
  WriteFile(KeysPath(), {1, 2, 3, 4});
  EXPECT_EQ(Verify(), oxa::kOk);
  EXPECT_EQ(Encode(identity, out), oxa::kErrNotFound);

  // A changed byte breaks the CRC.
  WriteBothKeys();
  EXPECT_EQ(Verify(), oxa::kOk);
  Bytes bytes = ReadFile(KeysPath());
  bytes[bytes.size() / 2] ^= 0x40;
  WriteFile(KeysPath(), bytes);
  EXPECT_EQ(Verify(), oxa::kErrUnspecifiedError);
  EXPECT_EQ(Encode(identity, out), oxa::kErrUnspecifiedError);
  EXPECT_TRUE(locator_.tracer()->Contains("VerifyKeysFile"));
  EXPECT_TRUE(locator_.tracer()->Contains("EncodeIdentityInfo"));
}

TEST_F(IdentityEncoderTest, IdentityThatDoesNotDecode) {
  WriteBothKeys();
  EncodedIdentityInfo out;
  // An empty text, a lone marker, a short body and a body with '#' are all refused with
  // kErrUnspecifiedError.
  for (const std::string text : {"", "*", "*abc", "*ab#="}) {
    EXPECT_EQ(Encode(text, out), oxa::kErrUnspecifiedError) << text;
  }
}

TEST_F(IdentityEncoderTest, LongestBlobThatDoesNotConvertEndsTheEncoding) {
  Bytes broken = ReadFile(*keys_ / "key2048.blob");
  broken.push_back(0);  // longer than the good key, and not a valid blob
  // Overwriting the first byte spoils the blob's header.
  broken[0] = 0x55;
  // Key 9's blob is the longest, so it is tried first. Its failure ends the encoding with no
  // fallback to key 7, and the output stays empty.
  WriteKeys({{7, ReadFile(*keys_ / "key1024.blob")}, {9, broken}});
  EncodedIdentityInfo out;
  EXPECT_EQ(Encode(IdentityText({1, 2, 3}), out), oxa::kErrUnspecifiedError);
  EXPECT_TRUE(out.encodedIdentity.empty());
}

TEST_F(IdentityEncoderTest, FactoryAnswersItsFacesOnly) {
  oxa::intrusive_ptr<oxa::IObjectFactory> factory;
  // An unknown class id returns kErrNotImplemented and leaves the factory null.
  EXPECT_EQ(updater::GetUpdaterClassObject(0x1234u, factory.Ref()), oxa::kErrNotImplemented);
  EXPECT_FALSE(factory);
  ASSERT_EQ(updater::GetUpdaterClassObject(updater::kClsidUpdateClientIdentityStringEncoder,
                                           factory.Ref()),
            oxa::kOk);
  // p starts non-null so the call's effect on it can be seen. The factory refuses QueryInterface
  // even for its own IObjectFactory id.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->QueryInterface(oxa::IObjectFactory::kIid, &p), oxa::kErrNotImplemented);
  // Interface id 0 and both of the encoder's faces all create an instance.
  for (oxa::iid_t iid : {0u, IUpdateClientIdentityStringEncoder2::kIid,
                         IUpdateClientIdentityStringEncoderKeysFileVerifier::kIid}) {
    oxa::intrusive_ptr<oxa::IObject> object;
    EXPECT_EQ(factory->CreateInstance(locator_.get(), iid, object.Ref()), oxa::kOk);
    EXPECT_TRUE(object);
  }
  p = reinterpret_cast<void*>(1);
  // An unknown interface id returns kErrInterfaceNotSupported and resets the out pointer to null.
  EXPECT_EQ(factory->CreateInstance(locator_.get(), 0x12345678u, &p),
            oxa::kErrInterfaceNotSupported);
  EXPECT_EQ(p, nullptr);
  // Without a crypto provider the construction fails with the lookup's code.
  fakes::FrameworkLocator bare;
  p = nullptr;
  // A bare framework locator has no crypto provider registered.
  EXPECT_TRUE(oxa::Failed(factory->CreateInstance(bare.get(), 0, &p)));
  EXPECT_EQ(p, nullptr);
}

}  // namespace
