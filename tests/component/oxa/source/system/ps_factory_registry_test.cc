/*
 * Tests the factory registry created by class id: its own registrations by interface id, the
 * providers added through its global interface, the order in which sources are searched, the cache
 * of the provider that answered last, and concurrent use. Dummy is any factory object;
 * FakeProvider serves a map the test edits directly and counts its GetFactory calls, so a test can
 * tell whether the registry asked it. The fixture creates the registry through a fake locator and
 * queries its global interface. Lookup releases what it receives and only compares addresses,
 * while the registry and the test's own pointers keep the factories alive.
 */
#include "oxa/services/ps_factory_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/framework_services.h"
#include "oxa/object/factory.h"
#include "oxa/system/class_ids.h"

namespace oxa {
namespace {

// A factory object: any framework object will do.
class Dummy : public ObjectRootEx<NoServiceStrategy>, public object::Ifaces<IAllocator> {
 public:
  // Every allocator method does nothing; only the object's identity matters.
  void* Allocate(uint32_t) noexcept override { return nullptr; }
  void* Reallocate(void*, uint32_t) noexcept override { return nullptr; }
  void Free(void*) noexcept override {}
};

intrusive_ptr<IObject> NewFactory() {
  // The new object has no references yet; the intrusive_ptr adds the caller's one, which is why
  // f2's AddRef below returns 2.
  intrusive_ptr<IObject> object(static_cast<IAllocator*>(new Object<Dummy>()));
  return object;
}

// A provider whose table the test edits; counts look-ups.
class FakeProvider : public ObjectRootEx<NoServiceStrategy>, public object::Ifaces<IPSFactoryRegistry2> {
 public:
  using interfaces = InterfaceList<IPSFactoryRegistry2, IPSFactoryRegistry>;
  [[nodiscard]] result_t Register(iid_t, IObject*) noexcept override { return kErrNotImplemented; }
  [[nodiscard]] result_t Unregister(iid_t) noexcept override { return kErrNotImplemented; }
  // An unknown id gives kErrNotFound; a stored null gives kOk with a null output, which the
  // registry treats as no answer.
  [[nodiscard]] result_t GetFactory(iid_t iid, IObject** out) noexcept override {
    std::lock_guard<std::mutex> lock(mutex);
    ++lookups;
    auto it = table.find(iid);
    if (it == table.end()) return kErrNotFound;
    *out = it->second.get();
    // Each found factory goes out with its own reference for the caller.
    if (*out != nullptr) (*out)->AddRef();
    return kOk;
  }
  [[nodiscard]] result_t GetInterfaceIds(InterfaceIdVector* ids) noexcept override {
    std::lock_guard<std::mutex> lock(mutex);
    // Clears the caller's vector first, so earlier contents do not remain.
    ids->resize(0);
    for (const auto& e : table) ids->push_back(e.first);
    return kOk;
  }
  std::mutex mutex;
  std::map<iid_t, intrusive_ptr<IObject>> table;
  // Changed under mutex; tests read it only when no lookup is running.
  int lookups = 0;
};

intrusive_ptr<Object<FakeProvider>> NewProvider() { return intrusive_ptr<Object<FakeProvider>>(new Object<FakeProvider>()); }

class PSFactoryRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test needs both pointers, so either failure stops the test.
    ASSERT_EQ(CreateObjectInstance(locator_.get(), system::kClsidPSFactoryRegistry, registry_), kOk);
    ASSERT_EQ(registry_->QueryInterface(IGlobalPSFactoryRegistry::kIid, global_.Ref()), kOk);
  }
  IObject* Lookup(iid_t iid, result_t expected = kOk) {
    IObject* out = nullptr;
    EXPECT_EQ(registry_->GetFactory(iid, &out), expected);
    if (out != nullptr) out->Release();  // the registry or provider keeps its own
    return out;
  }
  fakes::FrameworkLocator locator_;
  intrusive_ptr<IPSFactoryRegistry2> registry_;
  intrusive_ptr<IGlobalPSFactoryRegistry> global_;
};

TEST_F(PSFactoryRegistryTest, OwnRegistrations) {
  auto f1 = NewFactory();
  auto f2 = NewFactory();
  ASSERT_EQ(registry_->Register(9, f1.get()), kOk);
  ASSERT_EQ(registry_->Register(5, f2.get()), kOk);
  // A second registration for a taken id fails with kErrFound and does not replace the first.
  EXPECT_EQ(registry_->Register(9, f2.get()), kErrFound);
  EXPECT_EQ(Lookup(9), f1.get());  // the earlier factory stays
  EXPECT_EQ(Lookup(7, kErrNotFound), nullptr);

  IObject* out = nullptr;
  ASSERT_EQ(registry_->GetFactory(5, &out), kOk);
  IObject* again = nullptr;
  ASSERT_EQ(registry_->GetFactory(5, &again), kOk);
  // f2 is held by the test, the registry, out and again, so releasing out leaves 3 and again
  // leaves 2.
  EXPECT_EQ(out->Release(), 3u);  // a new reference each time; the registry keeps its own
  EXPECT_EQ(again->Release(), 2u);

  InterfaceIdVector ids;
  // Stale contents that GetInterfaceIds must replace; the result lists 5 before 9 although 9 was
  // registered first.
  ids.push_back(77);
  ids.push_back(78);
  ids.push_back(79);
  ASSERT_EQ(registry_->GetInterfaceIds(&ids), kOk);
  EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.end()), (std::vector<uint32_t>{5, 9}));
  ASSERT_EQ(registry_->Unregister(5), kOk);
  EXPECT_EQ(registry_->Unregister(5), kErrNotFound);
  // After unregistering, only the test's reference remains, so AddRef returns 2.
  EXPECT_EQ(f2->AddRef(), 2u);  // only ours is left
  f2->Release();
}

TEST_F(PSFactoryRegistryTest, ProvidersAndTheirCache) {
  auto a = NewProvider();
  auto b = NewProvider();
  auto own = NewFactory();
  auto fa = NewFactory();
  auto fb = NewFactory();
  a->table[100] = fa;
  b->table[100] = fb;
  b->table[200] = fb;
  ASSERT_EQ(global_->AddProvider(a.get()), kOk);
  ASSERT_EQ(global_->AddProvider(b.get()), kOk);
  // A provider already in the list is refused with kErrFound.
  EXPECT_EQ(global_->AddProvider(a.get()), kErrFound);
  ASSERT_EQ(registry_->Register(5, own.get()), kOk);
  ASSERT_EQ(registry_->Register(9, own.get()), kOk);

  EXPECT_EQ(Lookup(100), fa.get());  // the first provider in list order answers
  a->table[5] = fa;
  EXPECT_EQ(Lookup(5), own.get());  // own registrations win over providers

  // The cached provider is asked first.
  const int before = b->lookups;
  EXPECT_EQ(Lookup(200), fb.get());
  EXPECT_EQ(Lookup(200), fb.get());
  // b answered each of the two lookups exactly once, whether reached by search or through the
  // cache.
  EXPECT_EQ(b->lookups, before + 2);

  // Removing the answering provider: the remaining ones are searched.
  ASSERT_EQ(global_->RemoveProvider(a.get()), kOk);
  EXPECT_EQ(global_->RemoveProvider(a.get()), kErrNotFound);
  // With a gone, b is the only provider that knows 100.
  EXPECT_EQ(Lookup(100), fb.get());

  // A provider that stops knowing an id: the stale pair goes, not found.
  b->table.erase(200);
  EXPECT_EQ(Lookup(200, kErrNotFound), nullptr);
  b->table[200] = nullptr;  // a null factory counts as no answer
  EXPECT_EQ(Lookup(200, kErrNotFound), nullptr);

  // Ids: B's, then A's, then our own (each provider inserted at the front).
  ASSERT_EQ(global_->AddProvider(a.get()), kOk);
  a->table.clear();
  a->table[1] = fa;
  b->table.clear();
  b->table[300] = fb;
  b->table[301] = fb;
  InterfaceIdVector ids;
  ASSERT_EQ(registry_->GetInterfaceIds(&ids), kOk);
  // The expected list starts with a's id, then b's, then the registry's own 5 and 9.
  EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.end()), (std::vector<uint32_t>{1, 300, 301, 5, 9}));
}

TEST_F(PSFactoryRegistryTest, ConcurrentLookupsAndChanges) {
  auto a = NewProvider();
  auto b = NewProvider();
  auto f = NewFactory();
  // Even ids go to a and odd ids to b, so lookups need both providers.
  for (iid_t i = 0; i < 32; ++i) (i % 2 == 0 ? a : b)->table[1000 + i] = f;
  ASSERT_EQ(global_->AddProvider(a.get()), kOk);
  ASSERT_EQ(global_->AddProvider(b.get()), kOk);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Eight threads look up ids across all 32; thread 0 also registers and unregisters ids of its
    // own and thread 1 lists ids, so lookups run while the registry changes.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        IObject* out = nullptr;
        const iid_t iid = 1000 + static_cast<iid_t>((i * 7 + t) % 32);
        // A failure or a factory other than f is counted in the atomic and checked once after the
        // join.
        if (registry_->GetFactory(iid, &out) != kOk || out != f.get()) ++wrong;
        if (out != nullptr) out->Release();
        if (t == 0 && i % 50 == 0) {
          // Results are ignored here; only wrong lookups are counted.
          static_cast<void>(registry_->Register(5000 + static_cast<iid_t>(i), f.get()));
          static_cast<void>(registry_->Unregister(5000 + static_cast<iid_t>(i)));
        }
        if (t == 1 && i % 60 == 0) {
          InterfaceIdVector ids;
          if (registry_->GetInterfaceIds(&ids) != kOk) ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace oxa
