// The crypto object behind protected proxy passwords: the device's stored
// password (its side file) keys AES-256-CBC through PBKDF2. Every
// encryption draws a fresh salt and IV, so equal passwords never give equal
// bytes; the key of the last salt is kept to spare the derivation.
#include <mutex>

#include "hux/crypto/crypto_providers.h"
#include "varno/index/configuration.h"
#include "zemsdk/utils/random.h"

namespace VARNO {
namespace {

// Salt and IV sizes in bytes, and the PBKDF2 iteration count used for every key derivation.
constexpr size_t kSaltSize = 16;
constexpr size_t kIvSize = 16;
constexpr uint32_t kRounds = 10000;

class DevicePasswordCrypto : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                             public oxa::object::Ifaces<ICryptoObject> {
 public:
  explicit DevicePasswordCrypto(std::string storedPasswordFile)
      : file_(std::move(storedPasswordFile)) {
    hux::crypto::InitCryptoProviders();
  }

  // Output is the salt, then the IV, then the ciphertext; because the method is noexcept, every
  // exception becomes a result code.
  [[nodiscard]] oxa::result_t Encrypt(const uint8_t* first, const uint8_t* last,
                                      oxa::sensitive_data::SecureBytes* out) noexcept override {
    if (out == nullptr || first > last) return oxa::kErrInvalidArgument;
    try {
      auto crypto = hux::crypto::GetCryptoProvider();
      const hux::crypto::Buffer salt = crypto->Random(kSaltSize);
      const hux::crypto::Buffer iv = crypto->Random(kIvSize);
      hux::crypto::Buffer data(first, last);
      crypto->Encrypt(KeyFor(salt), iv, data);
      out->assign(salt.begin(), salt.end());
      out->insert(out->end(), iv.begin(), iv.end());
      out->insert(out->end(), data.begin(), data.end());
      return oxa::kOk;
    } catch (const std::bad_alloc&) {
      return oxa::kErrOutOfMemory;
    } catch (...) {
      return oxa::kErrUnexpected;
    }
  }

  [[nodiscard]] oxa::result_t Decrypt(const uint8_t* first, const uint8_t* last,
                                      oxa::sensitive_data::SecureBytes* out) noexcept override {
    if (out == nullptr || first > last) return oxa::kErrInvalidArgument;
    const size_t size = static_cast<size_t>(last - first);
    // At least the salt, the IV and one 16-byte cipher block must be present, so inputs under 48
    // bytes are refused before any key is derived.
    if (size < kSaltSize + kIvSize + 16) return oxa::kErrInvalidArgument;
    try {
      const hux::crypto::Buffer salt(first, first + kSaltSize);
      const hux::crypto::Buffer iv(first + kSaltSize, first + kSaltSize + kIvSize);
      hux::crypto::Buffer data(first + kSaltSize + kIvSize, last);
      // A failed decryption is reported as kErrInvalidArgument, the same result as a malformed
      // input.
      if (!hux::crypto::GetCryptoProvider()->TryDecrypt(KeyFor(salt), iv, data))
        return oxa::kErrInvalidArgument;
      out->assign(data.begin(), data.end());
      return oxa::kOk;
    } catch (const std::bad_alloc&) {
      return oxa::kErrOutOfMemory;
    } catch (...) {
      return oxa::kErrUnexpected;
    }
  }

 private:
  // Key derivation is slow, so only the key of the last salt is cached, and the mutex keeps that
  // key and its salt consistent across threads. Decrypting data this object has just encrypted
  // reuses the key; any other salt derives the key again.
  std::shared_ptr<hux::crypto::IKey> KeyFor(const hux::crypto::Buffer& salt) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (key_ && salt == salt_) return key_;
    std::string password = zemsdk::utils::GetOrCreateStoredPassword(file_);
    key_ = hux::crypto::GetPasswordBasedCryptoProvider()->DeriveKey(password, salt, kRounds);
    // The password copy is wiped as soon as the key exists.
    hux::crypto::SecureWipe(&password[0], password.size());
    salt_ = salt;
    return key_;
  }

  const std::string file_;
  std::mutex mutex_;
  hux::crypto::Buffer salt_;
  std::shared_ptr<hux::crypto::IKey> key_;
};

}  // namespace

// Builds a new crypto object on each call, and each object has its own key cache.
oxa::intrusive_ptr<ICryptoObject> CreateDevicePasswordCrypto(
    const std::string& storedPasswordFile) {
  return oxa::intrusive_ptr<ICryptoObject>(
      oxa::MakeObject<DevicePasswordCrypto>(storedPasswordFile).get());
}

}  // namespace VARNO
