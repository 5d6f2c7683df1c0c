#include "service/core/update_source.h"

#include <algorithm>
#include <cctype>

#include "varno/base/paths.h"

namespace service {
namespace {

using Problem = UpdateSourceProblem;

// One UTF-8 sequence at `pos`: its length, 0 when the bytes are no UTF-8
// (overlong forms, surrogates and values past U+10FFFF included).
size_t DecodeUtf8(const std::string& text, size_t pos, char32_t& code) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  size_t length = 0;
  char32_t min = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1fu;
    min = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0fu;
    min = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07u;
    min = 0x10000;
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xc0u) != 0x80u) return 0;
    code = (code << 6) | (byte(pos + i) & 0x3fu);
  }
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

// Unicode's White_Space characters: a pasted no-break or ideographic space
// looks like a plain one and is no more part of an address.
bool IsWhiteSpace(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Control characters and the invisible format characters a paste brings
// along (soft hyphen, zero-width spaces and joiners, direction marks, the
// byte-order mark).
bool IsInvisible(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xad || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) || c == 0xfeff;
}

// Bytes [begin, end) of `text` without white space at either end.
void TrimWhiteSpace(const std::string& text, size_t& begin, size_t& end) {
  // Sequences decoded from the front; the last one that is not white space
  // ends the text.
  size_t lastEnd = begin;
  bool leading = true;
  for (size_t pos = begin; pos < end;) {
    char32_t code = 0;
    const size_t length = DecodeUtf8(text, pos, code);
    if (length == 0) {  // not UTF-8: kept for the check to refuse
      if (leading) begin = pos;
      leading = false;
      lastEnd = pos + 1;
      ++pos;
      continue;
    }
    if (!IsWhiteSpace(code)) {
      if (leading) begin = pos;
      leading = false;
      lastEnd = pos + length;
    }
    pos += length;
  }
  if (leading) begin = end;
  end = leading ? begin : lastEnd;
}

bool IsBeyondAscii(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), Lower);
  return text;
}

bool IsSchemeName(const std::string& text) {
  if (text.empty() || !IsAsciiAlpha(text[0])) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return IsAsciiAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.';
  });
}

bool AllDigits(const std::string& text) { return std::all_of(text.begin(), text.end(), IsDigit); }

// A name made of dot-separated labels of letters, digits, '-' and '_'.
bool IsHostName(const std::string& host) {
  if (host.size() > 253) return false;
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!IsAsciiAlpha(c) && !IsDigit(c) && c != '-' && c != '_') return false;
    if (++label > 63) return false;
  }
  return label != 0;
}

bool IsBracketedAddress(const std::string& host) {
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  return std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
  });
}

NormalisedUpdateSource Refused(Problem problem) { return {problem, std::string()}; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  const char lower = Lower(c);
  return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

bool IsUtf8(const std::string& text) {
  for (size_t pos = 0; pos < text.size();) {
    char32_t code = 0;
    const size_t length = DecodeUtf8(text, pos, code);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

bool BeginsEscape(const std::string& text, size_t pos) {
  return pos + 2 < text.size() && HexValue(text[pos + 1]) >= 0 && HexValue(text[pos + 2]) >= 0;
}

// `part` as the updater decodes it before sending: "%XX" is the byte XX, a
// "%" without two hex digits stays.
std::string DecodedUserInfo(const std::string& part) {
  std::string out;
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '%' && BeginsEscape(part, i)) {
      out += static_cast<char>(HexValue(part[i + 1]) * 16 + HexValue(part[i + 2]));
      i += 2;
    } else {
      out += part[i];
    }
  }
  return out;
}

// `userInfo` ("user:password@", or empty) read as the updater reads it: the
// user name up to the first ':', each part decoded on its own. Refused where
// the bytes sent would not be the user and password shown.
Problem UserInfoProblem(const std::string& userInfo) {
  if (userInfo.empty()) return Problem::kNone;
  const std::string info = userInfo.substr(0, userInfo.size() - 1);  // without the '@'
  if (std::any_of(info.begin(), info.end(), IsBeyondAscii)) return Problem::kUserInfoNotAscii;
  if (info.find('@') != std::string::npos) return Problem::kUserInfoAt;
  const size_t colon = info.find(':');
  if (colon == 0 || info.empty()) return Problem::kUserInfoNoUser;
  const std::string user = DecodedUserInfo(info.substr(0, colon));
  const std::string password =
      colon == std::string::npos ? std::string() : DecodedUserInfo(info.substr(colon + 1));
  const auto control = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  };
  if (std::any_of(user.begin(), user.end(), control) ||
      std::any_of(password.begin(), password.end(), control)) {
    return Problem::kUserInfoControl;
  }
  if (user.find(':') != std::string::npos) return Problem::kUserNameColon;
  // The updater holds them as text: other bytes would go as U+FFFD.
  if (!IsUtf8(user) || !IsUtf8(password)) return Problem::kUserInfoNotUtf8;
  return Problem::kNone;
}

// Whether the server part, as typed, ends at a "/", "?" or "#" that an "@"
// follows while it has none of its own: user information holding one of
// them unescaped (an "@" of a path is written %40).
bool DelimiterInUserInfo(const std::string& rest) {
  const size_t end = rest.find_first_of("/?#");
  const size_t at = rest.find('@');
  return end != std::string::npos && at != std::string::npos && at > end;
}

// A normalised address up to its path, the password masked: the user and
// the server it names.
std::string UserAndServer(const std::string& address) {
  const std::string masked = VARNO::MaskUrlPassword(address);
  const size_t separator = masked.find("://");
  return masked.substr(0, masked.find('/', separator == std::string::npos ? 0 : separator + 3));
}

}  // namespace

NormalisedUpdateSource NormaliseUpdateSource(const std::string& typed) {
  size_t begin = 0;
  size_t end = typed.size();
  TrimWhiteSpace(typed, begin, end);
  std::string text = typed.substr(begin, end - begin);
  if (text.empty()) return Refused(Problem::kEmpty);
  // What the user cannot see in the field is named before anything else:
  // it is the fault, whatever part of the address holds it.
  for (size_t pos = 0; pos < text.size();) {
    char32_t code = 0;
    const size_t length = DecodeUtf8(text, pos, code);
    if (length == 0) return Refused(Problem::kNotAnAddress);
    if (IsWhiteSpace(code)) return Refused(Problem::kSpace);
    if (IsInvisible(code)) return Refused(Problem::kInvisible);
    pos += length;
  }
  if (text[0] == '/' || text[0] == '\\') return Refused(Problem::kScheme);  // a local folder
  // A backslash is no separator in an address (the updater would send it as
  // "/" in a path); a drive's "C:\" is a local folder, refused as such below.
  const bool drive = text.size() > 2 && IsAsciiAlpha(text[0]) && text[1] == ':' && text[2] == '\\';
  if (!drive && text.find('\\') != std::string::npos) return Refused(Problem::kBackslash);

  std::string scheme;
  std::string rest;
  const size_t separator = text.find("://");
  const size_t firstSlash = text.find('/');
  if (separator != std::string::npos && separator < firstSlash) {
    scheme = text.substr(0, separator);
    if (!IsSchemeName(scheme)) return Refused(Problem::kNotAnAddress);
    scheme = Lowered(scheme);
    rest = text.substr(separator + 3);
  } else {
    // "name:digits" is a host and its port; any other "word:" a scheme the
    // updater cannot fetch from (mailto:, javascript:, file:...).
    const size_t colon = text.find(':');
    if (colon != std::string::npos && colon < firstSlash) {
      const std::string after = text.substr(colon + 1, firstSlash - colon - 1);
      if (IsSchemeName(text.substr(0, colon)) && (after.empty() || !AllDigits(after)))
        return Refused(Problem::kScheme);
    }
    scheme = "http";
    rest = text;
  }
  if (scheme != "http" && scheme != "https" && scheme != "ftp") return Refused(Problem::kScheme);
  // A "/", "?" or "#" in a password would end the server part there: named
  // as such, not as the path, query or fragment it would begin.
  if (DelimiterInUserInfo(rest)) return Refused(Problem::kUserInfoDelimiter);
  // The updater drops a query and a fragment: the address would not be the
  // one used.
  const size_t dropped = rest.find_first_of("?#");
  if (dropped != std::string::npos)
    return Refused(rest[dropped] == '?' ? Problem::kQuery : Problem::kFragment);

  const size_t pathStart = std::min(rest.find('/'), rest.size());
  const std::string authority = rest.substr(0, pathStart);
  std::string path = rest.substr(pathStart);
  const size_t at = authority.rfind('@');
  const std::string userInfo =
      at == std::string::npos ? std::string() : authority.substr(0, at + 1);
  const std::string hostPort = at == std::string::npos ? authority : authority.substr(at + 1);
  const Problem userProblem = UserInfoProblem(userInfo);
  if (userProblem != Problem::kNone) return Refused(userProblem);

  std::string host;
  std::string port;
  bool hasPort = false;
  if (!hostPort.empty() && hostPort[0] == '[') {
    const size_t close = hostPort.find(']');
    if (close == std::string::npos) return Refused(Problem::kBadHost);
    host = hostPort.substr(0, close + 1);
    const std::string after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Refused(Problem::kBadHost);
      hasPort = true;
      port = after.substr(1);
    }
    if (!IsBracketedAddress(host)) return Refused(Problem::kBadHost);
  } else {
    const size_t colon = hostPort.find(':');
    host = hostPort.substr(0, colon);
    if (colon != std::string::npos) {
      hasPort = true;
      port = hostPort.substr(colon + 1);
    }
    if (host.empty())
      return Refused(userInfo.empty() && !hasPort ? Problem::kNoHost : Problem::kNotAnAddress);
    if (!IsHostName(host)) return Refused(Problem::kBadHost);
  }
  std::string portText;
  if (hasPort && !port.empty()) {
    if (port.size() > 5 || !AllDigits(port)) return Refused(Problem::kBadPort);
    const int value = std::stoi(port);
    if (value < 1 || value > 65535) return Refused(Problem::kBadPort);
    portText = ":" + std::to_string(value);
  }
  // A "%" that begins no escape would go as "%25": the path sent would not
  // be the one shown.
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && !BeginsEscape(path, i)) return Refused(Problem::kBadEscape);
  }
  // An FTP server is asked for the decoded names: an escaped "/" would split
  // one, an escaped control character end or split the command.
  if (scheme == "ftp") {
    std::string decoded;
    switch (VARNO::DecodeFtpPath(path, decoded)) {
      case VARNO::FtpPathFault::kEscapedSlash:
        return Refused(Problem::kFtpEscapedSlash);
      case VARNO::FtpPathFault::kEscapedControl:
        return Refused(Problem::kFtpEscapedControl);
      case VARNO::FtpPathFault::kNone:
        break;
    }
  }
  // Beyond ASCII the path is written as its UTF-8 %-escapes: over HTTP the
  // form every server reads, over FTP decoded to those bytes again.
  std::string escaped;
  for (char c : path) {
    if (!IsBeyondAscii(c)) {
      escaped += c;
      continue;
    }
    static const char kHex[] = "0123456789ABCDEF";
    const auto u = static_cast<unsigned char>(c);
    escaped += '%';
    escaped += kHex[u >> 4];
    escaped += kHex[u & 0x0f];
  }
  path = std::move(escaped);
  if (path.empty() || path.back() != '/') path += '/';
  return {Problem::kNone, scheme + "://" + userInfo + Lowered(host) + portText + path};
}

std::string MaskUpdateSourcePassword(const std::string& address) {
  return VARNO::MaskUrlPassword(address);
}

bool HasMaskedPassword(const std::string& shown) {
  size_t begin = 0;
  size_t end = 0;
  return VARNO::FindUrlPassword(shown, begin, end) &&
         shown.compare(begin, end - begin, VARNO::kMaskedPassword) == 0;
}

UnmaskedUpdateSource UnmaskUpdateSource(const std::string& shown, const std::string& stored) {
  size_t begin = 0;
  size_t end = 0;
  size_t storedBegin = 0;
  size_t storedEnd = 0;
  if (!HasMaskedPassword(shown) || !VARNO::FindUrlPassword(shown, begin, end) ||
      !VARNO::FindUrlPassword(stored, storedBegin, storedEnd)) {
    return {false, shown};
  }
  std::string text = shown;
  text.replace(begin, end - begin, stored, storedBegin, storedEnd - storedBegin);
  const NormalisedUpdateSource edited = NormaliseUpdateSource(text);
  const NormalisedUpdateSource kept = NormaliseUpdateSource(stored);
  if (edited.problem != UpdateSourceProblem::kNone || kept.problem != UpdateSourceProblem::kNone ||
      UserAndServer(edited.address) != UserAndServer(kept.address)) {
    std::fill(text.begin(), text.end(), '\0');
    return {true, shown};
  }
  return {false, std::move(text)};
}

}  // namespace service
