// The runtime formatter: a directive parser over a small state machine.
#include "zemsdk/engine/loader/formatter.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace zemsdk {
namespace engine {
namespace {

// Position inside one directive: flags, then width (kWidth for digits, kAfterWidth after '*'),
// then precision (kPrecisionStart right after '.', kPrecision for digits, kAfterPrecision after
// '*'), then a length. Each state accepts only the parts that may still follow.
enum class State { kFlags, kWidth, kAfterWidth, kPrecisionStart, kPrecision, kAfterPrecision,
                   kAfterLength };
// kWide comes from 'w' and selects 16-bit units for strings and a 32-bit code for characters;
// kChar and kShort narrow the int that was read.
enum class Length { kNone, kChar, kShort, kLong, kLongLong, kSize, kPtrdiff, kWide };

// One parsed directive. Width and precision stick at INT_MAX, and hasPrecision separates ".0" from
// no precision at all.
struct Directive {
  bool left = false, plus = false, space = false, alternate = false, zero = false;
  int width = 0;
  bool hasPrecision = false;
  int precision = 0;
  Length length = Length::kNone;
};

// Bounded output buffer. total counts every byte produced, including those that did not fit, and
// becomes the return value of FormatToBuffer.
struct BufferSink {
  char* buffer;
  size_t size;
  size_t total;
};

// Sends output to the sink and records failure. A nonzero sink result or an invalid directive sets
// failed_, which makes the final result -1 while output still continues.
class Writer {
 public:
  // `counter`: the bounded buffer behind `sink`, when it is one; once it is
  // full, padding is only counted (a huge width costs no time).
  Writer(FormatSink sink, void* context, BufferSink* counter)
      : sink_(sink), context_(context), counter_(counter) {}
  // Zero-length writes never reach the sink.
  void Put(const char* bytes, size_t n) {
    if (n != 0 && sink_(context_, bytes, n) != 0) failed_ = true;
  }
  void Put(const char* text) { Put(text, strlen(text)); }
  // Pads in 20-byte blocks. Once the bounded buffer has no room left except for the terminator,
  // the rest is only added to total; with a size of 0, total + 1 >= 0 always holds, so padding is
  // only counted.
  void Pad(char c, size_t n) {
    char block[20];
    memset(block, c, sizeof(block));
    while (n > 0) {
      if (counter_ != nullptr && counter_->total + 1 >= counter_->size) {
        counter_->total += n;
        return;
      }
      const size_t piece = n < sizeof(block) ? n : sizeof(block);
      Put(block, piece);
      n -= piece;
    }
  }
  void Invalid() { failed_ = true; }
  bool failed() const { return failed_; }

 private:
  FormatSink sink_;
  void* context_;
  BufferSink* counter_;
  bool failed_ = false;
};

// Appends a decimal digit, sticking at INT_MAX instead of overflowing: 214748364 with '7' gives
// 2147483647, and with '8' it gives INT_MAX.
int Accumulate(int value, char digit) {
  const int d = digit - '0';
  return value > (INT_MAX - d) / 10 ? INT_MAX : value * 10 + d;
}

// Writes 1 to 4 UTF-8 bytes for a code point and returns the count; anything above 0x10FFFF
// becomes a single '?'. out must hold 4 bytes.
size_t EncodeUtf8(uint32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c <= 0xFFFF) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  if (c <= 0x10FFFF) {
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
  }
  out[0] = '?';
  return 1;
}

// Padding around a body of `count` characters.
template <typename Body>
void Padded(Writer& w, const Directive& d, size_t count, Body body) {
  // A left-aligned body is followed by spaces; otherwise the padding comes first, in zeros when
  // the zero flag is set. Widths here are never negative, since '*' stores the magnitude.
  const size_t width = d.width > 0 ? static_cast<size_t>(d.width) : 0;
  const size_t pad = width > count ? width - count : 0;
  if (!d.left) w.Pad(d.zero ? '0' : ' ', pad);
  body();
  if (d.left) w.Pad(' ', pad);
}

// Builds the digits, then lays out the sign or "0x" prefix, the precision zeros and the padding.
// Examples: "%05d" of -42 gives "-0042" (prefix, then 2 pad zeros), "%#x" of 255 gives "0xff",
// "%.0d" of 0 prints only padding, and "%#o" of 8 gives "010".
void FormatNumber(Writer& w, const Directive& d, char conversion, uint64_t magnitude,
                  bool negative) {
  char digits[24];
  size_t n = 0;
  // Zero with an explicit precision of 0 has no digits at all.
  if (!(magnitude == 0 && d.hasPrecision && d.precision == 0)) {
    const unsigned base = conversion == 'o' ? 8 : (conversion == 'x' || conversion == 'X') ? 16 : 10;
    const char* set = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    char reversed[24];
    do {
      reversed[n++] = set[magnitude % base];
      magnitude /= base;
    } while (magnitude != 0);
    for (size_t i = 0; i < n; ++i) digits[i] = reversed[n - 1 - i];
  }
  const bool isZero = n == 0 || (n == 1 && digits[0] == '0');
  char prefix[3] = {0, 0, 0};
  if (conversion == 'd' || conversion == 'i') {
    prefix[0] = negative ? '-' : d.plus ? '+' : d.space ? ' ' : '\0';
  } else if (d.alternate && !isZero && (conversion == 'x' || conversion == 'X')) {
    prefix[0] = '0';
    prefix[1] = conversion;
  }
  size_t zeros = d.hasPrecision && static_cast<size_t>(d.precision) > n
                     ? static_cast<size_t>(d.precision) - n
                     : 0;
  if (conversion == 'o' && d.alternate && !isZero && zeros == 0) zeros = 1;
  const size_t prefixLength = strlen(prefix);
  const size_t total = prefixLength + zeros + n;
  const size_t width = d.width > 0 ? static_cast<size_t>(d.width) : 0;
  const size_t pad = width > total ? width - total : 0;
  if (d.left) {
    w.Put(prefix, prefixLength);
    w.Pad('0', zeros);
    w.Put(digits, n);
    w.Pad(' ', pad);
  } else if (d.zero && !d.hasPrecision) {
    w.Put(prefix, prefixLength);
    w.Pad('0', pad + zeros);
    w.Put(digits, n);
  } else {
    w.Pad(' ', pad);
    w.Put(prefix, prefixLength);
    w.Pad('0', zeros);
    w.Put(digits, n);
  }
}

// Reads the argument with the type its length selects, then splits signed values into magnitude
// and sign. hh and h read an int and narrow it, as argument promotion requires.
void FormatInteger(Writer& w, const Directive& d, char conversion, va_list* ap) {
  const bool isSigned = conversion == 'd' || conversion == 'i';
  int64_t s = 0;
  uint64_t u = 0;
  switch (d.length) {
    case Length::kLongLong:
      if (isSigned) s = va_arg(*ap, long long); else u = va_arg(*ap, unsigned long long);
      break;
    case Length::kLong:
      if (isSigned) s = va_arg(*ap, long); else u = va_arg(*ap, unsigned long);
      break;
    case Length::kSize:
      if (isSigned) s = static_cast<int64_t>(va_arg(*ap, ptrdiff_t)); else u = va_arg(*ap, size_t);
      break;
    case Length::kPtrdiff:
      if (isSigned) s = va_arg(*ap, ptrdiff_t);
      else u = static_cast<uint64_t>(static_cast<uintptr_t>(va_arg(*ap, ptrdiff_t)));
      break;
    case Length::kChar:
      if (isSigned) s = static_cast<signed char>(va_arg(*ap, int));
      else u = static_cast<unsigned char>(va_arg(*ap, unsigned));
      break;
    case Length::kShort:
      if (isSigned) s = static_cast<short>(va_arg(*ap, int));
      else u = static_cast<unsigned short>(va_arg(*ap, unsigned));
      break;
    default:
      if (isSigned) s = va_arg(*ap, int); else u = va_arg(*ap, unsigned);
      break;
  }
  if (isSigned) {
    const bool negative = s < 0;
    // Negating in unsigned arithmetic also handles INT64_MIN, whose magnitude has no int64_t form.
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
    FormatNumber(w, d, conversion, magnitude, negative);
  } else {
    FormatNumber(w, d, conversion, u, false);
  }
}

// Prints the pointer in uppercase hex with at least 8 digits, and more only when the value needs
// them; '#' adds "0x" for nonzero values. The zero flag is dropped, so padding is always spaces.
// For example, 0x1A3 gives "000001A3".
void FormatPointer(Writer& w, const Directive& d, va_list* ap) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(va_arg(*ap, void*));
  char digits[2 + 2 * sizeof(uintptr_t)];
  size_t n = 0;
  if (d.alternate && value != 0) {
    digits[n++] = '0';
    digits[n++] = 'x';
  }
  int count = 8;
  while (count < static_cast<int>(2 * sizeof(uintptr_t)) && (value >> (4 * count)) != 0) ++count;
  for (int i = count - 1; i >= 0; --i) digits[n++] = "0123456789ABCDEF"[(value >> (4 * i)) & 0xF];
  Directive spaces = d;
  spaces.zero = false;
  Padded(w, spaces, n, [&] { w.Put(digits, n); });
}

// A narrow character is written as one byte. 'C', l or w read a 32-bit code and emit it as UTF-8,
// and a code above 0x10FFFF produces no output. The width is not applied to characters.
void FormatChar(Writer& w, const Directive& d, char conversion, va_list* ap) {
  const bool wide = conversion == 'C' || d.length == Length::kLong || d.length == Length::kWide;
  if (!wide) {
    const char c = static_cast<char>(va_arg(*ap, int));
    w.Put(&c, 1);
    return;
  }
  const uint32_t code = va_arg(*ap, uint32_t);
  if (code > 0x10FFFF) return;
  char bytes[4];
  w.Put(bytes, EncodeUtf8(code, bytes));
}

// A wide string of 16- or 32-bit units, at most `limit` units, as UTF-8.
template <typename Unit>
void PutWide(Writer& w, const Unit* s, size_t count) {
  // Converts into a 208-byte chunk that is flushed once it holds 200 bytes or more; one code adds
  // at most 4 bytes, so the chunk peaks at 203 bytes.
  char chunk[50 * 4 + 8];
  size_t used = 0;
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = s[i];
    // A high surrogate followed by a low one within count combines into one code point: 0xD83D
    // then 0xDE00 give 0x1F600. An unpaired surrogate is encoded as it stands.
    if (sizeof(Unit) == 2 && c >= 0xD800 && c <= 0xDBFF && i + 1 < count && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(s[i + 1]) - 0xDC00);
      ++i;
    }
    used += EncodeUtf8(c, chunk + used);
    if (used >= 50 * 4) {
      w.Put(chunk, used);
      used = 0;
    }
  }
  w.Put(chunk, used);
}

// Counts units up to the terminator, stopping at the precision when one is given; Padded then
// compares the width with this unit count, not with the UTF-8 bytes written.
template <typename Unit>
size_t WideLength(const Unit* s, const Directive& d) {
  size_t n = 0;
  while ((!d.hasPrecision || n < static_cast<size_t>(d.precision)) && s[n] != 0) ++n;
  return n;
}

// 'S', l or ll select 32-bit units and w selects 16-bit units. Otherwise the string is narrow, and
// a precision limits its bytes through strnlen.
void FormatString(Writer& w, const Directive& d, char conversion, va_list* ap) {
  const bool utf32 = conversion == 'S' || d.length == Length::kLong || d.length == Length::kLongLong;
  const bool utf16 = !utf32 && d.length == Length::kWide;
  const void* pointer = va_arg(*ap, const void*);
  // A null string prints "(null)" with padding, unless the precision is below 6, in which case
  // nothing at all is printed.
  if (pointer == nullptr) {
    if (d.hasPrecision && d.precision < 6) return;
    pointer = "(null)";
    Directive narrow = d;
    const size_t n = 6;
    Padded(w, narrow, n, [&] { w.Put("(null)", n); });
    return;
  }
  if (utf32) {
    const auto* s = static_cast<const uint32_t*>(pointer);
    const size_t n = WideLength(s, d);
    Padded(w, d, n, [&] { PutWide(w, s, n); });
  } else if (utf16) {
    const auto* s = static_cast<const uint16_t*>(pointer);
    const size_t n = WideLength(s, d);
    Padded(w, d, n, [&] { PutWide(w, s, n); });
  } else {
    const auto* s = static_cast<const char*>(pointer);
    const size_t n = d.hasPrecision ? strnlen(s, static_cast<size_t>(d.precision)) : strlen(s);
    Padded(w, d, n, [&] { w.Put(s, n); });
  }
}

// The conversion letters the parser accepts; '\0' is excluded because strchr would otherwise match
// the terminator.
bool IsConversion(char c) { return c != '\0' && strchr("CSXcdiopsux", c) != nullptr; }

// Parses one directive at format[start] == '%'; returns where parsing resumes.
size_t Directive1(Writer& w, const char* format, size_t start, va_list* ap) {
  Directive d;
  State state = State::kFlags;
  size_t k = start + 1;
  for (;;) {
    const char c = format[k];
    // On an invalid character, the text from '%' up to that character is written as it stands and
    // failure is recorded. Parsing resumes at that character, so it is printed as literal text, or
    // it ends the format if it is '\0'.
    const auto invalid = [&] {
      w.Put(format + start, k - start);
      w.Invalid();
      return k;
    };
    // Bytes of 0x80 and above are never part of a directive.
    if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) return invalid();
    if (IsConversion(c)) {
      if (c == 'd' || c == 'i' || c == 'u' || c == 'o' || c == 'x' || c == 'X') {
        FormatInteger(w, d, c, ap);
      } else if (c == 'c' || c == 'C') {
        FormatChar(w, d, c, ap);
      } else if (c == 's' || c == 'S') {
        FormatString(w, d, c, ap);
      } else {
        FormatPointer(w, d, ap);
      }
      return k + 1;
    }
    if (strchr(" #+-", c) != nullptr) {
      if (state != State::kFlags) return invalid();
      if (c == '-') d.left = true;
      if (c == '+') d.plus = true;
      if (c == ' ') d.space = true;
      if (c == '#') d.alternate = true;
      ++k;
    } else if (c >= '0' && c <= '9') {
      // A '0' read while still in the flags is the zero flag; after the first nonzero width digit
      // it is a digit, so "%010d" has the zero flag and width 10.
      if (c == '0' && state == State::kFlags) {
        d.zero = true;
      } else if (state == State::kFlags || state == State::kWidth) {
        d.width = Accumulate(d.width, c);
        state = State::kWidth;
      } else if (state == State::kPrecisionStart || state == State::kPrecision) {
        d.precision = Accumulate(d.precision, c);
        state = State::kPrecision;
      } else {
        return invalid();
      }
      ++k;
    } else if (c == '*') {
      // A '*' width takes a negative argument as left alignment plus its magnitude; INT_MIN
      // becomes INT_MAX because negating it would overflow.
      if (state == State::kFlags) {
        const int width = va_arg(*ap, int);
        if (width < 0) d.left = true;
        d.width = width == INT_MIN ? INT_MAX : (width < 0 ? -width : width);
        state = State::kAfterWidth;
      } else if (state == State::kPrecisionStart) {
        const int precision = va_arg(*ap, int);
        // A negative '*' precision counts as no precision.
        d.hasPrecision = precision >= 0;
        d.precision = precision >= 0 ? precision : 0;
        state = State::kAfterPrecision;
      } else {
        return invalid();
      }
      ++k;
    } else if (c == '.') {
      if (state != State::kFlags && state != State::kWidth && state != State::kAfterWidth) {
        return invalid();
      }
      d.hasPrecision = true;
      d.precision = 0;
      state = State::kPrecisionStart;
      ++k;
    } else if (strchr("Ihjltwz", c) != nullptr) {
      // Only one length is allowed. "I32" leaves the default int length, "I64" acts like ll, and
      // anything else after 'I' is invalid.
      if (state == State::kAfterLength) return invalid();
      const char next = format[k + 1];
      switch (c) {
        case 'h':
          d.length = next == 'h' ? Length::kChar : Length::kShort;
          k += next == 'h' ? 2 : 1;
          break;
        case 'l':
          d.length = next == 'l' ? Length::kLongLong : Length::kLong;
          k += next == 'l' ? 2 : 1;
          break;
        case 'j': d.length = Length::kLongLong; ++k; break;
        case 'z': d.length = Length::kSize; ++k; break;
        case 't': d.length = Length::kPtrdiff; ++k; break;
        case 'w': d.length = Length::kWide; ++k; break;
        default: {  // "I32" or "I64"
          ++k;
          const bool is32 = format[k] == '3', is64 = format[k] == '6';
          if (!is32 && !is64) return invalid();
          ++k;
          if (format[k] != (is32 ? '2' : '4')) return invalid();
          ++k;
          if (is64) d.length = Length::kLongLong;
          break;
        }
      }
      // After a length only the conversion letter may follow; flags, digits, '.', '*' or a second
      // length there are invalid.
      state = State::kAfterLength;
    } else {
      return invalid();
    }
  }
}

// Copies what fits while keeping one byte for the terminator, and always reports success so that
// formatting goes on counting the full length. Example: with size 8 and total 5, a 6-byte piece
// copies 2 bytes and total becomes 11.
int PutInBuffer(void* context, const char* bytes, size_t length) {
  auto* b = static_cast<BufferSink*>(context);
  if (b->size > 0 && b->total < b->size - 1) {
    const size_t room = b->size - 1 - b->total;
    memcpy(b->buffer + b->total, bytes, length < room ? length : room);
  }
  b->total += length;
  return 0;
}

// The formatting loop; `counter` as for Writer.
int Format(FormatSink sink, void* context, BufferSink* counter, const char* format,
           va_list args) {
  // Literal runs between '%' signs go to the sink in one call each, and "%%" emits a single '%'.
  // va_copy leaves the caller's list unconsumed.
  if (format == nullptr || sink == nullptr) return -1;
  Writer w(sink, context, counter);
  va_list ap;
  va_copy(ap, args);
  size_t i = 0;
  while (format[i] != '\0') {
    size_t j = i;
    while (format[j] != '\0' && format[j] != '%') ++j;
    w.Put(format + i, j - i);
    if (format[j] == '\0') break;
    // A '%' at the very end reaches Directive1, which sees '\0', writes "%" and reports the
    // directive as invalid.
    if (format[j + 1] == '%') {
      w.Put("%", 1);
      i = j + 2;
      continue;
    }
    i = Directive1(w, format, j, &ap);
  }
  va_end(ap);
  return w.failed() ? -1 : 0;
}

}  // namespace

// Returns 0, or -1 when the sink failed or a directive was invalid; no byte count is returned.
int FormatToSink(FormatSink sink, void* context, const char* format, va_list args) {
  return Format(sink, context, nullptr, format, args);
}

// The result is the full length the text needs, while the buffer gets at most size - 1 bytes plus
// a terminator. A size of 0 allows a null buffer and only measures. The result is -1 on an invalid
// directive or on a length above INT_MAX.
int FormatToBuffer(char* buffer, size_t size, const char* format, va_list args) {
  if (format == nullptr || (buffer == nullptr && size != 0)) return -1;
  BufferSink sink{buffer, size, 0};
  const int result = Format(PutInBuffer, &sink, &sink, format, args);
  // The terminator goes right after the copied text: a total of 11 with size 8 puts it at index 7.
  if (size != 0) buffer[sink.total < size ? sink.total : size - 1] = '\0';
  if (result != 0 || sink.total > INT_MAX) return -1;
  return static_cast<int>(sink.total);
}

int FormatToBufferF(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = FormatToBuffer(buffer, size, format, args);
  va_end(args);
  return result;
}

// capacity_ counts characters only and leaves room for the terminator, so an inline buffer of 16
// bytes holds 15 characters.
GrowableText::GrowableText(ZemAllocator* allocator, char* inlineBuffer, size_t inlineSize)
    : allocator_(allocator), inline_(inlineBuffer), data_(inlineBuffer),
      capacity_(inlineSize > 0 ? inlineSize - 1 : 0) {
  if (data_ != nullptr && inlineSize > 0) data_[0] = '\0';
}

// Only heap memory is freed; the inline buffer belongs to the caller.
GrowableText::~GrowableText() {
  if (data_ != inline_) Free(allocator_, data_);
}

// FormatSink that appends to the text, moving onto the heap as needed; a nonzero return tells the
// Writer the append failed. After one failure every later append is refused, so the text keeps a
// prefix of the output.
int GrowableText::Sink(void* context, const char* bytes, size_t length) {
  auto* t = static_cast<GrowableText*>(context);
  // Keeps length_ + length, plus the terminator, from wrapping past SIZE_MAX.
  if (t->failed_ || length > SIZE_MAX - 1 - t->length_) return 1;
  const size_t needed = t->length_ + length;
  if (needed > t->capacity_ || t->data_ == nullptr) {
    // Grows to double the capacity, or to what is needed if that is more, and to at least 16. For
    // example, capacity 15 with length 10 and a 10-byte piece grows to 30, allocated as 31 bytes.
    // A null data_ also forces an allocation even when the capacity would be enough.
    size_t capacity = t->capacity_ * 2;
    if (capacity < needed) capacity = needed;
    if (capacity < 16) capacity = 16;
    auto* grown = t->allocator_ != nullptr && capacity < SIZE_MAX
                      ? static_cast<char*>(Allocate(t->allocator_, capacity + 1))
                      : nullptr;
    if (grown == nullptr) {
      t->failed_ = true;  // the text stays as it was before this piece
      return 1;
    }
    // Existing text is copied before the old heap block is freed; the inline buffer is left as it
    // is.
    if (t->length_ != 0) memcpy(grown, t->data_, t->length_);
    if (t->data_ != t->inline_) Free(t->allocator_, t->data_);
    t->data_ = grown;
    t->capacity_ = capacity;
  }
  memcpy(t->data_ + t->length_, bytes, length);
  t->length_ = needed;
  t->data_[needed] = '\0';
  return 0;
}

}  // namespace engine
}  // namespace zemsdk
