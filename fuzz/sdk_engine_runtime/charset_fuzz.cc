// Text conversion of untrusted bytes: every pair of encodings, with exact
// and short destinations.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zemsdk/engine/runtime/runtime_services.h"

using namespace zemsdk::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  CharsetConverter converter;
  InitCharsetConverter(&converter, GetRuntimeAllocator());
  const uint32_t encodings[] = {1, 2, 5, 6};
  // Bits 0-1 pick the source and bits 2-3 the target among the four ids, so all 16 pairs are
  // reachable; 0x09 gives from 2, to 5.
  const uint32_t from = encodings[data[0] & 3];
  const uint32_t to = encodings[(data[0] >> 2) & 3];
  const uint8_t* text = data + 1;
  const size_t length = size - 1;
  size_t needed = 0;
  // A sizing pass with no destination; its result is ignored, and needed starts at 0, so a refused
  // text still runs the later passes.
  converter.table->convert(&converter, from, to, 0, text, length, nullptr, &needed);
  // The byte past needed holds 0xEE as a guard against overruns.
  std::vector<uint8_t> out(needed + 1, 0xEE);
  size_t room = needed;
  if (converter.table->convert(&converter, from, to, 0, text, length, out.data(), &room) == 0 &&
      (room > needed || out[needed] != 0xEE)) {
    __builtin_trap();  // wrote past the length it asked for
  }
  if (needed > 0) {
    // A destination one byte short, e.g. needed 6 gives room 5: whatever the result, the guard
    // must stay 0xEE.
    room = needed - 1;
    converter.table->convert(&converter, from, to, 0, text, length, out.data(), &room);
    if (out[needed] != 0xEE) __builtin_trap();
  }
  return 0;
}
