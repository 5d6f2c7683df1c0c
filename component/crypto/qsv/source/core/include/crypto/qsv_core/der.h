// Strict DER reader and the core's time values.
// The reader never allocates: it hands out spans into the input. Only
// definite, minimal lengths, minimal integers and 00/FF booleans are accepted,
// so every signed structure has exactly one encoding. Readers return 1 on
// success and 0 on failure; on failure the cursor is left unchanged.
// Times are unsigned 64-bit counts of 100-ns units since 1601-01-01 UTC.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>

#include "crypto/qsv_core/types.h"

// Tags: the identifier octet's class and constructed bits in bits 31..29,
// the tag number in bits 28..0.
enum : uint32_t {
  QSV_TAG_BOOLEAN = 1,
  QSV_TAG_INTEGER = 2,
  QSV_TAG_BIT_STRING = 3,
  QSV_TAG_OCTET_STRING = 4,
  QSV_TAG_OID = 6,
  QSV_TAG_UTC_TIME = 23,
  QSV_TAG_GENERALIZED_TIME = 24,
  QSV_TAG_SEQUENCE = 0x20000010,
  QSV_TAG_SET = 0x20000011,
  QSV_TAG_CONTEXT_CONSTRUCTED = 0xA0000000,  // + n
  QSV_TAG_CONTEXT_PRIMITIVE = 0x80000000,    // + n
};

struct QSV_DerElement {
  QSV_Span element;  // identifier, length and content
  QSV_Span content;
  uint32_t tag = 0;
  uint32_t headerLength = 0;
};

// Calendar form of a time value.
struct QSV_Calendar {
  uint16_t year = 0;
  uint8_t month = 0;
  uint8_t day = 0;
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint32_t fraction = 0;  // 100-ns units
};

// Element header of the next element of cursor (the cursor does not move).
int QSV_Der_ReadHeader(QSV_Span cursor, QSV_DerElement* out);
// Next element must carry exactly tag; returns its content and moves past it.
int QSV_Der_Expect(QSV_Span* cursor, QSV_Span* content, uint32_t tag);
// As QSV_Der_Expect, returning the whole element.
int QSV_Der_ExpectElement(QSV_Span* cursor, QSV_Span* element, uint32_t tag);
// Any single element, returned whole.
int QSV_Der_AnyElement(QSV_Span* cursor, QSV_Span* element);
// True when the cursor is not empty and the next element carries tag.
int QSV_Der_PeekTag(QSV_Span cursor, uint32_t tag);
// Reads the element only when the next tag matches; *present says whether it did.
int QSV_Der_Optional(QSV_Span* cursor, QSV_Span* content, bool* present, uint32_t tag);
// Optional [n] EXPLICIT holding exactly one OCTET STRING.
int QSV_Der_OptionalExplicitOctetString(QSV_Span* cursor, QSV_Span* content, bool* present,
                                        uint32_t tag);
// Optional [n] EXPLICIT unsigned INTEGER with a default (certificate version).
int QSV_Der_OptionalExplicitUint64(QSV_Span* cursor, uint64_t* out, uint64_t defaultValue,
                                   uint32_t tag);
// Optional BOOLEAN with a default.
int QSV_Der_OptionalBoolean(QSV_Span* cursor, bool* out, bool defaultValue);
// Unsigned INTEGER within 64 bits (element with the given tag).
int QSV_Der_Uint64(QSV_Span* cursor, uint64_t* out, uint32_t tag);
// Signed INTEGER of 1 to 8 octets, minimal.
int QSV_Der_Int64(QSV_Span* cursor, int64_t* out, uint32_t tag);
// The content checks of the two integer readers, on content bytes.
int QSV_Der_Uint64Content(QSV_Span content, uint64_t* out);
int QSV_Der_Int64Content(QSV_Span content, int64_t* out);
// BOOLEAN: one octet, 00 or FF.
int QSV_Der_Boolean(QSV_Span* cursor, bool* out);
// BIT STRING content: padding count at most 7, padding bits zero.
int QSV_Der_BitStringCheck(QSV_Span content);
// Bit n of a checked BIT STRING content (key usage numbering); 0 past the end.
int QSV_Der_BitStringBit(QSV_Span content, uint32_t n);
// UTCTime or GeneralizedTime without fraction.
int QSV_Der_Time(QSV_Span* cursor, uint64_t* out);
// GeneralizedTime, fraction allowed when allowFraction.
int QSV_Der_GeneralizedTime(QSV_Span* cursor, uint64_t* out, bool allowFraction);
// The same on the content characters.
int QSV_Time_ParseUtc(QSV_Span text, uint64_t* out);
int QSV_Time_ParseGeneralized(QSV_Span text, bool allowFraction, uint64_t* out);

// Calendar conversions; FromCalendar checks the record first.
int QSV_Time_FromCalendar(const QSV_Calendar& calendar, uint64_t* out);
int QSV_Time_ToCalendar(uint64_t time, QSV_Calendar* out);

// Span operations (move the cursor on success only).
int QSV_Span_Take(QSV_Span* cursor, uint32_t n, QSV_Span* out);
int QSV_Span_ReadBe24(QSV_Span* cursor, uint32_t* out);
int QSV_Span_ReadBe64(QSV_Span* cursor, uint64_t* out);
int QSV_Span_ReadLe64(QSV_Span* cursor, uint64_t* out);
// Sub-span preceded by a 1-, 2- or 3-byte big-endian length.
int QSV_Span_LengthPrefixed(QSV_Span* cursor, uint32_t prefixBytes, QSV_Span* out);
bool QSV_Span_HasZeroByte(QSV_Span span);
