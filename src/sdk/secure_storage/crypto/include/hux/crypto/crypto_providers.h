// Process-wide provider pointers. Call InitCryptoProviders once before other
// threads read the pointers; it is not synchronised. The getters return
// copies, empty until InitCryptoProviders has run.
#pragma once

#include <memory>

#include "hux/crypto/crypto.h"

namespace hux {
namespace crypto {

void InitCryptoProviders();
std::shared_ptr<ICrypto> GetCryptoProvider();
std::shared_ptr<IPasswordBasedCrypto> GetPasswordBasedCryptoProvider();
std::shared_ptr<IHashedMessageAuthenticationCode> GetHmacProvider();

}  // namespace crypto
}  // namespace hux
