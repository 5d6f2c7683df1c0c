/*
 * Tests the static descriptor registries and the serialization descriptors they publish. Each
 * registry case lists the ids its table must report; GetTypeIds must append them in order, and
 * every id must resolve to one shared record through the registry, through IMetaInfoProvider and
 * through FindSystemDescriptor. Registration calls are refused. Further tests walk member
 * descriptors, call descriptor helpers to construct, copy, move, destroy and allocate values, and
 * check the fixed-size array helper. They also check how FieldSerializer2 forwards version-1 calls
 * and how a ScheduleDescriptor clones its polymorphic schedule.
 */
#include "oxa/metainfo/type_descriptor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fakes/framework_services.h"
#include "oxa/exceptions.h"
#include "fakes/inspecting_allocator.h"
#include "metainfo/system_descriptors.h"
#include "oxa/metainfo/system_records.h"
#include "oxa/scheduler/schedule_records.h"
#include "oxa/object/factory.h"
#include "oxa/system/class_ids.h"
#include "oxa/threadpool/thread_manager.h"
#include "oxa/threadpool/thread_pool.h"
#include "oxa/threadpool/thread_pool2.h"

namespace oxa {
namespace {

// One registry class and the ids it must report.
struct RegistryCase {
  clsid_t clsid;
  std::vector<type_id_t> ids;  // in table order
};

// Pairs a descriptor's name with its id so both the order and the names can be checked.
struct NamedType {
  const char* name;
  type_id_t id;
};

// The services namespace: every type with its id, in table order.
const NamedType kServicesTypes[] = {
    {"ipv4_t", 0x58E5A230u},           {"ipv6_t", 0x5B61765Eu},
    {"ip_t", 0xB1550054u},             {"ipv4_endpoint_t", 0xFADBE59Cu},
    {"ipv6_endpoint_t", 0x16E07B03u},  {"ip_endpoint_t", 0x0202D02Fu},
    {"ipv4_network_t", 0x2549B7EDu},   {"ipv6_network_t", 0x7D250E2Cu},
    {"ip_network_t", 0x9ED26D30u},     {"mac48_address_t", 0xB5A0CBE9u},
    {"mac64_address_t", 0x5381C7B1u},  {"ScheduleConditions", 0xE3E842C7u},
    {"ScheduleBase", 0xA27CC0F9u},     {"DailySchedule", 0x8AFDEF28u},
    {"ExactTimeSchedule", 0x5AAF69C8u}, {"MonthlySchedule", 0xA8860BAEu},
    {"OnStartSchedule", 0x6E3FBE91u},  {"SecondsSchedule", 0x874A7FAAu},
    {"WeeklySchedule", 0xD6426858u},   {"ScheduleDescriptor", 0x141C3D6Cu},
    {"ScheduleEntry", 0xD5974E38u},    {"SchedulerSettings", 0xFA494D3Au},
    {"ThreadManagerSettings", 0xB169848Cu}, {"ThreadPoolSettings", 0x8447E76Fu},
    {"MemoryCacheSettings2", 0x554BA3B3u}, {"MemoryCacheSettings3", 0x224C9325u},
};

// Keeps the table order, which GetTypeIds must reproduce.
template <size_t N>
std::vector<type_id_t> IdsOf(const NamedType (&types)[N]) {
  std::vector<type_id_t> ids;
  for (const NamedType& type : types) ids.push_back(type.id);
  return ids;
}

// The namespace tables in their fixed order.
const RegistryCase kRegistries[] = {
    {system::kClsidOxaServicesDescriptorRegistry, IdsOf(kServicesTypes)},
    {system::kClsidThreadManagerDescriptorRegistry, {0x8447E76Fu, 0xB169848Cu, 0x31752E60u}},
    {system::kClsidSchedulerDescriptorRegistry,
     {0xE3E842C7u, 0xA27CC0F9u, 0x8AFDEF28u, 0x5AAF69C8u, 0xA8860BAEu, 0x6E3FBE91u, 0x874A7FAAu,
      0xD6426858u, 0x141C3D6Cu, 0xD5974E38u, 0xFA494D3Au, 0xA263242Du, 0xB2A50D78u, 0xE29CD1EBu}},
};

// The scheduler table ends with three ids absent from the services table; one of them is
// LogicalDriveInfo, as the global registry test shows.
TEST(StaticDescriptorRegistry, ListsItsTableAndCannotChange) {
  fakes::FrameworkLocator locator;
  for (const RegistryCase& c : kRegistries) {
    // Prints the class id in hex in each failure message.
    SCOPED_TRACE(testing::Message() << std::hex << c.clsid);
    intrusive_ptr<IStructMetaInfoRegistry> registry;
    ASSERT_EQ(CreateObjectInstance(locator.get(), c.clsid, registry), kOk);
    TypeIdVector ids;
    ids.push_back(1);  // appended to, not replaced
    ASSERT_EQ(registry->GetTypeIds(&ids), kOk);
    std::vector<type_id_t> expected{1};
    expected.insert(expected.end(), c.ids.begin(), c.ids.end());
    EXPECT_EQ(std::vector<type_id_t>(ids.begin(), ids.end()), expected);

    auto provider = QueryInterfaceT<IMetaInfoProvider>(registry.get());
    ASSERT_TRUE(provider);
    for (type_id_t id : c.ids) {
      const SerObjDescriptor* a = nullptr;
      const SerObjDescriptor* b = nullptr;
      ASSERT_EQ(registry->GetMetaInfo(id, &a), kOk);
      ASSERT_EQ(provider->GetMetaInfo(id, &b), kOk);
      // One record per type, whichever registry publishes it.
      EXPECT_EQ(a, b);
      EXPECT_EQ(a, FindSystemDescriptor(id));
      EXPECT_EQ(a->type_id, id);
      // Each descriptor's helper sits directly after it in memory.
      EXPECT_EQ(a->helper, reinterpret_cast<const SerObjDescriptorHelper*>(a + 1));
    }
    // A non-null sentinel, never dereferenced, shows that a failed lookup leaves the output
    // pointer as it was.
    const SerObjDescriptor* untouched = reinterpret_cast<const SerObjDescriptor*>(8);
    EXPECT_EQ(registry->GetMetaInfo(0x12345678u, &untouched), kErrNotFound);
    EXPECT_EQ(untouched, reinterpret_cast<const SerObjDescriptor*>(8));
    // The tables are fixed, so every register and unregister call on either interface returns
    // kErrNotImplemented.
    EXPECT_EQ(registry->Register(FindSystemDescriptor(c.ids[0])), kErrNotImplemented);
    EXPECT_EQ(registry->Unregister(c.ids[0]), kErrNotImplemented);
    EXPECT_EQ(provider->RegisterWithId(c.ids[0], FindSystemDescriptor(c.ids[0])), kErrNotImplemented);
    EXPECT_EQ(provider->Register(FindSystemDescriptor(c.ids[0])), kErrNotImplemented);
  }
}

TEST(StaticDescriptorRegistry, ServicesTableNamesEachOfItsTypes) {
  // Pins the count at 26, so any change to the table must also update this list.
  static_assert(sizeof(kServicesTypes) / sizeof(kServicesTypes[0]) == 26, "26 service types");
  fakes::FrameworkLocator locator;
  intrusive_ptr<IStructMetaInfoRegistry> registry;
  ASSERT_EQ(CreateObjectInstance(locator.get(), system::kClsidOxaServicesDescriptorRegistry, registry), kOk);
  TypeIdVector ids;
  ASSERT_EQ(registry->GetTypeIds(&ids), kOk);
  // With no leading element, the reported ids must equal the table exactly.
  EXPECT_EQ(std::vector<type_id_t>(ids.begin(), ids.end()), IdsOf(kServicesTypes));
  for (const NamedType& type : kServicesTypes) {
    SCOPED_TRACE(type.name);
    const SerObjDescriptor* d = nullptr;
    ASSERT_EQ(registry->GetMetaInfo(type.id, &d), kOk);
    EXPECT_STREQ(d->name, type.name);
    EXPECT_EQ(d->type_id, type.id);
  }
}

TEST(StaticDescriptorRegistry, GlobalRegistryOfTheLocatorFindsSystemTypes) {
  fakes::FrameworkLocator locator;
  intrusive_ptr<IStructMetaInfoRegistry> global;
  // The locator's global registry is found by service id and can resolve system types, including
  // one that only the scheduler table lists.
  ASSERT_EQ(locator.get()->GetInterface(IStructMetaInfoRegistry::kIid, fakes::kMetaInfoRegistryServiceId,
                                        global.Ref()),
            kOk);
  const SerObjDescriptor* d = nullptr;
  ASSERT_EQ(global->GetMetaInfo(ThreadPoolParams::kTypeId, &d), kOk);
  EXPECT_STREQ(d->name, "ThreadPoolParams");
  ASSERT_EQ(global->GetMetaInfo(0xE29CD1EBu, &d), kOk);
  EXPECT_STREQ(d->name, "LogicalDriveInfo");
}

// Walks the members up to the end marker. Unnamed entries, such as DailySchedule's first entry of
// kind ScheduleBase, become empty strings.
std::vector<std::string> MemberNames(const SerObjDescriptor* d) {
  std::vector<std::string> names;
  for (const MemberDescriptor* m = d->fields; !m->IsEnd(); ++m) names.push_back(m->name ? m->name : "");
  return names;
}

TEST(TypeDescriptor, RecordsDescribeTheirMembers) {
  const SerObjDescriptor* d = FindSystemDescriptor(ThreadPoolParams::kTypeId);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->size, sizeof(ThreadPoolParams));
  EXPECT_EQ(MemberNames(d), (std::vector<std::string>{"MinimumThreads", "MaximumThreads",
                                                       "DefaultThreadPriority", "AllowTerminating",
                                                       "TerminateTimeout", "YieldTimeout",
                                                       "TasksQueueMaxLen", "MaxIdleTimeout"}));
  // Offset and size must match the C++ layout of the struct.
  const MemberDescriptor* allow = FindMember(d, "AllowTerminating");
  ASSERT_NE(allow, nullptr);
  EXPECT_EQ(allow->kind, kMemberKindBool);
  EXPECT_EQ(allow->offset, offsetof(ThreadPoolParams, AllowTerminating));
  EXPECT_EQ(allow->size, 1u);

  // A record held by value points through its extension block at the cell
  // of the member's descriptor.
  const SerObjDescriptor* mac = FindSystemDescriptor(mac48_address_t::kTypeId);
  const MemberDescriptor* address = FindMember(mac, "address");
  ASSERT_NE(address, nullptr);
  EXPECT_TRUE(address->IsExtended());
  EXPECT_EQ(address->kind, mac48_value_type::kTypeId);
  // The helper is read as an ExtensionBlock only because IsExtended holds. Its descriptor cell
  // adds one indirection before the value type's descriptor is reached.
  const auto* block = static_cast<const ExtensionBlock*>(address->helper);
  EXPECT_EQ(block->version, 2u);
  EXPECT_EQ(block->flags, kMemberFlagsRecordByValue);
  EXPECT_EQ(block->size, 6u);
  EXPECT_EQ(*block->descriptor_cell, FindSystemDescriptor(mac48_value_type::kTypeId));
  const MemberDescriptor* addr = FindMember(*block->descriptor_cell, "addr");
  // The inner member is a plain 6-byte range with no extension.
  EXPECT_EQ(addr->flags, kMemberFlagsByteRange);
  EXPECT_EQ(addr->size, 6u);
  EXPECT_FALSE(addr->IsExtended());
}

TEST(TypeDescriptor, HelpersConstructCopyMoveAndDestroy) {
  const SerObjDescriptor* d = FindSystemDescriptor(scheduler::ScheduleConditions::kTypeId);
  alignas(8) unsigned char raw[sizeof(scheduler::ScheduleConditions)];
  // Filling with 0xAB shows that the checked values come from Construct rather than from zeroed
  // memory.
  std::memset(raw, 0xAB, sizeof raw);
  d->helper->Construct(raw, nullptr);
  auto* value = reinterpret_cast<scheduler::ScheduleConditions*>(raw);
  EXPECT_EQ(value->weekDays, 0x7F);
  EXPECT_EQ(value->monthDays, 0x7FFFFFFFu);
  EXPECT_EQ(value->scheduleFrom, 0);
  scheduler::ScheduleConditions other;
  other.duration = 9;
  // The helpers take the source first and the destination second.
  d->helper->Copy(&other, raw);
  EXPECT_EQ(value->duration, 9u);
  other.from = 4;
  // The move reports 1 and brings the new value across.
  EXPECT_EQ(d->helper->Move(&other, raw), 1);
  EXPECT_EQ(value->from, 4u);
  // The value is destroyed before the same bytes are reused for another type.
  d->helper->Destroy(raw);

  const SerObjDescriptor* mac = FindSystemDescriptor(mac64_address_t::kTypeId);
  std::memset(raw, 0xAB, sizeof raw);
  // The mac64 helper zeroes all 8 bytes.
  mac->helper->Construct(raw, nullptr);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(raw[i], 0);

  auto heap = MakeObject<fakes::InspectingAllocator>();
  // When the first allocation fails, New returns null rather than throwing. With -1, allocations
  // succeed again.
  heap->FailAfter(0);
  EXPECT_EQ(d->helper->New(nullptr, heap.get()), nullptr);
  heap->FailAfter(-1);
  // New copies from the given source, and the caller destroys the value and then frees it through
  // the same allocator.
  void* fresh = d->helper->New(&other, heap.get());
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(static_cast<scheduler::ScheduleConditions*>(fresh)->from, 4u);
  d->helper->Destroy(fresh);
  heap->Free(fresh);
}

TEST(TypeDescriptor, FixedArrayHelper) {
  const SerObjDescriptor* mac = FindSystemDescriptor(mac48_value_type::kTypeId);
  // The mac48 value's first member carries a vector helper. const_cast is needed because the
  // helper's methods are not const.
  auto* helper = const_cast<SerVectorHelper*>(static_cast<const SerVectorHelper*>(mac->fields[0].helper));
  mac48_value_type value{};
  // The size is fixed at 6. Any other size is kErrUnexpected, and a null value is
  // kErrInvalidArgument.
  EXPECT_EQ(helper->Resize(&value, 6), kOk);
  EXPECT_EQ(helper->Resize(&value, 5), kErrUnexpected);
  EXPECT_EQ(helper->Resize(&value, 7), kErrUnexpected);
  EXPECT_EQ(helper->Resize(nullptr, 6), kErrInvalidArgument);
  uint32_t n = 0;
  EXPECT_EQ(helper->GetSize(&value, &n), kOk);
  EXPECT_EQ(n, 6u);
  void* element = nullptr;
  // Index 5 is the last valid element and index 6 is rejected.
  EXPECT_EQ(helper->GetElement(&value, 5, &element), kOk);
  EXPECT_EQ(element, &value.addr[5]);
  EXPECT_EQ(helper->GetElement(&value, 6, &element), kErrInvalidArgument);
  EXPECT_EQ(helper->GetElementSize(&n), kOk);
  EXPECT_EQ(n, 1u);
  const detail::TypeEntry* type = nullptr;
  ASSERT_EQ(helper->GetElementType(&type), kOk);
  const detail::TypeDescription description = detail::DecodeTypeProgram(*type);
  EXPECT_EQ(description.value_size, 1u);
}

// Version-1 calls reach the version-2 operations with a null context.
TEST(TypeDescriptor, FieldSerializer2ForwardsVersionOneCalls) {
  // Note appends each forwarded call's digit, so calls reads 1234 when the four calls arrive in
  // order. It returns kOk only for a null context.
  struct Recorder final : FieldSerializer2 {
    int calls = 0;
    const uint8_t* cursor = nullptr;
    const uint8_t* end = nullptr;
    [[nodiscard]] result_t WriteWithContext(IServiceLocator* c, const void*, IStorage*) override {
      return Note(c, 1);
    }
    [[nodiscard]] result_t WriteBinaryWithContext(IServiceLocator* c, const void*,
                                                  types::vector_t<uint8_t>*) override {
      return Note(c, 2);
    }
    [[nodiscard]] result_t ReadWithContext(IServiceLocator* c, void*, IStorage*) override {
      return Note(c, 3);
    }
    [[nodiscard]] result_t ReadBinaryWithContext(IServiceLocator* c, void*,
                                                 FieldByteRange* range) override {
      cursor = range->cursor;
      end = range->end;
      return Note(c, 4);
    }
    [[nodiscard]] result_t Note(IServiceLocator* c, int n) {
      calls = calls * 10 + n;
      return c == nullptr ? kOk : kErrUnexpected;
    }
  } recorder;
  FieldSerializer& v1 = recorder;
  const uint8_t bytes[4] = {};
  types::vector_t<uint8_t> out;
  EXPECT_EQ(v1.GetVersion(), 2u);
  EXPECT_EQ(v1.Write(nullptr, nullptr), kOk);
  EXPECT_EQ(v1.WriteBinary(nullptr, &out), kOk);
  EXPECT_EQ(v1.Read(nullptr, nullptr), kOk);
  // The pointer and count become a FieldByteRange running from bytes to bytes + 3.
  EXPECT_EQ(v1.ReadBinary(nullptr, bytes, 3), kOk);
  EXPECT_EQ(recorder.calls, 1234);
  EXPECT_EQ(recorder.cursor, bytes);
  EXPECT_EQ(recorder.end, bytes + 3);
}

TEST(TypeDescriptor, ScheduleDescriptorsCloneTheirPolymorphicSchedule) {
  using namespace scheduler;
  auto heap = MakeObject<fakes::InspectingAllocator>();
  const SerObjDescriptor* daily_d = FindSystemDescriptor(DailySchedule::kTypeId);
  const SerObjDescriptor* sd = FindSystemDescriptor(ScheduleDescriptor::kTypeId);
  ASSERT_NE(daily_d, nullptr);
  ASSERT_NE(sd, nullptr);
  // The first entry is unnamed and has kind ScheduleBase. The next offset is measured on a real
  // object.
  EXPECT_EQ(daily_d->fields[0].kind, ScheduleBase::kTypeId);
  EXPECT_EQ(daily_d->fields[0].name, nullptr);
  DailySchedule probe;
  EXPECT_EQ(daily_d->fields[1].offset,
            static_cast<uint32_t>(reinterpret_cast<char*>(&probe.periodInDays) - reinterpret_cast<char*>(&probe)));
  {
    DailySchedule daily;
    daily.periodInDays = 2;
    daily.timeOfDay = 3600;
    daily.conditions.duration = 60;
    alignas(8) unsigned char raw[sizeof(ScheduleDescriptor)];
    sd->helper->Construct(raw, nullptr);
    auto* a = reinterpret_cast<ScheduleDescriptor*>(raw);
    // A freshly constructed holder is empty and the receiver id ends in zero.
    EXPECT_TRUE(a->schedule.empty());
    EXPECT_EQ(a->scheduleReceiverId[15], 0);
    a->scheduleId = 5;
    a->nextRun = -1;
    // The schedule is copied onto the counting heap, so one block is live.
    a->schedule = anyptr_t::make(daily, daily_d, heap.get());

    // A copy clones the schedule with the holder's allocator.
    ScheduleDescriptor b;
    // The clone lives in a second block, so two are live.
    sd->helper->Copy(a, &b);
    ASSERT_FALSE(b.schedule.empty());
    EXPECT_NE(b.schedule.get(), a->schedule.get());
    EXPECT_EQ(b.schedule.get_as<DailySchedule>()->timeOfDay, 3600u);
    EXPECT_EQ(b.schedule.get_as<DailySchedule>()->conditions.duration, 60u);
    EXPECT_EQ(heap->Live(), 2);
    try {
      // Asking for the wrong schedule type throws rather than returning null.
      static_cast<void>(b.schedule.get_as<WeeklySchedule>());
      ADD_FAILURE() << "no exception";
    } catch (const InvalidArgumentException& e) {
      EXPECT_EQ(e.code(), kErrInvalidArgument);
      EXPECT_STREQ(e.file(), "util/rtl_impl/anyptr_helpers");
    }

    // A move leaves the source holder empty.
    ScheduleDescriptor c;
    // After the move, c owns b's clone and b is empty; two blocks are still live.
    EXPECT_EQ(sd->helper->Move(&b, &c), 1);
    EXPECT_TRUE(b.schedule.empty());
    EXPECT_EQ(c.schedule.get_as<DailySchedule>()->periodInDays, 2u);

    // A clone that cannot be allocated raises out of memory.
    heap->FailAfter(0);
    // The target b is empty after the move, so the failed clone leaves the count at 2. Destroying
    // a then leaves only c's block, which c frees when it leaves the scope.
    EXPECT_THROW(sd->helper->Copy(a, &b), std::bad_alloc);
    heap->FailAfter(-1);
    sd->helper->Destroy(raw);
    EXPECT_EQ(heap->Live(), 1);
  }
  EXPECT_EQ(heap->Live(), 0);

  const SerObjDescriptor* entry_d = FindSystemDescriptor(ScheduleEntry::kTypeId);
  alignas(8) unsigned char raw[sizeof(ScheduleEntry)];
  // Construct fills the defaults into raw bytes, and Destroy must still be called on them.
  entry_d->helper->Construct(raw, nullptr);
  auto* entry = reinterpret_cast<ScheduleEntry*>(raw);
  EXPECT_EQ(entry->nextNominalRun, -116444736000000001LL);
  EXPECT_EQ(entry->lastDeliveryTimeForStorage, 0);
  EXPECT_FALSE(entry->isDisabled);
  EXPECT_TRUE(entry->schedule.schedule.empty());
  entry_d->helper->Destroy(raw);
}

}  // namespace
}  // namespace oxa
