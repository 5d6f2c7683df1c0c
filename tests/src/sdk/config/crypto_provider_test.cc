// The crypto provider against keys and ciphertexts of the openssl command.
#include "zemsdk/config/crypto_provider.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fakes/framework_services.h"
#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "oxa/exceptions.h"
#include "zemsdk/utils/crypto.h"

namespace {

using namespace crypto_services;
using namespace crypto_services::encryption;
using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return bytes;
}

// One 2048-bit key pair made by openssl for the whole suite: the private
// key, its public key as PEM and as a PUBLICKEYBLOB.
class CryptoProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fakes::TempDir();
    fakes::ShellOutput(
        "cd " + dir_->path() +
        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem"
        " 2>/dev/null && openssl rsa -in key.pem -pubout -out pub.pem 2>/dev/null"
        " && openssl rsa -in key.pem -pubout -outform MSBLOB -out pub.blob 2>/dev/null");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    zemsdk::utils::InitCryptoLibrary();
    ASSERT_EQ(zemsdk::CreateCryptoProvider(locator_.get(), provider_.Ref()), oxa::kOk);
    ASSERT_EQ(provider_->CreateKeyFactory(kAlgorithmRsa, keys_.Ref()), oxa::kOk);
  }
  static std::string Path(const char* name) { return *dir_ / name; }

  oxa::intrusive_ptr<IKey> Key(const Bytes& data, int32_t format) {
    oxa::intrusive_ptr<IKey> key;
    EXPECT_EQ(
        keys_->CreateKey(data.data(), static_cast<uint32_t>(data.size()), format, 5, key.Ref()),
        oxa::kOk);
    return key;
  }
  oxa::intrusive_ptr<ICipher> Cipher(IKey* key, int32_t operation, int32_t padding,
                                     int32_t algorithm = kAlgorithmRsa) {
    oxa::intrusive_ptr<ICipherFactory> factory;
    EXPECT_EQ(provider_->CreateCipherFactory(algorithm, 0, padding, factory.Ref()), oxa::kOk);
    oxa::intrusive_ptr<ICipher> cipher;
    EXPECT_EQ(factory->CreateCipher(operation, key, cipher.Ref()), oxa::kOk);
    return cipher;
  }
  static Bytes Run(ICipher* cipher, const Bytes& input, oxa::result_t expected = oxa::kOk) {
    oxa::types::byte_vector_t out;
    EXPECT_EQ(cipher->Process(input.data(), static_cast<uint32_t>(input.size()), false, &out),
              expected);
    return Bytes(out.begin(), out.end());
  }
  // The message of the exception Process throws for `input`.
  static std::string Failure(ICipher* cipher, const Bytes& input) {
    try {
      Run(cipher, input);
    } catch (const zemsdk::RSAWrapperException& e) {
      return e.what();
    }
    return "";
  }
  // What `openssl pkeyutl -decrypt` makes of `ciphertext`.
  static Bytes OpensslDecrypt(const Bytes& ciphertext, const std::string& options = "") {
    WriteFile(Path("ct.bin"), ciphertext.data(), ciphertext.size());
    fakes::ShellOutput("openssl pkeyutl -decrypt -inkey " + Path("key.pem") + " -in " +
                       Path("ct.bin") + " -out " + Path("pt.bin") + " " + options);
    return ReadFile(Path("pt.bin"));
  }

  static fakes::TempDir* dir_;
  fakes::FrameworkLocator locator_;
  oxa::intrusive_ptr<ICryptoProvider> provider_;
  oxa::intrusive_ptr<IKeyFactory> keys_;
};

fakes::TempDir* CryptoProviderTest::dir_ = nullptr;

TEST_F(CryptoProviderTest, BlobKeyImportsAsTheSamePem) {
  auto key = Key(ReadFile(Path("pub.blob")), kKeyFormatPublicKeyBlob);
  ASSERT_NE(key, nullptr);
  oxa::intrusive_ptr<zemsdk::IKeyData> data;
  ASSERT_EQ(key->QueryInterface(zemsdk::IKeyData::kIid, data.Ref()), oxa::kOk);
  Bytes pem;
  ASSERT_EQ(data->GetKeyData(&pem), oxa::kOk);
  EXPECT_EQ(pem, ReadFile(Path("pub.pem")));
  int32_t value = 0;
  ASSERT_EQ(key->GetKeyLength(&value), oxa::kOk);
  EXPECT_EQ(value, static_cast<int32_t>(pem.size() * 8));  // the PEM text, not the modulus
  ASSERT_EQ(key->GetAlgorithm(&value), oxa::kOk);
  EXPECT_EQ(value, kAlgorithmRsa);
  ASSERT_EQ(key->GetUsage(&value), oxa::kOk);
  EXPECT_EQ(value, 5);
  const std::string pemText(pem.begin(), pem.end());
  EXPECT_EQ(zemsdk::RSAWrapper::GetPublicKeySize(pemText.data(), pemText.size()), 256);
  EXPECT_EQ(zemsdk::RSAWrapper::GetPublicKeySize("x", 1), -1);
}

TEST_F(CryptoProviderTest, Pkcs1EncryptionUpToTheLargestPlaintext) {
  auto cipher = Cipher(Key(ReadFile(Path("pub.blob")), kKeyFormatPublicKeyBlob).get(),
                       kOperationEncrypt, kPaddingPkcs1);
  for (size_t size : {size_t{1}, size_t{245}}) {
    const Bytes ciphertext = Run(cipher.get(), Pattern(size));
    EXPECT_EQ(ciphertext.size(), 256u);
    EXPECT_EQ(OpensslDecrypt(ciphertext), Pattern(size)) << size;
  }
  EXPECT_EQ(
      Failure(cipher.get(), Pattern(246)).rfind("Failed to encrypt data with public key: ", 0), 0u);
  EXPECT_EQ(Failure(cipher.get(), Pattern(257))
                .rfind("Failed to encrypt: data length can'be more then public key length ", 0),
            0u);
  EXPECT_EQ(Failure(cipher.get(), Pattern(257)).back(), '\n');
}

TEST_F(CryptoProviderTest, UnpaddedDataIsExactlyTheModulus) {
  auto cipher =
      Cipher(Key(ReadFile(Path("pub.pem")), kKeyFormatPem).get(), kOperationEncrypt, kPaddingNone);
  Bytes block = Pattern(256);
  block[0] = 0;  // below the modulus
  EXPECT_EQ(OpensslDecrypt(Run(cipher.get(), block), "-pkeyopt rsa_padding_mode:none"), block);
  EXPECT_EQ(
      Failure(cipher.get(), Pattern(255)).rfind("Failed to encrypt data with public key: ", 0), 0u);
}

TEST_F(CryptoProviderTest, DecryptsWhatOpensslEncryptedAndAppends) {
  const Bytes message = Pattern(100);
  WriteFile(Path("msg.bin"), message.data(), message.size());
  fakes::ShellOutput("openssl pkeyutl -encrypt -pubin -inkey " + Path("pub.pem") + " -in " +
                     Path("msg.bin") + " -out " + Path("enc.bin"));
  const Bytes ciphertext = ReadFile(Path("enc.bin"));
  auto cipher =
      Cipher(Key(ReadFile(Path("key.pem")), kKeyFormatPem).get(), kOperationDecrypt, kPaddingPkcs1);
  oxa::types::byte_vector_t out;
  out.push_back(0xEE);
  ASSERT_EQ(
      cipher->Process(ciphertext.data(), static_cast<uint32_t>(ciphertext.size()), true, &out),
      oxa::kOk);
  Bytes expected{0xEE};
  expected.insert(expected.end(), message.begin(), message.end());
  EXPECT_EQ(Bytes(out.begin(), out.end()), expected);
  EXPECT_EQ(Run(cipher.get(), ciphertext), message);  // without the flag the output starts empty
  EXPECT_EQ(
      Failure(cipher.get(), Pattern(256)).rfind("Failed to decrypt data with private key: ", 0),
      0u);
  // A public key cannot decrypt.
  auto wrong =
      Cipher(Key(ReadFile(Path("pub.pem")), kKeyFormatPem).get(), kOperationDecrypt, kPaddingPkcs1);
  EXPECT_EQ(Failure(wrong.get(), ciphertext).rfind("Failed to create RSA key: ", 0), 0u);
}

TEST_F(CryptoProviderTest, RefusedCodesAndKeys) {
  const Bytes pem = ReadFile(Path("pub.pem"));
  oxa::intrusive_ptr<IKey> key;
  EXPECT_EQ(keys_->CreateKey(pem.data(), static_cast<uint32_t>(pem.size()), 2, 0, key.Ref()),
            oxa::kErrNotSupported);
  EXPECT_EQ(key, nullptr);
  const Bytes junk = Pattern(40);
  try {
    static_cast<void>(keys_->CreateKey(junk.data(), 40, kKeyFormatPublicKeyBlob, 0, key.Ref()));
    ADD_FAILURE() << "a junk blob converted";
  } catch (const zemsdk::RSAWrapperException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to convert key to PEM ", 0), 0u);
  }
  key = Key(pem, kKeyFormatPem);
  const Bytes input = Pattern(10);
  struct Case {
    int32_t algorithm, padding, operation;
    oxa::result_t expected;
  };
  for (const Case& c : {Case{2, kPaddingPkcs1, kOperationEncrypt, oxa::kErrNotImplemented},
                        Case{kAlgorithmRsa, 1, kOperationEncrypt, oxa::kErrNotImplemented},
                        Case{kAlgorithmRsa, kPaddingPkcs1, 3, oxa::kErrNotSupported}}) {
    auto cipher = Cipher(key.get(), c.operation, c.padding, c.algorithm);
    EXPECT_TRUE(Run(cipher.get(), input, c.expected).empty());
  }
  auto cipher = Cipher(key.get(), kOperationEncrypt, kPaddingPkcs1);
  EXPECT_EQ(cipher->SetInitVector(input.data(), 10), oxa::kErrNotSupported);
  uint32_t pending = 9;
  EXPECT_EQ(cipher->GetPendingSize(&pending), oxa::kOk);
  EXPECT_EQ(pending, 0u);
  // Without key data the check fails.
  auto keyless = Cipher(nullptr, kOperationEncrypt, kPaddingPkcs1);
  EXPECT_THROW(Run(keyless.get(), input), oxa::CheckResultFailedException);
}

}  // namespace
