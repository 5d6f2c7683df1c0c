// The FTP control-connection reply reader and the passive-reply parsers on
// arbitrary bytes: every reply taken shortens the buffer, codes have three
// digits, and the ports found lie in 1..65535.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "varno/http/ftp_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x20000) return 0;
  std::string buffer(reinterpret_cast<const char*>(data), size);
  VARNO::FtpReply reply;
  while (true) {
    const size_t before = buffer.size();
    const int taken = VARNO::TakeFtpReply(buffer, reply);
    if (taken <= 0) break;
    if (buffer.size() >= before || reply.code < 0 || reply.code > 999) abort();
    static_cast<void>(VARNO::FtpCodeToResult(reply.code));
    for (int32_t port : {VARNO::ParseEpsvPort(reply.text), VARNO::ParsePasvPort(reply.text)}) {
      if (port != -1 && (port < 1 || port > 65535)) abort();
    }
  }
  return 0;
}
