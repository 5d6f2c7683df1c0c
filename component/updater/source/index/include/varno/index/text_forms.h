// Text forms of the configuration for the log: authorization methods,
// object sets, filters, GUIDs and the whole configuration dump. Diagnostic
// only; nothing parses these texts. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "varno/base/nocase_string.h"
#include "varno/index/configuration.h"

namespace VARNO {

NoCaseString AuthorizationTypeText(int32_t method);
// The texts joined with ", ".
NoCaseString AuthorizationListText(const std::vector<int32_t>& methods);
NoCaseString ObjectSetText(const ObjectSet& set);
// Nothing for a null matcher; otherwise one line with the prefix and the
// matcher's text (non-printable characters as "?").
void MatcherText(updater::filtering::IMatcher* matcher, std::ostream& out, const NoCaseString& prefix);
// "%04hx%04hx-%04hx-%04hx-%04hx-%04hx%04hx%04hx", eight groups stored high
// byte first; false when fewer than eight groups parse.
bool ParseGuid(const char* text, uint8_t (&out)[16]);

}  // namespace VARNO
