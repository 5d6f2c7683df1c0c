/*
 * Implements the crypto provider over OpenSSL: in-place AES-256-CBC encryption and decryption,
 * SHA-256, random bytes, HMAC-SHA-256, and PBKDF2 using this object as its HMAC. Algorithms are
 * fetched once into function-local statics. Encrypt and TryDecrypt get their context from
 * ContextFor, which tries the key's mutex without blocking and reuses or creates the per-direction
 * context cached in the key's derived-state slot. On contention or failure, ContextFor falls back
 * to a private context that the caller's unique_ptr frees. Both HMAC entry points end in
 * CalculateHmacByPlainTextKey.
 */
#include "hux/crypto/crypto_openssl.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>

#include "hux/crypto/crypto_key.h"
#include "hux/crypto/pbkdf2.h"

namespace hux {
namespace crypto {
namespace {

// AES block size. IVs must be at least this long, and CBC output is always a multiple of it.
constexpr std::size_t kBlockSize = 16;
// Stack room for a MAC result. EVP_MAC_final is told this size, so a longer result fails instead
// of overflowing.
constexpr std::size_t kMaxDigestSize = 128;

// Algorithms are fetched once per process: OpenSSL 3 would otherwise look the
// implementation up again in every call, which dominates per-page costs. The
// fetched objects are immutable and shared by all threads.
const EVP_CIPHER* Aes256Cbc() {
  // Static initialisation runs once even when first calls are concurrent. A failed fetch stays
  // null for the rest of the process, and each user checks for null.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "aes-256-cbc", nullptr);
  return cipher;
}

const EVP_MD* Sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

EVP_MAC* Hmac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// These deleters let unique_ptr free OpenSSL contexts on every exit path, including throws.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

// Only the allocation is checked here; setup is left to CreateEvpCipherCtx, whose message text
// this reuses.
CipherCtx NewCipherCtx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw HuxCryptoException("CryptoOpenSSL::CreateEvpCipherCtx() failed");
  return ctx;
}

// Same check as GetCryptoKeyBuffer, but returns the whole key object, because the cached contexts
// live on it.
const CryptoKey256& KeyObject(const std::shared_ptr<IKey>& key) {
  const auto* k = dynamic_cast<const CryptoKey256*>(key.get());
  if (k == nullptr) throw HuxCryptoException("GetCryptoKeyBuffer() bad cast");
  return *k;
}

// One encrypting and one decrypting context per key, set up with its key
// schedule. OpenSSL wipes the schedule when a context is freed, with the key.
struct KeyContexts : CryptoKey256::DerivedState {
  // Indexed by direction, 0 to decrypt and 1 to encrypt, matching the enc flag of
  // EVP_CipherInit_ex.
  CipherCtx contexts[2];
};

// A context of `direction` for key, ready for a new message under iv: the
// key's own when it is free (only the IV is set again), else a new one in
// `own`. The returned lock keeps the key's context for the caller.
EVP_CIPHER_CTX* ContextFor(const CryptoKey256& key, int direction, const uint8_t* iv,
                           std::unique_lock<std::mutex>& lock, CipherCtx& own) {
  // try_to_lock never blocks. When two threads use one key at once, the second builds a fresh
  // context instead of waiting.
  lock = std::unique_lock<std::mutex>(key.DerivedStateMutex(), std::try_to_lock);
  if (lock.owns_lock()) {
    std::unique_ptr<CryptoKey256::DerivedState>& slot = key.DerivedStateSlot();
    // The derived state is created lazily on the first cipher call under this key.
    if (!slot) slot = std::make_unique<KeyContexts>();
    // The slot may hold another provider's state type. Then the cast yields null, the slot is left
    // as it is, and this call uses its own context.
    auto* state = dynamic_cast<KeyContexts*>(slot.get());
    if (state != nullptr) {
      CipherCtx& ctx = state->contexts[direction];
      // On the first use of this direction, the context is fully set up with key and IV and then
      // stored, so later calls only reset the IV.
      if (!ctx) {
        CipherCtx fresh = NewCipherCtx();
        CryptoOpenSSL::CreateEvpCipherCtx(direction, key.Bytes().data(), iv, fresh.get());
        ctx = std::move(fresh);
        return ctx.get();
      }
      // Passing no cipher and no key restarts a message under the new IV while keeping the
      // expanded key.
      if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv, direction) == 1) return ctx.get();
      // A context that fails to restart is dropped so a later caller rebuilds it. This call falls
      // through to a private one.
      ctx.reset();
    }
    // Released before building a private context, so other callers can still use the key's
    // contexts meanwhile.
    lock.unlock();
  }
  // The private context lives in the caller's own and is freed when that leaves scope.
  own = NewCipherCtx();
  CryptoOpenSSL::CreateEvpCipherCtx(direction, key.Bytes().data(), iv, own.get());
  return own.get();
}

}  // namespace

// The result is discarded; every later OpenSSL call has its own result checked.
CryptoOpenSSL::CryptoOpenSSL() {
  static_cast<void>(
      OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr));
}

void CryptoOpenSSL::CreateEvpCipherCtx(int direction, const uint8_t* key, const uint8_t* iv,
                                       EVP_CIPHER_CTX* ctx) {
  const EVP_CIPHER* cipher = Aes256Cbc();
  if (cipher == nullptr || ctx == nullptr || key == nullptr || iv == nullptr)
    throw HuxCryptoException("CryptoOpenSSL::CreateEvpCipherCtx() failed");
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, direction) != 1)
    throw HuxCryptoException("CryptoOpenSSL::CreateEvpCipherCtx() failed");
  // The second step passes no cipher: with one, OpenSSL 3 resets the context
  // (dropping the padding switch) and builds a new one.
  if (EVP_CIPHER_CTX_set_padding(ctx, 1) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key, iv, direction) != 1) {
    // Reset so the caller's context is not left half set up, with a cipher but no key.
    EVP_CIPHER_CTX_reset(ctx);
    throw HuxCryptoException("CryptoOpenSSL::CreateEvpCipherCtx() failed");
  }
}

void CryptoOpenSSL::Encrypt(const std::shared_ptr<IKey>& key, const Buffer& iv,
                            Buffer& data) const {
  const CryptoKey256& keyObject = KeyObject(key);
  // PKCS#7 adds up to one block, so the output length must still fit the int that OpenSSL takes.
  // For example, INT_MAX-16 input bytes end at exactly INT_MAX.
  if (iv.size() < kBlockSize || data.size() > static_cast<std::size_t>(INT_MAX) - kBlockSize)
    throw HuxCryptoException("CryptoOpenSSL::CreateEvpCipherCtx() failed");
  // Declared before own, so the key's context stays locked until the function returns, including
  // when it throws.
  std::unique_lock<std::mutex> lock;
  CipherCtx own;
  EVP_CIPHER_CTX* ctx = ContextFor(keyObject, 1, iv.data(), lock, own);

  const int plainLength = static_cast<int>(data.size());
  // Room for the padding block. For example, 20 bytes of plaintext make a 36-byte buffer that ends
  // as 32 bytes of ciphertext.
  data.resize(data.size() + kBlockSize);
  int updated = 0;
  int finalized = 0;
  // In and out are the same pointer, an exact overlap that EVP accepts.
  if (EVP_CipherUpdate(ctx, data.data(), &updated, data.data(), plainLength) != 1 ||
      EVP_CipherFinal_ex(ctx, data.data() + updated, &finalized) != 1) {
    throw HuxCryptoException("CryptoOpenSSL::Encrypt() failed");
  }
  // Cut to the bytes actually written. For a 20-byte plaintext, updated is 16 and finalized is 16,
  // giving 32.
  data.resize(static_cast<std::size_t>(updated) + static_cast<std::size_t>(finalized));
}

bool CryptoOpenSSL::TryDecrypt(const std::shared_ptr<IKey>& key, const Buffer& iv,
                               Buffer& data) const {
  const CryptoKey256& keyObject = KeyObject(key);
  if (iv.size() < kBlockSize) throw HuxCryptoException("CryptoOpenSSL::CreateEvpCipherCtx() failed");
  // No ciphertext of padded CBC is empty or off the block grid.
  if (data.empty() || data.size() % kBlockSize != 0 ||
      data.size() > static_cast<std::size_t>(INT_MAX)) {
    // data is left untouched on this path.
    return false;
  }
  std::unique_lock<std::mutex> lock;
  CipherCtx own;
  EVP_CIPHER_CTX* ctx = ContextFor(keyObject, 0, iv.data(), lock, own);
  int updated = 0;
  int finalized = 0;
  const bool ok =
      EVP_CipherUpdate(ctx, data.data(), &updated, data.data(), static_cast<int>(data.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, data.data() + updated, &finalized) == 1;
  if (!ok) return false;
  // Padding is removed here. For example, 32 bytes of ciphertext holding 20 of plaintext give
  // updated 16 and finalized 4.
  data.resize(static_cast<std::size_t>(updated) + static_cast<std::size_t>(finalized));
  return true;
}

Buffer CryptoOpenSSL::Random(std::size_t n) const {
  // Zero-filled first. For n = 0 no random call is made, and an empty buffer comes back.
  Buffer out(n, 0);
  if (n > static_cast<std::size_t>(INT_MAX)) throw HuxCryptoException("CryptoOpenSSL::Random() failed");
  if (n != 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1)
    throw HuxCryptoException("CryptoOpenSSL::Random() failed");
  return out;
}

Buffer CryptoOpenSSL::Hash(const Buffer& data) const {
  // SHA-256 output is 32 bytes, and a result of any other length is treated as failure below.
  Buffer out(32, 0);
  MdCtx ctx(EVP_MD_CTX_new());
  unsigned int len = 0;
  // Sha256() is checked for null before EVP_DigestInit_ex receives it.
  if (!ctx || Sha256() == nullptr || EVP_DigestInit_ex(ctx.get(), Sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != 32) {
    throw HuxCryptoException("CryptoOpenSSL::Hash() failed");
  }
  return out;
}

Buffer CryptoOpenSSL::CalculateHmacByPlainTextKey(const Buffer& key, const Buffer& data) const {
  static const char kFailed[] = "CryptoOpenSSL::CalculateHmacByPlainTextKey() failed";
  // HMAC refuses to start without key bytes.
  if (key.empty() || Hmac() == nullptr) throw HuxCryptoException(kFailed);
  MacCtx ctx(EVP_MAC_CTX_new(Hmac()));
  if (!ctx) throw HuxCryptoException(kFailed);
  // A non-const array, because OSSL_PARAM_construct_utf8_string takes a char*. The size 0 lets
  // OpenSSL measure the string itself.
  char digestName[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_end()};
  // The MAC goes into a stack array so it can be wiped on every path. Only the digestLength bytes
  // used are copied into the Buffer.
  uint8_t digest[kMaxDigestSize];
  std::size_t digestLength = 0;
  const bool ok = EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx.get(), data.data(), data.size()) == 1 &&
                  EVP_MAC_final(ctx.get(), digest, &digestLength, sizeof(digest)) == 1;
  // digestLength is checked again before the copy below takes its size from it.
  if (!ok || digestLength > sizeof(digest)) {
    SecureWipe(digest, sizeof(digest));
    throw HuxCryptoException(kFailed);
  }
  Buffer out(digest, digest + digestLength);
  SecureWipe(digest, sizeof(digest));
  return out;
}

Buffer CryptoOpenSSL::CalculateHmac(const std::shared_ptr<IKey>& key, const Buffer& data) const {
  // A key that is not a CryptoKey256 throws before any HMAC work starts.
  return CalculateHmacByPlainTextKey(GetCryptoKeyBuffer(key), data);
}

std::shared_ptr<IKey> CryptoOpenSSL::DeriveKey(const std::string& password, const Buffer& salt,
                                               uint32_t rounds) const {
  // The password's chars become raw bytes, with no encoding change and no terminator.
  Buffer passwordBytes(password.begin(), password.end());
  // Throws std::bad_weak_ptr unless this object has a shared owner. The pointer keeps the object
  // alive for the whole derivation.
  std::shared_ptr<const IHashedMessageAuthenticationCode> prf = shared_from_this();
  // 32 bytes is one SHA-256 block, so PBKDF2 computes only T_1 here.
  Buffer derived = GetPbkdf2Key(prf, passwordBytes, salt, rounds, 32);
  return std::make_shared<CryptoKey256>(derived);
}

std::shared_ptr<CryptoOpenSSL> GetCryptoOpenSSLInstance() {
  // Created on the first call, and the static initialisation runs once even under concurrent first
  // calls. Every later call returns the same object.
  static std::shared_ptr<CryptoOpenSSL> instance = std::make_shared<CryptoOpenSSL>();
  return instance;
}

// All three getters return that one instance, viewed through different interfaces.
std::shared_ptr<ICrypto> GetCrypto() { return GetCryptoOpenSSLInstance(); }

std::shared_ptr<IPasswordBasedCrypto> GetPasswordBasedCrypto() {
  return GetCryptoOpenSSLInstance();
}

std::shared_ptr<IHashedMessageAuthenticationCode> GetHashedMessageAuthenticationCode() {
  return GetCryptoOpenSSLInstance();
}

}  // namespace crypto
}  // namespace hux
