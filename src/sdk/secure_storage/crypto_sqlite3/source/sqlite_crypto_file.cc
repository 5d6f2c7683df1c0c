/*
 * Reads and writes the key record of an encrypted database, a fixed-size block in a side file
 * named after the database with "-crypto" appended, at a byte offset equal to the password's
 * length. The record holds a magic number, a 32-byte check value, a 16-byte salt and a round
 * count. The salt and rounds feed the password-based key derivation, and the check value is an
 * HMAC keyed by the derived key. Files are reached through the database's own VFS by way of
 * VfsFile, and SideFileLock serialises record publishing with a folder lock.
 */
#include "hux/crypto/sqlite/sqlite_crypto_file.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "hux/crypto/sqlite/sqlite3_exception.h"
#include "zemsdk/utils/files.h"

namespace hux {
namespace crypto {
namespace sqlite {
namespace {

constexpr char kReadExpression[] =
    "sqlite3OsRead(handle.get(), buffer.data(), buffer.size(), m_offset)";
constexpr char kOpenForWriteExpression[] =
    "OpenFile(m_vfs, m_fileName, &file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)";
constexpr char kWriteExpression[] =
    "sqlite3OsWrite(handle.get(), buffer.data(), buffer.size(), m_offset)";

// Writes v low byte first, so 0x01020304 appends 04 03 02 01; Get32LittleEndian reverses it.
void Put32LittleEndian(Buffer& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 24));
}

uint32_t Get32LittleEndian(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A file of the VFS, closed (without sync) when the handle goes.
class VfsFile {
 public:
  // calloc leaves pMethods null, which the destructor and Open read as "not open".
  explicit VfsFile(sqlite3_vfs* vfs)
      : m_file(static_cast<sqlite3_file*>(std::calloc(1, static_cast<std::size_t>(vfs->szOsFile)))),
        m_vfs(vfs) {
    if (m_file == nullptr) HUX_SQLITE_THROW(SQLITE_NOMEM);
  }
  ~VfsFile() {
    if (m_file->pMethods != nullptr) m_file->pMethods->xClose(m_file);
    std::free(m_file);
  }
  VfsFile(const VfsFile&) = delete;
  VfsFile& operator=(const VfsFile&) = delete;

  // xOpen may set pMethods even when it fails. Closing here and clearing it keeps the destructor
  // from closing the file a second time.
  [[nodiscard]] int Open(const std::string& name, int flags) {
    int outFlags = 0;
    const int rc = m_vfs->xOpen(m_vfs, name.c_str(), m_file, flags, &outFlags);
    if (rc != SQLITE_OK && m_file->pMethods != nullptr) {
      m_file->pMethods->xClose(m_file);
      m_file->pMethods = nullptr;
    }
    return rc;
  }
  sqlite3_file* get() const { return m_file; }

 private:
  sqlite3_file* m_file;
  sqlite3_vfs* m_vfs;
};

}  // namespace

// Load runs here, so a constructed object holds either the record found on disk or a fresh one.
SQLiteCryptoFile::SQLiteCryptoFile(sqlite3_vfs* vfs, std::string fileName, uint32_t offset,
                                   std::shared_ptr<ICrypto> crypto,
                                   std::shared_ptr<IPasswordBasedCrypto> passwordBasedCrypto,
                                   std::shared_ptr<IHashedMessageAuthenticationCode> hmac)
    : m_crypto(std::move(crypto)),
      m_passwordBasedCrypto(std::move(passwordBasedCrypto)),
      m_hmac(std::move(hmac)),
      m_vfs(vfs),
      m_fileName(std::move(fileName)),
      m_offset(offset) {
  if (m_vfs == nullptr || !m_crypto || !m_passwordBasedCrypto || !m_hmac)
    HUX_SQLITE_THROW(SQLCRYPTO_INVALID_ARGUMENTS);
  Load();
}

SQLiteCryptoFile::~SQLiteCryptoFile() = default;  // Buffers wipe themselves

// Nothing is written here. The all-zero check value makes HasCheckValue report no password until
// SetCheckValue stores one.
void SQLiteCryptoFile::StartNewRecord() {
  m_salt = m_crypto->Random(16);
  m_rounds = kDefaultRounds;
  m_checkValue.assign(32, 0);
}

void SQLiteCryptoFile::Load() {
  VfsFile handle(m_vfs);
  const int err = handle.Open(m_fileName, SQLITE_OPEN_READONLY);
  // An open that fails counts as "no record yet" only when the side file is absent. An existing
  // file that cannot be opened raises instead of getting a new salt, which would derive a
  // different key.
  if (err == SQLITE_CANTOPEN) {
    if (!zemsdk::utils::FileExists(m_fileName)) {
      StartNewRecord();
      return;
    }
    HUX_SQLITE_THROW_EXPR(err, "err");
  }
  if (err != SQLITE_OK) HUX_SQLITE_THROW_EXPR(err, "err");

  const uint64_t size = zemsdk::utils::GetFileSize(m_fileName);
  // A side file no longer than the offset has no record for this password length: a 68-byte file
  // is read at offset 8, but at offset 68 a fresh record starts.
  if (size <= m_offset) {
    StartNewRecord();
    return;
  }
  Buffer buffer(kRecordSize, 0);
  // Reads kRecordSize bytes at the offset; any result but SQLITE_OK, a short read included,
  // raises.
  const int rc = handle.get()->pMethods->xRead(handle.get(), buffer.data(),
                                               static_cast<int>(buffer.size()), m_offset);
  if (rc != SQLITE_OK) HUX_SQLITE_THROW_EXPR(rc, kReadExpression);
  Parse(buffer);
}

// The layout is bytes 0-3 magic, 4-35 check value, 36-51 salt and 52-55 rounds, little-endian.
// Nothing is assigned until both checks pass, so a corrupt record leaves the object as it was.
void SQLiteCryptoFile::Parse(const Buffer& record) {
  if (record.size() != kRecordSize) HUX_SQLITE_THROW(SQLCRYPTO_INVALID_ARGUMENTS);
  if (Get32LittleEndian(record.data()) != kMagic) HUX_SQLITE_THROW(SQLITE_CORRUPT);
  // A damaged count must not make the open derive keys for hours.
  const uint32_t rounds = Get32LittleEndian(record.data() + 52);
  if (rounds < kMinRounds || rounds > kMaxRounds) HUX_SQLITE_THROW(SQLITE_CORRUPT);
  m_checkValue.assign(record.begin() + 4, record.begin() + 36);
  m_salt.assign(record.begin() + 36, record.begin() + 52);
  m_rounds = rounds;
}

// Mirrors the layout Parse reads. SQLITE_INTERNAL is raised when the fields do not add up to
// kRecordSize.
Buffer SQLiteCryptoFile::Serialize() const {
  Buffer out;
  out.reserve(kRecordSize);
  Put32LittleEndian(out, kMagic);
  out.insert(out.end(), m_checkValue.begin(), m_checkValue.end());
  out.insert(out.end(), m_salt.begin(), m_salt.end());
  Put32LittleEndian(out, m_rounds);
  if (out.size() != kRecordSize) HUX_SQLITE_THROW(SQLITE_INTERNAL);
  return out;
}

// An all-zero value, as StartNewRecord leaves it, means no password has been recorded yet.
bool SQLiteCryptoFile::HasCheckValue() const {
  return std::any_of(m_checkValue.begin(), m_checkValue.end(), [](uint8_t b) { return b != 0; });
}

bool SQLiteCryptoFile::VerifyCheckValue(const Buffer& candidate) const {
  return candidate.size() == 32 && candidate == m_checkValue;
}

void SQLiteCryptoFile::SetCheckValue(const Buffer& checkValue) {
  if (checkValue.size() != 32) HUX_SQLITE_THROW(SQLCRYPTO_INVALID_ARGUMENTS);
  m_checkValue = checkValue;
}

// The HMAC covers the 24 bytes of magic, salt and rounds, keyed by the password's derived key, so
// a change to the password, the salt or the round count changes it. The key derivation runs in
// full on each call.
Buffer SQLiteCryptoFile::ComputeCheckValue(const std::string& password) const {
  Buffer data;
  data.reserve(24);
  Put32LittleEndian(data, kMagic);
  data.insert(data.end(), m_salt.begin(), m_salt.end());
  Put32LittleEndian(data, m_rounds);
  return m_hmac->CalculateHmac(DeriveDatabaseKey(password), data);
}

std::shared_ptr<IKey> SQLiteCryptoFile::DeriveDatabaseKey(const std::string& password) const {
  return m_passwordBasedCrypto->DeriveKey(password, m_salt, m_rounds);
}

// Only the record's bytes at m_offset are written, and the rest of the side file is left as is;
// CREATE makes the file on first write. The sync result is ignored, and only a failed write
// raises.
void SQLiteCryptoFile::Write() {
  const Buffer buffer = Serialize();
  VfsFile handle(m_vfs);
  int rc = handle.Open(m_fileName, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (rc != SQLITE_OK) HUX_SQLITE_THROW_EXPR(rc, kOpenForWriteExpression);
  sqlite3_file* file = handle.get();
  rc = file->pMethods->xWrite(file, buffer.data(), static_cast<int>(buffer.size()), m_offset);
  static_cast<void>(file->pMethods->xSync(file, SQLITE_SYNC_NORMAL));
  if (rc != SQLITE_OK) HUX_SQLITE_THROW_EXPR(rc, kWriteExpression);
}

// Locks the folder holding the side file, not the file itself: "/a/db-crypto" locks "/a",
// "/db-crypto" locks "/", and a bare name locks ".". Every publishing open in that folder waits
// for the others.
SideFileLock::SideFileLock(const std::string& sideFileName) {
  const std::string::size_type slash = sideFileName.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : sideFileName.substr(0, slash);
  m_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m_fd < 0) return;  // unreadable folder: unserialised, as before
  // Retries when a signal interrupts the wait. Any other failure drops the lock and goes on
  // without it.
  while (::flock(m_fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(m_fd);
      m_fd = -1;
      return;
    }
  }
}

SideFileLock::~SideFileLock() {
  if (m_fd >= 0) ::close(m_fd);  // releases the lock
}

// In-memory and temporary databases report an empty name and raise here, so they get no side file.
std::string SideFileName(sqlite3* db) {
  if (db == nullptr) HUX_SQLITE_THROW(SQLCRYPTO_INVALID_ARGUMENTS);
  const char* name = sqlite3_db_filename(db, "main");
  if (name == nullptr || *name == '\0') HUX_SQLITE_THROW(SQLITE_ERROR);
  return std::string(name) + "-crypto";
}

// The side file is opened through the VFS that SQLITE_FCNTL_VFS_POINTER reports for the main
// database. The password length becomes the record offset, so passwords of different lengths are
// read at different offsets of one side file.
std::shared_ptr<SQLiteCryptoFile> CreateCryptoFile(
    sqlite3* db, uint32_t passwordLength, std::shared_ptr<ICrypto> crypto,
    std::shared_ptr<IPasswordBasedCrypto> passwordBasedCrypto,
    std::shared_ptr<IHashedMessageAuthenticationCode> hmac) {
  std::string sideFileName = SideFileName(db);
  sqlite3_vfs* vfs = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK ||
      vfs == nullptr)
    HUX_SQLITE_THROW(SQLITE_ERROR);
  return std::make_shared<SQLiteCryptoFile>(vfs, std::move(sideFileName), passwordLength,
                                            std::move(crypto), std::move(passwordBasedCrypto),
                                            std::move(hmac));
}

}  // namespace sqlite
}  // namespace crypto
}  // namespace hux
