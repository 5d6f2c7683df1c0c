/*
 * Converts between the integer architecture codes 0 to 6, their ABI names, update-package names
 * and a second code space, and reads the wall clock in milliseconds; unknown codes or names throw
 * std::runtime_error.
 */
#include "zemsdk/utils/arch.h"

#include <sys/time.h>

#include <stdexcept>

namespace zemsdk {
namespace utils {

int GetCurrentArchitecture() { return 1; }

std::string GetUpdateArchName(int code) {
  switch (code) {
    case 0:
    case 1:
      return "arm";
    case 2:
      return "i386";
    case 5:
      return "a64";
    case 6:
      return "x64";
    default:
      throw std::runtime_error("Unsupported update arch");
  }
}

std::string GetAbiName(int code) {
  static const char* const kNames[] = {"armeabi", "armeabi-v7a", "x86",   "mips",
                                       "power",   "arm64",       "x86_64"};
  // The table is indexed by code, so this range check is what keeps codes outside 0 to 6 from
  // reading past its end.
  if (code < 0 || code > 6) throw std::runtime_error("Unknown abi");
  return kNames[code];
}

int GetArchitectureCode(int code) {
  switch (code) {
    case 0:
    case 1:
      return 0;
    case 2:
      return 2;
    case 5:
      return 1;
    case 6:
      return 3;
    default:
      // Codes 3 and 4 throw with their ABI name; codes outside 0 to 6 throw "Unknown abi" from
      // GetAbiName while this message is built.
      throw std::runtime_error("Unsupported architecture: " + GetAbiName(code));
  }
}

int ParseArchitecture(const std::string& name) {
  auto contains = [&](const char* s) { return name.find(s) != std::string::npos; };
  if (name == "armv5" || name == "armeabi") return 0;
  if (name == "armv7" || contains("armeabi-v7.")) return 1;
  if (name == "x86" || name == "i86") return 2;
  if (name == "mips") return 3;
  if (name == "power") return 4;
  if (contains("arm64.")) return 5;
  if (name == "x86_64") return 6;
  throw std::runtime_error("Unknown architecture: " + name);
}

long long GetTimeMilliseconds() {
  struct timeval tv {};
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

}  // namespace utils
}  // namespace zemsdk
