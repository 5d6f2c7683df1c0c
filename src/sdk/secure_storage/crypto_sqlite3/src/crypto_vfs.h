// The crypto VFS: a layer registered over a base SQLite VFS that runs every
// page of an encrypted database through its codec on the way to and from
// disk: the main database file, its WAL (frame payloads) and its rollback
// journal (page records). Headers, checksums and the WAL index stay as SQLite
// writes them. Temporary databases, temporary and statement journals are
// refused, so that no plaintext page can reach a temporary file; encrypted
// connections keep them in memory (temp_store=MEMORY).
#pragma once

#include <memory>

struct sqlite3;
struct sqlite3_file;

namespace hux {
namespace crypto {
namespace sqlite {

class CryptoCodec;

// Name of the crypto VFS over the base VFS baseName (null or empty: SQLite's
// default VFS), registered on first use. Throws SQLite3Exception.
const char* CryptoVfsName(const char* baseName);

// While alive on this thread, the crypto VFS admits opening main database
// files (an encrypted open in progress). Any other main database open
// through it, such as an ATTACH on an encrypted connection, is refused.
class MainDbOpenAdmission {
 public:
  MainDbOpenAdmission();
  ~MainDbOpenAdmission();
  MainDbOpenAdmission(const MainDbOpenAdmission&) = delete;
  MainDbOpenAdmission& operator=(const MainDbOpenAdmission&) = delete;
};

// True when the main database of db is a file of a crypto VFS: false for an
// in-memory database and for a file that a URI's "vfs" parameter opened
// through another VFS, whose pages would reach the disk unencrypted.
bool IsCryptoMainFile(sqlite3* db);

// Gives the codec to the database file if it is a crypto VFS main file;
// returns false otherwise (in-memory databases, other VFSes).
bool BindCodecToFile(sqlite3_file* file, std::shared_ptr<CryptoCodec> codec);

// For a key that no key record vouches for (a side file created anew for an
// existing database): decrypts page 1 of the database file, or the first
// WAL frame when the file has no page yet. When that fails, every later page
// access of the connection fails with SQLITE_CORRUPT, so that SQLite neither
// replays a hot journal nor recovers a WAL through the wrong key (both would
// drop committed data). Returns true when the key was refused.
bool RefuseUnfitKey(sqlite3_file* file);

}  // namespace sqlite
}  // namespace crypto
}  // namespace hux
