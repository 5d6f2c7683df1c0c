// Downloaded registry images through the readers that see them before any
// signature check: hash-registry reading, key extraction and selection, and
// a registry-set preparation. The first byte picks the context kind (bit 0),
// the registry type asked for (bits 1-2: any, master, intermediate, the
// image's own) and the usage type (bits 3-7); the rest is the image.
// A hash registry that reads must write back to an image that reads to the
// same hashes, type and flag.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/qsv/nolt/nolt.h"

namespace {

using Hashes = std::vector<std::vector<uint8_t>>;

Hashes Collect(NOLT_ParList* list) {
  Hashes out;
  for (NOLT_Object* o = NOLT_ParList_GetFirstObject(list); o != nullptr;
       o = NOLT_ParList_GetNextObject(list, o)) {
    const uint16_t index = NOLT_ParList_GetObjectIndex(list, o);
    uint32_t size = 0;
    if (NOLT_ParList_GetObjectData(list, index, nullptr, &size) == nullptr) abort();
    std::vector<uint8_t> h(size);
    if (NOLT_ParList_GetObjectData(list, index, h.data(), &size) == nullptr) abort();
    out.push_back(std::move(h));
  }
  return out;
}

void HashRegistryRoundTrip(NOLT_Context* ctx, const uint8_t* image, uint32_t length) {
  NOLT_ParList* hashes = nullptr;
  uint32_t type = 0, additional = 0;
  if (NOLT_ReadHashRegistry(ctx, image, length, &hashes, &type, &additional) != NOLT_OK) {
    if (hashes != nullptr) abort();
    return;
  }
  if (type > NOLT_REGISTRY_MAX_CALLER || additional > 1) abort();
  const Hashes first = Collect(hashes);
  uint8_t* written = nullptr;
  uint32_t written_length = 0;
  if (NOLT_CreateHashRegistry(ctx, hashes, type, additional, &written, &written_length) ==
      NOLT_OK) {
    NOLT_ParList* again = nullptr;
    uint32_t type2 = 0, additional2 = 0;
    if (NOLT_ReadHashRegistry(ctx, written, written_length, &again, &type2, &additional2) !=
            NOLT_OK ||
        type2 != type || additional2 != additional || Collect(again) != first) {
      abort();
    }
    static_cast<void>(NOLT_ParList_Free(again));
    std::free(written);
  }
  static_cast<void>(NOLT_ParList_Free(hashes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = NOLT_Init() == NOLT_OK;
  if (!init || size < 2 || size > (1u << 20)) return 0;
  const uint32_t kind = data[0] & 1;
  const uint8_t* image = data + 1;
  const uint32_t length = static_cast<uint32_t>(size - 1);
  uint32_t registry_type = 0;
  switch ((data[0] >> 1) & 3) {
    case 1: registry_type = NOLT_REGISTRY_MASTER; break;
    case 2: registry_type = NOLT_REGISTRY_INTERMEDIATE; break;
    case 3:
      if (length >= 8) registry_type = (image[5] | image[6] << 8 | image[7] << 16) & 0x7FFFFFu;
      break;
    default: break;
  }
  const uint32_t usage = (data[0] >> 3) == 31 ? NOLT_REGISTRY_INTERMEDIATE : data[0] >> 3;
  NOLT_Context* ctx = NOLT_CreateContext(kind);
  if (ctx == nullptr) abort();

  HashRegistryRoundTrip(ctx, image, length);

  NOLT_ParList* keys = nullptr;
  if (NOLT_ExtractRegistryKeys(ctx, nullptr, usage, registry_type, image, length, &keys) ==
      NOLT_OK) {
    if (keys == nullptr || NOLT_ParList_GetFirstObject(keys) == nullptr) abort();
    static_cast<void>(NOLT_ParList_Free(keys));
  } else if (keys != nullptr) {
    abort();
  }
  uint8_t* key = nullptr;
  uint32_t key_length = 0;
  if (NOLT_GetRegistryKey(ctx, nullptr, usage, image, length, &key, &key_length) == NOLT_OK) {
    std::free(key);
  }

  // The image as a buffer object of a preparation: read, hashed, verified
  // or refused, and never left unchecked.
  NOLT_ParList* list = nullptr;
  if (NOLT_ParList_Create(&list) != NOLT_OK) abort();
  NOLT_Object* object = NOLT_ParList_AddObjectBuffer(list, 0, image, length, nullptr, nullptr);
  if (object == nullptr) abort();
  TD_Node* selected = TD_CreateNode(nullptr, nullptr, 0x01000000u, nullptr, 0);
  static_cast<void>(NOLT_SelectRegistryKeys(ctx, nullptr, usage, object, selected));
  TD_FreeNode(selected, nullptr);
  static_cast<void>(NOLT_PrepareRegistrySet(ctx, list, 0));
  uint32_t status = 0, status_size = 4;
  const NOLT_RESULT got = NOLT_Object_GetProperty(list, object, 3, &status, &status_size);
  if (got != NOLT_E_PROPERTY_NOT_FOUND && (got != NOLT_OK || status == NOLT_E_NOT_CHECKED)) abort();
  static_cast<void>(NOLT_ParList_Free(list));
  static_cast<void>(NOLT_ReleaseContext(ctx));
  return 0;
}
