// Helpers the crash protection tests share.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace zemsdk {
namespace crash_protection {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace crash_protection
}  // namespace zemsdk
