// minizip I/O confined to a region of a stdio stream: the archive may lie
// anywhere inside its file, and minizip sees only the region's bytes.
// One RegionStream per open archive; not shared between threads.
#pragma once

#include <cstdint>
#include <cstdio>

#include <minizip/ioapi.h>

namespace zemsdk {
namespace bases {

struct RegionStream {
  FILE* file = nullptr;  // closed by minizip's close (unzClose)
  int64_t offset = 0;    // where the region starts in the file
  int64_t size = 0;      // its length; offset + size fit in 31 bits
  int64_t position = 0;  // inside the region
};

// The I/O functions; minizip's open "path" must be the RegionStream*.
// Writing is not provided.
zlib_filefunc64_def RegionFileFunctions();

}  // namespace bases
}  // namespace zemsdk
