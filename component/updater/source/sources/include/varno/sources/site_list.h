// Site-list files: the maker's small XML documents naming mirror sites by
// region and weight, urgent sites, the domain-generation recipe and how
// often to re-read them; a document may redirect the reader to another.
//
// SiteListParser reads one document into records the caller owns;
// ReadSiteListFile follows redirects (a cycle fails the read);
// LoadSiteList and ReadSiteList are the entry points of the run and of
// the product side. Counts that control later work are bounded: a document
// with more sites, TLDs or generated domains than the bounds below is
// refused. Redirect targets stay inside the folder of the document that
// names them. Not synchronised: one thread per call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "varno/base/log.h"
#include "varno/base/nocase_string.h"
#include "varno/index/configuration.h"
#include "varno/sources/dga.h"
#include "varno/sources/sources.h"

namespace VARNO {

enum : uint32_t {
  kSiteListPlain = 0,     // "sites_list" of "site2"
  kSiteListSecure = 1,    // "secure_sites_list" of "site"
  kSiteListInsecure = 2,  // "insecure_sites_list" of "site" or "site2"
  kSiteListAny = 3,       // either list, either site element
};

constexpr uint32_t kDefaultUrgentDelay = 43200;
constexpr size_t kMaxSitesPerDocument = 1000;
constexpr size_t kMaxSiteListBytes = 4u << 20;
constexpr int32_t kNoShuffleTtl = -1;

struct UrgentSitesSettings {
  uint32_t delay_before_use = kDefaultUrgentDelay;
  std::vector<SiteInfo> sites;
};

struct DgaSettings {
  uint32_t domains_to_use = 3;
  Source templateSource{NoCaseString(), kSourceNone, false, "diffs/", false};
  DgaParameters parameters;
  bool https = true;
};

DgaSettings DefaultDgaSettings();

class SiteListParser {
 public:
  // Every record is the caller's and filled in place; `dga` is set when a
  // "dga_settings" element is read.
  SiteListParser(std::vector<SiteInfo>& sites, SiteListUpdatePeriods& periods, int32_t& ttl, uint32_t kind,
                 UrgentSitesSettings& urgent, std::optional<DgaSettings>& dga, NoCaseString& redirect, Log& log);

  // True when the whole document was read; else error() tells why.
  bool parse(const std::vector<uint8_t>& bytes);
  const std::string& error() const { return error_; }

 private:
  void parseDocument(const std::vector<uint8_t>& bytes);

  Log& log_;
  std::vector<SiteInfo>& sites_;
  SiteListUpdatePeriods& periods_;
  int32_t& ttl_;
  uint32_t kind_;
  UrgentSitesSettings& urgent_;
  std::optional<DgaSettings>& dga_;
  NoCaseString& redirect_;
  std::string error_;
};

// The text behind the last '.' of the last path component; "" when none.
NoCaseString FileExtension(const NoCaseString& path);
// The folder of `current` (up to its last '/') put before `target`.
NoCaseString PrependFolder(const NoCaseString& current, const NoCaseString& target);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string SanitizeUtf8(const std::string& bytes);

// The whole file; a ".xms" file is a squeezed bundle of exactly one member.
[[nodiscard]] bool ReadSiteListBytes(const NoCaseString& path, std::vector<uint8_t>& bytes, Log& log);
[[nodiscard]] bool ReadSiteListFile(std::vector<SiteInfo>& sites, SiteListUpdatePeriods& periods, int32_t& ttl,
                                    const NoCaseString& path, uint32_t kind, UrgentSitesSettings& urgent,
                                    std::optional<DgaSettings>& dga, Log& log);
[[nodiscard]] bool LoadSiteList(std::vector<SiteInfo>& sites, int32_t& ttl, const NoCaseString& path, uint32_t kind,
                                const SiteLists& defaults, bool insecure, bool noFallback,
                                UrgentSitesSettings& urgent, std::optional<DgaSettings>& dga, Log& log);
[[nodiscard]] bool ReadSiteList(const NoCaseString& path, SiteListUpdatePeriods& periods, int32_t& ttl, Log& log);

}  // namespace VARNO
