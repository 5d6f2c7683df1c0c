// The observed and statistics layers of a task's callback chain: the core's
// journal messages, progress, cancel questions and results reach the task
// observer's faces (observers.h); the statistics layer classifies the run's
// outcome and collects which update servers served it.
//
// Messages are serialised by a recursive lock of the observed layer, so
// observers see the messages of parallel download workers one at a time.
// Cancellation is an atomic flag set once; progress calls are not
// serialised beyond what the core does.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "updater/tasks/basic_callbacks.h"
#include "updater/tasks/callback_helpers.h"
#include "updater/tasks/observers.h"

namespace updater {

class ObservedUpdaterTaskCallbacks : public CreditedUpdaterTaskCallbacks, public VARNO::RunJournal {
 public:
  ObservedUpdaterTaskCallbacks(oxa::IServiceLocator* locator, const UpdaterSettings& settings,
                               const ExtendedTaskSettings& extended, oxa::IObject* observer,
                               uint32_t flags, uint32_t extra);

  // Takes the observer's faces; an observer offering credentials becomes
  // the credit.
  void SetObserver(oxa::IObject* observer);

  // Journal fan-out, serialised.
  void publishMessage(VARNO::UpdateResult code, const VARNO::NoCaseString& text1,
                      const VARNO::NoCaseString& text2) override;
  // The cancel observer's answer, once; the flag after that.
  bool isCancelled() override;
  void stop(int32_t code) override;
  void componentsSelected(const std::vector<VARNO::NoCaseString>& components) override;
  void onPercent(uint32_t percent) override;
  void registerShutdownHandler(oxa::IObject* handler) override;
  bool acceptIndex(const VARNO::NoCaseString& sourceIndexDate, const VARNO::FileInfo& updatePrimary,
                   const VARNO::FileInfo& retranslationPrimary) override;
  void indexDateInstalled(const VARNO::NoCaseString& indexDate) override;
  // The files of a pass arrived: the received-files faces are told.
  bool SaveRollbackInfo(const VARNO::FileList& files, bool noInvalidLocalFile, uint8_t passKind,
                        const VARNO::NoCaseString& indexDate) override;
  void publishTaskRes(VARNO::UpdateResult code);
  // How many times the run was stopped (at most once).
  int stopCount() const noexcept { return stops_.load(); }

 protected:
  // Applies the cancellation rule to an observer's answer.
  void Answer(oxa::result_t result);
  // The statistics hook, run under the message lock before the fan-out.
  virtual void OnMessage(VARNO::UpdateResult /*code*/, const VARNO::NoCaseString& /*text1*/,
                         const VARNO::NoCaseString& /*text2*/) {}
  void SendProgress(const oxa::types::u16string_t& text);
  std::recursive_mutex& messageLock() noexcept { return messageLock_; }

  template <class I>
  oxa::intrusive_ptr<I> Face() const {
    return observer() != nullptr ? oxa::QueryInterfaceT<I>(observer()) : oxa::intrusive_ptr<I>();
  }

 private:
  void FanOut(VARNO::UpdateResult code, const VARNO::NoCaseString& text1,
              const VARNO::NoCaseString& text2);

  std::recursive_mutex messageLock_;
  oxa::intrusive_ptr<IUpdateStateObserver> stateObserver_;
  oxa::intrusive_ptr<IUpdateErrorObserver> errorObserver_;
  oxa::intrusive_ptr<IUpdateJournalObserver> journalObserver_;
  oxa::intrusive_ptr<IUpdateProgressObserver> progressObserver_;
  oxa::intrusive_ptr<ICancelObserver> cancelObserver_;
  oxa::intrusive_ptr<oxa::IObject> taskObserver_;
  std::atomic<int32_t> phase_{0};
  std::atomic<uint32_t> percent_{0};
  std::atomic<int> stops_{0};
};

class StatisticsUpdaterCallbacks : public ObservedUpdaterTaskCallbacks {
 public:
  // The outcome flags, in order.
  enum Flag {
    kRefused,
    kCheckFailed,
    kDownloadProblem,
    kInstallProblem,
    kSourceProblem,
    kNothingToInstall,
    kPublished,
    kFlagCount
  };

  StatisticsUpdaterCallbacks(oxa::IServiceLocator* locator, const UpdaterSettings& settings,
                             const ExtendedTaskSettings& extended, oxa::IObject* observer,
                             uint32_t flags, uint32_t extra);
  // Publishes the logic-error outcome when nothing was published, then
  // sends the statistics.
  ~StatisticsUpdaterCallbacks() override;

  void updateCompleted(VARNO::UpdateResult result) override { publishResult(result); }
  void retranslationCompleted(VARNO::UpdateResult result) override { publishResult(result); }
  bool acceptIndex(const VARNO::NoCaseString& sourceIndexDate, const VARNO::FileInfo& updatePrimary,
                   const VARNO::FileInfo& retranslationPrimary) override;
  void bytesTransferred(uint32_t bytes) override;
  void bytesTransferred(uint32_t bytes, uint64_t microseconds) override;

  // The outcome value of `code` under the flags; published to the result
  // observer.
  void publishResult(VARNO::UpdateResult code);
  static int32_t Outcome(const std::array<bool, kFlagCount>& flags, VARNO::UpdateResult code);
  void SetFlag(Flag flag) { flags_[flag] = true; }
  const std::array<bool, kFlagCount>& outcomeFlags() const noexcept { return flags_; }
  UpdateQualityCollector& quality() noexcept { return quality_; }

 protected:
  void OnMessage(VARNO::UpdateResult code, const VARNO::NoCaseString& text1,
                 const VARNO::NoCaseString& text2) override;

 private:
  void CountReceived(uint32_t bytes);

  UpdateQualityCollector quality_;
  bool indexDownloaded_ = false;
  bool installing_ = false;
  std::array<bool, kFlagCount> flags_{};
};

}  // namespace updater
