/*
 * Models update sources and the ordering of download sites. SourceList canonizes each URL, rejects
 * duplicates, and walks its sources with a cursor that can also insert sources in place. Site
 * lists carry weights and regions. OrderSitesByWeight draws sites at random in proportion to
 * weight without replacement. OrderSitesForRegion puts the local region's sites, or wildcard sites
 * when none match, ahead of the rest. The null sequence and provider give fixed zero draws for
 * callers without randomness.
 */
#include "varno/sources/sources.h"

#include <cmath>
#include <sstream>

#include "varno/base/paths.h"
#include "varno/base/result_codes.h"

namespace VARNO {

const char* const kDefaultSecureServerUrl = "https://update.vyl.example/";
const char* const kDefaultInsecureServerUrl = "http://update.vyl.example/";
const char* const kDefaultSecureServerHost = "update.vyl.example";

namespace {

// Canonizes a copy of the text and returns it, or `fallback` when canonization fails.
NoCaseString CanonizedFolderOr(NoCaseString text, const NoCaseString& fallback) {
  return CanonizeFolderPath(text) ? text : fallback;
}

bool IsMakerServerType(uint32_t type) {
  return type == kSourceMaker || type == kSourceMakerSecure || type == kSourceMakerSpecial;
}

class NullSequence final : public IRandomSequence {
 public:
  uint32_t next() override { return 0; }
  uint32_t max() override { return 0; }
};

class NullProvider final : public IUpdateSourceInfoProvider {
 public:
  IRandomSequence& GetOrderShuffleSequence() override { return NullRandomSequence(); }
  void NotifyShuffleTtl(int32_t) override {}
  void NotifyNoShuffleTtl() override {}
  SiteLists GetDefaultSiteLists() override { return MakeDefaultSiteList(NullRandomSequence()); }
};

}  // namespace

// Unknown types give text with their number, so log lines never come out empty.
NoCaseString SourceTypeText(uint32_t type) {
  switch (type) {
    case kSourceNone: return "no";
    case kSourceManagement: return "Herdmast";
    case kSourceMaker: return "Quorvanta Laboratory";
    case kSourceMakerSecure: return "Quorvanta Laboratory Secure";
    case kSourceMakerSpecial: return "Quorvanta Laboratory Special";
    case kSourceUserUrl: return "user defined URL";
    case kSourceManagementMaster: return "Herdmast Master";
    case kSourceLocalTrusted: return "local trusted";
    default: return NoCaseString("undefined source type " + std::to_string(type));
  }
}

// Origins other than urgent and generated give an empty string.
NoCaseString SourceOriginText(uint32_t origin) {
  if (origin == kOriginUrgent) return "urgent";
  if (origin == kOriginGenerated) return "dga";
  return NoCaseString();
}

bool ProxyAppliesTo(uint32_t type, const NoCaseString& url) {
  return IsNetworkSourceUrl(static_cast<int32_t>(type), url);
}

// A folder that cannot be canonized becomes empty. Maker-server types get difference mode 1 and
// all others 2, which SourceList::add can override.
Source::Source(NoCaseString url_, uint32_t type_, bool useProxy_, NoCaseString differenceFolder_,
               bool makerEquivalent_)
    : url(std::move(url_)),
      type(type_),
      useProxy(useProxy_),
      differenceFolder(CanonizedFolderOr(std::move(differenceFolder_), NoCaseString())),
      differenceMode(IsMakerServerType(type_) ? 1 : 2),
      makerEquivalent(makerEquivalent_) {}

NoCaseString Source::toString() const {
  NoCaseString out = SourceTypeText(type);
  out += " ";
  out += url;
  // The proxy flag is only printed for URLs where a proxy can apply.
  if (ProxyAppliesTo(type, url)) out += useProxy ? ", proxy enabled" : ", proxy disabled";
  out += ", difference path '";
  out += differenceFolder;
  out += "'";
  return out;
}

// Origin, difference mode and maker equivalence are ignored, so addBuilt rejects sources that
// differ only in these.
bool operator==(const Source& a, const Source& b) {
  return a.url == b.url && a.type == b.type && a.useProxy == b.useProxy && a.differenceFolder == b.differenceFolder;
}

// Copies the template, so proxy and difference settings carry over. A URL that fails to canonize
// is kept as given.
Source MakeUrgentSource(const Source& templateSource, const NoCaseString& url) {
  Source out = templateSource;
  out.type = kSourceMakerSpecial;
  out.origin = kOriginUrgent;
  out.url = CanonizedFolderOr(url, url);
  return out;
}

Source MakeGeneratedSource(const Source& templateSource, bool secure, const NoCaseString& domain) {
  Source out = templateSource;
  out.type = kSourceMakerSpecial;
  out.origin = kOriginGenerated;
  NoCaseString url(secure ? "https://" : "http://");
  url += domain;
  out.url = CanonizedFolderOr(url, url);
  return out;
}

NoCaseString SourceList::toString(const NoCaseString& prefix) const {
  NoCaseString out;
  for (size_t i = 0; i < sources_.size(); ++i) {
    if (i != 0) out += "\n";
    out += prefix;
    out += sources_[i].toString();
  }
  return out;
}

// Linear scan for an equal source; a duplicate is dropped and reported as false.
bool SourceList::addBuilt(Source source) {
  for (const Source& s : sources_) {
    if (s == source) return false;
  }
  sources_.push_back(std::move(source));
  return true;
}

bool SourceList::add(uint32_t type, const NoCaseString& url, bool proxyFlag, const NoCaseString& differenceFolder,
                     bool makerEquivalent) {
  return addWithMode(type, url, proxyFlag, std::nullopt, differenceFolder, makerEquivalent);
}

bool SourceList::add(uint32_t type, const NoCaseString& url, bool proxyFlag, uint32_t differenceMode,
                     const NoCaseString& differenceFolder, bool makerEquivalent) {
  return addWithMode(type, url, proxyFlag, differenceMode, differenceFolder, makerEquivalent);
}

// An empty URL skips canonization; a non-empty one that fails it is rejected. The proxy flag
// survives only where a proxy applies to the canonized URL.
bool SourceList::addWithMode(uint32_t type, const NoCaseString& url, bool proxyFlag,
                             std::optional<uint32_t> differenceMode, const NoCaseString& differenceFolder,
                             bool makerEquivalent) {
  NoCaseString canon = url;
  if (!canon.empty() && !CanonizeFolderPath(canon)) return false;
  Source s(canon, type, proxyFlag && ProxyAppliesTo(type, canon), differenceFolder, makerEquivalent);
  if (differenceMode) s.differenceMode = *differenceMode;
  return addBuilt(std::move(s));
}

// Null once the cursor has passed the last source.
const Source* SourceList::current() const { return cursor_ < sources_.size() ? &sources_[cursor_] : nullptr; }
Source* SourceList::current() { return cursor_ < sources_.size() ? &sources_[cursor_] : nullptr; }

bool SourceList::next() {
  // The cursor stops at UINT32_MAX rather than wrapping back to the start.
  if (cursor_ != UINT32_MAX) ++cursor_;
  return current() != nullptr;
}

void SourceList::disableProxyForCurrent() {
  if (Source* s = current()) s->useProxy = false;
}

bool SourceList::currentIsMakerServer() const {
  const Source* s = current();
  return s != nullptr && IsMakerServerType(s->type);
}

// Also true for sources marked as maker equivalents, which currentIsMakerServer does not count.
bool SourceList::currentIsMakerLike() const {
  const Source* s = current();
  return s != nullptr && (IsMakerServerType(s->type) || s->makerEquivalent);
}

// Inserts before the current source, so the first inserted one becomes current. A cursor equal to
// the size appends; a cursor beyond it inserts nothing.
void SourceList::insertAtCursor(const std::vector<Source>& sources) {
  if (cursor_ > sources_.size()) return;
  sources_.insert(sources_.begin() + cursor_, sources.begin(), sources.end());
}

// Splits on commas and spaces and drops empty pieces: "eu, us" gives "eu" and "us".
void SiteInfo::parseRegions() {
  regions.clear();
  NoCaseString piece;
  for (char c : region.str()) {
    if (c == ',' || c == ' ') {
      if (!piece.empty()) regions.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) regions.push_back(piece);
}

NoCaseString SiteInfo::toString() const {
  std::ostringstream out;
  if (!region.empty()) out << "region " << region.str() << ", url '";
  out << url.str() << "', weight " << weight << ", difference folder '" << differenceFolder.str() << "'";
  NoCaseString joined;
  for (size_t i = 0; i < regions.size(); ++i) {
    if (i != 0) joined += ",";
    joined += regions[i];
  }
  // Parsed regions are shown only when their comma join differs from the raw text, for example
  // "eu, us" against "eu,us".
  if (joined != region) out << ", parsed regions " << joined.str();
  return NoCaseString(out.str());
}

// Function-local statics, so every caller shares one instance.
IRandomSequence& NullRandomSequence() {
  static NullSequence sequence;
  return sequence;
}

IUpdateSourceInfoProvider& GetNullUpdateSourceInfoProvider() {
  static NullProvider provider;
  return provider;
}

SiteInfo MakeRandomWeightSite(IRandomSequence& sequence, const NoCaseString& url) {
  // The weight lies in 25000..29999; a zero draw gives 25000.
  const uint32_t r = sequence.next() % 5000u + 25000u;
  return SiteInfo("*", url, "diffs/", static_cast<double>(r));
}

SiteLists MakeDefaultSiteList(IRandomSequence& sequence) {
  SiteLists out;
  out.insecure.push_back(MakeRandomWeightSite(sequence, kDefaultInsecureServerUrl));
  out.secure.push_back(MakeRandomWeightSite(sequence, kDefaultSecureServerUrl));
  return out;
}

SiteLists MakeSiteListFromUrls(IRandomSequence& sequence, const std::vector<NoCaseString>& secureUrls,
                               const std::vector<NoCaseString>& insecureUrls) {
  SiteLists out;
  // Either side falls back to its default URL when no URLs are given for it.
  if (insecureUrls.empty()) out.insecure.push_back(MakeRandomWeightSite(sequence, kDefaultInsecureServerUrl));
  for (const NoCaseString& u : insecureUrls) out.insecure.push_back(MakeRandomWeightSite(sequence, u));
  if (secureUrls.empty()) out.secure.push_back(MakeRandomWeightSite(sequence, kDefaultSecureServerUrl));
  for (const NoCaseString& u : secureUrls) out.secure.push_back(MakeRandomWeightSite(sequence, u));
  return out;
}

// Every source goes to the insecure list and keeps its difference folder. The secure list always
// holds just the default.
SiteLists MakeSiteListFromSources(IRandomSequence& sequence, const std::vector<Source>& sources) {
  SiteLists out;
  if (sources.empty()) out.insecure.push_back(MakeRandomWeightSite(sequence, kDefaultInsecureServerUrl));
  for (const Source& s : sources) {
    SiteInfo site = MakeRandomWeightSite(sequence, s.url);
    site.differenceFolder = s.differenceFolder;
    out.insecure.push_back(std::move(site));
  }
  out.secure.push_back(MakeRandomWeightSite(sequence, kDefaultSecureServerUrl));
  return out;
}

void AppendDefaultSites(std::vector<SiteInfo>& out, const SiteLists& defaults, bool insecure) {
  for (const SiteInfo& site : insecure ? defaults.insecure : defaults.secure) {
    out.push_back(site);
    // Regions are parsed on the copy so that region ordering can match it.
    out.back().parseRegions();
  }
}

void AddRandomDefaultSite(IRandomSequence& sequence, std::vector<NoCaseString>& urls, const SiteLists& defaults,
                          bool insecure) {
  const std::vector<SiteInfo>& list = insecure ? defaults.insecure : defaults.secure;
  if (list.empty()) return;
  // Index is the draw modulo the list size: 7 over 3 sites picks the second.
  urls.push_back(list[sequence.next() % list.size()].url);
}

// Each round sums the remaining weights and scales a draw into 0..sum. It takes the first site
// whose running weight reaches that threshold, falling back to the last site, and removes it. With
// weights 1 and 3, max 100 and draw 50, the threshold is 2, so the second site is taken first.
std::vector<SiteInfo> OrderSitesByWeight(IRandomSequence& sequence, const std::vector<SiteInfo>& sites) {
  std::vector<SiteInfo> left = sites;
  std::vector<SiteInfo> out;
  out.reserve(left.size());
  while (!left.empty()) {
    double sum = 0;
    for (const SiteInfo& s : left) sum += s.weight;
    const double drawn = static_cast<double>(sequence.next());
    const double bound = static_cast<double>(sequence.max());
    const double threshold = drawn * sum / bound;
    size_t taken = left.size() - 1;
    double total = 0;
    for (size_t i = 0; i < left.size(); ++i) {
      total += left[i].weight;
      if (threshold <= total) {
        taken = i;
        break;
      }
    }
    out.push_back(std::move(left[taken]));
    left.erase(left.begin() + static_cast<std::ptrdiff_t>(taken));
  }
  return out;
}

namespace {
bool HasRegion(const SiteInfo& site, const NoCaseString& region) {
  for (const NoCaseString& r : site.regions) {
    if (r == region) return true;
  }
  return false;
}
}  // namespace

// With A in eu, B in * and C in us, region eu gives A and then B and C in weighted order. Region
// fr has no match, so B comes first and A and C follow.
void OrderSitesForRegion(IRandomSequence& sequence, const std::vector<SiteInfo>& sites, const NoCaseString& region,
                         std::vector<NoCaseString>& urls) {
  urls.clear();
  std::vector<SiteInfo> matching;
  std::vector<SiteInfo> wildcard;
  for (const SiteInfo& s : sites) {
    if (HasRegion(s, region)) matching.push_back(s);
    if (HasRegion(s, "*")) wildcard.push_back(s);
  }
  const bool wildcardInstead = matching.empty();
  if (wildcardInstead) matching = wildcard;
  for (const SiteInfo& s : OrderSitesByWeight(sequence, matching)) urls.push_back(s.url);
  std::vector<SiteInfo> rest;
  for (const SiteInfo& s : sites) {
    if (HasRegion(s, region)) continue;
    if (wildcardInstead && HasRegion(s, "*")) continue;
    rest.push_back(s);
  }
  for (const SiteInfo& s : OrderSitesByWeight(sequence, rest)) urls.push_back(s.url);
}

}  // namespace VARNO
