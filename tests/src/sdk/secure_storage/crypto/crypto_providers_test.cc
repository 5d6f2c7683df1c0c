#include "hux/crypto/crypto_providers.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "hux/crypto/crypto_openssl.h"

namespace hux {
namespace crypto {
namespace {

// Runs first in its own process state: the pointers are empty until
// InitCryptoProviders, then all point into the one instance. The first calls
// come from several threads at once, as the journal's and the preferences'
// threads make them (a data race here shows under ThreadSanitizer).
TEST(CryptoProvidersTest, InitFillsAllThreeWithTheInstance) {
  EXPECT_FALSE(GetCryptoProvider());
  EXPECT_FALSE(GetPasswordBasedCryptoProvider());
  EXPECT_FALSE(GetHmacProvider());

  std::vector<std::thread> threads;
  std::vector<const void*> seen(8, nullptr);
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] {
      InitCryptoProviders();
      seen[i] = GetHmacProvider().get();
    });
  for (std::thread& t : threads) t.join();
  for (const void* p : seen) EXPECT_EQ(p, GetHmacProvider().get());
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
