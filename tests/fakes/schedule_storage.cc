/*
 * Registers a storage node in a test locator so that the framework scheduler finds it under the
 * schedule-storage id, plus a storage serializer. A small reference-counted wrapper answers that
 * id by querying the node for oxa::IStorage and answers id 0 with itself; it holds the module lock
 * while it lives.
 */
#include "fakes/schedule_storage.h"

#include <atomic>

#include "oxa/exceptions.h"
#include "oxa/scheduler/scheduler.h"
#include "oxa/serialization/storage_serializer.h"

namespace fakes {
namespace {

// Offers a storage node under the schedule-storage id, as a locator entry
// naming that id would: the id is answered with the node's oxa::IStorage.
class ScheduleStorageService final : public oxa::IObject {
 public:
  explicit ScheduleStorageService(oxa::IStorage* storage) : storage_(storage) { oxa::ObjectModuleLock(); }
  uint32_t AddRef() noexcept override { return static_cast<uint32_t>(refs_.fetch_add(1) + 1); }
  uint32_t Release() noexcept override {
    // The count starts at 0; the intrusive_ptr in RegisterScheduleStorage takes the first
    // reference, and the last Release deletes the object.
    const int32_t n = refs_.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return static_cast<uint32_t>(n);
  }
  [[nodiscard]] oxa::result_t QueryInterface(oxa::iid_t iid, void** out) noexcept override {
    *out = nullptr;
    // The caller receives the node's own oxa::IStorage, not this wrapper.
    if (iid == oxa::scheduler::kScheduleStorageIid) return storage_->QueryInterface(oxa::IStorage::kIid, out);
    if (iid != 0) return oxa::kErrInterfaceNotSupported;
    AddRef();
    *out = static_cast<oxa::IObject*>(this);
    return oxa::kOk;
  }

 private:
  ~ScheduleStorageService() { oxa::ObjectModuleUnlock(); }

  std::atomic<int32_t> refs_{0};
  oxa::intrusive_ptr<oxa::IStorage> storage_;
};

}  // namespace

uint32_t RegisterScheduleStorage(TestServiceLocator* locator, oxa::IStorage* storage) {
  using namespace oxa;
  // The storage id is taken first because it is the value returned; the serializer gets the next
  // id afterwards.
  const uint32_t storageId = locator->NextServiceId();
  intrusive_ptr<IObject> service(new ScheduleStorageService(storage));
  result_t r = locator->RegisterService(storageId, service.get(), {scheduler::kScheduleStorageIid});
  if (Failed(r)) throw CheckResultFailedException(__FILE__, __LINE__, r);
  intrusive_ptr<IStorageSerializer2> serializer;
  r = ::services::CreateStorageSerializer(locator, nullptr, true, serializer.Ref());
  if (Failed(r)) throw CheckResultFailedException(__FILE__, __LINE__, r);
  r = locator->RegisterService(locator->NextServiceId(), serializer.get(), {IStorageSerializer::kIid});
  if (Failed(r)) throw CheckResultFailedException(__FILE__, __LINE__, r);
  return storageId;
}

}  // namespace fakes
