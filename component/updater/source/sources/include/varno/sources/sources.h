// Update sources and mirror sites.
//
// VARNO::Source is one place an update run may take its files from;
// VARNO::SourceList is the run's ordered list with a cursor the run walks.
// VARNO::SiteInfo is one mirror of the maker's site lists; the functions at
// the end order mirrors for the client's region and by weighted random
// draws. The random values come from the product (IRandomSequence), so the
// order is reproducible under a scripted sequence.
//
// Records are values; lists are not synchronised (one run's thread). The
// null provider is a static object shared by every thread; it holds no
// state that changes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "varno/base/nocase_string.h"

namespace VARNO {

enum : uint32_t {
  kSourceNone = 0,
  kSourceManagement = 1,
  kSourceMaker = 2,
  kSourceMakerSecure = 3,
  kSourceMakerSpecial = 4,
  kSourceUserUrl = 5,
  kSourceManagementMaster = 6,
  kSourceLocalTrusted = 7,
};

enum : uint32_t {
  kOriginConfigured = 0,
  kOriginUrgent = 1,
  kOriginGenerated = 2,
};

NoCaseString SourceTypeText(uint32_t type);
NoCaseString SourceOriginText(uint32_t origin);
// Whether the proxy settings apply to a source of this type and URL.
bool ProxyAppliesTo(uint32_t type, const NoCaseString& url);

struct Source {
  Source() = default;
  // differenceFolder is canonized as a folder; one that would climb above
  // the source's root is dropped (difference files then come from the root).
  Source(NoCaseString url, uint32_t type, bool useProxy, NoCaseString differenceFolder, bool makerEquivalent);

  NoCaseString toString() const;

  NoCaseString url;
  uint32_t type = kSourceNone;
  bool useProxy = false;
  NoCaseString differenceFolder;
  uint32_t differenceMode = 2;
  bool makerEquivalent = false;
  uint32_t origin = kOriginConfigured;
  uint32_t connectionLabel = 0;  // reported with each connection to the source
};

// url, type, useProxy and differenceFolder, texts without case.
bool operator==(const Source& a, const Source& b);
inline bool operator!=(const Source& a, const Source& b) { return !(a == b); }

Source MakeUrgentSource(const Source& templateSource, const NoCaseString& url);
Source MakeGeneratedSource(const Source& templateSource, bool secure, const NoCaseString& domain);

class SourceList {
 public:
  NoCaseString toString(const NoCaseString& prefix) const;
  // False when an equal source is listed already (nothing added) or the URL
  // climbs above its root.
  bool add(uint32_t type, const NoCaseString& url, bool proxyFlag, const NoCaseString& differenceFolder,
           bool makerEquivalent);
  bool add(uint32_t type, const NoCaseString& url, bool proxyFlag, uint32_t differenceMode,
           const NoCaseString& differenceFolder, bool makerEquivalent);

  // The source at the cursor; null at or past the end.
  const Source* current() const;
  Source* current();
  bool next();
  void reset() { cursor_ = 0; }
  void disableProxyForCurrent();
  bool currentIsMakerServer() const;
  bool currentIsMakerLike() const;
  void insertAtCursor(const std::vector<Source>& sources);

  void clear() {
    sources_.clear();
    cursor_ = 0;
  }
  bool empty() const { return sources_.empty(); }
  size_t size() const { return sources_.size(); }
  uint32_t cursor() const { return cursor_; }
  const std::vector<Source>& sources() const { return sources_; }

 private:
  bool addWithMode(uint32_t type, const NoCaseString& url, bool proxyFlag, std::optional<uint32_t> differenceMode,
                   const NoCaseString& differenceFolder, bool makerEquivalent);
  bool addBuilt(Source source);

  std::vector<Source> sources_;
  uint32_t cursor_ = 0;
};

struct SiteInfo {
  SiteInfo() = default;
  SiteInfo(NoCaseString region, NoCaseString url, NoCaseString differenceFolder, double weight)
      : region(std::move(region)), url(std::move(url)), weight(weight), differenceFolder(std::move(differenceFolder)) {}

  void parseRegions();
  NoCaseString toString() const;

  NoCaseString region;
  NoCaseString url;
  double weight = 0;
  NoCaseString differenceFolder;
  std::vector<NoCaseString> regions;
};

struct SiteLists {
  std::vector<SiteInfo> secure;
  std::vector<SiteInfo> insecure;
};

class IRandomSequence {
 public:
  virtual uint32_t next() = 0;
  virtual uint32_t max() = 0;

 protected:
  ~IRandomSequence() = default;
};

// 0 from both operations.
IRandomSequence& NullRandomSequence();

class IUpdateSourceInfoProvider {
 public:
  virtual IRandomSequence& GetOrderShuffleSequence() = 0;
  virtual void NotifyShuffleTtl(int32_t ttl) = 0;
  virtual void NotifyNoShuffleTtl() = 0;
  virtual SiteLists GetDefaultSiteLists() = 0;

 protected:
  ~IUpdateSourceInfoProvider() = default;
};

IUpdateSourceInfoProvider& GetNullUpdateSourceInfoProvider();

// The maker's default update servers and the host name the domain
// generation mixes in.
extern const char* const kDefaultSecureServerUrl;
extern const char* const kDefaultInsecureServerUrl;
extern const char* const kDefaultSecureServerHost;

SiteInfo MakeRandomWeightSite(IRandomSequence& sequence, const NoCaseString& url);
SiteLists MakeDefaultSiteList(IRandomSequence& sequence);
SiteLists MakeSiteListFromUrls(IRandomSequence& sequence, const std::vector<NoCaseString>& secureUrls,
                               const std::vector<NoCaseString>& insecureUrls);
SiteLists MakeSiteListFromSources(IRandomSequence& sequence, const std::vector<Source>& sources);
void AppendDefaultSites(std::vector<SiteInfo>& out, const SiteLists& defaults, bool insecure);
// Nothing is appended when the chosen default list is empty.
void AddRandomDefaultSite(IRandomSequence& sequence, std::vector<NoCaseString>& urls, const SiteLists& defaults,
                          bool insecure);
std::vector<SiteInfo> OrderSitesByWeight(IRandomSequence& sequence, const std::vector<SiteInfo>& sites);
void OrderSitesForRegion(IRandomSequence& sequence, const std::vector<SiteInfo>& sites, const NoCaseString& region,
                         std::vector<NoCaseString>& urls);

}  // namespace VARNO
