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
  kNotAnAddress,  // a query, a fragment, odd user information, bytes that are no UTF-8
  kScheme,        // not http, https or ftp
  kNoHost,
  kBadHost,  // a host no name server can look up
  kBadPort,
  kSpace,      // white space or a line break inside (any Unicode white space)
  kInvisible,  // a control or other invisible character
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
// accepted). `typed` is UTF-8. Normalising the result gives it back
// unchanged.
NormalisedUpdateSource NormaliseUpdateSource(const std::string& typed);

// `address` with the password of its user information masked
// ("ftp://user:pw@host/" gives "ftp://user:****@host/"), for every place an
// address is shown or logged; anything else unchanged. The updater's own
// VARNO::MaskUrlPassword, which its journal records use too. The stored
// setting keeps the real address: the updater needs it.
std::string MaskUpdateSourcePassword(const std::string& address);

}  // namespace service
