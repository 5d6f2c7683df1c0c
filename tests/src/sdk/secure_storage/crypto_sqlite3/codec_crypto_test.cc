/*
 * Tests the SQLite page codec on its own: page layout, the per-page IV, AES-256-CBC page
 * encryption and the codec hook's answers. It also covers argument errors and SQLite3Exception's
 * messages. The fixture opens an in-memory database and builds a CryptoCodec for database 0 with
 * 1024-byte pages and the global providers. It then sets one 32-byte key as both the read and the
 * write key. Hook failures come back as a null pointer plus CryptoCodecLastError, and API failures
 * as an SQLite3Exception code.
 */
#include "hux/crypto/sqlite/codec_crypto.h"

#include "hux/crypto/crypto_key.h"
#include "hux/crypto/crypto_providers.h"
#include "hux/crypto/sqlite/sqlite3_exception.h"
#include "test_support.h"

namespace hux {
namespace crypto {
namespace sqlite {
namespace {

using namespace sqlcrypt_test;

// Returns the SQLite3Exception code thrown by f, or 0 if it returns normally; other exception
// types pass through.
int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const SQLite3Exception& e) {
    return e.Code();
  }
  return 0;
}

class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must run before the constructor call, because the Get*Provider accessors are empty until
    // InitCryptoProviders runs.
    InitCryptoProviders();
    ASSERT_EQ(sqlite3_open(":memory:", &db_.db), SQLITE_OK);
    for (int i = 0; i < 16; ++i) iv_.push_back(static_cast<uint8_t>(0xa0 + i));
    // On a database with no tables the codec sets 1024-byte pages with 16 reserved bytes. A
    // database whose page size is already fixed makes it throw (see ArgumentErrors).
    codec_ = std::make_shared<CryptoCodec>(db_, 0, iv_, GetCryptoProvider(),
                                           GetPasswordBasedCryptoProvider(), GetHmacProvider(), 1024);
    key_ = std::make_shared<CryptoKey256>(Buffer(32, 0x42));
    codec_->SetKey(CryptoCodec::kBothKeys, key_);
    for (int i = 0; i < 1024; ++i) page_.push_back(static_cast<uint8_t>(i % 251));
    // Encryption fills these reserved 16 bytes with the padding block, and decryption returns them
    // as zeros, so they are zeroed here to make round trips compare equal.
    for (int i = 1008; i < 1024; ++i) page_[i] = 0;  // reserved tail
  }

  Buffer Encrypt(uint32_t pageNumber) {
    return codec_->EncryptPage(CryptoCodec::kWriteKey, page_.data(), pageNumber);
  }

  Db db_;
  Buffer iv_;
  std::shared_ptr<CryptoCodec> codec_;
  std::shared_ptr<IKey> key_;
  Buffer page_;
};

// The IV is the base IV XORed with 1024*(page-1) as a 32-bit word. For page 0 that is
// 1024*0xffffffff mod 2^32 = 0xfffffc00, whose little-endian bytes are 00 fc ff ff.
TEST_F(CodecTest, PageLayoutAndIv) {
  EXPECT_EQ(codec_->ReserveSize(), 16u);
  EXPECT_EQ(Scalar(db_, "PRAGMA page_size"), "1024");
  EXPECT_EQ(codec_->PageIv(1), iv_);
  Buffer iv2 = iv_;
  iv2[1] ^= 0x04;  // 1024 * (2 - 1), little-endian in the first word
  EXPECT_EQ(codec_->PageIv(2), iv2);
  Buffer iv0 = iv_;  // page 0 wraps modulo 2^32: 1024 * 0xffffffff
  iv0[1] ^= 0xfc;
  iv0[2] ^= 0xff;
  iv0[3] ^= 0xff;
  EXPECT_EQ(codec_->PageIv(0), iv0);

  const Buffer c1 = Encrypt(1);
  const Buffer c2 = Encrypt(2);
  ASSERT_EQ(c1.size(), 1024u);
  EXPECT_NE(c1, c2);  // equal content, different page numbers

  // The page is AES-256-CBC of its first 1008 bytes with PKCS#7 padding.
  TempDir dir;
  // openssl enc pads the 1008 bytes with one full block to 1024, so its whole output must equal
  // the encrypted page.
  WriteFile(dir / "plain", std::string(page_.begin(), page_.begin() + 1008));
  std::string ivHex;
  char hex[3];
  for (uint8_t b : codec_->PageIv(2)) {
    snprintf(hex, sizeof(hex), "%02x", b);
    ivHex += hex;
  }
  // Builds the 64-digit hex form of the fixture key, 32 bytes of 0x42.
  const auto r = RunShell("openssl enc -aes-256-cbc -K " + [] {
                            std::string k;
                            for (int i = 0; i < 32; ++i) k += "42";
                            return k;
                          }() +
                          " -iv " + ivHex + " -in " + dir / "plain" + " -out " + dir / "cipher");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(ReadFile(dir / "cipher") == std::string(c2.begin(), c2.end()));

  Buffer roundTrip = c2;
  // On success the hook decrypts in place and returns the same buffer pointer.
  ASSERT_EQ(CryptoCodecCallback(codec_.get(), roundTrip.data(), 2, kCodecDecrypt), roundTrip.data());
  EXPECT_EQ(roundTrip, page_);  // last 16 bytes read back as zeros
}

// A page of zeros passes decryption unchanged, and ops 1, 4, 5 and 8 return the page untouched
// without setting an error.
TEST_F(CodecTest, HookOperations) {
  Buffer zero(1024, 0);
  EXPECT_EQ(CryptoCodecCallback(codec_.get(), zero.data(), 5, kCodecDecrypt), zero.data());
  EXPECT_EQ(zero, Buffer(1024, 0));

  for (int op : {1, 4, 5, 8}) {
    Buffer copy = page_;
    EXPECT_EQ(CryptoCodecCallback(codec_.get(), copy.data(), 3, op), copy.data());
    EXPECT_EQ(copy, page_);
  }
  EXPECT_EQ(CryptoCodecLastError(codec_.get()), 0);

  // Journal pages use the read key, database and WAL pages the write key.
  auto other = std::make_shared<CryptoKey256>(Buffer(32, 0x17));
  // Only the write key changes, yet the journal output still equals Encrypt(3) under the original
  // key. Both range ends come from separate calls, so this works only while the hook returns the
  // same output buffer each time.
  codec_->SetKey(CryptoCodec::kWriteKey, other);
  Buffer j(static_cast<uint8_t*>(CryptoCodecCallback(codec_.get(), page_.data(), 3, kCodecEncryptJournal)),
           static_cast<uint8_t*>(CryptoCodecCallback(codec_.get(), page_.data(), 3, kCodecEncryptJournal)) + 1024);
  codec_->SetKey(CryptoCodec::kWriteKey, key_);
  EXPECT_EQ(j, Encrypt(3));

  // A wrong key leaves 11, no key 2; the page stays as read.
  Buffer cipher = Encrypt(3);
  codec_->SetKey(CryptoCodec::kBothKeys, other);
  Buffer copy = cipher;
  EXPECT_EQ(CryptoCodecCallback(codec_.get(), copy.data(), 3, kCodecDecrypt), nullptr);
  EXPECT_EQ(CryptoCodecLastError(codec_.get()), SQLITE_CORRUPT);
  EXPECT_EQ(copy, cipher);
  codec_->SetKey(CryptoCodec::kBothKeys, nullptr);
  EXPECT_EQ(CryptoCodecCallback(codec_.get(), copy.data(), 3, kCodecDecrypt), nullptr);
  EXPECT_EQ(CryptoCodecLastError(codec_.get()), SQLITE_INTERNAL);
  // Encrypting without a key also returns null, while a null codec makes the hook hand back the
  // page as given.
  EXPECT_EQ(CryptoCodecCallback(codec_.get(), page_.data(), 3, kCodecEncryptWrite), nullptr);
  EXPECT_EQ(CryptoCodecCallback(nullptr, page_.data(), 3, kCodecEncryptWrite), page_.data());
}

TEST_F(CodecTest, ArgumentErrors) {
  // GetKey rejects slot 2 with 1001, but SetKey ignores slot 7 and leaves the read key as it was.
  EXPECT_EQ(CodeOf([&] { codec_->GetKey(2); }), 1001);
  EXPECT_EQ(CodeOf([&] { codec_->SetIv(Buffer(15, 0)); }), 1001);
  codec_->SetKey(7, nullptr);
  EXPECT_EQ(codec_->GetKey(CryptoCodec::kReadKey), key_);

  // Database index 4 does not exist on this connection, so attach and lookup fail with
  // SQLITE_ERROR (1). An existing database without a codec gives 1002.
  EXPECT_EQ(CodeOf([&] { AttachCryptoCodec(nullptr, 0, codec_); }), 1001);
  EXPECT_EQ(CodeOf([&] { AttachCryptoCodec(db_, 0, nullptr); }), 1001);
  EXPECT_EQ(CodeOf([&] { AttachCryptoCodec(db_, 4, codec_); }), 1);
  EXPECT_EQ(CodeOf([&] { GetCryptoCodec(db_, 0); }), 1002);
  EXPECT_EQ(CodeOf([&] { GetCryptoCodec(db_, 4); }), 1);
  EXPECT_EQ(CodeOf([&] { GetCryptoCodec(nullptr, 0); }), 1001);
  AttachCryptoCodec(db_, 0, codec_);
  EXPECT_EQ(GetCryptoCodec(db_, 0), codec_);
  // Database 1 (temp) exists: it takes a codec of its own, which stays apart
  // from the main database's.
  Db other;
  ASSERT_EQ(sqlite3_open(":memory:", &other.db), SQLITE_OK);
  // Built on another connection but attached as database 1 of db_; lookups keep the two codecs
  // apart.
  auto tempCodec = std::make_shared<CryptoCodec>(other, 0, iv_, GetCryptoProvider(),
                                                 GetPasswordBasedCryptoProvider(), GetHmacProvider(),
                                                 1024);
  AttachCryptoCodec(db_, 1, tempCodec);
  EXPECT_EQ(GetCryptoCodec(db_, 1), tempCodec);
  EXPECT_EQ(GetCryptoCodec(db_, 0), codec_);

  // Once a page size is fixed it cannot be changed.
  Db fixed;
  ASSERT_EQ(sqlite3_open(":memory:", &fixed.db), SQLITE_OK);
  ASSERT_EQ(Exec(fixed, "CREATE TABLE t(x)"), SQLITE_OK);
  try {
    CryptoCodec codec(fixed, 0, iv_, GetCryptoProvider(), GetPasswordBasedCryptoProvider(),
                      GetHmacProvider(), 1024);
    FAIL() << "no exception";
  } catch (const SQLite3Exception& e) {
    // The READONLY code comes from the page-size call, and the exception text quotes that call.
    EXPECT_EQ(e.Code(), SQLITE_READONLY);
    EXPECT_NE(std::string(e.what()).find(
                  ", in sqlite3BtreeSetPageSize(pDb->pBt, m_pageSize, m_reserveSize, 0)"),
              std::string::npos)
        << e.what();
  }
}

// The message reads 'SQLite3Exception: file: line, text [code]', with ', in expr' added when an
// expression is given. Code 1003 has the codec's own text, while 11 uses SQLite's.
// ExceptionToSqliteCode keeps an SQLite3Exception's code and maps any other exception to 1.
TEST(SQLite3ExceptionTest, MessageAndTranslation) {
  const SQLite3Exception e(1003, "file.cc", 42, "expr(x)");
  EXPECT_STREQ(e.what(), "SQLite3Exception: file.cc: 42, Incorrect database password [1003], in expr(x)");
  EXPECT_STREQ(SQLite3Exception(11, "f", 1).what(),
               "SQLite3Exception: f: 1, database disk image is malformed [11]");
  auto code = [](const std::function<void()>& f) {
    try {
      f();
    } catch (...) {
      return ExceptionToSqliteCode();
    }
    return 0;
  };
  EXPECT_EQ(code([] { throw SQLite3Exception(522, "f", 1); }), 522);
  EXPECT_EQ(code([] { throw std::bad_alloc(); }), 1);
  EXPECT_EQ(code([] { throw std::runtime_error("x"); }), 1);
  EXPECT_STREQ(SqlCryptoErrorString(1001), "Invalid arguments");
  EXPECT_STREQ(SqlCryptoErrorString(1004), "Crypto provider isn't set");
  EXPECT_STREQ(SqlCryptoErrorString(200), "unknown error");
}

}  // namespace
}  // namespace sqlite
}  // namespace crypto
}  // namespace hux
