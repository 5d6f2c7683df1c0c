// Page codec of an encrypted SQLite database: AES-256-CBC over the first
// page size - 16 bytes of every page (PKCS#7 padding fills the last 16), with
// a per-page IV derived from the key side file's salt. One codec serves the
// main database of one connection; the crypto VFS calls it for every page
// that goes to or comes from the database file, its WAL and its rollback
// journal. Thread-safety: a codec is used under its connection's mutex and
// its own Mutex(); the page buffer returned by EncryptPage/DecryptPage stays
// valid until the next call on the same codec.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "hux/crypto/buffer.h"
#include "hux/crypto/crypto.h"

struct sqlite3;

namespace hux {
namespace crypto {
namespace sqlite {

class CryptoCodec {
 public:
  enum Key : int { kReadKey = 0, kWriteKey = 1, kBothKeys = 2 };

  // Sets the connection's page size and reserved bytes for this database
  // before anything is written. Throws SQLite3Exception: 1001 for an IV that
  // is not 16 bytes, 1 for a missing database entry, SQLite's code (8) when
  // the page size can no longer be set.
  CryptoCodec(sqlite3* db, int dbIndex, const Buffer& baseIv, std::shared_ptr<ICrypto> crypto,
              std::shared_ptr<IPasswordBasedCrypto> passwordBasedCrypto,
              std::shared_ptr<IHashedMessageAuthenticationCode> hmac, uint32_t pageSize);
  ~CryptoCodec();
  CryptoCodec(const CryptoCodec&) = delete;
  CryptoCodec& operator=(const CryptoCodec&) = delete;

  // which: 0 read key, 1 write key; anything else throws 1001.
  std::shared_ptr<IKey> GetKey(int which) const;
  // which: 0 read, 1 write, 2 both; other values change nothing.
  void SetKey(int which, std::shared_ptr<IKey> key);
  // Throws 1001 unless iv has 16 bytes.
  void SetIv(const Buffer& iv);
  const Buffer& GetIv() const { return m_baseIv; }
  // Base IV with its first little-endian word XORed with pageSize * (pgno - 1).
  Buffer PageIv(uint32_t pageNumber) const;

  // Encrypted image of a plain page (pageSize bytes) in the codec's buffer.
  // Throws 2 without key, 25 when the result is not one page.
  const Buffer& EncryptPage(int which, const uint8_t* page, uint32_t pageNumber);
  // Plain image (last reserve bytes zero) in the codec's buffer. Throws 2
  // without key, 11 when the page does not decrypt, 25 on a wrong length.
  const Buffer& DecryptPage(int which, const uint8_t* page, uint32_t pageNumber);

  // Changes whenever a key is set; page images kept outside the codec are
  // valid only for the generation they were made under.
  uint64_t KeyGeneration() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_keyGeneration;
  }

  uint32_t PageSize() const { return m_pageSize; }
  uint32_t ReserveSize() const { return m_reserveSize; }
  bool KeysDiffer() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_readKey != m_writeKey;
  }

  const std::shared_ptr<ICrypto>& Crypto() const { return m_crypto; }
  const std::shared_ptr<IPasswordBasedCrypto>& PasswordBasedCrypto() const {
    return m_passwordBasedCrypto;
  }
  const std::shared_ptr<IHashedMessageAuthenticationCode>& Hmac() const { return m_hmac; }

  // Length of the password the database was keyed with (the offset of the
  // key record in its side file); 0 when unknown.
  uint32_t PasswordLength() const { return m_passwordLength; }
  void SetPasswordLength(uint32_t length) { m_passwordLength = length; }

  [[nodiscard]] int LastError() const { return m_lastError; }
  void SetLastError(int code) { m_lastError = code; }
  std::recursive_mutex& Mutex() { return m_mutex; }

 private:
  std::shared_ptr<ICrypto> m_crypto;
  std::shared_ptr<IPasswordBasedCrypto> m_passwordBasedCrypto;
  std::shared_ptr<IHashedMessageAuthenticationCode> m_hmac;
  uint32_t m_pageSize;
  uint32_t m_reserveSize;
  Buffer m_baseIv;
  std::shared_ptr<IKey> m_readKey;
  std::shared_ptr<IKey> m_writeKey;
  Buffer m_pageBuffer;
  uint32_t m_passwordLength = 0;
  uint64_t m_keyGeneration = 0;
  int m_lastError = 0;
  mutable std::recursive_mutex m_mutex;
};

// Page operations of the codec hook.
enum CodecOperation : int {
  kCodecDecrypt0 = 0,
  kCodecDecrypt2 = 2,
  kCodecDecrypt = 3,        // page read from the database file or WAL
  kCodecEncryptWrite = 6,   // page for the database file or WAL (write key)
  kCodecEncryptJournal = 7  // page for a rollback or statement journal (read key)
};

// Installs codec for that database of db (replacing any earlier codec).
// Throws 1001 for a null db or codec, 1 for a missing database entry.
void AttachCryptoCodec(sqlite3* db, int dbIndex, std::shared_ptr<CryptoCodec> codec);
// Throws 1001 for a null db, 1 for a missing database entry, 1002 when no
// codec is installed.
std::shared_ptr<CryptoCodec> GetCryptoCodec(sqlite3* db, int dbIndex);

// The page hook. Decrypt operations work in place and return data; encrypt
// operations return the codec's buffer. A zero page is passed through on
// decryption. On failure returns null and leaves the code in the codec
// (CryptoCodecLastError). Never throws.
void* CryptoCodecCallback(void* codec, void* data, uint32_t pageNumber, int operation);
// Deletes a codec (wiping keys and buffers); null is ignored.
void CryptoCodecFree(void* codec);
[[nodiscard]] int CryptoCodecLastError(void* codec);

// Rewrites every page of the main database under newKey in one transaction.
// On failure the database stays entirely under the old key and both keys are
// the old key. Returns 0 or the failing step's code. Never throws.
[[nodiscard]] int ReEncryptDatabase(sqlite3* db, std::shared_ptr<IKey> newKey);

}  // namespace sqlite
}  // namespace crypto
}  // namespace hux
