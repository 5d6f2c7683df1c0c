#include "hux/crypto/crypto_providers.h"

#include <gtest/gtest.h>

#include "hux/crypto/crypto_openssl.h"

namespace hux {
namespace crypto {
namespace {

// Runs first in its own process state: the pointers are empty until
// InitCryptoProviders, then all point into the one instance.
TEST(CryptoProvidersTest, InitFillsAllThreeWithTheInstance) {
  EXPECT_FALSE(GetCryptoProvider());
  EXPECT_FALSE(GetPasswordBasedCryptoProvider());
  EXPECT_FALSE(GetHmacProvider());

  InitCryptoProviders();
  const auto instance = GetCryptoOpenSSLInstance();
  EXPECT_EQ(dynamic_cast<CryptoOpenSSL*>(GetCryptoProvider().get()), instance.get());
  EXPECT_EQ(dynamic_cast<CryptoOpenSSL*>(GetPasswordBasedCryptoProvider().get()), instance.get());
  EXPECT_EQ(dynamic_cast<CryptoOpenSSL*>(GetHmacProvider().get()), instance.get());

  const auto before = GetCryptoProvider();
  InitCryptoProviders();
  EXPECT_EQ(GetCryptoProvider(), before);
  EXPECT_EQ(GetCryptoOpenSSLInstance(), instance);
}

}  // namespace
}  // namespace crypto
}  // namespace hux
