// Helpers shared by the format tests: temporary files and deterministic
// test data.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fakes/shell_command.h"

namespace formats_test {

using Bytes = std::vector<uint8_t>;

// A private folder removed with the fixture.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/updfmtXXXXXX";
    char* made = mkdtemp(pattern);
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    if (!path_.empty()) fakes::RunShell("rm -rf '" + path_ + "'", false);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Text-like data: words from a small vocabulary, so it compresses.
inline Bytes TextBytes(size_t n, uint32_t seed) {
  static const char* words[] = {"update ", "index ", "base ",          "signature ", "file ",
                                "0123 ",   "\n",     "<Entry Name=\"", "\"/>",       "diff "};
  std::mt19937 rng(seed);
  Bytes b;
  b.reserve(n + 16);
  while (b.size() < n) {
    const char* w = words[rng() % 10];
    b.insert(b.end(), w, w + std::char_traits<char>::length(w));
  }
  b.resize(n);
  return b;
}

}  // namespace formats_test

#include <zlib.h>

#include <cstring>

#include "varno/formats/squeeze.h"

namespace formats_test {

inline void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// An SQZE image of `data` with `extra` further header bytes.
inline Bytes MakeSqueezedImage(const Bytes& data, size_t extra = 0) {
  Bytes packed;
  VARNO::SqueezeCompress(data.data(), data.size(), packed, VARNO::NullYieldCpuContext());
  Bytes image(24 + extra, 0x5C);
  std::memcpy(image.data(), "SQZE", 4);
  Put32(image, 4, 1);
  Put32(image, 8, uint32_t(24 + extra));
  Put32(image, 12, uint32_t(data.size()));
  Put32(image, 16, uint32_t(packed.size()));
  Put32(image, 20, uint32_t(crc32(0, packed.data(), uInt(packed.size()))));
  image.insert(image.end(), packed.begin(), packed.end());
  return image;
}

}  // namespace formats_test
