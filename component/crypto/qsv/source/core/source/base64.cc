// Standard base64 as the trailer uses it.
#include <cstdint>

#include "crypto/qsv_core/trailer.h"

namespace {

// The index of each character is its 6-bit value, so Value below must stay its exact inverse.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns the 6-bit value of c, or -1 for anything outside the alphabet; -1 ends every scan, so
// "=" padding and the terminating NUL both stop decoding.
int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

uint32_t QSV_Base64_DecodedSizeBound(const char* text) {
  uint64_t n = 0;
  while (Value(text[n]) >= 0) ++n;
  // Three bytes per started group of four characters, plus one for the NUL that Decode writes: 16
  // characters give 3*4+1 = 13.
  return static_cast<uint32_t>(3 * ((n + 3) / 4) + 1);
}

uint32_t QSV_Base64_Decode(const char* text, uint8_t* out) {
  uint32_t produced = 0;
  uint32_t accumulator = 0;
  int bits = 0;
  for (const char* p = text; Value(*p) >= 0; ++p) {
    accumulator = (accumulator << 6) | static_cast<uint32_t>(Value(*p));
    bits += 6;
    // A byte is emitted once 8 bits are pending; the 2 or 4 leftover bits of a short final group
    // are dropped.
    if (bits >= 8) {
      bits -= 8;
      out[produced++] = static_cast<uint8_t>(accumulator >> bits);
    }
  }
  out[produced] = 0;
  return produced;
}

uint32_t QSV_Base64_EncodedSizeBound(uint32_t length) {
  // Four characters per started group of three bytes, plus the NUL; the sum is formed in 64 bits.
  return static_cast<uint32_t>(4 * ((static_cast<uint64_t>(length) + 2) / 3) + 1);
}

void QSV_Base64_Encode(const uint8_t* bytes, uint32_t length, char* out) {
  uint32_t o = 0;
  for (uint32_t i = 0; i < length; i += 3) {
    uint32_t chunk = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < length) chunk |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < length) chunk |= bytes[i + 2];
    out[o++] = kAlphabet[(chunk >> 18) & 63];
    out[o++] = kAlphabet[(chunk >> 12) & 63];
    // A final group holding 1 byte ends "xx==", one holding 2 bytes ends "xxx=".
    out[o++] = i + 1 < length ? kAlphabet[(chunk >> 6) & 63] : '=';
    out[o++] = i + 2 < length ? kAlphabet[chunk & 63] : '=';
  }
  out[o] = 0;
}
