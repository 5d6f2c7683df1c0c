// Index difference files, the compressed container and the base64 codecs.
#include "varno/formats/index_diff.h"

#include <cstdio>
#include <cstring>

#include "bytes.h"
#include "varno/base/md5.h"
#include "varno/base/text_ops.h"
#include "varno/formats/crc32.h"
#include "varno/formats/lzma_buffer.h"

namespace VARNO {
using formats_detail::HasMagic;
using formats_detail::Le32;

// Each month is counted as 31 days and each year as 12 such months, so keys order dates but are
// not real seconds. The day is not reduced by one. For 2 January 1970 at 00:00 the key is 2 ×
// 86400 = 172800.
uint32_t IndexDateKey(int day, int month, int year, int hour, int minute, int second) noexcept {
  // Unsigned arithmetic: odd dates wrap instead of overflowing.
  return uint32_t(year - 1970) * 32140800u + uint32_t(month - 1) * 2678400u +
         uint32_t(day) * 86400u + uint32_t(hour) * 3600u + uint32_t(minute) * 60u +
         uint32_t(second);
}

// The encoding is little-endian base-128: each byte gives its low 7 bits, and a clear top bit ends
// the number. At most five bytes are read. Failure comes from no terminator within them or within
// `length`, or from a value above 32 bits. Bytes 0x96 0x01 give 22 + 1 × 128 = 150, with used 2.
bool ReadVarUInt(const uint8_t* bytes, size_t length, uint32_t& value, size_t& used) noexcept {
  uint64_t v = 0;
  for (size_t i = 0; i < length && i < 5; ++i) {
    v |= uint64_t(bytes[i] & 0x7F) << (7 * i);
    if ((bytes[i] & 0x80) == 0) {
      if (v > UINT32_MAX) return false;
      value = uint32_t(v);
      used = i + 1;
      return true;
    }
  }
  return false;
}

// A record header is two little-endian 32-bit dates, put in ascending order if reversed, then a
// script length as a varint of at most four bytes, then one kind byte. The varint is limited to
// available − 9 bytes so the kind byte always lies inside. headerLength is 8 + varint bytes + 1.
bool ReadIndexDiffRecordHeader(const uint8_t* bytes, size_t available, IndexDiffRecord& record,
                               size_t& headerLength) noexcept {
  if (bytes == nullptr || available < 10) return false;
  uint32_t first = Le32(bytes), last = Le32(bytes + 4);
  if (first > last) std::swap(first, last);
  uint32_t length;
  size_t used;
  if (!ReadVarUInt(bytes + 8, std::min<size_t>(available - 9, 4), length, used)) return false;
  record.firstDate = first;
  record.lastDate = last;
  record.scriptLength = length;
  record.kind = bytes[8 + used];
  headerLength = used + 9;
  return true;
}

// The script is triples of varints. The first (a) is the bytes copied from `source` at the cursor,
// the second (b) the source bytes then skipped, and the third (c) the literal bytes that follow in
// the script. Output is appended to `out`. With source "abcdef", the triple 2,1,1 followed by 'X'
// appends "abX" and leaves the cursor at 3.
bool ApplyEditScript(const std::vector<uint8_t>& source, const uint8_t* script, size_t scriptLength,
                     std::vector<uint8_t>& out, IYieldCpuContext& yield) {
  size_t at = 0;
  size_t sourceAt = 0;
  while (at < scriptLength) {
    yield.yieldCpu();
    uint32_t n[3];
    for (uint32_t& v : n) {
      size_t used;
      if (!ReadVarUInt(script + at, scriptLength - at, v, used)) return false;
      at += used;
    }
    const uint32_t a = n[0], b = n[1], c = n[2];
    if (a > 0) {
      if (sourceAt > source.size() || a > source.size() - sourceAt) return false;
      out.insert(out.end(), source.begin() + sourceAt, source.begin() + sourceAt + a);
      sourceAt += a;
    }
    if (c > 0) {
      if (c > scriptLength - at) return false;
      out.insert(out.end(), script + at, script + at + c);
      at += c;
    }
    // An all-zero triple ends the script before its bytes run out. The skip is applied after both
    // the copy and the literals.
    if (a == 0 && b == 0 && c == 0) break;
    // A skip past the end is caught by the next copy.
    sourceAt += b;
  }
  // An empty output counts as failure even when the script itself was well formed.
  return !out.empty();
}

namespace {

// Only this many leading bytes of the index are searched. The extra zero byte in the buffer ends
// the text for strstr, as does any zero byte inside the window.
constexpr size_t kDateWindow = 511;

// The local index's date key, from the first attribute found in its head;
// 0 when there is none or it does not parse.
uint32_t LocalIndexDate(const std::vector<uint8_t>& index) {
  char head[kDateWindow + 1] = {};
  if (!index.empty()) std::memcpy(head, index.data(), std::min(index.size(), kDateWindow));
  // UpdateDate is tried first because a plain Date=" search would also match inside it.
  const char* text = std::strstr(head, "UpdateDate=\"");
  if (text != nullptr) {
    text += 12;
  } else if ((text = std::strstr(head, "Date=\"")) != nullptr) {
    text += 6;
  } else {
    return 0;
  }
  int day, month, year, hour, minute;
  // Accepts DDMMYYYYhhmm, or the same with a space before the time. Seconds are not read.
  if (std::sscanf(text, "%02d%02d%04d%02d%02d", &day, &month, &year, &hour, &minute) < 5 &&
      std::sscanf(text, "%02d%02d%04d %02d%02d", &day, &month, &year, &hour, &minute) < 5)
    return 0;
  return IndexDateKey(day, month, year, hour, minute);
}

bool Md5Equals(const std::vector<uint8_t>& data, const uint8_t* digest) {
  uint8_t actual[16];
  CalculateMd5(data.data(), data.size(), actual);
  return std::memcmp(actual, digest, 16) == 0;
}

constexpr size_t kRecordMinimum = 16;

}  // namespace

// File layout: magic XJD1 or XJD2, the target date key at offset 4, then records from offset 8.
// XJD2 puts a varint block length and a block before the records; the block's first 16 bytes are
// the MD5 of the expected result.
bool ApplyIndexDifference(const std::vector<uint8_t>& localIndex,
                          const std::vector<uint8_t>& differenceFile, std::vector<uint8_t>& out,
                          IYieldCpuContext& yield) {
  const uint32_t localDate = LocalIndexDate(localIndex);
  // 0 means no date was found; the largest key is refused as well.
  if (localDate == 0 || localDate == UINT32_MAX) return false;
  const std::vector<uint8_t>& file = differenceFile;
  const size_t size = file.size();
  if (size < 4) return false;
  const bool v2 = HasMagic(file.data(), size, "XJD2");
  if (!v2 && !HasMagic(file.data(), size, "XJD1")) return false;
  if (size < 12) return false;
  const uint32_t targetDate = Le32(&file[4]);
  size_t at = 8;
  const uint8_t* digest = nullptr;
  if (v2) {
    uint32_t blockLength;
    size_t used;
    if (!ReadVarUInt(&file[8], size - 8, blockLength, used)) return false;
    // The block must hold the digest and fit in the file.
    if (size - 8 - used < 16 || blockLength < 16 || blockLength > size - 8 - used) return false;
    digest = &file[8 + used];
    at = 8 + used + blockLength;
  }
  // An index already at the target date is returned as it is, after the digest check when there is
  // one.
  if (localDate == targetDate) {
    if (digest != nullptr && !Md5Equals(localIndex, digest)) return false;
    out = localIndex;
    return true;
  }

  struct Script {
    size_t start;
    uint32_t length;
  };
  // Reads the record at `at`; its script must lie inside the file.
  auto readRecord = [&](size_t recordAt, IndexDiffRecord& record, Script& script) {
    if (recordAt > size || size - recordAt < kRecordMinimum) return false;
    size_t headerLength;
    if (!ReadIndexDiffRecordHeader(&file[recordAt], size - recordAt, record, headerLength))
      return false;
    if (record.scriptLength == 0 || record.scriptLength > size - recordAt - headerLength)
      return false;
    script = {recordAt + headerLength, record.scriptLength};
    return true;
  };

  bool haveFull = false;
  size_t fullAt = 0;
  Script fullScript{};
  std::vector<uint8_t> result;
  // Records are walked in order until one's date range holds the local date; running past the last
  // record fails. The last kind-0 record seen is remembered on the way.
  for (;;) {
    IndexDiffRecord record;
    Script script;
    if (!readRecord(at, record, script)) return false;
    const size_t next = script.start + script.length;
    if (record.kind == 0) {
      haveFull = true;
      fullAt = at;
      fullScript = script;
    }
    if (localDate < record.firstDate || localDate > record.lastDate) {
      at = next;
      continue;
    }
    // A kind-0 record's script applies to the local index directly.
    if (record.kind == 0) {
      if (!ApplyEditScript(localIndex, &file[script.start], script.length, result, yield))
        return false;
      break;
    }
    // Any other kind is a step on the last full script. Each following record, up to and including
    // this one, edits the full script's bytes in turn, and the resulting script is then applied to
    // the local index.
    if (!haveFull) return false;
    std::vector<uint8_t> accumulated(file.begin() + fullScript.start,
                                     file.begin() + fullScript.start + fullScript.length);
    IndexDiffRecord step;
    Script stepScript;
    if (!readRecord(fullAt, step, stepScript)) return false;
    size_t stepAt = stepScript.start + stepScript.length;
    // The matching record sits at `at`, so reading it moves stepAt past `at` and ends the loop.
    while (stepAt <= at) {
      if (!readRecord(stepAt, step, stepScript)) return false;
      std::vector<uint8_t> nextScript;
      if (!ApplyEditScript(accumulated, &file[stepScript.start], stepScript.length, nextScript,
                           yield))
        return false;
      accumulated.swap(nextScript);
      stepAt = stepScript.start + stepScript.length;
    }
    if (!ApplyEditScript(localIndex, accumulated.data(), accumulated.size(), result, yield))
      return false;
    break;
  }
  // The digest checks the result of either path.
  if (digest != nullptr && !Md5Equals(result, digest)) return false;
  out.swap(result);
  return true;
}

// Container layout: magic, unpacked size at 4, packed size at 8, CRC at 12 and a header length
// byte at 16. The packed LZMA bytes start at that header length. Sizes are read as signed and must
// be positive. `out` changes only on success.
bool UnpackXjzf(const std::vector<uint8_t>& container, std::vector<uint8_t>& out) {
  const size_t size = container.size();
  if (size <= 19 || !HasMagic(container.data(), size, "XJZF")) return false;
  const int32_t unpacked = int32_t(Le32(&container[4]));
  const int32_t packed = int32_t(Le32(&container[8]));
  const size_t headerLength = container[16];
  if (unpacked <= 0 || packed <= 0 || headerLength + size_t(packed) > size) return false;
  if (uint32_t(unpacked) > kMaxXjzfUnpackedSize) return false;
  // Crc32Raw is the register walk from 0, without zlib's inversions.
  if (Crc32Raw(&container[headerLength], size_t(packed)) != Le32(&container[12])) return false;
  std::vector<uint8_t> result;
  if (LzmaUnpackAppend(&container[headerLength], size_t(packed), size_t(unpacked), result, nullptr,
                       nullptr) != 0)
    return false;
  out.swap(result);
  return true;
}

namespace {

const char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// 0..63 for a standard character, -1 otherwise.
int StdValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Bits are taken least significant first: each byte is added above the pending bits, and the low
// six bits are emitted from the URL alphabet. The byte 0x01 gives 'B' and then, from the two
// leftover bits, 'A', so the output is not standard base64. `written` holds the characters that
// fit. The result is false when capacity ran out. No terminating zero is written.
bool Base64Encode(const uint8_t* data, size_t length, char* text, size_t capacity, size_t& written,
                  bool pad) noexcept {
  written = 0;
  if (text == nullptr) capacity = 0;
  if (data == nullptr) length = 0;
  uint32_t bits = 0;
  unsigned pending = 0;
  bool complete = true;
  for (size_t i = 0; i < length; ++i) {
    bits |= uint32_t(data[i]) << pending;
    pending += 8;
    while (pending >= 6) {
      if (written == capacity) {
        complete = false;
        break;
      }
      text[written++] = kUrlAlphabet[bits & 63];
      bits >>= 6;
      pending -= 6;
    }
    if (!complete) break;
  }
  if (complete && pending > 0) {
    if (written < capacity)
      text[written++] = kUrlAlphabet[bits & 63];
    else
      complete = false;
  }
  // Padding to a multiple of four needs room for it, or the result is false.
  if (pad) {
    while (written % 4 != 0 && written < capacity) text[written++] = '=';
    if (written % 4 != 0) complete = false;
  }
  return complete;
}

// Decoding follows Base64Encode's bit order: each value is placed above the pending bits, and the
// low byte is emitted once eight bits are held, so "BA==" gives 0x01. Both alphabets are accepted.
// The text length, padding and line breaks included, must be a multiple of four. The result is
// true only when all the text was consumed. With null `bytes`, only empty text succeeds.
bool Base64Decode(const char* text, size_t length, uint8_t* bytes, size_t capacity,
                  size_t& written) noexcept {
  written = 0;
  if (text == nullptr) return false;
  if (bytes == nullptr) return length == 0;
  if (length % 4 != 0) return false;
  uint32_t bits = 0;
  unsigned position = 0;
  size_t i = 0;
  for (; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '-') c = '+';
    if (c == '_') c = '/';
    // Padding and line breaks only advance the position; they emit no byte themselves.
    if (c == '=' || c == '\r' || c == '\n') {
      position += 6;
      continue;
    }
    int v = StdValue(c);
    if (v < 0) return false;
    // A full output ends decoding; trailing padding is still consumed.
    if (written == capacity) break;
    // Bits beyond the register's top are dropped; only the low byte is ever
    // emitted.
    if (position < 32) bits |= uint32_t(v) << position;
    position += 6;
    if (position >= 8) {
      bytes[written++] = uint8_t(bits);
      bits >>= 8;
      position -= 8;
    }
  }
  return i == length;
}

// Standard alphabet, most significant bits first, padded with '=': the byte 'M' (0x4D) gives
// "TQ==". The loop takes whole groups of three, and a tail of one or two bytes is handled after
// it.
std::string Base64EncodeStd(const std::vector<uint8_t>& bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) text += kStdAlphabet[(v >> s) & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(bytes[i]) << 16 | (rest == 2 ? uint32_t(bytes[i + 1]) << 8 : 0);
    text += kStdAlphabet[(v >> 18) & 63];
    text += kStdAlphabet[(v >> 12) & 63];
    text += rest == 2 ? kStdAlphabet[(v >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

// Forwards to the pointer and length overload.
std::vector<uint8_t> Base64DecodeStd(const std::string& text) {
  return Base64DecodeStd(text.data(), text.size());
}

}  // namespace VARNO
