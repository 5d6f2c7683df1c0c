/*
 * Converts property-value cells to and from the text the XML storage keeps. ValueToText picks a
 * text form by the cell's kind, and the reference flag is masked off so that a reference cell and
 * a value cell of the same kind come out alike. TextToValue goes the other way and is driven by
 * the kind the cell already has. It parses the text first and only then stores it, through the
 * referenced variable when the cell is a reference or by replacing the cell otherwise. The hex,
 * integer and Store helpers are shared by both directions, and Check turns a failed string
 * conversion into an exception on the writing side.
 */
#include "xml_value_text.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "oxa/rtl/error_handling.h"
#include "oxa/serialization/json_grammar.h"
#include "oxa/text/convert.h"

namespace services {
namespace xml {
namespace {

using oxa::PropertyValue;
using oxa::result_t;
namespace types = oxa::types;

// Clears only the reference bit, so every kind switch below treats a cell holding a referenced
// int32 the same as one holding an int32 by value.
constexpr uint32_t kKindMask = ~static_cast<uint32_t>(PropertyValue::kReference);

std::string Decimal(uint64_t v) {
  char text[32];
  std::snprintf(text, sizeof(text), "%" PRIu64, v);
  return text;
}

// Two upper-case digits per byte, high nibble first, so the byte 0x3A becomes "3A" and `size`
// bytes give 2 * size characters.
std::string Hex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 0xF]);
  }
  return text;
}

// Accepts either case on input, although Hex writes only upper case; -1 marks a character that is
// not a hex digit.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes an even number of hex digits into `out` (size length / 2).
bool DecodeHex(const char* text, size_t length, uint8_t* out) {
  if (length % 2 != 0) return false;
  for (size_t i = 0; i < length; i += 2) {
    const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    // Bytes before a bad pair have already been written to `out`, so a false result can leave the
    // buffer partly overwritten.
    if (hi < 0 || lo < 0) return false;
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// The address of the cell's value of its own kind.
template <class T>
T* Target(PropertyValue* value) {
  // The type is not checked against the cell's kind, so callers must choose T by the same kind
  // switch that selected the case.
  return value->IsReference() ? static_cast<T*>(value->reference()) : nullptr;
}

template <class T>
void Store(PropertyValue* value, T v) {
  // Writing through the reference updates the caller's own variable; a cell that is not a
  // reference is replaced by a new value cell of type T.
  if (T* target = Target<T>(value)) {
    *target = v;
  } else {
    *value = PropertyValue(v);
  }
}

// ValueToText returns a string rather than a code, so a failed conversion can only leave it as an
// exception.
void Check(result_t r) {
  if (oxa::Failed(r)) OXA_THROW_RESULT(r);
}

}  // namespace

// Example: "  -0x1F" skips the two blanks, notes the '-', reads hex 1F as 31 and stores 2^64 - 31.
// "0x" on its own has no digit after the prefix, so it fails even though '0' is a digit.
bool ParseXmlInteger(const char* text, size_t length, uint64_t* value) noexcept {
  size_t i = 0;
  while (i < length && (text[i] == '\t' || text[i] == ' ' || text[i] == '+')) ++i;
  bool negative = false;
  if (i < length && text[i] == '-') {
    negative = true;
    ++i;
  }
  uint64_t v = 0;
  size_t digits = 0;
  if (i + 1 < length && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    i += 2;
    for (; i < length && HexDigit(text[i]) >= 0; ++i, ++digits) v = v * 16 + static_cast<uint64_t>(HexDigit(text[i]));
  } else {
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) v = v * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (digits == 0) return false;
  *value = negative ? 0 - v : v;
  return true;
}

std::string ValueToText(const PropertyValue& value) {
  switch (value.tag() & kKindMask) {
    case PropertyValue::kBool: return value.Get<bool>() ? "1" : "0";
    case PropertyValue::kUInt8: return Decimal(value.Get<uint8_t>());
    // The 8- and 16-bit signed kinds are sign-extended to 32 bits first, so an int8 of -1 is
    // written as "4294967295", not "255".
    case PropertyValue::kInt8: return Decimal(static_cast<uint32_t>(static_cast<int32_t>(value.Get<int8_t>())));
    case PropertyValue::kInt16: return Decimal(static_cast<uint32_t>(static_cast<int32_t>(value.Get<int16_t>())));
    case PropertyValue::kInt32: return Decimal(static_cast<uint32_t>(value.Get<int32_t>()));
    case PropertyValue::kUInt16: return Decimal(value.Get<uint16_t>());
    case PropertyValue::kUInt32: return Decimal(value.Get<uint32_t>());
    // A 64-bit -1 is written as "18446744073709551615"; ParseXmlInteger reads it back to the same
    // bit pattern.
    case PropertyValue::kInt64: return Decimal(static_cast<uint64_t>(value.Get<int64_t>()));
    case PropertyValue::kUInt64: return Decimal(value.Get<uint64_t>());
    case PropertyValue::kDateTime: return Decimal(static_cast<uint64_t>(value.Get<oxa::PropertyDateTime>().ticks));
    case PropertyValue::kDouble: {
      const types::string_t text = FormatDouble(value.Get<double>());
      return std::string(text.data(), text.size());
    }
    case PropertyValue::kString8: {
      types::string_t narrow;
      value.Convert(narrow);
      types::u16string_t wide;
      // A narrow string is first widened to UTF-16 and then encoded as UTF-8; if either step
      // fails, Check throws.
      Check(oxa::text::AppendMultibyteAsUtf16(narrow.data(), narrow.data() + narrow.size(), wide, 0));
      types::string_t utf8;
      Check(oxa::text::AppendUtf16AsUtf8(wide.data(), wide.data() + wide.size(), utf8, 0));
      return std::string(utf8.data(), utf8.size());
    }
    case PropertyValue::kString16: {
      types::u16string_t wide;
      value.Convert(wide);
      types::string_t utf8;
      Check(oxa::text::AppendUtf16AsUtf8(wide.data(), wide.data() + wide.size(), utf8, 0));
      return std::string(utf8.data(), utf8.size());
    }
    case PropertyValue::kByteBlock: {
      const oxa::PropertyByteBlock block = value.Get<oxa::PropertyByteBlock>();
      // A block with no data gives empty text whatever its size says.
      return block.data == nullptr ? std::string() : Hex(block.data, block.size);
    }
    case PropertyValue::kByteVector: {
      // For a reference cell the vector is read from the referenced variable instead of the cell's
      // own storage.
      const oxa::PropertyByteVector& bytes =
          value.IsReference() ? *static_cast<const oxa::PropertyByteVector*>(value.reference()) : value.byte_vector();
      return Hex(bytes.data(), bytes.size());
    }
    default: return std::string();
  }
}

result_t TextToValue(const char* text, size_t length, PropertyValue* value) {
  // An untyped cell is given a UTF-16 string kind, so reading into an empty cell yields the raw
  // text as a string.
  if (value->tag() == PropertyValue::kEmpty) value->Assign(types::u16string_t());
  const uint32_t kind = value->tag() & kKindMask;
  uint64_t n = 0;
  // Each integer kind is parsed before any store, so text that holds no digit leaves the cell
  // untouched and gives kErrInvalidType.
  switch (kind) {
    case PropertyValue::kBool:
    case PropertyValue::kInt8:
    case PropertyValue::kInt16:
    case PropertyValue::kInt32:
    case PropertyValue::kInt64:
    case PropertyValue::kUInt8:
    case PropertyValue::kUInt16:
    case PropertyValue::kUInt32:
    case PropertyValue::kUInt64:
    case PropertyValue::kDateTime:
      if (!ParseXmlInteger(text, length, &n)) return oxa::kErrInvalidType;
      break;
    default: break;
  }
  switch (kind) {
    // Any nonzero number is true, so "2" reads as true and "0x0" reads as false.
    case PropertyValue::kBool: Store<bool>(value, n != 0); return oxa::kOk;
    // Narrowing keeps the low bits: "300" read into an int8 gives 44, since 300 mod 256 is 44.
    case PropertyValue::kInt8: Store(value, static_cast<int8_t>(n)); return oxa::kOk;
    case PropertyValue::kInt16: Store(value, static_cast<int16_t>(n)); return oxa::kOk;
    case PropertyValue::kInt32: Store(value, static_cast<int32_t>(n)); return oxa::kOk;
    case PropertyValue::kInt64: Store(value, static_cast<int64_t>(n)); return oxa::kOk;
    case PropertyValue::kUInt8: Store(value, static_cast<uint8_t>(n)); return oxa::kOk;
    case PropertyValue::kUInt16: Store(value, static_cast<uint16_t>(n)); return oxa::kOk;
    case PropertyValue::kUInt32: Store(value, static_cast<uint32_t>(n)); return oxa::kOk;
    case PropertyValue::kUInt64: Store(value, n); return oxa::kOk;
    case PropertyValue::kDateTime: Store(value, oxa::PropertyDateTime{static_cast<int64_t>(n)}); return oxa::kOk;
    case PropertyValue::kDouble: {
      double d = 0;
      // The input is bounded by `length`, not by a zero, so the copy supplies the terminator that
      // ParseDouble needs.
      const std::string copy(text, length);  // the grammar reads a zero-terminated text
      if (!ParseDouble(copy.c_str(), &d)) return oxa::kErrInvalidType;
      Store(value, d);
      return oxa::kOk;
    }
    case PropertyValue::kString16: {
      types::u16string_t wide;
      const result_t r = oxa::text::AppendUtf8AsUtf16(text, text + length, wide, 0);
      if (oxa::Failed(r)) return r;
      // Swapping hands the converted string to the referenced variable without a second copy.
      if (auto* target = Target<types::u16string_t>(value)) {
        target->swap(wide);
      } else {
        value->Assign(wide);
      }
      return oxa::kOk;
    }
    case PropertyValue::kString8: {
      types::u16string_t wide;
      result_t r = oxa::text::AppendUtf8AsUtf16(text, text + length, wide, 0);
      if (oxa::Failed(r)) return r;
      types::string_t narrow;
      r = oxa::text::AppendUtf16AsMultibyte(wide.data(), wide.data() + wide.size(), narrow, 0);
      if (oxa::Failed(r)) return r;
      if (auto* target = Target<types::string_t>(value)) {
        target->swap(narrow);
      } else {
        value->Assign(narrow);
      }
      return oxa::kOk;
    }
    case PropertyValue::kByteBlock: {
      // Empty text succeeds and leaves the block and its size unchanged.
      if (length == 0) return oxa::kOk;
      oxa::PropertyByteBlock block = value->Get<oxa::PropertyByteBlock>();
      // The caller's block sets the capacity: ten hex characters need a block of at least five
      // bytes. A larger block has its size cut down to the five bytes decoded.
      if (length % 2 != 0 || length / 2 > block.size || block.data == nullptr) return oxa::kErrInvalidType;
      // The bytes are decoded straight into the caller's buffer, so a bad digit part way through
      // leaves the earlier bytes overwritten.
      if (!DecodeHex(text, length, const_cast<uint8_t*>(block.data))) return oxa::kErrInvalidType;
      block.size = static_cast<uint32_t>(length / 2);
      Store(value, block);
      return oxa::kOk;
    }
    case PropertyValue::kByteVector: {
      // Unlike a byte block, empty text here yields an empty vector, and the vector is sized from
      // the text rather than from the cell.
      if (length % 2 != 0) return oxa::kErrInvalidType;
      oxa::PropertyByteVector bytes;
      bytes.resize(static_cast<uint32_t>(length / 2));
      if (!DecodeHex(text, length, bytes.data())) return oxa::kErrInvalidType;
      if (auto* target = Target<oxa::PropertyByteVector>(value)) {
        target->swap(bytes);
      } else {
        *value = PropertyValue(bytes);
      }
      return oxa::kOk;
    }
    default: return oxa::kOk;  // objects and described values take nothing from a text
  }
}

}  // namespace xml
}  // namespace services
