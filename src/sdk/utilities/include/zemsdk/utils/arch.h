// Architecture codes shared by the update identity, the bases and the service.
#pragma once

#include <string>

namespace zemsdk {
namespace utils {

// The architecture this product is built for: 1 (ARMv7).
int GetCurrentArchitecture();
// Throw std::runtime_error for codes they do not know.
std::string GetUpdateArchName(int code);
std::string GetAbiName(int code);
int GetArchitectureCode(int code);
int ParseArchitecture(const std::string& name);

// Milliseconds since the epoch from gettimeofday; 0 on failure.
long long GetTimeMilliseconds();

}  // namespace utils
}  // namespace zemsdk
