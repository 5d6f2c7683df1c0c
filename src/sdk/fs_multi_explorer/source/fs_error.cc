/*
 * Error objects that wrap an errno-style code. MakeFsError builds a shared FsErrorImpl. GetMessage
 * turns the code into text through strerror_r, and overload resolution picks the matching
 * ErrorText for whichever strerror_r variant the C library declares. FsException carries such an
 * error next to its message.
 */
#include "fs_multi_explorer/fs_error.h"

#include <cerrno>
#include <cstring>

namespace fs_multi_explorer {

FsException::FsException(const std::string& message, std::shared_ptr<FsError> error)
    : std::runtime_error(message), error_(std::move(error)) {}

namespace detail {
namespace {

// strerror_r comes in two flavours; both overloads make the call portable.
[[maybe_unused]] const char* ErrorText(int result, const char* buffer) {
  // A nonzero result means the lookup failed, and the message is then empty.
  return result == 0 ? buffer : "";
}
[[maybe_unused]] const char* ErrorText(const char* result, const char*) { return result; }

}  // namespace

std::string FsErrorImpl::GetMessage() const {
  // Code 0 means no error: the message is empty and no lookup is made.
  if (code_ == 0) return std::string();
  char buffer[256] = {};
  std::string text = ErrorText(strerror_r(code_, buffer, sizeof(buffer)), buffer);
  // Any text starting with "Unk" collapses to plain "Unknown error".
  if (text.compare(0, 3, "Unk") == 0) text = "Unknown error";
  return text;
}

bool FsErrorImpl::IsAccessDenied() const { return code_ == EPERM || code_ == EACCES; }

}  // namespace detail

std::shared_ptr<FsError> MakeFsError(int32_t code) {
  return std::make_shared<detail::FsErrorImpl>(code);
}

}  // namespace fs_multi_explorer
