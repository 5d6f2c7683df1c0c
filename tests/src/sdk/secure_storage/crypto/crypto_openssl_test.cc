/*
 * Checks the OpenSSL-backed provider against published vectors and the openssl command-line tool.
 * It covers AES-256-CBC with PKCS#7 padding, HMAC-SHA-256, SHA-256, random bytes and PBKDF2 key
 * derivation. The fixture takes its provider from GetCryptoOpenSSLInstance. Encrypt and TryDecrypt
 * work in place on a Buffer: encryption grows it by the padding and a successful decryption
 * shrinks it back. Failures are checked by exception type and, where the text is fixed, by the
 * exact what() message.
 */
#include "hux/crypto/crypto_openssl.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "fakes/shell_command.h"
#include "hux/crypto/crypto_key.h"
#include "test_util.h"

namespace hux {
namespace crypto {
namespace {

using fakes::ShellOutput;
using hux_crypto_test::FromHex;
using hux_crypto_test::FromText;
using hux_crypto_test::ToHex;

// CryptoKey256 throws for any length other than 32 bytes (see the 31, 33 and 0 cases below), so
// the hex must be exactly 64 digits.
std::shared_ptr<IKey> KeyFromHex(const std::string& hex) {
  return std::make_shared<CryptoKey256>(FromHex(hex));
}

class CryptoOpenSSLTest : public ::testing::Test {
 protected:
  // Held in a shared_ptr because DeriveKey throws std::bad_weak_ptr on an instance that no
  // shared_ptr owns (last test).
  std::shared_ptr<CryptoOpenSSL> crypto_ = GetCryptoOpenSSLInstance();
};

// NIST SP 800-38A, F.2.5 (CBC-AES256.Encrypt) and F.2.6 (Decrypt).
constexpr char kNistKey[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
constexpr char kNistIv[] = "000102030405060708090a0b0c0d0e0f";
constexpr char kNistPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
constexpr char kNistCipher[] =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";

// The 64-byte NIST plaintext is a whole number of blocks, so PKCS#7 adds a full 16-byte block: 64
// + 16 = 80. Only the first 64 bytes are compared because the published vector has no padding. The
// decryption then checks that the padding block is stripped again.
TEST_F(CryptoOpenSSLTest, AesCbcMatchesNistVectorsAndRoundTrips) {
  const auto key = KeyFromHex(kNistKey);
  const Buffer iv = FromHex(kNistIv);
  Buffer data = FromHex(kNistPlain);
  crypto_->Encrypt(key, iv, data);
  // Four NIST blocks, then one whole block of PKCS#7 padding.
  ASSERT_EQ(data.size(), 80u);
  EXPECT_EQ(ToHex(Buffer(data.begin(), data.begin() + 64)), kNistCipher);

  ASSERT_TRUE(crypto_->TryDecrypt(key, iv, data));
  EXPECT_EQ(ToHex(data), kNistPlain);
}

// The cases trace the padded length size/16*16 + 16, which openssl enc also produces by default: 0
// -> 16, 15 -> 16, 16 -> 32, 1008 and 1009 -> 1024.
TEST_F(CryptoOpenSSLTest, CiphertextEqualsOpensslEnc) {
  char dirTemplate[] = "/tmp/hux_crypto_XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const auto key = KeyFromHex(kNistKey);
  const Buffer iv = FromHex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
  struct Case {
    std::size_t plain;
    std::size_t cipher;
  };
  for (const Case c : {Case{0, 16}, Case{1, 16}, Case{15, 16}, Case{16, 32}, Case{1008, 1024},
                       Case{1009, 1024}}) {
    SCOPED_TRACE(c.plain);
    Buffer data(c.plain);
    // The pattern i*7+3, truncated to a byte, is not constant, so a wrong block order or offset
    // changes the ciphertext.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    const std::string in = dir + "/plain.bin";
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // od prints the file's bytes as lowercase hex and tr removes the spaces and newlines, giving
    // the same string ToHex builds.
    const std::string reference =
        ShellOutput("openssl enc -aes-256-cbc -K " + std::string(kNistKey) + " -iv " + ToHex(iv) +
                    " -in " + in + " | od -An -v -tx1 | tr -d ' \\n'");
    Buffer plain = data;
    crypto_->Encrypt(key, iv, data);
    EXPECT_EQ(data.size(), c.cipher);
    EXPECT_EQ(ToHex(data), reference);
    ASSERT_TRUE(crypto_->TryDecrypt(key, iv, data));
    EXPECT_EQ(data, plain);
    unlink(in.c_str());
  }
  rmdir(dir.c_str());
}

// Each case must make TryDecrypt return false rather than throw. 1000 bytes is not a multiple of
// the 16-byte block, the empty buffer holds no block, and the wrong key and the flipped last byte
// leave whole blocks that must still be refused.
TEST_F(CryptoOpenSSLTest, TryDecryptRefusesBadInput) {
  const auto key = KeyFromHex(kNistKey);
  const auto otherKey = KeyFromHex(std::string(64, '1'));
  const Buffer iv(16, 0x5a);
  Buffer cipher(1008, 0x42);
  crypto_->Encrypt(key, iv, cipher);
  ASSERT_EQ(cipher.size(), 1024u);

  Buffer wrongKey = cipher;
  EXPECT_FALSE(crypto_->TryDecrypt(otherKey, iv, wrongKey));
  Buffer offGrid(cipher.begin(), cipher.begin() + 1000);
  EXPECT_FALSE(crypto_->TryDecrypt(key, iv, offGrid));
  Buffer empty;
  EXPECT_FALSE(crypto_->TryDecrypt(key, iv, empty));
  Buffer damaged = cipher;
  damaged.back() ^= 0x01;  // last block carries the padding
  EXPECT_FALSE(crypto_->TryDecrypt(key, iv, damaged));
}

// RFC 4231, test cases 1 to 4, 6 and 7 (HMAC-SHA-256).
TEST_F(CryptoOpenSSLTest, HmacMatchesRfc4231) {
  struct Case {
    Buffer key;
    Buffer data;
    const char* mac;
  };
  // The 131-byte keys are longer than the 64-byte SHA-256 block, so they cover keys that HMAC
  // hashes before use.
  const Case cases[] = {
      {Buffer(20, 0x0b), FromText("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {FromText("Jefe"), FromText("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Buffer(20, 0xaa), Buffer(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Buffer(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {Buffer(131, 0xaa), FromText("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Buffer(131, 0xaa),
       FromText("This is a test using a larger than block-size key and a larger than block-size "
                "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToHex(crypto_->CalculateHmacByPlainTextKey(c.key, c.data)), c.mac);
  }
  // The key-object form keys with the key's 32 bytes.
  const Buffer raw(32, 0x11);
  EXPECT_EQ(crypto_->CalculateHmac(std::make_shared<CryptoKey256>(raw), FromText("x")),
            crypto_->CalculateHmacByPlainTextKey(raw, FromText("x")));
}

// Random must return the requested length, differ between two calls (equal 16-byte draws have a
// 2^-128 chance) and allow a length of 0.
TEST_F(CryptoOpenSSLTest, HashRandomAndKeyErrors) {
  EXPECT_EQ(ToHex(crypto_->Hash(Buffer())),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ToHex(crypto_->Hash(FromText("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const Buffer r1 = crypto_->Random(16);
  const Buffer r2 = crypto_->Random(16);
  EXPECT_EQ(r1.size(), 16u);
  EXPECT_NE(r1, r2);
  EXPECT_TRUE(crypto_->Random(0).empty());

  // A key type other than CryptoKey256. Both it and an empty pointer must make the key lookup
  // throw, and the test checks the exact message on the HMAC path.
  class OtherKey : public IKey {};
  const Buffer data(16, 1);
  const Buffer iv(16, 0);
  for (const std::shared_ptr<IKey>& bad :
       {std::shared_ptr<IKey>(), std::shared_ptr<IKey>(std::make_shared<OtherKey>())}) {
    try {
      static_cast<void>(crypto_->CalculateHmac(bad, data));
      FAIL() << "no exception";
    } catch (const HuxCryptoException& e) {
      EXPECT_STREQ(e.what(), "GetCryptoKeyBuffer() bad cast");
    }
    Buffer copy = data;
    EXPECT_THROW(crypto_->Encrypt(bad, iv, copy), HuxCryptoException);
  }

  // 31 and 33 bracket the required 32 bytes, and 0 checks the empty buffer.
  for (std::size_t n : {31u, 33u, 0u}) {
    try {
      CryptoKey256 key{Buffer(n, 1)};
      FAIL() << "no exception for " << n;
    } catch (const HuxCryptoException& e) {
      EXPECT_STREQ(e.what(), "CryptoKey256::CryptoKey256() invalid argument");
    }
  }
}

TEST_F(CryptoOpenSSLTest, DeriveKeyIsPbkdf2HmacSha256) {
  const Buffer salt = FromText("salt");
  const auto key = crypto_->DeriveKey("passwd", salt, 1);
  // RFC 7914 section 11, first 32 bytes.
  EXPECT_EQ(ToHex(GetCryptoKeyBuffer(key)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");

  // An empty password fails inside the HMAC call, and the exception carries that method's message,
  // not one naming DeriveKey.
  try {
    static_cast<void>(crypto_->DeriveKey("", salt, 1));
    FAIL() << "no exception";
  } catch (const HuxCryptoException& e) {
    EXPECT_STREQ(e.what(), "CryptoOpenSSL::CalculateHmacByPlainTextKey() failed");
  }

  // DeriveKey needs the object to be owned by a shared_ptr, so a stack instance makes it throw
  // std::bad_weak_ptr.
  CryptoOpenSSL unowned;
  EXPECT_THROW(static_cast<void>(unowned.DeriveKey("passwd", salt, 1)), std::bad_weak_ptr);
}

}  // namespace
}  // namespace crypto
}  // namespace hux
