// The diagnostic shell's served object: 18 commands over the shell facade
// (observer, product and bases information, scans, updates, a custom update
// source, signature checks and a few fixed answers), and the shell observer
// that posts what it receives to the client's observer object.
//
// One per call of the "VorkelnApi" root method. Commands that need the SDK
// answer kSdkNotReady (status, or a lines reply with that code and the
// reason) when the SDK did not start in time; any other failure answers
// kCommandFailed the same way, never an empty reply. The object ends its
// registration with the facade when it goes, when it still holds it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/core/vorkeln_sdk_manager.h"
#include "service/ipc/method_table.h"

namespace service {

class VorkelnSdkManagerDispatcher final : public MethodTableDispatcher,
                                          public IVorkelnStatusObserver {
 public:
  static constexpr int32_t kCommandCount = 18;
  // Status of a command whose SDK did not start.
  static constexpr int32_t kSdkNotReady = -1;
  // Status of a command that failed otherwise.
  static constexpr int32_t kCommandFailed = -2;

  explicit VorkelnSdkManagerDispatcher(std::shared_ptr<VorkelnSdkManager> manager);
  ~VorkelnSdkManagerDispatcher() override;

  // An int32 result code, then one nested array of the lines.
  static std::unique_ptr<IObjectArray> MakeLinesReply(int32_t code,
                                                      const std::vector<std::string>& lines);

  void OnInitResult(const ISdkManager::InitResult* result) override;
  void OnScanStarted(AppTaskInfo::EventInitiator initiator) override;
  void OnScanProgress(unsigned int percent) override;
  void OnScanFinished(const ISdkManager::ScanReport& report) override;
  void OnThreatProcessed(const ISdkManager::ThreatInfo& threat) override;
  void OnThreatDetected(const ISdkManager::ThreatInfo&) override {}
  void OnUpdateStarted(AppTaskInfo::EventInitiator initiator, int32_t updateSource,
                       const std::string& sourceAddress) override;
  void OnUpdateFinished(const ISdkManager::UpdateReport& report) override;
  void OnUpdateProgress(int32_t percent) override;
  void OnTaskDelayed(const std::string&, int32_t, int32_t) override {}
  void OnStayOfflineReminder() override {}

  void OnShellScanEvent(const scanner::ScanEvent& event) override;
  void OnShellUpdateFinished(int32_t outcome) override;
  void OnShellUpdateProgress(const zemsdk::UpdateProgress& progress) override;
  void OnShellSourceSelected(const std::string& source, bool flag) override;
  void OnShellFileEvent(int32_t kind, const std::string& file) override;
  void OnShellJournalEvent(int32_t code, const std::string& text,
                           const std::string& text2) override;
  void OnShellTaskResult(int32_t code) override;

 private:
  using Reply = std::unique_ptr<IObjectArray>;

  Reply FailureReply(int32_t index, const std::exception& error) const override;

  Reply Subscribe(const IObjectArray& args);
  Reply Unsubscribe(const IObjectArray& args);
  Reply GetComponentList(const IObjectArray& args);
  Reply GetProductInfo(const IObjectArray& args);
  Reply ZeroAnswerA(const IObjectArray& args);
  Reply SetCustomUpdateSource(const IObjectArray& args);
  Reply StartScan(const IObjectArray& args);
  Reply ScaledAnswerA(const IObjectArray& args);
  Reply ScaledAnswerB(const IObjectArray& args);
  Reply ZeroAnswerB(const IObjectArray& args);
  Reply GetBasesStatus(const IObjectArray& args);
  Reply ScaledAnswerC(const IObjectArray& args);
  Reply StopScan(const IObjectArray& args);
  Reply StopUpdate(const IObjectArray& args);
  Reply CreateEmptyFile(const IObjectArray& args);
  Reply IgnoreRequest(const IObjectArray& args);
  Reply VerifyFileSignature(const IObjectArray& args);
  Reply VerifyQsvResults(const IObjectArray& args);

  std::shared_ptr<VorkelnSdkManager> manager_;
  RemoteObserver remoteObserver_;
};

// Appends the shell's form of a scanner event: the calling thread's kernel
// id, kind, result, object name, is-archive flag, error code, virus name.
void PackShellScanEvent(const scanner::ScanEvent& event, IObjectArray& array);

// Appends the decimal form of `value` to `text`.
void AppendNumber(std::string& text, int value);

}  // namespace service
