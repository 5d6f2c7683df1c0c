// Strict DER reader. Every length is checked against the bytes left before
// use, in 64-bit arithmetic.
#include "crypto/qsv_core/der.h"

#include <cstring>

namespace {

// Limiting tag numbers to 29 bits keeps them below the class and constructed bits, which the
// header reader places in bits 29 to 31.
constexpr uint32_t kMaxTagNumber = 0x1FFFFFFF;

// Callers must ensure n does not exceed span.length.
QSV_Span Advance(QSV_Span span, uint32_t n) { return QSV_Span{span.data + n, span.length - n}; }

}  // namespace

// Returns 1 with the tag, header length, whole element and content, or 0 with *out untouched; e.g.
// 0x30 gives tag 0x20000010, 0x82 0x01 0x00 gives length 256, while 0x81 0x7F and 0x82 0x00 0x80
// are rejected as non-minimal.
int QSV_Der_ReadHeader(QSV_Span cursor, QSV_DerElement* out) {
  if (out == nullptr || cursor.data == nullptr || cursor.length < 2) return 0;
  const uint8_t* p = cursor.data;
  uint32_t left = cursor.length;
  uint32_t pos = 0;
  uint8_t first = p[pos++];
  uint32_t number = first & 0x1F;
  if (number == 0x1F) {
    // Long form: base-128, no leading zero digit, at least 31, within 29 bits.
    if (pos >= left || p[pos] == 0x80) return 0;
    uint64_t value = 0;
    for (;;) {
      if (pos >= left) return 0;
      uint8_t digit = p[pos++];
      value = (value << 7) | (digit & 0x7F);
      // Checked after each digit, so the 64-bit value never grows past 36 bits.
      if (value > kMaxTagNumber) return 0;
      if ((digit & 0x80) == 0) break;
    }
    // Tag numbers below 31 must use the short form.
    if (value < 31) return 0;
    number = static_cast<uint32_t>(value);
  }
  if (pos >= left) return 0;
  uint8_t lengthOctet = p[pos++];
  uint64_t length = 0;
  if (lengthOctet < 0x80) {
    length = lengthOctet;
  } else {
    uint32_t count = lengthOctet & 0x7F;
    // 0x80 is indefinite; more than four length octets are never needed.
    if (count == 0 || count > 4) return 0;
    // The sum is taken in 64 bits so it cannot wrap.
    if (static_cast<uint64_t>(pos) + count > left) return 0;
    if (p[pos] == 0) return 0;
    for (uint32_t i = 0; i < count; ++i) length = (length << 8) | p[pos++];
    if (length < 0x80) return 0;
  }
  // pos never exceeds left here, so the subtraction cannot underflow; bytes after the element stay
  // in the caller's cursor.
  if (length > static_cast<uint64_t>(left - pos)) return 0;
  out->tag = (static_cast<uint32_t>(first & 0xE0) << 24) | number;
  out->headerLength = pos;
  // pos + length is at most cursor.length, so these casts are lossless.
  out->element = QSV_Span{p, static_cast<uint32_t>(pos + length)};
  out->content = QSV_Span{p + pos, static_cast<uint32_t>(length)};
  return 1;
}

// ExpectElement returns the whole element including its header, while Expect returns only the
// content; both advance the cursor only on success.
int QSV_Der_ExpectElement(QSV_Span* cursor, QSV_Span* element, uint32_t tag) {
  QSV_DerElement e;
  if (cursor == nullptr || !QSV_Der_ReadHeader(*cursor, &e) || e.tag != tag) return 0;
  if (element != nullptr) *element = e.element;
  *cursor = Advance(*cursor, e.element.length);
  return 1;
}

int QSV_Der_Expect(QSV_Span* cursor, QSV_Span* content, uint32_t tag) {
  QSV_DerElement e;
  if (cursor == nullptr || !QSV_Der_ReadHeader(*cursor, &e) || e.tag != tag) return 0;
  if (content != nullptr) *content = e.content;
  *cursor = Advance(*cursor, e.element.length);
  return 1;
}

int QSV_Der_AnyElement(QSV_Span* cursor, QSV_Span* element) {
  QSV_DerElement e;
  if (cursor == nullptr || !QSV_Der_ReadHeader(*cursor, &e)) return 0;
  if (element != nullptr) *element = e.element;
  *cursor = Advance(*cursor, e.element.length);
  return 1;
}

int QSV_Der_PeekTag(QSV_Span cursor, uint32_t tag) {
  QSV_DerElement e;
  // An empty cursor never matches.
  return cursor.length != 0 && QSV_Der_ReadHeader(cursor, &e) && e.tag == tag;
}

// Absence is success with *present false and the cursor unchanged; *content is written only when
// the element is present.
int QSV_Der_Optional(QSV_Span* cursor, QSV_Span* content, bool* present, uint32_t tag) {
  if (cursor == nullptr || present == nullptr) return 0;
  if (!QSV_Der_PeekTag(*cursor, tag)) {
    *present = false;
    return 1;
  }
  if (!QSV_Der_Expect(cursor, content, tag)) return 0;
  *present = true;
  return 1;
}

int QSV_Der_OptionalExplicitOctetString(QSV_Span* cursor, QSV_Span* content, bool* present,
                                        uint32_t tag) {
  if (cursor == nullptr || present == nullptr) return 0;
  // Works on a copy, so the cursor moves only when the wrapper holds exactly one OCTET STRING.
  QSV_Span work = *cursor;
  QSV_Span inner;
  bool found = false;
  if (!QSV_Der_Optional(&work, &inner, &found, tag)) return 0;
  if (found) {
    QSV_Span octets;
    if (!QSV_Der_Expect(&inner, &octets, QSV_TAG_OCTET_STRING) || inner.length != 0) return 0;
    if (content != nullptr) *content = octets;
  }
  *present = found;
  *cursor = work;
  return 1;
}

int QSV_Der_OptionalExplicitUint64(QSV_Span* cursor, uint64_t* out, uint64_t defaultValue,
                                   uint32_t tag) {
  if (cursor == nullptr || out == nullptr) return 0;
  QSV_Span work = *cursor;
  QSV_Span inner;
  bool found = false;
  if (!QSV_Der_Optional(&work, &inner, &found, tag)) return 0;
  // An absent element yields defaultValue; a present one must hold exactly one non-negative
  // INTEGER.
  uint64_t value = defaultValue;
  if (found && (!QSV_Der_Uint64(&inner, &value, QSV_TAG_INTEGER) || inner.length != 0)) return 0;
  *out = value;
  *cursor = work;
  return 1;
}

int QSV_Der_OptionalBoolean(QSV_Span* cursor, bool* out, bool defaultValue) {
  if (cursor == nullptr || out == nullptr) return 0;
  if (!QSV_Der_PeekTag(*cursor, QSV_TAG_BOOLEAN)) {
    *out = defaultValue;
    return 1;
  }
  // A present BOOLEAN must be valid DER or the call fails.
  return QSV_Der_Boolean(cursor, out);
}

int QSV_Der_Uint64Content(QSV_Span content, uint64_t* out) {
  // Accepts a minimal non-negative INTEGER of up to 64 bits; e.g. 00 FF gives 255, 00 7F is
  // rejected for its leading zero, 80 is rejected as negative, and a lone 00 gives 0.
  if (content.length == 0 || content.data[0] >= 0x80) return 0;
  uint32_t start = 0;
  if (content.data[0] == 0 && content.length > 1) {
    if (content.data[1] < 0x80) return 0;  // superfluous leading zero
    start = 1;
  }
  // A leading zero byte lets nine content bytes carry a full 64-bit value.
  if (content.length - start > 8) return 0;
  uint64_t value = 0;
  for (uint32_t i = start; i < content.length; ++i) value = (value << 8) | content.data[i];
  if (out != nullptr) *out = value;
  return 1;
}

int QSV_Der_Int64Content(QSV_Span content, int64_t* out) {
  if (content.length == 0 || content.length > 8) return 0;
  if (content.length > 1) {
    uint8_t a = content.data[0];
    uint8_t b = content.data[1];
    if ((a == 0x00 && b < 0x80) || (a == 0xFF && b >= 0x80)) return 0;
  }
  // Sign extension comes from seeding all ones; e.g. FF 7F gives -129, while FF 80 is rejected as
  // non-minimal.
  uint64_t value = (content.data[0] & 0x80) ? ~uint64_t{0} : 0;
  for (uint32_t i = 0; i < content.length; ++i) value = (value << 8) | content.data[i];
  if (out != nullptr) *out = static_cast<int64_t>(value);
  return 1;
}

int QSV_Der_Uint64(QSV_Span* cursor, uint64_t* out, uint32_t tag) {
  if (cursor == nullptr) return 0;
  QSV_Span work = *cursor;
  QSV_Span content;
  // The cursor advances only when both the tag and the value are valid.
  if (!QSV_Der_Expect(&work, &content, tag) || !QSV_Der_Uint64Content(content, out)) return 0;
  *cursor = work;
  return 1;
}

int QSV_Der_Int64(QSV_Span* cursor, int64_t* out, uint32_t tag) {
  if (cursor == nullptr) return 0;
  QSV_Span work = *cursor;
  QSV_Span content;
  if (!QSV_Der_Expect(&work, &content, tag) || !QSV_Der_Int64Content(content, out)) return 0;
  *cursor = work;
  return 1;
}

int QSV_Der_Boolean(QSV_Span* cursor, bool* out) {
  if (cursor == nullptr) return 0;
  QSV_Span work = *cursor;
  QSV_Span content;
  if (!QSV_Der_Expect(&work, &content, QSV_TAG_BOOLEAN) || content.length != 1) return 0;
  // DER allows only 00 and FF as BOOLEAN contents.
  if (content.data[0] != 0x00 && content.data[0] != 0xFF) return 0;
  if (out != nullptr) *out = content.data[0] == 0xFF;
  *cursor = work;
  return 1;
}

// The first octet counts the unused bits (0..7) of the last octet, and those bits must be zero;
// e.g. 03 A8 passes because 0xA8 & 0x07 is zero, and an empty string needs a count of 0.
int QSV_Der_BitStringCheck(QSV_Span content) {
  if (content.length == 0) return 0;
  uint8_t unused = content.data[0];
  if (unused > 7) return 0;
  if (content.length == 1) return unused == 0;
  uint8_t mask = static_cast<uint8_t>((1u << unused) - 1);
  return (content.data[content.length - 1] & mask) == 0;
}

int QSV_Der_BitStringBit(QSV_Span content, uint32_t n) {
  if (content.length == 0) return 0;
  // Bits count from the most significant bit of the first data octet, and out-of-range bits read
  // as 0; e.g. n = 9 reads bit 6 of data[2].
  uint64_t octet = 1 + static_cast<uint64_t>(n / 8);
  if (octet >= content.length) return 0;
  return (content.data[octet] >> (7 - n % 8)) & 1;
}

// ---- span operations ----

int QSV_Span_Take(QSV_Span* cursor, uint32_t n, QSV_Span* out) {
  // Fails without moving the cursor when fewer than n bytes remain.
  if (cursor == nullptr || n > cursor->length) return 0;
  if (out != nullptr) *out = QSV_Span{cursor->data, n};
  *cursor = Advance(*cursor, n);
  return 1;
}

namespace {

// Callers pass n of at most 8, so the 64-bit value holds every byte.
int ReadBigEndian(QSV_Span* cursor, uint32_t n, uint64_t* out) {
  QSV_Span taken;
  if (!QSV_Span_Take(cursor, n, &taken)) return 0;
  uint64_t value = 0;
  for (uint32_t i = 0; i < n; ++i) value = (value << 8) | taken.data[i];
  *out = value;
  return 1;
}

int ReadLittleEndian(QSV_Span* cursor, uint32_t n, uint64_t* out) {
  QSV_Span taken;
  if (!QSV_Span_Take(cursor, n, &taken)) return 0;
  uint64_t value = 0;
  // Little-endian: the last byte taken becomes the most significant.
  for (uint32_t i = n; i > 0; --i) value = (value << 8) | taken.data[i - 1];
  *out = value;
  return 1;
}

// The result is narrowed to T; three bytes always fit the uint32_t used by QSV_Span_ReadBe24.
template <typename T>
int ReadAs(int (*reader)(QSV_Span*, uint32_t, uint64_t*), QSV_Span* cursor, uint32_t n, T* out) {
  uint64_t value = 0;
  if (out == nullptr || !reader(cursor, n, &value)) return 0;
  *out = static_cast<T>(value);
  return 1;
}

}  // namespace

int QSV_Span_ReadBe24(QSV_Span* cursor, uint32_t* out) {
  return ReadAs(ReadBigEndian, cursor, 3, out);
}
int QSV_Span_ReadBe64(QSV_Span* cursor, uint64_t* out) {
  return ReadAs(ReadBigEndian, cursor, 8, out);
}
int QSV_Span_ReadLe64(QSV_Span* cursor, uint64_t* out) {
  return ReadAs(ReadLittleEndian, cursor, 8, out);
}

// A 1- to 3-byte big-endian length followed by that many bytes; e.g. prefix 00 05 yields a 5-byte
// span, and the cursor moves only when both parts fit.
int QSV_Span_LengthPrefixed(QSV_Span* cursor, uint32_t prefixBytes, QSV_Span* out) {
  if (cursor == nullptr || prefixBytes < 1 || prefixBytes > 3) return 0;
  QSV_Span work = *cursor;
  uint64_t length = 0;
  if (!ReadBigEndian(&work, prefixBytes, &length)) return 0;
  if (!QSV_Span_Take(&work, static_cast<uint32_t>(length), out)) return 0;
  *cursor = work;
  return 1;
}

bool QSV_Span_HasZeroByte(QSV_Span span) {
  // An empty span never reports a zero byte.
  return span.length != 0 && std::memchr(span.data, 0, span.length) != nullptr;
}
