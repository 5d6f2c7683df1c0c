// Index difference files ("XJD1", "XJD2"), the compressed container "XJZF"
// and the two base64 codecs of the update engine.
//
// Stateless functions over caller buffers; malformed input gives false (or a
// zero count), never an exception. Every length read from a file is checked
// against the bytes left before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "varno/formats/yield.h"

namespace VARNO {

// The index date as a 32-bit key: every month counts as 31 days and every
// year as 372; the day of the month counts in full (1 Jan 1970 is 86400).
uint32_t IndexDateKey(int day, int month, int year, int hour, int minute, int second = 0) noexcept;

// Reads a little-endian base-128 number from at most `length` bytes; false
// when the bytes run out first or the value does not fit in 32 bits.
[[nodiscard]] bool ReadVarUInt(const uint8_t* bytes, size_t length, uint32_t& value,
                               size_t& used) noexcept;

struct IndexDiffRecord {
  uint32_t firstDate = 0;
  uint32_t lastDate = 0;  // never below firstDate: a reversed range is swapped
  uint32_t scriptLength = 0;
  uint8_t kind = 0;  // 0: full script; other: script over scripts
};

// Reads a record header from `available` bytes: the two dates, the script
// length (at most four bytes) and the kind. headerLength = length bytes + 9.
[[nodiscard]] bool ReadIndexDiffRecordHeader(const uint8_t* bytes, size_t available,
                                             IndexDiffRecord& record,
                                             size_t& headerLength) noexcept;

// Appends to `out` the result of the edit script over `source`; true when
// `out` is not empty afterwards.
[[nodiscard]] bool ApplyEditScript(const std::vector<uint8_t>& source, const uint8_t* script,
                                   size_t scriptLength, std::vector<uint8_t>& out,
                                   IYieldCpuContext& yield);

// Turns the local index into the one the difference file produces; `out` is
// replaced. XJD2 files must also give the stored MD5.
[[nodiscard]] bool ApplyIndexDifference(const std::vector<uint8_t>& localIndex,
                                        const std::vector<uint8_t>& differenceFile,
                                        std::vector<uint8_t>& out, IYieldCpuContext& yield);

// Larger unpacked sizes in a compressed container are refused up front.
constexpr uint32_t kMaxXjzfUnpackedSize = 512u << 20;

// Unpacks an "XJZF" container into `out` (replaced on success).
[[nodiscard]] bool UnpackXjzf(const std::vector<uint8_t>& container, std::vector<uint8_t>& out);

// Base64 with the URL-safe alphabet and bits taken least significant first
// (the first character is the lowest 6 bits of the first byte); optional "="
// padding to a multiple of 4. Writes at most `capacity` characters (no
// terminator) and reports the count; true when everything fitted.
bool Base64Encode(const uint8_t* data, size_t length, char* text, size_t capacity, size_t& written,
                  bool pad) noexcept;

// The counterpart; accepts both alphabets. `bytes` may be null only for the
// empty text. True when every character was consumed.
[[nodiscard]] bool Base64Decode(const char* text, size_t length, uint8_t* bytes, size_t capacity,
                                size_t& written) noexcept;

// RFC 4648 base64, standard alphabet, "=" padding.
std::string Base64EncodeStd(const std::vector<uint8_t>& bytes);
// Lenient: skips "=" and bytes with the high bit set, reads other strangers
// as 0.
std::vector<uint8_t> Base64DecodeStd(const std::string& text);

}  // namespace VARNO
