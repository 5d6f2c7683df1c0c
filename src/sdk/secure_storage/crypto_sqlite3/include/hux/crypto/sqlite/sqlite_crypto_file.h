// The key side file of an encrypted database ("<database>-crypto"): after the
// stored password area (its length is the password's), a 56-byte record of
// magic 0x3c76f2e6, a 32-byte check value (HMAC-SHA-256 under the derived
// key over magic, salt and rounds), the 16-byte salt and the PBKDF2 round
// count, integers little-endian. The object lives for one open or rekey and
// is used by one thread; it reads and writes through the connection's VFS.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hux/crypto/buffer.h"
#include "hux/crypto/crypto.h"

struct sqlite3;
struct sqlite3_vfs;

namespace hux {
namespace crypto {
namespace sqlite {

class SQLiteCryptoFile {
 public:
  static constexpr uint32_t kMagic = 0x3c76f2e6;
  static constexpr uint32_t kRecordSize = 56;
  static constexpr uint32_t kDefaultRounds = 1500;
  // Stored round counts outside these bounds are damage (code 11).
  static constexpr uint32_t kMinRounds = 1;
  static constexpr uint32_t kMaxRounds = 1000000;

  // Loads the record at offset, or starts a new one (random salt, 1500
  // rounds, no check value) when the file is missing or ends at or before
  // offset. Throws SQLite3Exception.
  SQLiteCryptoFile(sqlite3_vfs* vfs, std::string fileName, uint32_t offset,
                   std::shared_ptr<ICrypto> crypto,
                   std::shared_ptr<IPasswordBasedCrypto> passwordBasedCrypto,
                   std::shared_ptr<IHashedMessageAuthenticationCode> hmac);
  virtual ~SQLiteCryptoFile();

  bool HasCheckValue() const;
  bool VerifyCheckValue(const Buffer& candidate) const;
  // Throws 1001 unless checkValue has 32 bytes.
  void SetCheckValue(const Buffer& checkValue);
  Buffer ComputeCheckValue(const std::string& password) const;
  std::shared_ptr<IKey> DeriveDatabaseKey(const std::string& password) const;
  // Stores the 56-byte record at the offset (nothing else of the file
  // changes) and syncs. Throws SQLite3Exception.
  void Write();

  const Buffer& Salt() const { return m_salt; }

 private:
  void Load();
  void StartNewRecord();
  void Parse(const Buffer& record);
  Buffer Serialize() const;

  std::shared_ptr<ICrypto> m_crypto;
  std::shared_ptr<IPasswordBasedCrypto> m_passwordBasedCrypto;
  std::shared_ptr<IHashedMessageAuthenticationCode> m_hmac;
  sqlite3_vfs* m_vfs;
  std::string m_fileName;
  uint32_t m_offset;
  Buffer m_checkValue;
  Buffer m_salt;
  uint32_t m_rounds = 0;
};

// Serialises the step from reading a key record to writing a new one among
// threads and processes: an exclusive lock on the side file's folder, held
// while the object lives. Two opens creating one database thus agree on one
// salt; the later one reads the record the first one wrote. Creates nothing;
// without a readable folder it does not lock.
class SideFileLock {
 public:
  explicit SideFileLock(const std::string& sideFileName);
  ~SideFileLock();
  SideFileLock(const SideFileLock&) = delete;
  SideFileLock& operator=(const SideFileLock&) = delete;

 private:
  int m_fd = -1;
};

// "<main database file name>-crypto". Throws 1001 for a null connection, 1
// when the main database has no file name.
std::string SideFileName(sqlite3* db);

// The side file object of db's main database for a password of the given
// length. Throws 1 when the main database has no file name.
std::shared_ptr<SQLiteCryptoFile> CreateCryptoFile(
    sqlite3* db, uint32_t passwordLength, std::shared_ptr<ICrypto> crypto,
    std::shared_ptr<IPasswordBasedCrypto> passwordBasedCrypto,
    std::shared_ptr<IHashedMessageAuthenticationCode> hmac);

}  // namespace sqlite
}  // namespace crypto
}  // namespace hux
