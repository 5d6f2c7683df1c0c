/*
 * Helpers for '/'-separated paths: finding the last separator in a range, purely lexical
 * normalization of "." and "..", and appending a component with exactly one separator.
 */
#include "oxa/system/file/path.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace oxa {
namespace filesystem {

// Searches [first, last) and returns null for a null or empty range or when no '/' is found.
const char* FindLastSeparator(const char* first, const char* last) noexcept {
  if (first == nullptr || last <= first) return nullptr;
  return static_cast<const char*>(memrchr(first, '/', static_cast<size_t>(last - first)));
}

void NormalizePath(types::string_t& path) {
  if (path.empty()) return;
  const std::string_view text(path.data(), path.size());
  const bool absolute = text[0] == '/';

  std::vector<std::string_view> components;
  // The <= bound makes a trailing '/' yield a final empty component, and "a//b" yields one in the
  // middle; empty components are dropped below.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    components.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // A leading "." of a relative path is kept in front, but it never
  // cancels a ".." ("./.." is the parent, not the current folder).
  const bool leading_dot = !absolute && components.front() == ".";

  std::vector<std::string_view> kept;  // last component first
  size_t pending = 0;
  // Scanning backward lets each ".." cancel the nearest name before it, with pending counting
  // unmatched "..". For "a/b/../../c/..", every name is cancelled and kept stays empty.
  for (size_t i = components.size(); i-- > (leading_dot ? 1u : 0u);) {
    const std::string_view c = components[i];
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      ++pending;
    } else if (pending > 0) {
      --pending;
    } else {
      kept.push_back(c);
    }
  }

  types::string_t result(path.get_allocator());
  // An absolute path drops any leftover ".." because the root is its own parent: "/../a" gives
  // "/a".
  if (absolute) {
    result.push_back('/');
  } else {
    // A relative path keeps unmatched ".." in front, e.g. "../x/../.." gives "../..".
    for (size_t i = 0; i < pending; ++i) result.append(i == 0 ? ".." : "/..");
    // The leading "." survives only when no ".." leads: "./a" stays "./a", while "./.." gives
    // "..".
    if (leading_dot && pending == 0 && !kept.empty()) result.append(".");
  }
  for (size_t i = kept.size(); i-- > 0;) {
    if (!result.empty() && result.back() != '/') result.push_back('/');
    result.append(kept[i]);
  }
  // Everything cancelled, as in "a/..", becomes ".".
  if (result.empty()) result.push_back('.');
  path.swap(result);
}

namespace {

// `component` may lie in `path`'s own buffer: the old block stays alive in
// the holder until it has been copied.
template <class C>
void Append(types::basic_string_t<C>& path, std::basic_string_view<C> component) {
  using String = types::basic_string_t<C>;
  // An empty component appends nothing, not even a separator.
  if (component.empty()) return;
  if (component.size() >= String::kLimit) types::detail::ThrowLengthError("oxa::basic_string_t::reserve_extra()");
  const auto n = static_cast<typename String::size_type>(component.size());
  // A separator goes in only after a non-empty path that does not already end in '/': "a"+"b"
  // gives "a/b", "/"+"b" gives "/b", ""+"b" gives "b".
  const bool separator = !path.empty() && path.back() != C('/');
  typename String::holder_type holder;
  path.reserve_extra(&holder, n + (separator ? 1 : 0));
  if (separator) path.push_back(C('/'));
  path.append(component.data(), n);
}

}  // namespace

void AppendPathComponent(types::u16string_t& path, const types::u16string_t& component) {
  Append<char16_t>(path, component.view());
}

void AppendPathComponent(types::string_t& path, const types::string_t& component) {
  Append<char>(path, component.view());
}

void AppendPathComponent(types::string_t& path, std::string_view component) { Append<char>(path, component); }

}  // namespace filesystem
}  // namespace oxa
