#include "zemsdk/utils/random.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <system_error>

namespace zemsdk {
namespace utils {
namespace {

constexpr char kPasswordAlphabet[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!@#$%^&*()_+-=";
constexpr char kAlphanumeric[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
static_assert(sizeof(kPasswordAlphabet) - 1 == 76, "password alphabet");
static_assert(sizeof(kAlphanumeric) - 1 == 62, "alphanumeric alphabet");

constexpr size_t kStoredPasswordLength = 8;
// Keeps the stored password from reading as plain text; the same routine
// scrambles and unscrambles. Changing it makes existing stores unreadable.
constexpr unsigned char kPasswordMask[kStoredPasswordLength] = {0x5A, 0xC3, 0x1E, 0x97,
                                                                0x6B, 0xD4, 0x28, 0xF1};

void Wipe(std::string& secret) {
  if (!secret.empty()) explicit_bzero(&secret[0], secret.size());
}

std::string Scramble(std::string bytes) {
  for (size_t i = 0; i < bytes.size() && i < kStoredPasswordLength; ++i) {
    bytes[i] = static_cast<char>(static_cast<unsigned char>(bytes[i]) ^ kPasswordMask[i]);
  }
  return bytes;
}

// Only for kernels without getrandom(2): the descriptor is held for the one read.
bool ReadDevice(void* buffer, size_t size) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto* out = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == size;
}

}  // namespace

bool FillRandom(void* buffer, size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOSYS) return ReadDevice(out + done, size - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

uint32_t GetRandomUint32() {
  uint32_t value = 0;
  if (!FillRandom(&value, sizeof(value))) {
    throw std::system_error(errno, std::generic_category(), "no random bytes");
  }
  return value;
}

std::string MakeRandomPassword(unsigned n) {
  // 228 = 3 * 76: bytes at or above it are drawn again, so every character is
  // equally likely.
  constexpr unsigned kLimit = 228;
  std::string password;
  password.reserve(n);
  unsigned char bytes[64];
  while (password.size() < n) {
    const size_t want = std::min<size_t>(sizeof(bytes), n - password.size() + 8);
    if (!FillRandom(bytes, want)) {
      Wipe(password);
      explicit_bzero(bytes, sizeof(bytes));
      return std::string();
    }
    for (size_t i = 0; i < want && password.size() < n; ++i) {
      if (bytes[i] < kLimit) password.push_back(kPasswordAlphabet[bytes[i] % 76]);
    }
  }
  explicit_bzero(bytes, sizeof(bytes));
  return password;
}

std::string MakeRandomString(const std::string& prefix, unsigned n) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  std::string result = prefix;
  for (unsigned i = 0; i < n; ++i) result.push_back(kAlphanumeric[std::rand() % 62]);
  return result;
}

namespace {

// Moves `temp` to `path` unless `path` exists (errno EEXIST then). Prefers an
// atomic no-replace rename; falls back to a hard link where the file system
// has no such rename.
bool PublishNoReplace(const std::string& temp, const std::string& path) {
  if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  return link(temp.c_str(), path.c_str()) == 0;
}

enum class Stored { kMissing, kRead, kShort };

// A store is never keyed with an empty password.
std::string NewStorePassword() {
  std::string password = MakeRandomPassword(kStoredPasswordLength);
  if (password.empty()) throw std::system_error(EAGAIN, std::generic_category(), "no random bytes");
  return password;
}

Stored ReadStoredPassword(const std::string& path, std::string& password) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return Stored::kMissing;
  std::string bytes(kStoredPasswordLength, '\0');
  in.seekg(0);
  if (in && in.read(&bytes[0], kStoredPasswordLength) &&
      in.gcount() == static_cast<std::streamsize>(kStoredPasswordLength)) {
    password = Scramble(bytes);
    Wipe(bytes);
    return Stored::kRead;
  }
  Wipe(bytes);
  return Stored::kShort;
}

}  // namespace

std::string GetOrCreateStoredPassword(const std::string& path) {
  std::string password;
  switch (ReadStoredPassword(path, password)) {
    case Stored::kRead:
      return password;
    case Stored::kShort:
      // A usable password for now; the file is left as it is.
      return NewStorePassword();
    case Stored::kMissing:
      break;
  }
  password = NewStorePassword();
  // Written to a temporary file and linked into place, so a crash can never
  // leave a short side file (which would lock the store forever), and two
  // processes racing here agree on the first password stored.
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(&temp[0]);
  if (fd < 0) return password;
  std::string scrambled = Scramble(password);
  bool written = write(fd, scrambled.data(), scrambled.size()) ==
                     static_cast<ssize_t>(scrambled.size()) &&
                 fsync(fd) == 0;
  Wipe(scrambled);
  close(fd);
  if (written && !PublishNoReplace(temp, path) && errno == EEXIST) {
    std::string theirs;
    if (ReadStoredPassword(path, theirs) == Stored::kRead) password.swap(theirs);
    Wipe(theirs);
  }
  unlink(temp.c_str());  // gone already when it was renamed into place
  return password;
}

}  // namespace utils
}  // namespace zemsdk
