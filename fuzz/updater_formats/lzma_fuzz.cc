// Raw LZMA streams of arbitrary bytes: the first three bytes give the output
// size (below 1 MiB). Small inputs also go through the encoder, whose stream
// must decode back to them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "varno/formats/lzma_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t outLength = (data[0] | data[1] << 8 | (data[2] & 0x0F) << 16) + 1;
  std::vector<uint8_t> out(outLength);
  static_cast<void>(VARNO::LzmaUnpackBuffer(data + 3, size - 3, out.data(), out.size()));
  if (size <= 2048) {
    std::vector<uint8_t> packed(size + size / 2 + 64);
    size_t packedLength = packed.size();
    if (VARNO::LzmaPackBuffer(data, size, packed.data(), &packedLength) != 0) std::abort();
    std::vector<uint8_t> back(size);
    if (VARNO::LzmaUnpackBuffer(packed.data(), packedLength, back.data(), size) != 0 ||
        std::memcmp(back.data(), data, size) != 0)
      std::abort();
  }
  return 0;
}
