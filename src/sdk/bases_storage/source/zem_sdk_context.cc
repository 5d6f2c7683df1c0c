/*
 * Wraps one engine handle of the engine host: Load creates the engine, points its event and stream
 * callbacks at this object, prepares the cache and a fresh private temporary folder reached
 * through a "tmp" link in the bases folder, and loads the bases. Scans from many threads share the
 * object; each thread's scan proxy lives in a pthread key, and OnEvent routes engine events to it.
 * The supervisor clock runs while the engine scans and stops while consumer code handles an event.
 * Destruction destroys the engine before its temporary folder is removed.
 */
#include "zem_sdk_context.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <new>
#include <stdexcept>

#include "oxa/system/file/remove_all.h"
#include "zemsdk/engine/host/engine_host.h"
#include "zemsdk/utils/files.h"
#include "zemsdk/utils/random.h"

namespace zemsdk {
namespace {

constexpr char kModuleName[] = "zembase.mox";
constexpr char kCacheName[] = "cache/";
constexpr char kTempLinkName[] = "tmp";
constexpr char kTempFolderPrefix[] = "vyl_bases_";
// Base load flags; the cache flag is added when the cache is on.
constexpr uint32_t kLoadFlags = 0x18;

// Maps a pthread key error to the exceptions CreateZemSdkContext documents, with ENOMEM as
// bad_alloc.
void ThrowKeyError(int error) {
  switch (error) {
    case EAGAIN:
      throw std::runtime_error("ThreadSpecificPtr: PTHREAD_KEYS_MAX has been exceeded");
    case EINVAL:
      throw std::runtime_error("ThreadSpecificPtr: invalid key");
    case ENOMEM:
      throw std::bad_alloc();
    default: {
      char text[64];
      snprintf(text, sizeof(text), "ThreadSpecificPtr: unexpected error: %d", error);
      throw std::runtime_error(text);
    }
  }
}

// Removes a folder and everything below it beneath open folder descriptors,
// so a folder swapped for a link meanwhile cannot lead outside; a link or a
// file in its place is only unlinked. A missing folder or a failure is not
// an error.
void RemoveTree(const std::string& path) {
  // Normalized first, so trailing slashes and ".." parts do not change what RemoveAll is given.
  const std::string normal = std::filesystem::path(path).lexically_normal();
  if (oxa::filesystem::RemoveAll(normal.c_str()) == oxa::kErrPathNotFound) {
    static_cast<void>(unlink(normal.c_str()));
  }
}

// Restarts the crash-protection clock when event handling is done.
class ClockRestart {
 public:
  explicit ClockRestart(IBasesStateNotifier* s) : s_(s) {}
  ~ClockRestart() {
    if (s_ == nullptr) return;
    try {
      s_->OnScanStarted();
    } catch (...) {
      // The clock could not be read: the scan goes on unguarded.
    }
  }
  ClockRestart(const ClockRestart&) = delete;
  ClockRestart& operator=(const ClockRestart&) = delete;

 private:
  IBasesStateNotifier* s_;
};

}  // namespace

ZemSdkContext::ZemSdkContext(const std::string& folder) : basesFolder_(folder) {
  // No key destructor: the stored proxies belong to the scan consumers and are not freed at thread
  // exit.
  const int error = pthread_key_create(&scanProxyKey_, nullptr);
  if (error != 0) ThrowKeyError(error);
  // Starts the constructing thread with no proxy.
  const int set = pthread_setspecific(scanProxyKey_, nullptr);
  if (set != 0) {
    // Deleted here because a constructor that throws never runs the destructor.
    pthread_key_delete(scanProxyKey_);
    ThrowKeyError(set);
  }
}

ZemSdkContext::~ZemSdkContext() {
  // The engine is destroyed before its temporary folder is removed, and the key is deleted last.
  pthread_setspecific(scanProxyKey_, nullptr);
  Unload();
  RemoveTempFolder();
  pthread_key_delete(scanProxyKey_);
}

void ZemSdkContext::Unload() {
  // The destroy result is ignored; Unload may run any number of times.
  if (engine_ != nullptr) static_cast<void>(zemsdk_engine_destroy(engine_));
  engine_ = nullptr;
  dbInfo_ = ZemDbInfo{};
}

void ZemSdkContext::RemoveTempFolder() {
  if (!tempFolder_.empty()) RemoveTree(tempFolder_);
  tempFolder_.clear();
}

void ZemSdkContext::PrepareTempFolder(const std::string& linkPath, const std::string& tempRoot) {
  // The old link is only unlinked, never followed: its folder may belong to
  // an engine of another context that is still scanning.
  struct stat st;
  // A non-link in the link's place is left alone, and symlink then fails on it and throws; ENOENT
  // is tolerated when the link vanishes between lstat and unlink.
  if (lstat(linkPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && unlink(linkPath.c_str()) != 0 &&
      errno != ENOENT) {
    throw std::runtime_error("Failed to unlink '" + linkPath +
                             "' with errno=" + std::to_string(errno));
  }
  // 14 characters of ours and 6 of mkdtemp's: 20 alphanumerics, a new 0700
  // folder that no one else can have made.
  std::string folder =
      zemsdk::utils::MakeRandomString(utils::JoinPath(tempRoot, kTempFolderPrefix), 14) + "XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place, so the string is passed as writable bytes.
  if (mkdtemp(&folder[0]) == nullptr) {
    throw std::runtime_error("Failed to create directory '" + folder + "'");
  }
  if (symlink(folder.c_str(), linkPath.c_str()) != 0) {
    const int error = errno;
    // The new folder is removed so a failed link leaves it behind; the previous folder stays
    // recorded.
    RemoveTree(folder);
    throw std::runtime_error("Failed to symlink for '" + folder +
                             "' with errno=" + std::to_string(error));
  }
  // This context's previous folder is no longer used: its engine is gone.
  RemoveTempFolder();
  tempFolder_ = folder;
}

int32_t ZemSdkContext::Load(const std::string& basesFolder, const std::string& dbFileName,
                            const std::string& tempRoot) {
  // Drops any engine of an earlier Load on this object before making a new one.
  Unload();
  if (zemsdk_engine_create(nullptr, nullptr, &engine_) < 0) {
    engine_ = nullptr;
    Unload();
    return -3;
  }
  zemsdk_engine_forward_all_callbacks(engine_);
  // Passed cast to ITempStreamSource*, the exact type Open casts the void pointer back to; the
  // event callback's user value is this, which OnEvent casts back to ZemSdkContext*.
  if (zemsdk_engine_set_callback(engine_, &ZemSdkContext::OnEvent, this) < 0 ||
      zemsdk_engine_set_stream_callbacks(engine_, &bases_storage::TempStreamCallbacks(),
                                         static_cast<bases_storage::ITempStreamSource*>(this)) <
          0) {
    Unload();
    return -3;
  }
  std::string dbPath = utils::JoinPath(basesFolder, dbFileName);
  std::string modulePath = utils::JoinPath(basesFolder, kModuleName);
  std::string cachePath = utils::JoinPath(basesFolder, kCacheName);
  const std::string linkPath = utils::JoinPath(basesFolder, kTempLinkName);
  uint32_t flags = kLoadFlags;
  // With the cache on, the cache folder is made and the cache flag added; with it off, any
  // existing cache folder is deleted.
  if (useCache_) {
    static_cast<void>(utils::CreateDirectoryIfMissing(cachePath.c_str()));
    flags |= kZemLoadFlagUseCache;
  } else {
    RemoveTree(cachePath);
  }
  // May throw after the engine was made; the engine then stays until the next Unload or the
  // destructor.
  PrepareTempFolder(linkPath, tempRoot);
  // The engine gets the folder itself, not the link another load may move.
  std::string tempFolder = tempFolder_;
  // The engine takes char*, so the paths come from local mutable strings that live until the load
  // returns; the cache path is null when the cache is off.
  ZemLoadParams params{&dbPath[0], &modulePath[0], useCache_ ? &cachePath[0] : nullptr,
                       &tempFolder[0], flags};
  if (zemsdk_engine_load(engine_, &params) < 0 ||
      zemsdk_engine_get_db_info(engine_, &dbInfo_) < 0) {
    Unload();
    return -3;
  }
  // Recorded only after a full success.
  basesFolder_ = basesFolder;
  return 0;
}

ZemResult ZemSdkContext::CreateTopObject(void* heapValue, ZemTopObject** out) {
  return zemsdk_top_create(engine_, heapValue, out);
}

ZemResult ZemSdkContext::ScanTopObject(ZemTopObject* top, const ZemScanParams* params) {
  IBaseScanProxy* proxy = GetScanProxy();
  // With no proxy or no supervisor the scan runs with no clock.
  IBasesStateNotifier* started = proxy != nullptr ? proxy->GetSupervisor() : nullptr;
  if (started != nullptr) started->OnScanStarted();
  const ZemResult result = zemsdk_top_scan(top, params);
  // Looked up again, so a proxy set or cleared on this thread during the scan receives the finish.
  proxy = GetScanProxy();
  IBasesStateNotifier* finished = proxy != nullptr ? proxy->GetSupervisor() : nullptr;
  if (finished != nullptr) finished->OnScanFinished();
  return result;
}

ZemResult ZemSdkContext::ReleaseTopObject(ZemTopObject* top) { return zemsdk_top_release(top); }

ZemResult ZemSdkContext::SetObjectName(ZemTopObject* top, const std::string& name) {
  return zemsdk_object_set_name(top, name.c_str());
}

ZemResult ZemSdkContext::AttachIo(ZemTopObject* top, const ZemObjectIoCallbacks* io, void* value) {
  return zemsdk_top_attach_io(top, io, value);
}

void ZemSdkContext::SetScanProxy(IBaseScanProxy* proxy) {
  // Per thread: setting it leaves each other scanning thread's proxy as it was.
  const int error = pthread_setspecific(scanProxyKey_, proxy);
  if (error != 0) ThrowKeyError(error);
}

IBaseScanProxy* ZemSdkContext::GetScanProxy() {
  return static_cast<IBaseScanProxy*>(pthread_getspecific(scanProxyKey_));
}

ZemResult ZemSdkContext::OnEvent(void* user, void* object, uint32_t code,
                                 ZemPropertyBag* properties) {
  // Events without a context or object are answered as done and never reach a consumer.
  if (user == nullptr || object == nullptr) return engine::kZemOk;
  auto* self = static_cast<ZemSdkContext*>(user);
  IBaseScanProxy* proxy = self->GetScanProxy();
  // An event on a thread with no scan proxy is refused.
  if (proxy == nullptr) return engine::kZemInvalidArgument;
  try {
    IBasesStateNotifier* supervisor = proxy->GetSupervisor();
    // The clock stops while consumer code runs, and ClockRestart starts it again on each exit,
    // including the early return and exceptions.
    if (supervisor != nullptr) supervisor->OnScanFinished();
    ClockRestart restart(supervisor);
    // Environment-variable requests are answered at once without asking the consumer.
    if (code == engine::kCallbackGetEnvVar) return engine::kZemOk;
    return proxy->OnEngineEvent(self, object, code, properties);
  } catch (const std::bad_alloc&) {
    return engine::kZemOutOfMemory;
  } catch (...) {
    return engine::kZemUnspecified;
  }
}

}  // namespace zemsdk

namespace bases_storage {

std::unique_ptr<IZemSdkContext> CreateZemSdkContext(const std::string& basesFolder) {
  // Key errors from the constructor propagate from here as declared.
  return std::make_unique<zemsdk::ZemSdkContext>(basesFolder);
}

}  // namespace bases_storage
