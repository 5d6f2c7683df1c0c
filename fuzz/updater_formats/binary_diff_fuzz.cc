// Binary differences on arbitrary bytes: the first two bytes split the input
// into a base and a difference file; the difference part also runs as a bare
// patch payload.
#include <cstdint>
#include <vector>

#include "varno/formats/binary_diff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 0x10000) return 0;
  using namespace VARNO;
  const size_t split = std::min<size_t>(size - 2, size_t(data[0] | data[1] << 8));
  const std::vector<uint8_t> base(data + 2, data + 2 + split);
  const std::vector<uint8_t> diff(data + 2 + split, data + size);
  std::vector<uint8_t> out;
  static_cast<void>(ApplyBinaryDifference(base, diff, out, NullYieldCpuContext()));
  static_cast<void>(ApplyPatchPayload(base, diff, out));
  return 0;
}
