// The one normalisation of a custom update source: the settings page checks
// what the user types with it and shows its result as saved, and the service
// stores and hands the updater exactly that result. An address is accepted
// only when the updater's own URL parser reads it as the same http, https or
// ftp server and folder.
//
// Pure functions; any thread.
#pragma once

#include <string>

namespace service {

enum class UpdateSourceProblem {
  kNone,
  kEmpty,         // nothing but white space
  kNotAnAddress,  // bytes that are no UTF-8, a malformed scheme, a user without a server
  kScheme,        // not http, https or ftp
  kNoHost,
  kBadHost,  // a host no name server can look up
  kBadPort,
  kSpace,      // white space or a line break inside (any Unicode white space)
  kInvisible,  // a control or other invisible character
  kQuery,      // a "?query": the updater would drop it
  kFragment,   // a "#fragment": the updater would drop it
  kBackslash,  // a backslash anywhere: no separator in an address
  kBadEscape,  // a "%" in the path that begins no two-hex-digit %-escape
  // An ftp:// path is sent %-decoded; refused where the names sent would not
  // be the ones shown:
  kFtpEscapedSlash,    // a "%2F": one name would be asked for as two
  kFtpEscapedControl,  // an escaped control character: it would end or split a command
  // User information that would not be sent as it reads:
  kUserInfoNotAscii,  // characters beyond ASCII (their %-escapes are fine)
  kUserInfoControl,   // a %-escape of a control character, which would end a protocol line
  kUserInfoAt,        // a second "@": the user name would be what follows the first
  kUserNameColon,     // an escaped colon in the user name: Basic's separator
  kUserInfoNotUtf8,   // %-escapes that decode to no UTF-8 text
  // A "/", "?" or "#" typed in the user name or password (an "@" follows
  // it): the address would end its server part there.
  kUserInfoDelimiter,
  kUserInfoNoUser,  // a password or a lone "@" with no user name before it
};

struct NormalisedUpdateSource {
  UpdateSourceProblem problem = UpdateSourceProblem::kEmpty;
  std::string address;  // empty unless problem is kNone
};

// Leading and trailing white space is dropped; a text without scheme reads
// as http; the scheme and the host are written in lower case; the path ends
// with "/" (the updater reads the source as a folder); characters beyond
// ASCII in the path are written as %-escapes of their UTF-8 bytes, which is
// what goes on the wire. A host beyond ASCII is refused (its xn-- form is
// accepted). User information is sent %-decoded, so it is accepted only
// where the decoded user and password are the ones shown: no escaped
// control character, no second "@", no escaped colon in the user name,
// UTF-8 text once decoded, and a user name before any password. A "/", "?"
// or "#" before the last "@" of the server part is read as typed into the
// password (it must be escaped there). A "%" in the path must begin a
// %-escape: the updater sends it as it stands over HTTP and decoded over
// FTP, where no escape may stand for a "/" or a control character.
// `typed` is UTF-8. Normalising the result gives it back unchanged.
NormalisedUpdateSource NormaliseUpdateSource(const std::string& typed);

// `address` with the password of its user information masked
// ("ftp://user:pw@host/" gives "ftp://user:****@host/"), for every place an
// address is shown or logged; anything else unchanged. The updater's own
// VARNO::MaskUrlPassword, which its journal records use too. The stored
// setting keeps the real address: the updater needs it.
std::string MaskUpdateSourcePassword(const std::string& address);

// What a field that showed MaskUpdateSourcePassword(stored) stands for once
// the user has edited it, or not: `shown` with the password of `stored` in
// place of a password shown as the mask, where `shown` names the user and
// server (scheme, host, port) of `stored`, so that the stored password goes
// nowhere else. `maskLeft` when `shown` keeps the mask as its password
// though it cannot stand for the stored one: the mask is never saved.
// `shown` unchanged when its password is not the mask, or `stored` has none.
struct UnmaskedUpdateSource {
  bool maskLeft = false;
  std::string text;
};
UnmaskedUpdateSource UnmaskUpdateSource(const std::string& shown, const std::string& stored);
// Whether `shown` has the mask as its password (it may stand for a stored one).
bool HasMaskedPassword(const std::string& shown);

}  // namespace service
