// Signature blocks of both kinds and their 6-bit text encoding.
#include <cstdlib>
#include <cstring>

#include "crypto/qsv/publisher/publisher_constants.h"
#include "nolt_internal.h"

using crypto::qsv::publisher::kNoltAlphabet;

namespace nolt {
namespace {

// Builds, finds, checks and parses the text signature blocks for the current and legacy formats,
// and supplies the 6-bit text encoding they use. Each block is a 4-byte marker, then data packed
// six bits per character through kNoltAlphabet, then two 0x25 bytes. A current block adds a 3-byte
// header (0x02 and a little-endian body length) ahead of a body that holds one or more entries. A
// legacy block has a fixed 94-byte size and holds one 64-byte signature. The Find, Check, Make,
// ReadFirst and Parse functions for each format are collected in kCurrentCodec and kLegacyCodec.
constexpr uint8_t kCurrentMarker[4] = {0x0D, 0x0A, 0x3A, 0x21};
constexpr uint8_t kLegacyMarker[4] = {0x0D, 0x0A, 0x3B, 0x3A};
// A current block holding one entry has 4 marker bytes, 4 header characters, EncodedLength(66) =
// 88 body characters and 2 terminator bytes, which is 98.
constexpr uint32_t kCurrentMin = 98;
// A legacy block is 4 marker bytes, EncodedLength(66) = 88 characters and 2 terminator bytes,
// which is 94.
constexpr uint32_t kLegacyLength = 94;
constexpr uint32_t kMinBody = 66;

// Maps each byte value to its 6-bit index in kNoltAlphabet, or to -1 when the byte is not in the
// alphabet. Decode6 relies on the -1 to find where the encoded text ends.
struct DecodeTable {
  int8_t value[256];
  DecodeTable() {
    for (int8_t& v : value) v = -1;
    for (int i = 0; i < 64; ++i)
      value[static_cast<uint8_t>(kNoltAlphabet[i])] = static_cast<int8_t>(i);
  }
};

// The table is a function-local static, so it is built once, on first use.
const DecodeTable& Table() {
  static const DecodeTable table;
  return table;
}

// Returns how many marker bytes matched at *start: 4 for a full match, or fewer when the match is
// a marker prefix cut off by the end of the data. Returns 0, leaving *start unchanged, when there
// is no match or a pointer is null.
uint32_t FindMarkerIn(const uint8_t* marker, const uint8_t* data, uint32_t length,
                      uint32_t* start) {
  if (data == nullptr || start == nullptr) return 0;
  // Only where the first byte matches can a marker start: memchr finds those
  // places at memory speed (files are scanned whole as they are hashed).
  for (uint32_t i = 0; i < length; ++i) {
    // Searching from data + i with length - i bytes keeps memchr inside the buffer. After a failed
    // comparison, the loop's ++i resumes one byte past the previous hit.
    const void* hit = std::memchr(data + i, marker[0], length - i);
    if (hit == nullptr) return 0;
    i = static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - data);
    const uint32_t left = length - i;
    // Near the end, only the remaining bytes are compared. For example, with 2 bytes left, a match
    // of marker[0..1] returns 2.
    const uint32_t n = left < 4 ? left : 4;
    if (std::memcmp(data + i, marker, n) == 0) {
      *start = i;
      return n;
    }
  }
  return 0;
}

uint32_t FindCurrentMarker(const uint8_t* d, uint32_t n, uint32_t* s) {
  return FindMarkerIn(kCurrentMarker, d, n, s);
}
uint32_t FindLegacyMarker(const uint8_t* d, uint32_t n, uint32_t* s) {
  return FindMarkerIn(kLegacyMarker, d, n, s);
}

// Needs length >= 2. Both callers guarantee this, because they check against the 98- or 94-byte
// minimum first.
bool EndsWithTerminator(const uint8_t* block, uint32_t length) {
  return block[length - 2] == 0x25 && block[length - 1] == 0x25;
}

// Validates a current block at the start of data. On success, and on NOLT_E_NEED_MORE_DATA,
// *block_length receives the block's full size. With NEED_MORE_DATA, the caller can supply that
// many bytes and call again.
[[nodiscard]] NOLT_RESULT CheckCurrent(const uint8_t* data, uint32_t available,
                                       uint32_t* block_length) {
  if (data == nullptr || block_length == nullptr || available < kCurrentMin) {
    return NOLT_E_INVALID_PARAMETER;
  }
  if (std::memcmp(data, kCurrentMarker, 4) != 0) return NOLT_E_SIGNATURE_NOT_VALID;
  Bytes header;
  // The 3 header bytes take exactly 4 characters, so they are decoded from a fixed span right
  // after the marker.
  if (!Decode6(data + 4, 4, &header) || header.size() != 3 || header[0] != 0x02) {
    return NOLT_E_SIGNATURE_NOT_VALID;
  }
  // The body length is stored little-endian, so it can be at most 0xFFFF.
  const uint32_t body = header[1] | (static_cast<uint32_t>(header[2]) << 8);
  // A body carries its type byte and one whole entry (L > 65).
  if (body < kMinBody) return NOLT_E_SIGNATURE_NOT_VALID;
  // The 10 extra bytes are 4 marker bytes, 4 header characters and 2 terminator bytes. For
  // example, body 66 gives 88 + 10 = 98.
  const uint32_t length = EncodedLength(body) + 10;
  if (length > available) {
    *block_length = length;
    return NOLT_E_NEED_MORE_DATA;
  }
  if (!EndsWithTerminator(data, length)) return NOLT_E_SIGNATURE_NOT_VALID;
  *block_length = length;
  return NOLT_OK;
}

[[nodiscard]] NOLT_RESULT CheckLegacy(const uint8_t* data, uint32_t available,
                                      uint32_t* block_length) {
  if (data == nullptr || block_length == nullptr || available < kLegacyLength) {
    return NOLT_E_INVALID_PARAMETER;
  }
  if (std::memcmp(data, kLegacyMarker, 4) != 0 || !EndsWithTerminator(data, kLegacyLength)) {
    return NOLT_E_SIGNATURE_NOT_VALID;
  }
  *block_length = kLegacyLength;
  return NOLT_OK;
}

// Scans backward and returns the block with the highest start offset that passes check. A
// NEED_MORE_DATA result, for a block running past the end, counts as a miss.
[[nodiscard]] NOLT_RESULT FindLast(NOLT_RESULT (*check)(const uint8_t*, uint32_t, uint32_t*),
                                   uint32_t minimum, const uint8_t* data, uint32_t length,
                                   uint32_t* start, uint32_t* block_length) {
  if (data == nullptr || start == nullptr || block_length == nullptr) {
    return NOLT_E_INVALID_PARAMETER;
  }
  if (length < minimum) return NOLT_E_SIGNATURE_NOT_FOUND;
  // The first position tested is length - minimum, the last place a minimal block still fits, and
  // the loop then counts down to 0. For example, with length 100 and minimum 98, it tests 2, 1 and
  // 0.
  for (uint32_t pos = length - minimum + 1; pos-- > 0;) {
    uint32_t n = 0;
    if (check(data + pos, length - pos, &n) == NOLT_OK) {
      *start = pos;
      *block_length = n;
      return NOLT_OK;
    }
  }
  return NOLT_E_SIGNATURE_NOT_FOUND;
}

[[nodiscard]] NOLT_RESULT FindLastCurrent(const uint8_t* d, uint32_t n, uint32_t* s, uint32_t* l) {
  return FindLast(CheckCurrent, kCurrentMin, d, n, s, l);
}
[[nodiscard]] NOLT_RESULT FindLastLegacy(const uint8_t* d, uint32_t n, uint32_t* s, uint32_t* l) {
  return FindLast(CheckLegacy, kLegacyLength, d, n, s, l);
}

// Marker, encoded bytes, terminator; false when the text is not `total` long.
bool WriteBlock(const uint8_t* marker, const Bytes& plain, uint8_t* out, uint32_t total) {
  // The 6 extra bytes are 4 marker bytes and 2 terminator bytes. This layout has no length header.
  const uint32_t text = EncodedLength(static_cast<uint32_t>(plain.size()));
  if (text + 6 != total) return false;
  std::memcpy(out, marker, 4);
  Encode6(plain.data(), static_cast<uint32_t>(plain.size()), out + 4);
  out[total - 2] = 0x25;
  out[total - 1] = 0x25;
  return true;
}

// Marker, encoded header and body, terminator: EncodedLength(body) + 10 bytes.
void WriteCurrent(const Bytes& body, uint8_t* out) {
  const uint32_t length = static_cast<uint32_t>(body.size());
  // The header stores only the low 16 bits of the length, so callers must keep the body at most
  // 0xFFFF bytes long. `out` must hold EncodedLength(body) + 10 bytes.
  const uint8_t header[3] = {0x02, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
  std::memcpy(out, kCurrentMarker, 4);
  Encode6(header, 3, out + 4);
  // The header always encodes to 4 characters, so the body text starts at a fixed offset of 8.
  Encode6(body.data(), length, out + 8);
  const uint32_t total = EncodedLength(length) + 10;
  out[total - 2] = 0x25;
  out[total - 1] = 0x25;
}

[[nodiscard]] NOLT_RESULT MakeCurrent(const uint8_t* signature, uint32_t length, uint8_t* out,
                                      uint32_t out_length) {
  if (signature == nullptr || out == nullptr || length != 64 || out_length != kCurrentMin) {
    return NOLT_E_INVALID_PARAMETER;
  }
  // The body is a type byte 0x01, algorithm byte 4 and the 64 signature bytes, 66 bytes in all,
  // which encodes to a 98-byte block.
  Bytes body = {0x01, 0x04};
  body.insert(body.end(), signature, signature + 64);
  if (EncodedLength(static_cast<uint32_t>(body.size())) + 10 != out_length) {
    return NOLT_E_CREATE_SIGNATURE;
  }
  WriteCurrent(body, out);
  return NOLT_OK;
}

[[nodiscard]] NOLT_RESULT MakeLegacy(const uint8_t* signature, uint32_t length, uint8_t* out,
                                     uint32_t out_length) {
  if (signature == nullptr || out == nullptr || length != 64 || out_length != kLegacyLength) {
    return NOLT_E_INVALID_PARAMETER;
  }
  // The legacy plain data is 0x01, 0x40 and the signature, 66 bytes that encode to 88 characters.
  // ReadFirstLegacy expects exactly these two leading bytes.
  Bytes plain = {0x01, 0x40};
  plain.insert(plain.end(), signature, signature + 64);
  return WriteBlock(kLegacyMarker, plain, out, out_length) ? NOLT_OK : NOLT_E_CREATE_SIGNATURE;
}

// The body of a checked current block.
[[nodiscard]] NOLT_RESULT CurrentBody(const uint8_t* block, uint32_t length, Bytes* body) {
  Bytes header;
  // The header is decoded again, because the caller only passes the block and its length.
  if (!Decode6(block + 4, 4, &header) || header.size() != 3) return NOLT_E_SIGNATURE_NOT_VALID;
  const uint32_t l = header[1] | (static_cast<uint32_t>(header[2]) << 8);
  // Decoding runs over the length - 10 characters between the header and the terminator. The
  // decoded size must equal the length recorded in the header.
  if (!Decode6(block + 8, length - 10, body) || body->size() != l) return NOLT_E_DATA_PROCESSING;
  return NOLT_OK;
}

// The entry sizes are 2 * CoordinateSize in the verifier: two 32-byte numbers for algorithms 1 to
// 4, and two 64-byte numbers for algorithms 100 to 102. Any other algorithm gives 0.
uint32_t EntrySize(uint8_t algorithm) {
  if (algorithm >= 1 && algorithm <= 4) return 64;
  if (algorithm >= 100 && algorithm <= 102) return 128;
  return 0;
}

// `length` must be exactly one checked block, so trailing data is rejected as an invalid
// parameter.
[[nodiscard]] NOLT_RESULT ReadFirstCurrent(const uint8_t* block, uint32_t length, uint8_t* out,
                                           uint32_t out_length) {
  uint32_t checked = 0;
  if (block == nullptr || out == nullptr || out_length != 64 ||
      CheckCurrent(block, length, &checked) != NOLT_OK || checked != length) {
    return NOLT_E_INVALID_PARAMETER;
  }
  Bytes body;
  const NOLT_RESULT r = CurrentBody(block, length, &body);
  if (r != NOLT_OK) return r;
  // The body needs a type byte, an algorithm byte and 64 signature bytes, at least 66 bytes.
  if (body.size() <= 65) return NOLT_E_DATA_PROCESSING;
  // Only an algorithm-4 first entry fits the fixed 64-byte output.
  if (body[1] != 4) return NOLT_E_SIGNATURE_NOT_VALID;
  std::memcpy(out, body.data() + 2, 64);
  return NOLT_OK;
}

[[nodiscard]] NOLT_RESULT ReadFirstLegacy(const uint8_t* block, uint32_t length, uint8_t* out,
                                          uint32_t out_length) {
  uint32_t checked = 0;
  if (block == nullptr || out == nullptr || out_length != 64 ||
      CheckLegacy(block, length, &checked) != NOLT_OK || checked != length) {
    return NOLT_E_INVALID_PARAMETER;
  }
  Bytes plain;
  // The 88 characters between the marker and the terminator must decode to the 66 bytes written by
  // MakeLegacy.
  if (!Decode6(block + 4, 88, &plain) || plain.size() != 66 || plain[0] != 0x01 ||
      plain[1] != 0x40) {
    return NOLT_E_SIGNATURE_NOT_FOUND;
  }
  std::memcpy(out, plain.data() + 2, 64);
  return NOLT_OK;
}

// Succeeds when the list call returns a non-null object.
bool AddSignature(TD_Node* list, const uint8_t* data, uint32_t size) {
  return NOLT_ParList_AddObjectData(list, 0, data, size) != nullptr;
}

// One entry at `pos`: algorithm 4 stored without its byte, others with it.
[[nodiscard]] NOLT_RESULT AddEntry(TD_Node* list, const Bytes& body, size_t* pos,
                                   NOLT_RESULT unknown) {
  if (*pos >= body.size()) return NOLT_E_DATA_PROCESSING;
  // Reads the entry at *pos and, on success, moves *pos past its algorithm byte and numbers. The
  // caller chooses the error code returned for an unknown algorithm byte.
  const uint8_t algorithm = body[*pos];
  const uint32_t n = EntrySize(algorithm);
  if (n == 0) return unknown;
  // *pos < body.size() has already been checked, so this subtraction cannot wrap.
  if (body.size() - *pos - 1 < n) return NOLT_E_DATA_PROCESSING;
  // An algorithm-4 entry is added as its bare 64 bytes. MakeMultiCurrent turns a 64-byte value
  // back into an algorithm-4 entry, and SplitAlgorithm treats a 64-byte value as its fixed curve.
  const bool ok = algorithm == 4 ? AddSignature(list, body.data() + *pos + 1, n)
                                 : AddSignature(list, body.data() + *pos, n + 1);
  if (!ok) return NOLT_E_DATA_PROCESSING;
  *pos += n + 1;
  return NOLT_OK;
}

[[nodiscard]] NOLT_RESULT ParseCurrent(const uint8_t* block, uint32_t length, TD_Node* list) {
  uint32_t checked = 0;
  if (block == nullptr || list == nullptr || CheckCurrent(block, length, &checked) != NOLT_OK ||
      checked != length) {
    return NOLT_E_INVALID_PARAMETER;
  }
  Bytes body;
  NOLT_RESULT r = CurrentBody(block, length, &body);
  if (r != NOLT_OK) return r;
  // The body layout is type byte 0x01, one entry, then optionally a 16-bit little-endian count
  // followed by that many entries.
  if (body.size() < kMinBody || body[0] != 0x01) return NOLT_E_SIGNATURE_NOT_VALID;
  size_t pos = 1;
  r = AddEntry(list, body, &pos, NOLT_E_SIGNATURE_NOT_VALID);
  // A body that ends right after the first entry is a single-signature block, so there is no count
  // field.
  if (r != NOLT_OK || pos == body.size()) return r;
  if (body.size() - pos < 2) return NOLT_E_DATA_PROCESSING;
  const uint32_t count = body[pos] | (static_cast<uint32_t>(body[pos + 1]) << 8);
  pos += 2;
  // Every entry takes at least 65 bytes, so a count that cannot fit in the remaining bytes is
  // rejected before any entry is parsed. The product is computed in 64 bits.
  if (static_cast<uint64_t>(count) * 65 > body.size() - pos) return NOLT_E_DATA_PROCESSING;
  for (uint32_t i = 0; i < count; ++i) {
    r = AddEntry(list, body, &pos, NOLT_E_DATA_PROCESSING);
    if (r != NOLT_OK) return r;
  }
  return NOLT_OK;
}

// A legacy block carries one signature, and it is added to the list as its bare 64 bytes.
[[nodiscard]] NOLT_RESULT ParseLegacy(const uint8_t* block, uint32_t length, TD_Node* list) {
  uint8_t signature[64];
  if (list == nullptr) return NOLT_E_INVALID_PARAMETER;
  const NOLT_RESULT r = ReadFirstLegacy(block, length, signature, sizeof(signature));
  if (r != NOLT_OK) return r;
  return AddSignature(list, signature, 64) ? NOLT_OK : NOLT_E_DATA_PROCESSING;
}

// Collects every data object in the list, in list order, into one current block. The block is
// allocated with std::malloc, and the caller must release it with free.
[[nodiscard]] NOLT_RESULT MakeMultiCurrent(TD_Node* list, uint8_t** block, uint32_t* length) {
  if (list == nullptr || block == nullptr || length == nullptr) return NOLT_E_INVALID_PARAMETER;
  std::vector<Bytes> entries;
  for (TD_Node* o = NOLT_ParList_GetFirstObject(list); o != nullptr;
       o = NOLT_ParList_GetNextObject(list, o)) {
    // List objects of other kinds are skipped, not rejected.
    if (KindOf(TD_GetId(o, nullptr)) != NOLT_OBJECT_DATA) continue;
    Bytes value;
    if (!GetBlock(o, 0, &value) || value.size() < 64) return NOLT_E_INVALID_PARAMETER;
    // A bare 64-byte value gets algorithm byte 4. A longer value is copied as it is, and is
    // expected to start with its own algorithm byte.
    if (value.size() == 64) value.insert(value.begin(), 4);
    entries.push_back(std::move(value));
  }
  // The count field holds only the entries after the first, so it fits in 16 bits up to 0xFFFF.
  if (entries.empty() || entries.size() - 1 > 0xFFFF) return NOLT_E_INVALID_PARAMETER;
  Bytes body = {0x01};
  body.insert(body.end(), entries[0].begin(), entries[0].end());
  // The count is written only when there is more than one entry, which matches ParseCurrent's
  // early return. For example, two 64-byte values give a body of 1 + 65 + 2 + 65 = 133 bytes,
  // EncodedLength 178, and a 188-byte block.
  if (entries.size() > 1) {
    const uint32_t further = static_cast<uint32_t>(entries.size() - 1);
    body.push_back(static_cast<uint8_t>(further));
    body.push_back(static_cast<uint8_t>(further >> 8));
    for (size_t i = 1; i < entries.size(); ++i) {
      body.insert(body.end(), entries[i].begin(), entries[i].end());
    }
  }
  // The header's 16-bit length field limits the body to 0xFFFF bytes.
  if (body.size() > 0xFFFF) return NOLT_E_CREATE_SIGNATURE;
  const uint32_t total = EncodedLength(static_cast<uint32_t>(body.size())) + 10;
  auto* out = static_cast<uint8_t*>(std::malloc(total));
  if (out == nullptr) return NOLT_E_NO_MEMORY;
  WriteCurrent(body, out);
  *block = out;
  *length = total;
  return NOLT_OK;
}

// This function always fails, because the legacy layout has room for only one signature.
[[nodiscard]] NOLT_RESULT MakeMultiLegacy(TD_Node*, uint8_t**, uint32_t*) {
  return NOLT_E_INVALID_PARAMETER;
}

}  // namespace

// Binds the current-format functions, the 64-byte signature size MakeCurrent accepts and the
// 98-byte minimum block size.
const NoltSignatureCodec kCurrentCodec = {
    FindCurrentMarker, FindLastCurrent, MakeCurrent, ReadFirstCurrent, MakeMultiCurrent,
    ParseCurrent,      CheckCurrent,    64,          kCurrentMin};
// Binds the legacy-format functions, the 64-byte signature size and the fixed 94-byte block size.
const NoltSignatureCodec kLegacyCodec = {
    FindLegacyMarker, FindLastLegacy, MakeLegacy, ReadFirstLegacy, MakeMultiLegacy,
    ParseLegacy,      CheckLegacy,    64,         kLegacyLength};

// Each 3 bytes become 4 characters, and 1 or 2 leftover bytes become 2 or 3 characters. For
// example, 66 bytes give 88 characters, and 133 bytes give 176 + 2 = 178.
uint32_t EncodedLength(uint32_t bytes) { return bytes / 3 * 4 + ((bytes % 3) * 8 + 5) / 6; }

// Packs bits least significant first and writes exactly EncodedLength(length) characters. No
// terminator is written.
void Encode6(const uint8_t* data, uint32_t length, uint8_t* out) {
  uint32_t acc = 0, bits = 0;
  for (uint32_t i = 0; i < length; ++i) {
    // The new byte goes above the bits still pending, so the low 6 bits always go out first. For
    // example, byte 0x01 gives index 1 and then, from the leftover 2 bits, index 0.
    acc |= static_cast<uint32_t>(data[i]) << bits;
    bits += 8;
    while (bits >= 6) {
      *out++ = static_cast<uint8_t>(kNoltAlphabet[acc & 63]);
      acc >>= 6;
      bits -= 6;
    }
  }
  // Leftover bits, padded with zeros, make the last character.
  if (bits > 0) *out++ = static_cast<uint8_t>(kNoltAlphabet[acc & 63]);
}

// Decodes only the characters before the first byte outside the alphabet, or up to length. The
// caller checks the decoded size, because stopping early still returns true.
bool Decode6(const uint8_t* text, uint32_t length, Bytes* out) {
  const DecodeTable& table = Table();
  uint32_t n = 0;
  while (n < length && table.value[text[n]] >= 0) ++n;
  // A count of the form 4k + 1 never comes from EncodedLength, whose remainders are 0, 2 or 3, and
  // its last 6 bits cannot form a byte.
  if (n % 4 == 1) return false;
  out->clear();
  // 4 characters give 3 bytes, 3 give 2 and 2 give 1. Leftover bits under 8 are dropped.
  out->reserve(n * 6 / 8);
  uint32_t acc = 0, bits = 0;
  for (uint32_t i = 0; i < n; ++i) {
    acc |= static_cast<uint32_t>(table.value[text[i]]) << bits;
    bits += 6;
    if (bits >= 8) {
      out->push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  return true;
}

}  // namespace nolt
