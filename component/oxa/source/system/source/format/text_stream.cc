/*
 * Stream operators that append text, single units and formatted integers to the stream's char16_t
 * target string and return the stream for chaining. A signed Integer goes through AppendUnsigned
 * with its bits narrowed to int32, so negative decimals get a minus sign. An unsigned Integer goes
 * through FormatUnsigned with no caller prefix, so only the layout's show-base prefix can appear.
 */
#include "oxa/format/text_stream.h"

namespace oxa {

const U16TextStream& operator<<(const U16TextStream& stream, const char16_t* text) {
  stream.target().append(text);
  return stream;
}

const U16TextStream& operator<<(const U16TextStream& stream, const types::u16string_t& text) {
  stream.target().append(text);
  return stream;
}

const U16TextStream& operator<<(const U16TextStream& stream, char16_t unit) {
  stream.target().push_back(unit);
  return stream;
}

const U16TextStream& operator<<(const U16TextStream& stream, const format::Integer& item) {
  if (item.is_signed) {
    format::AppendUnsigned(stream.target(), item.layout, static_cast<int32_t>(item.bits));
  } else {
    detail::FormatUnsigned(stream.target(), item.layout, item.bits, item.layout.base, nullptr, 0);
  }
  return stream;
}

}  // namespace oxa
