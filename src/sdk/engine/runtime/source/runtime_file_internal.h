// Making and opening RuntimeFiles (shared by the file-system service and the
// temporary-file entries).
#pragma once

#include "zemsdk/engine/runtime/file_system.h"

namespace zemsdk {
namespace engine {

// A closed file from `allocator`, or null.
RuntimeFile* NewRuntimeFile(ZemAllocator* allocator);
// Opens a closed file; `service` supplies the confinement (may be null).
[[nodiscard]] ZemResult OpenRuntimeFile(RuntimeFile* file, const FileSystemService* service,
                                        const char* path, uint32_t access, uint32_t type);
// A temporary file in `folder` (null or empty: the default folder).
[[nodiscard]] ZemResult MakeTempFile(ZemAllocator* allocator, const char* folder,
                                     const FileSystemService* service, ZemStream** out);
void ReleaseRuntimeFile(RuntimeFile* file);

}  // namespace engine
}  // namespace zemsdk
