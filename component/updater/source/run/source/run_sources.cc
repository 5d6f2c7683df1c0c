// The run's source list: the configured sources expanded (the maker's
// servers through their site lists, which also bring the anti-blocking
// settings), and the anti-blocking sources added once when the maker's
// servers have all failed.
#include <random>

#include "varno/run/updater.h"
#include "varno/sources/source_list_builder.h"

namespace VARNO {
namespace {

bool IsMakerServer(const Source* source) {
  return source != nullptr && (source->type == kSourceMaker || source->type == kSourceMakerSecure);
}

SiteListFileInfo SiteListOf(const FileInfo& record) {
  return SiteListFileInfo{record.relativeUrlPath, record.localPath, record.fileName};
}

class RunSourceListCallbacks final : public ISourceListCallbacks {
 public:
  explicit RunSourceListCallbacks(CallbackInterface& callbacks) : callbacks_(callbacks) {}
  bool environmentVariable(const NoCaseString& name, NoCaseString& value) override {
    return callbacks_.environmentVariable(name, value);
  }
  SiteListFileInfo firstSiteListFile() override { return SiteListOf(callbacks_.firstSiteListFile()); }
  SiteListFileInfo secondSiteListFile() override {
    return SiteListOf(callbacks_.secondSiteListFile());
  }

 private:
  CallbackInterface& callbacks_;
};

// For a product that orders no sites itself: a random order and no default
// sites (nothing is reached that the product did not name).
class OwnSourceInfo final : public IUpdateSourceInfoProvider, public IRandomSequence {
 public:
  IRandomSequence& GetOrderShuffleSequence() override { return *this; }
  void NotifyShuffleTtl(int32_t) override {}
  void NotifyNoShuffleTtl() override {}
  SiteLists GetDefaultSiteLists() override { return SiteLists(); }
  uint32_t next() override { return static_cast<uint32_t>(engine_() >> 1); }
  uint32_t max() override { return 0x7fffffffu; }

 private:
  std::mt19937 engine_{std::random_device{}()};
};

}  // namespace

void Updater::buildSourceList() {
  antiBlocking_ = updater::anti_blocking::Settings();
  antiBlockingAdded_ = false;
  SourceList configured = callbacks_.configuration().sources;
  OwnSourceInfo own;
  auto* provider = dynamic_cast<IUpdateSourceInfoProvider*>(&callbacks_);
  RunSourceListCallbacks siteLists(callbacks_);
  SourceListContext context{siteLists, provider != nullptr ? *provider : own,
                            callbacks_.configuration().localRegion, log_};
  // Only what the list holds counts: a maker's server whose site lists
  // cannot be read leaves the sources before it.
  if (!BuildSourceList(context, configured, sources_, antiBlocking_))
    log_.write("the source list is incomplete");
  sources_.reset();
}

void Updater::addAntiBlockingSources(const Source& tried) {
  if (antiBlockingAdded_ || !IsMakerServer(&tried) || IsMakerServer(sources_.current())) return;
  antiBlockingAdded_ = true;
  updater::anti_blocking::Context context;
  context.variables = &callbacks_;
  context.log = &log_;
  const std::vector<Source> extra =
      updater::anti_blocking::GetSources(callbacks_, callbacks_, antiBlocking_, context);
  log_.write(NoCaseString("anti-blocking sources: ") + NoCaseString(std::to_string(extra.size()).c_str()));
  sources_.insertAtCursor(extra);
}

}  // namespace VARNO
