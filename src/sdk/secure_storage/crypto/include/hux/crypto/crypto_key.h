// A 256-bit symmetric key. The bytes are wiped when the object goes away.
#pragma once

#include <memory>
#include <mutex>

#include "hux/crypto/buffer.h"
#include "hux/crypto/crypto.h"

namespace hux {
namespace crypto {

class CryptoKey256 : public IKey {
 public:
  // Throws HuxCryptoException unless key holds exactly 32 bytes.
  explicit CryptoKey256(const Buffer& key);
  ~CryptoKey256() override = default;

  const Buffer& Bytes() const { return m_key; }

  // State a provider derives from the key and keeps with it for reuse (the
  // cipher's key schedule, so that every page does not expand the key
  // again). Owned by the key; its destructor must wipe what it holds.
  struct DerivedState {
    virtual ~DerivedState() = default;
  };
  // Guards DerivedStateSlot; a provider that finds it taken works without.
  std::mutex& DerivedStateMutex() const { return m_derivedMutex; }
  std::unique_ptr<DerivedState>& DerivedStateSlot() const { return m_derived; }

 private:
  Buffer m_key;
  mutable std::mutex m_derivedMutex;
  mutable std::unique_ptr<DerivedState> m_derived;
};

// The bytes of a CryptoKey256; throws HuxCryptoException "GetCryptoKeyBuffer()
// bad cast" for a null key or a key of any other class.
const Buffer& GetCryptoKeyBuffer(const std::shared_ptr<IKey>& key);

}  // namespace crypto
}  // namespace hux
