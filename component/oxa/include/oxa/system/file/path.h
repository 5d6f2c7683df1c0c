// Lexical path helpers: normalisation, appending a component, finding the
// last separator. The separator is '/' only; nothing here touches the file
// system. Memory for framework strings may throw std::bad_alloc.
#pragma once

#include <string_view>

#include "oxa/types/string.h"

namespace oxa {
namespace filesystem {

// The last '/' in [first, last), or null when there is none.
const char* FindLastSeparator(const char* first, const char* last) noexcept;

// Rewrites `path` lexically, in place: empty and "." components go, ".."
// cancels the component before it (nothing goes above the root of an
// absolute path; a relative path keeps the ".." it cannot cancel), runs of
// '/' become one and a trailing '/' goes. A leading "./" of a relative path
// stays unless ".." remain in front. The empty path stays empty; a path
// that normalises to nothing becomes ".". Symbolic links are not resolved.
void NormalizePath(types::string_t& path);

// Appends `component` with one '/' between, unless `path` is empty or
// already ends with '/'. An empty component changes nothing; the component
// is copied as it is (a leading '/' in it stays).
void AppendPathComponent(types::u16string_t& path, const types::u16string_t& component);
void AppendPathComponent(types::string_t& path, const types::string_t& component);
void AppendPathComponent(types::string_t& path, std::string_view component);

}  // namespace filesystem
}  // namespace oxa
