// The identifiers the SDK keeps in its state file: the installation id (a
// random version-4 UUID) and the hardware id (MD5 of the machine id), and the
// target number the update filters match, derived from the hardware id.
#pragma once

#include <string>

namespace zemsdk {

// 36 characters, lower-case hexadecimal with hyphens, version 4, variant 1,
// from the system's random device.
std::string MakeUuidV4();

// The first line of the file (without its line feed); empty when the file is
// missing, unreadable or empty.
std::string ReadFirstLine(const std::string& path);

// MD5 (32 lower-case hex digits) of the machine id text, or of a fresh UUID
// text when the machine id is empty.
std::string MakeHardwareId(const std::string& machineId);

// The id cut into four equal parts (length / 4, the rest ignored), each read
// as hexadecimal, combined by exclusive or, scaled by 262143 / 4294967295 in
// 64-bit arithmetic, in decimal. Throws std::invalid_argument for a part that
// is not hexadecimal and std::out_of_range when a part or the product does not
// fit 64 bits.
std::string MakeTarget(const std::string& hardwareId);

}  // namespace zemsdk
