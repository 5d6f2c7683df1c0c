// Base64Decode on arbitrary text: a success decodes to exactly the length
// the padding implies and survives a round trip through OpenSSL's encoder.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "oxa/text/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x10000) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  oxa::types::byte_vector_t bytes;
  // The framework string stops at an embedded zero like any C text would.
  const oxa::types::string_t input(text.c_str());
  const oxa::result_t r = oxa::text::Base64Decode(input, bytes);
  if (oxa::Failed(r)) {
    if (r != oxa::kErrInvalidArgument || !bytes.empty()) std::abort();
    return 0;
  }
  const size_t length = input.size();
  size_t padding = 0;
  if (length >= 1 && input.c_str()[length - 1] == '=') ++padding;
  if (length >= 2 && input.c_str()[length - 2] == '=') ++padding;
  if (bytes.size() != length / 4 * 3 - padding) std::abort();

  std::vector<unsigned char> encoded(bytes.size() / 3 * 4 + 8);
  const int n = EVP_EncodeBlock(encoded.data(), bytes.data(), static_cast<int>(bytes.size()));
  oxa::types::byte_vector_t again;
  const oxa::types::string_t reencoded(reinterpret_cast<const char*>(encoded.data()), static_cast<uint32_t>(n));
  if (oxa::Failed(oxa::text::Base64Decode(reencoded, again)) || again != bytes) std::abort();
  return 0;
}
