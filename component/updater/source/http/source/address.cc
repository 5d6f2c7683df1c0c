/*
 * Splits a URL string into scheme, user information, host, port, path, query and fragment
 * (ParseUrl), then builds an Address from those parts. The parts are substrings of the input text.
 * The constructor maps the scheme to a protocol and a default service, checks path escapes,
 * decodes the user name and password, and splits the path into a directory ending in '/' and a
 * file name, copying each into NoCaseString fields. authorityText and toString rebuild text from
 * those fields. operator== compares every field, decrypting both passwords to compare them.
 */
#include "varno/http/address.h"

#include <cctype>
#include <cstdint>
#include <string>

#include "text_prefix.h"
#include "varno/http/messages.h"

namespace VARNO {
namespace {

using oxa::network::UrlSyntaxError;

// Characters that can end a scheme candidate. ParseUrl only looks for a scheme when ':' is the
// first of these to appear, so "host/a:b" has none.
constexpr std::string_view kDelimiters = ":?/@#";

// Returns true for empty text. In ParseUrl this makes an empty run between ':' and '/' (as in
// "host:/x") read as a port, not a scheme.
bool AllDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A scheme is a letter followed by letters, digits, '+', '-' or '.'. The unsigned char casts keep
// the ctype calls defined for bytes above 0x7F.
bool ValidScheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return true;
}

// The fragment is split off at the first '#' before '?' is looked for, so a '?' inside the
// fragment stays there: "a/b?x=1#f?g" gives path "a/b", query "x=1" and fragment "f?g". The
// empty...Given flags record a separator with nothing after it, which an empty field alone cannot
// tell apart from no separator.
void ParsePathQueryFragment(std::string_view text, UrlParts& parts) {
  const size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = text.substr(hash + 1);
    parts.emptyFragmentGiven = parts.fragment.empty();
    text = text.substr(0, hash);
  }
  const size_t question = text.find('?');
  if (question != std::string_view::npos) {
    parts.query = text.substr(question + 1);
    parts.emptyQueryGiven = parts.query.empty();
    text = text.substr(0, question);
  }
  parts.path = text;
}

// Returns the value of one hex digit in either case, or -1 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The test pos + 2 < size keeps both reads inside the text, so "%4" at the end is no escape.
bool BeginsEscape(std::string_view text, size_t pos) {
  return pos + 2 < text.size() && HexValue(text[pos + 1]) >= 0 && HexValue(text[pos + 2]) >= 0;
}

// Whether `text` is UTF-8: no stray continuation byte, no overlong form,
// surrogate or value past U+10FFFF.
bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 1;
    uint32_t code = lead;
    uint32_t min = 0;
    // 0xC0 and 0xC1 could only start overlong two-byte forms, so the two-byte range begins at
    // 0xC2. Leads past 0xF4 would exceed U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, code = lead & 0x1Fu, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, code = lead & 0x0Fu, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, code = lead & 0x07u, min = 0x10000;
    } else if (lead >= 0x80) {
      // Refuses a continuation byte (0x80..0xBF), 0xC0, 0xC1 or 0xF5..0xFF in lead position.
      return false;
    }
    // A sequence cut off by the end of the text fails.
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0u) != 0x80u) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    // min catches overlong forms the lead ranges let through: E0 80 80 decodes to 0, below 0x800.
    // ASCII passes with min 0.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// User information as the client sends it: "%XX" escapes decoded (a "%"
// not followed by two hex digits stays). Throws when the decoded text holds
// a control character, which would end a protocol line, or is no UTF-8: it
// is held and sent as text, where such bytes would become U+FFFD.
std::string DecodeUserInfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A '%' without two hex digits after it is kept as a literal: "a%zz" stays as it is, while
    // "a%41" becomes "aA".
    if (c == '%' && BeginsEscape(text, i)) {
      c = static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    }
    const unsigned char u = static_cast<unsigned char>(c);
    // The check runs on the decoded byte, so an escaped "%0D" is refused as well as a raw one.
    if (u < 0x20 || u == 0x7F) {
      // The partly decoded text is passed to SecureZero before the throw.
      SecureZero(out.data(), out.size());
      throw UrlSyntaxError("User information holds a control character");
    }
    out.push_back(c);
  }
  // UTF-8 is checked on the whole result, since one escape may supply only one byte of a multibyte
  // character, as in "%C3%BC".
  if (!IsUtf8(out)) {
    SecureZero(out.data(), out.size());
    throw UrlSyntaxError("User information is not UTF-8 text");
  }
  return out;
}

}  // namespace

// Steps run in this order: an optional "url:" prefix, the "mailto:" form, a scheme only where ':'
// comes first among the delimiters, then authority, then path, query and fragment. A scheme
// followed by "//" always takes the authority route. A scheme without "//" stands only if the rest
// looks like a path, so "host:8080/x" parses as host and port with no scheme.
UrlParts ParseUrl(std::string_view text) {
  UrlParts parts;
  // The test size > 3 lets "url:" alone be removed, which leaves an empty UrlParts.
  if (text.size() > 3 && StartsNoCase(text, "url:")) {
    text.remove_prefix(4);
    if (text.empty()) return parts;
  }
  // The scheme keeps the input's case and has no colon. Everything after "mailto:" is path, query
  // and fragment, with no authority.
  if (text.size() > 6 && StartsNoCase(text, "mailto:")) {
    parts.scheme = text.substr(0, 6);
    ParsePathQueryFragment(text.substr(7), parts);
    return parts;
  }
  std::string_view rest = text;
  const size_t first = text.find_first_of(kDelimiters);
  if (first != std::string_view::npos && text[first] == ':') {
    if (text.substr(first + 1, 2) == "//") {
      parts.scheme = text.substr(0, first);
      rest = text.substr(first + 3);
    } else {
      const size_t next = text.find_first_of(kDelimiters, first + 1);
      const std::string_view between = text.substr(
          first + 1, next == std::string_view::npos ? std::string_view::npos : next - first - 1);
      // Scheme plus path applies when the next delimiter is ':', '?' or '#', or when the run after
      // the colon is not all digits and '/' or the end follows it. So "urn:isbn:1" and "news:comp"
      // are path-like, while "host:80" is not. An invalid scheme text such as "1a:b" falls
      // through, and its colon is read as a port separator.
      const bool pathLike =
          (next != std::string_view::npos &&
           (text[next] == ':' || text[next] == '?' || text[next] == '#')) ||
          ((next == std::string_view::npos || text[next] == '/') && !AllDigits(between));
      if (pathLike && ValidScheme(text.substr(0, first))) {
        parts.scheme = text.substr(0, first);
        ParsePathQueryFragment(text.substr(first + 1), parts);
        return parts;
      }
    }
  }
  if (rest.empty())
    throw UrlSyntaxError("No authority information or path present after URL scheme");

  const size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  // The last '@' ends the user information, and only the text after the '@' before it is used:
  // "a@b:c@host" gives user "b" and password "c".
  const size_t at = authority.rfind('@');
  bool userInfoGiven = false;
  if (at != std::string_view::npos) {
    userInfoGiven = true;
    const size_t previous = at == 0 ? std::string_view::npos : authority.rfind('@', at - 1);
    const size_t infoStart = previous == std::string_view::npos ? 0 : previous + 1;
    const std::string_view info = authority.substr(infoStart, at - infoStart);
    // The first ':' splits user from password, so a password may itself hold ':'.
    const size_t colon = info.find(':');
    parts.user = info.substr(0, colon);
    parts.emptyUserGiven = parts.user.empty();
    if (colon != std::string_view::npos) {
      parts.password = info.substr(colon + 1);
      parts.emptyPasswordGiven = parts.password.empty();
    }
    // ":pw@host" is refused. ":@host" and "@host" pass with the empty...Given flags set.
    if (parts.user.empty() && !parts.password.empty())
      throw UrlSyntaxError("URL string can not contain password without a user name");
    authority = authority.substr(at + 1);
  }
  std::string_view afterHost;
  bool colonAfterHost = false;
  // A bracketed IPv6 literal keeps its brackets in host. A ':' starts a port only right after ']',
  // and nothing else after ']' is stored.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos)
      throw UrlSyntaxError("Host name is specified the IPv6 address, which is not closed by ']'");
    parts.host = authority.substr(0, close + 1);
    afterHost = authority.substr(close + 1);
    if (!afterHost.empty() && afterHost[0] == ':') {
      colonAfterHost = true;
      parts.port = afterHost.substr(1);
    }
  } else {
    // Without brackets the first ':' starts the port, so "a:b:c" gives port "b:c".
    const size_t colon = authority.find(':');
    parts.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      colonAfterHost = true;
      parts.port = authority.substr(colon + 1);
    }
  }
  if (colonAfterHost && parts.port.empty() && parts.scheme.empty())
    throw UrlSyntaxError(
        "If URL without scheme contains a colon after host it must contain a port after colon");
  if (!parts.port.empty() && parts.host.empty())
    throw UrlSyntaxError("URL string can not contain port without a host name or address");
  if (userInfoGiven && !parts.user.empty() && parts.host.empty())
    throw UrlSyntaxError(
        "URL string con not contain user information without a host name or address");

  // One leading '/' is dropped from the path, and the Address constructor puts it back. A tail
  // that starts with '?' or '#' leaves an empty path.
  if (authorityEnd != std::string_view::npos) {
    std::string_view tail = rest.substr(authorityEnd);
    if (tail[0] == '/') tail.remove_prefix(1);
    ParsePathQueryFragment(tail, parts);
  }
  return parts;
}

Address::Address(const NoCaseString& text, ICryptoObject* crypto) {
  clear();
  // Text starting with '\\' or '/', or with ':' as its second character (a drive letter such as
  // "C:"), becomes a local file path without URL parsing.
  if (!text.empty() && (text[0] == '\\' || text[0] == '/' || (text.size() > 1 && text[1] == ':'))) {
    path = text;
    protocol = kLocalFile;
    return;
  }
  // Empty text leaves the cleared state: protocol kNone and path "/".
  if (text.empty()) return;
  const std::string_view view(text.data(), text.size());
  const UrlParts parts = ParseUrl(view);
  // Schemes are matched without regard to case ("HTTPS://" is https).
  std::string scheme(parts.scheme);
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Only ftp, http and https set a protocol and a default service. Any other non-empty scheme
  // keeps kNone and carries on.
  if (scheme == "ftp") {
    protocol = kFtp;
    service = "21";
  } else if (scheme == "http") {
    protocol = kHttp;
    service = "80";
  } else if (scheme == "https") {
    protocol = kHttps;
    service = "443";
  } else if (scheme.empty()) {
    // With no scheme the whole original text becomes a local file path, even when ParseUrl found a
    // host, as in "host:80/x".
    protocol = kLocalFile;
    path = text;
    return;
  }
  // Without a host no credentials, service override, path or file name are set, and path stays
  // "/".
  if (parts.host.empty()) return;
  host = NoCaseString(parts.host.data(), parts.host.size());
  // An explicit port replaces the scheme's default service and is kept as text.
  if (!parts.port.empty()) service = NoCaseString(parts.port.data(), parts.port.size());
  // The path is sent as it stands: a "%" that begins no escape would have to
  // go as "%25", another path than the one given.
  for (size_t i = 0; i < parts.path.size(); ++i) {
    if (parts.path[i] == '%' && !BeginsEscape(parts.path, i))
      throw UrlSyntaxError("Path holds a '%' that begins no %-escape");
  }
  // An FTP server is asked for the decoded names.
  std::string decoded;
  // Refuses an FTP path whose escapes decode to '/' inside a name or to a control character. The
  // stored path keeps its escapes, and FtpProtocol::receiveFile decodes it again.
  if (protocol == kFtp) {
    switch (DecodeFtpPath(parts.path, decoded)) {
      case FtpPathFault::kEscapedSlash:
        throw UrlSyntaxError("FTP path holds a '/' escaped inside a name");
      case FtpPathFault::kEscapedControl:
        throw UrlSyntaxError("FTP path holds an escaped control character");
      case FtpPathFault::kNone:
        break;
    }
  }
  // The user name and password are stored decoded. DecodeUserInfo throws on control characters or
  // text that is not UTF-8.
  if (!parts.user.empty()) credentials.setUserName(NoCaseString(DecodeUserInfo(parts.user)));
  if (!parts.password.empty()) {
    // The password passes through two plain copies. Each is handed to SecureZero once the
    // protected form is made, or before the exception from fromPlainText is rethrown.
    std::string password = DecodeUserInfo(parts.password);
    NoCaseString plain(password);
    SecureZero(password.data(), password.size());
    try {
      credentials.setPassword(ProtectedPassword::fromPlainText(plain, crypto));
    } catch (...) {
      SecureZero(plain.data(), plain.size());
      throw;
    }
    SecureZero(plain.data(), plain.size());
  }
  if (parts.path.empty()) return;
  const size_t slash = parts.path.rfind('/');
  if (slash == std::string_view::npos) {
    fileName = NoCaseString(parts.path.data(), parts.path.size());
    return;
  }
  // The directory keeps its trailing '/' and regains the leading '/' that ParseUrl dropped:
  // "a/b/c.txt" gives path "/a/b/" and fileName "c.txt". A path without '/' leaves path "/" from
  // clear().
  path = NoCaseString("/") + NoCaseString(parts.path.data(), slash + 1);
  fileName = NoCaseString(parts.path.data() + slash + 1, parts.path.size() - slash - 1);
}

// path starts as "/" rather than empty, and isEmpty and isUnset both accept that value.
void Address::clear() {
  protocol = kNone;
  credentials = Credentials();
  host = NoCaseString();
  service = NoCaseString();
  path = "/";
  fileName = NoCaseString();
}

// An address that has only a protocol, service or credentials still counts as empty.
bool Address::isEmpty() const noexcept {
  return host.empty() && (path.empty() || path == "/") && fileName.empty();
}

// Only the user name is added, never the password. The service is appended whenever it is set, so
// a default such as ":80" appears too.
NoCaseString Address::authorityText() const {
  if (host.empty()) return NoCaseString();
  NoCaseString out;
  if (!credentials.userName().empty()) out += credentials.userName() + "@";
  out += host;
  if (!service.empty()) {
    out += ":";
    out += service;
  }
  return out;
}

// Builds "scheme:" + "//authority" + path + fileName. Local files and other protocols get no
// scheme prefix, and the query and fragment are not part of the result.
NoCaseString Address::toString() const {
  NoCaseString out;
  if (protocol == kHttp)
    out = "http:";
  else if (protocol == kHttps)
    out = "https:";
  else if (protocol == kFtp)
    out = "ftp:";
  if (!host.empty()) {
    out += "//";
    out += authorityText();
  }
  out += path;
  out += fileName;
  return out;
}

bool Address::isUnset() const noexcept {
  return host.empty() && (path.empty() || path == "/") && fileName.empty();
}

NoCaseString ProtocolText(int32_t protocol) {
  switch (protocol) {
    case Address::kFtp:
      return "FTP";
    case Address::kHttp:
      return "HTTP";
    case Address::kManagementServer:
      return "Herdmaster";
    case Address::kLocalFile:
      return "File transfer protocol";
    default:
      return NoCaseString("unknown protocol " + std::to_string(protocol));
  }
}

NoCaseString ProtocolPrefix(int32_t protocol) {
  if (protocol == Address::kFtp) return "ftp://";
  if (protocol == Address::kHttp) return "http://";
  return NoCaseString();
}

// FtpProtocol::setAddress uses this comparison to decide whether to drop its session, so a changed
// password counts as a different address.
bool operator==(const Address& a, const Address& b) {
  if (a.protocol != b.protocol || a.credentials.userName() != b.credentials.userName())
    return false;
  if (a.host != b.host || a.service != b.service || a.path != b.path || a.fileName != b.fileName)
    return false;
  const auto pa = a.credentials.password().decrypt();
  const auto pb = b.credentials.password().decrypt();
  return pa.view() == pb.view();
}

// Strips the brackets from an IPv6 literal host ("[::1]" gives "::1"). Any other host is returned
// unchanged.
NoCaseString HostForResolver(const NoCaseString& host) {
  if (host.size() >= 2 && host[0] == '[' && host[host.size() - 1] == ']')
    return NoCaseString(host.data() + 1, host.size() - 2);
  return host;
}

}  // namespace VARNO
