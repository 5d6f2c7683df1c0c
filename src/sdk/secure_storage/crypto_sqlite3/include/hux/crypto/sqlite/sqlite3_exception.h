// The one exception of the encrypted-SQLite layer and the layer's own result
// codes. Inside the layer failures are thrown; the C-style functions turn
// every exception into an int code (ExceptionToSqliteCode).
#pragma once

#include <cstdint>
#include <stdexcept>

namespace hux {
namespace crypto {
namespace sqlite {

enum SqlCryptoCode : int32_t {
  SQLCRYPTO_INVALID_ARGUMENTS = 1001,
  SQLCRYPTO_CODEC_NOT_SET = 1002,
  SQLCRYPTO_INCORRECT_PASSWORD = 1003,
  SQLCRYPTO_PROVIDER_NOT_SET = 1004,
};

// Message: "SQLite3Exception: <file>: <line>, <text of code> [<code>]" and,
// when an expression is named, ", in <expression>".
class SQLite3Exception : public std::logic_error {
 public:
  SQLite3Exception(int32_t code, const char* file, int line, const char* expression = nullptr);
  ~SQLite3Exception() override = default;

  int32_t Code() const { return m_code; }

 private:
  int32_t m_code;
};

// REQUIRES: called inside a catch handler. SQLite3Exception gives its code,
// anything else 1 (SQLITE_ERROR).
[[nodiscard]] int ExceptionToSqliteCode() noexcept;

}  // namespace sqlite
}  // namespace crypto
}  // namespace hux

// Texts of 1001..1004, SQLite's English text for every other code.
const char* SqlCryptoErrorString(int code);

#define HUX_SQLITE_THROW(code) \
  throw ::hux::crypto::sqlite::SQLite3Exception((code), __FILE__, __LINE__)
#define HUX_SQLITE_THROW_EXPR(code, expression) \
  throw ::hux::crypto::sqlite::SQLite3Exception((code), __FILE__, __LINE__, (expression))
