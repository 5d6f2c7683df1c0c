/*
 * Path and URL text helpers over NoCaseString. CanonizeFolderPath is the main pipeline: it trims
 * blanks, turns backslashes into slashes, collapses doubled slashes, adds a trailing slash and
 * then resolves "." and ".." through NormalizeDotSegments. NormalizeDotSegments leaves alone the
 * prefix found by FixedPrefixEnd, so a URL host or share name cannot be consumed by "..". The
 * other functions join, split and test paths, strip %name% variables, and locate, mask or decode
 * parts of URLs.
 */
#include "varno/base/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace VARNO {
namespace {

inline bool IsSep(char c) { return c == '/' || c == '\\'; }

// End of the part of `path` that dot segments never touch: everything up to
// the last doubled separator, plus the host or server name when that
// separator opens a URL authority (after ":") or a share (at the start).
size_t FixedPrefixEnd(const std::string& s) {
  size_t last = std::string::npos;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (IsSep(s[i]) && IsSep(s[i + 1])) last = i;
  }
  if (last == std::string::npos) return 0;
  size_t end = last + 2;
  while (end < s.size() && IsSep(s[end])) ++end;
  // last == 0 covers a leading "//" or "\\\\" share, whose server name is kept as well.
  if (last == 0 || s[last - 1] == ':') {
    while (end < s.size() && !IsSep(s[end])) ++end;
    if (end < s.size()) ++end;
  }
  return end;
}

// A folder path canonizing leaves as it is: closing "/", no blank at the
// start, no backslash, no doubled separator, no "." or ".." segment.
bool IsCanonicalFolder(const std::string& s) {
  if (s.empty() || s.back() != '/' || s[0] == ' ' || s[0] == '\t') return false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') return false;
    if (s[i] != '/') continue;
    if (i > 0 && s[i - 1] == '/') return false;
    const size_t length = i - start;
    if (length != 0 && length <= 2 && s[start] == '.' && (length == 1 || s[start + 1] == '.'))
      return false;
    start = i + 1;
  }
  return true;
}

}  // namespace

bool NormalizeDotSegments(NoCaseString& path) {
  // A reference into path; path is only reassigned after out has been built from it.
  const std::string& s = path.str();
  const size_t fixed = FixedPrefixEnd(s);
  // Segments are named by the separator that ends them; the text after the
  // last separator is a name even when it is "." or "..".
  std::vector<std::string> kept;
  std::string tail;
  size_t i = fixed;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && !IsSep(s[j])) ++j;
    std::string seg = s.substr(i, j - i);
    if (j == s.size()) {
      tail = std::move(seg);
      break;
    }
    // Example: "a/./b/../c" keeps "a", skips ".", pops "b" and keeps the tail "c", giving "a/c".
    if (seg == ".") {
    } else if (seg == "..") {
      // A ".." with nothing left to remove, or only the empty segment before a leading "/", would
      // climb above the start, so the path is rejected and left unchanged.
      if (kept.empty() || (kept.size() == 1 && kept[0].empty())) return false;
      kept.pop_back();
    } else {
      kept.push_back(std::move(seg));
    }
    i = j + 1;
  }
  std::string out = s.substr(0, fixed);
  for (const std::string& seg : kept) {
    out += seg;
    out += '/';
  }
  out += tail;
  path = NoCaseString(std::move(out));
  return true;
}

void TrimBlanks(NoCaseString& path) {
  const std::string& s = path.str();
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return;
  const size_t last = s.find_last_not_of(" \t");
  path = NoCaseString(s.substr(first, last - first + 1));
}

bool CanonizeFolderPath(NoCaseString& path) {
  // Most paths (every record's "/", expanded folders) are canonical already.
  if (IsCanonicalFolder(path.str())) return true;
  NoCaseString work = path;
  TrimBlanks(work);
  std::string s = work.str();
  // A leading "\\\\" share prefix keeps its two backslashes; the conversion skips them and, as
  // they are not slashes, so does the doubled-slash collapse.
  const size_t keep = (s.size() >= 2 && s[0] == '\\' && s[1] == '\\') ? 2 : 0;
  for (size_t i = keep; i < s.size(); ++i) {
    if (s[i] == '\\') s[i] = '/';
  }
  // After an erase the search restarts at the same position, so "///" collapses to "/"; a "//"
  // after ':' is stepped over to keep a URL authority.
  for (size_t at = s.find("//"); at != std::string::npos; at = s.find("//", at)) {
    if (at > 0 && s[at - 1] == ':') {
      ++at;
      continue;
    }
    s.erase(at, 1);
  }
  // A folder's last segment is a segment, also when it is "." or "..".
  if (!s.empty() && s.back() != '/' && !(s.size() == keep)) s += '/';
  work = NoCaseString(std::move(s));
  if (!NormalizeDotSegments(work)) return false;
  if (work.empty()) {
    work = NoCaseString("/");
  } else if (work[work.size() - 1] != '/') {
    work += '/';
  }
  path = std::move(work);
  return true;
}

NoCaseString AppendPathComponent(const NoCaseString& path, const NoCaseString& component) {
  // An empty component returns path unchanged; a slash is added only between a non-empty path and
  // the component, so an empty path gives just the component.
  if (component.empty()) return path;
  NoCaseString out = path;
  if (!out.empty() && out[out.size() - 1] != '/') out += '/';
  out += component;
  return out;
}

NoCaseString GetFileNameFromPath(const NoCaseString& path) {
  const size_t at = path.rfind('/');
  // Only '/' counts as a separator; with none the whole path is the name.
  return at == NoCaseString::npos ? path : path.substr(at + 1);
}

NoCaseString GetFolderFromPath(const NoCaseString& path) {
  const size_t at = path.rfind('/');
  if (at == NoCaseString::npos) return NoCaseString();
  // A top-level entry such as "/x" gives "/", and a path with no slash gives an empty folder.
  if (at == 0) return NoCaseString("/");
  return path.substr(0, at);
}

NoCaseString RelativePathOrEmpty(const NoCaseString& path) {
  if (path == "/" || path == "\\") return NoCaseString();
  return path;
}

bool IsFolderPath(const NoCaseString& path) {
  // Empty text or a trailing separator counts as a folder without touching the file system;
  // otherwise stat must succeed and report a directory, so a missing path is not a folder.
  if (path.empty() || IsSep(path[path.size() - 1])) return true;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsAbsolutePath(const NoCaseString& path) {
  if (path.empty()) return false;
  // A leading separator or a drive-style ':' as the second character counts as absolute.
  return IsSep(path[0]) || (path.size() >= 2 && path[1] == ':');
}

void SplitNameAndExtension(const NoCaseString& path, NoCaseString& name, NoCaseString& extension) {
  const size_t dot = path.rfind('.');
  if (dot == NoCaseString::npos) {
    name = path;
    extension = NoCaseString();
    return;
  }
  name = path.substr(0, dot);
  extension = path.substr(dot + 1);
}

void ToBackslashes(NoCaseString& path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
}

void RemoveLeadingSlash(NoCaseString& path) {
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
}

void MakeAbsolutePath(NoCaseString& path) {
  // Only a leading '/' counts as absolute here; if getcwd fails, for instance when the directory
  // name does not fit in 4096 bytes, the path is left unchanged.
  if (!path.empty() && path[0] == '/') return;
  char buffer[4096];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return;
  NoCaseString out(buffer);
  out += '/';
  out += path;
  path = std::move(out);
}

bool ContainsVariable(const NoCaseString& path) { return path.find('%') != NoCaseString::npos; }

// Drops each %name% span, so "a%X%b" gives "ab"; an unmatched '%' drops everything from it on, so
// "a%b" gives "a".
NoCaseString RemoveVariables(const NoCaseString& path) {
  NoCaseString out;
  size_t pos = 0;
  for (;;) {
    const size_t open = path.find('%', pos);
    if (open == NoCaseString::npos) {
      out += path.substr(pos);
      return out;
    }
    out += path.substr(pos, open - pos);
    const size_t close = path.find('%', open + 1);
    if (close == NoCaseString::npos) return out;
    pos = close + 1;
  }
}

bool IsHttpUrl(const NoCaseString& text) { return text.startsWith("http://"); }

bool FindUrlPassword(const std::string& url, size_t& begin, size_t& end) {
  const size_t separator = url.find("://");
  // Without "://" the authority starts at the beginning of the text; it ends at the first '/', '?'
  // or '#', or at the end.
  const size_t authorityStart = separator == std::string::npos ? 0 : separator + 3;
  const size_t authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
  if (authorityEnd == authorityStart) return false;
  const size_t at = url.rfind('@', authorityEnd - 1);
  if (at == std::string::npos || at < authorityStart) return false;
  const size_t colon = url.find(':', authorityStart);
  if (colon == std::string::npos || colon > at) return false;
  begin = colon + 1;
  end = at;
  return true;
}

std::string MaskUrlPassword(const std::string& url) {
  size_t begin = 0, end = 0;
  if (!FindUrlPassword(url, begin, end)) return url;
  // Only the bytes between ':' and '@' are replaced, so the user name and host stay.
  return url.substr(0, begin) + kMaskedPassword + url.substr(end);
}

FtpPathFault DecodeFtpPath(std::string_view text, std::string& out) {
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs '%' followed by two hex digits; anything else, such as "%zz" or a '%' too
    // close to the end, is copied literally.
    const int high = text[i] == '%' && i + 2 < text.size() ? hex(text[i + 1]) : -1;
    const int low = high >= 0 ? hex(text[i + 2]) : -1;
    if (low < 0) {
      out.push_back(text[i]);
      continue;
    }
    const auto byte = static_cast<unsigned char>(high * 16 + low);
    // An escape that decodes to '/' or to a control byte stops with that fault, leaving out with
    // the text decoded so far.
    if (byte == '/') return FtpPathFault::kEscapedSlash;
    if (byte < 0x20 || byte == 0x7F) return FtpPathFault::kEscapedControl;
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return FtpPathFault::kNone;
}

}  // namespace VARNO
