#include "hux/crypto/sqlite/sqlcrypto.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "crypto_vfs.h"
#include "hux/crypto/sqlite/codec_crypto.h"
#include "hux/crypto/sqlite/sqlite_crypto_file.h"

using hux::crypto::Buffer;
using hux::crypto::ICrypto;
using hux::crypto::IHashedMessageAuthenticationCode;
using hux::crypto::IKey;
using hux::crypto::IPasswordBasedCrypto;
using hux::crypto::sqlite::CreateCryptoFile;
using hux::crypto::sqlite::CryptoCodec;
using hux::crypto::sqlite::CryptoVfsName;
using hux::crypto::sqlite::ExceptionToSqliteCode;
using hux::crypto::sqlite::GetCryptoCodec;
using hux::crypto::sqlite::MainDbOpenAdmission;
using hux::crypto::sqlite::SQLCRYPTO_INVALID_ARGUMENTS;
using hux::crypto::sqlite::SQLCRYPTO_PROVIDER_NOT_SET;

namespace {

constexpr uint32_t kPageSize = 1024;
constexpr int kDefaultFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// Closes the connection unless released.
class ConnectionGuard {
 public:
  ~ConnectionGuard() {
    if (m_db != nullptr) sqlite3_close_v2(m_db);
  }
  sqlite3** out() { return &m_db; }
  sqlite3* get() const { return m_db; }
  sqlite3* release() {
    sqlite3* db = m_db;
    m_db = nullptr;
    return db;
  }

 private:
  sqlite3* m_db = nullptr;
};

// Opens fileName through the crypto VFS over baseVfs. Temporary storage
// stays in memory: the crypto VFS refuses temporary files.
void OpenThroughCryptoVfs(const std::string& fileName, int flags, const char* baseVfs,
                          ConnectionGuard& db, const char* expression) {
  const char* vfs = CryptoVfsName(baseVfs);
  int rc;
  {
    MainDbOpenAdmission admission;
    rc = sqlite3_open_v2(fileName.c_str(), db.out(), flags, vfs);
  }
  if (rc == SQLITE_OK)
    rc = sqlite3_exec(db.get(), "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) HUX_SQLITE_THROW_EXPR(rc, expression);
}

// The check reads without SQLite's locks: a page that another connection is
// writing at that moment can read torn. A key that does not fit fails every
// time; a torn read does not repeat.
bool KeyFitsAfterRetries(sqlite3_file* file) {
  for (int attempt = 0;; ++attempt) {
    if (hux::crypto::sqlite::KeyFitsDatabase(file)) return true;
    if (attempt == 2) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

[[nodiscard]] int Open(const std::string& fileName, const std::string& password, int flags,
                       const char* baseVfs, const char* expression, std::shared_ptr<ICrypto> crypto,
                       std::shared_ptr<IPasswordBasedCrypto> passwordBasedCrypto,
                       std::shared_ptr<IHashedMessageAuthenticationCode> hmac, sqlite3** out) {
  if (fileName.empty() || out == nullptr) return SQLCRYPTO_INVALID_ARGUMENTS;
  if (!crypto || !passwordBasedCrypto || !hmac) return SQLCRYPTO_PROVIDER_NOT_SET;
  *out = nullptr;
  try {
    ConnectionGuard db;
    OpenThroughCryptoVfs(fileName, flags, baseVfs, db, expression);
    // From reading the record to writing a new one, no other open of this
    // database may draw its own salt.
    hux::crypto::sqlite::SideFileLock publishing(hux::crypto::sqlite::SideFileName(db.get()));
    auto sideFile = CreateCryptoFile(db.get(), static_cast<uint32_t>(password.size()), crypto,
                                     passwordBasedCrypto, hmac);
    // URI file names are on in this SQLite: a "vfs" parameter would take the
    // pages past the codec, to disk unencrypted.
    if (!hux::crypto::sqlite::IsCryptoMainFile(db.get())) HUX_SQLITE_THROW(SQLCRYPTO_INVALID_ARGUMENTS);
    auto codec = std::shared_ptr<CryptoCodec>(
        new CryptoCodec(db.get(), 0, sideFile->Salt(), crypto, passwordBasedCrypto, hmac, kPageSize),
        hux::crypto::sqlite::CryptoCodecFree);
    codec->SetPasswordLength(static_cast<uint32_t>(password.size()));
    hux::crypto::sqlite::AttachCryptoCodec(db.get(), 0, codec);

    const Buffer candidate = sideFile->ComputeCheckValue(password);
    const bool newRecord = !sideFile->HasCheckValue();
    if (newRecord) {
      sideFile->SetCheckValue(candidate);
      sideFile->Write();
    } else if (!sideFile->VerifyCheckValue(candidate)) {
      HUX_SQLITE_THROW(hux::crypto::sqlite::SQLCRYPTO_INCORRECT_PASSWORD);
    }
    codec->SetKey(CryptoCodec::kBothKeys, sideFile->DeriveDatabaseKey(password));
    // The record may belong to another database keyed with the same password
    // (a copied side file). Before SQLite reads anything, and may recover a
    // WAL or roll back a journal it cannot decrypt, the key must fit.
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK &&
        !KeyFitsAfterRetries(file)) {
      // A record made just now for an existing database: the open succeeds
      // and every query fails with SQLITE_CORRUPT, leaving the files alone.
      if (!newRecord) HUX_SQLITE_THROW(hux::crypto::sqlite::SQLCRYPTO_INCORRECT_PASSWORD);
      hux::crypto::sqlite::RefuseKey(file);
    }
    *out = db.release();
    return SQLITE_OK;
  } catch (...) {
    return ExceptionToSqliteCode();
  }
}

enum class CloneTarget { kSameFile, kSameFileWithFlags, kMemory };

[[nodiscard]] int OpenClone(sqlite3* existingDb, sqlite3** out, CloneTarget target, int flags) {
  if (existingDb == nullptr || out == nullptr) return SQLCRYPTO_INVALID_ARGUMENTS;
  *out = nullptr;
  try {
    std::shared_ptr<CryptoCodec> existing = GetCryptoCodec(existingDb, 0);
    ConnectionGuard db;
    if (target == CloneTarget::kMemory) {
      const int rc = sqlite3_open_v2(":memory:", db.out(), kDefaultFlags, nullptr);
      if (rc != SQLITE_OK) HUX_SQLITE_THROW_EXPR(rc, "sqlite3_open(fileName, &db)");
    } else {
      const char* name = sqlite3_db_filename(existingDb, "main");
      OpenThroughCryptoVfs(name != nullptr ? name : "",
                           target == CloneTarget::kSameFile ? kDefaultFlags : flags, nullptr, db,
                           target == CloneTarget::kSameFile
                               ? "sqlite3_open(fileName, &db)"
                               : "sqlite3_open_v2(fileName, &db, flags, zVfs)");
    }
    auto codec = std::shared_ptr<CryptoCodec>(
        new CryptoCodec(db.get(), 0, existing->GetIv(), existing->Crypto(),
                        existing->PasswordBasedCrypto(), existing->Hmac(), existing->PageSize()),
        hux::crypto::sqlite::CryptoCodecFree);
    codec->SetPasswordLength(existing->PasswordLength());
    hux::crypto::sqlite::AttachCryptoCodec(db.get(), 0, codec);
    std::shared_ptr<IKey> key;
    const int rc = SqlCryptoGetKey(existingDb, key);
    if (rc != SQLITE_OK) HUX_SQLITE_THROW_EXPR(rc, "SqlCryptoGetKey(existingDB, key)");
    codec->SetKey(CryptoCodec::kBothKeys, key);
    *out = db.release();
    return SQLITE_OK;
  } catch (...) {
    return ExceptionToSqliteCode();
  }
}

}  // namespace

int SqlCryptoOpen(const std::string& fileName, const std::string& password,
                  std::shared_ptr<ICrypto> crypto,
                  std::shared_ptr<IPasswordBasedCrypto> passwordBasedCrypto,
                  std::shared_ptr<IHashedMessageAuthenticationCode> hmac, sqlite3** db) {
  return Open(fileName, password, kDefaultFlags, nullptr, "sqlite3_open(fileName, &db)",
              std::move(crypto), std::move(passwordBasedCrypto), std::move(hmac), db);
}

int SqlCryptoOpenV2(const std::string& fileName, const std::string& password, int flags,
                    const std::string& vfsName, std::shared_ptr<ICrypto> crypto,
                    std::shared_ptr<IPasswordBasedCrypto> passwordBasedCrypto,
                    std::shared_ptr<IHashedMessageAuthenticationCode> hmac, sqlite3** db) {
  return Open(fileName, password, flags, vfsName.empty() ? nullptr : vfsName.c_str(),
              "sqlite3_open_v2(fileName, &db, flags, zVfs)", std::move(crypto),
              std::move(passwordBasedCrypto), std::move(hmac), db);
}

int SqlCryptoRekey(sqlite3* db, const std::string& newPassword) {
  try {
    std::shared_ptr<CryptoCodec> codec = GetCryptoCodec(db, 0);
    // The key record sits at the password's length in the side file, and its
    // salt is the pages' base IV: another length would read (and write) a
    // different record than the one the pages depend on.
    if (newPassword.size() != codec->PasswordLength()) return SQLCRYPTO_INVALID_ARGUMENTS;
    auto sideFile = CreateCryptoFile(db, static_cast<uint32_t>(newPassword.size()), codec->Crypto(),
                                     codec->PasswordBasedCrypto(), codec->Hmac());
    if (sideFile->Salt() != codec->GetIv()) return SQLCRYPTO_INVALID_ARGUMENTS;
    const Buffer checkValue = sideFile->ComputeCheckValue(newPassword);
    std::shared_ptr<IKey> newKey = sideFile->DeriveDatabaseKey(newPassword);
    const std::shared_ptr<IKey> oldKey = codec->GetKey(CryptoCodec::kReadKey);
    const int rc = hux::crypto::sqlite::ReEncryptDatabase(db, newKey);
    if (rc != SQLITE_OK) return rc;
    sideFile->SetCheckValue(checkValue);
    try {
      sideFile->Write();
    } catch (...) {
      // The record still vouches for the old password: pages left under the
      // new key could not be read by any password. Put them back.
      const int code = ExceptionToSqliteCode();
      static_cast<void>(hux::crypto::sqlite::ReEncryptDatabase(db, oldKey));
      return code;
    }
    return SQLITE_OK;
  } catch (...) {
    return ExceptionToSqliteCode();
  }
}

int SqlCryptoGetKey(sqlite3* db, std::shared_ptr<IKey>& key) {
  try {
    key = GetCryptoCodec(db, 0)->GetKey(CryptoCodec::kReadKey);
    return SQLITE_OK;
  } catch (...) {
    return ExceptionToSqliteCode();
  }
}

int SqlCryptoSetKey(sqlite3* db, std::shared_ptr<IKey> key) {
  try {
    GetCryptoCodec(db, 0)->SetKey(CryptoCodec::kBothKeys, std::move(key));
    return SQLITE_OK;
  } catch (...) {
    return ExceptionToSqliteCode();
  }
}

int SqlCryptoGetCrypto(sqlite3* db, std::shared_ptr<ICrypto>& crypto) {
  try {
    crypto = GetCryptoCodec(db, 0)->Crypto();
    return SQLITE_OK;
  } catch (...) {
    return ExceptionToSqliteCode();
  }
}

int SqlCryptoGetPasswordBasedCrypto(sqlite3* db,
                                    std::shared_ptr<IPasswordBasedCrypto>& passwordBasedCrypto) {
  try {
    passwordBasedCrypto = GetCryptoCodec(db, 0)->PasswordBasedCrypto();
    return SQLITE_OK;
  } catch (...) {
    return ExceptionToSqliteCode();
  }
}

int SqlCryptoGetIv(sqlite3* db, Buffer& iv) {
  try {
    iv = GetCryptoCodec(db, 0)->GetIv();
    return SQLITE_OK;
  } catch (...) {
    return ExceptionToSqliteCode();
  }
}

int SqlCryptoOpenClone(sqlite3* existingDb, sqlite3** db) {
  return OpenClone(existingDb, db, CloneTarget::kSameFile, 0);
}

int SqlCryptoOpenCloneV2(sqlite3* existingDb, sqlite3** db, int flags) {
  return OpenClone(existingDb, db, CloneTarget::kSameFileWithFlags, flags);
}

int SqlCryptoOpenMemoryClone(sqlite3* existingDb, sqlite3** db) {
  return OpenClone(existingDb, db, CloneTarget::kMemory, 0);
}
