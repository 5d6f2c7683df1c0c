// Text operations of the updater core: wide literals to UTF-8, %Name%
// expansion through the product and the process environment, splitting at
// separator characters, the log text of an authorization target and of an
// address that may hold a password.
//
// Expanded paths are text only: callers confine them like any other path
// before use (a variable may hold "/" or ".."). Thread-safe (no shared
// state) apart from getenv, which must not race with setenv.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "oxa/result_codes.h"
#include "varno/base/nocase_string.h"

namespace VARNO {

// RFC 4648 base64, standard alphabet: "=" and bytes with the high bit set
// are skipped, any other byte outside the alphabet (white space too) counts
// as the value 0; bytes are emitted as each 8 bits complete. The one
// decoder of index values, inline contents and the update formats.
std::vector<uint8_t> Base64DecodeStd(const char* text, size_t length);

// Where %Name% values come from first; the product callbacks implement it.
class IVariableSource {
 public:
  // True with the value when the product knows the name.
  virtual bool environmentVariable(const NoCaseString& name, NoCaseString& value) = 0;

 protected:
  ~IVariableSource() = default;
};

// Each code point in its shortest UTF-8 form (surrogate values as three-byte
// forms). kErrInvalidArgument for a value above U+10FFFF and kErrOutOfMemory when memory
// runs out; `out` is then empty.
[[nodiscard]] oxa::result_t WideToUtf8(const wchar_t* text, size_t length, std::string& out);
// A zero-terminated literal (null is empty).
[[nodiscard]] oxa::result_t WideToUtf8(const wchar_t* text, std::string& out);

// The value of a "%Name%" token: the product's, else the environment's,
// else the token unchanged; a token of at most one character gives "".
// `source` may be null.
NoCaseString ExpandVariable(IVariableSource* source, const NoCaseString& token);
// Replaces %Name% tokens in place, left to right, until a token cannot be
// expanded or a value repeats (which ends substitution cycles).
void ExpandEnvironmentStrings(NoCaseString& text, IVariableSource* source);
// Expansion, then the canonical folder form; false when the result would
// climb above its start (the text is then left expanded but not canonized).
[[nodiscard]] bool ExpandFolderPath(NoCaseString& text, IVariableSource* source);
// The non-empty pieces between any of the separator characters.
std::vector<NoCaseString> SplitAtAny(const NoCaseString& text, const char* separators);
// 0 "authorization on server", 1 "authorization on proxy", else
// "unknown authorization target N".
NoCaseString AuthorizationTargetText(int32_t target);

}  // namespace VARNO
