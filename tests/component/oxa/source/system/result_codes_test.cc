/*
 * Checks the result-code tables. GetResultCodeMessage must return the right text for codes from
 * several ranges, and codes inside a known range that have no entry must come back as "Unknown
 * result code". ErrnoToResultCode must map errno values to the right codes, including values that
 * have no entry of their own. Each table is walked in a loop that tags a failure with the code in
 * hex or with the errno value.
 */
#include "oxa/result_codes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace oxa {
namespace {

// ResultCodeText is a pointer and a length, so the string is built from both rather than from a
// terminator.
std::string Str(ResultCodeText t) { return std::string(t.text, t.length); }

TEST(ResultCodes, MessagesByFacility) {
  struct Case {
    uint32_t code;
    const char* text;
  } cases[] = {
      {0x00000000u, "No error"},
      {0x00000001u, "False"},
      {0x00000002u, "Unknown result code"},
      {0x80000001u, "Interface not supported"},
      {0x80000048u, "Unknown result code"},
      {0x80000313u, "DateTime syntax error"},
      {0x80010102u, "File not found"},
      {0x80010116u, "Network error"},
      {0x8001010Au, "Unknown result code"},
      {0x80060004u, "Unknown result code"},
      {0xFFFF0000u, "Unknown result code"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Str(GetResultCodeMessage(MakeResult(c.code))), c.text) << std::hex << c.code;
  }
  // "Unknown result code" has 19 characters, so the length counts no terminator.
  EXPECT_EQ(GetResultCodeMessage(MakeResult(2)).length, 19u);
  // Platform codes are not names of the general table and vice versa.
  EXPECT_EQ(Str(GetResultCodeName(kErrFileNotFound)), "Unknown result code");
  EXPECT_EQ(Str(GetPlatformResultCodeName(kErrInvalidArgument)), "Unknown result code");
}

TEST(ResultCodes, ErrnoMapping) {
  struct Case {
    unsigned err;
    uint32_t code;
  } cases[] = {
      {0, 0},
      {EPERM, 0x80000045u},
      {EACCES, 0x80000045u},
      {ENOENT, 0x80010102u},
      {EIO, 0x80000059u},
      {EBADF, 0x80010101u},
      {ENOMEM, 0x80000041u},
      {EBUSY, 0x8000004Fu},
      {ETXTBSY, 0x8000004Fu},
      {EEXIST, 0x80010105u},
      {ENOTDIR, 0x80010103u},
      {EINVAL, 0x80000046u},
      {ENOSPC, 0x80000062u},
      {ENAMETOOLONG, 0x8000005Cu},
      {ELOOP, 0x8000006Au},
      {EOVERFLOW, 0x80000044u},
      {EINTR, 0x80060004u},
      {0xFFFF, 0x8006FFFFu},
      {0x10000, 0x80010100u},
  };
  for (const Case& c : cases) {
    // The last rows show that an errno with no entry of its own keeps its value in the low 16 bits
    // of the code, up to 0xFFFF, while 0x10000 does not fit and maps to one fixed code.
    EXPECT_EQ(static_cast<uint32_t>(ErrnoToResultCode(c.err)), c.code) << c.err;
  }
  // LastErrorResult reads errno when it is called, so errno is set just before; EACCES must give
  // the named access-denied code, the same code the table gives it.
  errno = EACCES;
  EXPECT_EQ(posix::LastErrorResult(), kErrAccessDenied);
}

}  // namespace
}  // namespace oxa
