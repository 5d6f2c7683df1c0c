// The update run's background refresh of storages that say they are not ready.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "fakes/temp_dir.h"
#include "run_test_support.h"
#include "varno/formats/yield.h"
#include "varno/run/storage_manager.h"
#include "varno/run/updater.h"

namespace storage_refresh_test {
namespace {

using VARNO::NoCaseString;

// A storage that answers whether it is ready and counts its refreshes.
class ReadinessStorage
    : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
      public oxa::object::Ifaces<updater::IDataStorageUpdateable, updater::IDataStorageReadiness> {
 public:
  // Readiness is fixed for the life of the object.
  explicit ReadinessStorage(bool ready) : ready_(ready) {}
  oxa::result_t applyChanges() noexcept override { return oxa::kOk; }
  oxa::result_t commitChanges() noexcept override { return oxa::kOk; }
  // Opens nothing: every item comes back as a null stream with success.
  oxa::result_t OpenItemWithInfo(const oxa::types::u16string_t&, uint8_t*,
                                 oxa::IIO** io) noexcept override {
    *io = nullptr;
    return oxa::kOk;
  }
  bool isReady() noexcept override { return ready_; }
  // The counter is atomic because the refresh job runs on another thread while the update runs,
  // and the test reads it after the run returns.
  oxa::result_t refresh() noexcept override {
    ++refreshed;
    return oxa::kOk;
  }
  std::atomic<int> refreshed{0};

 protected:
  ~ReadinessStorage() = default;

 private:
  const bool ready_;
};

// One object plays both the storage source and the factory over the same table, so every listed
// name is one it can hand out.
class Source : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
               public oxa::object::Ifaces<updater::IStorageSource, updater::IDataStorageFactory> {
 public:
  // Names come out in map order, so "A" is listed before "B".
  oxa::result_t listStorageNames(std::vector<NoCaseString>& out) noexcept override {
    out.clear();
    for (const auto& entry : storages) out.push_back(NoCaseString(entry.first.c_str()));
    return oxa::kOk;
  }
  // No name resolves, so each keeps its own name.
  oxa::result_t resolveStorageName(const NoCaseString&, NoCaseString&) noexcept override {
    return oxa::kErrNotFound;
  }
  // Every name gets a folder, so no listed storage is skipped for lack of one.
  oxa::result_t getStoragePath(const NoCaseString& name, NoCaseString& out) noexcept override {
    out = NoCaseString(("/store/" + name.str()).c_str());
    return oxa::kOk;
  }
  oxa::result_t createStorage(const NoCaseString&, uint32_t, const NoCaseString& name,
                              oxa::IObject** out) noexcept override {
    auto it = storages.find(name.str());
    if (it == storages.end()) return oxa::kErrNotFound;
    // The map's pointers do not own their storages, so a reference is added for the one that
    // `*out` hands to the caller.
    it->second->AddRef();
    *out = static_cast<updater::IDataStorageUpdateable*>(it->second);
    return oxa::kOk;
  }
  // Raw pointers to storages that the test keeps alive for the whole run.
  std::map<std::string, oxa::Object<ReadinessStorage>*> storages;

 protected:
  ~Source() = default;
};

// Every transport request fails, so the run cannot reach any network.
class NoTransports : public VARNO::ITransportsProvider {
 public:
  VARNO::UpdateResult GetHttpClient(
      uint32_t, oxa::intrusive_ptr<network_services::http_client::IClient>&) override {
    return VARNO::kUpdLogicError;
  }
  void SetConnectionLabel(const NoCaseString&) override {}
  VARNO::UpdateResult CreateCustomConnection(
      const VARNO::Source&, oxa::intrusive_ptr<VARNO::ICustomTransport>& transport) override {
    transport = nullptr;
    return VARNO::kUpdLogicError;
  }
};

// No signature checker is ever made.
class NoCheckers : public VARNO::ISignatureCheckerFactory {
 public:
  std::unique_ptr<VARNO::ISignatureChecker> create(uint32_t) override { return nullptr; }
  NoCaseString description() const override { return "none"; }
};

// Drops every message the run publishes.
class QuietJournal : public VARNO::RunJournal {
 public:
  void publishMessage(VARNO::UpdateResult, const NoCaseString&, const NoCaseString&) override {}
};

// Counts the jobs the run starts and runs each one on its own thread.
class RunCallbacks : public run_test::Callbacks {
 public:
  std::unique_ptr<VARNO::IAsyncController> runAsync(std::function<void()> job) override {
    ++jobs;
    return VARNO::ThreadAsyncRunner().runAsync(std::move(job));
  }
  int jobs = 0;
};

// One update run with no update source over the storages `source` lists (the
// storages open, the refresh job runs beside the run and has ended when it
// returns); the number of jobs the run started.
int RunUpdateOver(Source& source, uint8_t doNotUseStorage,
                  VARNO::IUpdateableCategoriesProvider* categories = nullptr) {
  // Each run gets a fresh temporary folder for its data and work folders.
  fakes::TempDir dir;
  RunCallbacks callbacks;
  callbacks.variables["DataFolder"] = dir.path() + "/data/";
  callbacks.config.workFolder = NoCaseString((dir.path() + "/work/").c_str());
  callbacks.config.doNotUseStorage = doNotUseStorage;
  // The same object is handed over both as the storage source and as the factory.
  callbacks.config.storageSource.reset(static_cast<updater::IStorageSource*>(&source));
  callbacks.config.storageFactory.reset(static_cast<updater::IDataStorageFactory*>(&source));
  VARNO::DownloadProgress progress;
  QuietJournal journal;
  NoTransports transports;
  NoCheckers checkers;
  VARNO::Log log;
  {
    // The updater lives in its own scope so that the refresh job has ended, by the time the
    // counters are read, when its destructor has run.
    VARNO::Updater updater(progress, callbacks, journal, transports, checkers,
                           VARNO::NullYieldCpuContext(), log);
    updater.setRunServices(categories, nullptr);
    // The run's own result is ignored; only the jobs and refresh counts are checked.
    static_cast<void>(updater.doUpdate());
  }
  callbacks.config.storageSource.reset();
  callbacks.config.storageFactory.reset();
  return callbacks.jobs;
}

struct Case {
  const char* what;
  bool firstReady, secondReady;
  uint8_t doNotUseStorage;
  int jobs, firstRefreshed, secondRefreshed;
};

// An update run with no source: the storages open, the refresh job (when one is
// needed) runs beside the run and has ended when the run returns.
TEST(StorageRefresh, OnlyStoragesThatAreNotReadyAreRefreshedBesideTheUpdatePass) {
  // When only "B" is not ready, one job refreshes "B" alone; when both are ready, no job starts;
  // when the storages are not used, no job starts, although neither storage is ready.
  const Case cases[] = {
      {"one not ready", true, false, 0, 1, 0, 1},
      {"all ready", true, true, 0, 0, 0, 0},
      {"storage not used", false, false, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto first = oxa::MakeObject<ReadinessStorage>(c.firstReady);
    auto second = oxa::MakeObject<ReadinessStorage>(c.secondReady);
    auto source = oxa::MakeObject<Source>();
    // A fresh source and fresh storages for each case keep refresh counts from carrying over
    // between cases.
    source->storages = {{"A", first.get()}, {"B", second.get()}};
    EXPECT_EQ(RunUpdateOver(*source, c.doNotUseStorage), c.jobs) << c.what;
    EXPECT_EQ(first->refreshed.load(), c.firstRefreshed) << c.what;
    EXPECT_EQ(second->refreshed.load(), c.secondRefreshed) << c.what;
  }
}

// The categories the task layer hands the run become storages of their own:
// a category that is not ready is refreshed like any storage.
TEST(StorageRefresh, CategoriesHandedToTheRunAreItsStoragesToo) {
  class Categories : public VARNO::IUpdateableCategoriesProvider {
   public:
    std::vector<NoCaseString> getUpdateableCategories() override { return {"Cat"}; }
    oxa::intrusive_ptr<oxa::IObject> createStorageAdaptor(const NoCaseString&, int32_t,
                                                          bool) override {
      return oxa::intrusive_ptr<oxa::IObject>(
          static_cast<updater::IDataStorageUpdateable*>(adaptor.get()));
    }
    oxa::intrusive_ptr<oxa::Object<ReadinessStorage>> adaptor =
        oxa::MakeObject<ReadinessStorage>(false);
  } categories;
  auto source = oxa::MakeObject<Source>();
  // The null entry only supplies the listed name "Cat"; its storage comes from the category
  // adaptor, not from this map.
  source->storages = {{"Cat", nullptr}};
  static_cast<void>(RunUpdateOver(*source, 0, &categories));
  // The adaptor says it is not ready, so the run's refresh job refreshes it exactly once.
  EXPECT_EQ(categories.adaptor->refreshed.load(), 1);
}

}  // namespace
}  // namespace storage_refresh_test
