// Small helpers shared by the crypto tests: hex conversion and running the
// openssl command line tool as an independent reference.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "fakes/shell_command.h"
#include "hux/crypto/buffer.h"

namespace hux_crypto_test {

inline hux::crypto::Buffer FromHex(const std::string& hex) {
  hux::crypto::Buffer out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string ToHex(const hux::crypto::Buffer& b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

inline hux::crypto::Buffer FromText(const std::string& s) {
  return hux::crypto::Buffer(s.begin(), s.end());
}

// Output of a shell command; throws when it exits non-zero.
inline std::string RunCommand(const std::string& command) {
  fakes::CommandResult r = fakes::RunShell(command, false);
  if (r.status != 0) throw std::runtime_error("command failed: " + command);
  return std::move(r.output);
}

}  // namespace hux_crypto_test
