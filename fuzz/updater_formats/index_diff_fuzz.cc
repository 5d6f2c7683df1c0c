// Index difference files, the compressed container and the base64 codecs on
// arbitrary bytes. The first byte splits the input into a local index and a
// difference file.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "varno/formats/index_diff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0x10000) return 0;
  using namespace VARNO;
  const size_t split = std::min<size_t>(size - 1, size_t(data[0]) * 4);
  const std::vector<uint8_t> local(data + 1, data + 1 + split);
  const std::vector<uint8_t> diff(data + 1 + split, data + size);
  std::vector<uint8_t> out;
  static_cast<void>(ApplyIndexDifference(local, diff, out, NullYieldCpuContext()));
  static_cast<void>(ApplyEditScript(local, diff.data(), diff.size(), out, NullYieldCpuContext()));
  const std::vector<uint8_t> whole(data, data + size);
  static_cast<void>(UnpackXjzf(whole, out));
  static_cast<void>(UnpackXjzf(diff, out));

  std::vector<uint8_t> decoded(size);
  size_t written = 0;
  static_cast<void>(Base64Decode(reinterpret_cast<const char*>(data), size, decoded.data(),
                                 decoded.size(), written));
  static_cast<void>(Base64DecodeStd(std::string(data, data + size)));
  // Both codecs must give the bytes back.
  std::vector<char> text(size * 2 + 8);
  if (!Base64Encode(data, size, text.data(), text.size(), written, true)) std::abort();
  size_t got = 0;
  if (!Base64Decode(text.data(), written, decoded.data(), decoded.size(), got) || got != size ||
      !std::equal(decoded.begin(), decoded.begin() + size, data))
    std::abort();
  if (Base64DecodeStd(Base64EncodeStd(whole)) != whole) std::abort();
  return 0;
}
