/*
 * Wraps OpenSSL for SHA-256 signature checks against a PEM public key, MD5 hex digests and strict
 * base64. Verification is split into BeginVerify, which yields a caller-owned digest context, and
 * FinishVerify, which decodes the base64 signature; VerifySignature runs both over a whole stream,
 * SignatureVerifier over chunks the caller feeds. InitCryptoLibrary and ShutdownCryptoLibrary
 * create and free the shared mutex, whose presence marks the library as set up.
 */
#include "zemsdk/utils/crypto.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <pthread.h>

#include <memory>
#include <stdexcept>

namespace zemsdk {
namespace utils {
namespace {

// Non-null between InitCryptoLibrary and ShutdownCryptoLibrary; a repeated Init or Shutdown
// returns at once.
pthread_mutex_t* g_crypto_mutex = nullptr;

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

KeyPtr LoadPublicKey(const char* pem) {
  if (!pem) return nullptr;
  // The -1 length makes OpenSSL take the text up to its terminating NUL; the result is null for a
  // null or unparsable key.
  BioPtr bio(BIO_new_mem_buf(pem, -1));
  if (!bio) return nullptr;
  return KeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

EVP_MD_CTX* BeginVerify(const char* pem) {
  KeyPtr key = LoadPublicKey(pem);
  if (!key) return nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return nullptr;
  if (EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }
  return ctx;  // the context keeps its own reference to the key
}

bool FinishVerify(EVP_MD_CTX* ctx, const std::string& signature_base64) {
  std::string signature = Base64Decode(signature_base64);
  // A signature that fails the strict decoding is refused before OpenSSL sees it.
  if (signature.empty()) return false;
  return EVP_DigestVerifyFinal(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                               signature.size()) == 1;
}

}  // namespace

void InitCryptoLibrary() {
  if (g_crypto_mutex) return;
  auto* mutex = new pthread_mutex_t;
  pthread_mutex_init(mutex, nullptr);
  g_crypto_mutex = mutex;
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

void ShutdownCryptoLibrary() {
  if (!g_crypto_mutex) return;
  pthread_mutex_destroy(g_crypto_mutex);
  delete g_crypto_mutex;
  g_crypto_mutex = nullptr;
}

std::string Md5Hex(const std::string& bytes) {
  auto digest = std::make_unique<unsigned char[]>(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.get(), &length, EVP_md5(), nullptr) != 1) {
    return std::string();
  }
  // Two lowercase hex digits per digest byte, high nibble first: the 16 MD5 bytes give 32
  // characters; empty when hashing fails.
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xF]);
  }
  return text;
}

std::string Base64Encode(const std::string& bytes) {
  if (bytes.empty()) return std::string();
  BioPtr b64(BIO_new(BIO_f_base64()));
  BIO* mem = BIO_new(BIO_s_mem());
  // Before BIO_push, mem is not yet owned by b64, so it is freed here by hand; BIO_free ignores
  // null.
  if (!b64 || !mem) {
    BIO_free(mem);
    return std::string();
  }
  BIO_set_flags(b64.get(), BIO_FLAGS_BASE64_NO_NL);
  BIO_push(b64.get(), mem);
  if (BIO_write(b64.get(), bytes.data(), static_cast<int>(bytes.size())) !=
          static_cast<int>(bytes.size()) ||
      BIO_flush(b64.get()) != 1) {
    return std::string();
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(mem, &data);
  // The text is copied out of mem's buffer before b64's deleter frees the whole chain on return.
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

size_t Base64DecodedLength(const std::string& text) {
  // Three bytes per four characters, less one per trailing '=': "TWE=" gives 3 - 1 = 2, "TQ=="
  // gives 1.
  size_t length = text.size() * 3 / 4;
  size_t n = text.size();
  if (n >= 1 && text[n - 1] == '=') {
    --length;
    if (n >= 2 && text[n - 2] == '=') --length;
  }
  return length;
}

std::string Base64Decode(const std::string& text) {
  // OpenSSL's filter skips characters outside the alphabet silently; a text
  // with any of them (or a broken length) is refused instead of decoding to
  // something shorter.
  if (text.empty() || text.size() % 4 != 0) return std::string();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/';
    // '=' is allowed only in the last two places, and in the second-last only when another '='
    // follows: "TQ==" passes, "T=Q=" is refused.
    bool pad = c == '=' && i + 2 >= text.size() &&
               (i + 1 == text.size() || text[i + 1] == '=');
    if (!alpha && !pad) return std::string();
  }
  size_t expected = Base64DecodedLength(text);
  std::string out(expected, '\0');
  BioPtr b64(BIO_new(BIO_f_base64()));
  BIO* mem = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!b64 || !mem) {
    BIO_free(mem);
    return std::string();
  }
  BIO_set_flags(b64.get(), BIO_FLAGS_BASE64_NO_NL);
  BIO_push(b64.get(), mem);
  int n = expected ? BIO_read(b64.get(), &out[0], static_cast<int>(expected)) : 0;
  if (n < 0 || static_cast<size_t>(n) != expected) return std::string();
  return out;
}

bool VerifySignature(const std::string& signature_base64, std::istream& stream,
                     const char* pem_public_key) {
  EVP_MD_CTX* ctx = BeginVerify(pem_public_key);
  if (!ctx) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> guard(ctx, EVP_MD_CTX_free);
  // Hashes from the current position to the end of the stream in 1024-byte chunks, the last
  // partial chunk counted through gcount. Both exits clear the error flags and seek back to this
  // position, so the caller can read the same data again.
  std::streampos start = stream.tellg();
  char chunk[1024];
  while (stream.good()) {
    stream.read(chunk, sizeof(chunk));
    std::streamsize got = stream.gcount();
    if (got > 0 && EVP_DigestVerifyUpdate(ctx, chunk, static_cast<size_t>(got)) != 1) {
      stream.clear();
      stream.seekg(start);
      return false;
    }
  }
  stream.clear();
  stream.seekg(start);
  return FinishVerify(ctx, signature_base64);
}

SignatureVerifier::~SignatureVerifier() { Reset(); }

void SignatureVerifier::Reset() {
  if (context_) EVP_MD_CTX_free(context_);
  context_ = nullptr;
  pending_ = false;
}

bool SignatureVerifier::Begin(const char* pem_public_key) {
  Reset();
  context_ = BeginVerify(pem_public_key);
  pending_ = context_ != nullptr;
  return pending_;
}

bool SignatureVerifier::Update(const void* bytes, size_t length) {
  if (length == 0) return true;
  return context_ && EVP_DigestVerifyUpdate(context_, bytes, length) == 1;
}

// Only a matching signature frees the context; after a failed check it stays until Reset, Begin or
// destruction.
bool SignatureVerifier::Finish(const char* signature_base64) {
  if (!signature_base64) throw std::logic_error("SignatureVerifier::Finish: null signature");
  if (!context_) return false;
  if (!FinishVerify(context_, signature_base64)) return false;
  Reset();
  return true;
}

}  // namespace utils
}  // namespace zemsdk
