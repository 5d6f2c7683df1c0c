// Helpers of the encrypted-SQLite tests: a temporary folder, file access,
// SQL shortcuts and the command line references (sqlite3, python3 decryptor).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "hux/crypto/crypto_providers.h"
#include "hux/crypto/sqlite/sqlcrypto.h"
#include "test_paths.h"

namespace sqlcrypt_test {

using fakes::TempDir;

// Password of the test databases.
constexpr char kPassword[] = "Pa55w0rd";

// Reads the whole file as raw bytes; a missing or unreadable file yields an empty string because
// the stream just produces no characters.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncates and rewrites the file with exactly these bytes; the stream is a temporary, so it is
// flushed and closed before the call returns, and write errors are not reported.
inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

using fakes::CommandResult;
using fakes::RunShell;

inline std::string DecryptorPath() { return std::string(VYL_SOURCE_DIR) + "/tests/tools/decrypt_db.py"; }

// Runs every statement in sql in turn with no row callback or error text, returning SQLITE_OK or
// the code of the first statement that fails.
inline int Exec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

// First column of the first row as text; "<rc>" when the query fails.
inline std::string Scalar(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  std::string out;
  // Steps only a prepared statement, so a failed prepare keeps its own code: a syntax error gives
  // "<1>", and a query that returns no rows gives "<101>" (SQLITE_DONE).
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(stmt, 0);
    // A NULL value in the first column reads as an empty string, not as a failure.
    out = t ? reinterpret_cast<const char*>(t) : "";
  } else {
    out = "<" + std::to_string(rc) + ">";
  }
  // Runs on every path, including a failed prepare, where stmt is still null and finalizing it
  // does nothing.
  sqlite3_finalize(stmt);
  return out;
}

inline int OpenDb(const std::string& path, const std::string& password, sqlite3** db) {
  // Initializes the providers on every open, so callers need no separate setup step before opening
  // a database.
  hux::crypto::InitCryptoProviders();
  return SqlCryptoOpen(path, password, hux::crypto::GetCryptoProvider(),
                       hux::crypto::GetPasswordBasedCryptoProvider(), hux::crypto::GetHmacProvider(),
                       db);
}

// Closes on scope exit.
struct Db {
  sqlite3* db = nullptr;
  ~Db() { Close(); }
  // Resets the handle to null so that a second Close or the destructor does not close the same
  // connection again.
  void Close() {
    if (db != nullptr) sqlite3_close(db);
    db = nullptr;
  }
  // The implicit conversion lets a Db be passed directly to Exec, Scalar and the sqlite3
  // functions.
  operator sqlite3*() const { return db; }
};

}  // namespace sqlcrypt_test
