/*
 * Decodes standard-alphabet base64 with an OpenSSL base64 BIO reading from a memory BIO, after
 * checking the text itself first. The input must be whole four-character quanta, with '=' only in
 * the last one or two places and no line breaks (BIO_FLAGS_BASE64_NO_NL). The decoded size must
 * then match what the length and padding predict.
 */
#include "oxa/text/base64.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace oxa {
namespace text {

namespace {

struct BioChainDeleter {
  // BIO_free_all frees the whole chain, so the memory BIO pushed below goes with it.
  void operator()(BIO* bio) const noexcept { BIO_free_all(bio); }
};

bool IsBase64Symbol(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Complete quanta of the standard alphabet, '=' only as the last one or two
// characters. Returns the number of padding characters, or -1.
int CheckBase64Text(const char* text, uint32_t length) noexcept {
  // Length must be a multiple of 4; an empty text passes with no padding.
  if (length % 4 != 0) return -1;
  uint32_t padding = 0;
  if (length >= 4) {
    if (text[length - 1] == '=') ++padding;
    // A second '=' counts only when the last character is already '='.
    if (padding == 1 && text[length - 2] == '=') ++padding;
  }
  // Every character before the padding must be in the alphabet, so an '=' anywhere else is
  // rejected.
  for (uint32_t i = 0; i < length - padding; ++i) {
    if (!IsBase64Symbol(text[i])) return -1;
  }
  return static_cast<int>(padding);
}

}  // namespace

result_t Base64Decode(const types::string_t& text, types::byte_vector_t& bytes) {
  // The output is cleared first, so any failure leaves it empty.
  bytes = types::byte_vector_t();
  const uint32_t length = text.size();
  const int padding = CheckBase64Text(text.data(), length);
  // Lengths above INT_MAX are rejected because the BIO calls take int lengths.
  if (padding < 0 || length > static_cast<uint32_t>(INT_MAX)) return kErrInvalidArgument;
  if (length == 0) return kOk;
  // Example: "QUJD" gives 4 / 4 * 3 - 0 = 3 bytes, and "QQ==" gives 3 - 2 = 1.
  const uint32_t expected = length / 4 * 3 - static_cast<uint32_t>(padding);

  std::unique_ptr<BIO, BioChainDeleter> chain(BIO_new(BIO_f_base64()));
  if (!chain) throw std::bad_alloc();
  BIO* source = BIO_new_mem_buf(text.data(), static_cast<int>(length));
  // The memory BIO is not yet pushed at this point, so only the chain is freed if it fails.
  if (source == nullptr) throw std::bad_alloc();
  BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
  // From here the memory BIO belongs to the chain.
  BIO_push(chain.get(), source);

  // One byte more than any valid result, so that over-long output is read in and then rejected by
  // the size check.
  types::byte_vector_t decoded(length / 4 * 3 + 1);
  uint32_t total = 0;
  while (total < decoded.size()) {
    const int n = BIO_read(chain.get(), decoded.data() + total, static_cast<int>(decoded.size() - total));
    // A negative read is a decode error; a zero read ends the data.
    if (n < 0) return kErrInvalidArgument;
    if (n == 0) break;
    total += static_cast<uint32_t>(n);
  }
  // The decoded size must equal the predicted one exactly.
  if (total != expected) return kErrInvalidArgument;
  decoded.resize(total);
  bytes.swap(decoded);
  return kOk;
}

}  // namespace text
}  // namespace oxa
