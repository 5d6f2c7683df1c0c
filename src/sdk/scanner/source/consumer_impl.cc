#include "consumer_impl.h"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>

#include "fs_multi_explorer/regular_file.h"
#include "zemsdk/engine/host/engine_host.h"

namespace scanner {
namespace {

constexpr uint32_t kPropVirusName = 0x6000301;
constexpr uint32_t kPropCategories = 0x600030D;
constexpr uint32_t kPropDetectType = 0x2000307;
constexpr uint32_t kPropRecordId = 0x2000304;
constexpr uint32_t kPropVerdictType = 0x2000305;
constexpr uint32_t kPropVerdictDanger = 0x2000306;
constexpr uint32_t kPropErrorCode = 0x2000004;
constexpr uint32_t kProcessingErrorWriteFault = 0x800000CB;
constexpr uint64_t kTooLarge = 0x100000000ull;

std::string PropString(ZemPropertyBag* bag, uint32_t id) {
  const char* text = bag != nullptr ? zemsdk_props_get_string(bag, id) : nullptr;
  return text != nullptr ? text : std::string();
}

int32_t PropInt(ZemPropertyBag* bag, uint32_t id) {
  return bag != nullptr ? static_cast<int32_t>(zemsdk_props_get_int(bag, id)) : 0;
}

int Priority(ZemResult r) {
  switch (static_cast<uint32_t>(r)) {
    case 0:
      return 0;
    case 0x1ABE0005u:
      return 1;
    case 0x1ABE0001u:
      return 2;
    case 0x80000051u:
      return 3;
    default:
      return -1;
  }
}

// Clears the thread's scan proxy and gives the bases back however the scan
// of a file ends.
class ScanScope {
 public:
  ScanScope(bases_storage::IBasesReader* reader, bases_storage::IAvBasesContext* context,
            zemsdk::IBasesContext* engine)
      : reader_(reader), context_(context), engine_(engine) {}
  ~ScanScope() {
    try {
      engine_->SetScanProxy(nullptr);
    } catch (...) {
      // Clearing a key value only fails for a bad key.
    }
    reader_->ReleaseContext(context_);
  }
  ScanScope(const ScanScope&) = delete;
  ScanScope& operator=(const ScanScope&) = delete;

 private:
  bases_storage::IBasesReader* reader_;
  bases_storage::IAvBasesContext* context_;
  zemsdk::IBasesContext* engine_;
};

}  // namespace

ZemResult DefaultDetectAction(ObjectState& state, const EngineEventInfo& info) {
  if (info.detectType == 7) return kNotActedUpon;
  state.detect = info.detect;
  state.status = kStatusDetected;
  if (info.detect.verdictType == 21 || info.detect.verdictType == 6) {
    state.status = kStatusClean;
    return kNotActedUpon;
  }
  return kGoOn;
}

ZemResult CombineResults(ZemResult overall, ZemResult result) {
  const int a = Priority(overall);
  const int b = Priority(result);
  if (a < 0 || b < 0) {
    throw std::logic_error("Wrong operation result: " + std::to_string(result) +
                           " or overallResult: " + std::to_string(overall) + "\n");
  }
  return b > a ? result : overall;
}

ConsumerImpl::ConsumerImpl(bases_storage::IBasesReader* reader, int32_t mode,
                           IScannerObserver* observer,
                           zemsdk::crash_protection::CrashProtection* protection)
    : reader_(reader), observer_(observer), mode_(mode) {
  if (reader_ == nullptr) throw std::runtime_error("Bases reader should not be null");
  detectActions_.push_back(DefaultDetectAction);
  protection_ =
      protection != nullptr ? protection : &zemsdk::crash_protection::CrashProtection::Instance();
  supervisor_ = std::make_unique<zemsdk::crash_protection::ScanEngineStateSupervisor>(
      protection_->IsEnabled());
  protection_->Register(supervisor_.get());
}

ConsumerImpl::~ConsumerImpl() { protection_->Unregister(supervisor_.get()); }

uint32_t ConsumerImpl::GetTempStreamLimit(int32_t level) {
  if (level <= 2) return 0x200000;
  if (level <= 6) return 512000;
  return 0;
}

void ConsumerImpl::Send(ScanEventKind kind, int32_t result, const std::string& objectName,
                        bool isArchive, int32_t depth, uint64_t size, bool withDetect,
                        int32_t errorCode) {
  if (observer_ == nullptr) return;
  ScanEvent event;
  event.kind = kind;
  event.filePath = state_.path;
  event.result = result;
  event.objectName = objectName;
  event.isArchive = isArchive;
  event.depth = depth;
  event.size = size;
  if (withDetect) event.detect = state_.detect;
  event.errorCode = errorCode;
  observer_->OnScanEvent(event);
}

void ConsumerImpl::Consume(std::shared_ptr<fs_multi_explorer::IFsExplorer::IFsItem> item,
                           fs_multi_explorer::IFsExplorer::OperationController&) {
  if (item == nullptr || (item->GetType() & fs_multi_explorer::File) == 0 ||
      item->GetPath().empty())
    return;
  (void)ScanItem(*item);
}

int32_t ConsumerImpl::ScanItem(const fs_multi_explorer::IFsExplorer::IFsItem& item) {
  state_ = ObjectState();
  state_.path = item.GetPath();
  Send(FileBegin, 0, std::string(), state_.isArchive, 0, 0, false, 0);

  int32_t finalStatus = kStatusClean;
  int32_t handled = 1;
  CSorvIO io;
  int fd = -1;
  fs_multi_explorer::FileId id;
  // Beneath the folder the walk verified; never by the full path.
  if (fs_multi_explorer::OpenItemFile(item, &fd, &id) != 0 || io.Adopt(fd, state_.path) != kXjOk) {
    Send(ObjectBegin, 0, std::string(), false, 0, 0, false, 0);
    Send(ObjectDone, kStatusOpenFailed, std::string(), false, 0, 0, false, 0);
    finalStatus = kStatusOpenFailed;
  } else if (mode_ == 1 && !StartsWithElfMagic(io)) {
    finalStatus = kStatusClean;
  } else {
    state_.isArchive = StartsWithArchiveMagic(io);
    bases_storage::IAvBasesContext* context = reader_->AcquireContext();
    zemsdk::IBasesContext* engine =
        context != nullptr ? context->GetEngineContext()->GetBasesContext() : nullptr;
    if (engine == nullptr) {
      // No bases: the file is reported as not scanned.
      reader_->ReleaseContext(context);
      Send(ObjectBegin, 0, std::string(), false, 0, 0, false, 0);
      Send(ObjectDone, kStatusOpenFailed, std::string(), false, 0, 0, false, 0);
      finalStatus = kStatusOpenFailed;
    } else {
      ScanScope scope(reader_, context, engine);
      item_ = &item;
      fileId_ = id;
      engine->SetScanProxy(this);
      depth_ = 0;
      try {
        (void)ScanObjectIo(io, engine);
      } catch (...) {
        item_ = nullptr;
        currentIo_.reset();
        throw;
      }
      FinishFile();
      item_ = nullptr;
      handled = 0;
    }
  }
  io.Close();
  const int32_t result = state_.status == kStatusTooLarge ? kStatusTooLarge
                         : state_.statusOverride != 0     ? state_.statusOverride
                                                          : finalStatus;
  Send(FileDone, result, std::string(), state_.isArchive, 0, 0, false, 0);
  return handled;
}

ZemResult ConsumerImpl::OnEngineEvent(zemsdk::IBasesContext*, void* object, uint32_t code,
                                      ZemPropertyBag* properties) {
  EngineEventInfo info;
  info.code = code;
  info.properties = properties;
  info.objectName = PropString(properties, zemsdk::engine::kPropObjectName);
  switch (code) {
    case zemsdk::engine::kCallbackObjectBegin:
    case zemsdk::engine::kCallbackObjectDone:
    case zemsdk::engine::kCallbackObjectDetect: {
      // The host hands the object itself; its name is the one it was given.
      const char* name = zemsdk_object_get_name(object);
      if (name != nullptr && *name != '\0') info.objectName = name;
      break;
    }
    default:
      break;
  }
  switch (code) {
    case zemsdk::engine::kCallbackObjectBegin: {
      const ZemResult r = ObjectBeginEvent(object, info);
      IncrementDepth();
      return r;
    }
    case zemsdk::engine::kCallbackObjectDone:
      DecrementDepth();
      return ObjectDoneEvent(object, info);
    case zemsdk::engine::kCallbackObjectDetect:
      info.detect.virusName = PropString(properties, kPropVirusName);
      info.detect.categories = PropString(properties, kPropCategories);
      info.detectType = PropInt(properties, kPropDetectType);
      info.detect.recordId = PropInt(properties, kPropRecordId);
      info.detect.verdictType = PropInt(properties, kPropVerdictType);
      info.detect.verdictDanger = PropInt(properties, kPropVerdictDanger);
      return ObjectDetectEvent(object, info);
    case zemsdk::engine::kCallbackObjectProcessingError:
      if (static_cast<uint32_t>(PropInt(properties, kPropErrorCode)) ==
          kProcessingErrorWriteFault) {
        state_.statusOverride = kStatusProcessingError;
      }
      return kGoOn;
    default:
      return kGoOn;
  }
}

ZemResult ConsumerImpl::ObjectBeginEvent(void* object, const EngineEventInfo& info) {
  if (state_.skipNested) {
    currentIo_.reset();
    return kGoOn;
  }
  try {
    currentIo_ = std::make_shared<ReadObjectIo>(object, info.objectName);
  } catch (const std::bad_alloc&) {
    return zemsdk::engine::kZemOutOfMemory;
  }
  const bool isArchive = StartsWithArchiveMagic(*currentIo_);
  const uint64_t size = currentIo_->GetSize();
  const std::string& name = currentIo_->GetName();
  if (size >= kTooLarge) {
    state_.skipNested = true;
    state_.reported = true;
    state_.status = kStatusTooLarge;
    Send(ObjectDone, kStatusTooLarge, name, isArchive, depth_, 0, false, 0);
    return kSkipObject;
  }
  Send(ObjectBegin, 0, name, isArchive, depth_, size, false, 0);
  return kGoOn;
}

ZemResult ConsumerImpl::ObjectDoneEvent(void* object, const EngineEventInfo& info) {
  if (currentIo_ == nullptr) currentIo_ = std::make_shared<ReadObjectIo>(object, info.objectName);
  if (!state_.skipNested) {
    const std::string name = currentIo_->GetName();
    if (state_.status == kStatusDetected) {
      try {
        pending_[name] = state_.detect;
        pendingFlag_ = true;
        state_.status = kStatusClean;
      } catch (const std::bad_alloc&) {
        state_.status = kStatusNotRecorded;
      }
    }
    ReportObject(name);
  }
  currentIo_.reset();
  state_.skipNested = false;
  return kGoOn;
}

void ConsumerImpl::ReportObject(const std::string& name) {
  const bool isArchive = currentIo_ != nullptr && StartsWithArchiveMagic(*currentIo_);
  if (state_.status == kStatusDetected) {
    Send(Detected, kStatusDetected, name, isArchive, depth_, 0, true, state_.deleteError);
    state_.reported = true;
  }
  if (!state_.reported) {
    int32_t r = state_.status;
    if (r == 0) {
      r = pendingFlag_ ? 1 : 0;
      pendingFlag_ = false;
    }
    Send(ObjectDone, r, name, isArchive, depth_, 0, false, 0);
  }
  state_.reported = false;
}

ZemResult ConsumerImpl::ObjectDetectEvent(void* object, const EngineEventInfo& info) {
  ZemResult overall = kGoOn;
  for (const DetectAction& action : detectActions_) {
    overall = CombineResults(overall, action(state_, info));
    if (state_.skipNested && (overall == kSkipObject || overall == zemsdk::engine::kZemCancelled)) {
      break;
    }
  }
  if (overall == kGoOn) DeleteScannedFile(info.objectName);
  if (currentIo_ == nullptr) currentIo_ = std::make_shared<ReadObjectIo>(object, info.objectName);
  return overall;
}

void ConsumerImpl::DeleteScannedFile(const std::string& name) {
  if (item_ == nullptr) return;
  // Only while the name in the verified folder still is the scanned file.
  const int32_t error = fs_multi_explorer::DeleteItemFile(*item_, fileId_);
  const uint64_t size = currentIo_ != nullptr ? currentIo_->GetSize() : 0;
  if (error == 0) {
    Send(ObjectDeleted, kDeleteSucceeded, name, state_.isArchive, ObjectDepth(), size, true, 0);
  } else if (error != ENOENT) {
    state_.deleteError = error;
    Send(ObjectDeleted, kDeleteFailed, name, state_.isArchive, ObjectDepth(), size, true, error);
  }
}

void ConsumerImpl::FinishFile() {
  if (!pending_.empty()) {
    const auto first = pending_.begin();
    state_.detect = first->second;
    state_.status = kStatusDetected;
    ReportObject(first->first);
    pending_.clear();
    pendingFlag_ = false;
  }
  currentIo_.reset();
}

}  // namespace scanner
