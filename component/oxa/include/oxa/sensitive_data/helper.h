// Sensitive data: ciphertexts, their decrypted form as a wiping string, and
// the value that holds either.
// Not synchronised; the crypto object is as thread-safe as it says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <variant>
#include <vector>

#include "oxa/object.h"
#include "oxa/sensitive_data/secure_string.h"
#include "oxa/types/vector.h"

namespace oxa {
namespace sensitive_data {

// A std allocator that wipes every block before it goes back to the heap.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    SecureWipe(p, n);
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) noexcept { return true; }
  friend bool operator!=(const WipingAllocator&, const WipingAllocator&) noexcept { return false; }
};

// Plaintext bytes; wiped when released.
using SecureBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

using Ciphertext = types::vector_t<unsigned char>;

// The updater's crypto object as far as decryption goes.
class ICryptoObject : public IObject {
 public:
  [[nodiscard]] virtual result_t Encrypt(const uint8_t* first, const uint8_t* last, SecureBytes* out) = 0;
  // A negative code means failure; `*out` is then not used.
  [[nodiscard]] virtual result_t Decrypt(const uint8_t* first, const uint8_t* last, SecureBytes* out) = 0;

 protected:
  ~ICryptoObject() = default;
};

// Decrypts `ciphertext` and reads the plaintext as UTF-16 units (a last
// unit 0 is dropped). A failed decryption throws
// oxa::CheckResultFailedException with the crypto object's code.
// REQUIRES: crypto != nullptr.
SecureU16String DecryptAsString(ICryptoObject* crypto, const Ciphertext& ciphertext);

// The ciphertext form (index 0) or the secure string (index 1).
using SecureValue = std::variant<types::vector_t<unsigned char>, SecureU16String>;

}  // namespace sensitive_data
}  // namespace oxa
