// Digests of the same files from the independent tools (`rhash`,
// `nettle-hash`), and the messages the GOST hash tests feed to both sides.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"

namespace gost_test {

using Bytes = std::vector<uint8_t>;

inline std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

inline Bytes FromText(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Random messages of every length the tests care about: all sizes around the
// 32- and 64-byte block boundaries and random sizes up to 1000 bytes.
inline std::vector<Bytes> BoundaryAndRandomMessages(uint32_t seed) {
  std::vector<size_t> sizes = {0, 1, 31, 32, 33, 63, 64, 65, 95, 96, 97, 127, 128, 129, 1000};
  std::mt19937 rng(seed);
  for (int i = 0; i < 40; ++i) sizes.push_back(rng() % 1001);
  std::vector<Bytes> messages;
  for (size_t n : sizes) {
    Bytes m(n);
    for (auto& b : m) b = static_cast<uint8_t>(rng());
    messages.push_back(std::move(m));
  }
  return messages;
}

// Ways to feed `message` through update calls: pieces of fixed sizes around
// the 32- and 64-byte blocks, then random sizes with empty pieces among them.
inline std::vector<std::vector<Bytes>> Splits(const Bytes& message, uint32_t seed) {
  std::vector<std::vector<Bytes>> splits;
  for (size_t piece : {1u, 7u, 31u, 32u, 33u, 63u, 64u, 65u, 128u}) {
    splits.emplace_back();
    for (size_t at = 0; at < message.size(); at += piece) {
      const size_t end = std::min(message.size(), at + piece);
      splits.back().emplace_back(message.begin() + at, message.begin() + end);
    }
  }
  std::mt19937 rng(seed);
  for (int round = 0; round < 20; ++round) {
    splits.emplace_back();
    for (size_t at = 0; at < message.size();) {
      const size_t n = std::min<size_t>(message.size() - at, rng() % 150);
      splits.back().emplace_back(message.begin() + at, message.begin() + at + n);
      at += n;
    }
  }
  return splits;
}

// Writes each message to a file of `dir` and returns the paths in order.
inline std::vector<std::string> WriteMessages(const fakes::TempDir& dir,
                                              const std::vector<Bytes>& messages) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < messages.size(); ++i) {
    paths.push_back(dir / ("m" + std::to_string(i)));
    std::ofstream(paths.back(), std::ios::binary)
        .write(reinterpret_cast<const char*>(messages[i].data()),
               static_cast<std::streamsize>(messages[i].size()));
  }
  return paths;
}

inline std::string JoinPaths(const std::vector<std::string>& paths) {
  std::string s;
  for (const auto& p : paths) s += " '" + p + "'";
  return s;
}

// One hex digest per file from `rhash --printf='%{<name>}\n'`; `name` is
// gost12-256, gost12-512 or gost94.
inline std::vector<std::string> RhashDigests(const std::string& name,
                                             const std::vector<std::string>& paths) {
  const auto r = fakes::RunShell("rhash --printf='%{" + name + "}\\n'" + JoinPaths(paths), false);
  std::vector<std::string> out;
  if (r.status != 0) return out;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

// One hex digest per file from `nettle-hash -a <algorithm>`, whose lines read
// "path: hex hex ... algorithm".
inline std::vector<std::string> NettleDigests(const std::string& algorithm,
                                              const std::vector<std::string>& paths) {
  const auto r = fakes::RunShell("nettle-hash -a " + algorithm + JoinPaths(paths), false);
  std::vector<std::string> out;
  if (r.status != 0) return out;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(": ");
    const auto last_space = line.rfind(' ');
    if (colon == std::string::npos || last_space <= colon) return {};
    std::string hex;
    for (char c : line.substr(colon + 2, last_space - colon - 2)) {
      if (c != ' ') hex += c;
    }
    out.push_back(hex);
  }
  return out;
}

}  // namespace gost_test
