/*
 * Exercises the crypto helpers: Base64 encoding and decoding, restarting the library, MD5 digests,
 * and checking signatures over a whole stream and piece by piece. The Signatures fixture makes a
 * fresh P-256 key per test and keeps its public half as PEM text. It signs messages with the
 * private half through OpenSSL, so the verifier is checked against signatures it did not make
 * itself.
 */
#include "zemsdk/utils/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <sstream>

namespace zemsdk {
namespace utils {
namespace {

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {{"f", "Zg=="},     {"fo", "Zm8="},         {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    EXPECT_EQ(Base64Decode(c.encoded), c.plain);
  }
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Decode(""), "");
  // Four characters carry three bytes, less one for each of the two pad characters, so "Zg=="
  // decodes to 1 byte.
  EXPECT_EQ(Base64DecodedLength("Zg=="), 1u);
  EXPECT_EQ(Base64DecodedLength(""), 0u);
  std::string big(3000, '\xAB');
  std::string enc = Base64Encode(big);
  // 3000 bytes encode to 4000 characters on a single line, and that line still decodes back.
  EXPECT_EQ(enc.find('\n'), std::string::npos);
  EXPECT_EQ(Base64Decode(enc), big);
}

TEST(Base64, InvalidTextIsRefused) {
  // These cover a bad character, padding inside the text, a length that is not a multiple of four,
  // too much padding, a line break and leading padding. Each decodes to the empty string.
  for (const char* bad : {"Zm9v!", "Zm=v", "Zm9", "Z===", "Zm9v\nYmFy", "=Zm9"}) {
    EXPECT_EQ(Base64Decode(bad), "") << bad;
  }
}

// The library can be shut down and set up again within one process.
TEST(CryptoLibrary, ShutdownThenInitAgain) {
  InitCryptoLibrary();
  ShutdownCryptoLibrary();
  ShutdownCryptoLibrary();  // a second shutdown does nothing
  InitCryptoLibrary();
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, KnownDigests) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

// Signs with a fresh P-256 key and checks the verifier against it.
class Signatures : public ::testing::Test {
 protected:
  void SetUp() override {
    InitCryptoLibrary();
    key_.reset(EVP_EC_gen("P-256"));
    ASSERT_TRUE(key_);
    BIO* bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PUBKEY(bio, key_.get()), 1);
    char* data = nullptr;
    // The memory BIO owns the bytes it points to, so they are copied out before BIO_free.
    long n = BIO_get_mem_data(bio, &data);
    pem_.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
  }
  std::string Sign(const std::string& message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_.get());
    size_t length = 0;
    // The first call, with no buffer, only reports the largest signature size. The second writes
    // the signature and shrinks length to the bytes actually used.
    EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    std::string sig(length, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(&sig[0]), &length,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    sig.resize(length);
    EVP_MD_CTX_free(ctx);
    // The signature is returned as Base64 text, the form VerifySignature and Finish take.
    return Base64Encode(sig);
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  std::string pem_;
};

TEST_F(Signatures, StreamVerificationRewinds) {
  std::string message(5000, 'm');  // several 1024-byte chunks and a short last one
  std::string sig = Sign(message);
  std::istringstream stream(message);
  EXPECT_TRUE(VerifySignature(sig, stream, pem_.c_str()));
  // After reading the stream, the verifier seeks it back to its start.
  EXPECT_EQ(stream.tellg(), 0);
  std::istringstream tampered(message + "x");
  EXPECT_FALSE(VerifySignature(sig, tampered, pem_.c_str()));
  std::istringstream again(message);
  EXPECT_FALSE(VerifySignature(sig, again, "not a key"));
}

TEST_F(Signatures, IncrementalVerifier) {
  std::string sig = Sign("hello world");
  SignatureVerifier v;
  ASSERT_TRUE(v.Begin(pem_.c_str()));
  EXPECT_TRUE(v.pending());
  EXPECT_TRUE(v.Update("hello ", 6));
  EXPECT_TRUE(v.Update("", 0));
  EXPECT_TRUE(v.Update("world", 5));
  EXPECT_TRUE(v.Finish(sig.c_str()));
  EXPECT_FALSE(v.pending());
  ASSERT_TRUE(v.Begin(pem_.c_str()));
  EXPECT_TRUE(v.Update("hello", 5));
  // A failed Finish leaves the verifier pending.
  EXPECT_FALSE(v.Finish(sig.c_str()));
  EXPECT_TRUE(v.pending());
  EXPECT_THROW(v.Finish(nullptr), std::logic_error);
}

}  // namespace
}  // namespace utils
}  // namespace zemsdk
