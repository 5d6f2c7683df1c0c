// An AES-256-CBC encrypted file in fixed pages, as a seekable Boost.Iostreams
// device. Layout (integers little-endian):
//   0  "xjcr"              4  0x0a31310a marker      8  version 1
//   12 IV (16 bytes, random per header; used for every page and the check)
//   28 plaintext size      32 key check block (a fixed constant, encrypted)
//   48 pages of 1024 bytes, page n holding plaintext [1008 n, 1008 n + 1008)
//      encrypted with PKCS#7 padding (one full padding block per page).
// One page is kept decrypted in memory and written back when the position
// leaves it, on Flush, or on close.
//
// Not thread-safe: one device serves one stream on one thread.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/positioning.hpp>

#include <cstdint>
#include <ios>
#include <memory>
#include <stdexcept>
#include <string>

#include "hux/crypto/buffer.h"
#include "hux/crypto/crypto.h"

namespace hux {
namespace crypto {

class CryptoFileException : public std::runtime_error {
 public:
  CryptoFileException(const std::string& text, int32_t error_number)
      : std::runtime_error(text), error_number_(error_number) {}
  int32_t error_number() const { return error_number_; }

 private:
  int32_t error_number_;
};

class CryptoDevice {
 public:
  typedef char char_type;
  struct category : boost::iostreams::seekable_device_tag, boost::iostreams::closable_tag {};

  static constexpr uint32_t kHeaderSize = 48;
  static constexpr uint32_t kPageSize = 1024;
  static constexpr uint32_t kPagePlainSize = 1008;

  // Opens `path` with `flags` (O_RDONLY / O_WRONLY / O_RDWR, O_CREAT,
  // O_TRUNC, O_APPEND) and `mode` for a new file, with the process-wide crypto
  // provider. A new or truncated file gets a new header (new IV); an existing
  // one has its header and key checked. Throws CryptoFileException.
  // REQUIRES: InitCryptoProviders has run; key is a CryptoKey256.
  CryptoDevice(const std::string& path, int flags, std::shared_ptr<IKey> key, mode_t mode);
  // Uses an open descriptor (not owned, not closed); its access flags decide
  // what is allowed. An empty descriptor opened for writing gets a new header.
  CryptoDevice(int fd, std::shared_ptr<ICrypto> provider, std::shared_ptr<IKey> key);
  // Close(), dropping errors.
  ~CryptoDevice();

  CryptoDevice(const CryptoDevice&) = delete;
  CryptoDevice& operator=(const CryptoDevice&) = delete;

  // Up to `count` bytes from the position; 0 at the end. Allowed whatever the
  // open flags.
  std::streamsize read(char_type* buffer, std::streamsize count);
  // `count` bytes at the position (at the end with O_APPEND); returns count.
  std::streamsize write(const char_type* buffer, std::streamsize count);
  // Direction beg, cur or end; the target must lie within [0, size].
  std::streampos seek(boost::iostreams::stream_offset offset, std::ios_base::seekdir direction);
  // Flush, then fsync (when writable), then Close. No-op once closed.
  void close();

  // Writes the header and the current page when dirty, then closes the
  // descriptor if owned. Later writes only change memory.
  void Close();
  // Writes the header and the current page when they are dirty.
  void Flush();
  // Sets the plaintext size. Growth adds pages of encrypted zero bytes (the
  // bytes beyond the old size read as zeros); the position moves to the end.
  void Resize(uint32_t new_size);

  uint32_t size() const { return size_; }
  uint32_t position() const;
  int32_t last_error() const { return last_error_; }
  // The text of the last exception thrown, empty when none was.
  const std::string& last_error_text() const { return last_error_text_; }
  const Buffer& iv() const { return iv_; }

 private:
  void Initialise();
  bool ReadHeader();  // true when a new header is needed
  void CreateHeader();
  void VerifyKey();
  void WriteHeader();
  void WritePage();
  void LoadPage(int32_t page);
  void NextPage() { LoadPage(current_page_ + 1); }
  bool Writable() const;
  void PwriteAll(const void* data, size_t length, uint64_t offset);
  [[noreturn]] void Fail(const std::string& text, int32_t error_number);

  std::shared_ptr<ICrypto> provider_;
  std::shared_ptr<IKey> key_;
  int fd_ = -1;
  int flags_ = 0;
  bool owns_fd_ = false;
  int32_t last_error_ = 0;
  std::string last_error_text_;
  Buffer iv_;
  uint8_t check_block_[16] = {};
  uint32_t size_ = 0;
  bool header_dirty_ = false;
  Buffer page_;
  uint32_t position_in_page_ = 0;
  int32_t current_page_ = -1;
  bool page_dirty_ = false;
};

}  // namespace crypto
}  // namespace hux
