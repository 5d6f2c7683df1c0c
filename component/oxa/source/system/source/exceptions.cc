/*
 * Implements an exception hierarchy. The base Exception records a source file, a line, a message
 * and an optional heap-allocated inner exception that it owns. Copying clones the inner exception
 * through Clone, so each object deletes only its own inner exception. GetDescription writes text
 * into an output string. The two interface-related result-code exceptions append a hex iid after
 * the result-code text, and BadQueryInterfaceException appends it after the message alone. what()
 * returns only a fixed class name, never the message.
 */
#include "oxa/exceptions.h"

#include <utility>

#include "oxa/result_code_text.h"

namespace oxa {

// The third argument is ignored and reserved_ starts at zero; copies still carry over whatever
// reserved_ the source holds.
Exception::Exception(const char* file, int32_t line, uint32_t /*reserved*/,
                     exception_string_t message)
    : file_(file), line_(line), reserved_(0), message_(std::move(message)) {}

// inner_ is cloned, not shared, so destroying either copy leaves the other's inner exception
// intact.
Exception::Exception(const Exception& other)
    : std::exception(other),
      file_(other.file_),
      line_(other.line_),
      reserved_(other.reserved_),
      message_(other.message_),
      inner_(other.inner_ != nullptr ? other.inner_->Clone() : nullptr) {}

Exception& Exception::operator=(const Exception& other) {
  if (this == &other) return *this;
  // The message copy and the clone are made before anything is freed, so if either throws, this
  // object is left as it was.
  exception_string_t message(other.message_);
  Exception* inner = other.inner_ != nullptr ? other.inner_->Clone() : nullptr;
  delete inner_;
  inner_ = inner;
  message_.swap(message);
  file_ = other.file_;
  line_ = other.line_;
  reserved_ = other.reserved_;
  return *this;
}

Exception::~Exception() { delete inner_; }

// Copies the message and swaps it in, so out ends up holding exactly the message and its old
// contents are released with the temporary.
void Exception::GetDescription(exception_string_t& out) const {
  exception_string_t text(message_);
  out.swap(text);
}

void Exception::ThrowCopy() const { throw Exception(*this); }

Exception* Exception::Clone() const { return new Exception(*this); }

// Cloning before deleting keeps this correct even when inner is the current inner_ itself.
void Exception::SetInner(const Exception& inner) {
  Exception* copy = inner.Clone();
  delete inner_;
  inner_ = copy;
}

ResultCodeException::ResultCodeException(const char* file, int32_t line, result_t code,
                                         exception_string_t message)
    : ExceptionBase(file, line, 0, std::move(message)), code_(code) {}

void ResultCodeException::GetDescription(exception_string_t& out) const {
  FormatResultCodeText(message(), code_, out);
}

namespace {

void AppendIid(iid_t iid, exception_string_t& out) {
  out.append(u"iid:", 4);
  AppendHex32(iid, out);
}

void DescribeWithIid(const ResultCodeException& e, iid_t iid, exception_string_t& out) {
  // The qualified call skips virtual dispatch and produces the base result-code text; an
  // unqualified call would land back in the subclass override that called here and recurse.
  e.ResultCodeException::GetDescription(out);
  out.append(u": ", 2);
  AppendIid(iid, out);
}

}  // namespace

void GetInterfaceException::GetDescription(exception_string_t& out) const {
  DescribeWithIid(*this, iid_, out);
}

void CreateInstanceException::GetDescription(exception_string_t& out) const {
  DescribeWithIid(*this, iid_, out);
}

void BadQueryInterfaceException::GetDescription(exception_string_t& out) const {
  exception_string_t text(message());
  // The separator is added only after a non-empty message, so an empty message gives just "iid:"
  // followed by the hex value, with no result code.
  if (!text.empty()) text.append(u": ", 2);
  AppendIid(iid_, text);
  out.swap(text);
}

// Each what() returns a fixed class name; the detailed text comes only from GetDescription.
const char* ResultCodeException::what() const noexcept { return "ResultCodeException"; }
const char* SystemException::what() const noexcept { return "SystemException"; }
const char* datetime::TimeSystemError::what() const noexcept { return "TimeSystemError"; }
const char* CheckResultFailedException::what() const noexcept { return "CheckResultFailedException"; }
const char* GetInterfaceException::what() const noexcept { return "GetInterfaceException"; }
const char* CreateInstanceException::what() const noexcept { return "CreateInstanceException"; }
const char* InvalidResultException::what() const noexcept { return "InvalidResultException"; }
const char* InvalidArgumentException::what() const noexcept { return "InvalidArgumentException"; }
const char* BadQueryInterfaceException::what() const noexcept { return "BadQueryInterfaceException"; }
const char* RuntimeError::what() const noexcept { return "RuntimeError"; }
const char* CheckFailedException::what() const noexcept { return "CheckFailedException"; }

}  // namespace oxa
