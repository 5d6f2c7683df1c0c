// Key and cipher objects of the crypto provider.
#include "zemsdk/config/crypto_provider.h"

#include <openssl/rsa.h>

#include "oxa/exceptions.h"
#include "oxa/object/factory.h"
#include "oxa/object/service_strategy.h"
#include "oxa/rtl/error_handling.h"

namespace zemsdk {

namespace {

using namespace crypto_services;
using namespace crypto_services::encryption;
using Strategy = oxa::AllocatorTracerLocatorStrategy;

// A new object of T made with `locator`, handed out as I after `construct`
// ran on it; a failure releases the half-made object.
template <class T, class I, class Construct>
[[nodiscard]] oxa::result_t Make(oxa::IServiceLocator* locator, I** out, Construct construct) {
  // `out` must be non-null; it is set to null first, so every failure path hands back null.
  if (out == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  oxa::Object<T, oxa::LocatorObjectFactory>* object = nullptr;
  oxa::result_t r = oxa::LocatorObjectFactory::CreateObject<T>(locator, &object);
  if (oxa::Failed(r)) return r;
  // Said outright: without it GCC 12 takes the path of a null object as
  // possible and flags the reference count's increment.
  if (object == nullptr) return oxa::kErrUnexpected;
  // held takes over the reference CreateObject gave and drops it on every return, so a failed
  // construct frees the object, while on success the caller's reference comes from QueryInterface.
  oxa::intrusive_ptr<oxa::Object<T, oxa::LocatorObjectFactory>> held(object, false);
  r = construct(object);
  if (oxa::Failed(r)) return r;
  return held->QueryInterface(I::kIid, reinterpret_cast<void**>(out));
}

// Keeps the PEM bytes plus the algorithm and usage as given; nothing is parsed until a cipher
// processes data with it.
class KeyImpl : public oxa::ObjectRootEx<Strategy>, public oxa::object::Ifaces<IKey, IKeyData> {
 public:
  explicit KeyImpl(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}
  void Set(std::vector<uint8_t> pem, int32_t algorithm, int32_t usage) {
    pem_ = std::move(pem);
    algorithm_ = algorithm;
    usage_ = usage;
  }
  oxa::result_t GetAlgorithm(int32_t* out) noexcept override { return Put(algorithm_, out); }
  oxa::result_t GetUsage(int32_t* out) noexcept override { return Put(usage_, out); }
  // The length is the PEM text's byte count times 8, not the RSA modulus size: a 450-byte PEM
  // reports 3600.
  oxa::result_t GetKeyLength(int32_t* out) noexcept override {
    return Put(static_cast<int32_t>(pem_.size() * 8), out);
  }
  // Copying may throw bad_alloc, which is turned into a result code because the method is
  // noexcept.
  oxa::result_t GetKeyData(std::vector<uint8_t>* out) noexcept override {
    if (out == nullptr) return oxa::kErrInvalidArgument;
    try {
      *out = pem_;
    } catch (...) {
      return oxa::CurrentExceptionToResultCode();
    }
    return oxa::kOk;
  }

 protected:
  ~KeyImpl() = default;

 private:
  static oxa::result_t Put(int32_t value, int32_t* out) {
    if (out == nullptr) return oxa::kErrInvalidArgument;
    *out = value;
    return oxa::kOk;
  }
  std::vector<uint8_t> pem_;
  int32_t algorithm_ = 0;
  int32_t usage_ = 0;
};

class KeyFactoryImpl : public oxa::ObjectRootEx<Strategy>, public oxa::object::Ifaces<IKeyFactory> {
 public:
  explicit KeyFactoryImpl(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}
  void Set(int32_t algorithm) { algorithm_ = algorithm; }

  // An unconvertible blob leaves as RSAWrapperException.
  oxa::result_t CreateKey(const uint8_t* data, uint32_t size, int32_t format, int32_t usage,
                          IKey** out) override {
    // A null `data` is accepted only with size zero, which gives an empty PEM.
    if (out == nullptr || (data == nullptr && size != 0)) return oxa::kErrInvalidArgument;
    *out = nullptr;
    std::vector<uint8_t> pem;
    // A blob is converted to PEM here and may throw; a PEM input is copied as given and is first
    // loaded when a cipher uses it.
    if (format == kKeyFormatPublicKeyBlob) {
      RSAWrapper::ConvertPublicKeyBlobToPem(data, size, &pem);
    } else if (format == kKeyFormatPem) {
      pem.assign(data, data + size);
    } else {
      // Unknown formats fail before any key object is made.
      return oxa::kErrNotSupported;
    }
    // The key takes its algorithm from this factory and its usage from the call.
    return Make<KeyImpl>(GetServiceLocator(), out, [&](KeyImpl* key) {
      key->Set(std::move(pem), algorithm_, usage);
      return oxa::kOk;
    });
  }

 protected:
  ~KeyFactoryImpl() = default;

 private:
  int32_t algorithm_ = 0;
};

// Records algorithm, padding and operation at construction; Process reads them on every call,
// reloading the key's PEM each time.
class CipherImpl : public oxa::ObjectRootEx<Strategy>,
                   public oxa::object::Ifaces<ICipher, ICipherConstruct> {
 public:
  explicit CipherImpl(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}

  oxa::result_t Construct(IKey* key, int32_t algorithm, int32_t mode, int32_t padding,
                          int32_t operation) noexcept override {
    key_.reset(key);
    algorithm_ = algorithm;
    mode_ = mode;
    padding_ = padding;
    operation_ = operation;
    return oxa::kOk;
  }
  // No initialisation vector is taken, since only RSA is processed.
  oxa::result_t SetInitVector(const uint8_t*, uint32_t) noexcept override {
    return oxa::kErrNotSupported;
  }
  // Always zero: Process finishes its work within each call and keeps nothing back.
  oxa::result_t GetPendingSize(uint32_t* out) noexcept override {
    if (out == nullptr) return oxa::kErrInvalidArgument;
    *out = 0;
    return oxa::kOk;
  }

  // RSAWrapperException from the RSA step leaves unchanged.
  oxa::result_t Process(const uint8_t* data, uint32_t size, bool append,
                        oxa::types::byte_vector_t* out) override {
    if (out == nullptr || (data == nullptr && size != 0)) return oxa::kErrInvalidArgument;
    // Cleared before any check, so a failed call with append false leaves `out` empty.
    if (!append) out->clear();
    if (algorithm_ != kAlgorithmRsa) return oxa::kErrNotImplemented;
    oxa::intrusive_ptr<IKeyData> keyData;
    // A null key gives kErrInterfaceNotSupported here, as does a key that lacks IKeyData; it is
    // checked before keyData is used.
    const oxa::result_t r =
        key_ ? key_->QueryInterface(IKeyData::kIid, keyData.Ref()) : oxa::kErrInterfaceNotSupported;
    OXA_CHECK_RESULT(r);
    std::vector<uint8_t> pem;
    OXA_CHECK_RESULT(keyData->GetKeyData(&pem));
    int padding = 0;
    // Only the provider's none and PKCS#1 paddings map to OpenSSL values; any other padding is
    // refused before the key is loaded.
    if (padding_ == kPaddingNone) {
      padding = RSA_NO_PADDING;
    } else if (padding_ == kPaddingPkcs1) {
      padding = RSA_PKCS1_PADDING;
    } else {
      return oxa::kErrNotImplemented;
    }
    const char* text = reinterpret_cast<const char*>(pem.data());
    RSAWrapper::Bytes result;
    // Encryption loads the stored PEM as a public key, decryption as a private key.
    if (operation_ == kOperationEncrypt) {
      RSAWrapper::PublicEncrypt(text, pem.size(), data, size, padding, &result);
    } else if (operation_ == kOperationDecrypt) {
      RSAWrapper::PrivateDecrypt(text, pem.size(), data, size, padding, &result);
    } else {
      return oxa::kErrNotSupported;
    }
    // An empty RSA result is reported as kErrNotSupported and nothing is appended.
    if (result.empty()) return oxa::kErrNotSupported;
    // With append true the result follows whatever `out` already held.
    out->append(result.data(), static_cast<uint32_t>(result.size()));
    return oxa::kOk;
  }

 protected:
  ~CipherImpl() = default;

 private:
  oxa::intrusive_ptr<IKey> key_;
  int32_t algorithm_ = 0;
  int32_t mode_ = 0;
  int32_t padding_ = 0;
  int32_t operation_ = 0;
};

// Stores algorithm, mode and padding; each CreateCipher makes a new cipher from them plus the
// operation and key of that call.
class CipherFactoryImpl : public oxa::ObjectRootEx<Strategy>,
                          public oxa::object::Ifaces<ICipherFactory, ICipherFactoryConstruct> {
 public:
  explicit CipherFactoryImpl(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}

  oxa::result_t Construct(int32_t algorithm, int32_t mode, int32_t padding) noexcept override {
    algorithm_ = algorithm;
    mode_ = mode;
    padding_ = padding;
    return oxa::kOk;
  }
  // A null key is accepted here; it surfaces only when Process runs.
  oxa::result_t CreateCipher(int32_t operation, IKey* key, ICipher** out) noexcept override {
    return Make<CipherImpl>(GetServiceLocator(), out, [&](CipherImpl* cipher) {
      return cipher->Construct(key, algorithm_, mode_, padding_, operation);
    });
  }

 protected:
  ~CipherFactoryImpl() = default;

 private:
  int32_t algorithm_ = 0;
  int32_t mode_ = 0;
  int32_t padding_ = 0;
};

// Its factories only store parameters; the algorithm is checked first in CipherImpl::Process,
// against kAlgorithmRsa.
class CryptoProviderImpl : public oxa::ObjectRootEx<Strategy>,
                           public oxa::object::Ifaces<ICryptoProvider> {
 public:
  explicit CryptoProviderImpl(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}

  oxa::result_t CreateCipherFactory(int32_t algorithm, int32_t mode, int32_t padding,
                                    ICipherFactory** out) noexcept override {
    return Make<CipherFactoryImpl>(GetServiceLocator(), out, [&](CipherFactoryImpl* factory) {
      return factory->Construct(algorithm, mode, padding);
    });
  }
  oxa::result_t CreateKeyFactory(int32_t algorithm, IKeyFactory** out) noexcept override {
    return Make<KeyFactoryImpl>(GetServiceLocator(), out, [&](KeyFactoryImpl* factory) {
      factory->Set(algorithm);
      return oxa::kOk;
    });
  }

 protected:
  ~CryptoProviderImpl() = default;
};

}  // namespace

// The locator given here is the one every key, factory and cipher later takes from
// GetServiceLocator.
oxa::result_t CreateCryptoProvider(oxa::IServiceLocator* locator, ICryptoProvider** out) noexcept {
  return Make<CryptoProviderImpl>(locator, out, [](CryptoProviderImpl*) { return oxa::kOk; });
}

}  // namespace zemsdk
