// The HTTP response-head parser on arbitrary bytes, with an authorization
// driver taking the offered schemes: a parsed head has a three-digit status,
// a content length of -1 or more, and the driver never lists a scheme twice.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "varno/http/authorization.h"
#include "varno/http/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x20000) return 0;
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  VARNO::HttpAuthorizationDriver driver({VARNO::kAuthBasic, VARNO::kAuthNtlmCurrentLogon});
  VARNO::HttpResponseHeader header;
  if (header.parse(head, &driver)) {
    if (header.status < 0 || header.status > 999 || header.contentLength < -1) abort();
    static_cast<void>(header.mustCloseConnection(true));
    static_cast<void>(header.isNotFound());
    static_cast<void>(VARNO::HttpStatusToResult(header.status));
  }
  auto schemes = driver.offeredSchemes();
  std::sort(schemes.begin(), schemes.end());
  if (std::adjacent_find(schemes.begin(), schemes.end()) != schemes.end()) abort();
  bool needs = false;
  bool tried = false;
  for (int i = 0; i < 8 && driver.nextAttempt(needs, tried); ++i) {
    VARNO::HttpRequestBuffer value;
    static_cast<void>(driver.makeHeader(value));
  }
  return 0;
}
