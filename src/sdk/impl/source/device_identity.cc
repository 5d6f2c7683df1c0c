// The SDK's device identifiers (see device_identity.h).
#include "device_identity.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "zemsdk/utils/crypto.h"
#include "zemsdk/utils/random.h"

namespace zemsdk {

// Sixteen bytes are filled from four random 32-bit words, each spread low byte first; bytes 6 and
// 8 are then overwritten with the version and variant bits.
std::string MakeUuidV4() {
  uint8_t bytes[16];
  for (int i = 0; i < 4; ++i) {
    const uint32_t word = utils::GetRandomUint32();
    for (int j = 0; j < 4; ++j) bytes[i * 4 + j] = static_cast<uint8_t>(word >> (8 * j));
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, giving 8-4-4-4-12 digits: 32 digits plus 4 hyphens
    // make the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in.is_open() || !std::getline(in, line)) return std::string();
  return line;
}

std::string MakeHardwareId(const std::string& machineId) {
  // With no machine id each call hashes a new random UUID, so the result differs per call; the SDK
  // stores the first one it makes in its state file.
  return utils::Md5Hex(machineId.empty() ? MakeUuidV4() : machineId);
}

namespace {

int64_t ParseHexPart(const std::string& part) {
  if (part.empty()) throw std::invalid_argument("hardware id part is empty");
  uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      throw std::invalid_argument("hardware id part is not hexadecimal: " + part);
    }
    // Checked before shifting, so the result never exceeds INT64_MAX and is never negative:
    // "7fffffffffffffff" passes, "8000000000000000" throws.
    if (value > (static_cast<uint64_t>(INT64_MAX) >> 4)) {
      throw std::out_of_range("hardware id part out of range: " + part);
    }
    value = (value << 4) | static_cast<uint64_t>(digit);
  }
  return static_cast<int64_t>(value);
}

}  // namespace

std::string MakeTarget(const std::string& hardwareId) {
  // A 32-digit MD5 gives four 8-digit parts, each at most 0xFFFFFFFF; an id shorter than 4
  // characters gives empty parts, which throw.
  const size_t partLength = hardwareId.size() / 4;
  int64_t x = 0;
  for (size_t i = 0; i < 4; ++i) x ^= ParseHexPart(hardwareId.substr(i * partLength, partLength));
  int64_t product = 0;
  if (__builtin_mul_overflow(x, int64_t{262143}, &product)) {
    throw std::out_of_range("hardware id out of range: " + hardwareId);
  }
  // With 8-digit parts the target ranges 0 to 262143, for example x = 0xFFFFFFFF gives 262143.
  return std::to_string(product / int64_t{4294967295});
}

}  // namespace zemsdk
