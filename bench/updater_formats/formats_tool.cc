// Whole-file runs of the format codecs, for timing against their peers:
//   bench_updater_formats lzma-encode IN OUT      raw stream (no header)
//   bench_updater_formats lzma-decode IN OUT SIZE raw stream to SIZE bytes
//   bench_updater_formats lzma-append IN OUT SIZE the same into a growing vector, as
//                                                 the update formats decode
//   bench_updater_formats diff-apply BASE DIFF OUT
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "varno/formats/binary_diff.h"
#include "varno/formats/lzma_buffer.h"

namespace {

// One sized read: a byte-wise stream copy would be timed along with the codec.
std::vector<uint8_t> Read(const char* path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> data(static_cast<size_t>(std::max<std::streamoff>(f.tellg(), 0)));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!f) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(1);
  }
  return data;
}

bool Write(const char* path, const uint8_t* data, size_t size) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return bool(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "lzma-encode") == 0) {
    std::vector<uint8_t> in = Read(argv[2]);
    std::vector<uint8_t> out(in.size() + in.size() / 8 + 1024);
    size_t n = out.size();
    if (VARNO::LzmaPackBuffer(in.data(), in.size(), out.data(), &n) != 0) return 1;
    return Write(argv[3], out.data(), n) ? 0 : 1;
  }
  if (argc >= 5 && std::strcmp(argv[1], "lzma-decode") == 0) {
    std::vector<uint8_t> in = Read(argv[2]);
    std::vector<uint8_t> out(std::strtoul(argv[4], nullptr, 10));
    if (VARNO::LzmaUnpackBuffer(in.data(), in.size(), out.data(), out.size()) != 0) return 1;
    return Write(argv[3], out.data(), out.size()) ? 0 : 1;
  }
  if (argc >= 5 && std::strcmp(argv[1], "lzma-append") == 0) {
    std::vector<uint8_t> in = Read(argv[2]);
    std::vector<uint8_t> out;
    if (VARNO::LzmaUnpackAppend(in.data(), in.size(), std::strtoul(argv[4], nullptr, 10), out,
                                nullptr, nullptr) != 0)
      return 1;
    return Write(argv[3], out.data(), out.size()) ? 0 : 1;
  }
  if (argc >= 5 && std::strcmp(argv[1], "diff-apply") == 0) {
    std::vector<uint8_t> out;
    if (!VARNO::ApplyBinaryDifference(Read(argv[2]), Read(argv[3]), out,
                                      VARNO::NullYieldCpuContext()))
      return 1;
    return Write(argv[4], out.data(), out.size()) ? 0 : 1;
  }
  std::fprintf(stderr, "usage: %s lzma-encode|lzma-decode|lzma-append|diff-apply ...\n", argv[0]);
  return 2;
}
