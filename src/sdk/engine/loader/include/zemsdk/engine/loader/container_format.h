// Layout constants of the module container format: shared by the product's
// reader and by whatever writes containers (the test writer). Changing any of
// them makes existing containers unreadable.
#pragma once

#include <cstdint>

namespace zemsdk {
namespace engine {
namespace container {

constexpr char kMagic[3] = {'Z', 'Q', 'V'};
constexpr uint8_t kVersion = 0x10;    // high nibble 1
constexpr uint8_t kPayloadElf = 1;    // low nibble of byte 4
constexpr uint8_t kPlatformA = 0x41;  // byte 5
constexpr uint8_t kPlatformC = 4;     // byte 7
constexpr uint8_t kPlatformD = 0;     // byte 8
constexpr uint8_t kPlatformE = 3;     // byte 9
constexpr uint32_t kMinHeaderLength = 36;
constexpr uint32_t kMinEntrySize = 20;

// Header field offsets.
constexpr uint32_t kVirtualSizeAt = 16, kHeaderLengthAt = 20, kEntrySizeAt = 21, kBlockCountAt = 22,
                   kTableOffsetAt = 24, kTableCrcAt = 28, kHeaderCrcAt = 32;
// Block table entry field offsets.
constexpr uint32_t kEntryFileOffsetAt = 0, kEntryStoredSizeAt = 4, kEntryCrcAt = 8,
                   kEntryVirtualOffsetAt = 12, kEntryUnpackedSizeAt = 16;

// Seed of the byte scrambler; a block's state starts as its stored size XOR this.
constexpr uint32_t kScrambleSeed = 0x6B1D3A95u;

// Squeezed format: match distances and lengths.
constexpr uint32_t kLongMatchWindow = 8192;
constexpr uint32_t kShortMatchWindow = 256;

}  // namespace container
}  // namespace engine
}  // namespace zemsdk
