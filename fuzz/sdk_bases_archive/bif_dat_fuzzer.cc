// The bif.dat reader on arbitrary bytes: it must end with 0 or one of its
// documented errors, and whatever it read must fit in the bytes given.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bases_file_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (in == nullptr) return 0;
  zemsdk::BasesFileRecordsImage image;
  const int error = zemsdk::ReadBasesFileRecords(in, image);
  fclose(in);
  if (error != 0 && error != EPROTO && error != EIO) abort();
  // Every record takes at least 21 bytes after the 20-byte header.
  if (!image.records.empty() && 20 + 21 * image.records.size() > size) abort();
  return 0;
}
