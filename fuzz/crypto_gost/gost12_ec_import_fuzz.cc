// Context images and public keys from outside: Gost12_EcImport must refuse
// anything but a well-formed image of a point on a known curve, and
// Gost12_EcSetPublicKey anything but a point on the context's curve; what
// they accept must then verify (to a verdict) and export without fault.
#include <cstdint>
#include <cstring>
#include <vector>

#include "qsv/gost/gost12_ec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> memory(GOST12_EC_TABLE_CONTEXT_SIZE);
  const uint8_t hash[64] = {1};
  uint8_t signature[128];
  std::memset(signature, 0x11, sizeof(signature));

  uint32_t memory_size = static_cast<uint32_t>(memory.size());
  Gost12EcContext* ctx = nullptr;
  if (Gost12_EcImport(data, static_cast<uint32_t>(size), memory.data(), &memory_size, &ctx) ==
      GOST12_OK) {
    uint32_t curve = 0;
    static_cast<void>(Gost12_EcCurveId(ctx, &curve));
    const uint32_t bytes = curve >= 100 ? 64 : 32;
    static_cast<void>(Gost12_EcVerify(ctx, hash, bytes, signature, 2 * bytes));
    std::vector<uint8_t> image(size);
    uint32_t image_size = static_cast<uint32_t>(image.size());
    static_cast<void>(Gost12_EcExport(ctx, image.data(), &image_size));
  }

  // The same bytes after a curve selector as a public key.
  if (size > 0) {
    static const uint32_t kCurves[] = {1, 2, 3, 4, 100, 101, 102};
    const uint32_t curve = kCurves[data[0] % 7];
    memory_size = static_cast<uint32_t>(memory.size());
    if (Gost12_EcInit(memory.data(), &memory_size, curve, data[0] >> 7, &ctx) == GOST12_OK &&
        Gost12_EcSetPublicKey(ctx, data + 1, static_cast<uint32_t>(size - 1)) == GOST12_OK) {
      const uint32_t bytes = curve >= 100 ? 64 : 32;
      static_cast<void>(Gost12_EcVerify(ctx, hash, bytes, signature, 2 * bytes));
    }
  }
  return 0;
}
