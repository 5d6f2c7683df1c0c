/*
 * Implements minizip's file callbacks over a RegionStream. The handle minizip passes around is the
 * RegionStream itself. Positions count from the region's start and become file offsets only when
 * seeking, and writing always fails.
 */
#include "region_io.h"

namespace zemsdk {
namespace bases {
namespace {

// The largest position accepted, 2^31 - 1.
constexpr int64_t kMaxPosition = 0x7FFFFFFF;

RegionStream* Region(voidpf stream) { return static_cast<RegionStream*>(stream); }

voidpf ZCALLBACK Open(voidpf, const void* path, int mode) {
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  // No file is opened: the "path" is returned as the handle, and any mode other than plain reading
  // gives null.
  return const_cast<void*>(path);
}

uLong ZCALLBACK Read(voidpf, voidpf stream, void* buffer, uLong size) {
  RegionStream* r = Region(stream);
  // Reads stop at the region's end: with size 100 and position 90, a 50-byte request reads 10, and
  // the next call returns 0.
  if (r->position >= r->size) return 0;
  const uint64_t left = static_cast<uint64_t>(r->size - r->position);
  const size_t n = static_cast<size_t>(size < left ? size : left);
  const size_t got = fread(buffer, 1, n, r->file);
  r->position += static_cast<int64_t>(got);
  return static_cast<uLong>(got);
}

uLong ZCALLBACK Write(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK Tell(voidpf, voidpf stream) {
  return static_cast<ZPOS64_T>(Region(stream)->position);
}

long ZCALLBACK Seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  RegionStream* r = Region(stream);
  // Offsets beyond 31 bits cannot be inside the region: refuse them before
  // any arithmetic can wrap.
  if (offset > static_cast<ZPOS64_T>(kMaxPosition)) return -1;
  const int64_t delta = static_cast<int64_t>(offset);
  int64_t position = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      position = delta;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      position = r->position + delta;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      position = r->size + delta;
      break;
    default:
      return -1;
  }
  // A position past the region's end is accepted if it fits 31 bits, and Read then returns 0. On
  // failure the position stays unchanged.
  if (position < 0 || position > kMaxPosition) return -1;
  if (fseeko(r->file, static_cast<off_t>(r->offset + position), SEEK_SET) != 0) return -1;
  r->position = position;
  return 0;
}

int ZCALLBACK Close(voidpf, voidpf stream) {
  RegionStream* r = Region(stream);
  const int result = fclose(r->file);
  // Clearing the pointer makes TestError report no error afterwards and shows the caller that the
  // stream is closed.
  r->file = nullptr;
  return result;
}

int ZCALLBACK TestError(voidpf, voidpf stream) {
  RegionStream* r = Region(stream);
  return r->file ? ferror(r->file) : 0;
}

}  // namespace

zlib_filefunc64_def RegionFileFunctions() {
  zlib_filefunc64_def functions{};
  functions.zopen64_file = Open;
  functions.zread_file = Read;
  functions.zwrite_file = Write;
  functions.ztell64_file = Tell;
  functions.zseek64_file = Seek;
  functions.zclose_file = Close;
  functions.zerror_file = TestError;
  // Every callback ignores its first argument, so no opaque value is needed.
  functions.opaque = nullptr;
  return functions;
}

}  // namespace bases
}  // namespace zemsdk
