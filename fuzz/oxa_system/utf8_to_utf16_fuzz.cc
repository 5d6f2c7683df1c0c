// UTF-8 into UTF-16 on arbitrary bytes: a refused text leaves the target as
// it was and the replacing iterator shows where it is ill-formed; an
// accepted text agrees with the iterator and converts back to the same
// bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "oxa/text/convert.h"
#include "oxa/text/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  const char* first = reinterpret_cast<const char*>(data);
  const char* last = first + size;

  std::u16string iterated;
  bool replaced = false;
  for (oxa::text::Utf8ToUtf16Iterator it(first, last), end(last, last); it != end; ++it) {
    iterated.push_back(*it);
    replaced |= *it == 0xFFFD;
  }

  oxa::types::u16string_t units(u"kept");
  const oxa::result_t r = oxa::text::AppendUtf8AsUtf16(first, last, units, 2);
  if (r != oxa::kOk) {
    if (r != oxa::kErrInvalidArgument || units != u"kept" || !replaced) std::abort();
    return 0;
  }
  if (units.size() != 2 + iterated.size() || units[0] != u'k' || units[1] != u'e') std::abort();
  if (std::u16string(units.data() + 2, units.size() - 2) != iterated) std::abort();

  oxa::types::string_t bytes;
  if (oxa::text::AppendUtf16AsUtf8(units.data() + 2, units.data() + units.size(), bytes, 0) != oxa::kOk) {
    std::abort();
  }
  if (std::string(bytes.data(), bytes.size()) != std::string(first, size)) std::abort();
  return 0;
}
