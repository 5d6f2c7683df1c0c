// Path and URL-prefix helpers of the updater core.
//
// Folders are kept in one canonical form: "/" separators, no doubled
// separators, no "." or ".." segments and exactly one trailing "/". Only
// "/" separates in GetFileNameFromPath and GetFolderFromPath. A ".." that
// would climb above the start of a path (or above the host of a URL or the
// server of a share) is refused rather than kept, so a path read from an
// index cannot leave its folder. Pure text functions apart from
// IsFolderPath (stat) and MakeAbsolutePath (getcwd); thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "varno/base/nocase_string.h"

namespace VARNO {

// The canonical folder form in place. False when a ".." climbs above the
// start; the path is then unchanged.
[[nodiscard]] bool CanonizeFolderPath(NoCaseString& path);
// Resolves "./" and "../" segments in place; segments before the last
// doubled separator are kept as written, as is a final "." or ".." without
// a separator after it. False (path unchanged) for a ".." above the start.
[[nodiscard]] bool NormalizeDotSegments(NoCaseString& path);
// Leading and trailing tabs and spaces removed; blanks only stay as they are.
void TrimBlanks(NoCaseString& path);
NoCaseString AppendPathComponent(const NoCaseString& path, const NoCaseString& component);
NoCaseString GetFileNameFromPath(const NoCaseString& path);
NoCaseString GetFolderFromPath(const NoCaseString& path);
// "" for "/" or "\", else the path.
NoCaseString RelativePathOrEmpty(const NoCaseString& path);
bool IsFolderPath(const NoCaseString& path);
bool IsAbsolutePath(const NoCaseString& path);
void SplitNameAndExtension(const NoCaseString& path, NoCaseString& name, NoCaseString& extension);
void ToBackslashes(NoCaseString& path);
void RemoveLeadingSlash(NoCaseString& path);
// Prefixes a path not beginning with "/" with the working folder and "/";
// unchanged when the working folder cannot be read.
void MakeAbsolutePath(NoCaseString& path);
bool ContainsVariable(const NoCaseString& path);
// Every %...% span removed; after an unpaired "%" the rest is removed.
NoCaseString RemoveVariables(const NoCaseString& path);
bool IsHttpUrl(const NoCaseString& text);

// `url` with the password of its user information replaced by
// kMaskedPassword ("ftp://user:pw@host/" gives "ftp://user:****@host/"); any
// other text unchanged. For every place a source address is shown or
// logged: a password is never written anywhere once typed.
inline constexpr char kMaskedPassword[] = "****";
std::string MaskUrlPassword(const std::string& url);
inline NoCaseString MaskUrlPassword(const NoCaseString& url) {
  return NoCaseString(MaskUrlPassword(url.str()));
}

// Where the password of `url` (`scheme://user:password@host/...`) lies:
// [begin, end); false when the address has none.
bool FindUrlPassword(const std::string& url, size_t& begin, size_t& end);

// Why an ftp:// path cannot be sent as it reads.
enum class FtpPathFault { kNone, kEscapedSlash, kEscapedControl };

// `text` (path, folder and file name of an ftp:// source) as the server is
// asked for it: each "%XX" the byte XX, a "%" that begins no escape itself.
// Refused where the names sent would not be the ones shown: an escaped "/"
// would split a name in two, an escaped control character would end or
// split the command. `out` then holds nothing of use.
FtpPathFault DecodeFtpPath(std::string_view text, std::string& out);

}  // namespace VARNO
