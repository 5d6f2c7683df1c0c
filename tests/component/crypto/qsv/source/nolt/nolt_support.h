// Helpers of the key-management library tests: signed files made by the
// fixture generator (OpenSSL's GOST engine, libgcrypt), the reference digests
// and a chunked reader callback.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/qsv/nolt/nolt.h"
#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "test_paths.h"

namespace nolt_test {

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string& hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return b;
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline std::string Fixture(const std::string& name) {
  return std::string(VYL_SOURCE_DIR) + "/tests/fixtures/crypto_nolt/" + name;
}

// A file signed by the generator: the whole signed bytes and the digest the
// generator signed.
struct Signed {
  Bytes bytes;
  Bytes digest;
};

inline Signed MakeSigned(const std::string& kind, const Bytes& content,
                         const std::string& name = "") {
  fakes::TempDir dir;
  WriteFile(dir / "content", content);
  const auto r = fakes::RunShell("python3 '" + Fixture("make_signed.py") + "' " + kind + " '" +
                                     (dir / "content") + "' '" + (dir / "signed") + "'" +
                                     (name.empty() ? "" : " '" + name + "'"),
                                 false);
  if (r.status != 0) return {};
  return {ReadFile(dir / "signed"), FromHex(r.output)};
}

// Digest of `data` printed by a reference command reading standard input.
inline Bytes Reference(const std::string& command, const Bytes& data) {
  fakes::TempDir dir;
  WriteFile(dir / "in", data);
  const auto r = fakes::RunShell(command + " < '" + (dir / "in") + "'", false);
  return FromHex(r.output.substr(0, 64));
}

inline Bytes Streebog256(const Bytes& data) {
  return Reference("openssl dgst -engine gost -md_gost12_256 -r 2>/dev/null", data);
}

inline Bytes Gost94(const Bytes& data) {
  return Reference("rhash --gost94 --printf=%{gost94} -", data);
}

// Delivers `data` in chunks of the sizes in `chunks` (cycled, each at most
// the object's buffer size).
struct ChunkedReader {
  const Bytes* data = nullptr;
  std::vector<uint32_t> chunks;
  size_t position = 0;
  size_t step = 0;
  int opens = 0;
  int closes = 0;
  int fail_at_read = -1;  // read number that fails, or -1
  int reads = 0;

  [[nodiscard]] static int32_t Call(void* self, void* buffer, uint32_t length, int32_t operation) {
    auto* r = static_cast<ChunkedReader*>(self);
    switch (operation) {
      case NOLT_READ_OPEN:
        ++r->opens;
        r->position = 0;
        return 0;
      case NOLT_READ_CLOSE:
        ++r->closes;
        return 0;
      case NOLT_READ_DATA: {
        if (r->reads++ == r->fail_at_read) return -1;
        uint32_t n = r->chunks.empty() ? length : r->chunks[r->step++ % r->chunks.size()];
        if (n > length) n = length;
        const size_t left = r->data->size() - r->position;
        if (n > left) n = static_cast<uint32_t>(left);
        std::copy(r->data->begin() + static_cast<long>(r->position),
                  r->data->begin() + static_cast<long>(r->position + n),
                  static_cast<uint8_t*>(buffer));
        r->position += n;
        return static_cast<int32_t>(n);
      }
      default:
        return 0;
    }
  }
};

}  // namespace nolt_test
