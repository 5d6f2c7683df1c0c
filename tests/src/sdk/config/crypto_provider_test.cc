// The crypto provider against keys and ciphertexts of the openssl command.
#include "zemsdk/config/crypto_provider.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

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

// A missing file yields an empty vector, because the stream produces no bytes.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Binary mode writes the bytes without newline translation.
void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Byte i is i*7+1 modulo 256: 1, 8, 15, 22, and at i=37 it wraps to 4. The first byte is never
// zero.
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
    // One command makes the private key, its PEM public key and the same public key in MSBLOB
    // form. Each step runs only if the one before succeeded, and stderr is discarded.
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
  // Each test gets its own provider and RSA key factory. A failed ASSERT here ends the test before
  // its body runs.
  void SetUp() override {
    zemsdk::utils::InitCryptoLibrary();
    ASSERT_EQ(zemsdk::CreateCryptoProvider(locator_.get(), provider_.Ref()), oxa::kOk);
    ASSERT_EQ(provider_->CreateKeyFactory(kAlgorithmRsa, keys_.Ref()), oxa::kOk);
  }
  static std::string Path(const char* name) { return *dir_ / name; }

  // Every key made here gets usage 5, which BlobKeyImportsAsTheSamePem reads back. A failed EXPECT
  // does not stop the test, so the key may come back null.
  oxa::intrusive_ptr<IKey> Key(const Bytes& data, int32_t format) {
    oxa::intrusive_ptr<IKey> key;
    EXPECT_EQ(
        keys_->CreateKey(data.data(), static_cast<uint32_t>(data.size()), format, 5, key.Ref()),
        oxa::kOk);
    return key;
  }
  // The second factory argument is always 0 here. The algorithm defaults to RSA, and
  // RefusedCodesAndKeys overrides it.
  oxa::intrusive_ptr<ICipher> Cipher(IKey* key, int32_t operation, int32_t padding,
                                     int32_t algorithm = kAlgorithmRsa) {
    oxa::intrusive_ptr<ICipherFactory> factory;
    EXPECT_EQ(provider_->CreateCipherFactory(algorithm, 0, padding, factory.Ref()), oxa::kOk);
    oxa::intrusive_ptr<ICipher> cipher;
    EXPECT_EQ(factory->CreateCipher(operation, key, cipher.Ref()), oxa::kOk);
    return cipher;
  }
  // The append flag is false, so the output starts empty. expected lets a test check a non-ok code
  // and still see the output.
  static Bytes Run(ICipher* cipher, const Bytes& input, oxa::result_t expected = oxa::kOk) {
    oxa::types::byte_vector_t out;
    EXPECT_EQ(cipher->Process(input.data(), static_cast<uint32_t>(input.size()), false, &out),
              expected);
    return Bytes(out.begin(), out.end());
  }
  // The message of the exception Process throws for `input`.
  static std::string Failure(ICipher* cipher, const Bytes& input) {
    // Only RSAWrapperException is caught; any other exception, such as the check failure in
    // RefusedCodesAndKeys, propagates.
    try {
      Run(cipher, input);
    } catch (const zemsdk::RSAWrapperException& e) {
      return e.what();
    }
    return "";
  }
  // What `openssl pkeyutl -decrypt` makes of `ciphertext`.
  static Bytes OpensslDecrypt(const Bytes& ciphertext, const std::string& options = "") {
    // ct.bin and pt.bin have fixed names in the shared directory, so each call overwrites the
    // previous call's files.
    WriteFile(Path("ct.bin"), ciphertext.data(), ciphertext.size());
    fakes::ShellOutput("openssl pkeyutl -decrypt -inkey " + Path("key.pem") + " -in " +
                       Path("ct.bin") + " -out " + Path("pt.bin") + " " + options);
    return ReadFile(Path("pt.bin"));
  }

  static fakes::TempDir* dir_;
  fakes::FrameworkLocator locator_;
  // provider_ and keys_ are recreated in every SetUp.
  oxa::intrusive_ptr<ICryptoProvider> provider_;
  oxa::intrusive_ptr<IKeyFactory> keys_;
};

fakes::TempDir* CryptoProviderTest::dir_ = nullptr;

// A PEM public key with modulus `n` (big-endian bytes) and exponent `e`, built
// without OpenSSL's key generation, which would never make a weak one.
Bytes PublicPem(const Bytes& n, unsigned long e) {
  BIGNUM* bn_n = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* bn_e = BN_new();
  BN_set_word(bn_e, e);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  Bytes pem;
  if (EVP_PKEY_fromdata_init(ctx) == 1 &&
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* text = nullptr;
    // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied before BIO_free.
    const long size = BIO_get_mem_data(bio, &text);
    pem.assign(text, text + size);
    BIO_free(bio);
  }
  // EVP_PKEY_free accepts null, which covers the case where fromdata failed.
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_e);
  BN_free(bn_n);
  return pem;
}

// The 2048-bit modulus of the suite's key.
Bytes SuiteModulus(const std::string& pem_path) {
  const Bytes pem = ReadFile(pem_path);
  // The memory BIO reads directly from pem, which stays alive until after BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  // BN_num_bytes gives the minimal big-endian length. For a 2048-bit modulus with its top bit set
  // that is 256, which the caller asserts.
  Bytes out(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  BN_free(n);
  EVP_PKEY_free(key);
  BIO_free(bio);
  return out;
}

TEST_F(CryptoProviderTest, WeakPublicKeysAreRefusedNotUsed) {
  const Bytes n = SuiteModulus(Path("pub.pem"));
  ASSERT_EQ(n.size(), 256u);
  const Bytes short_n(n.begin(), n.begin() + 64);  // 512 bits, odd is not needed to encrypt
  struct Case {
    const char* what;
    Bytes modulus;
    unsigned long exponent;
    bool refused;
  };
  // Exponent 65537 is the control case, so a refusal in the other cases comes from the weak value
  // and not from PublicPem.
  const Case cases[] = {
      {"exponent 65537", n, 65537, false},  {"exponent 1", n, 1, true},
      {"exponent 0", n, 0, true},           {"even exponent", n, 65536, true},
      {"512-bit modulus", short_n, 65537, true},
  };
  for (const Case& c : cases) {
    const Bytes pem = PublicPem(c.modulus, c.exponent);
    ASSERT_FALSE(pem.empty()) << c.what;
    // The key and the cipher are created even for weak values; the refusal appears only when
    // Process builds the RSA key.
    auto cipher = Cipher(Key(pem, kKeyFormatPem).get(), kOperationEncrypt, kPaddingPkcs1);
    const std::string failure = Failure(cipher.get(), Pattern(20));
    if (c.refused) {
      EXPECT_EQ(failure.rfind("Failed to create RSA key: ", 0), 0u) << c.what << ": " << failure;
      const std::string text(pem.begin(), pem.end());
      // GetPublicKeySize refuses the same keys and returns -1 for them.
      EXPECT_EQ(zemsdk::RSAWrapper::GetPublicKeySize(text.data(), text.size()), -1) << c.what;
    } else {
      EXPECT_EQ(failure, "") << c.what;
    }
  }
}

TEST_F(CryptoProviderTest, BlobKeyImportsAsTheSamePem) {
  // A key imported from MSBLOB keeps PEM text as its key data, byte for byte equal to openssl's
  // -pubout output.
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
  // Unlike GetKeyLength, this is the modulus length in bytes.
  EXPECT_EQ(zemsdk::RSAWrapper::GetPublicKeySize(pemText.data(), pemText.size()), 256);
  // Text that is not PEM gives -1 instead of an exception.
  EXPECT_EQ(zemsdk::RSAWrapper::GetPublicKeySize("x", 1), -1);
}

TEST_F(CryptoProviderTest, Pkcs1EncryptionUpToTheLargestPlaintext) {
  auto cipher = Cipher(Key(ReadFile(Path("pub.blob")), kKeyFormatPublicKeyBlob).get(),
                       kOperationEncrypt, kPaddingPkcs1);
  // PKCS#1 v1.5 padding needs at least 11 bytes, so a 256-byte modulus leaves 256 − 11 = 245
  // bytes, the largest plaintext that fits.
  for (size_t size : {size_t{1}, size_t{245}}) {
    const Bytes ciphertext = Run(cipher.get(), Pattern(size));
    // Every ciphertext has exactly the modulus size.
    EXPECT_EQ(ciphertext.size(), 256u);
    EXPECT_EQ(OpensslDecrypt(ciphertext), Pattern(size)) << size;
  }
  // 246 bytes pass the wrapper's length check against the 256-byte key, but the encryption call
  // itself fails.
  EXPECT_EQ(
      Failure(cipher.get(), Pattern(246)).rfind("Failed to encrypt data with public key: ", 0), 0u);
  // Only input longer than the key length triggers the wrapper's own length check, which has its
  // own message.
  EXPECT_EQ(Failure(cipher.get(), Pattern(257))
                .rfind("Failed to encrypt: data length can'be more then public key length ", 0),
            0u);
  // That message ends with a line break.
  EXPECT_EQ(Failure(cipher.get(), Pattern(257)).back(), '\n');
}

TEST_F(CryptoProviderTest, UnpaddedDataIsExactlyTheModulus) {
  auto cipher =
      Cipher(Key(ReadFile(Path("pub.pem")), kKeyFormatPem).get(), kOperationEncrypt, kPaddingNone);
  // The block is the same size as the modulus.
  Bytes block = Pattern(256);
  block[0] = 0;  // below the modulus
  // With padding mode none, openssl returns the block unchanged, including its leading zero.
  EXPECT_EQ(OpensslDecrypt(Run(cipher.get(), block), "-pkeyopt rsa_padding_mode:none"), block);
  // Without padding the input must fill the modulus exactly, so 255 bytes are refused.
  EXPECT_EQ(
      Failure(cipher.get(), Pattern(255)).rfind("Failed to encrypt data with public key: ", 0), 0u);
}

TEST_F(CryptoProviderTest, DecryptsWhatOpensslEncryptedAndAppends) {
  const Bytes message = Pattern(100);
  WriteFile(Path("msg.bin"), message.data(), message.size());
  // pkeyutl uses PKCS#1 v1.5 padding for RSA by default, which matches kPaddingPkcs1.
  fakes::ShellOutput("openssl pkeyutl -encrypt -pubin -inkey " + Path("pub.pem") + " -in " +
                     Path("msg.bin") + " -out " + Path("enc.bin"));
  const Bytes ciphertext = ReadFile(Path("enc.bin"));
  auto cipher =
      Cipher(Key(ReadFile(Path("key.pem")), kKeyFormatPem).get(), kOperationDecrypt, kPaddingPkcs1);
  oxa::types::byte_vector_t out;
  // This marker byte must survive, because the append flag below is true.
  out.push_back(0xEE);
  ASSERT_EQ(
      cipher->Process(ciphertext.data(), static_cast<uint32_t>(ciphertext.size()), true, &out),
      oxa::kOk);
  Bytes expected{0xEE};
  expected.insert(expected.end(), message.begin(), message.end());
  EXPECT_EQ(Bytes(out.begin(), out.end()), expected);
  EXPECT_EQ(Run(cipher.get(), ciphertext), message);  // without the flag the output starts empty
  // Pattern bytes are not a valid ciphertext, so decryption fails.
  EXPECT_EQ(
      Failure(cipher.get(), Pattern(256)).rfind("Failed to decrypt data with private key: ", 0),
      0u);
  // A public key cannot decrypt.
  auto wrong =
      Cipher(Key(ReadFile(Path("pub.pem")), kKeyFormatPem).get(), kOperationDecrypt, kPaddingPkcs1);
  // A public key cannot act as the private key, so building the RSA key is refused.
  EXPECT_EQ(Failure(wrong.get(), ciphertext).rfind("Failed to create RSA key: ", 0), 0u);
}

TEST_F(CryptoProviderTest, RefusedCodesAndKeys) {
  const Bytes pem = ReadFile(Path("pub.pem"));
  oxa::intrusive_ptr<IKey> key;
  // For an unsupported format value the factory returns a code and leaves key null.
  EXPECT_EQ(keys_->CreateKey(pem.data(), static_cast<uint32_t>(pem.size()), 2, 0, key.Ref()),
            oxa::kErrNotSupported);
  EXPECT_EQ(key, nullptr);
  const Bytes junk = Pattern(40);
  try {
    // A bad blob throws instead of returning a code. ADD_FAILURE reports the case where the
    // conversion went through.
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
  // Each cipher is created successfully. Process reports kErrNotImplemented for the unsupported
  // algorithm or padding and kErrNotSupported for the unknown operation, with empty output each
  // time.
  for (const Case& c : {Case{2, kPaddingPkcs1, kOperationEncrypt, oxa::kErrNotImplemented},
                        Case{kAlgorithmRsa, 1, kOperationEncrypt, oxa::kErrNotImplemented},
                        Case{kAlgorithmRsa, kPaddingPkcs1, 3, oxa::kErrNotSupported}}) {
    auto cipher = Cipher(key.get(), c.operation, c.padding, c.algorithm);
    EXPECT_TRUE(Run(cipher.get(), input, c.expected).empty());
  }
  auto cipher = Cipher(key.get(), kOperationEncrypt, kPaddingPkcs1);
  // An RSA cipher takes no initialisation vector.
  EXPECT_EQ(cipher->SetInitVector(input.data(), 10), oxa::kErrNotSupported);
  // pending starts at 9 so the test can see it overwritten with 0, meaning nothing is buffered
  // between calls.
  uint32_t pending = 9;
  EXPECT_EQ(cipher->GetPendingSize(&pending), oxa::kOk);
  EXPECT_EQ(pending, 0u);
  // Without key data the check fails.
  auto keyless = Cipher(nullptr, kOperationEncrypt, kPaddingPkcs1);
  EXPECT_THROW(Run(keyless.get(), input), oxa::CheckResultFailedException);
}

}  // namespace
