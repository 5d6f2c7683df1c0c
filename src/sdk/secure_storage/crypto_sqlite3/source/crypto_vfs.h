// The crypto VFS: a layer registered over a base SQLite VFS that runs every
// page of an encrypted database through its codec on the way to and from
// disk: the main database file, its WAL (frame payloads) and its rollback
// journal (page records). Headers, checksums and the WAL index stay as SQLite
// writes them. Temporary databases, temporary and statement journals are
// refused, so that no plaintext page can reach a temporary file; encrypted
// connections keep them in memory (temp_store=MEMORY).
//
// WAL frames a connection appends are held back and written in batches of
// up to 64 KiB (SQLite writes each frame as two small writes); a commit
// frame, any other call on the WAL and every shared-memory lock call of the
// connection put them in the file first. A batch that cannot be written
// fails every later commit of the transaction that counted on it.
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

// Whether the codec's key fits what the database already holds, read from
// disk without SQLite: false only when page 1 of the database file, the
// first WAL frame and the first page of a rollback journal (those present)
// all fail to decrypt. A new or empty database fits any key. Must run before
// SQLite reads the database, or it may recover a WAL or roll back a journal
// whose pages it cannot read, and drop them.
bool KeyFitsDatabase(sqlite3_file* file);

// Every later page access of the connection fails with SQLITE_CORRUPT, so
// that SQLite never replays a hot journal nor recovers a WAL through the key.
void RefuseKey(sqlite3_file* file);

}  // namespace sqlite
}  // namespace crypto
}  // namespace hux
