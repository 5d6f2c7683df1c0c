// The product's observer of an update run and of a recovery run.
//
// UpdateListener turns the task's observer calls into calls of the service
// core's zemsdk::IUpdateEventsListener, answers the cancel question, makes
// installed components live through their appliers, records installed files
// and, when the run ends well, the release's date in the bases archive, and
// reports the run's one outcome. One per update run; the facade wires it
// (events listener, handler, extra components) before the run starts. The
// task calls it one entry at a time; Cancel may come from any thread.
//
// RecoveryListener only collects the files a recovery put back.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/object/factory.h"
#include "oxa/object/service_strategy.h"
#include "updater/tasks/observers.h"
#include "updater/tasks/update_events.h"
#include "zemsdk/bases_archive/bases_archive.h"
#include "zemsdk/interfaces/update_appliers.h"
#include "zemsdk/interfaces/update_events_listener.h"

namespace zemsdk {

// Components the product handles itself, outside the appliers.
class IExternalComponentHandler {
 public:
  // `installed`: 1 installed, 0 removed. 0 accepts the change.
  virtual int32_t HandleComponent(const std::u16string& component, const std::u16string& folder,
                                  int32_t installed) = 0;
  virtual ~IExternalComponentHandler() = default;
};

// Files of this component are recorded under its own id; every other
// component's under the empty tag.
inline constexpr char kTaggedComponent[] = "CDBMA";
// The tag of the files left when a run ends well (the indexes).
inline constexpr char kIndexTag[] = "index";

class UpdateListener
    : public oxa::ObjectRootEx<oxa::AllocatorTracerLocatorStrategy>,
      public oxa::object::Ifaces<updater::IVorkelnResultObserver, updater::IUpdateErrorObserver,
                                 updater::IUpdateProgressObserver, updater::IUpdateStateObserver,
                                 updater::IShutdownObserver, updater::IMultipleConectionsObserver,
                                 updater::ICancelObserver, updater::IUpdateEvents2,
                                 updater::IPrimaryIndexDateObserver,
                                 updater::IUpdateJournalObserver> {
 public:
  using interfaces =
      oxa::InterfaceList<updater::IVorkelnResultObserver, updater::IUpdateErrorObserver,
                         updater::IUpdateProgressObserver, updater::IUpdateStateObserver,
                         updater::IShutdownObserver, updater::IMultipleConectionsObserver,
                         updater::ICancelObserver, updater::IUpdateEvents2, updater::IUpdateEvents,
                         updater::IPrimaryIndexDateObserver, updater::IUpdateJournalObserver>;

  explicit UpdateListener(oxa::IServiceLocator* locator);

  // Wiring, before the run.
  // Takes the locator's IAppliersProviderHolder; throws std::runtime_error
  // with the failure's text when it has none.
  void FetchAppliersHolder();
  // Not owned; outlives the run.
  void SetEventsListener(IUpdateEventsListener* listener) noexcept { eventsListener_ = listener; }
  void SetComponentHandler(IExternalComponentHandler* handler) noexcept {
    componentHandler_ = handler;
  }
  void SetExtraComponents(std::vector<std::string> components) {
    extraComponents_ = std::move(components);
  }
  void SetBasesArchive(std::unique_ptr<IBasesArchive> archive) noexcept {
    basesArchive_ = std::move(archive);
  }
  // Any thread: the run stops at its next cancel question.
  void Cancel() noexcept { cancelled_.store(true); }

  // updater::IVorkelnResultObserver
  [[nodiscard]] oxa::result_t OnResult(const int32_t* outcome) noexcept override;
  // updater::IUpdateErrorObserver
  [[nodiscard]] oxa::result_t OnComponentError(
      const oxa::types::u16string_t& text) noexcept override;
  [[nodiscard]] oxa::result_t OnNetworkError(const oxa::types::u16string_t& text,
                                             int32_t code) noexcept override;
  [[nodiscard]] oxa::result_t OnFileSystemError(
      const oxa::types::u16string_t& text) noexcept override;
  // updater::IUpdateProgressObserver
  [[nodiscard]] oxa::result_t OnProgress(const updater::UpdateProgress& progress,
                                         const oxa::types::u16string_t& text) noexcept override;
  // updater::IUpdateStateObserver
  [[nodiscard]] oxa::result_t OnSourceSelected(
      const updater::UpdaterSettings::Source& source) noexcept override;
  [[nodiscard]] oxa::result_t OnStateReserved() noexcept override { return oxa::kOk; }
  [[nodiscard]] oxa::result_t OnDownloadStarted(
      const oxa::types::u16string_t& text) noexcept override;
  [[nodiscard]] oxa::result_t OnFileDownloaded(
      const oxa::types::u16string_t& text) noexcept override;
  [[nodiscard]] oxa::result_t OnFileInstalled(const oxa::types::u16string_t& text,
                                              bool newFile) noexcept override;
  // updater::IShutdownObserver
  [[nodiscard]] oxa::result_t SetShutdowner(updater::IShutdowner*) noexcept override {
    return oxa::kOk;
  }
  // updater::IMultipleConectionsObserver
  [[nodiscard]] oxa::result_t AllowMultipleConnections(bool* allowed) noexcept override;
  // updater::ICancelObserver
  bool ShouldContinue() noexcept override { return !cancelled_.load(); }
  // updater::IUpdateEvents2
  [[nodiscard]] oxa::result_t OnUpdateStarted() noexcept override { return oxa::kOk; }
  [[nodiscard]] oxa::result_t OnComponentInstalled(
      const updater::UpdateInfo& component) noexcept override;
  [[nodiscard]] oxa::result_t OnComponentStepFinished(oxa::result_t) noexcept override {
    return oxa::kOk;
  }
  [[nodiscard]] oxa::result_t OnComponentRemoved(
      const updater::UpdateInfo& component) noexcept override;
  // updater::IPrimaryIndexDateObserver
  [[nodiscard]] oxa::result_t OnIndexDate(int64_t date,
                                          const oxa::types::u16string_t& text) noexcept override;
  [[nodiscard]] oxa::result_t OnIndexInstalled(int64_t,
                                               const oxa::types::u16string_t&) noexcept override {
    return oxa::kOk;
  }
  // updater::IUpdateJournalObserver
  [[nodiscard]] oxa::result_t OnJournalMessage(
      int32_t code, const oxa::types::u16string_t& text1, const oxa::types::u16string_t& text2,
      const oxa::types::u16string_t& codeText) noexcept override;
  [[nodiscard]] oxa::result_t OnTaskResult(
      int32_t code, const oxa::types::u16string_t& codeText) noexcept override;

 protected:
  ~UpdateListener() = default;

 private:
  [[nodiscard]] oxa::result_t Install(const updater::UpdateInfo& component, bool installed);
  // Runs `body`; an exception is traced with `operation` and answered with
  // its code.
  template <class Body>
  [[nodiscard]] oxa::result_t Guarded(const char* operation, Body&& body) noexcept;

  std::atomic<bool> cancelled_{false};
  std::unique_ptr<IBasesArchive> basesArchive_;
  IUpdateEventsListener* eventsListener_ = nullptr;
  IExternalComponentHandler* componentHandler_ = nullptr;
  std::vector<std::string> extraComponents_;
  oxa::intrusive_ptr<IAppliersProviderHolder> appliersHolder_;
  std::vector<std::string> installedFiles_;
  // The date of the primary index the run accepted last; recorded in the
  // bases archive when the run ends well.
  int64_t heardDate_ = 0;
  bool outOfSpace_ = false;
};

class RecoveryListener : public oxa::ObjectRootEx<oxa::AllocatorTracerLocatorStrategy>,
                         public oxa::object::Ifaces<updater::IUpdateStateObserver> {
 public:
  explicit RecoveryListener(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}
  [[nodiscard]] oxa::result_t OnSourceSelected(
      const updater::UpdaterSettings::Source&) noexcept override {
    return oxa::kOk;
  }
  [[nodiscard]] oxa::result_t OnStateReserved() noexcept override { return oxa::kOk; }
  [[nodiscard]] oxa::result_t OnDownloadStarted(const oxa::types::u16string_t&) noexcept override {
    return oxa::kOk;
  }
  [[nodiscard]] oxa::result_t OnFileDownloaded(const oxa::types::u16string_t&) noexcept override {
    return oxa::kOk;
  }
  [[nodiscard]] oxa::result_t OnFileInstalled(const oxa::types::u16string_t& text,
                                              bool newFile) noexcept override;
  // Read by the facade after the recovery task.
  const std::vector<std::string>& RestoredFiles() const noexcept { return restoredFiles_; }

 protected:
  ~RecoveryListener() = default;

 private:
  std::vector<std::string> restoredFiles_;
};

// New listeners on `locator` (memory from its allocator), one reference each.
[[nodiscard]] oxa::result_t CreateUpdateListener(
    oxa::IServiceLocator* locator,
    oxa::intrusive_ptr<oxa::Object<UpdateListener, oxa::LocatorObjectFactory>>& out) noexcept;
[[nodiscard]] oxa::result_t CreateRecoveryListener(
    oxa::IServiceLocator* locator,
    oxa::intrusive_ptr<oxa::Object<RecoveryListener, oxa::LocatorObjectFactory>>& out) noexcept;

}  // namespace zemsdk
