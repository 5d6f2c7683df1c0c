// The live layer of a task's callback chain, for tasks that change the
// installed bases (update over the downloading layer; rollback and recovery
// over the observed layer): the rollback and recovery folders of the
// settings, one named lock per component while it is replaced, the
// product's component storage asked whether an installed component may
// stay (the SDK's update listener makes it live through its applier), the
// component observer told what was installed or removed, and recovery.dat
// dropped when the core asks.
//
// The core calls the lock operations and the component steps from its run
// thread only; the lock map takes no lock of its own.
#pragma once

#include <map>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/system/sync/named_rwlock.h"
#include "updater/tasks/basic_callbacks.h"
#include "updater/tasks/update_events.h"
#include "zemsdk/updater/update_info.h"

namespace updater {

// Failure of a component step.
constexpr int32_t kErrComponentRecord = static_cast<int32_t>(0xA042000Du);
constexpr int32_t kErrComponentRefused = static_cast<int32_t>(0xA042000Fu);

class IComponentTransaction : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x8ED2BD55u;
  [[nodiscard]] virtual oxa::result_t Remove(const UpdateInfo& component) = 0;
  [[nodiscard]] virtual oxa::result_t Finish(oxa::result_t result) = 0;

 protected:
  ~IComponentTransaction() = default;
};

// A transactional face of a component storage: 0 begins the update, a
// positive answer refuses it.
class IComponentStorageUpdate : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x8ED2BD54u;
  [[nodiscard]] virtual oxa::result_t BeginUpdate(const UpdateInfo& component,
                                                  IComponentTransaction** transaction) = 0;

 protected:
  ~IComponentStorageUpdate() = default;
};

// The observer's say on a component before it replaces the installed one.
class IPreInstalledComponentObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xA140A455u;
  [[nodiscard]] virtual oxa::result_t CheckComponent(const UpdateInfo& component) = 0;

 protected:
  ~IPreInstalledComponentObserver() = default;
};

// The observer's component face: files installed and removed.
class IComponentFilesObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x8032B6C1u;
  [[nodiscard]] virtual oxa::result_t OnFileInstalled(const FileInfo& file) = 0;
  [[nodiscard]] virtual oxa::result_t OnFileRemoved(const FileInfo& file) = 0;

 protected:
  ~IComponentFilesObserver() = default;
};

// What the live layer does, whatever layer it sits on.
class LiveComponents {
 public:
  // `callbacks` is the layer being built (its variables expand the folders).
  explicit LiveComponents(BasicUpdaterTaskCallbacks& callbacks);
  ~LiveComponents();
  LiveComponents(const LiveComponents&) = delete;
  LiveComponents& operator=(const LiveComponents&) = delete;

  // False when there is no recovery.dat; else whether it is gone (deleted,
  // or renamed aside when it cannot be deleted).
  bool DropRecoveryRecord();
  void Lock(const VARNO::NoCaseString& component);
  void Unlock(const VARNO::NoCaseString& component);
  // 0 or a failure (kErrComponentRecord, kErrComponentRefused, the
  // storage's code).
  int32_t CheckPreInstalledComponent(const VARNO::NoCaseString& component,
                                     const VARNO::FileList& files, bool removing, bool keepGoing);
  void PublishComponents(const VARNO::FileList& files, bool removed);

  // Empty when the settings keep no records of that kind.
  const VARNO::NoCaseString& rollbackFolder() const noexcept { return rollbackFolder_; }
  const VARNO::NoCaseString& recoveryFolder() const noexcept { return recoveryFolder_; }
  // Locks created so far (for tests).
  size_t lockCount() const noexcept { return locks_.size(); }

 private:
  int32_t Step(const VARNO::NoCaseString& component, const VARNO::FileList& files, bool removing,
               bool keepGoing);

  BasicUpdaterTaskCallbacks& callbacks_;
  VARNO::NoCaseString rollbackFolder_;
  VARNO::NoCaseString recoveryFolder_;
  oxa::intrusive_ptr<IUpdateEvents> storage_;
  oxa::intrusive_ptr<IComponentStorageUpdate> storageUpdate_;
  oxa::intrusive_ptr<IUpdateEvents2> storageCheck_;
  oxa::intrusive_ptr<IComponentTransaction> transaction_;
  oxa::intrusive_ptr<oxa::ISyncFactory> syncFactory_;
  std::map<VARNO::NoCaseString, oxa::intrusive_ptr<oxa::IRWLock>, VARNO::NoCaseLess> locks_;
};

template <class Base>
class LiveTaskCallbacks : public Base {
 public:
  LiveTaskCallbacks(oxa::IServiceLocator* locator, const UpdaterSettings& settings,
                    const ExtendedTaskSettings& extended, oxa::IObject* observer, uint32_t flags,
                    uint32_t extra)
      : Base(locator, settings, extended, observer, flags, extra), live_(*this) {}

  bool recoveryCheckpoint(uint8_t) override { return live_.DropRecoveryRecord(); }
  void componentInstalled(const VARNO::FileList& files) override {
    live_.PublishComponents(files, false);
  }
  void componentReverted(const VARNO::FileList& files) override {
    live_.PublishComponents(files, true);
  }
  int32_t applyComponent(const VARNO::NoCaseString& componentId, const VARNO::FileList& files,
                         bool failed, bool revert) override {
    return live_.CheckPreInstalledComponent(componentId, files, revert, !failed);
  }
  void lockComponentForUpdate(const VARNO::NoCaseString& componentId) override {
    live_.Lock(componentId);
  }
  void unlockComponent(const VARNO::NoCaseString& componentId) override {
    live_.Unlock(componentId);
  }
  VARNO::NoCaseString rollbackFolder(uint8_t passKind) override {
    return live_.rollbackFolder().empty() ? Base::rollbackFolder(passKind) : live_.rollbackFolder();
  }
  VARNO::NoCaseString recoveryFolder(uint8_t passKind) override {
    return live_.recoveryFolder().empty() ? Base::recoveryFolder(passKind) : live_.recoveryFolder();
  }

  LiveComponents& live() noexcept { return live_; }

 private:
  LiveComponents live_;
};

}  // namespace updater
