/*
 * Tests the side file kept next to an encrypted SQLite database (the database path plus "-crypto")
 * and the allocator that SqlCryptoInitialize installs. The fixture opens the database with a
 * password through OpenDb and inserts a row, so every open either writes the side record or checks
 * it. The side file holds a prefix as long as the password, then a 56-byte record that begins with
 * a fixed 4-byte magic. The tests edit that record byte by byte, then check which SQLite code
 * comes back and that refused opens leave both files as they were.
 */
#include "hux/crypto/sqlite/sqlite_crypto_file.h"

#include <unistd.h>

#include <chrono>
#include <cstring>

#include "hux/crypto/crypto_providers.h"
#include "test_support.h"
#include "zemsdk/utils/random.h"

namespace {

using namespace sqlcrypt_test;

constexpr char kCryptoFilePassword[] = "12345678";

class SideFileTest : public ::testing::Test {
 protected:
  std::string Db() const { return dir_ / "journal.db"; }
  std::string Side() const { return Db() + "-crypto"; }

  // Creates the table only on a successful open, so a failed open still returns its code without
  // adding an unrelated failure.
  int Open(const std::string& password = kCryptoFilePassword) {
    sqlcrypt_test::Db db;
    const int rc = OpenDb(Db(), password, &db.db);
    if (rc == SQLITE_OK) {
      EXPECT_EQ(Exec(db, "CREATE TABLE IF NOT EXISTS t(x); INSERT INTO t VALUES('row')"), SQLITE_OK);
    }
    return rc;
  }

  TempDir dir_;
};

TEST_F(SideFileTest, StoredPasswordFileGainsTheRecord) {
  // The journal's flow: the stored password routine creates the side file.
  const std::string password = zemsdk::utils::GetOrCreateStoredPassword(Side());
  ASSERT_EQ(password.size(), 8u);
  const std::string stored = ReadFile(Side());
  ASSERT_EQ(stored.size(), 8u);

  ASSERT_EQ(Open(password), SQLITE_OK);
  const std::string side = ReadFile(Side());
  // For an 8-byte password the file is the 8 stored bytes followed by the 56-byte record, giving
  // 64 bytes.
  ASSERT_EQ(side.size(), 64u);
  EXPECT_EQ(side.substr(0, 8), stored);
  EXPECT_EQ(side.substr(8, 4), std::string("\xe6\xf2\x76\x3c", 4));

  // A later start reads the same password and opens without writing.
  EXPECT_EQ(zemsdk::utils::GetOrCreateStoredPassword(Side()), password);
  ASSERT_EQ(Open(password), SQLITE_OK);
  // Reopening with the same password must leave the side file byte-for-byte unchanged.
  EXPECT_EQ(ReadFile(Side()), side);
}

TEST_F(SideFileTest, DamagedRecords) {
  ASSERT_EQ(Open(), SQLITE_OK);
  const std::string good = ReadFile(Side());
  struct Case {
    const char* name;
    std::string content;
    int code;
  };
  // Writes the round count little-endian into the last four record bytes, 60 to 63. For example,
  // 1000001 (0x000F4241) becomes the bytes 41 42 0F 00.
  auto withRounds = [&](uint32_t rounds) {
    std::string side = good;
    for (int i = 0; i < 4; ++i) side[60 + i] = static_cast<char>(rounds >> (8 * i));
    return side;
  };
  std::string badMagic = good;
  badMagic[8] ^= 1;
  const Case cases[] = {
      {"cut inside the record", good.substr(0, 40), SQLITE_IOERR_SHORT_READ},
      {"cut after the magic", good.substr(0, 12), SQLITE_IOERR_SHORT_READ},
      {"wrong magic", badMagic, SQLITE_CORRUPT},
      // Round counts outside 1 to 1,000,000 are damage, refused before any
      // key derivation (the top bit flipped would cost hours).
      {"zero rounds", withRounds(0), SQLITE_CORRUPT},
      {"rounds top bit flipped", withRounds(1500u | 0x80000000u), SQLITE_CORRUPT},
      {"rounds past the ceiling", withRounds(1000001), SQLITE_CORRUPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Side(), c.content);
    const std::string dbBefore = ReadFile(Db());
    sqlite3* db = nullptr;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(OpenDb(Db(), kCryptoFilePassword, &db), c.code);
    // The one-second limit shows that each refusal happens before any costly key derivation.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(db, nullptr);
    // A refused open must not rewrite the side file or touch the database pages.
    EXPECT_EQ(ReadFile(Side()), c.content);
    EXPECT_EQ(ReadFile(Db()), dbBefore);
  }

  // Mode 0 makes the side file unreadable, so the open fails with SQLITE_CANTOPEN. The mode is
  // then restored so the file is readable again.
  if (geteuid() != 0) {  // root reads regardless of mode
    WriteFile(Side(), good);
    chmod(Side().c_str(), 0);
    EXPECT_EQ(Open(), SQLITE_CANTOPEN);
    chmod(Side().c_str(), 0600);
  }
}

TEST_F(SideFileTest, ZeroCheckValueIsReplacedKeepingSaltAndRounds) {
  ASSERT_EQ(Open(), SQLITE_OK);
  std::string side = ReadFile(Side());
  const std::string checkValue = side.substr(12, 32);
  // An all-zero check value is treated as missing. The open recomputes it from the unchanged
  // inputs, so it returns to its earlier bytes.
  side.replace(12, 32, std::string(32, '\0'));
  side += "tail";  // bytes after the record stay as they are
  WriteFile(Side(), side);

  ASSERT_EQ(Open(), SQLITE_OK);
  const std::string after = ReadFile(Side());
  EXPECT_EQ(after.substr(12, 32), checkValue);  // same salt, rounds, password
  // The bytes from offset 44 on, including the appended tail, are not rewritten.
  EXPECT_EQ(after.substr(44), side.substr(44));
}

TEST_F(SideFileTest, RecordOffsetFollowsPasswordLength) {
  ASSERT_EQ(Open("12345"), SQLITE_OK);
  const std::string side = ReadFile(Side());
  // The record starts right after the 5-byte prefix, so the file is 61 bytes.
  ASSERT_EQ(side.size(), 5u + 56u);
  EXPECT_EQ(side.substr(5, 4), std::string("\xe6\xf2\x76\x3c", 4));
  // A longer password looks past the end: a new record, and the pages do not
  // decrypt with its key.
  sqlcrypt_test::Db db;
  // With 61 bytes of password the record offset equals the file size, so a new record is made. The
  // query on the existing table then fails instead of returning a count.
  ASSERT_EQ(OpenDb(Db(), std::string(61, 'p'), &db.db), SQLITE_OK);
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM t"), "<11>");
}

TEST(SafeMemoryTest, ZeroingAllocatorMethods) {
  SqlCryptoInitialize();
  SqlCryptoInitialize();  // second call does nothing
  sqlite3_mem_methods m{};
  ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_GETMALLOC, &m), SQLITE_OK);
  void* p = m.xMalloc(1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
  // Sizes round up to multiples of 8, so a 1-byte request reports 8.
  EXPECT_EQ(m.xSize(p), 8);
  std::memset(p, 0x5A, 8);
  p = m.xRealloc(p, 64);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(m.xSize(p), 64);
  EXPECT_EQ(static_cast<unsigned char*>(p)[7], 0x5A) << "contents kept when growing";
  p = m.xRealloc(p, 3);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(m.xSize(p), 8);
  EXPECT_EQ(static_cast<unsigned char*>(p)[2], 0x5A) << "contents kept when shrinking";
  m.xFree(p);
  EXPECT_EQ(m.xSize(nullptr), 0);
  EXPECT_EQ(m.xRoundup(9), 16);
  EXPECT_EQ(m.xRoundup(16), 16);
  // INT32_MAX rounds down to 2147483640 rather than overflowing past the int range.
  EXPECT_EQ(m.xRoundup(INT32_MAX), INT32_MAX & ~7) << "no signed overflow";

  sqlcrypt_test::Db db;
  ASSERT_EQ(sqlite3_open(":memory:", &db.db), SQLITE_OK);
  EXPECT_EQ(Scalar(db, "SELECT length(zeroblob(100000))"), "100000");
  // After a connection has been opened, installing the methods again reports SQLITE_MISUSE.
  EXPECT_EQ(cryptosql3SetSafeMemMethods(), SQLITE_MISUSE);
}

}  // namespace
