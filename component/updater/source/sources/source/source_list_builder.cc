/*
 * Turns the configured source list into the flat list of sources the updater tries, and expands
 * each maker-server entry into concrete site URLs read from two site-list files. LoadSiteUrls
 * reads the first list and then the second. It orders each by region and weight with the
 * provider's shuffle sequence, reports the second list's TTL to the provider, and collects urgent
 * sites and generation settings. BuildSourceList walks the configured sources and adds them to
 * `out`. It moves urgent sites and valid generation settings into the anti-blocking settings.
 */
#include "varno/sources/source_list_builder.h"

#include "varno/base/paths.h"

namespace VARNO {
namespace {

// No separator is inserted between folder and file name, so the folder text is used exactly as
// ExpandFolderPath left it.
NoCaseString SiteListPath(const SiteListFileInfo& info) {
  NoCaseString path = info.localPath;
  path += info.fileName;
  return path;
}

}  // namespace

bool LoadSiteUrls(SourceListContext& context, std::vector<NoCaseString>& urls, bool insecure,
                  std::vector<NoCaseString>& urgentUrls, uint32_t& delay, std::optional<DgaSettings>& dga) {
  // One sequence drives every ordering and the random default pick below, so the order of these
  // calls decides which draw each one gets.
  IRandomSequence& sequence = context.provider.GetOrderShuffleSequence();
  const SiteLists defaults = context.provider.GetDefaultSiteLists();

  SiteListFileInfo first = context.callbacks.firstSiteListFile();
  // A path that would climb above its start is not used.
  const bool firstUsable = ExpandFolderPath(first.relativeUrlPath, &context.callbacks) &&
                           ExpandFolderPath(first.localPath, &context.callbacks);
  // A first list that cannot be used or loaded is skipped without failing the call. Its TTL,
  // urgent sites and generation settings always go to scratch objects and are discarded.
  if (firstUsable && !first.fileName.empty()) {
    std::vector<SiteInfo> sites;
    int32_t ttl = kNoShuffleTtl;
    UrgentSitesSettings urgent;
    std::optional<DgaSettings> scratchDga;
    if (LoadSiteList(sites, ttl, SiteListPath(first), kSiteListPlain, defaults, true, true, urgent, scratchDga,
                     context.log)) {
      // OrderSitesForRegion clears its output first, so anything the caller left in `urls` is
      // replaced here.
      OrderSitesForRegion(sequence, sites, context.localRegion, urls);
    }
  }

  SiteListFileInfo second = context.callbacks.secondSiteListFile();
  // Unlike the first list, a bad path or failed load here fails the whole call, and URLs from the
  // first list may already be in `urls`.
  if (!second.fileName.empty()) {
    if (!ExpandFolderPath(second.localPath, &context.callbacks)) return false;
    const NoCaseString path = SiteListPath(second);
    std::vector<SiteInfo> sites;
    int32_t ttl = kNoShuffleTtl;
    UrgentSitesSettings urgent;
    if (!LoadSiteList(sites, ttl, path, insecure ? kSiteListInsecure : kSiteListSecure, defaults, insecure, false,
                      urgent, dga, context.log)) {
      return false;
    }
    // A TTL still equal to the sentinel it started as is reported as having no shuffle TTL.
    if (ttl == kNoShuffleTtl) {
      context.provider.NotifyNoShuffleTtl();
    } else {
      context.provider.NotifyShuffleTtl(ttl);
    }
    // Only the insecure variant retries, and only when nothing was read. The second load targets
    // `sites` alone.
    if (insecure && sites.empty()) {
      // The plain list as a last resort; its own urgent and generation
      // records must not replace those just read.
      UrgentSitesSettings scratchUrgent;
      std::optional<DgaSettings> scratchDga;
      int32_t scratchTtl = kNoShuffleTtl;
      static_cast<void>(LoadSiteList(sites, scratchTtl, path, kSiteListPlain, defaults, true, false,
                                     scratchUrgent, scratchDga, context.log));
    }
    // Ordered into a separate vector because the ordering clears its output; appending keeps the
    // first list's URLs ahead of these.
    std::vector<NoCaseString> ordered;
    OrderSitesForRegion(sequence, sites, context.localRegion, ordered);
    // When the list yields no URLs, one random default site stands in for it.
    if (ordered.empty()) AddRandomDefaultSite(sequence, ordered, defaults, insecure);
    urls.insert(urls.end(), ordered.begin(), ordered.end());
    // The delay is only overwritten when urgent sites exist, so otherwise the caller's default
    // survives.
    if (!urgent.sites.empty()) {
      OrderSitesForRegion(sequence, urgent.sites, context.localRegion, urgentUrls);
      delay = urgent.delay_before_use;
    }
  }

  // A random default is appended even when the lists gave URLs, so a successful call ends with at
  // least one URL whenever the defaults are non-empty.
  AddRandomDefaultSite(sequence, urls, defaults, insecure);
  return true;
}

bool BuildSourceList(SourceListContext& context, SourceList& configured, SourceList& out,
                     updater::anti_blocking::Settings& antiBlocking) {
  out.clear();
  configured.reset();
  for (const Source& source : configured.sources()) {
    switch (source.type) {
      // Management sources carry an empty URL, which SourceList accepts without canonizing.
      case kSourceManagement:
      case kSourceManagementMaster:
        out.add(source.type, NoCaseString(), false, source.differenceFolder, source.makerEquivalent);
        break;
      case kSourceMaker:
      case kSourceMakerSecure:
      case kSourceMakerSpecial: {
        std::vector<NoCaseString> urls;
        std::vector<NoCaseString> urgentUrls;
        uint32_t delay = kDefaultUrgentDelay;
        std::optional<DgaSettings> dga;
        // Only the secure maker type reads the secure variant; the other two maker types read the
        // insecure one.
        if (!LoadSiteUrls(context, urls, source.type != kSourceMakerSecure, urgentUrls, delay, dga)) return false;
        for (const NoCaseString& url : urls) {
          out.add(source.type, url, source.useProxy, source.differenceMode, source.differenceFolder, false);
        }
        // A later maker source with urgent sites replaces the urgent list and delay set by an
        // earlier one.
        if (!urgentUrls.empty()) {
          antiBlocking.urgent_sources.clear();
          for (const NoCaseString& url : urgentUrls) antiBlocking.urgent_sources.push_back(MakeUrgentSource(source, url));
          antiBlocking.delay_before_use = delay;
          antiBlocking.urgent_present = true;
        }
        // Generation settings are kept only when their parameters are valid, and they remember
        // this source as the template for generated sources.
        if (dga && dga->parameters.isValid()) {
          dga->templateSource = source;
          antiBlocking.dga = std::move(dga);
        }
        break;
      }
      case kSourceLocalTrusted:
        // A local trusted source must be the first one added; otherwise the output is emptied and
        // the build fails.
        if (!out.empty()) {
          out.clear();
          return false;
        }
        out.add(source.type, source.url, false, 0, source.differenceFolder, source.makerEquivalent);
        break;
      default: {
        NoCaseString url = source.url;
        // Paths that climb above their root are logged with any password masked and skipped; the
        // build goes on.
        if (!ExpandFolderPath(url, &context.callbacks)) {
          context.log.write(NoCaseString("Source skipped, its path climbs above its root: ") +
                            MaskUrlPassword(source.url));
          break;
        }
        out.add(kSourceUserUrl, url, source.useProxy, source.differenceMode, source.differenceFolder,
                source.makerEquivalent);
        break;
      }
    }
  }
  configured.reset();
  return true;
}

}  // namespace VARNO
