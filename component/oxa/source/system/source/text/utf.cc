/*
 * Provides the code-point primitives behind the text conversions. There are strict UTF-8 and
 * UTF-16 decoders that report failure with a used count of 0, encoders to UTF-16, UTF-8 and the
 * locale's multibyte form, and a lossy UTF-8 decoder that substitutes kReplacementCharacter. All
 * UTF-8 validation goes through ScanUtf8, which checks bytes against the per-lead-byte ranges from
 * ClassifyLead. The two iterators convert lazily, one code point at a time: each buffers that code
 * point's output units and steps through them before decoding the next.
 */
#include "oxa/text/utf.h"

#include <climits>
#include <cwchar>

namespace oxa {
namespace text {
namespace {

// The range the second byte of a sequence must fall in, by lead byte; this
// is what rules out overlong forms, encoded surrogates and values above
// U+10FFFF. Later continuation bytes are 0x80-0xBF.
struct LeadInfo {
  uint32_t length;  // 0: not a lead byte
  unsigned char second_min;
  unsigned char second_max;
  uint32_t payload_mask;
};

LeadInfo ClassifyLead(unsigned char b) noexcept {
  if (b < 0x80) return {1, 0, 0, 0x7F};
  if (b < 0xC2) return {0, 0, 0, 0};  // continuation byte or overlong C0/C1
  if (b < 0xE0) return {2, 0x80, 0xBF, 0x1F};
  // E0 needs A0 or more next, since E0 80-9F would be an overlong form of a value below U+0800.
  if (b == 0xE0) return {3, 0xA0, 0xBF, 0x0F};
  // ED stops at 9F because ED A0 80 would encode U+D800, a surrogate.
  if (b == 0xED) return {3, 0x80, 0x9F, 0x0F};
  if (b < 0xF0) return {3, 0x80, 0xBF, 0x0F};
  if (b == 0xF0) return {4, 0x90, 0xBF, 0x07};
  if (b < 0xF4) return {4, 0x80, 0xBF, 0x07};
  // F4 stops at 8F so nothing above U+10FFFF can be formed; bytes from F5 up fall through to
  // invalid.
  if (b == 0xF4) return {4, 0x80, 0x8F, 0x07};
  return {0, 0, 0, 0};
}

// Checks the sequence at [first, last); returns its length when well formed,
// else 0 and the length of its maximal ill-formed prefix in `bad`.
uint32_t ScanUtf8(const unsigned char* first, const unsigned char* last, uint32_t* cp, uint32_t* bad) noexcept {
  // first must not equal last; callers check this before scanning.
  const LeadInfo info = ClassifyLead(first[0]);
  if (info.length == 0) {
    *bad = 1;
    return 0;
  }
  uint32_t value = first[0] & info.payload_mask;
  for (uint32_t i = 1; i < info.length; ++i) {
    const unsigned char lo = i == 1 ? info.second_min : 0x80;
    const unsigned char hi = i == 1 ? info.second_max : 0xBF;
    // The failing index is the ill-formed prefix length. For E2 82 41 the check fails at i = 2, so
    // bad is 2 and the lossy decoder skips those two bytes, then reads 'A'. A sequence cut off by
    // last fails the same way.
    if (first + i == last || first[i] < lo || first[i] > hi) {
      *bad = i;
      return 0;
    }
    // For example, C3 A9: 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9.
    value = (value << 6) | (first[i] & 0x3F);
  }
  *cp = value;
  return info.length;
}

}  // namespace

DecodedCodePoint DecodeUtf16(const char16_t* first, const char16_t* last) noexcept {
  if (first == last) return {0, 0};
  const uint32_t u = first[0];
  if (!IsSurrogate(u)) return {u, 1};
  // A high surrogate followed by a low one forms a pair: D83D DE00 gives 0x10000 + (0x3D << 10) +
  // 0x200 = 0x1F600. A lone surrogate returns its own value with a used count of 0.
  if (u <= 0xDBFF && last - first >= 2 && first[1] >= 0xDC00 && first[1] <= 0xDFFF) {
    return {0x10000 + ((u - 0xD800) << 10) + (first[1] - 0xDC00u), 2};
  }
  return {u, 0};
}

uint32_t EncodeUtf16(uint32_t cp, char16_t* out) noexcept {
  if (cp < 0x10000) {
    if (IsSurrogate(cp)) return 0;
    out[0] = static_cast<char16_t>(cp);
    return 1;
  }
  // Nothing is written for surrogates or for values above kMaxCodePoint.
  if (cp > kMaxCodePoint) return 0;
  // For 0x1F600, the remaining 0xF600 splits into D800 + 0x3D and DC00 + 0x200.
  cp -= 0x10000;
  out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
  out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  return 2;
}

DecodedCodePoint DecodeUtf8(const char* first, const char* last) noexcept {
  if (first == last) return {0, 0};
  uint32_t cp = 0, bad = 0;
  const uint32_t used = ScanUtf8(reinterpret_cast<const unsigned char*>(first),
                                 reinterpret_cast<const unsigned char*>(last), &cp, &bad);
  return {used ? cp : 0, used};
}

uint32_t Utf8DecodeCodePoint(const char*& first, const char* last) noexcept {
  uint32_t cp = 0, bad = 0;
  const uint32_t used = ScanUtf8(reinterpret_cast<const unsigned char*>(first),
                                 reinterpret_cast<const unsigned char*>(last), &cp, &bad);
  if (used == 0) {
    first += bad;
    return kReplacementCharacter;
  }
  first += used;
  return cp;
}

Utf8Cell Utf8EncodeCodePoint(uint32_t cp) noexcept {
  Utf8Cell cell{};
  // Invalid values are replaced rather than rejected, so every call yields a well-formed sequence.
  if (!IsScalarValue(cp)) cp = kReplacementCharacter;
  unsigned char* b = cell.bytes;
  // Bytes are right-aligned to end at bytes[4], and bytes[0] holds 4 minus their count. For
  // example, U+20AC gives bytes[0] = 1 and E2 82 AC in bytes[2..4].
  if (cp < 0x80) {
    b[0] = 3;
    b[4] = static_cast<unsigned char>(cp);
  } else if (cp < 0x800) {
    b[0] = 2;
    b[3] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    b[4] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    b[0] = 1;
    b[2] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    b[3] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    b[4] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  } else {
    b[0] = 0;
    b[1] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    b[2] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    b[3] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    b[4] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  }
  return cell;
}

size_t EncodeWideCharMultibyte(uint32_t cp, char* out) noexcept {
  static_assert(sizeof(wchar_t) == 4, "wchar_t holds a code point");
  // Zero is written directly as a single zero byte instead of going through wcrtomb.
  if (cp == 0) {
    out[0] = 0;
    return 1;
  }
  // Larger values would not fit in a positive 32-bit wchar_t.
  if (cp > 0x7FFFFFFF) return 0;
  // Sized for both wcrtomb's worst case and this function's own limit. Results longer than
  // kMaxMultibyteLength are refused because that is the room callers give out.
  char buffer[MB_LEN_MAX > kMaxMultibyteLength ? MB_LEN_MAX : kMaxMultibyteLength];
  std::mbstate_t state{};
  const size_t n = std::wcrtomb(buffer, static_cast<wchar_t>(cp), &state);
  if (n == static_cast<size_t>(-1) || n == 0 || n > kMaxMultibyteLength) return 0;
  for (size_t i = 0; i < n; ++i) out[i] = buffer[i];
  return n;
}

Utf8ToUtf16Iterator::Utf8ToUtf16Iterator(const char* position, const char* last) noexcept
    : position_(position), next_(position), last_(last) {
  decode();
}

void Utf8ToUtf16Iterator::decode() noexcept {
  index_ = 0;
  if (position_ == last_) {
    count_ = 0;
    return;
  }
  const char* p = position_;
  const uint32_t cp = Utf8DecodeCodePoint(p, last_);
  next_ = p;
  // Invalid input has already become kReplacementCharacter, so count_ is 1 or 2 here.
  count_ = EncodeUtf16(cp, units_);
}

void Utf8ToUtf16Iterator::increment() noexcept {
  // A surrogate pair is handed out in two steps before the input advances: index 0, then 1, then
  // the next code point.
  if (index_ + 1 < count_) {
    ++index_;
    return;
  }
  position_ = next_;
  decode();
}

Utf16ToUtf8Iterator::Utf16ToUtf8Iterator(const char16_t* position, const char16_t* last) noexcept
    : position_(position), next_(position), last_(last) {
  encode();
}

void Utf16ToUtf8Iterator::encode() noexcept {
  index_ = 0;
  if (position_ == last_) return;
  const DecodedCodePoint d = DecodeUtf16(position_, last_);
  // An unpaired surrogate becomes kReplacementCharacter and consumes one unit.
  if (d.used == 0) {
    cell_ = Utf8EncodeCodePoint(kReplacementCharacter);
    next_ = position_ + 1;
  } else {
    cell_ = Utf8EncodeCodePoint(d.code_point);
    next_ = position_ + d.used;
  }
}

void Utf16ToUtf8Iterator::increment() noexcept {
  if (index_ + 1 < cell_.size()) {
    ++index_;
    return;
  }
  position_ = next_;
  encode();
}

}  // namespace text
}  // namespace oxa
