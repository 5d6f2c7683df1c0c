// The two system-error mappings, row by row.
#include <errno.h>
#include <gtest/gtest.h>

#include "zemsdk/engine/runtime/runtime_services.h"

namespace zemsdk {
namespace engine {
namespace {

// One expected mapping: the input error value and the result's bit pattern, compared as unsigned.
struct Row {
  int error;
  uint32_t result;
};

TEST(MapSystemError, EveryRow) {
  // Values without a row of their own come out as 0xA0000000 with the error in the low bits. The
  // last row shows that only 28 bits are kept: 0xA0000000 | 0x7FFFFFFF would be 0xFFFFFFFF, but
  // 0xAFFFFFFF is expected.
  const Row rows[] = {
      {0, 0},
      {EPERM, 0x80000045}, {EACCES, 0x80000045}, {EISDIR, 0x80000045},
      {ETXTBSY, 0x80000045}, {EROFS, 0x80000045},
      {ENOENT, 0x8000004C}, {ENOTDIR, 0x8000004C},
      {EBADF, 0x80000046}, {EINVAL, 0x80000046},
      {ENOMEM, 0x80000041}, {EEXIST, 0x8000004D}, {ENOSPC, 0x80000062},
      {ETIMEDOUT, 0x80000221},
      {EBUSY, 0xA0000000u | EBUSY}, {EAGAIN, 0xA0000000u | EAGAIN}, {EIO, 0xA0000000u | EIO},
      {0x7FFFFFFF, 0xAFFFFFFF},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(static_cast<uint32_t>(MapSystemError(r.error)), r.result) << r.error;
  }
}

TEST(MapLoaderError, EveryRowOfTheCurrentErrno) {
  const Row rows[] = {
      {0, 0}, {ENOENT, 0x8000004C}, {E2BIG, 0x80000044},
      {EBADF, 0x80000046}, {EINVAL, 0x80000046}, {ENOMEM, 0x80000041},
      {EACCES, 0x80000045}, {EEXIST, 0x8000004D},
      {ECONNABORTED, 0x9ABE0004}, {ECONNRESET, 0x9ABE0004}, {ECONNREFUSED, 0x9ABE0004},
      {EHOSTUNREACH, 0x9ABE0004}, {ETIMEDOUT, 0x80000221}, {EALREADY, 0x80000067},
      {ECANCELED, 0x80000051},
      {EPERM, 0x8000004B}, {ENOTDIR, 0x8000004B}, {ENOSPC, 0x8000004B}, {EIO, 0x8000004B},
  };
  for (const Row& r : rows) {
    // MapLoaderError takes no argument and reads errno, so each row stores its value there first;
    // the final four rows share 0x8000004B rather than the 0xA0000000 pattern.
    errno = r.error;
    EXPECT_EQ(static_cast<uint32_t>(MapLoaderError()), r.result) << r.error;
  }
}

}  // namespace
}  // namespace engine
}  // namespace zemsdk
