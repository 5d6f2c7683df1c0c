// Framework exceptions.
//
// Framework code reports a failure inside an operation by throwing one of
// these and reports it across an interface boundary as a result code (see
// oxa/rtl/error_handling.h for the translation). Every exception carries the
// source file (cut to its path inside the framework, see OXA_FILE) and line
// of the throw site, a UTF-16 message and optionally an owned inner
// exception. Exceptions are values: thrown by value, caught by reference,
// copied by ThrowCopy/Clone; they are not synchronised.
#pragma once

#include <cstdint>
#include <exception>
#include <utility>

#include "oxa/object.h"
#include "oxa/result_codes.h"
#include "oxa/types/string.h"

namespace oxa {

using exception_string_t = types::basic_string_t<char16_t>;

class Exception : public std::exception {
 public:
  // `file` is not owned: it must outlive the exception (a literal).
  Exception(const char* file, int32_t line, uint32_t reserved = 0,
            exception_string_t message = exception_string_t());
  // Copies the fields, shares the message's allocator and clones the inner
  // exception. Throws std::bad_alloc.
  Exception(const Exception& other);
  Exception& operator=(const Exception& other);
  ~Exception() override;

  // Writes the description into `out`, replacing its text (the message here).
  virtual void GetDescription(exception_string_t& out) const;
  // Throws a copy of this object as its most derived framework class.
  [[noreturn]] virtual void ThrowCopy() const;
  // A heap copy of the same class as ThrowCopy throws; the caller owns it.
  virtual Exception* Clone() const;

  const char* file() const noexcept { return file_; }
  int32_t line() const noexcept { return line_; }
  uint32_t reserved() const noexcept { return reserved_; }
  const exception_string_t& message() const noexcept { return message_; }
  const Exception* inner() const noexcept { return inner_; }
  // Stores a clone of `inner` (replacing any). Throws std::bad_alloc.
  void SetInner(const Exception& inner);

 private:
  const char* file_;
  int32_t line_;
  uint32_t reserved_;
  exception_string_t message_;
  Exception* inner_ = nullptr;  // owned
};

// Supplies ThrowCopy and Clone for Derived.
template <class Derived, class Base>
class ExceptionBase : public Base {
 public:
  using Base::Base;

  [[noreturn]] void ThrowCopy() const override { throw static_cast<const Derived&>(*this); }
  Exception* Clone() const override { return new Derived(static_cast<const Derived&>(*this)); }
};

class ResultCodeException : public ExceptionBase<ResultCodeException, Exception> {
 public:
  ResultCodeException(const char* file, int32_t line, result_t code,
                      exception_string_t message = exception_string_t());
  const char* what() const noexcept override;
  // The message, ": " when it is not empty, the code as 0x%08x and its name.
  void GetDescription(exception_string_t& out) const override;
  [[nodiscard]] result_t code() const noexcept { return code_; }

 private:
  result_t code_;
};

// A failed system call; the code comes from errno (ErrnoToResultCode).
class SystemException : public ExceptionBase<SystemException, ResultCodeException> {
 public:
  using ExceptionBase::ExceptionBase;
  const char* what() const noexcept override;
};

namespace datetime {
// Copies made through ThrowCopy/Clone are SystemException.
class TimeSystemError : public SystemException {
 public:
  using SystemException::SystemException;
  const char* what() const noexcept override;
};
}  // namespace datetime

// What a failed result-code check throws everywhere in the framework.
class CheckResultFailedException
    : public ExceptionBase<CheckResultFailedException, ResultCodeException> {
 public:
  CheckResultFailedException(const char* file, int32_t line, result_t code)
      : ExceptionBase(file, line, code) {}
  CheckResultFailedException(const char* file, int32_t line, result_t code, exception_string_t message)
      : ExceptionBase(file, line, code, std::move(message)) {}
  const char* what() const noexcept override;
};

// A required service or interface that could not be had.
class GetInterfaceException : public ExceptionBase<GetInterfaceException, ResultCodeException> {
 public:
  GetInterfaceException(iid_t iid, const char* file, int32_t line, result_t code)
      : ExceptionBase(file, line, code), iid_(iid) {}
  const char* what() const noexcept override;
  // The result-code description, then ": iid:0x%08x".
  void GetDescription(exception_string_t& out) const override;
  iid_t iid() const noexcept { return iid_; }

 private:
  iid_t iid_;
};

class CreateInstanceException
    : public ExceptionBase<CreateInstanceException, ResultCodeException> {
 public:
  CreateInstanceException(iid_t iid, const char* file, int32_t line, result_t code)
      : ExceptionBase(file, line, code), iid_(iid) {}
  const char* what() const noexcept override;
  void GetDescription(exception_string_t& out) const override;
  iid_t iid() const noexcept { return iid_; }

 private:
  iid_t iid_;
};

class InvalidResultException : public ExceptionBase<InvalidResultException, ResultCodeException> {
 public:
  using ExceptionBase::ExceptionBase;
  const char* what() const noexcept override;
};

class InvalidArgumentException
    : public ExceptionBase<InvalidArgumentException, ResultCodeException> {
 public:
  using ExceptionBase::ExceptionBase;
  const char* what() const noexcept override;
};

// A required cast (query_interface_cast) that failed.
class BadQueryInterfaceException : public ExceptionBase<BadQueryInterfaceException, Exception> {
 public:
  BadQueryInterfaceException(iid_t iid, const char* file, int32_t line,
                             exception_string_t message = exception_string_t())
      : ExceptionBase(file, line, 0, std::move(message)), iid_(iid) {}
  const char* what() const noexcept override;
  // The message, ": " when it is not empty, then "iid:0x%08x".
  void GetDescription(exception_string_t& out) const override;
  iid_t iid() const noexcept { return iid_; }

 private:
  iid_t iid_;
};

class RuntimeError : public ExceptionBase<RuntimeError, Exception> {
 public:
  RuntimeError(const char* file, int32_t line, exception_string_t message = exception_string_t())
      : ExceptionBase(file, line, 0, std::move(message)) {}
  const char* what() const noexcept override;
};

// A failed condition check (OXA_CHECK).
class CheckFailedException : public ExceptionBase<CheckFailedException, Exception> {
 public:
  CheckFailedException(const char* file, int32_t line,
                       exception_string_t message = exception_string_t())
      : ExceptionBase(file, line, 0, std::move(message)) {}
  const char* what() const noexcept override;
};

// --- Translation of the exception in flight to a result code -------------
// Call these only inside a handler (catch (...)). None of them throws.

// Gets oxa::ITracer (service id 0) from `locator` (may be null; a failure only
// turns tracing off), then TraceExceptionChain with it and `message`.
[[nodiscard]] result_t TraceCurrentException(IServiceLocator* locator,
                                             const char* message) noexcept;
// Translates the exception being handled (and, when tracing, every
// exception nested in it with std::nested_exception) into a result code,
// writing its text at level 300 through `tracer` (may be null), after
// `message` (may be null; it carries its own separator).
// kErrNoCurrentException when no exception is being handled.
[[nodiscard]] result_t TraceExceptionChain(ITracer* tracer, const char* message) noexcept;
// TraceExceptionChain without tracer and message.
[[nodiscard]] result_t GetCurrentExceptionResult() noexcept;
// The short translation: a result-code exception's own code, kErrOutOfMemory
// for std::bad_alloc, kErrUnspecifiedError for anything else.
[[nodiscard]] result_t CurrentExceptionToResultCode() noexcept;
// Fetches (and releases) the locator's tracer, then the short translation.
[[nodiscard]] result_t CurrentExceptionToResultCodeViaLocator(IServiceLocator* locator) noexcept;

namespace detail {

// The display text of a framework exception and its inner chain, in UTF-16:
// what(), " - ", the description, ". At ", file, "(", line, ") ", and for
// each inner exception ";" and its display text. Throws std::bad_alloc.
void GetExceptionDisplayText(const Exception& e, exception_string_t& out);

template <size_t N>
struct FrameworkPath {
  char text[N];
};

constexpr bool MatchesAt(const char* s, size_t n, size_t at, const char* marker) {
  for (size_t i = 0; marker[i] != '\0'; ++i) {
    if (at + i >= n || s[at + i] != marker[i]) return false;
  }
  return true;
}

constexpr size_t MarkerLength(const char* marker) {
  size_t n = 0;
  while (marker[n] != '\0') ++n;
  return n;
}

// The part of a source path inside the framework, without the extension:
// ".../component/oxa/source/system/source/timer.cc" gives
// "system/source/timer", ".../component/oxa/include/oxa/rtl/objclient.h"
// gives "rtl/objclient". Other paths keep what follows their last
// "component/" or "src/", else their file name.
template <size_t N>
constexpr FrameworkPath<N> CutFrameworkPath(const char (&path)[N]) {
  const char* const markers[] = {"component/oxa/source/", "component/oxa/include/oxa/",
                                 "component/", "src/"};
  const size_t n = N - 1;
  size_t start = 0;
  bool found = false;
  for (const char* marker : markers) {
    const size_t m = MarkerLength(marker);
    for (size_t i = n; i-- > 0;) {
      if ((i == 0 || path[i - 1] == '/') && MatchesAt(path, n, i, marker)) {
        start = i + m;
        found = true;
        break;
      }
    }
    if (found) break;
  }
  if (!found) {
    for (size_t i = 0; i < n; ++i) {
      if (path[i] == '/') start = i + 1;
    }
  }
  size_t end = n;
  for (size_t i = n; i-- > start;) {
    if (path[i] == '/') break;
    if (path[i] == '.') {
      end = i;
      break;
    }
  }
  FrameworkPath<N> r{};
  for (size_t i = start; i < end; ++i) r.text[i - start] = path[i];
  return r;
}

}  // namespace detail
}  // namespace oxa

// The current source file cut to its path inside the framework, as a
// constant text with static storage.
#define OXA_FILE                                                                           \
  ([]() noexcept -> const char* {                                                          \
    static constexpr ::oxa::detail::FrameworkPath<sizeof(__FILE__)> oxa_file_path =        \
        ::oxa::detail::CutFrameworkPath(__FILE__);                                         \
    return oxa_file_path.text;                                                             \
  }())
