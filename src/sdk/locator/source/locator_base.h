// The locator class behind both locators (see zemsdk/locator/service_locator.h).
// Its QueryInterface answers only 0 and oxa::IServiceLocator; the other faces
// are reached through GetInterface.
#pragma once

#include <pthread.h>

#include <map>
#include <shared_mutex>

#include "oxa/threads/runnable.h"
#include "zemsdk/locator/service_locator.h"

namespace zemsdk_helpers {

// A pthread read-write lock of the writer-preferring, non-recursive kind: a
// steady stream of lookups cannot starve a registration.
class WriterPreferringLock {
 public:
  WriterPreferringLock();
  ~WriterPreferringLock();
  WriterPreferringLock(const WriterPreferringLock&) = delete;
  WriterPreferringLock& operator=(const WriterPreferringLock&) = delete;
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

class SLocImpl : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                 public oxa::IShutdown,
                 public oxa::IServiceLocator,
                 public oxa::IAllocator,
                 public oxa::ITracer,
                 public ITracerCategoryFilter,
                 public oxa::IFactoryRegistry,
                 public ILocatorController {
 public:
  using interfaces = oxa::InterfaceList<oxa::IServiceLocator>;

  SLocImpl() = default;
  SLocImpl(const SLocImpl&) = delete;
  SLocImpl& operator=(const SLocImpl&) = delete;

  // IShutdown: releases every service, leaves first; returns kOk.
  [[nodiscard]] oxa::result_t Shutdown() noexcept override;

  // IServiceLocator
  [[nodiscard]] oxa::result_t GetInterface(oxa::iid_t iid, uint32_t service_id,
                                           void** out) noexcept override;

  // IAllocator: the C heap.
  void* Allocate(uint32_t size) noexcept override;
  void* Reallocate(void* p, uint32_t size) noexcept override;
  void Free(void* p) noexcept override;

  // ITracer, ITracerCategoryFilter: nothing is traced.
  [[nodiscard]] oxa::result_t AllocMessage(uint32_t, char**, uint32_t) noexcept override;
  [[nodiscard]] oxa::result_t WriteMessage(char*, int32_t) noexcept override;
  [[nodiscard]] oxa::result_t IsCategoryEnabled(const char*, uint32_t) noexcept override;

  // IFactoryRegistry: the first factory of a class id is kept.
  [[nodiscard]] oxa::result_t RegisterFactory(oxa::clsid_t clsid,
                                              oxa::IObjectFactory* factory) noexcept override;
  // kOk when removed, kFalse when the id was not registered.
  [[nodiscard]] oxa::result_t UnregisterFactory(oxa::clsid_t clsid) noexcept override;
  [[nodiscard]] oxa::result_t GetFactory(oxa::clsid_t clsid,
                                         oxa::IObjectFactory** out) noexcept override;

  // ILocatorController
  [[nodiscard]] oxa::result_t RegisterService(uint32_t service_id, IServiceHolder* holder) override;
  [[nodiscard]] oxa::result_t UnregisterService(uint32_t service_id) noexcept override;
  [[nodiscard]] oxa::result_t GetServiceHolder(uint32_t service_id,
                                               IServiceHolder** out) noexcept override;

 protected:
  ~SLocImpl();
  // The lookup itself; may throw (lock failures).
  [[nodiscard]] oxa::result_t LookUp(oxa::iid_t iid, uint32_t service_id, void** out);

 private:
  [[nodiscard]] bool OwnFace(oxa::iid_t iid, void** out);
  [[nodiscard]] oxa::intrusive_ptr<IServiceHolder> FindService(oxa::iid_t iid, uint32_t service_id);

  // Both tables are guarded: registrations may run while others look up.
  std::map<oxa::clsid_t, oxa::intrusive_ptr<oxa::IObjectFactory>> factories_;
  std::shared_mutex factories_lock_;
  std::map<uint32_t, oxa::intrusive_ptr<IServiceHolder>> services_;
  WriterPreferringLock services_lock_;
};

}  // namespace zemsdk_helpers
