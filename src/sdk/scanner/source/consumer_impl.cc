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

// Assigned into `out`, whose buffer is kept from event to event.
void PropString(ZemPropertyBag* bag, uint32_t id, std::string* out) {
  const char* text = bag != nullptr ? zemsdk_props_get_string(bag, id) : nullptr;
  if (text != nullptr) {
    out->assign(text);
  } else {
    out->clear();
  }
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

// Empties a detection record; its strings keep their buffers.
void ClearDetect(DetectInfo* detect) {
  detect->virusName.clear();
  detect->categories.clear();
  detect->recordId = 0;
  detect->verdictType = 0;
  detect->verdictDanger = 0;
}

// Marks the consumer's event record as in use.
class EventScope {
 public:
  explicit EventScope(bool* inEvent) : inEvent_(inEvent), was_(*inEvent) { *inEvent_ = true; }
  ~EventScope() { *inEvent_ = was_; }
  EventScope(const EventScope&) = delete;
  EventScope& operator=(const EventScope&) = delete;

 private:
  bool* inEvent_;
  bool was_;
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
  FillEvent(kind, result, objectName, isArchive, depth, size, withDetect, errorCode);
  observer_->OnScanEvent(event_);
}

void ConsumerImpl::FillEvent(ScanEventKind kind, int32_t result, const std::string& objectName,
                             bool isArchive, int32_t depth, uint64_t size, bool withDetect,
                             int32_t errorCode) {
  // One event record per consumer, its strings' buffers kept from event to
  // event; its file path is set once per file (ScanItem).
  ScanEvent& event = event_;
  event.kind = kind;
  event.result = result;
  event.objectName = objectName;
  event.isArchive = isArchive;
  event.depth = depth;
  event.size = size;
  if (withDetect) {
    event.detect = state_.detect;
  } else {
    ClearDetect(&event.detect);
  }
  event.errorCode = errorCode;
  if ((kind == ObjectDeleted && result == kLinkRemoved) ||
      (kind == Detected && state_.linkRemoved)) {
    event.linkTarget.assign(linkTarget_);
  } else {
    event.linkTarget.clear();
  }
  event.deletion = kind == ObjectDeleted || kind == Detected ? state_.deletion : 0;
}

void ConsumerImpl::ResetState(const std::string& path) {
  // Field by field: the strings keep their buffers for the next file.
  state_.path.assign(path);
  ClearDetect(&state_.detect);
  state_.skipNested = false;
  state_.isArchive = false;
  state_.status = 0;
  state_.reported = false;
  state_.statusOverride = 0;
  state_.deleteError = 0;
  state_.linkRemoved = false;
  state_.fileGone = false;
  state_.deletion = 0;
  linkTarget_.clear();
  event_.filePath.assign(path);
}

void ConsumerImpl::Consume(std::shared_ptr<fs_multi_explorer::IFsExplorer::IFsItem> item,
                           fs_multi_explorer::IFsExplorer::OperationController&) {
  if (item == nullptr || (item->GetType() & fs_multi_explorer::File) == 0 ||
      item->GetPath().empty())
    return;
  static_cast<void>(ScanItem(*item));
}

namespace {

// The path the kernel knows an open file by: for a link, its target's. Left
// empty when it cannot be read.
void ReadOpenedPath(int fd, std::string* path) {
  char buffer[4096];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = readlink(proc.c_str(), buffer, sizeof(buffer));
  if (length > 0 && static_cast<size_t>(length) < sizeof(buffer)) {
    path->assign(buffer, static_cast<size_t>(length));
  }
}

// Whether opening `item` failed only because it is a link whose target is
// not a regular file: missing, a loop, or something else than a file.
bool IsUntreatedLink(const fs_multi_explorer::IFsExplorer::IFsItem& item, int32_t error) {
  return (item.GetType() & fs_multi_explorer::Link) != 0 &&
         (error == ENOENT || error == ELOOP || error == EINVAL || error == ENOTDIR);
}

}  // namespace

int32_t ConsumerImpl::ScanItem(const fs_multi_explorer::IFsExplorer::IFsItem& item) {
  ResetState(item.GetPath());
  const std::string& none = noName_;
  Send(FileBegin, 0, none, state_.isArchive, 0, 0, false, 0);

  int32_t finalStatus = kStatusClean;
  int32_t handled = 1;
  CSorvIO io;
  int fd = -1;
  fs_multi_explorer::FileId id;
  uint64_t size = 0;
  // Beneath the folder the walk verified; never by the full path. A link is
  // scanned through its target (and only the link is deleted). The adapter
  // restores blocking mode itself should a read need it.
  const int32_t opened = fs_multi_explorer::OpenItemFile(
      item, &fd, &id, &size, fs_multi_explorer::Blocking::kLeftToReader);
  if (opened == 0 && (item.GetType() & fs_multi_explorer::Link) != 0) {
    ReadOpenedPath(fd, &linkTarget_);
  }
  if (opened != 0 && IsUntreatedLink(item, opened)) {
    // A link to no regular file (a folder, a device, nothing): a type the
    // scan does not treat, not a file that could not be opened.
    finalStatus = kStatusClean;
  } else if (opened != 0 || io.Adopt(fd, state_.path, size) != kXjOk) {
    Send(ObjectBegin, 0, none, false, 0, 0, false, 0);
    Send(ObjectDone, kStatusOpenFailed, none, false, 0, 0, false, 0);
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
      Send(ObjectBegin, 0, none, false, 0, 0, false, 0);
      Send(ObjectDone, kStatusOpenFailed, none, false, 0, 0, false, 0);
      finalStatus = kStatusOpenFailed;
    } else {
      ScanScope scope(reader_, context, engine);
      item_ = &item;
      fileId_ = id;
      engine->SetScanProxy(this);
      depth_ = 0;
      try {
        static_cast<void>(ScanObjectIo(io, engine));
      } catch (...) {
        item_ = nullptr;
        hasIo_ = false;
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
  Send(FileDone, result, none, state_.isArchive, 0, 0, false, 0);
  return handled;
}

ZemResult ConsumerImpl::OnEngineEvent(zemsdk::IBasesContext*, void* object, uint32_t code,
                                      ZemPropertyBag* properties) {
  // One record per consumer, its strings' buffers kept from event to event
  // (a local one should an event come while one is handled).
  EngineEventInfo nested;
  EngineEventInfo& info = inEvent_ ? nested : info_;
  const EventScope scope(&inEvent_);
  info.code = code;
  info.properties = properties;
  ClearDetect(&info.detect);
  info.detectType = 0;
  const char* name = nullptr;
  switch (code) {
    case zemsdk::engine::kCallbackObjectBegin:
    case zemsdk::engine::kCallbackObjectDone:
    case zemsdk::engine::kCallbackObjectDetect:
      // The host hands the object itself; its name is the one it was given.
      name = zemsdk_object_get_name(object);
      break;
    default:
      break;
  }
  if (name != nullptr && *name != '\0') {
    info.objectName.assign(name);
  } else {
    PropString(properties, zemsdk::engine::kPropObjectName, &info.objectName);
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
      PropString(properties, kPropVirusName, &info.detect.virusName);
      PropString(properties, kPropCategories, &info.detect.categories);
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
    hasIo_ = false;
    return kGoOn;
  }
  try {
    SetCurrentIo(object, info.objectName);
  } catch (const std::bad_alloc&) {
    return zemsdk::engine::kZemOutOfMemory;
  }
  const bool isArchive = StartsWithArchiveMagic(objectIo_);
  const uint64_t size = objectIo_.GetSize();
  const std::string& name = objectIo_.GetName();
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
  if (!hasIo_) SetCurrentIo(object, info.objectName);
  if (!state_.skipNested) {
    const std::string& name = objectIo_.GetName();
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
  hasIo_ = false;
  state_.skipNested = false;
  return kGoOn;
}

void ConsumerImpl::ReportObject(const std::string& name) {
  const bool isArchive = hasIo_ && StartsWithArchiveMagic(objectIo_);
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
  if (!hasIo_) SetCurrentIo(object, info.objectName);
  return overall;
}

void ConsumerImpl::DeleteScannedFile(const std::string& name) {
  // A file goes once: a detection in a member the engine reads after the file
  // went (or was found gone) is reported, but tries no second deletion. One
  // that failed is tried again at the next detection, each attempt told.
  if (item_ == nullptr || state_.fileGone) return;
  // Only while the name in the verified folder still is the scanned file.
  const uint64_t size = hasIo_ ? objectIo_.GetSize() : 0;
  // A link's identity was the link's: it goes, the file it points to does not.
  const bool link = (item_->GetType() & fs_multi_explorer::Link) != 0;
  const int32_t gone = link ? kLinkRemoved : kDeleteSucceeded;
  uint64_t token = 0;
  if (observer_ != nullptr) {
    FillEvent(ObjectDeleted, gone, name, state_.isArchive, ObjectDepth(), size, true, 0);
    token = observer_->OnDeleting(event_, fileId_.device, fileId_.inode);
  }
  const int32_t error = fs_multi_explorer::DeleteItemFile(*item_, fileId_);
  if (observer_ != nullptr) observer_->OnDeleted(token, error);
  state_.fileGone = error == 0 || error == ENOENT;
  if (error == 0) {
    // An attempt before that failed no longer stands.
    state_.deleteError = 0;
    state_.linkRemoved = link;
    state_.deletion = token;
    Send(ObjectDeleted, gone, name, state_.isArchive, ObjectDepth(), size, true, 0);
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
  hasIo_ = false;
}

void ConsumerImpl::SetCurrentIo(void* object, const std::string& name) {
  hasIo_ = false;
  objectIo_.Attach(object, name);
  hasIo_ = true;
}

}  // namespace scanner
