/*
 * Encrypts and decrypts with RSA keys given as in-memory PEM text, converts a public-key blob read
 * by b2i_PublicKey_bio into PEM, and reports a public key's size. Every PEM key passes through
 * LoadRsa, which drops keys that are not RSA or fail IsSoundRsa. Prepare then builds the padded
 * encrypt or decrypt context. Failures throw RSAWrapperException through Fail, and Owned frees
 * each OpenSSL object when it leaves scope.
 */
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

#include "zemsdk/config/crypto_provider.h"

namespace zemsdk {
namespace RSAWrapper {

namespace {

// The overload is picked by pointer type, so one Owned alias serves all four OpenSSL types.
struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Takes the oldest queued OpenSSL error, then clears the queue so a later failure does not report
// a stale entry.
[[noreturn]] void Fail(const char* message) {
  char text[256] = {0};
  ERR_error_string_n(ERR_get_error(), text, sizeof(text));
  ERR_clear_error();
  throw RSAWrapperException(std::string(message) + " " + text + "\n");
}

Owned<BIO> ReadBuffer(const void* data, size_t length) {
  // BIO_new_mem_buf takes an int length, so larger buffers give null, which every caller treats as
  // failure.
  if (length > static_cast<size_t>(INT32_MAX)) return nullptr;
  return Owned<BIO>(BIO_new_mem_buf(data, static_cast<int>(length)));
}

// The smallest modulus the update identity keys use.
constexpr int kMinModulusBits = 1024;

// Exponent 1 "encrypts" to the padded plaintext itself and 0 to a constant, and both
// report success: such keys, even exponents and short moduli are refused.
bool IsSoundRsa(const EVP_PKEY* key) {
  // A 512-bit key, for example, is refused here before its exponent is read.
  if (EVP_PKEY_get_bits(key) < kMinModulusBits) return false;
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &raw) != 1) return false;
  const Owned<BIGNUM> e(raw);
  // Oddness rules out 0 and every even exponent, and BN_is_one rules out 1; 3 and 65537 pass.
  return BN_is_odd(e.get()) && !BN_is_one(e.get());
}

// An RSA key read by `read` from the PEM text; null when it does not load or is weak.
template <class Read>
Owned<EVP_PKEY> LoadRsa(const char* pem, size_t pem_length, Read read) {
  Owned<BIO> bio = ReadBuffer(pem, pem_length);
  if (!bio) return nullptr;
  Owned<EVP_PKEY> key(read(bio.get()));
  // A key of another type, such as EC, is dropped even though its PEM parsed.
  if (key && (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || !IsSoundRsa(key.get()))) {
    key.reset();
  }
  return key;
}

Owned<EVP_PKEY> LoadPublic(const char* pem, size_t pem_length) {
  return LoadRsa(pem, pem_length,
                 [](BIO* bio) { return PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr); });
}

// A context of `key` prepared by `init` with the padding; null on failure.
Owned<EVP_PKEY_CTX> Prepare(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*), int padding) {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1) {
    return nullptr;
  }
  return ctx;
}

}  // namespace

void PublicEncrypt(const char* pem, size_t pem_length, const uint8_t* data, size_t length,
                   int padding, Bytes* out) {
  Owned<EVP_PKEY> key = LoadPublic(pem, pem_length);
  if (!key) Fail("Failed to create RSA key:");
  // This is the modulus size in bytes, for example 256 for a 2048-bit key; ciphertext always has
  // this length.
  const size_t modulus = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
  // This checks only the raw length; EVP_PKEY_encrypt refuses input that leaves no room for the
  // padding.
  if (modulus < length) Fail("Failed to encrypt: data length can'be more then public key length");
  out->assign(modulus, 0);
  size_t written = modulus;
  Owned<EVP_PKEY_CTX> ctx = Prepare(key.get(), &EVP_PKEY_encrypt_init, padding);
  // Any output shorter than the full modulus is treated as a failure.
  if (!ctx || EVP_PKEY_encrypt(ctx.get(), out->data(), &written, data, length) != 1 ||
      written != modulus) {
    Fail("Failed to encrypt data with public key:");
  }
}

void PrivateDecrypt(const char* pem, size_t pem_length, const uint8_t* data, size_t length,
                    int padding, Bytes* out) {
  Owned<EVP_PKEY> key = LoadRsa(pem, pem_length, [](BIO* bio) {
    return PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  });
  if (!key) Fail("Failed to create RSA key:");
  // The modulus size bounds any plaintext, and the buffer is shrunk to the bytes actually written
  // at the end.
  out->assign(static_cast<size_t>(EVP_PKEY_get_size(key.get())), 0);
  size_t written = out->size();
  Owned<EVP_PKEY_CTX> ctx = Prepare(key.get(), &EVP_PKEY_decrypt_init, padding);
  if (!ctx || EVP_PKEY_decrypt(ctx.get(), out->data(), &written, data, length) != 1 ||
      written < 1) {
    Fail("Failed to decrypt data with private key:");
  }
  out->resize(written);
}

void ConvertPublicKeyBlobToPem(const uint8_t* blob, size_t length, Bytes* out) {
  Owned<BIO> in = ReadBuffer(blob, length);
  if (!in) Fail("Failed to create BIO for key");
  Owned<EVP_PKEY> key(b2i_PublicKey_bio(in.get()));
  if (!key) Fail("Failed to convert key to PEM");
  // The blob may carry a non-RSA key, and only RSA is accepted.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) Fail("Failed to extract PEM key");
  Owned<BIO> pem(BIO_new(BIO_s_mem()));
  if (!pem || PEM_write_bio_PUBKEY(pem.get(), key.get()) != 1)
    Fail("Failed to write PEM key to BIO");
  char* text = nullptr;
  // text points into the BIO's own buffer, so it is copied into out before pem frees it.
  const long size = BIO_get_mem_data(pem.get(), &text);
  out->assign(text, text + (size > 0 ? size : 0));
}

int GetPublicKeySize(const char* pem, size_t pem_length) {
  Owned<EVP_PKEY> key = LoadPublic(pem, pem_length);
  // Clears any error a failed load queued; the caller gets -1 instead of an exception.
  ERR_clear_error();
  return key ? EVP_PKEY_get_size(key.get()) : -1;
}

}  // namespace RSAWrapper
}  // namespace zemsdk
