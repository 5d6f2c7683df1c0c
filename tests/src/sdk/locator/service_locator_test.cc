// The locator mechanism: own faces, registrations, lookup, lazy creation,
// concurrency and the ordered shutdown.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "locator_test_support.h"
#include "oxa/metainfo/metainfo_registry.h"
#include "oxa/system/class_ids.h"
#include "oxa/threads/runnable.h"

namespace {

using namespace locatortest;
using zemsdk_helpers::ILocatorController;
using zemsdk_helpers::IServiceHolder;

// TheJournal is a process-wide static, so every test clears it in SetUp. Each test gets a new
// plain locator, and OwnedLocator shuts it down when the fixture is destroyed.
class ServiceLocatorTest : public ::testing::Test {
 protected:
  void SetUp() override { TheJournal().Reset(); }
  OwnedLocator locator_{&zemsdk_helpers::GetLocatorObjectFactory,
                        zemsdk_helpers::kPlainLocatorClassId};
};

TEST_F(ServiceLocatorTest, OwnFacesAnswerForAnyServiceId) {
  oxa::result_t r = 0;
  // 12345 has no registration, yet the allocator is still returned: the locator's own faces ignore
  // the service id.
  auto allocator = locator_.Find<oxa::IAllocator>(12345, &r);
  ASSERT_EQ(r, oxa::kOk);
  void* block = allocator->Allocate(16);
  ASSERT_NE(block, nullptr);
  allocator->Free(block);
  auto tracer = locator_.Find<oxa::ITracer>();
  char* buffer = nullptr;
  // The locator's own tracer face refuses to hand out a message buffer. The test pins that exact
  // result.
  EXPECT_EQ(tracer->AllocMessage(100, &buffer, 8), oxa::kErrUnspecifiedError);
  EXPECT_NE(locator_.Find<ILocatorController>(), nullptr);
  EXPECT_NE(locator_.Find<oxa::IFactoryRegistry>(), nullptr);
  // Only the locator face answers QueryInterface.
  oxa::intrusive_ptr<oxa::IShutdown> shutdown;
  // QueryInterface on the locator answers only the locator interface. Faces that GetInterface
  // serves, such as IFactoryRegistry, are refused here.
  EXPECT_EQ(locator_.get()->QueryInterface(oxa::IShutdown::kIid, shutdown.Ref()),
            oxa::kErrInterfaceNotSupported);
  EXPECT_EQ(shutdown, nullptr);
  oxa::intrusive_ptr<oxa::IFactoryRegistry> registry;
  EXPECT_EQ(locator_.get()->QueryInterface(oxa::IFactoryRegistry::kIid, registry.Ref()),
            oxa::kErrInterfaceNotSupported);
}

TEST_F(ServiceLocatorTest, DuplicatesAndTheZeroServiceId) {
  // Service id 0 registers under the class id.
  ASSERT_EQ(RegisterCreated(locator_.get(), kLeafClass, &CreateLeaf, ILeaf::kIid), oxa::kOk);
  // The holder was registered with service id 0, so it is stored under kLeafClass and can be
  // looked up by that id.
  auto leaf = locator_.Find<ILeaf>(kLeafClass);
  ASSERT_NE(leaf, nullptr);
  // 0xA1 is the low byte of kLeafClass, the id CreateLeaf gives a leaf of that class.
  EXPECT_EQ(leaf->Id(), 0xA1);
  // A second holder under the taken id is refused with 1; the first keeps answering.
  EXPECT_EQ(zemsdk_helpers::RegisterServiceHolder(locator_.get(), kOtherLeafClass, {ILeaf::kIid},
                                                  nullptr, kLeafClass),
            oxa::kFalse);
  // The refused registration left the table alone, so the same cached instance comes back.
  EXPECT_EQ(locator_.Find<ILeaf>(kLeafClass), leaf);
  // A second factory for one class id is dropped; the first stays.
  EXPECT_EQ(zemsdk_helpers::RegisterCreatorFactory(locator_.get(), kLeafClass, &CreateRoot),
            oxa::kOk);
  // The first holder is removed and a new one is registered with no factory argument. The next
  // lookup must therefore create through the factory already registered for kLeafClass.
  ASSERT_EQ(zemsdk_helpers::UnregisterStaticService(locator_.get(), kLeafClass, 0), oxa::kOk);
  ASSERT_EQ(
      zemsdk_helpers::RegisterServiceHolder(locator_.get(), kLeafClass, {ILeaf::kIid}, nullptr, 0),
      oxa::kOk);
  auto again = locator_.Find<ILeaf>();
  ASSERT_NE(again, nullptr);  // made by CreateLeaf, not CreateRoot
  // The removed holder took its instance with it, so this is a second creation. leaves_made counts
  // 2, and CreateRoot was never used.
  EXPECT_NE(again, leaf);
  EXPECT_EQ(TheJournal().leaves_made, 2);
  // A null holder is refused without touching the table.
  auto controller = locator_.Find<ILocatorController>();
  // A null holder throws std::invalid_argument from RegisterService itself.
  EXPECT_THROW(static_cast<void>(controller->RegisterService(7, nullptr)), std::invalid_argument);
}

TEST_F(ServiceLocatorTest, LookupOrderAndInterfaceLists) {
  ASSERT_EQ(RegisterCreated(locator_.get(), kOtherLeafClass, &CreateLeaf, ILeaf::kIid, 20),
            oxa::kOk);
  ASSERT_EQ(RegisterCreated(locator_.get(), kLeafClass, &CreateLeaf, ILeaf::kIid, 10), oxa::kOk);
  // Service id 20 was registered first, yet a lookup with id 0 returns the holder with the
  // smallest matching service id, 10.
  EXPECT_EQ(locator_.Find<ILeaf>()->Id(), 0xA1);  // the smaller service id answers
  EXPECT_EQ(locator_.Find<ILeaf>(20)->Id(), 0xA2);
  // Not in the holder's list: refused without creating, also by exact id.
  ASSERT_EQ(RegisterCreated(locator_.get(), kRootClass, &CreateRoot, 0x12345678u, 30), oxa::kOk);
  const int roots = TheJournal().roots_made;
  oxa::result_t r = 0;
  EXPECT_EQ(locator_.Find<IRoot>(30, &r), nullptr);
  EXPECT_EQ(r, oxa::kErrInterfaceNotSupported);
  // roots_made is unchanged, which shows the refusal came before any creation.
  EXPECT_EQ(TheJournal().roots_made, roots);
  // An id with no holder gives the same kErrInterfaceNotSupported, not a not-found code.
  EXPECT_EQ(locator_.Find<IRoot>(99, &r), nullptr);
  EXPECT_EQ(r, oxa::kErrInterfaceNotSupported);
  // A holder without a factory: nothing to create with.
  ASSERT_EQ(
      zemsdk_helpers::RegisterServiceHolder(locator_.get(), 0x7E5700FFu, {IRoot::kIid}, nullptr, 0),
      oxa::kOk);
  // This holder lists IRoot but no factory exists for 0x7E5700FF. The result is kErrNotSupported,
  // which sets this case apart from the interface refusals above.
  EXPECT_EQ(locator_.Find<IRoot>(0x7E5700FFu, &r), nullptr);
  EXPECT_EQ(r, oxa::kErrNotSupported);
}

TEST_F(ServiceLocatorTest, CreationIsLazyAndAFailureKeepsNothing) {
  ASSERT_EQ(RegisterCreated(locator_.get(), kLeafClass, &CreateLeaf, ILeaf::kIid), oxa::kOk);
  // Registering a service does not create it. Creation waits for the first lookup.
  EXPECT_EQ(TheJournal().leaves_made, 0);
  // CreateLeaf's fetch_sub returns 1 on the first call, which is greater than 0, so that call
  // refuses with kErrNotReady. The next call returns 0 and creates; later calls see negative
  // values and keep creating.
  TheJournal().failures_left = 1;
  oxa::result_t r = 0;
  EXPECT_EQ(locator_.Find<ILeaf>(0, &r), nullptr);
  EXPECT_EQ(r, oxa::kErrNotReady);
  // The failed attempt cached nothing, so this lookup creates again and succeeds.
  auto first = locator_.Find<ILeaf>(0, &r);
  ASSERT_EQ(r, oxa::kOk);
  // Later lookups return the cached instance without calling CreateLeaf again, so the count stays
  // at 1.
  EXPECT_EQ(locator_.Find<ILeaf>(), first);
  EXPECT_EQ(TheJournal().leaves_made, 1);
}

TEST_F(ServiceLocatorTest, RegistryProvidersJoinTheGlobalRegistry) {
  // The descriptor registry class is registered as a static service offering the metainfo registry
  // interface, through the framework factory.
  ASSERT_EQ(zemsdk_helpers::RegisterStaticService(locator_.get(),
                                                  oxa::system::kClsidOxaServicesDescriptorRegistry,
                                                  {oxa::IStructMetaInfoRegistry::kIid},
                                                  &zemsdk_helpers::GetFrameworkObjectFactory, 0),
            oxa::kOk);
  auto controller = locator_.Find<ILocatorController>();
  oxa::intrusive_ptr<IServiceHolder> holder;
  // That class gets no holder of its own; per the test name, it joins the global registry instead.
  EXPECT_EQ(
      controller->GetServiceHolder(oxa::system::kClsidOxaServicesDescriptorRegistry, holder.Ref()),
      oxa::kErrNotFound);
  // The registry class itself may not join: it gets a holder like any service.
  EXPECT_NE(controller->GetServiceHolder(oxa::system::kClsidMetaInfoRegistry, holder.Ref()),
            oxa::kErrNotFound);
}

// The root's service id is lower than the leaf's, so the root is examined first during shutdown.
TEST_F(ServiceLocatorTest, ShutdownDestroysLeavesFirst) {
  // The root (id 1) is examined before the leaf it holds (id 2).
  ASSERT_EQ(RegisterCreated(locator_.get(), kRootClass, &CreateRoot, IRoot::kIid, 1), oxa::kOk);
  ASSERT_EQ(RegisterCreated(locator_.get(), kLeafClass, &CreateLeaf, ILeaf::kIid, 2), oxa::kOk);
  // Creating the root makes CreateRoot look up ILeaf, which creates the leaf with id 0xA1, logged
  // as leaf161 in decimal.
  ASSERT_NE(locator_.Find<IRoot>(), nullptr);
  ASSERT_EQ(zemsdk_helpers::ShutdownLocator(locator_.get()), oxa::kOk);
  // The root goes first and releases its leaf, so the leaf is destroyed second even though the
  // locator visited it later.
  EXPECT_EQ(TheJournal().destroyed, (std::vector<std::string>{"root", "leaf161"}));
  // A service still used elsewhere outlives the shutdown.
  ASSERT_EQ(RegisterCreated(locator_.get(), kLeafClass, &CreateLeaf, ILeaf::kIid, 3), oxa::kOk);
  auto kept = locator_.Find<ILeaf>();
  ASSERT_EQ(zemsdk_helpers::ShutdownLocator(locator_.get()), oxa::kOk);
  // `kept` still holds a reference, so this shutdown destroys nothing new and the log stays at two
  // entries.
  EXPECT_EQ(TheJournal().destroyed.size(), 2u);
  kept.reset();
  // Dropping the last outside reference destroys the leaf, which adds the third log entry.
  EXPECT_EQ(TheJournal().destroyed.size(), 3u);
  // After the shutdown the lookup yields nothing.
  EXPECT_EQ(locator_.Find<ILeaf>(), nullptr);
}

// Releases a set of threads at once.
class StartGate {
 public:
  // The predicate guards against spurious wakeups. It also lets a thread that arrives after Open
  // pass straight through.
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }
  // open_ is set under the mutex before notifying, so a thread between its predicate check and its
  // wait cannot miss the wakeup.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Eight threads race to make the first lookup of a root, which in turn needs a leaf. Exactly one
// of each must be created.
TEST_F(ServiceLocatorTest, EightThreadsGetOneInstance) {
  ASSERT_EQ(RegisterCreated(locator_.get(), kRootClass, &CreateRoot, IRoot::kIid), oxa::kOk);
  ASSERT_EQ(RegisterCreated(locator_.get(), kLeafClass, &CreateLeaf, ILeaf::kIid), oxa::kOk);
  StartGate gate;
  std::vector<IRoot*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      gate.Wait();
      // Only the raw pointer is kept: the temporary reference is released, and the locator's
      // cached instance keeps the root alive for the comparison.
      seen[i] = locator_.Find<IRoot>().get();  // the locator keeps it alive
    });
  }
  gate.Open();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(TheJournal().roots_made, 1);
  EXPECT_EQ(TheJournal().leaves_made, 1);
  for (IRoot* root : seen) EXPECT_EQ(root, seen[0]);
  ASSERT_NE(seen[0], nullptr);
}

TEST_F(ServiceLocatorTest, RegistrationsWhileOthersLookUp) {
  ASSERT_EQ(RegisterCreated(locator_.get(), kLeafClass, &CreateLeaf, ILeaf::kIid, 1), oxa::kOk);
  constexpr int kReaders = 4;
  std::mutex mutex;
  std::condition_variable cv;
  int looking = 0;  // readers past their first lookup
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      // The loop form runs the body at least once, so every reader reports in even if done is
      // already true.
      for (bool first = true; first || !done; first = false) {
        // The leaf at service id 1 has the smallest id. The holders added later start at 100, so a
        // lookup with id 0 must never miss.
        if (!locator_.Find<ILeaf>()) misses++;
        oxa::intrusive_ptr<oxa::IObjectFactory> factory;
        static_cast<void>(
            locator_.Find<oxa::IFactoryRegistry>()->GetFactory(kRootClass, factory.Ref()));
        if (first) {
          std::lock_guard<std::mutex> lock(mutex);
          ++looking;
          cv.notify_all();
        }
      }
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Registration starts only after every reader has made one lookup, which makes the writes
    // overlap the reads.
    cv.wait(lock, [&] { return looking == kReaders; });
  }
  // Registrations of factories and holders while the readers keep looking up;
  // every other holder is dropped again.
  int failures = 0;
  // Each of the 300 iterations registers a factory for a distinct class id and a holder at service
  // id `id`. Holders at even ids are removed again, so only odd ids remain.
  for (uint32_t id = 100; id < 400; ++id) {
    failures += oxa::Failed(
        zemsdk_helpers::RegisterCreatorFactory(locator_.get(), kRootClass + id, &CreateRoot));
    failures += zemsdk_helpers::RegisterServiceHolder(locator_.get(), kOtherLeafClass,
                                                      {ILeaf::kIid}, nullptr, id) != oxa::kOk;
    if (id % 2 == 0) {
      failures +=
          zemsdk_helpers::UnregisterStaticService(locator_.get(), kOtherLeafClass, id) != oxa::kOk;
    }
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(misses, 0);
  EXPECT_EQ(TheJournal().leaves_made, 1);
  auto controller = locator_.Find<ILocatorController>();
  oxa::intrusive_ptr<IServiceHolder> holder;
  // 399 is odd, so its holder remains; 398 is even, so its holder was removed.
  EXPECT_EQ(controller->GetServiceHolder(399, holder.Ref()), oxa::kOk);
  EXPECT_EQ(controller->GetServiceHolder(398, holder.Ref()), oxa::kErrNotFound);
}

}  // namespace
