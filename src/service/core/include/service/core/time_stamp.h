// The heartbeat file: exactly 4 bytes, the signed 32-bit seconds of time(),
// in the device's byte order. Its age tells the next start roughly when this
// run ended. Neither operation follows a symbolic link; the file is 0600.
#pragma once

#include <cstdint>
#include <string>

namespace service {

class TimeStamp {
 public:
  // Writes the current time; a file that cannot be opened is skipped.
  static void Write(const std::string& path);
  // Reads the stamp into `seconds`; leaves it as it was unless the file
  // holds 4 bytes.
  static void Read(const std::string& path, int32_t& seconds);
};

}  // namespace service
