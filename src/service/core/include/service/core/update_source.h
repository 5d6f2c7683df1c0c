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
  kNotAnAddress,  // white space, a control character, a query or a fragment
  kScheme,        // not http, https or ftp
  kNoHost,
  kBadHost,  // a host no name server can look up
  kBadPort,
};

struct NormalisedUpdateSource {
  UpdateSourceProblem problem = UpdateSourceProblem::kEmpty;
  std::string address;  // empty unless problem is kNone
};

// Leading and trailing white space is dropped; a text without scheme reads
// as http; the scheme and the host are written in lower case; the path ends
// with "/" (the updater reads the source as a folder). Normalising the
// result gives it back unchanged.
NormalisedUpdateSource NormaliseUpdateSource(const std::string& typed);

}  // namespace service
