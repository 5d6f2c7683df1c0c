#include "hux/crypto/crypto_providers.h"

#include <mutex>

#include "hux/crypto/crypto_openssl.h"

namespace hux {
namespace crypto {
namespace {

// Declared in this order so that exit releases the HMAC pointer first and
// the crypto pointer last.
std::shared_ptr<ICrypto> g_crypto;
std::shared_ptr<IPasswordBasedCrypto> g_passwordBasedCrypto;
std::shared_ptr<IHashedMessageAuthenticationCode> g_hmac;
bool g_initialised = false;  // set once, under g_initMutex
std::mutex g_initMutex;

}  // namespace

void InitCryptoProviders() {
  std::lock_guard<std::mutex> lock(g_initMutex);
  if (g_initialised) return;
  g_crypto = GetCrypto();
  g_passwordBasedCrypto = GetPasswordBasedCrypto();
  g_hmac = GetHashedMessageAuthenticationCode();
  g_initialised = true;
}

std::shared_ptr<ICrypto> GetCryptoProvider() { return g_crypto; }
std::shared_ptr<IPasswordBasedCrypto> GetPasswordBasedCryptoProvider() {
  return g_passwordBasedCrypto;
}
std::shared_ptr<IHashedMessageAuthenticationCode> GetHmacProvider() { return g_hmac; }

}  // namespace crypto
}  // namespace hux
