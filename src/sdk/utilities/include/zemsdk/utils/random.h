// Random values and the stored password of an encrypted store.
#pragma once

#include <cstdint>
#include <string>

namespace zemsdk {
namespace utils {

// 4 bytes from /dev/urandom (or /dev/random); aborts when neither can be read.
uint32_t GetRandomUint32();

// n characters of the 76-character password alphabet.
std::string MakeRandomPassword(unsigned n);

// prefix + n alphanumeric characters from rand() reseeded with the current
// second: not unique within a second and not secret.
std::string MakeRandomString(const std::string& prefix, unsigned n);

// The 8-character password kept scrambled in the side file `path` (a store's
// name + "-crypto"). Never fails: a missing file is created and written, a
// short or unreadable one yields a fresh password that is not stored.
std::string GetOrCreateStoredPassword(const std::string& path);

}  // namespace utils
}  // namespace zemsdk
