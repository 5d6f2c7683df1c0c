// The module container reader: checks a container file (header, block table,
// CRC-32s) and then reads as an engine stream whose contents are the unpacked
// module image, block by block (CRC check, descrambling, the container's own
// LZ decoding). The container borrows its source stream, which must outlive
// it while open. Made from and freed through the allocator it was given;
// "MOXM" lines go to its log object. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zemsdk/engine/engine_objects.h"

namespace zemsdk {
namespace engine {

constexpr uint32_t kContainerHeaderOnly = 1;    // Open: check the header, keep nothing
constexpr uint32_t kContainerSkipPlatform = 2;  // Open and Probe: no platform check
constexpr ZemResult kZemCorruptData = MakeZemResult(0x800000D8);
constexpr ZemResult kZemShortRead = MakeZemResult(0x80000049);
constexpr ZemResult kZemProbeOtherPlatform = MakeZemResult(0x9ABE0002);
constexpr ZemResult kZemOpenOtherPlatform = MakeZemResult(0x9ABE0003);

struct ModuleContainer {
  ZemStream stream;  // first: the container is an engine stream
  ZemAllocator* allocator;
  ZemFormatTrace* log;
  ZemStream* source;  // borrowed
  uint64_t fileSize;
  uint8_t* header;  // header length bytes, after validation
  uint8_t* table;   // entry size times block count bytes
};

// A closed container; kZemInvalidArgument without an allocator, kZemOutOfMemory without memory.
[[nodiscard]] ZemResult CreateModuleContainer(ZemAllocator* allocator, ZemFormatTrace* log,
                                              ModuleContainer** out);
// Looks at the first bytes of a file: 0 for a container (of this platform,
// or any with kContainerSkipPlatform), kZemNotFound for anything else,
// kZemProbeOtherPlatform for a container of another platform.
[[nodiscard]] ZemResult ProbeModuleContainer(ModuleContainer* container, const void* bytes,
                                             size_t length, uint32_t flags);
[[nodiscard]] ZemResult OpenModuleContainer(ModuleContainer* container, ZemStream* source,
                                            uint32_t flags);
uint32_t ContainerPayloadKind(const ModuleContainer* container);
[[nodiscard]] ZemResult CloseModuleContainer(ModuleContainer* container);

}  // namespace engine
}  // namespace zemsdk
