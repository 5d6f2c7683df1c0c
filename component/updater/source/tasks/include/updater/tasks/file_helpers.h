// Small file helpers the task callbacks share: streams over descriptors and
// the copy of a stream into a descriptor. Stateless; a descriptor and a
// stream are used by one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "oxa/io.h"
#include "varno/index/file_info.h"

namespace updater {

// The largest chunk CopyStreamToDescriptor reads and writes at once.
constexpr uint32_t kCopyChunkSize = 0x8000;

// A framework file stream owning `fd`; `fd` is set to -1. Throws
// std::bad_alloc (the descriptor is closed then).
oxa::intrusive_ptr<oxa::IIO> OpenFileStream(int& fd);

// Copies `source` from its position into `fd` in chunks of at most
// kCopyChunkSize bytes until the source gives 0 bytes or `limit` (when not
// null) bytes went. A write error answers its errno code, a short write
// kErrUnspecifiedError; `copied` (when not null) gets the bytes written so far.
[[nodiscard]] oxa::result_t CopyStreamToDescriptor(oxa::IIO* source, int fd, const uint64_t* limit,
                                                   uint64_t* copied) noexcept;

// True when some description's file changes.
bool AnyFileChanged(const std::vector<VARNO::FileInfo>& files) noexcept;

}  // namespace updater
