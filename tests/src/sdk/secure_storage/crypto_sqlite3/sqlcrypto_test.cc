#include "hux/crypto/sqlite/sqlcrypto.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "hux/crypto/crypto_key.h"
#include "hux/crypto/crypto_openssl.h"
#include "hux/crypto/sqlite/codec_crypto.h"
#include "test_support.h"

namespace {

using namespace sqlcrypt_test;

constexpr char kMarker[] = "PLAINTEXT-MARKER";

class SqlCryptoTest : public ::testing::Test {
 protected:
  std::string Path(const char* name = "journal.db") const { return dir_ / name; }

  // Inserts n rows whose text carries the marker; journal-like rows.
  static void InsertRows(sqlite3* db, int first, int n) {
    ASSERT_EQ(Exec(db, "CREATE TABLE IF NOT EXISTS events(id INTEGER PRIMARY KEY, t INTEGER, "
                       "kind INTEGER, body TEXT)"),
              SQLITE_OK);
    ASSERT_EQ(Exec(db, "BEGIN"), SQLITE_OK);
    for (int i = first; i < first + n; ++i) {
      ASSERT_EQ(Exec(db, "INSERT INTO events VALUES(" + std::to_string(i) + ", " +
                             std::to_string(1000 + i) + ", 3, '" + kMarker + "-" +
                             std::to_string(i) + " " + std::string(150, 'x') + "')"),
                SQLITE_OK);
    }
    ASSERT_EQ(Exec(db, "COMMIT"), SQLITE_OK);
  }

  static void ExpectNoPlaintext(const std::string& path) {
    SCOPED_TRACE(path);
    const std::string bytes = ReadFile(path);
    EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos);
    EXPECT_EQ(bytes.find(kMarker), std::string::npos);
    EXPECT_EQ(bytes.find("CREATE TABLE"), std::string::npos);
  }

  // Runs the independent decryptor on the database and checks the plain
  // copy with the sqlite3 shell: integrity and every row.
  void ExpectDecryptsTo(const std::string& path, const std::string& password, int rows) {
    const std::string out = dir_ / "plain";
    const auto r = RunShell("python3 " + DecryptorPath() + " " + path + " '" + password + "' " + out);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("\"check_value_ok\": true"), std::string::npos) << r.output;
    const std::string plainDb = out + "/" + std::filesystem::path(path).filename().string();
    const auto check = RunShell("sqlite3 " + plainDb +
                           " 'PRAGMA integrity_check; SELECT count(*), sum(id), min(body LIKE \"" +
                           kMarker + "-%\") FROM events;'");
    EXPECT_EQ(check.status, 0) << check.output;
    const int sum = rows * (rows - 1) / 2;
    EXPECT_EQ(check.output, "ok\n" + std::to_string(rows) + "|" + std::to_string(sum) + "|1\n");
    std::filesystem::remove_all(out);
  }

  TempDir dir_;
};

TEST_F(SqlCryptoTest, NewDatabaseIsEncryptedAndDecryptsIndependently) {
  Db db;
  ASSERT_EQ(OpenDb(Path(), kPassword, &db.db), SQLITE_OK);
  InsertRows(db, 0, 300);
  EXPECT_EQ(Scalar(db, "PRAGMA page_size"), "1024");
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM events"), "300");
  db.Close();

  ExpectNoPlaintext(Path());
  EXPECT_EQ(std::filesystem::file_size(Path()) % 1024, 0u);
  const auto cli = RunShell("sqlite3 " + Path() + " 'SELECT count(*) FROM events'");
  EXPECT_NE(cli.status, 0);
  EXPECT_NE(cli.output.find("not a database"), std::string::npos) << cli.output;

  // Side file: an 8-byte password area (a hole here), then the record.
  const std::string side = ReadFile(Path() + "-crypto");
  ASSERT_EQ(side.size(), 64u);
  EXPECT_EQ(side.substr(0, 8), std::string(8, '\0'));
  EXPECT_EQ(side.substr(8, 4), std::string("\xe6\xf2\x76\x3c", 4));
  EXPECT_EQ(side.substr(60, 4), std::string("\xdc\x05\x00\x00", 4));
  EXPECT_EQ(std::filesystem::status(Path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  ExpectDecryptsTo(Path(), kPassword, 300);

  ASSERT_EQ(OpenDb(Path(), kPassword, &db.db), SQLITE_OK);
  EXPECT_EQ(Scalar(db, "SELECT body FROM events WHERE id=7").substr(0, 18), std::string(kMarker) + "-7");
}

TEST_F(SqlCryptoTest, WalAndRollbackJournalHoldNoPlaintext) {
  {
    Db db;
    ASSERT_EQ(OpenDb(Path("wal.db"), kPassword, &db.db), SQLITE_OK);
    ASSERT_EQ(Scalar(db, "PRAGMA journal_mode=WAL"), "wal");
    ASSERT_EQ(Exec(db, "PRAGMA wal_autocheckpoint=0"), SQLITE_OK);
    InsertRows(db, 0, 200);
    InsertRows(db, 200, 50);
    ASSERT_TRUE(Exists(Path("wal.db") + "-wal"));
    EXPECT_GT(std::filesystem::file_size(Path("wal.db") + "-wal"), 10000u);
    ExpectNoPlaintext(Path("wal.db") + "-wal");
    ExpectNoPlaintext(Path("wal.db"));
    // The frames are still only in the WAL: the decryptor handles both.
    ExpectDecryptsTo(Path("wal.db"), kPassword, 250);

    // A second connection reads through the same WAL.
    Db other;
    ASSERT_EQ(OpenDb(Path("wal.db"), kPassword, &other.db), SQLITE_OK);
    EXPECT_EQ(Scalar(other, "SELECT count(*) FROM events"), "250");
  }
  {
    Db db;
    ASSERT_EQ(OpenDb(Path("rollback.db"), kPassword, &db.db), SQLITE_OK);
    ASSERT_EQ(Scalar(db, "PRAGMA journal_mode=PERSIST"), "persist");
    InsertRows(db, 0, 200);
    // Rewriting every row journals every page; PERSIST keeps the records.
    ASSERT_EQ(Exec(db, "UPDATE events SET kind = 4"), SQLITE_OK);
    ASSERT_TRUE(Exists(Path("rollback.db") + "-journal"));
    EXPECT_GT(std::filesystem::file_size(Path("rollback.db") + "-journal"), 20000u);
    ExpectNoPlaintext(Path("rollback.db") + "-journal");
    ExpectNoPlaintext(Path("rollback.db"));
    // A rolled back transaction restores the pages from the journal.
    ASSERT_EQ(Exec(db, "BEGIN; DELETE FROM events; UPDATE events SET kind=9; ROLLBACK"), SQLITE_OK);
    EXPECT_EQ(Scalar(db, "SELECT count(*) || '/' || sum(kind) FROM events"), "200/800");
    EXPECT_EQ(Scalar(db, "PRAGMA integrity_check"), "ok");
  }
  ExpectDecryptsTo(Path("rollback.db"), kPassword, 200);
}

// Two connections take turns writing one WAL, which restarts in between:
// frames are reused for other pages than a connection last saw there.
TEST_F(SqlCryptoTest, WalFramesReusedByAnotherConnection) {
  Db a, b;
  ASSERT_EQ(OpenDb(Path(), kPassword, &a.db), SQLITE_OK);
  ASSERT_EQ(Scalar(a, "PRAGMA journal_mode=WAL"), "wal");
  ASSERT_EQ(OpenDb(Path(), kPassword, &b.db), SQLITE_OK);
  for (sqlite3* db : {a.db, b.db}) ASSERT_EQ(Exec(db, "PRAGMA wal_autocheckpoint=0"), SQLITE_OK);
  InsertRows(a, 0, 100);
  ASSERT_EQ(Exec(a, "CREATE TABLE other(x TEXT)"), SQLITE_OK);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(b, "main", SQLITE_CHECKPOINT_RESTART, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(Exec(b, "INSERT INTO other VALUES(randomblob(3000)); UPDATE events SET kind = kind + 1 WHERE id % 7 = " +
                          std::to_string(round)),
              SQLITE_OK);
    EXPECT_EQ(Scalar(a, "SELECT count(*) FROM other"), std::to_string(round + 1));
    EXPECT_EQ(Scalar(a, "PRAGMA integrity_check"), "ok");
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(a, "main", SQLITE_CHECKPOINT_RESTART, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(Exec(a, "UPDATE events SET t = t + 1"), SQLITE_OK);
    EXPECT_EQ(Scalar(b, "SELECT sum(t) FROM events"), std::to_string(100 * 1000 + 4950 + 100 * (round + 1)));
  }
  a.Close();
  b.Close();
  ExpectDecryptsTo(Path(), kPassword, 100);
}

// Without power-safe overwrite SQLite pads journal headers to 4096-byte
// sectors and writes them in page-sized pieces; only page records may be
// encrypted. Rollbacks of multi-segment journals (cache spills) must work.
TEST_F(SqlCryptoTest, JournalWithLargeSectorsRollsBack) {
  hux::crypto::InitCryptoProviders();
  Db db;
  ASSERT_EQ(SqlCryptoOpenV2("file:" + Path() + "?psow=0", kPassword,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, "",
                            hux::crypto::GetCryptoProvider(),
                            hux::crypto::GetPasswordBasedCryptoProvider(),
                            hux::crypto::GetHmacProvider(), &db.db),
            SQLITE_OK);
  ASSERT_EQ(Exec(db, "PRAGMA cache_size=10"), SQLITE_OK);
  InsertRows(db, 0, 300);
  ASSERT_EQ(Exec(db, "BEGIN; UPDATE events SET body = upper(body)"), SQLITE_OK);
  const std::string journal = ReadFile(Path() + "-journal");
  ASSERT_GT(journal.size(), 8192u);
  EXPECT_EQ(journal.find(std::string(kMarker) + "-1"), std::string::npos);
  // A hot journal image, rolled back by a fresh connection.
  std::filesystem::copy_file(Path(), Path("image.db"));
  std::filesystem::copy_file(Path() + "-journal", Path("image.db") + "-journal");
  std::filesystem::copy_file(Path() + "-crypto", Path("image.db") + "-crypto");
  ASSERT_EQ(Exec(db, "ROLLBACK"), SQLITE_OK);
  EXPECT_EQ(Scalar(db, "SELECT sum(body = upper(body)) FROM events"), "0");
  EXPECT_EQ(Scalar(db, "PRAGMA integrity_check"), "ok");
  db.Close();

  // The shell rolls the decrypted hot journal back on its own.
  ExpectDecryptsTo(Path("image.db"), kPassword, 300);
  Db image;
  ASSERT_EQ(OpenDb(Path("image.db"), kPassword, &image.db), SQLITE_OK);
  EXPECT_EQ(Scalar(image, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Scalar(image, "SELECT count(*) || '/' || sum(body = upper(body)) FROM events"), "300/0");
}

// Without power-safe overwrite SQLite pads each commit to a sector boundary
// and splits the frame write that crosses it: pages arrive in two pieces.
TEST_F(SqlCryptoTest, WalWithLargeSectorsTakesSplitFrames) {
  hux::crypto::InitCryptoProviders();
  {
    Db db;
    ASSERT_EQ(SqlCryptoOpenV2("file:" + Path() + "?psow=0", kPassword,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, "",
                              hux::crypto::GetCryptoProvider(),
                              hux::crypto::GetPasswordBasedCryptoProvider(),
                              hux::crypto::GetHmacProvider(), &db.db),
              SQLITE_OK);
    ASSERT_EQ(Scalar(db, "PRAGMA journal_mode=WAL"), "wal");
    ASSERT_EQ(Exec(db, "PRAGMA wal_autocheckpoint=0; PRAGMA synchronous=FULL"), SQLITE_OK);
    for (int i = 0; i < 12; ++i) InsertRows(db, i * 10, 10);
    ExpectNoPlaintext(Path() + "-wal");
    ExpectDecryptsTo(Path(), kPassword, 120);
  }
  Db db;
  ASSERT_EQ(OpenDb(Path(), kPassword, &db.db), SQLITE_OK);
  EXPECT_EQ(Scalar(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM events"), "120");
}

TEST_F(SqlCryptoTest, WrongPasswordIsRefusedAndChangesNothing) {
  {
    Db db;
    ASSERT_EQ(OpenDb(Path(), kPassword, &db.db), SQLITE_OK);
    InsertRows(db, 0, 20);
  }
  const std::string dbBefore = ReadFile(Path());
  const std::string sideBefore = ReadFile(Path() + "-crypto");

  sqlite3* db = reinterpret_cast<sqlite3*>(0x1);
  EXPECT_EQ(OpenDb(Path(), "Pa55w0rX", &db), 1003);
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(OpenDb(Path(), "short", &db), SQLITE_CORRUPT);  // record read at another offset
  EXPECT_EQ(db, nullptr);
  EXPECT_TRUE(ReadFile(Path()) == dbBefore);
  EXPECT_TRUE(ReadFile(Path() + "-crypto") == sideBefore);
  EXPECT_STREQ(SqlCryptoErrorString(1003), "Incorrect database password");
}

TEST_F(SqlCryptoTest, MissingSideFileFailsAtFirstUse) {
  {
    Db db;
    ASSERT_EQ(OpenDb(Path(), kPassword, &db.db), SQLITE_OK);
    InsertRows(db, 0, 20);
  }
  std::filesystem::remove(Path() + "-crypto");
  const std::string dbBefore = ReadFile(Path());
  Db db;
  ASSERT_EQ(OpenDb(Path(), kPassword, &db.db), SQLITE_OK);  // a new salt, a new record
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM events"), "<11>");
  EXPECT_EQ(sqlite3_errcode(db), SQLITE_CORRUPT);
  db.Close();
  EXPECT_TRUE(ReadFile(Path()) == dbBefore);
}

// About one file in 8192 carries ciphertext in bytes 16 and 17 that SQLite
// would take for a valid page size. Such a file opens like any other: the
// VFS shows no header before the key is set.
TEST_F(SqlCryptoTest, CiphertextThatLooksLikeAPageSizeStillOpens) {
  auto crypto = hux::crypto::GetCryptoOpenSSLInstance();
  auto makeDb = [&](const hux::crypto::Buffer& salt) {
    std::filesystem::remove(Path());
    // A record without check value keeps its salt and (cheap) round count.
    std::string record(8, '\0');
    record += std::string("\xe6\xf2\x76\x3c", 4) + std::string(32, '\0');
    record += std::string(salt.begin(), salt.end()) + std::string("\x01\x00\x00\x00", 4);
    WriteFile(Path() + "-crypto", record);
    Db db;
    ASSERT_EQ(OpenDb(Path(), kPassword, &db.db), SQLITE_OK);
    ASSERT_EQ(Exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES('kept')"), SQLITE_OK);
  };
  makeDb(hux::crypto::Buffer(16, 0));
  // Plain page 1 as SQLite wrote it; the same statements write it again.
  hux::crypto::Buffer page(1024);
  {
    Db db;
    ASSERT_EQ(OpenDb(Path(), kPassword, &db.db), SQLITE_OK);
    std::shared_ptr<hux::crypto::IKey> key;
    ASSERT_EQ(SqlCryptoGetKey(db, key), SQLITE_OK);
    const std::string raw = ReadFile(Path());
    hux::crypto::Buffer first(raw.begin(), raw.begin() + 1024);
    ASSERT_TRUE(crypto->TryDecrypt(key, hux::crypto::Buffer(16, 0), first));
    std::copy(first.begin(), first.begin() + 32, page.begin());
  }
  const hux::crypto::Buffer head(page.begin(), page.begin() + 32);
  auto validPageSize = [](uint8_t hi, uint8_t lo) {
    const uint32_t size = (uint32_t(hi) << 8) | (uint32_t(lo) << 16);
    return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
  };
  hux::crypto::Buffer salt(16, 0);
  bool found = false;
  for (uint32_t n = 1; n < 200000 && !found; ++n) {
    salt[0] = uint8_t(n);
    salt[1] = uint8_t(n >> 8);
    salt[2] = uint8_t(n >> 16);
    hux::crypto::Buffer cipher = head;  // CBC: the first blocks do not depend on the rest
    crypto->Encrypt(crypto->DeriveKey(kPassword, salt, 1), salt, cipher);
    found = validPageSize(cipher[16], cipher[17]);
  }
  ASSERT_TRUE(found);
  makeDb(salt);
  const std::string raw = ReadFile(Path());
  ASSERT_TRUE(validPageSize(uint8_t(raw[16]), uint8_t(raw[17])));

  Db db;
  ASSERT_EQ(OpenDb(Path(), kPassword, &db.db), SQLITE_OK);
  EXPECT_EQ(Scalar(db, "SELECT x FROM t"), "kept");
  EXPECT_EQ(Scalar(db, "PRAGMA page_size"), "1024");
}

// A crash image (database with an un-checkpointed WAL, or with a hot
// journal) whose side file is gone: the open under a fresh key fails its
// queries and must leave the WAL or journal alone, so that the restored side
// file still recovers every committed row.
TEST_F(SqlCryptoTest, UnfitKeyKeepsWalAndHotJournal) {
  struct Case {
    const char* mode;
    const char* log;
  };
  for (const Case c : {Case{"wal", "-wal"}, Case{"delete", "-journal"}}) {
    SCOPED_TRACE(c.mode);
    const std::string live = dir_ / (std::string(c.mode) + ".db");
    const std::string image = dir_ / (std::string(c.mode) + "-image.db");
    Db db;
    ASSERT_EQ(OpenDb(live, kPassword, &db.db), SQLITE_OK);
    ASSERT_EQ(Scalar(db, std::string("PRAGMA journal_mode=") + c.mode), c.mode);
    ASSERT_EQ(Exec(db, "PRAGMA wal_autocheckpoint=0; PRAGMA cache_size=10"), SQLITE_OK);
    InsertRows(db, 0, 100);
    if (std::string(c.mode) == "delete") {
      // A transaction that spills pages into the database file: the image
      // needs its journal to be consistent.
      ASSERT_EQ(Exec(db, "BEGIN; UPDATE events SET body = upper(body)"), SQLITE_OK);
    }
    for (const char* suffix : {"", "-crypto"})
      std::filesystem::copy_file(live + suffix, image + suffix);
    ASSERT_TRUE(Exists(live + c.log));
    std::filesystem::copy_file(live + c.log, image + c.log);
    db.Close();

    const std::string side = ReadFile(image + "-crypto");
    const std::string log = ReadFile(image + c.log);
    const std::string main = ReadFile(image);
    std::filesystem::remove(image + "-crypto");
    {
      Db lost;
      ASSERT_EQ(OpenDb(image, kPassword, &lost.db), SQLITE_OK);
      EXPECT_EQ(Scalar(lost, "SELECT count(*) FROM events"), "<11>");
    }
    EXPECT_TRUE(Exists(image + c.log) && ReadFile(image + c.log) == log);
    EXPECT_TRUE(ReadFile(image) == main);
    // The now complete record of that fresh salt verifies the password but
    // fits no page: refused at the open.
    sqlite3* foreign = nullptr;
    EXPECT_EQ(OpenDb(image, kPassword, &foreign), 1003);
    EXPECT_EQ(foreign, nullptr);
    EXPECT_TRUE(Exists(image + c.log) && ReadFile(image + c.log) == log);
    EXPECT_TRUE(ReadFile(image) == main);

    WriteFile(image + "-crypto", side);
    Db restored;
    ASSERT_EQ(OpenDb(image, kPassword, &restored.db), SQLITE_OK);
    EXPECT_EQ(Scalar(restored, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Scalar(restored, "SELECT count(*) || '/' || sum(body = upper(body)) FROM events"),
              "100/0");
  }
}

TEST_F(SqlCryptoTest, ArgumentAndCodecErrors) {
  hux::crypto::InitCryptoProviders();
  sqlite3* db = nullptr;
  EXPECT_EQ(SqlCryptoOpen("", kPassword, hux::crypto::GetCryptoProvider(),
                          hux::crypto::GetPasswordBasedCryptoProvider(),
                          hux::crypto::GetHmacProvider(), &db),
            1001);
  EXPECT_EQ(SqlCryptoOpen(Path(), kPassword, hux::crypto::GetCryptoProvider(),
                          hux::crypto::GetPasswordBasedCryptoProvider(),
                          hux::crypto::GetHmacProvider(), nullptr),
            1001);
  EXPECT_EQ(SqlCryptoOpen(Path(), kPassword, nullptr, hux::crypto::GetPasswordBasedCryptoProvider(),
                          hux::crypto::GetHmacProvider(), &db),
            1004);
  EXPECT_EQ(SqlCryptoOpenV2(Path(), kPassword, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            "no-such-vfs", hux::crypto::GetCryptoProvider(),
                            hux::crypto::GetPasswordBasedCryptoProvider(),
                            hux::crypto::GetHmacProvider(), &db),
            SQLITE_ERROR);
  EXPECT_EQ(SqlCryptoOpenV2(Path(), kPassword, SQLITE_OPEN_READWRITE, "",
                            hux::crypto::GetCryptoProvider(),
                            hux::crypto::GetPasswordBasedCryptoProvider(),
                            hux::crypto::GetHmacProvider(), &db),
            SQLITE_CANTOPEN);
  EXPECT_FALSE(Exists(Path()));
  // File names that would keep the pages away from the codec.
  struct UriCase {
    std::string name;
    int code;
  };
  const UriCase uris[] = {
      {"file:" + Path("uri.db") + "?vfs=unix", 1001},
      {"file:" + Path("uri.db") + "?vfs=unix-none&cache=private", 1001},
      {":memory:", 1},
      {"file:" + Path("uri.db") + "?mode=memory", 1},
  };
  for (const UriCase& c : uris) {
    SCOPED_TRACE(c.name);
    db = reinterpret_cast<sqlite3*>(&db);
    EXPECT_EQ(OpenDb(c.name, kPassword, &db), c.code);
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(ReadFile(Path("uri.db")).find("SQLite format 3"), std::string::npos);
  }

  std::shared_ptr<hux::crypto::IKey> key;
  EXPECT_EQ(SqlCryptoGetKey(nullptr, key), 1001);
  Db plain;
  ASSERT_EQ(sqlite3_open(Path("plain.db").c_str(), &plain.db), SQLITE_OK);
  EXPECT_EQ(SqlCryptoGetKey(plain, key), 1002);
  EXPECT_EQ(SqlCryptoRekey(plain, kPassword), 1002);
  EXPECT_EQ(SqlCryptoOpenClone(plain, &db), 1002);
  EXPECT_EQ(SqlCryptoOpenClone(nullptr, &db), 1001);
  EXPECT_STREQ(SqlCryptoErrorString(1002), "A crypto codec isn't set");
  EXPECT_STREQ(SqlCryptoErrorString(1), "SQL logic error");
}

TEST_F(SqlCryptoTest, RekeySwitchesPasswordsAndKeepsData) {
  {
    Db db;
    ASSERT_EQ(OpenDb(Path(), kPassword, &db.db), SQLITE_OK);
    InsertRows(db, 0, 150);
    EXPECT_EQ(SqlCryptoRekey(db, "longer-password"), 1001);  // another record offset
    EXPECT_EQ(SqlCryptoRekey(db, "N3wPassw"), SQLITE_OK);
    EXPECT_EQ(Scalar(db, "SELECT count(*) FROM events"), "150");
    InsertRows(db, 150, 10);
  }
  sqlite3* db = nullptr;
  EXPECT_EQ(OpenDb(Path(), kPassword, &db), 1003);
  ExpectDecryptsTo(Path(), "N3wPassw", 160);
  Db reopened;
  ASSERT_EQ(OpenDb(Path(), "N3wPassw", &reopened.db), SQLITE_OK);
  EXPECT_EQ(Scalar(reopened, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Scalar(reopened, "SELECT count(*) FROM events"), "160");
}

TEST_F(SqlCryptoTest, RekeyInWalModeAndRekeyOfEmptyDatabase) {
  {
    Db db;
    ASSERT_EQ(OpenDb(Path(), kPassword, &db.db), SQLITE_OK);
    ASSERT_EQ(Scalar(db, "PRAGMA journal_mode=WAL"), "wal");
    InsertRows(db, 0, 100);
    ASSERT_EQ(SqlCryptoRekey(db, "N3wPassw"), SQLITE_OK);
    InsertRows(db, 100, 20);
  }
  ExpectDecryptsTo(Path(), "N3wPassw", 120);

  Db empty;
  ASSERT_EQ(OpenDb(Path("empty.db"), kPassword, &empty.db), SQLITE_OK);
  ASSERT_EQ(SqlCryptoRekey(empty, "N3wPassw"), SQLITE_OK);
  InsertRows(empty, 0, 5);
  empty.Close();
  Db reopened;
  ASSERT_EQ(OpenDb(Path("empty.db"), "N3wPassw", &reopened.db), SQLITE_OK);
  EXPECT_EQ(Scalar(reopened, "SELECT count(*) FROM events"), "5");
}

TEST_F(SqlCryptoTest, FailedRekeyLeavesTheOldKey) {
  Db db;
  ASSERT_EQ(OpenDb(Path(), kPassword, &db.db), SQLITE_OK);
  InsertRows(db, 0, 50);
  // Another connection's read transaction blocks the rewrite (rollback mode).
  Db reader;
  ASSERT_EQ(OpenDb(Path(), kPassword, &reader.db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT id FROM events", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  const std::string sideBefore = ReadFile(Path() + "-crypto");
  EXPECT_EQ(SqlCryptoRekey(db, "N3wPassw"), SQLITE_BUSY);
  sqlite3_finalize(stmt);
  EXPECT_TRUE(ReadFile(Path() + "-crypto") == sideBefore);
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM events"), "50");
  InsertRows(db, 50, 5);
  db.Close();
  reader.Close();
  ExpectDecryptsTo(Path(), kPassword, 55);
}

// A base VFS over the default one that refuses to open key side files for
// writing while g_failSideFileWrites is set.
std::atomic<bool> g_failSideFileWrites{false};
sqlite3_vfs* g_defaultVfs = nullptr;

int SideFileFaultOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
  const std::string n = name != nullptr ? name : "";
  if (g_failSideFileWrites && (flags & SQLITE_OPEN_READWRITE) != 0 && n.size() > 7 &&
      n.compare(n.size() - 7, 7, "-crypto") == 0)
    return SQLITE_CANTOPEN;
  return g_defaultVfs->xOpen(g_defaultVfs, name, file, flags, out);
}

const char* SideFileFaultVfs() {
  static sqlite3_vfs vfs = [] {
    g_defaultVfs = sqlite3_vfs_find(nullptr);
    sqlite3_vfs v = *g_defaultVfs;
    v.pNext = nullptr;
    v.zName = "side-file-faults";
    v.xOpen = SideFileFaultOpen;
    return v;
  }();
  static const int registered = sqlite3_vfs_register(&vfs, 0);
  EXPECT_EQ(registered, SQLITE_OK);
  return vfs.zName;
}

// When the new record cannot be stored, the pages go back under the old key:
// the old password keeps opening and reading the database.
TEST_F(SqlCryptoTest, RekeyWhoseRecordCannotBeWrittenKeepsTheOldPassword) {
  hux::crypto::InitCryptoProviders();
  Db db;
  ASSERT_EQ(SqlCryptoOpenV2(Path(), kPassword, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            SideFileFaultVfs(), hux::crypto::GetCryptoProvider(),
                            hux::crypto::GetPasswordBasedCryptoProvider(),
                            hux::crypto::GetHmacProvider(), &db.db),
            SQLITE_OK);
  InsertRows(db, 0, 30);
  const std::string sideBefore = ReadFile(Path() + "-crypto");
  g_failSideFileWrites = true;
  EXPECT_EQ(SqlCryptoRekey(db, "N3wPassw"), SQLITE_CANTOPEN);
  g_failSideFileWrites = false;
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM events"), "30");
  InsertRows(db, 30, 5);
  db.Close();
  EXPECT_TRUE(ReadFile(Path() + "-crypto") == sideBefore);

  ASSERT_EQ(OpenDb(Path(), kPassword, &db.db), SQLITE_OK);
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM events"), "35");
  db.Close();
  EXPECT_EQ(OpenDb(Path(), "N3wPassw", &db.db), 1003);
  ExpectDecryptsTo(Path(), kPassword, 35);
}

TEST_F(SqlCryptoTest, ClonesShareTheEncryption) {
  Db db;
  ASSERT_EQ(OpenDb(Path(), kPassword, &db.db), SQLITE_OK);
  InsertRows(db, 0, 40);
  const std::string sideBefore = ReadFile(Path() + "-crypto");

  Db clone;
  ASSERT_EQ(SqlCryptoOpenClone(db, &clone.db), SQLITE_OK);
  EXPECT_EQ(Scalar(clone, "SELECT count(*) FROM events"), "40");
  InsertRows(clone, 40, 5);
  Db cloneV2;
  ASSERT_EQ(SqlCryptoOpenCloneV2(db, &cloneV2.db, SQLITE_OPEN_READONLY), SQLITE_OK);
  EXPECT_EQ(Scalar(cloneV2, "SELECT count(*) FROM events"), "45");

  std::shared_ptr<hux::crypto::IKey> a, b;
  ASSERT_EQ(SqlCryptoGetKey(db, a), SQLITE_OK);
  ASSERT_EQ(SqlCryptoGetKey(clone, b), SQLITE_OK);
  EXPECT_EQ(a, b);
  hux::crypto::Buffer ivA, ivB;
  ASSERT_EQ(SqlCryptoGetIv(db, ivA), SQLITE_OK);
  ASSERT_EQ(SqlCryptoGetIv(clone, ivB), SQLITE_OK);
  EXPECT_EQ(ivA, ivB);
  EXPECT_EQ(ivA, hux::crypto::Buffer(sideBefore.begin() + 44, sideBefore.begin() + 60));

  Db memory;
  ASSERT_EQ(SqlCryptoOpenMemoryClone(db, &memory.db), SQLITE_OK);
  int reserve = -1;
  ASSERT_EQ(sqlite3_file_control(memory, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve), SQLITE_OK);
  EXPECT_EQ(reserve, 16);
  EXPECT_EQ(Scalar(memory, "PRAGMA page_size"), "1024");
  ASSERT_EQ(SqlCryptoGetKey(memory, b), SQLITE_OK);
  EXPECT_EQ(a, b);
  // Pages copy between the encrypted file and the plain memory clone.
  sqlite3_backup* backup = sqlite3_backup_init(memory, "main", db, "main");
  ASSERT_NE(backup, nullptr);
  EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
  EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK);
  EXPECT_EQ(Scalar(memory, "SELECT count(*) FROM events"), "45");
  EXPECT_TRUE(ReadFile(Path() + "-crypto") == sideBefore);

  // Without a key no page can be read (SQLITE_INTERNAL).
  ASSERT_EQ(SqlCryptoSetKey(clone, nullptr), SQLITE_OK);
  EXPECT_EQ(Scalar(clone, "SELECT count(*) FROM events"), "<2>");
  ASSERT_EQ(SqlCryptoSetKey(clone, a), SQLITE_OK);
  EXPECT_EQ(Scalar(clone, "SELECT count(*) FROM events"), "45");
  std::shared_ptr<hux::crypto::ICrypto> crypto;
  ASSERT_EQ(SqlCryptoGetCrypto(clone, crypto), SQLITE_OK);
  EXPECT_EQ(crypto, hux::crypto::GetCryptoProvider());
  std::shared_ptr<hux::crypto::IPasswordBasedCrypto> passwordBased;
  ASSERT_EQ(SqlCryptoGetPasswordBasedCrypto(clone, passwordBased), SQLITE_OK);
  EXPECT_EQ(passwordBased, hux::crypto::GetPasswordBasedCryptoProvider());
  EXPECT_EQ(SqlCryptoGetPasswordBasedCrypto(nullptr, passwordBased), 1001);
}

TEST_F(SqlCryptoTest, SqlKeyingIsInertAndAttachIsRefused) {
  Db db;
  ASSERT_EQ(OpenDb(Path(), kPassword, &db.db), SQLITE_OK);
  InsertRows(db, 0, 10);
  std::shared_ptr<hux::crypto::IKey> before, after;
  ASSERT_EQ(SqlCryptoGetKey(db, before), SQLITE_OK);
  EXPECT_EQ(Exec(db, "PRAGMA key='other'; PRAGMA rekey='x'; PRAGMA hexkey='00'"), SQLITE_OK);
  ASSERT_EQ(SqlCryptoGetKey(db, after), SQLITE_OK);
  EXPECT_EQ(before, after);
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM events"), "10");

  EXPECT_NE(Exec(db, "ATTACH '" + Path("other.db") + "' AS other"), SQLITE_OK);
  EXPECT_NE(Exec(db, "ATTACH '" + Path("other.db") + "' AS other KEY 'k'"), SQLITE_OK);
  EXPECT_FALSE(Exists(Path("other.db")));
  // Temporary storage stays in memory.
  EXPECT_EQ(Exec(db, "CREATE TEMP TABLE t(x); INSERT INTO t SELECT body FROM events"), SQLITE_OK);
  EXPECT_EQ(Exec(db, "VACUUM"), SQLITE_OK);
  db.Close();
  ExpectNoPlaintext(Path());
  ExpectDecryptsTo(Path(), kPassword, 10);
}

// Runs a writer in a child process and kills it (-9) once more than
// `commits` transactions are committed; returns the last committed row id.
int KillWriter(const std::string& path, const std::string& journalMode, int commits) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  EXPECT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    sqlite3* db = nullptr;
    if (OpenDb(path, kPassword, &db) != SQLITE_OK) _exit(2);
    if (Scalar(db, "PRAGMA journal_mode=" + journalMode) != journalMode) _exit(3);
    Exec(db, "CREATE TABLE events(id INTEGER PRIMARY KEY, body TEXT)");
    for (int i = 0;; ++i) {
      // Each transaction also rewrites earlier rows, so that a hot journal
      // has pages to restore.
      if (Exec(db, "BEGIN; INSERT INTO events VALUES(" + std::to_string(i) + ", '" + kMarker +
                       std::string(200, 'y') + "'); UPDATE events SET body = body WHERE id % 50 = " +
                       std::to_string(i % 50) + "; COMMIT") != SQLITE_OK)
        _exit(4);
      // Reported only once committed.
      if (write(fds[1], &i, sizeof(i)) != sizeof(i)) _exit(5);
    }
  }
  close(fds[1]);
  int last = -1;
  int value = 0;
  while (last < commits && read(fds[0], &value, sizeof(value)) == sizeof(value)) last = value;
  EXPECT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  while (read(fds[0], &value, sizeof(value)) == sizeof(value)) last = value;
  close(fds[0]);
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_GE(last, commits);
  return last;
}

// Kill -9 of a writer: every committed row survives; in rollback mode the
// transaction in flight is rolled back from the hot journal.
void KillWriterAndCheck(const std::string& path, const std::string& journalMode, int commits) {
  const int last = KillWriter(path, journalMode, commits);
  ASSERT_GE(last, commits);

  for (const char* suffix : {"", "-wal", "-journal"}) {
    if (!Exists(path + suffix)) continue;
    const std::string bytes = ReadFile(path + suffix);
    EXPECT_EQ(bytes.find(kMarker), std::string::npos) << suffix;
    EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos) << suffix;
  }
  // The independent decryptor gives the sqlite3 shell files it recovers
  // from on its own (hot journal rollback or WAL recovery).
  const std::string plainDir = path + ".plain";
  const auto decrypted = RunShell("python3 " + DecryptorPath() + " " + path + " '" + kPassword +
                                  "' " + plainDir);
  ASSERT_EQ(decrypted.status, 0) << decrypted.output;
  const auto shell = RunShell("sqlite3 " + plainDir + "/" +
                              std::filesystem::path(path).filename().string() +
                              " 'PRAGMA integrity_check; SELECT count(*) >= " +
                              std::to_string(last + 1) + " FROM events;'");
  EXPECT_EQ(shell.output, "ok\n1\n") << decrypted.output;

  Db db;
  ASSERT_EQ(OpenDb(path, kPassword, &db.db), SQLITE_OK);
  EXPECT_EQ(Scalar(db, "PRAGMA integrity_check"), "ok");
  const int count = std::stoi(Scalar(db, "SELECT count(*) FROM events"));
  EXPECT_GE(count, last + 1);
  EXPECT_EQ(Scalar(db, "SELECT count(*) = max(id) + 1 FROM events"), "1");
}

// A complete key record of another database under the same password (a
// copied side file, or the loser of a creation race) verifies the password
// but not the pages. The open must refuse it before SQLite recovers the WAL
// of the crashed writer under the wrong key and deletes it.
TEST_F(SqlCryptoTest, ForeignKeyRecordLeavesCommittedWalRowsAlone) {
  {
    Db other;
    ASSERT_EQ(OpenDb(Path("other.db"), kPassword, &other.db), SQLITE_OK);
    InsertRows(other, 0, 3);
  }
  const int last = KillWriter(Path(), "wal", 300);
  ASSERT_TRUE(Exists(Path() + "-wal"));
  const std::string side = ReadFile(Path() + "-crypto");
  const std::string main = ReadFile(Path());
  const std::string wal = ReadFile(Path() + "-wal");
  const std::string foreign = ReadFile(Path("other.db") + "-crypto");
  WriteFile(Path() + "-crypto", foreign);

  sqlite3* db = reinterpret_cast<sqlite3*>(0x1);
  EXPECT_EQ(OpenDb(Path(), kPassword, &db), 1003);
  EXPECT_EQ(db, nullptr);
  EXPECT_TRUE(ReadFile(Path() + "-crypto") == foreign);
  EXPECT_TRUE(ReadFile(Path()) == main);
  EXPECT_TRUE(Exists(Path() + "-wal") && ReadFile(Path() + "-wal") == wal);
  EXPECT_FALSE(Exists(Path() + "-journal"));

  WriteFile(Path() + "-crypto", side);
  Db restored;
  ASSERT_EQ(OpenDb(Path(), kPassword, &restored.db), SQLITE_OK);
  EXPECT_EQ(Scalar(restored, "PRAGMA integrity_check"), "ok");
  EXPECT_GE(std::stoi(Scalar(restored, "SELECT count(*) FROM events")), last + 1);
  EXPECT_EQ(Scalar(restored, "SELECT count(*) = max(id) + 1 FROM events"), "1");
}

// Two processes create one database at the same moment, as two journals
// starting together would: both must key it with the one record on disk,
// so that every row either of them committed reads back.
TEST_F(SqlCryptoTest, TwoProcessesCreatingOneDatabaseAgreeOnItsKey) {
  constexpr int kRounds = 20;
  constexpr int kRowsEach = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string path = Path(("race-" + std::to_string(round) + ".db").c_str());
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t children[2];
    for (int who = 0; who < 2; ++who) {
      children[who] = fork();
      ASSERT_GE(children[who], 0);
      if (children[who] == 0) {
        close(go[1]);
        char byte;
        [[maybe_unused]] const ssize_t released =
            read(go[0], &byte, 1);  // 0 once the pipe closes: both go
        sqlite3* db = nullptr;
        if (OpenDb(path, kPassword, &db) != SQLITE_OK) _exit(2);
        sqlite3_busy_timeout(db, 20000);
        // IMMEDIATE: a deferred transaction reads the schema and only then
        // asks to write; of two that both read, SQLite refuses one at once
        // rather than wait (either would wait for the other's read to end).
        if (Exec(db, "BEGIN IMMEDIATE;CREATE TABLE IF NOT EXISTS events(id INTEGER PRIMARY KEY, who INTEGER);"
                     "COMMIT;PRAGMA journal_mode=WAL;") != SQLITE_OK)
          _exit(3);
        for (int i = 0; i < kRowsEach; ++i) {
          if (Exec(db, "INSERT INTO events(who) VALUES(" + std::to_string(who) + ")") != SQLITE_OK)
            _exit(4);
        }
        _exit(sqlite3_close(db) == SQLITE_OK ? 0 : 5);
      }
    }
    close(go[0]);
    close(go[1]);
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    Db db;
    ASSERT_EQ(OpenDb(path, kPassword, &db.db), SQLITE_OK);
    EXPECT_EQ(Scalar(db, "SELECT count(*) || '/' || sum(who) FROM events"),
              std::to_string(2 * kRowsEach) + "/" + std::to_string(kRowsEach));
    EXPECT_EQ(ReadFile(path + "-crypto").size(), 56u + 8u);
  }
}

TEST_F(SqlCryptoTest, CommittedRowsSurviveKillInWalMode) { KillWriterAndCheck(Path(), "wal", 300); }

TEST_F(SqlCryptoTest, CommittedRowsSurviveKillInRollbackMode) {
  KillWriterAndCheck(Path(), "delete", 100);
}

}  // namespace
