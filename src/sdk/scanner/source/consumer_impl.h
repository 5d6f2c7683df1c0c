// The scan consumer: scans the files one consumer thread of the walk takes,
// follows the engine's per-object events, deletes detected files beneath
// their verified folder and reports every step to the observer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bases_storage/bases_facade.h"
#include "fs_multi_explorer/fs_explorer.h"
#include "scanner/io_adapters.h"
#include "scanner/scan_events.h"
#include "zemsdk/crash_protection/crash_protection.h"

namespace scanner {

// Results returned to the engine.
constexpr ZemResult kGoOn = 0;
constexpr ZemResult kSkipObject = 0x1ABE0001;
constexpr ZemResult kNotActedUpon = 0x1ABE0005;

// What one engine event says.
struct EngineEventInfo {
  uint32_t code = 0;
  std::string objectName;
  DetectInfo detect;
  int32_t detectType = 0;
  ZemPropertyBag* properties = nullptr;
};

// The state of the file being scanned; reset for every file.
struct ObjectState {
  std::string path;
  DetectInfo detect;
  bool skipNested = false;
  bool isArchive = false;
  int32_t status = 0;
  bool reported = false;
  int32_t statusOverride = 0;
  int32_t deleteError = 0;
  // The scanned item was a link and only the link was removed.
  bool linkRemoved = false;
  // The file went (or was found gone): no deletion is tried again. The
  // observer's token of the deletion that made it go.
  bool fileGone = false;
  uint64_t deletion = 0;
};

using DetectAction = std::function<ZemResult(ObjectState&, const EngineEventInfo&)>;

// The action every consumer starts with: take the detection, unless the
// engine says it is only informative.
[[nodiscard]] ZemResult DefaultDetectAction(ObjectState& state, const EngineEventInfo& info);

// The stronger of two detect-action results. Throws std::logic_error "Wrong
// operation result: ..." for a code it does not know.
[[nodiscard]] ZemResult CombineResults(ZemResult overall, ZemResult result);

class ConsumerImpl : public fs_multi_explorer::IFsExplorer::Consumer,
                     public zemsdk::IBaseScanProxy {
 public:
  // Throws std::runtime_error "Bases reader should not be null". The
  // supervisor registers with `protection` (the process-wide one when null).
  ConsumerImpl(bases_storage::IBasesReader* reader, int32_t mode, IScannerObserver* observer,
               zemsdk::crash_protection::CrashProtection* protection = nullptr);
  ~ConsumerImpl() override;
  ConsumerImpl(const ConsumerImpl&) = delete;
  ConsumerImpl& operator=(const ConsumerImpl&) = delete;

  // Consumer
  void Consume(std::shared_ptr<fs_multi_explorer::IFsExplorer::IFsItem> item,
               fs_multi_explorer::IFsExplorer::OperationController& controller) override;
  void OnStop() override {}

  // IBaseScanProxy
  int32_t GetDepth() override { return depth_; }
  void IncrementDepth() override { ++depth_; }
  void DecrementDepth() override { --depth_; }
  zemsdk::IBasesStateNotifier* GetSupervisor() override { return supervisor_.get(); }
  [[nodiscard]] ZemResult OnEngineEvent(zemsdk::IBasesContext* context, void* object, uint32_t code,
                                        ZemPropertyBag* properties) override;
  uint32_t GetTempStreamLimit(int32_t level) override;
  uint32_t GetMaxValue() override { return 0x7FFFFFFF; }

  // Scans one file; returns 0 after an engine scan, 1 otherwise.
  int32_t ScanItem(const fs_multi_explorer::IFsExplorer::IFsItem& item);

 private:
  [[nodiscard]] ZemResult ObjectBeginEvent(void* object, const EngineEventInfo& info);
  [[nodiscard]] ZemResult ObjectDoneEvent(void* object, const EngineEventInfo& info);
  [[nodiscard]] ZemResult ObjectDetectEvent(void* object, const EngineEventInfo& info);
  void ReportObject(const std::string& name);
  void FinishFile();
  void ResetState(const std::string& path);
  // Makes `object` the current one (objectIo_). Throws std::bad_alloc.
  void SetCurrentIo(void* object, const std::string& name);
  void DeleteScannedFile(const std::string& name);
  void Send(ScanEventKind kind, int32_t result, const std::string& objectName, bool isArchive,
            int32_t depth, uint64_t size, bool withDetect, int32_t errorCode);
  // Sets the consumer's event record as Send sends it.
  void FillEvent(ScanEventKind kind, int32_t result, const std::string& objectName,
                 bool isArchive, int32_t depth, uint64_t size, bool withDetect,
                 int32_t errorCode);
  // Depth of the object being scanned (the top object is 0).
  int32_t ObjectDepth() const { return depth_ > 0 ? depth_ - 1 : 0; }

  bases_storage::IBasesReader* reader_;
  IScannerObserver* observer_;
  int32_t mode_;
  ObjectState state_;
  // The object whose events are being followed, when hasIo_.
  ReadObjectIo objectIo_{nullptr, std::string()};
  bool hasIo_ = false;
  // Records reused from event to event (Send, OnEngineEvent).
  ScanEvent event_;
  EngineEventInfo info_;
  bool inEvent_ = false;
  const std::string noName_;
  std::vector<DetectAction> detectActions_;
  std::map<std::string, DetectInfo> pending_;
  bool pendingFlag_ = false;
  int32_t depth_ = 0;
  zemsdk::crash_protection::CrashProtection* protection_ = nullptr;
  std::unique_ptr<zemsdk::crash_protection::ScanEngineStateSupervisor> supervisor_;
  // The file being scanned: where it is and what it was when opened.
  const fs_multi_explorer::IFsExplorer::IFsItem* item_ = nullptr;
  fs_multi_explorer::FileId fileId_{};
  // The file a scanned link points to, as the kernel names it; empty for a
  // file that is no link.
  std::string linkTarget_;
};

}  // namespace scanner
