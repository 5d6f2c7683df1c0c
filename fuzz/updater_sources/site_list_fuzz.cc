// The site-list document reader over arbitrary bytes, for every list kind.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "varno/sources/site_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  VARNO::Log log;
  // Each of the four kinds gets fresh outputs, so nothing one parse sets carries into the next.
  for (uint32_t kind = 0; kind < 4; ++kind) {
    std::vector<VARNO::SiteInfo> sites;
    VARNO::SiteListUpdatePeriods periods(120, 20);
    int32_t ttl = -1;
    VARNO::UrgentSitesSettings urgent;
    std::optional<VARNO::DgaSettings> dga;
    VARNO::NoCaseString redirect;
    VARNO::SiteListParser parser(sites, periods, ttl, kind, urgent, dga, redirect, log);
    // Domains are generated only from settings that parsed, are valid and ask for at most 64,
    // which bounds the work; exceptions from generation are caught.
    if (parser.parse(bytes) && dga && dga->parameters.isValid() && dga->parameters.total_domains_number <= 64) {
      try {
        static_cast<void>(updater::dga::GenerateDomains(0, "h", dga->domains_to_use,
                                                        dga->parameters, [] { return 1u; }));
      } catch (const std::exception&) {
      }
    }
  }
  return 0;
}
