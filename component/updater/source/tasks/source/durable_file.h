// Whole-file reads and durable replacement of the task layer's state files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "oxa/result_codes.h"

namespace updater {
namespace detail {

// Writes `bytes` to a temporary file beside `path` (mode `mode`), fsyncs
// it, renames it over `path` and fsyncs the folder. `path` is replaced only
// when every step before the rename succeeded; the temporary file is
// removed on failure.
[[nodiscard]] oxa::result_t WriteFileDurably(const std::string& path,
                                             const std::vector<uint8_t>& bytes,
                                             unsigned mode) noexcept;
// Every byte of a regular file (not followed through a final symbolic
// link). kErrUnspecifiedError when it shrinks while being read.
[[nodiscard]] oxa::result_t ReadWholeFile(const std::string& path,
                                          std::vector<uint8_t>& out) noexcept;

}  // namespace detail
}  // namespace updater
