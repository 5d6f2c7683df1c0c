/*
 * Builds HTTP Authorization header values and steps through authentication schemes. A driver holds
 * the schemes the caller allows, the schemes the server offered via addOfferedScheme, the
 * credentials and a current scheme. nextAttempt picks what to try next, first without new
 * credentials, then with needsCredentials set; makeHeader turns the chosen scheme into a header
 * value. Only Basic produces a value here, and the NTLM schemes succeed only on a connection
 * already marked authorized. setCredentials and reset both clear the per-connection state: the
 * authorized flag, the NTLM step and the challenge.
 */
#include "varno/http/authorization.h"

#include <algorithm>

namespace VARNO {
namespace {

bool Contains(const std::vector<int32_t>& list, int32_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Encodes one code point as 1 to 4 UTF-8 bytes. Utf16ToUtf8 never passes a value above U+10FFFF.
void AppendUtf8(uint32_t code, std::string& out) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

}  // namespace

// Own encoder rather than the wide-text one: the worst case is reserved up
// front, so no partial copy of a password is left behind in freed memory.
std::string Utf16ToUtf8(const char16_t* units, size_t count) {
  std::string out;
  // Three bytes per UTF-16 unit is the most any input needs: one BMP unit gives at most 3 bytes,
  // and a surrogate pair gives 4 bytes for two units.
  out.reserve(count * 3);
  for (size_t i = 0; i < count; ++i) {
    uint32_t code = units[i];
    // A high surrogate followed by a low one forms one code point (D83D DE00 gives 0x1F600). Any
    // lone surrogate becomes U+FFFD.
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    AppendUtf8(code, out);
  }
  return out;
}

// Standard base64 with '=' padding. Each group of up to three bytes yields four characters: "ab"
// gives "YWI=".
void AppendBase64(const uint8_t* data, size_t length, SensitiveString& out) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char quad[4];
  for (size_t i = 0; i < length; i += 3) {
    const uint32_t b0 = data[i];
    const uint32_t b1 = i + 1 < length ? data[i + 1] : 0;
    const uint32_t b2 = i + 2 < length ? data[i + 2] : 0;
    const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    quad[0] = kAlphabet[(v >> 18) & 63];
    quad[1] = kAlphabet[(v >> 12) & 63];
    quad[2] = i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=';
    quad[3] = i + 2 < length ? kAlphabet[v & 63] : '=';
    out.append(quad, 4);
  }
  // quad held encoded secret characters and is passed to SecureZero.
  SecureZero(quad, sizeof quad);
}

// The value is "Basic " followed by base64 of "user:password", with the password converted from
// UTF-16 to UTF-8. secretOffset and secretLength mark the base64 part after the six-character
// prefix.
void MakeBasicValue(const Credentials& credentials, HttpRequestBuffer& value) {
  value.reset();
  SensitiveString plain;
  plain.append(credentials.userName().data(), credentials.userName().size());
  plain.append(":", 1);
  {
    // The block ends the life of the decrypted units and the UTF-8 copy right after they are
    // appended to plain.
    const auto units = credentials.password().decrypt();
    std::string password = Utf16ToUtf8(units.data(), units.size());
    plain.append(password);
    SecureZero(password.data(), password.size());
  }
  value.text.append("Basic ", 6);
  AppendBase64(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), value.text);
  value.secretOffset = 6;
  value.secretLength = static_cast<uint32_t>(value.text.size() - 6);
}

// The value is accepted for the callers' sake; no scheme reads it.
HttpAuthorizationDriver::HttpAuthorizationDriver(std::vector<int32_t> allowedSchemes, uint32_t /*value*/)
    : allowedSchemes_(std::move(allowedSchemes)) {}

// Returns false when no header can be made: Basic without a user name, NTLM on a connection not
// yet authorized, or an unknown scheme. kAuthNone succeeds with an empty value.
bool HttpAuthorizationDriver::makeHeader(HttpRequestBuffer& value) const {
  value.reset();
  switch (scheme_) {
    case kAuthNone:
      return true;
    case kAuthBasic:
      if (credentials_.userName().empty()) return false;
      MakeBasicValue(credentials_, value);
      return true;
    case kAuthNtlmCurrentLogon:
    case kAuthNtlmExplicit:
      if (connectionAuthorized_) return true;
      // NTLM messages are not generated on this platform.
      return false;
    default:
      return false;
  }
}

// Offering either NTLM form also records the other, so both become candidates.
void HttpAuthorizationDriver::addOfferedScheme(int32_t scheme) {
  if (!Contains(offeredSchemes_, scheme)) offeredSchemes_.push_back(scheme);
  if (scheme == kAuthNtlmCurrentLogon && !Contains(offeredSchemes_, kAuthNtlmExplicit))
    offeredSchemes_.push_back(kAuthNtlmExplicit);
  if (scheme == kAuthNtlmExplicit && !Contains(offeredSchemes_, kAuthNtlmCurrentLogon))
    offeredSchemes_.push_back(kAuthNtlmCurrentLogon);
}

void HttpAuthorizationDriver::setChallenge(const NoCaseString& headerValue) {
  // Values of three characters or fewer are ignored. Otherwise the first four characters are
  // skipped, then spaces and tabs, and the rest is kept: "NTLM  abc" gives "abc".
  if (headerValue.size() <= 3) return;
  size_t i = 4;
  while (i < headerValue.size() && (headerValue[i] == ' ' || headerValue[i] == '\t')) ++i;
  challenge_ = NoCaseString(headerValue.data() + i, headerValue.size() - i);
}

void HttpAuthorizationDriver::reset(const std::vector<int32_t>& allowedSchemes) {
  clearConnectionState();
  scheme_ = kAuthNone;
  offeredSchemes_.clear();
  allowedSchemes_ = allowedSchemes;
}

void HttpAuthorizationDriver::setCredentials(const Credentials& credentials) {
  clearConnectionState();
  credentials_ = credentials;
}

void HttpAuthorizationDriver::clearConnectionState() noexcept {
  connectionAuthorized_ = false;
  ntlmStep_ = 0;
  challenge_ = NoCaseString();
}

// A scheme must be allowed by the caller and offered by the server, and an offer of one NTLM form
// counts for the other.
bool HttpAuthorizationDriver::isSchemeUsable(int32_t scheme) const {
  if (!Contains(allowedSchemes_, scheme)) return false;
  if (Contains(offeredSchemes_, scheme)) return true;
  if (scheme == kAuthNtlmCurrentLogon) return Contains(offeredSchemes_, kAuthNtlmExplicit);
  if (scheme == kAuthNtlmExplicit) return Contains(offeredSchemes_, kAuthNtlmCurrentLogon);
  return false;
}

// Advances scheme_ from NTLM current logon to NTLM explicit to Basic, then ends with kAuthNone and
// false. From kAuthNone it starts at current logon unless triedCurrentLogon is set, and then sets
// that flag. With current-logon credentials the walk stops before Basic or explicit NTLM. Without
// restart it accepts current logon, or Basic or explicit NTLM with a user name. With restart it
// passes over current logon and accepts Basic or explicit NTLM even without a user name.
bool HttpAuthorizationDriver::selectNextScheme(bool restart, bool& triedCurrentLogon) {
  ntlmStep_ = 0;
  while (true) {
    if (scheme_ == kAuthNtlmCurrentLogon) {
      scheme_ = kAuthNtlmExplicit;
    } else if (scheme_ == kAuthNtlmExplicit) {
      scheme_ = kAuthBasic;
    } else if (scheme_ == kAuthNone) {
      scheme_ = triedCurrentLogon ? kAuthNtlmExplicit : kAuthNtlmCurrentLogon;
      triedCurrentLogon = true;
    } else {
      break;
    }
    if (credentials_.currentLogon() && (scheme_ == kAuthBasic || scheme_ == kAuthNtlmExplicit)) break;
    if (isSchemeUsable(scheme_)) {
      const bool named = !credentials_.userName().empty();
      if (!restart && scheme_ == kAuthNtlmCurrentLogon) return true;
      if ((scheme_ == kAuthBasic || scheme_ == kAuthNtlmExplicit) && (restart || named)) return true;
    }
  }
  scheme_ = kAuthNone;
  return false;
}

bool HttpAuthorizationDriver::nextAttempt(bool& needsCredentials, bool& triedCurrentLogon) {
  needsCredentials = false;
  // A second NTLM step is taken once when a challenge has arrived. selectNextScheme sets ntlmStep_
  // back to 0.
  if ((scheme_ == kAuthNtlmCurrentLogon || scheme_ == kAuthNtlmExplicit) && ntlmStep_ == 0 && !challenge_.empty()) {
    ntlmStep_ = 1;
    return true;
  }
  // If no scheme works as things stand, the caller is told to supply credentials, the
  // current-logon flag is dropped, and the walk restarts from kAuthNone in restart mode.
  if (selectNextScheme(false, triedCurrentLogon)) return true;
  needsCredentials = true;
  if (credentials_.currentLogon()) credentials_.setCurrentLogon(false);
  scheme_ = kAuthNone;
  return selectNextScheme(true, triedCurrentLogon);
}

}  // namespace VARNO
