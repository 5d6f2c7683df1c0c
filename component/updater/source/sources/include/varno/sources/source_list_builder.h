// The run's source list: configured sources turned into the list a run
// walks. A configured source of the maker's server types stands for the
// mirrors of the two site-list files the product names, ordered for the
// local region; urgent sites and the domain-generation recipe found on the
// way are kept for the anti-blocking measures.
//
// The update run calls these on its own thread; the callbacks and the
// provider are the product's and are borrowed for the call.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "varno/base/log.h"
#include "varno/base/text_ops.h"
#include "varno/sources/anti_blocking.h"
#include "varno/sources/site_list.h"
#include "varno/sources/sources.h"

namespace VARNO {

struct SiteListFileInfo {
  NoCaseString relativeUrlPath;
  NoCaseString localPath;
  NoCaseString fileName;
};

// What the product tells the source-list builder: the two site-list files
// and the values of %variables%.
class ISourceListCallbacks : public IVariableSource {
 public:
  virtual SiteListFileInfo firstSiteListFile() = 0;
  virtual SiteListFileInfo secondSiteListFile() = 0;

 protected:
  ~ISourceListCallbacks() = default;
};

struct SourceListContext {
  ISourceListCallbacks& callbacks;
  IUpdateSourceInfoProvider& provider;
  NoCaseString localRegion;
  Log& log;
};

// Mirror URLs of the two site-list files in order, with a random default
// server at the end; false when the second file could not be used.
[[nodiscard]] bool LoadSiteUrls(SourceListContext& context, std::vector<NoCaseString>& urls, bool insecure,
                                std::vector<NoCaseString>& urgentUrls, uint32_t& delay,
                                std::optional<DgaSettings>& dga);

// Fills `out` from the configured list (its cursor is reset); false when a
// maker's source could not be expanded or a "local trusted" source follows
// other sources (`out` is then empty).
[[nodiscard]] bool BuildSourceList(SourceListContext& context, SourceList& configured, SourceList& out,
                                   updater::anti_blocking::Settings& antiBlocking);

}  // namespace VARNO
