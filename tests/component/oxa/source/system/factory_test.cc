/*
 * Tests the object factories: making a service object through a locator, the allocator and tracer
 * the object's strategy pulls from it, and the counts of live objects and module references.
 * FactoryTest gives each case a fresh test locator, an inspecting allocator and a recording
 * tracer; tests register the allocator and the tracer as needed, and TearDown checks that no
 * allocation is left. Probe and TwoStep are probes whose construction can be made to throw or to
 * fail its second step through static switches, which SetUp resets. The tests then follow
 * GenericObjectFactory, LocatorObjectFactory, CreateObjectInstance, FindClassFactory and the
 * allocator factory through success, each failure path and null pointers.
 */
#include "oxa/object/factory.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fakes/inspecting_allocator.h"
#include "fakes/recording_tracer.h"
#include "fakes/test_service_locator.h"
#include "oxa/exceptions.h"
#include "oxa/object/service_strategy.h"
#include "oxa/rtl/objclient.h"
#include "oxa/services/allocator.h"

namespace oxa {
namespace {

class IProbe : public IObject {
 public:
  static constexpr iid_t kIid = 0x13572468u;
  virtual int Value() = 0;

 protected:
  // The destructor is protected, so an IProbe can only be ended through the reference counting of
  // IObject.
  ~IProbe() = default;
};

// A service object with the three-service strategy; the constructor can be
// told to throw.
class Probe : public ObjectRootEx<AllocatorTracerLocatorStrategy>, public object::Ifaces<IProbe> {
 public:
  // The mode is static and shared by every Probe, so each test sets it before creating and SetUp
  // puts it back to 0.
  static inline int throw_mode = 0;  // 0 none, 1 runtime_error, 2 result code
  explicit Probe(IServiceLocator* locator) : ObjectRootEx(locator) {
    if (throw_mode == 1) throw std::runtime_error("probe failed");
    if (throw_mode == 2) throw ResultCodeException(__FILE__, __LINE__, kErrAccessDenied);
  }
  int Value() override { return 7; }

 protected:
  ~Probe() = default;
};

// A second construction step that fails on demand.
class TwoStep : public ObjectRootEx<AllocatorStrategy>, public object::Ifaces<IProbe> {
 public:
  static inline result_t step_result = kOk;
  explicit TwoStep(IServiceLocator* locator) : ObjectRootEx(locator) {}
  // A nonzero result here is returned to the creator, and the half-built object must then be
  // destroyed.
  [[nodiscard]] result_t FinalConstruct() noexcept { return step_result; }
  int Value() override { return 2; }

 protected:
  ~TwoStep() = default;
};

class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    locator_ = fakes::MakeTestServiceLocator();
    allocator_ = MakeObject<fakes::InspectingAllocator>();
    tracer_ = MakeObject<fakes::RecordingTracer>();
    Probe::throw_mode = 0;
    TwoStep::step_result = kOk;
  }
  // Clearing the locator drops its hold on the services first, so the allocator can then show no
  // live allocations.
  void TearDown() override {
    locator_->Clear();
    EXPECT_EQ(allocator_->Live(), 0);
  }
  void AddAllocator() { ASSERT_EQ(locator_->RegisterService(1, allocator_.get()), kOk); }
  void AddTracer() { ASSERT_EQ(locator_->RegisterService(2, tracer_.get()), kOk); }

  intrusive_ptr<Object<fakes::TestServiceLocator>> locator_;
  intrusive_ptr<Object<fakes::InspectingAllocator>> allocator_;
  intrusive_ptr<Object<fakes::RecordingTracer>> tracer_;
};

TEST_F(FactoryTest, CreatesThroughLocatorAllocatorAndHoldsServices) {
  AddAllocator();
  AddTracer();
  // The module count must return to this value once the factory and the object are gone.
  const int32_t before = GetObjectModuleCount();
  intrusive_ptr<IObjectFactory> factory;
  ASSERT_EQ(GenericObjectFactory<Probe>::Make(locator_.get(), factory.Ref()), kOk);
  intrusive_ptr<IProbe> probe;
  ASSERT_EQ(factory->CreateInstance(locator_.get(), IProbe::kIid, probe.Ref()), kOk);
  EXPECT_EQ(probe->Value(), 7);
  EXPECT_EQ(allocator_->Live(), 1);
  // One live Probe and one live allocation: the object's memory came from the registered
  // allocator.
  EXPECT_EQ(GetLiveObjectCount<Probe>(), 1);
  // The factory can go; the object lives on.
  factory.reset();
  EXPECT_EQ(probe->Value(), 7);
  probe.reset();
  EXPECT_EQ(allocator_->Live(), 0);
  EXPECT_EQ(GetObjectModuleCount(), before);
}

TEST_F(FactoryTest, FactoryAnswersOnlyItsInterface) {
  intrusive_ptr<IObjectFactory> a, b;
  ASSERT_EQ(GenericObjectFactory<Probe>::Make(nullptr, a.Ref()), kOk);
  ASSERT_EQ(GenericObjectFactory<Probe>::Make(nullptr, b.Ref()), kOk);
  EXPECT_NE(a.get(), b.get());
  // The out pointer starts non-null so the test can see the failed query clear it.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(a->QueryInterface(IProbe::kIid, &out), kErrInterfaceNotSupported);
  EXPECT_EQ(out, nullptr);
  intrusive_ptr<IObject> root;
  // Interface id 0 answers with the root object, like the factory's own interface.
  EXPECT_EQ(a->QueryInterface(0, root.Ref()), kOk);
  EXPECT_EQ(a->QueryInterface(IObjectFactory::kIid, root.Ref()), kOk);
}

// Every way construction can fail: the code, nothing left behind.
TEST_F(FactoryTest, ConstructionFailuresBecomeCodes) {
  struct Case {
    const char* what;
    bool allocator, tracer;
    int throw_mode;
    int32_t fail_after;
    iid_t iid;
    result_t expected;
    const char* traced;  // text the tracer must have received, or null
  } cases[] = {
      {"no allocator", false, true, 0, -1, IProbe::kIid, kErrInterfaceNotSupported, nullptr},
      {"no tracer", true, false, 0, -1, IProbe::kIid, kErrInterfaceNotSupported, nullptr},
      {"out of memory", true, true, 0, 0, IProbe::kIid, kErrOutOfMemory,
       "Exception during object construction: "},
      {"std exception", true, true, 1, -1, IProbe::kIid, kErrExceptionHasNoResultCode, "probe failed"},
      {"result code exception", true, true, 2, -1, IProbe::kIid, kErrAccessDenied,
       "Exception during object construction: "},
      {"missing interface", true, true, 0, -1, IAllocator::kIid, kErrInterfaceNotSupported, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case calls SetUp and TearDown itself, so it starts from a fresh locator, allocator and
    // tracer and is checked for leaks before the next case.
    SetUp();
    if (c.allocator) AddAllocator();
    if (c.tracer) AddTracer();
    Probe::throw_mode = c.throw_mode;
    // Only the out-of-memory case passes 0 and expects kErrOutOfMemory; the other cases pass -1
    // and let allocation succeed.
    allocator_->FailAfter(c.fail_after);
    const int32_t before = GetObjectModuleCount();
    void* out = reinterpret_cast<void*>(1);
    // Every case must fail with its code, leave out cleared, and leave no module reference, Probe
    // or allocation behind.
    EXPECT_EQ(LocatorObjectFactory::CreateInstance<Probe>(locator_.get(), c.iid, &out), c.expected);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(GetObjectModuleCount(), before);
    EXPECT_EQ(GetLiveObjectCount<Probe>(), 0);
    EXPECT_EQ(allocator_->Live(), 0);
    if (c.traced != nullptr) {
      EXPECT_TRUE(tracer_->Contains(c.traced));
      // Every message the tracer received for a failed construction is at error level.
      for (const auto& m : tracer_->Messages()) EXPECT_EQ(m.level, kTraceLevelError);
    }
    TearDown();
  }
}

TEST_F(FactoryTest, MissingTracerReleasesTheAllocatorAgain) {
  AddAllocator();
  // AddRef returns the new count, so subtracting one gives the count held before this call, and
  // the Release below restores it.
  const uint32_t refs = allocator_->AddRef() - 1;
  allocator_->Release();
  void* out = nullptr;
  EXPECT_EQ(LocatorObjectFactory::CreateInstance<Probe>(locator_.get(), IProbe::kIid, &out),
            kErrInterfaceNotSupported);
  // The count is unchanged: the allocator taken for the attempt was given back when the tracer
  // could not be found.
  EXPECT_EQ(allocator_->AddRef() - 1, refs);
  allocator_->Release();
}

TEST_F(FactoryTest, FailedSecondStepDestroysTheObject) {
  AddAllocator();
  TwoStep::step_result = kErrLocked;
  void* out = nullptr;
  // The FinalConstruct result is returned as is, and the object is destroyed before CreateInstance
  // returns.
  EXPECT_EQ(LocatorObjectFactory::CreateInstance<TwoStep>(locator_.get(), IProbe::kIid, &out), kErrLocked);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(GetLiveObjectCount<TwoStep>(), 0);
  TwoStep::step_result = kOk;
  intrusive_ptr<IProbe> probe;
  EXPECT_EQ(LocatorObjectFactory::CreateInstance<TwoStep>(locator_.get(), IProbe::kIid, probe.Ref()), kOk);
  EXPECT_EQ(probe->Value(), 2);
}

TEST_F(FactoryTest, CreateObjectInstanceGoesThroughTheRegistry) {
  AddAllocator();
  AddTracer();
  intrusive_ptr<IProbe> probe;
  // No factory is registered for 0x1234 yet, so the registry reports kErrNotSupported.
  EXPECT_EQ(CreateObjectInstance(locator_.get(), 0x1234u, probe), kErrNotSupported);
  intrusive_ptr<IObjectFactory> factory;
  ASSERT_EQ(GenericObjectFactory<Probe>::Make(nullptr, factory.Ref()), kOk);
  ASSERT_EQ(locator_->RegisterFactory(0x1234u, factory.get()), kOk);
  // A second registration of the id keeps the first factory.
  intrusive_ptr<IObjectFactory> other;
  ASSERT_EQ(GenericObjectFactory<TwoStep>::Make(nullptr, other.Ref()), kOk);
  EXPECT_EQ(locator_->RegisterFactory(0x1234u, other.get()), kOk);
  ASSERT_EQ(CreateObjectInstance(locator_.get(), 0x1234u, probe), kOk);
  // The value 7 comes from Probe, not from TwoStep's 2, so the first registration stayed in force.
  EXPECT_EQ(probe->Value(), 7);
}

// A locator that answers every request with success but no pointer.
class HollowLocator : public ObjectRootEx<NoServiceStrategy>, public object::Ifaces<IServiceLocator> {
 public:
  // Success with a null pointer: callers must check the pointer as well as the code.
  [[nodiscard]] result_t GetInterface(iid_t, uint32_t, void** out) noexcept override {
    *out = nullptr;
    return kOk;
  }

 protected:
  ~HollowLocator() = default;
};

TEST_F(FactoryTest, NullPointersAreRefusedNotFollowed) {
  AddAllocator();
  AddTracer();
  intrusive_ptr<IObjectFactory> factory;
  ASSERT_EQ(GenericObjectFactory<Probe>::Make(nullptr, factory.Ref()), kOk);
  // A null out pointer is refused before any object is built, as the live count below confirms.
  EXPECT_EQ(factory->CreateInstance(locator_.get(), IProbe::kIid, nullptr), kErrInvalidArgument);
  ASSERT_EQ(GenericObject2Factory<services::Allocator>::Make(nullptr, factory.Ref()), kOk);
  EXPECT_EQ(factory->CreateInstance(nullptr, IAllocator::kIid, nullptr), kErrInvalidArgument);
  EXPECT_EQ(GetLiveObjectCount<Probe>(), 0);

  // A locator that reports success without a registry or an allocator.
  auto hollow = MakeObject<HollowLocator>();
  void* out = reinterpret_cast<void*>(1);
  // Both the registry path and the direct factory path turn the empty answer into
  // kErrInterfaceNotSupported and clear out.
  EXPECT_EQ(CreateObjectInstance(hollow.get(), 0x1234u, IProbe::kIid, &out), kErrInterfaceNotSupported);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(LocatorObjectFactory::CreateInstance<Probe>(hollow.get(), IProbe::kIid, &out),
            kErrInterfaceNotSupported);
  EXPECT_EQ(out, nullptr);
}

TEST(ClassTable, AnswersItsIdsAndRefusesOthers) {
  static const ClassFactoryEntry kTable[] = {
      {0x11u, kGenericFactoryMaker<services::AllocatorFactory>},
      {0x22u, kGeneric2FactoryMaker<services::Allocator>},
  };
  const int32_t before = GetObjectModuleCount();
  // Each factory is dropped at the end of its iteration, so the module count can match its start
  // value afterwards.
  for (clsid_t clsid : {0x11u, 0x22u}) {
    intrusive_ptr<IObjectFactory> factory;
    EXPECT_EQ(FindClassFactory(kTable, nullptr, clsid, factory.Ref()), kOk);
    EXPECT_NE(factory, nullptr);
  }
  IObjectFactory* out = reinterpret_cast<IObjectFactory*>(1);
  // An id not in the table gives kErrNotImplemented and clears out.
  EXPECT_EQ(FindClassFactory(kTable, nullptr, 0x33u, &out), kErrNotImplemented);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(FindClassFactory(kTable, nullptr, 0x11u, nullptr), kErrInvalidArgument);
  EXPECT_EQ(GetObjectModuleCount(), before);
}

// Providers and the client's required look-up report one request site.
TEST(ServiceStrategy, GetInterfaceExceptionCarriesTheRequest) {
  auto locator = fakes::MakeTestServiceLocator();
  // The allocator provider and the required look-up both report the same file and line as their
  // throw site.
  auto expect_site = [](const GetInterfaceException& e, iid_t iid) {
    EXPECT_EQ(e.code(), kErrInterfaceNotSupported);
    EXPECT_EQ(e.iid(), iid);
    EXPECT_STREQ(e.file(), "rtl/objclient");
    EXPECT_EQ(e.line(), 55);
  };
  try {
    // The locator holds no allocator, so constructing the provider throws.
    struct Holder : AllocatorProvider {
      using AllocatorProvider::AllocatorProvider;
    } provider(locator.get());
    FAIL() << "no exception";
  } catch (const GetInterfaceException& e) {
    expect_site(e, IAllocator::kIid);
  }
  try {
    static_cast<void>(GetInterface<ITracer>(locator.get()));
    FAIL() << "no exception";
  } catch (const GetInterfaceException& e) {
    expect_site(e, ITracer::kIid);
  }
}

TEST(Allocators, FactoryMakesPlainAndZeroingAllocators) {
  auto locator = fakes::MakeTestServiceLocator();
  ASSERT_EQ(locator->RegisterService(1, MakeObject<services::Allocator>().get()), kOk);
  intrusive_ptr<IAllocatorFactory> factory;
  ASSERT_EQ(LocatorObjectFactory::CreateInstance<services::AllocatorFactory>(
                locator.get(), IAllocatorFactory::kIid, factory.Ref()),
            kOk);
  // Bit 0 of flags selects the zeroing allocator: flags 1 and 3 give one live AllocatorZeroMemory.
  // The previous iteration's allocator is released at the end of its iteration, so the count reads
  // 0 again for 2.
  for (uint32_t flags : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(flags);
    intrusive_ptr<IAllocator> allocator;
    ASSERT_EQ(factory->CreateAllocatorEx(flags, allocator.Ref()), kOk);
    const bool zeroing = (flags & 1u) != 0;
    EXPECT_EQ(GetLiveObjectCount<services::AllocatorZeroMemory>(), zeroing ? 1 : 0);
    auto* block = static_cast<unsigned char*>(allocator->Allocate(16));
    ASSERT_NE(block, nullptr);
    if (zeroing) {
      for (int i = 0; i < 16; ++i) EXPECT_EQ(block[i], 0);
    }
    for (int i = 0; i < 16; ++i) block[i] = static_cast<unsigned char>(i + 1);
    // After Reallocate to 64 bytes the first 16 bytes must still hold 1 to 16.
    block = static_cast<unsigned char*>(allocator->Reallocate(block, 64));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(block[i], i + 1);
    allocator->Free(block);
    intrusive_ptr<IObject> other;
    EXPECT_EQ(allocator->QueryInterface(IAllocatorFactory::kIid, other.Ref()), kErrInterfaceNotSupported);
    EXPECT_EQ(allocator->QueryInterface(0, other.Ref()), kOk);
  }
  intrusive_ptr<IAllocator> plain;
  ASSERT_EQ(factory->CreateAllocator(plain.Ref()), kOk);
  // The factory is dropped before the locator is cleared.
  factory.reset();
  locator->Clear();
}

}  // namespace
}  // namespace oxa
