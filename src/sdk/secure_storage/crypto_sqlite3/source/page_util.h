// Small helpers the page codec and the crypto VFS share.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hux {
namespace crypto {
namespace sqlite {

// A page that reads as all zeros lies past the end of its file and was never
// encrypted.
inline bool IsZero(const uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace sqlite
}  // namespace crypto
}  // namespace hux
