// Argument checks that throw typed exceptions with a fixed message layout:
// "Contract Violation! Violated argument '<arg>' at <function> at
// <file>:<line> Description: <description>".
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace code_contracts {

// Base of every contract exception. what() carries the full formatted message, while the accessors
// return the separate parts it was built from.
class ContractViolationException : public std::runtime_error {
 public:
  // The argument, function and file texts must outlive the exception
  // (string literals).
  ContractViolationException(const char* argument, const char* function, const char* file,
                             int32_t line, std::string description);
  ~ContractViolationException() override = default;

  const char* Argument() const { return m_argument; }
  const char* Function() const { return m_function; }
  const char* File() const { return m_file; }
  int32_t Line() const { return m_line; }
  const std::string& Description() const { return m_description; }

 private:
  const char* m_argument;
  const char* m_function;
  const char* m_file;
  int32_t m_line;
  // Kept apart from what() so a handler can read the bare description without parsing the message.
  std::string m_description;
};

// Thrown by the HUX_REQUIRE_* macros when a caller passes a bad argument.
class RequireViolationException : public ContractViolationException {
 public:
  using ContractViolationException::ContractViolationException;
};

// Thrown by HUX_INVARIANT_TRUE and by direct throws in pbkdf2.cc when a condition on the
// function's own intermediate results is false.
class InvariantViolationException : public ContractViolationException {
 public:
  using ContractViolationException::ContractViolationException;
};

// Adds the fixed null-pointer description to either branch. A catch of RequireViolationException
// or InvariantViolationException therefore also catches the null case of that kind.
template <typename Base>
class NullPointerException : public Base {
 public:
  NullPointerException(const char* argument, const char* function, const char* file,
                       int32_t line)
      : Base(argument, function, file, line, "unexpected null pointer") {}
};

}  // namespace code_contracts

// Each macro wraps its check in do/while(0), so it acts as one statement even after an unbraced
// if. #ptr puts the argument expression, as written, into the message. __FILE__ and __LINE__
// expand at the call site, not in this header.
#define HUX_REQUIRE_NOT_NULL(ptr, function)                                                   \
  do {                                                                                        \
    if (!(ptr))                                                                               \
      throw ::code_contracts::NullPointerException<::code_contracts::RequireViolationException>( \
          #ptr, function, __FILE__, __LINE__);                                                \
  } while (0)

// The expression's text, not its value, goes into the message, and expr is evaluated once.
#define HUX_REQUIRE_TRUE(expr, function)                                                  \
  do {                                                                                    \
    if (!(expr))                                                                          \
      throw ::code_contracts::RequireViolationException(                                  \
          #expr, function, __FILE__, __LINE__, "boolean value or expression result is false"); \
  } while (0)

// Same shape as HUX_REQUIRE_TRUE, but throws the invariant type for checks on a function's own
// results.
#define HUX_INVARIANT_TRUE(expr, function)                                                \
  do {                                                                                    \
    if (!(expr))                                                                          \
      throw ::code_contracts::InvariantViolationException(                                \
          #expr, function, __FILE__, __LINE__, "boolean value or expression result is false"); \
  } while (0)

// bound goes through std::to_string, so it must be arithmetic. For example, rounds 0 against bound
// 0u gives "value is less or equal than 0". bound is evaluated a second time on failure.
#define HUX_REQUIRE_GREATER(value, bound, function)                                          \
  do {                                                                                       \
    if (!((value) > (bound)))                                                                \
      throw ::code_contracts::RequireViolationException(                                     \
          #value, function, __FILE__, __LINE__,                                              \
          std::string("value is less or equal than ") + std::to_string(bound));              \
  } while (0)

// Guards a divisor such as CalculateL's: a zero there is refused with "value equals to 0" instead
// of dividing by zero.
#define HUX_REQUIRE_NOT_EQUAL(value, bound, function)                                        \
  do {                                                                                       \
    if ((value) == (bound))                                                                  \
      throw ::code_contracts::RequireViolationException(                                     \
          #value, function, __FILE__, __LINE__,                                              \
          std::string("value equals to ") + std::to_string(bound));                          \
  } while (0)
