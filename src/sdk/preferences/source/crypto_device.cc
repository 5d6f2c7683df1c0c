/*
 * Provides a seekable encrypted file device for boost::iostreams. A header holds the IV, the
 * plaintext size and an encrypted known block that verifies the key; the content follows as
 * fixed-size encrypted pages. One plaintext page is cached in page_, reads and writes copy through
 * it, and LoadPage writes back a dirty page and header before switching pages. Both constructors
 * run Initialise, which reads or creates the header and moves to offset 0. Sizes and positions are
 * 32-bit; Close only flushes, while close also fsyncs a writable file.
 */
#include "crypto_device.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hux/crypto/crypto_providers.h"

namespace hux {
namespace crypto {
namespace {

constexpr uint8_t kMagic[4] = {'x', 'j', 'c', 'r'};
constexpr uint8_t kMarker[4] = {0x0a, 0x31, 0x31, 0x0a};
constexpr uint32_t kVersion = 1;
// Encrypted into every header to tell a wrong key from a damaged page.
constexpr uint8_t kKeyCheck[8] = {0x56, 0x59, 0x4c, 0x9e, 0x2b, 0xd4, 0x71, 0x0c};

constexpr int32_t kEinval = 22;
constexpr int32_t kEspipe = 29;
constexpr int32_t kEacces = 13;
constexpr int32_t kEfault = 14;

// Header integers are little-endian whatever the host byte order.
void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Page n starts right after the header; on disk each page takes kPageSize bytes and holds
// kPagePlainSize bytes of content.
uint64_t PageOffset(uint64_t page) {
  return CryptoDevice::kHeaderSize + CryptoDevice::kPageSize * page;
}

// Round-up division: a partial last page counts as a whole page, and size 0 gives 0 pages.
uint64_t PagesFor(uint64_t size) {
  return (size + CryptoDevice::kPagePlainSize - 1) / CryptoDevice::kPagePlainSize;
}

}  // namespace

CryptoDevice::CryptoDevice(const std::string& path, int flags, std::shared_ptr<IKey> key,
                           mode_t mode)
    : provider_(GetCryptoProvider()), key_(std::move(key)), flags_(flags), owns_fd_(true),
      page_(kPageSize, 0) {
  // Only O_CREAT is passed to open. Any write access opens O_RDWR, because writing into a page
  // first reads it back through LoadPage. O_TRUNC and O_APPEND stay in flags_ and take effect in
  // Initialise and write.
  int open_flags = O_CLOEXEC | (flags & O_CREAT);
  const int access = flags & O_ACCMODE;
  open_flags |= (access == O_WRONLY || access == O_RDWR) ? (O_RDWR | O_SYNC) : O_RDONLY;
  do {
    fd_ = ::open(path.c_str(), open_flags, mode);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) Fail("File not found", errno);
  // If the header step fails, the owned descriptor is closed and cleared, so the destructor leaves
  // it alone.
  try {
    Initialise();
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
}

CryptoDevice::CryptoDevice(int fd, std::shared_ptr<ICrypto> provider, std::shared_ptr<IKey> key)
    : provider_(std::move(provider)), key_(std::move(key)), fd_(fd), owns_fd_(false),
      page_(kPageSize, 0) {
  // The borrowed descriptor's own status flags decide writability and append mode. This device
  // never closes that descriptor.
  flags_ = ::fcntl(fd, F_GETFL);
  if (flags_ < 0) Fail("File not found", errno);
  try {
    Initialise();
  } catch (...) {
    fd_ = -1;
    throw;
  }
}

CryptoDevice::~CryptoDevice() {
  // Close may throw while writing back. The destructor swallows that and closes an owned
  // descriptor itself, so the unwritten data is lost.
  try {
    Close();
  } catch (...) {
    if (owns_fd_ && fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
}

bool CryptoDevice::Writable() const {
  const int access = flags_ & O_ACCMODE;
  return access == O_WRONLY || access == O_RDWR;
}

// Stores the error before throwing, so the last error stays queryable after the exception is
// caught.
void CryptoDevice::Fail(const std::string& text, int32_t error_number) {
  last_error_ = error_number;
  last_error_text_ = text;
  throw CryptoFileException(text, error_number);
}

void CryptoDevice::Initialise() {
  if (!provider_) Fail("no crypto provider", kEinval);
  // Under O_TRUNC, ReadHeader reads nothing, and a fresh IV and check block are written before the
  // content is cut to zero pages.
  const bool needs_new_header = ReadHeader();
  if ((flags_ & O_TRUNC) != 0) {
    CreateHeader();
    Resize(0);
  } else if (needs_new_header) {
    CreateHeader();
  } else {
    // An existing header with the wrong key fails here, before any page is decrypted.
    VerifyKey();
  }
  seek(0, std::ios_base::beg);
}

bool CryptoDevice::ReadHeader() {
  if ((flags_ & O_TRUNC) != 0) return true;
  uint8_t header[kHeaderSize];
  size_t got = 0;
  while (got < kHeaderSize) {
    const ssize_t n = ::pread(fd_, header + got, kHeaderSize - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // A failed read is not an empty file: a new header would overwrite it.
    if (n < 0) Fail("Wrong file", kEinval);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // A file with no bytes counts as new: a writable one gets a header, a read-only one cannot be
  // opened.
  if (got == 0) {
    if (Writable()) return true;
    Fail("Empty file", kEinval);
  }
  // A header cut short is damage, not an empty file, so no new header overwrites it.
  if (got != kHeaderSize) Fail("Wrong file", kEinval);
  if (std::memcmp(header, kMagic, 4) != 0 || std::memcmp(header + 4, kMarker, 4) != 0) {
    Fail("Wrong file", kEinval);
  }
  if (GetLe32(header + 8) != kVersion) Fail("Unsupported crypto file version", kEinval);
  iv_.assign(header + 12, header + 28);
  size_ = GetLe32(header + 28);
  std::memcpy(check_block_, header + 32, 16);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) Fail("lseek failed", errno);
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  // The division drops a partial trailing page. A file cut mid-page therefore fails unless its
  // whole pages still cover size_.
  const uint64_t pages = (file_size - kHeaderSize) / kPageSize;
  if (pages * kPagePlainSize < size_) Fail("Wrong file size", kEinval);
  header_dirty_ = false;
  return false;
}

void CryptoDevice::CreateHeader() {
  // Every new header gets a fresh random IV, and the check block is encrypted under it; later
  // pages use the same key and IV.
  iv_ = provider_->Random(16);
  Buffer check(kKeyCheck, kKeyCheck + sizeof kKeyCheck);
  provider_->Encrypt(key_, iv_, check);
  // The header's slot for the encrypted check is 16 bytes, so any other output length is rejected.
  if (check.size() != 16) Fail("encrypt failed", kEfault);
  std::memcpy(check_block_, check.data(), 16);
  size_ = 0;
  header_dirty_ = true;
  WriteHeader();
}

void CryptoDevice::VerifyKey() {
  Buffer check(check_block_, check_block_ + 16);
  // Either a failed decryption or different bytes are treated as a wrong key.
  if (!provider_->TryDecrypt(key_, iv_, check) || check.size() != sizeof kKeyCheck ||
      std::memcmp(check.data(), kKeyCheck, sizeof kKeyCheck) != 0) {
    Fail("decrypt failed", kEfault);
  }
}

void CryptoDevice::PwriteAll(const void* data, size_t length, uint64_t offset) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = ::pwrite(fd_, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("write failed", errno);
    // A pwrite that writes nothing would loop forever, so it is reported as a full disk.
    if (n == 0) Fail("write failed", ENOSPC);
    p += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

void CryptoDevice::WriteHeader() {
  if (!header_dirty_ || fd_ < 0) return;
  uint8_t header[kHeaderSize];
  std::memcpy(header, kMagic, 4);
  std::memcpy(header + 4, kMarker, 4);
  PutLe32(header + 8, kVersion);
  std::memcpy(header + 12, iv_.data(), 16);
  PutLe32(header + 28, size_);
  std::memcpy(header + 32, check_block_, 16);
  PwriteAll(header, kHeaderSize, 0);
  header_dirty_ = false;
}

void CryptoDevice::WritePage() {
  if (!page_dirty_ || current_page_ < 0 || fd_ < 0) return;
  // Only the plaintext part of page_ is encrypted, but always the whole of it, so every page on
  // disk keeps its full kPageSize even where the content ends.
  Buffer data(page_.begin(), page_.begin() + kPagePlainSize);
  provider_->Encrypt(key_, iv_, data);
  if (data.size() != kPageSize) Fail("encrypt failed", kEfault);
  PwriteAll(data.data(), data.size(), PageOffset(static_cast<uint64_t>(current_page_)));
  page_dirty_ = false;
}

void CryptoDevice::Flush() {
  WriteHeader();
  WritePage();
}

void CryptoDevice::LoadPage(int32_t page) {
  if (page == current_page_) return;
  // The old page and header are written back before page_ is overwritten; without this, unsaved
  // writes would be lost.
  Flush();
  const uint64_t start = static_cast<uint64_t>(page) * kPagePlainSize;
  // Pages are valid up to the one starting exactly at size_, which is where an append continues.
  if (page < 0 || size_ < start) Fail("out of page range", kEspipe);
  if (start < size_) {
    Buffer data(kPageSize, 0);
    size_t got = 0;
    while (got < kPageSize) {
      const ssize_t n = ::pread(fd_, data.data() + got, kPageSize - got,
                                static_cast<off_t>(PageOffset(static_cast<uint64_t>(page)) + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Fail("read failed", errno);
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    // A short read shrinks the buffer, and the size check after decryption then rejects it.
    data.resize(got);
    if (!provider_->TryDecrypt(key_, iv_, data) || data.size() != kPagePlainSize) {
      Fail("decrypt failed", kEfault);
    }
    std::copy(data.begin(), data.end(), page_.begin());
  } else {
    // A page starting at size_ has nothing on disk yet, so it begins as zeros.
    std::fill(page_.begin(), page_.end(), 0);
  }
  current_page_ = page;
  position_in_page_ = 0;
  page_dirty_ = false;
}

uint32_t CryptoDevice::position() const {
  return static_cast<uint32_t>(current_page_) * kPagePlainSize + position_in_page_;
}

std::streampos CryptoDevice::seek(boost::iostreams::stream_offset offset,
                                  std::ios_base::seekdir direction) {
  int64_t base;
  if (direction == std::ios_base::beg) {
    base = 0;
  } else if (direction == std::ios_base::cur) {
    base = position();
  } else if (direction == std::ios_base::end) {
    base = size_;
  } else {
    Fail("invalid seek direction", kEinval);
  }
  // Both lie within [0, 2^32): compare before adding, so no offset overflows.
  if (offset < -base || offset > static_cast<int64_t>(size_) - base) {
    Fail("out of file range", kEspipe);
  }
  const int64_t target = base + offset;
  // A target at size_ on a page boundary selects the page starting there, which LoadPage fills
  // with zeros.
  const int32_t page = static_cast<int32_t>(target / kPagePlainSize);
  LoadPage(page);
  position_in_page_ = static_cast<uint32_t>(target - static_cast<int64_t>(page) * kPagePlainSize);
  return static_cast<std::streamoff>(position());
}

std::streamsize CryptoDevice::read(char_type* buffer, std::streamsize count) {
  std::streamsize total = 0;
  while (count > 0) {
    const uint32_t absolute = position();
    // Reading stops at size_ even inside a page; a return of 0 means end of file.
    if (absolute >= size_) break;
    const uint64_t take = std::min<uint64_t>({static_cast<uint64_t>(count),
                                              kPagePlainSize - position_in_page_,
                                              size_ - absolute});
    std::memcpy(buffer, page_.data() + position_in_page_, take);
    position_in_page_ += static_cast<uint32_t>(take);
    buffer += take;
    count -= static_cast<std::streamsize>(take);
    total += static_cast<std::streamsize>(take);
    if (position_in_page_ == kPagePlainSize) NextPage();
  }
  return total;
}

std::streamsize CryptoDevice::write(const char_type* buffer, std::streamsize count) {
  if (!Writable()) Fail("access denied", kEacces);
  // In append mode every write first moves to the end, whatever the earlier seek.
  if ((flags_ & O_APPEND) != 0) seek(0, std::ios_base::end);
  // The whole write is refused before any byte is copied if it would pass the 32-bit size.
  if (static_cast<uint64_t>(position()) + static_cast<uint64_t>(count) > UINT32_MAX) {
    Fail("write failed", EFBIG);
  }
  const std::streamsize written = count;
  while (count > 0) {
    const uint32_t take = static_cast<uint32_t>(
        std::min<uint64_t>(static_cast<uint64_t>(count), kPagePlainSize - position_in_page_));
    std::memcpy(page_.data() + position_in_page_, buffer, take);
    page_dirty_ = true;
    position_in_page_ += take;
    buffer += take;
    count -= take;
    // Growth is noted after each chunk; the header itself is written later by Flush.
    if (position() > size_) {
      size_ = position();
      header_dirty_ = true;
    }
    if (position_in_page_ == kPagePlainSize) NextPage();
  }
  return written;
}

void CryptoDevice::Resize(uint32_t new_size) {
  Flush();
  const uint32_t old_size = size_;
  if (new_size > old_size) {
    // The tail of the last page may hold bytes of an earlier, longer content.
    if (old_size % kPagePlainSize != 0) {
      LoadPage(static_cast<int32_t>(old_size / kPagePlainSize));
      std::fill(page_.begin() + old_size % kPagePlainSize, page_.begin() + kPagePlainSize, 0);
      page_dirty_ = true;
      WritePage();
    }
    // With one key and one IV every zero page encrypts to the same bytes.
    Buffer zero_page(kPagePlainSize, 0);
    provider_->Encrypt(key_, iv_, zero_page);
    if (zero_page.size() != kPageSize) Fail("encrypt failed", kEfault);
    // Example: growing from 1 page to 3 pages writes pages 1 and 2; the old page 0 was handled
    // above.
    for (uint64_t page = PagesFor(old_size); page < PagesFor(new_size); ++page) {
      PwriteAll(zero_page.data(), zero_page.size(), PageOffset(page));
    }
  }
  // The cached page is dropped unwritten, since its content already reached disk through Flush or
  // WritePage above.
  current_page_ = -1;
  page_dirty_ = false;
  // Cuts the file to the header plus whole pages for the new size, which covers shrinking as well.
  if (::ftruncate(fd_, static_cast<off_t>(PageOffset(PagesFor(new_size)))) != 0) {
    Fail("ftruncate failed", errno);
  }
  size_ = new_size;
  header_dirty_ = true;
  WriteHeader();
  // Leaves the position at the new end by loading the last page.
  seek(0, std::ios_base::end);
}

void CryptoDevice::close() {
  if (fd_ < 0) return;
  Flush();
  if (Writable()) ::fsync(fd_);
  Close();
}

void CryptoDevice::Close() {
  if (fd_ < 0) return;
  Flush();
  // A borrowed descriptor stays open for its owner.
  if (owns_fd_) ::close(fd_);
  fd_ = -1;
}

}  // namespace crypto
}  // namespace hux
