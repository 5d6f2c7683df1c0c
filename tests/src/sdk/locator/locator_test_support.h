// Locators and small services for the locator tests.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "oxa/exceptions.h"
#include "oxa/object.h"
#include "zemsdk/locator/locator_factory.h"
#include "zemsdk/locator/service_locator.h"

namespace locatortest {

inline void Check(oxa::result_t r) {
  if (oxa::Failed(r)) throw oxa::CheckResultFailedException(__FILE__, __LINE__, r);
}

// Owns a locator made through its module getter and shuts its services down
// at the end (services holding the locator would keep it alive otherwise).
class OwnedLocator {
 public:
  using Getter = zemsdk_helpers::ModuleGetter;
  explicit OwnedLocator(Getter getter = &zemsdk::GetSdkLocatorObjectFactory,
                        oxa::clsid_t clsid = zemsdk::kSdkLocatorClassId) {
    oxa::intrusive_ptr<oxa::IObjectFactory> factory;
    Check(getter(nullptr, clsid, factory.Ref()));
    Check(factory->CreateInstance(nullptr, oxa::IServiceLocator::kIid, locator_.Ref()));
  }
  ~OwnedLocator() { static_cast<void>(zemsdk_helpers::ShutdownLocator(locator_.get())); }
  OwnedLocator(const OwnedLocator&) = delete;
  OwnedLocator& operator=(const OwnedLocator&) = delete;

  oxa::IServiceLocator* get() const { return locator_.get(); }
  template <class I>
  oxa::intrusive_ptr<I> Find(uint32_t service_id = 0, oxa::result_t* result = nullptr) const {
    oxa::intrusive_ptr<I> out;
    const oxa::result_t r = locator_->GetInterface(I::kIid, service_id, out.Ref());
    if (result != nullptr) *result = r;
    return out;
  }

 private:
  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
};

class ILeaf : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x7E570001u;
  virtual int Id() = 0;

 protected:
  ~ILeaf() = default;
};

class IRoot : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x7E570002u;
  virtual ILeaf* Leaf() = 0;

 protected:
  ~IRoot() = default;
};

// What the test services record: constructions and the order of destruction.
struct Journal {
  std::atomic<int> leaves_made{0};
  std::atomic<int> roots_made{0};
  std::atomic<int> failures_left{0};  // creations to refuse first
  std::mutex mutex;
  std::vector<std::string> destroyed;

  void Reset() {
    leaves_made = 0;
    roots_made = 0;
    failures_left = 0;
    std::lock_guard<std::mutex> lock(mutex);
    destroyed.clear();
  }
  void Destroyed(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    destroyed.push_back(name);
  }
};

inline Journal& TheJournal() {
  static Journal journal;
  return journal;
}

class Leaf : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public oxa::object::Ifaces<ILeaf> {
 public:
  explicit Leaf(int id) : id_(id) {}
  int Id() override { return id_; }

 protected:
  ~Leaf() { TheJournal().Destroyed("leaf" + std::to_string(id_)); }

 private:
  int id_;
};

// Holds the leaf it found in the locator while it was made.
class Root : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public oxa::object::Ifaces<IRoot> {
 public:
  explicit Root(oxa::intrusive_ptr<ILeaf> leaf) : leaf_(std::move(leaf)) {}
  ILeaf* Leaf() override { return leaf_.get(); }

 protected:
  ~Root() { TheJournal().Destroyed("root"); }

 private:
  oxa::intrusive_ptr<ILeaf> leaf_;
};

// Class ids of the test services; a leaf's id is its class id's low byte.
constexpr oxa::clsid_t kLeafClass = 0x7E5700A1u;
constexpr oxa::clsid_t kOtherLeafClass = 0x7E5700A2u;
constexpr oxa::clsid_t kRootClass = 0x7E5700B0u;

inline oxa::result_t CreateLeaf(oxa::clsid_t clsid, const zemsdk_helpers::CreationContext*,
                                oxa::IObject** out) noexcept {
  if (clsid != kLeafClass && clsid != kOtherLeafClass) return oxa::kErrClassNotFound;
  if (TheJournal().failures_left.fetch_sub(1) > 0) return oxa::kErrNotReady;
  TheJournal().leaves_made++;
  *out = static_cast<ILeaf*>(oxa::MakeObject<Leaf>(static_cast<int>(clsid & 0xFF)).Detach());
  return oxa::kOk;
}

inline oxa::result_t CreateRoot(oxa::clsid_t clsid, const zemsdk_helpers::CreationContext* context,
                                oxa::IObject** out) noexcept {
  if (clsid != kRootClass) return oxa::kErrClassNotFound;
  oxa::intrusive_ptr<ILeaf> leaf;
  const oxa::result_t r = context->locator->GetInterface(ILeaf::kIid, 0, leaf.Ref());
  if (oxa::Failed(r)) return r;
  TheJournal().roots_made++;
  *out = static_cast<IRoot*>(oxa::MakeObject<Root>(leaf).Detach());
  return oxa::kOk;
}

// Registers a creator class as a service under `service_id` (0: the class id).
inline oxa::result_t RegisterCreated(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                     zemsdk_helpers::CreationCallback callback, oxa::iid_t iid,
                                     uint32_t service_id = 0) {
  const oxa::result_t r = zemsdk_helpers::RegisterCreatorFactory(locator, clsid, callback);
  if (oxa::Failed(r)) return r;
  return zemsdk_helpers::RegisterServiceHolder(locator, clsid, {iid}, nullptr, service_id);
}

}  // namespace locatortest
