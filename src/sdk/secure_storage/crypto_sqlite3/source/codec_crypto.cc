/*
 * Keeps one page codec per database of a connection and turns SQLite pages into their encrypted
 * images and back. The constructor fixes the connection's page size and reserved bytes.
 * EncryptPage and DecryptPage run m_crypto over a page with an IV from PageIv, and
 * CryptoCodecCallback maps the hook's operation codes onto them with the read or write key. Codecs
 * are owned by a registry keyed by connection and database index, and a marker collation's destroy
 * callback drops a connection's entry when SQLite closes it. ReEncryptDatabase copies every
 * decrypted page into an in-memory database, writes them back under the new write key, and only
 * then switches the read key.
 */
#include "hux/crypto/sqlite/codec_crypto.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "crypto_vfs.h"
#include "hux/crypto/sqlite/sqlite3_exception.h"
#include "page_util.h"

namespace hux {
namespace crypto {
namespace sqlite {
namespace {

// IV length SetIv accepts; EncryptPage and DecryptPage refuse to run with any other length.
constexpr uint32_t kIvSize = 16;
constexpr char kSetPageSizeExpression[] =
    "sqlite3BtreeSetPageSize(pDb->pBt, m_pageSize, m_reserveSize, 0)";

// Codecs by connection. An entry goes when its connection closes: SQLite
// destroys the marker collation registered with it.
std::mutex g_registryMutex;
// Holds the owning references, so a codec lives as long as its connection's entry; guarded by
// g_registryMutex.
std::map<sqlite3*, std::map<int, std::shared_ptr<CryptoCodec>>> g_codecs;
// Registered once per connection only for its destroy callback; no query needs to use it.
constexpr char kHolderCollation[] = "hux_crypto_codec_holder";

// A valid ordering is required by sqlite3_create_collation_v2: bytewise, then shorter first, e.g.
// "ab" vs "abc" compares 0 over 2 bytes and returns 2 - 3 = -1.
int HolderCompare(void*, int n1, const void* p1, int n2, const void* p2) {
  const int c = std::memcmp(p1, p2, static_cast<std::size_t>(std::min(n1, n2)));
  return c != 0 ? c : n1 - n2;
}

// The codecs are moved into a local map, so they are released after the registry lock is given up,
// not while it is held.
void HolderDestroy(void* db) {
  std::map<int, std::shared_ptr<CryptoCodec>> codecs;
  {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    auto it = g_codecs.find(static_cast<sqlite3*>(db));
    if (it == g_codecs.end()) return;
    codecs = std::move(it->second);
    g_codecs.erase(it);
  }
}

// sqlite3_db_name gives null for an index with no database, which becomes code 1.
const char* DatabaseName(sqlite3* db, int dbIndex) {
  const char* name = sqlite3_db_name(db, dbIndex);
  if (name == nullptr) HUX_SQLITE_THROW(SQLITE_ERROR);
  return name;
}

// A statement that yields no row counts as SQLITE_ERROR, so the caller never reads an unset value.
[[nodiscard]] int QueryInt(sqlite3* db, const std::string& sql, int* value) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      *value = sqlite3_column_int(stmt, 0);
      rc = SQLITE_OK;
    } else if (rc == SQLITE_DONE) {
      rc = SQLITE_ERROR;
    }
  }
  sqlite3_finalize(stmt);
  return rc;
}

std::string Quoted(const char* name) {
  std::string q = "\"";
  for (const char* p = name; *p; ++p) {
    if (*p == '"') q += '"';
    q += *p;
  }
  return q + "\"";
}

}  // namespace

// The reserve is pageSize % 16, or 16 when that is zero; every power-of-two page size SQLite
// allows (512 to 65536) gives 16.
CryptoCodec::CryptoCodec(sqlite3* db, int dbIndex, const Buffer& baseIv,
                         std::shared_ptr<ICrypto> crypto,
                         std::shared_ptr<IPasswordBasedCrypto> passwordBasedCrypto,
                         std::shared_ptr<IHashedMessageAuthenticationCode> hmac, uint32_t pageSize)
    : m_crypto(std::move(crypto)),
      m_passwordBasedCrypto(std::move(passwordBasedCrypto)),
      m_hmac(std::move(hmac)),
      m_pageSize(pageSize),
      m_reserveSize(pageSize % 16 != 0 ? pageSize % 16 : 16),
      m_pageBuffer(pageSize, 0) {
  // Checked first, since the name lookup and the mutex calls need a connection.
  if (db == nullptr) HUX_SQLITE_THROW(SQLCRYPTO_INVALID_ARGUMENTS);
  const char* name = DatabaseName(db, dbIndex);
  SetIv(baseIv);

  // The connection mutex keeps other statements from fixing the page size between setting it and
  // reading it back.
  sqlite3_mutex* mutex = sqlite3_db_mutex(db);
  sqlite3_mutex_enter(mutex);
  // SQLite takes both only while nothing has fixed the page size yet: before
  // the first page is read. The crypto VFS shows a not yet keyed file as
  // empty, so an existing file never fixes it from its encrypted header.
  int reserve = static_cast<int>(m_reserveSize);
  int rc = sqlite3_file_control(db, name, SQLITE_FCNTL_RESERVE_BYTES, &reserve);
  const std::string schema = Quoted(name);
  if (rc == SQLITE_OK)
    rc = sqlite3_exec(db, ("PRAGMA " + schema + ".page_size=" + std::to_string(m_pageSize)).c_str(),
                      nullptr, nullptr, nullptr);
  int actualPageSize = 0;
  int actualReserve = -1;
  if (rc == SQLITE_OK) rc = QueryInt(db, "PRAGMA " + schema + ".page_size", &actualPageSize);
  // A negative value only queries: SQLite writes the current reserve back without changing it.
  if (rc == SQLITE_OK) rc = sqlite3_file_control(db, name, SQLITE_FCNTL_RESERVE_BYTES, &actualReserve);
  sqlite3_mutex_leave(mutex);
  // A file whose page size was already fixed makes SQLite ignore both settings silently; the
  // mismatch becomes SQLITE_READONLY (8).
  if (rc == SQLITE_OK && (actualPageSize != static_cast<int>(m_pageSize) ||
                          actualReserve != static_cast<int>(m_reserveSize)))
    rc = SQLITE_READONLY;
  if (rc != SQLITE_OK) HUX_SQLITE_THROW_EXPR(rc, kSetPageSizeExpression);
}

CryptoCodec::~CryptoCodec() = default;  // Buffers wipe themselves

// Returns a copy of the shared pointer under the lock, so a concurrent SetKey cannot release the
// key while a page is being processed.
std::shared_ptr<IKey> CryptoCodec::GetKey(int which) const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  switch (which) {
    case kReadKey:
      return m_readKey;
    case kWriteKey:
      return m_writeKey;
    default:
      HUX_SQLITE_THROW(SQLCRYPTO_INVALID_ARGUMENTS);
  }
}

void CryptoCodec::SetKey(int which, std::shared_ptr<IKey> key) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Incremented on every call, even for an unknown which, so any page image cached under the
  // previous generation stops matching.
  ++m_keyGeneration;
  switch (which) {
    case kReadKey:
      m_readKey = std::move(key);
      break;
    case kWriteKey:
      m_writeKey = std::move(key);
      break;
    case kBothKeys:
      // Copied first, because the next line moves the same pointer into the write key.
      m_readKey = key;
      m_writeKey = std::move(key);
      break;
    default:
      break;
  }
}

void CryptoCodec::SetIv(const Buffer& iv) {
  if (iv.size() != kIvSize) HUX_SQLITE_THROW(SQLCRYPTO_INVALID_ARGUMENTS);
  m_baseIv = iv;
}

// XORs pageSize * (pageNumber - 1) into the first four bytes, low byte first. With 4096-byte
// pages, page 1 keeps the base IV and page 3 gives 8192 = 0x2000, so only iv[1] changes, by 0x20.
Buffer CryptoCodec::PageIv(uint32_t pageNumber) const {
  Buffer iv = m_baseIv;
  if (iv.size() < 4) return iv;
  const uint32_t x = m_pageSize * (pageNumber - 1u);  // modulo 2^32 by design
  iv[0] ^= static_cast<uint8_t>(x);
  iv[1] ^= static_cast<uint8_t>(x >> 8);
  iv[2] ^= static_cast<uint8_t>(x >> 16);
  iv[3] ^= static_cast<uint8_t>(x >> 24);
  return iv;
}

const Buffer& CryptoCodec::EncryptPage(int which, const uint8_t* page, uint32_t pageNumber) {
  std::shared_ptr<IKey> key = GetKey(which);
  const Buffer iv = PageIv(pageNumber);
  // No key for the chosen slot gives SQLITE_INTERNAL (2).
  if (!key || iv.size() != kIvSize) HUX_SQLITE_THROW(SQLITE_INTERNAL);
  // Only pageSize - reserve bytes are taken, and the reserved tail is never encrypted. For 4096
  // that is 4080 bytes, which padding grows by one full block back to 4096.
  m_pageBuffer.assign(page, page + (m_pageSize - m_reserveSize));
  m_crypto->Encrypt(key, iv, m_pageBuffer);
  if (m_pageBuffer.size() != m_pageSize) HUX_SQLITE_THROW(SQLITE_RANGE);
  return m_pageBuffer;
}

const Buffer& CryptoCodec::DecryptPage(int which, const uint8_t* page, uint32_t pageNumber) {
  std::shared_ptr<IKey> key = GetKey(which);
  const Buffer iv = PageIv(pageNumber);
  if (!key || iv.size() != kIvSize) HUX_SQLITE_THROW(SQLITE_INTERNAL);
  m_pageBuffer.assign(page, page + m_pageSize);
  // A failed padding check becomes SQLITE_CORRUPT (11); the callback uses exactly this code to
  // retry with the write key.
  if (!m_crypto->TryDecrypt(key, iv, m_pageBuffer)) HUX_SQLITE_THROW(SQLITE_CORRUPT);
  if (m_pageBuffer.size() != m_pageSize - m_reserveSize) HUX_SQLITE_THROW(SQLITE_RANGE);
  // Restores the full page length, with the reserved bytes zero.
  m_pageBuffer.resize(m_pageSize, 0);
  return m_pageBuffer;
}

void AttachCryptoCodec(sqlite3* db, int dbIndex, std::shared_ptr<CryptoCodec> codec) {
  if (db == nullptr || !codec) HUX_SQLITE_THROW(SQLCRYPTO_INVALID_ARGUMENTS);
  const char* name = DatabaseName(db, dbIndex);

  // Only a file of the crypto VFS gets the codec on its pages: the temporary
  // database stays in memory and ATTACH is refused, like SQLite's own
  // in-memory databases that get no page hook.
  sqlite3_file* file = nullptr;
  // A file outside the crypto VFS, such as an in-memory database, gets no binding, and its pages
  // pass through unencrypted.
  if (sqlite3_file_control(db, name, SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK &&
      file != nullptr)
    static_cast<void>(BindCodecToFile(file, codec));

  bool registerHolder = false;
  {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    auto& codecs = g_codecs[db];
    // Only the first codec of a connection registers the collation; later ones replace entries in
    // the same map.
    registerHolder = codecs.empty();
    codecs[dbIndex] = std::move(codec);
  }
  if (registerHolder) {
    // The connection is passed as user data, so HolderDestroy finds its registry entry when SQLite
    // closes the connection.
    const int rc = sqlite3_create_collation_v2(db, kHolderCollation, SQLITE_UTF8, db,
                                               HolderCompare, HolderDestroy);
    if (rc != SQLITE_OK) {
      // Drops the whole entry for db, including the codec just stored, so no entry is left without
      // a collation to remove it.
      HolderDestroy(db);
      HUX_SQLITE_THROW(rc);
    }
  }
}

std::shared_ptr<CryptoCodec> GetCryptoCodec(sqlite3* db, int dbIndex) {
  if (db == nullptr) HUX_SQLITE_THROW(SQLCRYPTO_INVALID_ARGUMENTS);
  // Called only to throw code 1 for an index with no database.
  DatabaseName(db, dbIndex);
  {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    auto it = g_codecs.find(db);
    if (it != g_codecs.end()) {
      auto codec = it->second.find(dbIndex);
      // A null stored codec counts as not set (1002).
      if (codec != it->second.end() && codec->second) return codec->second;
    }
  }
  HUX_SQLITE_THROW(SQLCRYPTO_CODEC_NOT_SET);
}

// Null codec or data returns data unchanged. Operations 0, 2 and 3 decrypt in place. Operation 6
// encrypts with the write key and 7 with the read key into the codec's buffer. Unknown operations
// pass data through.
void* CryptoCodecCallback(void* codecPointer, void* data, uint32_t pageNumber, int operation) {
  auto* codec = static_cast<CryptoCodec*>(codecPointer);
  if (codec == nullptr || data == nullptr) return data;
  auto* page = static_cast<uint8_t*>(data);
  try {
    switch (operation) {
      case kCodecDecrypt0:
      case kCodecDecrypt2:
      case kCodecDecrypt: {
        // A page past the end of the file reads as zeros and was never
        // encrypted.
        if (IsZero(page, codec->PageSize())) return data;
        const Buffer* plain = nullptr;
        try {
          plain = &codec->DecryptPage(CryptoCodec::kReadKey, page, pageNumber);
        } catch (const SQLite3Exception& e) {
          // While a re-encryption runs, pages SQLite already wrote back (a
          // cache spill) are under the write key.
          if (e.Code() != SQLITE_CORRUPT || !codec->KeysDiffer()) throw;
          plain = &codec->DecryptPage(CryptoCodec::kWriteKey, page, pageNumber);
        }
        // Copies a whole page back over the input, reserved bytes included, which are zero.
        std::memcpy(page, plain->data(), codec->PageSize());
        return data;
      }
      case kCodecEncryptWrite:
        return const_cast<uint8_t*>(
            codec->EncryptPage(CryptoCodec::kWriteKey, page, pageNumber).data());
      case kCodecEncryptJournal:
        return const_cast<uint8_t*>(
            codec->EncryptPage(CryptoCodec::kReadKey, page, pageNumber).data());
      default:
        return data;
    }
  } catch (const SQLite3Exception& e) {
    codec->SetLastError(e.Code());
  } catch (const std::bad_alloc&) {
    codec->SetLastError(SQLITE_NOMEM);
  } catch (...) {
    codec->SetLastError(SQLITE_ERROR);
  }
  // A null return tells the caller to fetch the code with CryptoCodecLastError.
  return nullptr;
}

void CryptoCodecFree(void* codec) { delete static_cast<CryptoCodec*>(codec); }

// A null codec reports SQLITE_OK.
int CryptoCodecLastError(void* codec) {
  return codec == nullptr ? SQLITE_OK : static_cast<CryptoCodec*>(codec)->LastError();
}

namespace {

struct DbCloser {
  // Closes the in-memory copy on every return path of ReEncryptDatabase.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// Copies every page of source's main database into dest's main database in
// one backup pass. REQUIRES: equal page sizes and reserved bytes.
[[nodiscard]] int CopyAllPages(sqlite3* dest, sqlite3* source) {
  sqlite3_backup* backup = sqlite3_backup_init(dest, "main", source, "main");
  if (backup == nullptr) return sqlite3_errcode(dest);
  const int rc = sqlite3_backup_step(backup, -1);
  const int finish = sqlite3_backup_finish(backup);
  // When the step fails, e.g. with SQLITE_BUSY, that code is returned and finish's result is
  // dropped.
  return rc == SQLITE_DONE ? finish : rc;
}

}  // namespace

int ReEncryptDatabase(sqlite3* db, std::shared_ptr<IKey> newKey) {
  try {
    std::shared_ptr<CryptoCodec> codec = GetCryptoCodec(db, 0);
    // Checked after the codec lookup, so a connection without a codec reports 1002 first.
    if (!newKey) return SQLCRYPTO_INVALID_ARGUMENTS;
    sqlite3_mutex* mutex = sqlite3_db_mutex(db);
    sqlite3_mutex_enter(mutex);
    // Releases the connection mutex on every return and on an exception.
    struct Leave {
      sqlite3_mutex* m;
      ~Leave() { sqlite3_mutex_leave(m); }
    } leave{mutex};

    const std::shared_ptr<IKey> oldKey = codec->GetKey(CryptoCodec::kReadKey);
    // The old key must exist, since every failure path below restores it.
    if (!oldKey) return SQLITE_INTERNAL;

    // A WAL that still holds frames under the old key would stop a later
    // recovery at the first of them; start the pass on an empty WAL.
    bool wal = false;
    {
      sqlite3_stmt* stmt = nullptr;
      int rc = sqlite3_prepare_v2(db, "PRAGMA main.journal_mode", -1, &stmt, nullptr);
      if (rc == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        wal = sqlite3_stricmp(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal") == 0;
      sqlite3_finalize(stmt);
    }
    if (wal) {
      int logFrames = -1, checkpointed = -1;
      // A checkpoint that cannot empty the WAL, e.g. because a reader holds it, ends the pass
      // before any key changes.
      const int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, &logFrames,
                                               &checkpointed);
      if (rc != SQLITE_OK) return rc;
    }

    // Snapshot of the plain pages, then every page written back under the
    // new key in one write transaction of db.
    sqlite3* rawMemory = nullptr;
    int rc = sqlite3_open_v2(":memory:", &rawMemory, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             nullptr);
    std::unique_ptr<sqlite3, DbCloser> memory(rawMemory);
    if (rc != SQLITE_OK) return rc;
    // The copy must share page size and reserve with db for the backup in both directions; the
    // in-memory database has no codec, so its pages stay plain.
    int reserve = static_cast<int>(codec->ReserveSize());
    sqlite3_file_control(memory.get(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
    rc = sqlite3_exec(memory.get(),
                      ("PRAGMA main.page_size=" + std::to_string(codec->PageSize())).c_str(),
                      nullptr, nullptr, nullptr);
    // Reads db through the codec, so the copy holds the pages decrypted with the current read key.
    if (rc == SQLITE_OK) rc = CopyAllPages(memory.get(), db);
    if (rc != SQLITE_OK) return rc;

    // From here, pages go out under the new key and are still read under the old one, with the
    // callback falling back to the write key.
    codec->SetKey(CryptoCodec::kWriteKey, newKey);
    sqlite3_backup* backup = sqlite3_backup_init(db, "main", memory.get(), "main");
    if (backup == nullptr) {
      codec->SetKey(CryptoCodec::kWriteKey, oldKey);
      return sqlite3_errcode(db);
    }
    rc = sqlite3_backup_step(backup, -1);
    if (rc != SQLITE_DONE) {
      // The rollback in finish restores journal pages through the write key:
      // give it the old key back first.
      codec->SetKey(CryptoCodec::kWriteKey, oldKey);
      static_cast<void>(sqlite3_backup_finish(backup));
      return rc;
    }
    rc = sqlite3_backup_finish(backup);
    if (rc != SQLITE_OK) {
      codec->SetKey(CryptoCodec::kWriteKey, oldKey);
      return rc;
    }
    // The read key is switched last, so until the copy is complete both keys stay distinct and
    // readable.
    codec->SetKey(CryptoCodec::kReadKey, newKey);
    // A failed checkpoint leaves the frames in the WAL, already encrypted under the new key.
    if (wal) {
      // Best effort: move the frames into the database file now.
      static_cast<void>(
          sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr));
    }
    return SQLITE_OK;
  } catch (...) {
    // Turns any exception into its code: SQLite3Exception gives its own code, anything else gives
    // 1.
    return ExceptionToSqliteCode();
  }
}

}  // namespace sqlite
}  // namespace crypto
}  // namespace hux
