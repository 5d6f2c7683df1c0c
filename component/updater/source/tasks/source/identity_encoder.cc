/*
 * Turns a client identity string into an RSA-encrypted, checksummed identity plus a separate check
 * string, using keys read from a key list file in the data folder. GetUpdaterClassObject hands out
 * one static factory, and its CreateInstance builds an IdentityEncoderImpl, which requires a
 * tracer, an environment and a crypto provider from the locator. Encoding decodes the identity,
 * appends a 4-byte timestamp and tries keys from largest to smallest until one encrypts. It then
 * prefixes an MD5-derived check and base64-encodes both results with a leading '@'. Failures
 * inside the public methods surface as result codes, not exceptions.
 */
#include "updater/tasks/identity_encoder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <vector>

#include "oxa/exceptions.h"
#include "oxa/intrusive_ptr.h"
#include "oxa/object/factory.h"
#include "oxa/system/environment.h"
#include "text_forms.h"
#include "updater/tasks/rollback_files.h"
#include "varno/base/md5.h"
#include "varno/base/nocase_string.h"
#include "varno/formats/index_diff.h"
#include "zemsdk/interfaces/crypto_services.h"

namespace updater {
namespace {

namespace enc = crypto_services::encryption;

constexpr int32_t kCipherModeNone = 0;
constexpr int32_t kKeyUsage = 3;
// Only the first 15 of the 16 MD5 bytes are kept. A multiple of 3 base64-encodes without padding,
// so the check text is always "@" plus exactly 20 characters.
constexpr size_t kCheckDigestBytes = 15;
// The distance from 1601-01-01 to the Unix epoch in 100 ns ticks, added to move a Unix-based count
// onto the 1601 base.
constexpr int64_t kUnixEpochIn1601Ticks = 116444736000000000LL;

void ThrowIfFailed(oxa::result_t r) {
  if (oxa::Failed(r)) throw oxa::SystemException(__FILE__, __LINE__, r);
}

// Throws on a failed lookup and also on a successful one that still returns no object.
template <class I>
oxa::intrusive_ptr<I> Require(oxa::IServiceLocator* locator) {
  oxa::intrusive_ptr<I> out;
  ThrowIfFailed(locator->GetInterface(I::kIid, 0, out.Ref()));
  if (!out) throw oxa::SystemException(__FILE__, __LINE__, oxa::kErrInterfaceNotSupported);
  return out;
}

// Low 32 bits of the time in 100 ns ticks since 1601-01-01 UTC.
uint32_t CurrentTimeLowBits() {
  const auto since_unix =
      std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
          std::chrono::system_clock::now().time_since_epoch());
  // Only the low 32 bits survive, so the value wraps about every 429 seconds (2^32 × 100 ns).
  return static_cast<uint32_t>(static_cast<uint64_t>(since_unix.count() + kUnixEpochIn1601Ticks));
}

std::string CoreBase64(const std::vector<uint8_t>& bytes) {
  // Sized for the padded output, 4 characters per started group of 3 bytes: 5 bytes give 8
  // characters. It is trimmed to the length actually written.
  std::string text((bytes.size() + 2) / 3 * 4, '\0');
  size_t written = 0;
  if (!VARNO::Base64Encode(bytes.data(), bytes.size(), &text[0], text.size(), written, true)) {
    throw oxa::SystemException(__FILE__, __LINE__, oxa::kErrUnspecifiedError);
  }
  text.resize(written);
  return text;
}

// The identity string after its leading character; empty when it does not
// decode.
std::vector<uint8_t> DecodeIdentity(const uint8_t* identity, uint32_t size) {
  if (identity == nullptr || size < 1) return {};
  const char* text = reinterpret_cast<const char*>(identity) + 1;
  const size_t length = size - 1;
  // Base64 text must come in whole 4-character groups, and the buffer allows 3 bytes per group.
  // For "@" plus 8 characters this gives 6 bytes, reduced to what padding actually yields.
  if (length % 4 != 0) return {};
  std::vector<uint8_t> bytes(length / 4 * 3);
  size_t written = 0;
  if (!VARNO::Base64Decode(text, length, bytes.data(), bytes.size(), written)) return {};
  bytes.resize(written);
  return bytes;
}

class IdentityEncoderImpl
    : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
      public oxa::object::Ifaces<IUpdateClientIdentityStringEncoder2,
                                 IUpdateClientIdentityStringEncoderKeysFileVerifier> {
 public:
  // Construction throws if any service or either RSA factory cannot be obtained, so a built object
  // always holds all of them.
  explicit IdentityEncoderImpl(oxa::IServiceLocator* locator)
      : locator_(locator),
        tracer_(Require<oxa::ITracer>(locator)),
        environment_(Require<oxa::IEnvironment>(locator)),
        provider_(Require<crypto_services::ICryptoProvider>(locator)) {
    ThrowIfFailed(provider_->CreateKeyFactory(crypto_services::kAlgorithmRsa, keys_.Ref()));
    ThrowIfFailed(provider_->CreateCipherFactory(crypto_services::kAlgorithmRsa, kCipherModeNone,
                                                 crypto_services::kPaddingPkcs1, ciphers_.Ref()));
    if (!keys_ || !ciphers_) throw oxa::SystemException(__FILE__, __LINE__, oxa::kErrUnexpected);
  }

  // Exceptions from Encode, including key file errors, are traced and converted; a null `out` is
  // rejected before any work is done.
  oxa::result_t EncodeIdentityInfo(const uint8_t* identity, uint32_t size,
                                   EncodedIdentityInfo* out) noexcept override {
    try {
      if (out == nullptr) return oxa::kErrInvalidArgument;
      return Encode(identity, size, *out);
    } catch (...) {
      return Caught("EncodeIdentityInfo: ");
    }
  }

  // Succeeds when the key list file can be found and read; the keys themselves are discarded.
  oxa::result_t VerifyKeysFile() noexcept override {
    try {
      ReadKeys();
      return oxa::kOk;
    } catch (...) {
      return Caught("VerifyKeysFile: ");
    }
  }

 protected:
  ~IdentityEncoderImpl() = default;

 private:
  // Must be called from inside a catch block, because it converts the exception currently being
  // handled.
  oxa::result_t Caught(const char* operation) noexcept {
    static_cast<void>(oxa::TraceExceptionChain(tracer_.get(), operation));
    return oxa::CurrentExceptionToResultCode();
  }

  // The folder comes from kDataFolderVariable; when that expands to empty, the process's current
  // working directory is used instead. A failure to read the file, or getcwd, throws.
  facade::RsaKeyList ReadKeys() {
    oxa::types::u16string_t folder;
    ThrowIfFailed(environment_->ExpandEnvironmentVars(kDataFolderVariable, &folder));
    if (folder.empty()) {
      std::vector<char> cwd(PATH_MAX + 1);
      if (getcwd(cwd.data(), cwd.size()) == nullptr) {
        throw oxa::SystemException(__FILE__, __LINE__, oxa::ErrnoToResultCode(errno));
      }
      folder = detail::ToWideText(VARNO::NoCaseString(cwd.data()));
    }
    facade::RsaKeyList keys;
    ThrowIfFailed(ReadKeyListFile(locator_.get(), JoinPath(folder, kKeyListFileName), keys, true));
    return keys;
  }

  oxa::result_t Encode(const uint8_t* identity, uint32_t size, EncodedIdentityInfo& out) {
    facade::RsaKeyList list = ReadKeys();
    if (list.rsaKeys.empty()) return oxa::kErrNotFound;
    std::vector<const facade::RsaKey*> keys;
    for (const facade::RsaKey& key : list.rsaKeys) keys.push_back(&key);
    // Longest key blobs are tried first; the stable sort keeps file order among blobs of equal
    // size.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const facade::RsaKey* a, const facade::RsaKey* b) {
                       return a->key.size() > b->key.size();
                     });

    std::vector<uint8_t> plain = DecodeIdentity(identity, size);
    if (plain.empty()) return oxa::kErrUnspecifiedError;
    const uint32_t now = CurrentTimeLowBits();
    // The timestamp is appended least significant byte first after the decoded identity.
    for (int i = 0; i < 4; ++i) plain.push_back(static_cast<uint8_t>(now >> (8 * i)));

    std::vector<uint8_t> message;  // k, then the ciphertext
    // The first key that encrypts wins; the rest are not tried. If every key reports a failure,
    // message stays empty and kErrNotFound is returned.
    for (const facade::RsaKey* key : keys) {
      if (Encrypt(*key, plain, message)) break;
    }
    // The decoded identity and timestamp are overwritten with zeros once encryption is done.
    std::fill(plain.begin(), plain.end(), 0);
    if (message.empty()) return oxa::kErrNotFound;

    uint8_t digest[16];
    VARNO::CalculateMd5(message.data(), message.size(), digest);
    std::vector<uint8_t> check(digest, digest + kCheckDigestBytes);
    std::vector<uint8_t> whole(check);
    whole.insert(whole.end(), message.begin(), message.end());
    // Both outputs carry the '@' lead character that DecodeIdentity skips on input; the identity
    // text carries the check bytes ahead of the key number and ciphertext.
    const std::string identityText = "@" + CoreBase64(whole);
    const std::string checkText = "@" + CoreBase64(check);
    out.encodedIdentity.assign(identityText.data(), static_cast<uint32_t>(identityText.size()));
    out.identityCheck.assign(checkText.data(), static_cast<uint32_t>(checkText.size()));
    return out.encodedIdentity.empty() || out.identityCheck.empty() ? oxa::kErrUnspecifiedError
                                                                    : oxa::kOk;
  }

  // True with `message` = number byte + ciphertext; false when a step
  // reported a code (the next key is tried). Exceptions of the blob
  // conversion or the encryption end the whole operation.
  bool Encrypt(const facade::RsaKey& key, const std::vector<uint8_t>& plain,
               std::vector<uint8_t>& message) {
    oxa::intrusive_ptr<enc::IKey> made;
    if (oxa::Failed(keys_->CreateKey(key.key.data(), static_cast<uint32_t>(key.key.size()),
                                     crypto_services::kKeyFormatPublicKeyBlob, kKeyUsage,
                                     made.Ref())) ||
        !made) {
      return false;
    }
    oxa::intrusive_ptr<enc::ICipher> cipher;
    if (oxa::Failed(
            ciphers_->CreateCipher(crypto_services::kOperationEncrypt, made.get(), cipher.Ref())) ||
        !cipher) {
      return false;
    }
    oxa::types::byte_vector_t sealed;
    if (oxa::Failed(
            cipher->Process(plain.data(), static_cast<uint32_t>(plain.size()), false, &sealed))) {
      return false;
    }
    // The key's number is stored in a single byte ahead of the ciphertext, so only its low 8 bits
    // are kept.
    message.assign(1, static_cast<uint8_t>(key.number));
    message.insert(message.end(), sealed.begin(), sealed.end());
    return true;
  }

  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
  oxa::intrusive_ptr<oxa::ITracer> tracer_;
  oxa::intrusive_ptr<oxa::IEnvironment> environment_;
  oxa::intrusive_ptr<crypto_services::ICryptoProvider> provider_;
  oxa::intrusive_ptr<enc::IKeyFactory> keys_;
  oxa::intrusive_ptr<enc::ICipherFactory> ciphers_;
};

// One static object: references only hold the module's object count.
class EncoderClassObject final : public oxa::IObjectFactory {
 public:
  // Reference counting delegates to the module lock, so holding this factory keeps the module
  // loaded; the object is never freed.
  uint32_t AddRef() noexcept override { return static_cast<uint32_t>(oxa::ObjectModuleLock()); }
  uint32_t Release() noexcept override { return static_cast<uint32_t>(oxa::ObjectModuleUnlock()); }
  oxa::result_t QueryInterface(oxa::iid_t, void** out) noexcept override {
    if (out != nullptr) *out = nullptr;
    return oxa::kErrNotImplemented;
  }
  // The new encoder starts with one reference, which HandOut passes to the caller under the
  // requested interface. A constructor exception is traced and returned as a code.
  oxa::result_t CreateInstance(oxa::IServiceLocator* locator, oxa::iid_t iid,
                               void** out) noexcept override {
    if (out == nullptr) return oxa::kErrInvalidArgument;
    *out = nullptr;
    if (locator == nullptr) return oxa::kErrInvalidArgument;
    oxa::Object<IdentityEncoderImpl>* encoder = nullptr;
    try {
      encoder = new oxa::Object<IdentityEncoderImpl>(locator);
    } catch (...) {
      return oxa::detail::TraceConstructionFailure(locator, oxa::kObjectConstructionFailedText);
    }
    encoder->InitRefCount(1);
    return oxa::detail::HandOut(encoder, iid, out);
  }
};

}  // namespace

// Answers only kClsidUpdateClientIdentityStringEncoder and adds one module reference per factory
// handed out; any other class id gets kErrNotImplemented with `out` cleared.
oxa::result_t GetUpdaterClassObject(oxa::clsid_t clsid, oxa::IObjectFactory** out) noexcept {
  static EncoderClassObject factory;
  if (out == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  if (clsid != kClsidUpdateClientIdentityStringEncoder) return oxa::kErrNotImplemented;
  factory.AddRef();
  *out = &factory;
  return oxa::kOk;
}

}  // namespace updater
