// A preferences archive carried as the plaintext of an encrypted paged file
// (crypto_device.h), keyed with PBKDF2-HMAC-SHA-256 of the store's password.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hux/crypto/crypto.h"
#include "preferences/preferences_storage.h"

namespace hux {

// The process-wide crypto providers, set up once. Serialised here because
// crypto::InitCryptoProviders is not; OpenSSL is initialised by the first call.
void InitPreferencesCrypto();

class ProtectedPreferencesStorage : public IPreferencesStorage {
 public:
  static constexpr uint32_t kKeyRounds = 1000;
  static const uint8_t kKeySalt[16];

  // Derives the file key; an exception from the derivation leaves here.
  ProtectedPreferencesStorage(std::string path, const std::string& password);

  void Load(PreferenceValueMap& values) override;
  void Save(const PreferenceValueMap& values) override;
  std::unique_ptr<IPreferencesStorage> ForPath(const std::string& path) const override;

  // The key of every protected preferences file with this password.
  static std::shared_ptr<crypto::IKey> DeriveFileKey(const std::string& password);

 private:
  ProtectedPreferencesStorage(std::string path, std::shared_ptr<crypto::IKey> key);

  std::string path_;
  std::shared_ptr<crypto::IKey> key_;
};

}  // namespace hux
