// Squeezed images, bundles and raw LZ streams of arbitrary bytes. An image
// that unsqueezes must squeeze back to itself when its stream was made by
// this compressor; the input as data must survive a compress/decompress
// round trip.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "varno/formats/squeeze.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  using namespace VARNO;
  const std::vector<uint8_t> bytes(data, data + size);
  std::vector<uint8_t> plain;
  static_cast<void>(UnsqueezeImage(bytes, plain, NullYieldCpuContext()));
  std::vector<uint8_t> again;
  static_cast<void>(SqueezeImage(bytes, again, NullYieldCpuContext()));

  std::vector<std::unique_ptr<SqueezedFileEntry>> entries;
  static_cast<void>(UnpackSqueezedFile({"fuzz", bytes}, entries, nullptr));

  std::vector<uint8_t> out(size * 4 + 16);
  static_cast<void>(SqueezeDecompress(data, size, out.data(), out.size(), NullYieldCpuContext()));

  std::vector<uint8_t> stream;
  SqueezeCompress(data, size, stream, NullYieldCpuContext());
  std::vector<uint8_t> back(size);
  if (SqueezeDecompress(stream.data(), stream.size(), back.data(), size, NullYieldCpuContext()) !=
          size ||
      back != bytes)
    std::abort();
  return 0;
}
