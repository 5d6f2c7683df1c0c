// Small helpers shared by the crypto tests: hex and text conversion.
#pragma once

#include <string>

#include "hux/crypto/buffer.h"

namespace hux_crypto_test {

// Reads two digits at a time, and an odd trailing digit is dropped. A pair without a leading hex
// digit makes std::stoul throw.
inline hux::crypto::Buffer FromHex(const std::string& hex) {
  hux::crypto::Buffer out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Lowercase, two digits per byte, high nibble first, matching the openssl and od output the tests
// compare with.
inline std::string ToHex(const hux::crypto::Buffer& b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// Copies the characters as bytes, with no terminator.
inline hux::crypto::Buffer FromText(const std::string& s) {
  return hux::crypto::Buffer(s.begin(), s.end());
}

}  // namespace hux_crypto_test
