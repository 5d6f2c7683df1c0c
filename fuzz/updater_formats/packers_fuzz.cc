// The base packers on arbitrary bytes: detection, unpacking, and packing of
// whatever unpacked.
#include <cstdint>
#include <vector>

#include "varno/formats/packers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  using namespace VARNO;
  static_cast<void>(GetPackedKind(data, size));
  for (int kind : {2, 3, 4}) {
    PackerOutput unpacked, packed;
    if (UnpackByKind(kind, data, size, unpacked))
      static_cast<void>(PackByKind(kind, unpacked.data, unpacked.size, packed));
    static_cast<void>(PackByKind(kind, data, size, packed));
  }
  return 0;
}
