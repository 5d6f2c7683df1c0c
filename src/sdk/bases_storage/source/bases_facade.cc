/*
 * Keeps one loaded engine context installed and hands it to scans by use count, queuing reloaded
 * contexts until the installed one has no users. The facade loads once under its lock, builds a
 * reader through the engine maker, names the thread while it loads, and publishes the reader
 * through an atomic pointer only after success. Each public reader method takes the reader's own
 * recursive lock. AcquireContext and ReleaseContext bracket each use, and both Reload and
 * ReleaseContext try SwitchOver, which destroys the replaced engine.
 */
#include "bases_storage/bases_facade.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <exception>

#include "oxa/posix/thread_name.h"
#include "zemsdk/qsv_roots_folder.h"
#include "zemsdk/utils/mutex.h"

namespace bases_storage {
namespace {

// Pairs one engine context with a count of the scans holding it; the count is not atomic and is
// touched only under the reader's lock.
class AvBasesContextImpl : public IAvBasesContextInner {
 public:
  explicit AvBasesContextImpl(std::unique_ptr<IZemSdkContext> engineContext)
      : engineContext_(std::move(engineContext)) {}
  IZemSdkContext* GetEngineContext() override { return engineContext_.get(); }
  void AddUse() override { ++useCount_; }
  void DropUse() override {
    // Extra releases stop at zero, so an unbalanced ReleaseContext cannot wrap the unsigned count
    // to a huge value that would keep the context from ever counting as unused.
    if (useCount_ > 0) --useCount_;
  }
  bool IsUnused() override { return useCount_ == 0; }

 private:
  uint32_t useCount_ = 0;
  std::unique_ptr<IZemSdkContext> engineContext_;
};

class BasesReaderImpl : public IBasesReader {
 public:
  // An empty maker falls back to CreateZemSdkContext, so the default argument of CreateBasesReader
  // yields real engine contexts.
  explicit BasesReaderImpl(EngineContextMaker maker)
      : maker_(maker ? std::move(maker) : EngineContextMaker(CreateZemSdkContext)) {}

  int32_t Load(const std::string& folder, const std::string& dbFileName,
               const std::string& tempRoot) override {
    zemsdk::utils::MutexLock hold(lock_);
    // Stored for every later Reload, which is given only a folder.
    dbFileName_ = dbFileName;
    const int32_t result = Prepare(folder, tempRoot);
    // Load installs at once, bypassing the queue; only Reload waits for the installed context's
    // users.
    if (result == 0) current_ = std::move(prepared_);
    return result;
  }

  int32_t Reload(const std::string& folder, const std::string& tempRoot) override {
    zemsdk::utils::MutexLock hold(lock_);
    const int32_t result = Prepare(folder, tempRoot);
    if (result == 0) {
      // A successful reload queues behind earlier ones; SwitchOver installs it now only if the
      // current context has no users, otherwise a later ReleaseContext does.
      pending_.push_back(std::move(prepared_));
      SwitchOver();
    }
    return result;
  }

  IAvBasesContext* AcquireContext() override {
    zemsdk::utils::MutexLock hold(lock_);
    // Hands out the first queued reload when one waits, so new scans move to the new bases while
    // older scans finish on the old engine.
    IAvBasesContextInner* context = Newest();
    if (context != nullptr) context->AddUse();
    return context;
  }

  void ReleaseContext(IAvBasesContext* context) override {
    if (context == nullptr) return;
    zemsdk::utils::MutexLock hold(lock_);
    // The cast holds because each context this reader hands out was made as an AvBasesContextImpl
    // in Prepare.
    static_cast<IAvBasesContextInner*>(context)->DropUse();
    // Dropping the last use of the installed context lets a queued reload replace it here, so the
    // old engine is destroyed on this thread under the lock.
    SwitchOver();
  }

  uint32_t GetRecordsCount() override {
    zemsdk::utils::MutexLock hold(lock_);
    // Zero before any successful Load; the count comes from the context new scans would get, which
    // may be a reload still waiting.
    if (current_ == nullptr) return 0;
    return Newest()->GetEngineContext()->GetRecordsCount();
  }

  std::string GetBasesFolder() override {
    zemsdk::utils::MutexLock hold(lock_);
    return loadedFolder_;
  }

  void SetUseCache(bool useCache) override {
    // The lock keeps the context alive while it is told.
    zemsdk::utils::MutexLock hold(lock_);
    useCache_ = useCache;
    if (IAvBasesContextInner* context = Newest())
      context->GetEngineContext()->SetUseCache(useCache);
  }

 private:
  // REQUIRES: lock_ held.
  IAvBasesContextInner* Newest() {
    // The front of the queue is the oldest waiting reload, the next one SwitchOver installs.
    if (!pending_.empty()) return pending_.front().get();
    return current_.get();
  }

  // REQUIRES: lock_ held.
  int32_t Prepare(const std::string& folder, const std::string& tempRoot) {
    std::unique_ptr<IZemSdkContext> engineContext;
    try {
      // A maker that throws or returns null is reported as 20.
      engineContext = maker_(folder);
    } catch (const std::exception&) {
      return 20;
    }
    if (engineContext == nullptr) return 20;
    prepared_.reset();
    prepared_ = std::make_unique<AvBasesContextImpl>(std::move(engineContext));
    IZemSdkContext* made = prepared_->GetEngineContext();
    // The cache choice must reach the engine context before its Load, since it only applies at the
    // next Load.
    made->SetUseCache(useCache_);
    const int32_t result = made->Load(folder, dbFileName_, tempRoot);
    loadedFolder_ = folder;
    // Maps the engine context's result to the reader's codes: 0 stays 0, and -3 becomes (3 & 0xFF)
    // << 8 = 768.
    return (std::abs(result) & 0xFF) << 8;
  }

  // Installs the oldest queued context once the current one is unused.
  // REQUIRES: lock_ held.
  void SwitchOver() {
    if (pending_.empty()) return;
    // One queued context moves per call; with two reloads waiting, the second is installed on a
    // later call once the first, now current, is unused.
    if (current_ == nullptr || current_->IsUnused()) {
      std::unique_ptr<IAvBasesContextInner> old = std::move(current_);
      current_ = std::move(pending_.front());
      pending_.pop_front();
      old.reset();  // unloads and destroys the old engine
    }
  }

  EngineContextMaker maker_;
  std::unique_ptr<IAvBasesContextInner> current_;
  std::unique_ptr<IAvBasesContextInner> prepared_;
  std::deque<std::unique_ptr<IAvBasesContextInner>> pending_;
  std::string loadedFolder_;
  std::string dbFileName_;
  bool useCache_ = false;
  zemsdk::utils::Mutex lock_{PTHREAD_MUTEX_RECURSIVE};
};

// Names the calling thread "LT-<tid>" while bases load, "<tid>" afterwards.
class LoadingThreadName {
 public:
  LoadingThreadName() { Name("LT-" + Tid()); }
  ~LoadingThreadName() { Name(Tid()); }
  LoadingThreadName(const LoadingThreadName&) = delete;
  LoadingThreadName& operator=(const LoadingThreadName&) = delete;

 private:
  static std::string Tid() { return std::to_string(static_cast<long>(syscall(SYS_gettid))); }
  static void Name(const std::string& name) {
    oxa::posix::SetThisThreadName(name.substr(0, 15).c_str());
  }
};

class BasesFacadeImpl : public IBasesFacade {
 public:
  explicit BasesFacadeImpl(EngineContextMaker maker) : maker_(std::move(maker)) {}

  int32_t LoadBases(const std::string& basesFolder, const std::string& dbFileName,
                    const std::string& tempRoot) override {
    zemsdk::utils::MutexLock hold(lock_);
    // Once a reader is installed, later calls return 0 and ignore the folder they pass.
    if (reader_ != nullptr) return 0;
    basesFolder_ = basesFolder;
    // Set before the load and left set if it fails; the lock orders it before any reader is
    // published.
    zemsdk::SetQsvRootsFolder(basesFolder);
    std::unique_ptr<IBasesReader> reader = CreateBasesReader(maker_);
    LoadingThreadName name;
    reader->SetUseCache(useCache_);
    const int32_t result = reader->Load(basesFolder, dbFileName, tempRoot);
    if (result == 0) {
      // A failed load drops the reader, so a later LoadBases retries from scratch.
      reader_ = std::move(reader);
      // Published only after success; reader_ is not reset afterwards, so the pointer stays valid
      // for the facade's lifetime.
      readerView_.store(reader_.get());
    }
    return result;
  }

  int32_t ReloadBases(const std::string& tempRoot) override {
    zemsdk::utils::MutexLock hold(lock_);
    // Reloads reuse the folder of the successful load.
    if (reader_ == nullptr) return -55;
    LoadingThreadName name;
    return reader_->Reload(basesFolder_, tempRoot);
  }

  const std::string& GetBasesFolder() override { return basesFolder_; }
  // Lock-free read of the published pointer, null until the first successful load.
  IBasesReader* GetBasesReader() override { return readerView_.load(); }

  void SetUseCache(bool useCache) override {
    zemsdk::utils::MutexLock hold(lock_);
    useCache_ = useCache;
    // Also stored, so a reader made by a later LoadBases picks it up.
    if (reader_ != nullptr) reader_->SetUseCache(useCache);
  }

 private:
  EngineContextMaker maker_;
  zemsdk::utils::Mutex lock_{PTHREAD_MUTEX_RECURSIVE};
  // Set once under the lock, before any scan can ask for it.
  std::unique_ptr<IBasesReader> reader_;
  // What GetBasesReader hands out without the lock.
  std::atomic<IBasesReader*> readerView_{nullptr};
  std::string basesFolder_;
  bool useCache_ = false;
};

}  // namespace

std::unique_ptr<IBasesReader> CreateBasesReader(EngineContextMaker maker) {
  return std::make_unique<BasesReaderImpl>(std::move(maker));
}

std::unique_ptr<IBasesFacade> CreateBasesFacade(EngineContextMaker maker) {
  return std::make_unique<BasesFacadeImpl>(std::move(maker));
}

IBasesFacade& GetBasesFacade() {
  // A function-local static, made once on first call even when first calls race, and destroyed at
  // process exit.
  static BasesFacadeImpl facade{EngineContextMaker()};
  return facade;
}

}  // namespace bases_storage
