/*
 * Implements SecureWipe with OPENSSL_cleanse, doing nothing for a null pointer or zero length.
 */
#include "hux/crypto/buffer.h"

#include <openssl/crypto.h>

namespace hux {
namespace crypto {

void SecureWipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

}  // namespace crypto
}  // namespace hux
