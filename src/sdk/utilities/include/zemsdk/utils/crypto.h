// OpenSSL-backed helpers: Base64, MD5 text digests, signature checks.
#pragma once

#include <openssl/types.h>

#include <istream>
#include <string>

namespace zemsdk {
namespace utils {

// Once per process; later calls do nothing. Call before other threads use OpenSSL.
void InitCryptoLibrary();
void ShutdownCryptoLibrary();

// 32 lower-case hexadecimal digits.
std::string Md5Hex(const std::string& bytes);

// Standard alphabet, padding, no line breaks. Empty on failure or empty input.
std::string Base64Encode(const std::string& bytes);
// Empty on failure (including any character outside the alphabet).
std::string Base64Decode(const std::string& text);
size_t Base64DecodedLength(const std::string& text);

// True when the Base64 SHA-256 signature matches the rest of `stream` under
// the PEM public key; the stream is left at the position it had.
bool VerifySignature(const std::string& signature_base64, std::istream& stream,
                     const char* pem_public_key);

// Incremental SHA-256 signature verification.
// Not thread-safe; one verification at a time.
class SignatureVerifier {
 public:
  SignatureVerifier() = default;
  ~SignatureVerifier();
  SignatureVerifier(const SignatureVerifier&) = delete;
  SignatureVerifier& operator=(const SignatureVerifier&) = delete;

  bool Begin(const char* pem_public_key);
  bool Update(const void* bytes, size_t length);
  // REQUIRES: signature_base64 != nullptr (std::logic_error otherwise).
  bool Finish(const char* signature_base64);
  bool pending() const { return pending_; }

 private:
  void Reset();
  bool pending_ = false;
  EVP_MD_CTX* context_ = nullptr;
};

}  // namespace utils
}  // namespace zemsdk
