// Process-wide provider pointers. InitCryptoProviders may run on several
// threads at once (the journal and the preferences stores each call it from
// their own threads); the first call fills the pointers and every call
// returns only once they are filled. The getters return copies, empty until
// InitCryptoProviders has run; a thread reads them after its own call.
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
