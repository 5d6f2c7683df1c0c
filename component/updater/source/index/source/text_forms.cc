/*
 * Turns updater settings into readable text for logs: names for authorization methods and object
 * sets, a printable line for a matcher, and a dump of the whole configuration. A parser also turns
 * GUID text into 16 bytes. Each dump line starts with the given prefix, and nested details use the
 * prefix twice.
 */
#include "varno/index/text_forms.h"

#include <cstdio>
#include <locale>
#include <sstream>
#include <string>

namespace VARNO {

NoCaseString AuthorizationTypeText(int32_t method) {
  switch (method) {
    case 0: return "no authorization";
    case 1: return "Basic authorization";
    case 2: return "NTLM authorization";
    case 3: return "NTLM authorization with credentials";
    // Unknown codes keep their number, e.g. 7 gives "unknown authorization type 7".
    default: return NoCaseString("unknown authorization type " + std::to_string(method));
  }
}

NoCaseString AuthorizationListText(const std::vector<int32_t>& methods) {
  NoCaseString out;
  for (size_t i = 0; i < methods.size(); ++i) {
    // Names are joined with ", "; an empty list gives an empty string.
    if (i != 0) out += ", ";
    out += AuthorizationTypeText(methods[i]);
  }
  return out;
}

NoCaseString ObjectSetText(const ObjectSet& set) {
  if (set.empty()) return "nothing";
  NoCaseString out;
  if (set.bases) out += "bases";
  // Both flags give "bases and patches"; hardLinks only adds a suffix, e.g. "patches [hardLinks
  // enabled]".
  if (set.bases && set.patches) out += " and ";
  if (set.patches) out += "patches";
  if (set.hardLinks) out += " [hardLinks enabled]";
  return out;
}

void MatcherText(updater::filtering::IMatcher* matcher, std::ostream& out, const NoCaseString& prefix) {
  if (matcher == nullptr) return;
  updater::filtering::u16string_t text;
  if (oxa::Failed(matcher->ToString(text))) {
    out << prefix.str() << "Error in getting string representation of matcher\n";
    return;
  }
  std::string printable;
  printable.reserve(text.length());
  for (const char16_t unit : text) printable += (unit >= 32 && unit <= 126) ? static_cast<char>(unit) : '?';
  out << prefix.str() << "filter: " << printable << '\n';
}

bool ParseGuid(const char* text, uint8_t (&out)[16]) {
  unsigned short g[8] = {};
  // Expects eight hex groups in the 8-4-4-4-12 layout, each read as at most four digits; fewer
  // than eight matched groups fails and leaves `out` untouched.
  if (text == nullptr ||
      std::sscanf(text, "%04hx%04hx-%04hx-%04hx-%04hx-%04hx%04hx%04hx", &g[0], &g[1], &g[2], &g[3], &g[4], &g[5],
                  &g[6], &g[7]) < 8)
    return false;
  // Each 16-bit group is stored high byte first: a group 0x0123 gives 0x01 then 0x23.
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<uint8_t>(g[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(g[i] & 0xFF);
  }
  return true;
}

NoCaseString UpdaterConfiguration::dump(const NoCaseString& prefix) const {
  std::ostringstream out;
  // The classic locale keeps numbers free of grouping separators whatever the global locale is.
  out.imbue(std::locale::classic());
  const std::string p = prefix.str();
  const NoCaseString doubled = prefix + prefix;
  const std::string pp = doubled.str();
  out << p << "local region: " << localRegion.str() << '\n';
  out << p << "Update objects: " << ObjectSetText(updateObjects).str() << '\n';
  // The matcher line appears only for a non-empty set, indented by the doubled prefix.
  if (!updateObjects.empty()) MatcherText(updateObjects.filter.get(), out, doubled);
  out << p << "Retranslation objects: " << ObjectSetText(retranslationObjects).str() << '\n';
  if (!retranslationObjects.empty()) MatcherText(retranslationObjects.filter.get(), out, doubled);
  out << p << "retranslation folder: " << retranslationFolder.str() << '\n';
  out << p << "temporary folder: " << workFolder.str() << '\n';
  out << p << (managementTransport ? "External OXA-service used for Herdmaster transport"
                                   : "Herdmaster transport not avaliable")
      << '\n';
  out << p << "network timeout: " << networkTimeout << '\n';
  out << p << "FTP works in " << (ftpPassive ? "passive mode " : "active mode") << '\n';
  if (ftpPassive && ftpTryActive) out << pp << "FTP active mode will be tried in case passive mode fails\n";
  out << p << "authorization methods: " << AuthorizationListText(authorizationMethods).str() << '\n';
  out << p << "  ** Data for statistics (not used for filtering) **\n";
  out << pp << "application: " << applicationId << '\n';
  out << pp << "build identifier: " << buildIdentifier.str() << '\n';
  out << pp << "installation identifier: " << installationIdentifier.str() << '\n';
  out << pp << "session identifier: " << sessionIdentifier << '\n';
  out << pp << "updater identity string: " << updaterIdentityString().str() << '\n';
  out << p << "use storage: " << (doNotUseStorage ? "false" : "true") << '\n';
  out << p << "storage verification mode: " << (storageVerification ? "true (use hash from storage)" : "false (calc hash)")
      << '\n';
  // Only 1 prints as normal; every other value prints as low.
  out << p << "read priority: " << (readPriority == 1 ? "normal" : "low") << '\n';
  out << p << "verification mode: " << (verificationMode ? "true" : "false") << '\n';
  out << p << "temp on success will be " << (clearTemporaryOnSuccess ? "cleared" : "leaved") << '\n';
  out << p << "simultaneous connections: " << (simultaneousConnections ? "enabled" : "disabled") << '\n';
  if (setpNotForced == 0) out << p << "enabling SETP mode by policy";
  out << p << "allow everyone read temp: " << (allowEveryoneReadTemp ? "enabled" : "disabled") << '\n';
  return NoCaseString(out.str());
}

}  // namespace VARNO
