// Encrypted SQLite databases: open with a password, change the password,
// copy keys between connections and open further connections with the same
// encryption. Every function returns 0 on success, an SQLite code, or one of
// 1001..1004 (sqlite3_exception.h), and never throws. All functions work on
// the main database of a connection. Close connections with sqlite3_close.
//
// Pages are encrypted by a VFS layer over the chosen base VFS; the
// connection's temporary storage is kept in memory (temp_store=MEMORY), and
// ATTACH of further database files to an encrypted connection is refused.
#pragma once

#include <memory>
#include <string>

#include "hux/crypto/buffer.h"
#include "hux/crypto/crypto.h"
#include "hux/crypto/sqlite/sqlite3_exception.h"

struct sqlite3;

// Opens or creates fileName, keyed by password through its side file
// "<fileName>-crypto" (created with the first open).
[[nodiscard]] int SqlCryptoOpen(const std::string& fileName, const std::string& password,
                                std::shared_ptr<hux::crypto::ICrypto> crypto,
                                std::shared_ptr<hux::crypto::IPasswordBasedCrypto> passwordBasedCrypto,
                                std::shared_ptr<hux::crypto::IHashedMessageAuthenticationCode> hmac,
                                sqlite3** db);
// As SqlCryptoOpen with SQLite open flags and a base VFS name (empty: the
// default VFS).
[[nodiscard]] int SqlCryptoOpenV2(const std::string& fileName, const std::string& password,
                                  int flags, const std::string& vfsName,
                                  std::shared_ptr<hux::crypto::ICrypto> crypto,
                                  std::shared_ptr<hux::crypto::IPasswordBasedCrypto> passwordBasedCrypto,
                                  std::shared_ptr<hux::crypto::IHashedMessageAuthenticationCode> hmac,
                                  sqlite3** db);
// Re-encrypts every page under newPassword and stores its key record. The
// new password must have the length of the one the database was opened with
// (1001 otherwise). On failure nothing has changed.
[[nodiscard]] int SqlCryptoRekey(sqlite3* db, const std::string& newPassword);
[[nodiscard]] int SqlCryptoGetKey(sqlite3* db, std::shared_ptr<hux::crypto::IKey>& key);
// Makes key the read and write key (an empty key makes page access fail).
[[nodiscard]] int SqlCryptoSetKey(sqlite3* db, std::shared_ptr<hux::crypto::IKey> key);
[[nodiscard]] int SqlCryptoGetCrypto(sqlite3* db, std::shared_ptr<hux::crypto::ICrypto>& crypto);
[[nodiscard]] int SqlCryptoGetPasswordBasedCrypto(
    sqlite3* db, std::shared_ptr<hux::crypto::IPasswordBasedCrypto>& passwordBasedCrypto);
[[nodiscard]] int SqlCryptoGetIv(sqlite3* db, hux::crypto::Buffer& iv);
// Further connections with the key and settings of existingDb: on the same
// file, on the same file with open flags, or on an in-memory database (plain
// pages, same page size and reserved bytes). The side file is not touched.
[[nodiscard]] int SqlCryptoOpenClone(sqlite3* existingDb, sqlite3** db);
[[nodiscard]] int SqlCryptoOpenCloneV2(sqlite3* existingDb, sqlite3** db, int flags);
[[nodiscard]] int SqlCryptoOpenMemoryClone(sqlite3* existingDb, sqlite3** db);

// Installs a zeroing allocator for SQLite (blocks are wiped when freed).
// Call once, before any other thread uses SQLite. Throws SQLite3Exception.
void SqlCryptoInitialize();
// Registers the zeroing memory methods; SQLite's code (21 while SQLite is
// initialised).
[[nodiscard]] int cryptosql3SetSafeMemMethods();
