/*
 * Tests a metainfo registry made fresh for each test, with no framework providers attached. Each
 * test registers its own descriptors by type id, attaches other descriptor registries as providers
 * through the registry's global interface, and checks lookups, refusals and id listings. The
 * fixture also creates two descriptor registries that serve only as providers. Lookups fall back
 * to the providers for ids the registry lacks. Answers from a provider are cached until that
 * provider is removed.
 */
#include "oxa/metainfo/metainfo_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fakes/framework_services.h"
#include "metainfo/system_descriptors.h"
#include "oxa/metainfo/system_records.h"
#include "oxa/object/factory.h"
#include "oxa/system/class_ids.h"
#include "oxa/threadpool/thread_manager.h"
#include "oxa/threadpool/thread_pool2.h"

namespace oxa {
namespace {

// Copies into a std::vector so EXPECT_EQ can compare against a brace list and print both sides.
std::vector<type_id_t> Ids(const TypeIdVector& v) { return std::vector<type_id_t>(v.begin(), v.end()); }

template <class I>
intrusive_ptr<I> Create(IServiceLocator* locator, clsid_t clsid) {
  intrusive_ptr<I> out;
  // EXPECT rather than ASSERT, so a failed creation hands back a null pointer; SetUp asserts only
  // the main registry.
  EXPECT_EQ(CreateObjectInstance(locator, clsid, out), kOk);
  return out;
}

// A registry of its own, without the framework's providers.
class MetaInfoRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = Create<IStructMetaInfoRegistry>(locator_.get(), system::kClsidMetaInfoRegistry);
    ASSERT_TRUE(registry_);
    // A second interface on the same object, used only to add and remove providers.
    global_ = QueryInterfaceT<IGlobalStructMetaInfoRegistry>(registry_.get());
    services_ = Create<IStructMetaInfoRegistry>(locator_.get(), system::kClsidOxaServicesDescriptorRegistry);
    threads_ = Create<IStructMetaInfoRegistry>(locator_.get(), system::kClsidThreadManagerDescriptorRegistry);
  }

  fakes::FrameworkLocator locator_;
  intrusive_ptr<IStructMetaInfoRegistry> registry_;
  intrusive_ptr<IGlobalStructMetaInfoRegistry> global_;
  intrusive_ptr<IStructMetaInfoRegistry> services_;
  intrusive_ptr<IStructMetaInfoRegistry> threads_;
};

// Descriptors of test types.
struct A {
  uint32_t x;
};
// One terminator-only member list, shared by every test descriptor.
const MemberDescriptor kEnd[] = {{0, nullptr, kMemberFlagsEnd, 0, 0, nullptr, nullptr, nullptr, 0}};
// g_a1 and g_a2 share type id 0x100, so the second registration must be refused.
StaticDescriptor<A> g_a1{0x100u, "A1", kEnd};
StaticDescriptor<A> g_a2{0x100u, "A2", kEnd};
StaticDescriptor<A> g_b{0x50u, "B", kEnd};
// Reuses the id that the services_ provider answers for, to show that an own registration beats a
// provider.
StaticDescriptor<A> g_settings{ThreadManagerSettings::kTypeId, "Mine", kEnd};

TEST_F(MetaInfoRegistryTest, OwnDescriptors) {
  const SerObjDescriptor* d = nullptr;
  EXPECT_EQ(registry_->GetMetaInfo(0x100u, &d), kErrNotFound);
  EXPECT_EQ(registry_->Register(&g_a1.descriptor), kOk);
  // A duplicate id is refused, and the first descriptor stays in place, as the check against g_a1
  // below shows.
  EXPECT_EQ(registry_->Register(&g_a2.descriptor), kErrFound);
  EXPECT_EQ(registry_->Register(&g_b.descriptor), kOk);
  ASSERT_EQ(registry_->GetMetaInfo(0x100u, &d), kOk);
  EXPECT_EQ(d, &g_a1.descriptor);
  auto provider = QueryInterfaceT<IMetaInfoProvider>(registry_.get());
  // The id given (0x101) differs from the descriptor's own type id (0x100), so the registration is
  // refused.
  EXPECT_EQ(provider->RegisterWithId(0x101u, &g_a1.descriptor), kErrInvalidArgument);

  TypeIdVector ids;
  // The stale entry 7 must vanish, which shows GetTypeIds replaces the vector's content rather
  // than appending to it.
  ids.push_back(7);
  EXPECT_EQ(registry_->GetTypeIds(&ids), kOk);
  // 0x50 comes first although it was registered after 0x100.
  EXPECT_EQ(Ids(ids), (std::vector<type_id_t>{0x50u, 0x100u}));

  EXPECT_EQ(registry_->Unregister(0x100u), kOk);
  EXPECT_EQ(registry_->Unregister(0x100u), kErrNotFound);
  EXPECT_EQ(registry_->GetMetaInfo(0x100u, &d), kErrNotFound);
  // Type id 0 is a failed check.
  EXPECT_EQ(registry_->GetMetaInfo(0, &d), kErrExceptionHasNoResultCode);
}

TEST_F(MetaInfoRegistryTest, ProvidersCacheAndOwnRegistrationsWin) {
  const SerObjDescriptor* d = nullptr;
  EXPECT_EQ(registry_->GetMetaInfo(ThreadManagerSettings::kTypeId, &d), kErrNotFound);
  ASSERT_EQ(global_->AddProvider(services_.get()), kOk);
  // Adding the same provider twice is refused.
  EXPECT_EQ(global_->AddProvider(services_.get()), kErrFound);
  ASSERT_EQ(registry_->GetMetaInfo(ThreadManagerSettings::kTypeId, &d), kOk);
  EXPECT_STREQ(d->name, "ThreadManagerSettings");
  EXPECT_EQ(d, FindSystemDescriptor(ThreadManagerSettings::kTypeId));
  // Served from the cache once the provider answered... until it is removed.
  ASSERT_EQ(global_->RemoveProvider(services_.get()), kOk);
  EXPECT_EQ(global_->RemoveProvider(services_.get()), kErrNotFound);
  // Removing the provider drops its cached answer too, so the lookup now fails.
  EXPECT_EQ(registry_->GetMetaInfo(ThreadManagerSettings::kTypeId, &d), kErrNotFound);

  ASSERT_EQ(global_->AddProvider(services_.get()), kOk);
  // With the provider attached again, the registry's own descriptor for the same id is the one
  // returned.
  ASSERT_EQ(registry_->Register(&g_settings.descriptor), kOk);
  ASSERT_EQ(registry_->GetMetaInfo(ThreadManagerSettings::kTypeId, &d), kOk);
  EXPECT_EQ(d, &g_settings.descriptor);
}

TEST_F(MetaInfoRegistryTest, TypeIdsListProvidersNewestFirstThenOwn) {
  ASSERT_EQ(registry_->Register(&g_b.descriptor), kOk);
  ASSERT_EQ(global_->AddProvider(services_.get()), kOk);
  ASSERT_EQ(global_->AddProvider(threads_.get()), kOk);
  TypeIdVector ids;
  ASSERT_EQ(registry_->GetTypeIds(&ids), kOk);
  std::vector<type_id_t> expected;
  TypeIdVector part;
  // Expected order: threads_ (added last), then services_, then the registry's own id 0x50.
  ASSERT_EQ(threads_->GetTypeIds(&part), kOk);
  expected.insert(expected.end(), part.begin(), part.end());
  part.clear();
  ASSERT_EQ(services_->GetTypeIds(&part), kOk);
  expected.insert(expected.end(), part.begin(), part.end());
  expected.push_back(0x50u);
  EXPECT_EQ(Ids(ids), expected);
}

// Lookups, registrations and provider changes from 8 threads at once.
TEST_F(MetaInfoRegistryTest, ConcurrentUseIsConsistent) {
  ASSERT_EQ(global_->AddProvider(services_.get()), kOk);
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  // Static so the descriptors outlive the threads: rounds 296-299 register all four, so each
  // thread ends with them still registered.
  static StaticDescriptor<A> own[kThreads][4];
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        // Ids never collide across threads; for example t=2, i=3 gives 0x1000+11.
        own[t][i].descriptor = {0x1000u + static_cast<uint32_t>(t * 4 + i), "Own", sizeof(A), kEnd,
                                &own[t][i].helper};
      }
      for (int round = 0; round < kRounds; ++round) {
        const SerObjDescriptor* d = nullptr;
        // This id is answered only by services_, so the lookup must keep returning the system
        // descriptor while thread 0 empties the cache.
        if (registry_->GetMetaInfo(ThreadPoolSettings::kTypeId, &d) != kOk ||
            d != FindSystemDescriptor(ThreadPoolSettings::kTypeId)) {
          ++errors;
        }
        auto& mine = own[t][round % 4];
        // Rounds 0-3 of every eight register own[t][0..3] and rounds 4-7 unregister the same four,
        // so each Register finds its id free and each Unregister finds it present. For example,
        // round 5 removes own[t][1], which round 1 registered.
        if (round % 8 < 4) {
          if (registry_->Register(&mine.descriptor) != kOk) ++errors;
          if (registry_->GetMetaInfo(mine.descriptor.type_id, &d) != kOk || d != &mine.descriptor) ++errors;
        } else if (registry_->Unregister(mine.descriptor.type_id) != kOk) {
          ++errors;
        }
        if (t == 0 && round % 50 == 0) {
          // Provider churn empties the cache under the others' feet.
          if (global_->AddProvider(threads_.get()) != kOk) ++errors;
          if (global_->RemoveProvider(threads_.get()) != kOk) ++errors;
        }
        TypeIdVector ids;
        if (registry_->GetTypeIds(&ids) != kOk) ++errors;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
}

}  // namespace
}  // namespace oxa
