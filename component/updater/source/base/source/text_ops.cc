/*
 * Text conversion helpers: standard Base64 decoding, wide-to-UTF-8 encoding, %name% expansion
 * against an IVariableSource and then the process environment, splitting at any of a set of bytes,
 * and authorization target names. ExpandFolderPath chains expansion into CanonizeFolderPath.
 */
#include "varno/base/text_ops.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <set>
#include <stdexcept>

#include "varno/base/paths.h"

namespace VARNO {

std::vector<uint8_t> Base64DecodeStd(const char* text, size_t length) {
  std::vector<uint8_t> bytes;
  // Every 4 input characters yield at most 3 bytes; the extra 3 covers a final partial group.
  bytes.reserve(length / 4 * 3 + 3);
  uint32_t bits = 0;
  unsigned count = 0;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Padding and non-ASCII bytes are skipped, so decoding runs to the input length rather than
    // stopping at '='.
    if (c == '=' || c >= 0x80) continue;
    uint32_t v = 0;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    // Only the last 24 bits are kept; whenever 8 or more bits are pending the top pending byte is
    // emitted. Example: "TWFu" emits on its second, third and fourth characters, three bytes in
    // all.
    bits = (bits << 6 | v) & 0xFFFFFF;
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(uint8_t(bits >> count));
    }
  }
  return bytes;
}

oxa::result_t WideToUtf8(const wchar_t* text, size_t length, std::string& out) {
  out.clear();
  // A null text counts as success with an empty result.
  if (!text) return oxa::kOk;
  try {
    std::string result;
    result.reserve(length);
    // Each value becomes one to four UTF-8 bytes by range (below 0x80, 0x800, 0x10000, up to
    // 0x10FFFF); anything larger fails with kErrInvalidArgument.
    for (size_t i = 0; i < length; ++i) {
      const auto cp = static_cast<uint32_t>(text[i]);
      if (cp < 0x80) {
        result.push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
        result.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else if (cp < 0x10000) {
        result.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else if (cp <= 0x10FFFF) {
        result.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        result.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        result.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        result.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else {
        return oxa::kErrInvalidArgument;
      }
    }
    // Building in a local and swapping leaves out empty on every failure, since it was cleared at
    // entry.
    out.swap(result);
    return oxa::kOk;
  } catch (const std::bad_alloc&) {
    return oxa::kErrOutOfMemory;
  } catch (const std::length_error&) {
    return oxa::kErrOutOfMemory;
  }
}

oxa::result_t WideToUtf8(const wchar_t* text, std::string& out) {
  return WideToUtf8(text, text ? std::wcslen(text) : 0, out);
}

NoCaseString ExpandVariable(IVariableSource* source, const NoCaseString& token) {
  // token includes both '%' delimiters; a token of one byte or less gives an empty result.
  if (token.size() <= 1) return NoCaseString();
  const NoCaseString name = token.substr(1, token.size() - 2);
  NoCaseString value;
  // The variable source is asked first and wins over the process environment; an unresolved token
  // comes back unchanged.
  if (source && source->environmentVariable(name, value)) return value;
  // A name with a zero byte would look up a shorter name.
  if (std::memchr(name.data(), '\0', name.size()) == nullptr) {
    if (const char* env = std::getenv(name.c_str())) return NoCaseString(env);
  }
  return token;
}

void ExpandEnvironmentStrings(NoCaseString& text, IVariableSource* source) {
  std::set<NoCaseString, NoCaseLess> used;
  for (;;) {
    // Always expands the first pair of '%' signs, and the loop stops at the first token that does
    // not resolve, so later tokens stay as written.
    const size_t first = text.find('%');
    if (first == NoCaseString::npos) return;
    const size_t second = text.find('%', first + 1);
    if (second == NoCaseString::npos) return;
    const NoCaseString token = text.substr(first, second - first + 1);
    const NoCaseString value = ExpandVariable(source, token);
    // Stopping on a value already inserted ends cycles in which a value brings back a token that
    // expands to it again.
    if (value == token || used.count(value) != 0) return;
    text.replace(first, token.size(), value);
    used.insert(value);
  }
}

bool ExpandFolderPath(NoCaseString& text, IVariableSource* source) {
  ExpandEnvironmentStrings(text, source);
  return CanonizeFolderPath(text);
}

std::vector<NoCaseString> SplitAtAny(const NoCaseString& text, const char* separators) {
  std::vector<NoCaseString> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t stop = text.find_first_of(separators, start);
    const size_t end = stop == NoCaseString::npos ? text.size() : stop;
    // Empty pieces between adjacent separators are dropped, and separators match
    // case-insensitively.
    if (end > start) out.push_back(text.substr(start, end - start));
    if (stop == NoCaseString::npos) break;
    start = stop + 1;
  }
  return out;
}

NoCaseString AuthorizationTargetText(int32_t target) {
  if (target == 0) return NoCaseString("authorization on server");
  if (target == 1) return NoCaseString("authorization on proxy");
  return NoCaseString("unknown authorization target " + std::to_string(target));
}

}  // namespace VARNO
