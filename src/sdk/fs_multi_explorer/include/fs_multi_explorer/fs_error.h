// Shared error objects of the walk: an error number with its text, and the
// exception that carries one. Immutable, safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace fs_multi_explorer {

class FsError {
 public:
  // The system's description of the error number ("Unknown error" for
  // numbers it does not know); empty for 0.
  virtual std::string GetMessage() const = 0;
  virtual int32_t GetCode() const = 0;
  // True for EPERM and EACCES.
  virtual bool IsAccessDenied() const = 0;
  virtual ~FsError() = default;
};

class FsException : public std::runtime_error {
 public:
  FsException(const std::string& message, std::shared_ptr<FsError> error);
  std::shared_ptr<FsError> GetError() const { return error_; }

 private:
  std::shared_ptr<FsError> error_;
};

namespace detail {

class FsErrorImpl : public FsError {
 public:
  explicit FsErrorImpl(int32_t code) : code_(code) {}
  std::string GetMessage() const override;
  int32_t GetCode() const override { return code_; }
  bool IsAccessDenied() const override;

 private:
  const int32_t code_;
};

}  // namespace detail

std::shared_ptr<FsError> MakeFsError(int32_t code);

}  // namespace fs_multi_explorer
