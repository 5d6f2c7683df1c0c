/*
 * Formats the message of SQLite3Exception and turns an exception caught by a catch-all back into a
 * result code, with SqlCryptoErrorString naming both this library's codes and SQLite's.
 */
#include "hux/crypto/sqlite/sqlite3_exception.h"

#include <sqlite3.h>

#include <string>

namespace hux {
namespace crypto {
namespace sqlite {
namespace {

std::string BuildMessage(int32_t code, const char* file, int line, const char* expression) {
  std::string m = "SQLite3Exception: ";
  m += file ? file : "";
  m += ": ";
  m += std::to_string(line);
  m += ", ";
  m += SqlCryptoErrorString(code);
  m += " [";
  m += std::to_string(code);
  m += "]";
  if (expression != nullptr) {
    m += ", in ";
    m += expression;
  }
  return m;
}

}  // namespace

SQLite3Exception::SQLite3Exception(int32_t code, const char* file, int line,
                                   const char* expression)
    : std::logic_error(BuildMessage(code, file, line, expression)), m_code(code) {}

// Call only inside a catch handler: the bare throw rethrows the exception being handled. Anything
// other than a SQLite3Exception becomes SQLITE_ERROR.
int ExceptionToSqliteCode() noexcept {
  try {
    throw;
  } catch (const SQLite3Exception& e) {
    return e.Code();
  } catch (...) {
    return SQLITE_ERROR;
  }
}

}  // namespace sqlite
}  // namespace crypto
}  // namespace hux

const char* SqlCryptoErrorString(int code) {
  switch (code) {
    case hux::crypto::sqlite::SQLCRYPTO_INVALID_ARGUMENTS:
      return "Invalid arguments";
    case hux::crypto::sqlite::SQLCRYPTO_CODEC_NOT_SET:
      return "A crypto codec isn't set";
    case hux::crypto::sqlite::SQLCRYPTO_INCORRECT_PASSWORD:
      return "Incorrect database password";
    case hux::crypto::sqlite::SQLCRYPTO_PROVIDER_NOT_SET:
      return "Crypto provider isn't set";
    // Codes this library does not define get SQLite's own text.
    default:
      return sqlite3_errstr(code);
  }
}
