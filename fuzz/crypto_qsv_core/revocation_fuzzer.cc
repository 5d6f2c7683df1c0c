// The revocation database and container readers on arbitrary bytes: no crash,
// no leak, and whatever a loaded database enumerates its look-ups find.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypto/qsv_core/revocation.h"

namespace {

void Database(const uint8_t* data, uint64_t size) {
  const uint8_t* id = nullptr;
  uint32_t idLength = 0;
  // An identifier that reads must be at most 64 bytes and lie wholly inside the input.
  if (QSV_RevocationDb_ReadIdentifier(data, size, &id, &idLength) == 0 &&
      (idLength > 64 || id < data || id + idLength > data + size))
    std::abort();
  QSV_RevocationDb* db = nullptr;
  if (QSV_RevocationDb_Load(data, size, &db) != 0) return;
  uint32_t count = 0;
  // Once a database loads, every count and index within that count must succeed.
  if (QSV_RevocationDb_CountCertificates(db, &count) != 0) std::abort();
  // At most 4096 entries are walked; each certificate got by index must then be found again by its
  // serial.
  for (uint32_t i = 0; i < count && i < 4096; ++i) {
    QSV_Span serial;
    uint64_t time = 0, found = 0;
    if (QSV_RevocationDb_GetCertificate(db, i, &serial, &time) != 0) std::abort();
    if (QSV_RevocationDb_FindCertificate(db, serial, &found) != 0) std::abort();
  }
  // count is reused here for signatures.
  if (QSV_RevocationDb_CountSignatures(db, &count) != 0) std::abort();
  for (uint32_t i = 0; i < count && i < 4096; ++i) {
    QSV_Span digest, serial;
    uint32_t algorithm = 0;
    if (QSV_RevocationDb_GetSignature(db, i, &algorithm, &digest, &serial) != 0) std::abort();
    // Each signature's algorithm, digest and serial must look itself up again successfully.
    if (QSV_RevocationDb_FindSignature(db, algorithm, digest, serial) != 0) std::abort();
  }
  QSV_RevocationDb_Free(db);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Database(data, size);
  QSV_RevocationContainer* container = nullptr;
  if (QSV_RevocationContainer_Load(data, size, &container) != 0) return 0;
  uint32_t count = 0;
  if (QSV_RevocationContainer_GetCount(container, &count) != 0) std::abort();
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* image = nullptr;
    uint32_t length = 0;
    if (QSV_RevocationContainer_GetItem(container, i, &image, &length) != 0) std::abort();
    // Empty items are skipped; each other item is checked as a database in its own right.
    if (length != 0) Database(image, length);
  }
  QSV_RevocationContainer_Free(container);
  return 0;
}
