// The in-process linker of the module loader: module containers through the
// container reader, ARM ELF images through `ElfImage`. Every module loader
// made by CreateModuleLoader gets it unless another installer was registered
// (RegisterInProcessLinker). Each linker belongs to one loader and takes its
// allocator, memory-mapping service (the runtime's when word 3 is empty),
// log object and dependency resolver (word 6) from the loader's
// configuration; it is used under the loader's lock.
//
// Module code runs only in a 32-bit ARM process: elsewhere an ARM image is
// refused as being of the wrong platform (kZemWrongPlatform) before anything is
// mapped, so that loader flag 0x01 can hand the module to the system loader.
#pragma once

#include "zemsdk/engine/loader/module_loader.h"

namespace zemsdk {
namespace engine {

// kZemInvalidArgument without an allocator or out pointer; kZemOutOfMemory without memory.
[[nodiscard]] ZemResult InstallElfLinker(const ZemModuleLoaderConfig& config,
                                         IInProcessLinker** out);

}  // namespace engine
}  // namespace zemsdk
