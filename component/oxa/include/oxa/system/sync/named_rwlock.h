// Reader/writer locks shared between processes by name, and the sync
// factory that hands them out (class id 0xCFC85774).
//
// A named lock is flock(2) on the file "oxa_lock_" + name in the data folder
// (the locator's oxa::IDataFolder when offered, else the expansion of
// "%Data%" through oxa::IEnvironment). The process keeps two open files of
// it: shared holds are counted so that only the first takes the file lock
// and only the last drops it; the exclusive hold also excludes the
// process's other threads. A process releases its shared holds before it
// asks for the exclusive one.
//
// Names are file names: empty names, ".", ".." and names containing '/'
// are refused with kErrInvalidArgument. Lock files are created with mode 0600.
//
// Thread-safety: any thread may call a lock; Unlock of an exclusive hold
// comes from the thread that took it.
#pragma once

#include <cstdint>
#include <atomic>
#include <mutex>

#include "oxa/object.h"
#include "oxa/object/service_strategy.h"
#include "oxa/types/string.h"

namespace oxa {

class IRWLock : public IObject {
 public:
  static constexpr iid_t kIid = 0xD8F8F033u;

  [[nodiscard]] virtual result_t LockShared() = 0;
  [[nodiscard]] virtual result_t TryLockShared() = 0;
  [[nodiscard]] virtual result_t LockExclusive() = 0;
  [[nodiscard]] virtual result_t TryLockExclusive() = 0;
  // Drops the exclusive hold when this object has it, else one shared hold.
  [[nodiscard]] virtual result_t Unlock() = 0;

 protected:
  ~IRWLock() = default;
};

class ISyncFactory : public IObject {
 public:
  static constexpr iid_t kIid = 0x4ECB4CA0u;

  // A new named lock opened under `name` (NUL-terminated UTF-16).
  [[nodiscard]] virtual result_t CreateRWLock(const char16_t* name, IRWLock** out) = 0;

 protected:
  ~ISyncFactory() = default;
};

// File name prefix of lock files.
constexpr char kNamedLockFilePrefix[] = "oxa_lock_";

namespace services {

class NamedRWLock : public ObjectRootEx<AllocatorTracerLocatorStrategy>,
                    public object::Ifaces<IRWLock> {
 public:
  explicit NamedRWLock(IServiceLocator* locator);

  // Builds the path and opens the lock file (creating it when missing).
  // REQUIRES: called once, before any lock operation.
  [[nodiscard]] result_t Open(const char16_t* name) noexcept;

  [[nodiscard]] result_t LockShared() noexcept override;
  // Not offered: kErrNotImplemented.
  [[nodiscard]] result_t TryLockShared() noexcept override;
  [[nodiscard]] result_t LockExclusive() noexcept override;
  // Not offered: kErrNotImplemented.
  [[nodiscard]] result_t TryLockExclusive() noexcept override;
  [[nodiscard]] result_t Unlock() noexcept override;

 protected:
  ~NamedRWLock();

 private:
  [[nodiscard]] result_t FindDataFolder(types::u16string_t* folder);

  types::u16string_t name_;
  std::recursive_mutex shared_mutex_;
  int32_t shared_fd_ = -1;
  int32_t shared_count_ = 0;
  std::recursive_mutex exclusive_mutex_;
  int32_t exclusive_fd_ = -1;
  std::atomic<bool> exclusive_{false};
};

class SyncFactory : public ObjectRootEx<AllocatorLocatorStrategy>, public object::Ifaces<ISyncFactory> {
 public:
  explicit SyncFactory(IServiceLocator* locator) : ObjectRootEx(locator) {}

  [[nodiscard]] result_t CreateRWLock(const char16_t* name, IRWLock** out) noexcept override;

 protected:
  ~SyncFactory() = default;
};

}  // namespace services
}  // namespace oxa
