// Descriptor records of the system module's own types and the tables of
// its three descriptor namespaces. Everything here is constant-initialised.
#include "metainfo/system_descriptors.h"

#include <cstddef>
#include <cstring>

#include "oxa/metainfo/system_records.h"
#include "oxa/scheduler/schedule_records.h"
#include "network/ip_serializers.h"
#include "oxa/threadpool/thread_manager.h"
#include "oxa/threadpool/thread_pool.h"
#include "oxa/threadpool/thread_pool2.h"

namespace oxa {
namespace detail {

// One unsigned byte: zero-constructed, trivially destroyed, copied and moved.
const uint8_t kByteTypeProgram[] = {4, 2 | 4 | 8 | 16, 1, kOpPrimitive, kKindUInt8};
// The second pointer of the entry is left null.
const TypeEntry kByteTypeEntry = {kByteTypeProgram, nullptr};

// Points at a constant-initialised static, so the pointer stays valid for the whole program.
const TypeEntry* ByteTypeEntry() noexcept { return &kByteTypeEntry; }

}  // namespace detail

// Walks the fields until the end marker, since the array carries no count, and returns the first
// member whose name matches exactly. Members with a null name, such as the single custom member of
// each IP descriptor, can never be found by name. Any null argument, or a descriptor without
// fields, gives nullptr.
const MemberDescriptor* FindMember(const SerObjDescriptor* descriptor, const char* name) noexcept {
  if (descriptor == nullptr || descriptor->fields == nullptr || name == nullptr) return nullptr;
  for (const MemberDescriptor* m = descriptor->fields; !m->IsEnd(); ++m) {
    if (m->name != nullptr && std::strcmp(m->name, name) == 0) return m;
  }
  return nullptr;
}

// The IP records are trivial; their defaults are all zero.
#define OXA_ZERO_DEFAULT(T) \
  template <>               \
  struct DescriptorDefaults<T> { static void Construct(void* destination) { new (destination) T(); } };
// Placement new of T() value-initialises, so each trivial IP record starts all zero in the given
// storage.
OXA_ZERO_DEFAULT(ipv4_t)
OXA_ZERO_DEFAULT(ipv6_t)
OXA_ZERO_DEFAULT(ipv4_endpoint_t)
OXA_ZERO_DEFAULT(ipv6_endpoint_t)
OXA_ZERO_DEFAULT(ipv4_network_t)
OXA_ZERO_DEFAULT(ipv6_network_t)
#undef OXA_ZERO_DEFAULT

namespace {

using scheduler::DailySchedule;
using scheduler::ExactTimeSchedule;
using scheduler::MonthlySchedule;
using scheduler::OnStartSchedule;
using scheduler::ScheduleBase;
using scheduler::ScheduleConditions;
using scheduler::ScheduleDescriptor;
using scheduler::ScheduleEntry;
using scheduler::SchedulerSettings;
using scheduler::SecondsSchedule;
using scheduler::WeeklySchedule;

// The member's serialised name is the stringified field name, so renaming a field renames it in
// the data. Offset and size come from the real layout through offsetof and sizeof.
#define OXA_PLAIN(T, member, kind) \
  MemberDescriptor { kind, #member, kMemberFlagsPlain, offsetof(T, member), sizeof(T::member), nullptr, nullptr, nullptr, 0 }
// Every field array must end with this record, because walkers such as FindMember stop only at the
// end marker.
#define OXA_END \
  MemberDescriptor { 0, nullptr, kMemberFlagsEnd, 0, 0, nullptr, nullptr, nullptr, 0 }
// The variable is named g_ plus the type name, which OXA_ENTRY and the extern declarations rely
// on; the descriptor's name string is the type name.
#define OXA_DESCRIPTOR(T, fields) \
  StaticDescriptor<T> g_##T{T::kTypeId, #T, fields}

// --- IP addresses --------------------------------------------------------------
// One unnamed custom member covers the whole value; its serializer writes the
// text form under "value" and the packed binary form.
#define OXA_IP_DESCRIPTOR(T, serializer)                                                          \
  extern StaticDescriptor<T> g_##T;                                                               \
  const SerObjDescriptor* const g_##T##_cell = &g_##T.descriptor;                                 \
  const ExtensionBlock k##T##Extension = {                                                        \
      2, 0, kMemberFlagsCustomRecord, 0, sizeof(T), nullptr, &g_##T##_cell, nullptr};             \
  const MemberDescriptor k##T##Fields[] = {                                                       \
      {T::kTypeId, nullptr, kMemberFlagsCustomRecord, 0, sizeof(T), &detail::serializer, nullptr, \
       &k##T##Extension, 0},                                                                      \
      OXA_END};                                                                                   \
  OXA_DESCRIPTOR(T, k##T##Fields)

// Each expansion first declares g_ of the type extern, because the extension block's cell takes
// the descriptor's address before the descriptor is defined at the end of the same expansion. The
// custom member thus points back at its own type's descriptor.
OXA_IP_DESCRIPTOR(ipv4_t, g_ipv4_address_serializer);
OXA_IP_DESCRIPTOR(ipv6_t, g_ipv6_address_serializer);
OXA_IP_DESCRIPTOR(ip_t, g_ip_address_serializer);
OXA_IP_DESCRIPTOR(ipv4_endpoint_t, g_ipv4_endpoint_serializer);
OXA_IP_DESCRIPTOR(ipv6_endpoint_t, g_ipv6_endpoint_serializer);
OXA_IP_DESCRIPTOR(ip_endpoint_t, g_ip_endpoint_serializer);
OXA_IP_DESCRIPTOR(ipv4_network_t, g_ipv4_network_serializer);
OXA_IP_DESCRIPTOR(ipv6_network_t, g_ipv6_network_serializer);
OXA_IP_DESCRIPTOR(ip_network_t, g_ip_network_serializer);

// --- memory cache settings -------------------------------------------------
const MemberDescriptor kMemoryCacheSettings3Fields[] = {
    OXA_PLAIN(MemoryCacheSettings3, minimumCacheSize, kMemberKindUInt64),
    OXA_PLAIN(MemoryCacheSettings3, physicalMemoryPercentageLimit, kMemberKindUInt32),
    OXA_PLAIN(MemoryCacheSettings3, absoluteCacheLimit, kMemberKindUInt64),
    OXA_PLAIN(MemoryCacheSettings3, shrinkAgeLimit, kMemberKindUInt32),
    OXA_END};
// The two memory cache layouts are separate types with their own ids: this one carries a
// percentage and an absolute limit, the next a maximum size.
OXA_DESCRIPTOR(MemoryCacheSettings3, kMemoryCacheSettings3Fields);

const MemberDescriptor kMemoryCacheSettings2Fields[] = {
    OXA_PLAIN(MemoryCacheSettings2, minimumCacheSize, kMemberKindUInt64),
    OXA_PLAIN(MemoryCacheSettings2, maximumCacheSize, kMemberKindUInt64),
    OXA_PLAIN(MemoryCacheSettings2, shrinkAgeLimit, kMemberKindUInt32),
    OXA_END};
OXA_DESCRIPTOR(MemoryCacheSettings2, kMemoryCacheSettings2Fields);

// --- MAC addresses -----------------------------------------------------------
SerVectorHelperImpl<8> g_byte_array8_helper;
// The helper sizes, 8 and 6, match the byte counts given in the two addr members below.
SerVectorHelperImpl<6> g_byte_array6_helper;

// addr is a raw byte range of 8 bytes at its real offset, handled by the 8-byte helper rather than
// per element.
const MemberDescriptor kMac64ValueFields[] = {
    {kMemberKindUInt8, "addr", kMemberFlagsByteRange, offsetof(mac64_value_type, addr), 8, nullptr,
     nullptr, &g_byte_array8_helper, 0},
    OXA_END};
OXA_DESCRIPTOR(mac64_value_type, kMac64ValueFields);

const MemberDescriptor kMac48ValueFields[] = {
    {kMemberKindUInt8, "addr", kMemberFlagsByteRange, offsetof(mac48_value_type, addr), 6, nullptr,
     nullptr, &g_byte_array6_helper, 0},
    OXA_END};
OXA_DESCRIPTOR(mac48_value_type, kMac48ValueFields);

// The extension blocks hold the address of these constant pointer cells, not the descriptor
// itself, so each cell must live as long as the blocks.
const SerObjDescriptor* const g_mac64_value_cell = &g_mac64_value_type.descriptor;
const SerObjDescriptor* const g_mac48_value_cell = &g_mac48_value_type.descriptor;

// Both extensions embed the value record by value and give its full size, which the address
// members below leave as 0.
const ExtensionBlock kMac64AddressExtension = {
    2, 0, kMemberFlagsRecordByValue, 0, sizeof(mac64_value_type), nullptr, &g_mac64_value_cell, nullptr};
const ExtensionBlock kMac48AddressExtension = {
    2, 0, kMemberFlagsRecordByValue, 0, sizeof(mac48_value_type), nullptr, &g_mac48_value_cell, nullptr};

// The address member takes the value type's id and size 0; its layout comes from the value
// descriptor reached through kMac64AddressExtension.
const MemberDescriptor kMac64AddressFields[] = {
    {mac64_value_type::kTypeId, "address", kMemberFlagsRecordByValue, offsetof(mac64_address_t, address),
     0, nullptr, nullptr, &kMac64AddressExtension, 0},
    OXA_END};
OXA_DESCRIPTOR(mac64_address_t, kMac64AddressFields);

const MemberDescriptor kMac48AddressFields[] = {
    {mac48_value_type::kTypeId, "address", kMemberFlagsRecordByValue, offsetof(mac48_address_t, address),
     0, nullptr, nullptr, &kMac48AddressExtension, 0},
    OXA_END};
OXA_DESCRIPTOR(mac48_address_t, kMac48AddressFields);

// --- disks -------------------------------------------------------------------
const MemberDescriptor kLogicalDriveInfoFields[] = {
    OXA_PLAIN(LogicalDriveInfo, DeviceType, kMemberKindUInt32),
    OXA_PLAIN(LogicalDriveInfo, SerialNumber, kMemberKindUInt32),
    OXA_PLAIN(LogicalDriveInfo, FileSystemType, kMemberKindUInt32),
    OXA_PLAIN(LogicalDriveInfo, Clusters, kMemberKindUInt32),
    OXA_PLAIN(LogicalDriveInfo, BytesPerCluster, kMemberKindUInt32),
    OXA_PLAIN(LogicalDriveInfo, Bootable, kMemberKindBool),
    OXA_PLAIN(LogicalDriveInfo, Removable, kMemberKindBool),
    OXA_END};
// The three disk records are listed only in the scheduler table below, not in the services table.
OXA_DESCRIPTOR(LogicalDriveInfo, kLogicalDriveInfoFields);

const MemberDescriptor kDiskPartitionLocationFields[] = {
    OXA_PLAIN(DiskPartitionLocation, FirstSector, kMemberKindUInt64),
    OXA_PLAIN(DiskPartitionLocation, LastSector, kMemberKindUInt64),
    OXA_END};
OXA_DESCRIPTOR(DiskPartitionLocation, kDiskPartitionLocationFields);

const MemberDescriptor kPhysicalDiskGeometryFields[] = {
    OXA_PLAIN(PhysicalDiskGeometry, Cylinders, kMemberKindUInt64),
    OXA_PLAIN(PhysicalDiskGeometry, TracksPerCylinder, kMemberKindUInt32),
    OXA_PLAIN(PhysicalDiskGeometry, SectorsPerTrack, kMemberKindUInt32),
    OXA_PLAIN(PhysicalDiskGeometry, BytesPerSector, kMemberKindUInt32),
    OXA_END};
OXA_DESCRIPTOR(PhysicalDiskGeometry, kPhysicalDiskGeometryFields);

// --- threads -----------------------------------------------------------------
const MemberDescriptor kThreadPoolParamsFields[] = {
    OXA_PLAIN(ThreadPoolParams, MinimumThreads, kMemberKindUInt32),
    OXA_PLAIN(ThreadPoolParams, MaximumThreads, kMemberKindUInt32),
    OXA_PLAIN(ThreadPoolParams, DefaultThreadPriority, kMemberKindUInt32),
    OXA_PLAIN(ThreadPoolParams, AllowTerminating, kMemberKindBool),
    OXA_PLAIN(ThreadPoolParams, TerminateTimeout, kMemberKindUInt32),
    OXA_PLAIN(ThreadPoolParams, YieldTimeout, kMemberKindUInt32),
    OXA_PLAIN(ThreadPoolParams, TasksQueueMaxLen, kMemberKindUInt32),
    OXA_PLAIN(ThreadPoolParams, MaxIdleTimeout, kMemberKindUInt32),
    OXA_END};
// ThreadPoolParams is published only by the thread manager table.
OXA_DESCRIPTOR(ThreadPoolParams, kThreadPoolParamsFields);

const MemberDescriptor kThreadPoolSettingsFields[] = {
    OXA_PLAIN(ThreadPoolSettings, minimumThreads, kMemberKindUInt32),
    OXA_PLAIN(ThreadPoolSettings, maximumThreads, kMemberKindUInt32),
    OXA_PLAIN(ThreadPoolSettings, taskQueueMaxLength, kMemberKindUInt32),
    OXA_PLAIN(ThreadPoolSettings, idleTimeout, kMemberKindUInt32),
    OXA_PLAIN(ThreadPoolSettings, asyncReservation, kMemberKindBool),
    OXA_END};
OXA_DESCRIPTOR(ThreadPoolSettings, kThreadPoolSettingsFields);

const MemberDescriptor kThreadManagerSettingsFields[] = {
    OXA_PLAIN(ThreadManagerSettings, maximumThreads, kMemberKindUInt32),
    OXA_PLAIN(ThreadManagerSettings, idleTimeout, kMemberKindUInt32),
    OXA_END};
OXA_DESCRIPTOR(ThreadManagerSettings, kThreadManagerSettingsFields);

// --- scheduler ---------------------------------------------------------------
const MemberDescriptor kSchedulerSettingsFields[] = {
    OXA_PLAIN(SchedulerSettings, asyncConcurrentSchedulesProcessing, kMemberKindBool),
    OXA_END};
// Single-member record: only the asynchronous processing switch is serialised.
OXA_DESCRIPTOR(SchedulerSettings, kSchedulerSettingsFields);

const MemberDescriptor kScheduleConditionsFields[] = {
    OXA_PLAIN(ScheduleConditions, from, kMemberKindUInt32),
    OXA_PLAIN(ScheduleConditions, duration, kMemberKindUInt32),
    OXA_PLAIN(ScheduleConditions, weekDays, kMemberKindUInt8),
    OXA_PLAIN(ScheduleConditions, monthDays, kMemberKindUInt32),
    OXA_PLAIN(ScheduleConditions, scheduleFrom, kMemberKindTimeStamp),
    OXA_PLAIN(ScheduleConditions, scheduleTo, kMemberKindTimeStamp),
    OXA_END};
// scheduleFrom and scheduleTo use the timestamp kind, while from and duration are plain 32-bit
// values.
OXA_DESCRIPTOR(ScheduleConditions, kScheduleConditionsFields);

// --- schedules ---------------------------------------------------------------
// The schedule records are polymorphic; GCC lays them out like plain
// structs after the dispatch pointer and offsetof gives the real offsets.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

const SerObjDescriptor* const g_schedule_conditions_cell = &g_ScheduleConditions.descriptor;
// Declared extern here because the cells below need the descriptors' addresses before their
// definitions further down.
extern StaticDescriptor<ScheduleBase> g_ScheduleBase;
const SerObjDescriptor* const g_schedule_base_cell = &g_ScheduleBase.descriptor;
extern StaticDescriptor<ScheduleDescriptor> g_ScheduleDescriptor;
const SerObjDescriptor* const g_schedule_descriptor_cell = &g_ScheduleDescriptor.descriptor;

// The ScheduleBase block is flagged as an inlined base, while the other two embed a whole record
// by value.
const ExtensionBlock kConditionsExtension = {
    2, 0, kMemberFlagsRecordByValue, 0, sizeof(ScheduleConditions), nullptr, &g_schedule_conditions_cell, nullptr};
const ExtensionBlock kScheduleBaseExtension = {
    2, 0, kMemberFlagsInlinedBase, 0, sizeof(ScheduleBase), nullptr, &g_schedule_base_cell, nullptr};
const ExtensionBlock kScheduleDescriptorExtension = {
    2, 0, kMemberFlagsRecordByValue, 0, sizeof(ScheduleDescriptor), nullptr, &g_schedule_descriptor_cell, nullptr};

// Placed first in each derived schedule's field list, at offset 0 with size 0, so the ScheduleBase
// members are read through kScheduleBaseExtension before the derived ones.
#define OXA_BASE_ENTRY \
  MemberDescriptor { ScheduleBase::kTypeId, nullptr, kMemberFlagsInlinedBase, 0, 0, nullptr, nullptr, &kScheduleBaseExtension, 0 }

const MemberDescriptor kScheduleBaseFields[] = {
    OXA_PLAIN(ScheduleBase, flags, kMemberKindUInt32),
    OXA_PLAIN(ScheduleBase, executionCount, kMemberKindUInt32),
    OXA_PLAIN(ScheduleBase, postponeTime, kMemberKindUInt32),
    {ScheduleConditions::kTypeId, "conditions", kMemberFlagsRecordByValue, offsetof(ScheduleBase, conditions), 0,
     nullptr, nullptr, &kConditionsExtension, 0},
    OXA_PLAIN(ScheduleBase, timeType, kMemberKindUInt32),
    OXA_END};
// Defines the object declared extern above, with the same id, name and fields that OXA_DESCRIPTOR
// would give.
StaticDescriptor<ScheduleBase> g_ScheduleBase{ScheduleBase::kTypeId, "ScheduleBase", kScheduleBaseFields};

const MemberDescriptor kSecondsScheduleFields[] = {
    OXA_BASE_ENTRY, OXA_PLAIN(SecondsSchedule, periodInSeconds, kMemberKindUInt32), OXA_END};
OXA_DESCRIPTOR(SecondsSchedule, kSecondsScheduleFields);

const MemberDescriptor kDailyScheduleFields[] = {
    OXA_BASE_ENTRY, OXA_PLAIN(DailySchedule, periodInDays, kMemberKindUInt32),
    OXA_PLAIN(DailySchedule, timeOfDay, kMemberKindUInt32), OXA_END};
OXA_DESCRIPTOR(DailySchedule, kDailyScheduleFields);

const MemberDescriptor kWeeklyScheduleFields[] = {
    OXA_BASE_ENTRY, OXA_PLAIN(WeeklySchedule, weekDays, kMemberKindUInt8),
    OXA_PLAIN(WeeklySchedule, timeOfDay, kMemberKindUInt32), OXA_END};
OXA_DESCRIPTOR(WeeklySchedule, kWeeklyScheduleFields);

const MemberDescriptor kMonthlyScheduleFields[] = {
    OXA_BASE_ENTRY, OXA_PLAIN(MonthlySchedule, monthDays, kMemberKindUInt32),
    OXA_PLAIN(MonthlySchedule, timeOfDay, kMemberKindUInt32), OXA_END};
OXA_DESCRIPTOR(MonthlySchedule, kMonthlyScheduleFields);

const MemberDescriptor kExactTimeScheduleFields[] = {
    OXA_BASE_ENTRY, OXA_PLAIN(ExactTimeSchedule, exactTime, kMemberKindTimeStamp), OXA_END};
OXA_DESCRIPTOR(ExactTimeSchedule, kExactTimeScheduleFields);

const MemberDescriptor kOnStartScheduleFields[] = {
    OXA_BASE_ENTRY, OXA_PLAIN(OnStartSchedule, delayInSeconds, kMemberKindUInt32), OXA_END};
OXA_DESCRIPTOR(OnStartSchedule, kOnStartScheduleFields);

// Sized for the 16 bytes of scheduleReceiverId.
SerVectorHelperImpl<16> g_byte_array16_helper;

// schedule is stored as a pointer of sizeof(anyptr_t) and carries ScheduleBase's id with no
// extension block, unlike the by-value members elsewhere.
const MemberDescriptor kScheduleDescriptorFields[] = {
    {kMemberKindUInt8, "scheduleReceiverId", kMemberFlagsByteRange, offsetof(ScheduleDescriptor, scheduleReceiverId),
     16, nullptr, nullptr, &g_byte_array16_helper, 0},
    OXA_PLAIN(ScheduleDescriptor, scheduleId, kMemberKindUInt32),
    {ScheduleBase::kTypeId, "schedule", kMemberFlagsRecordByPointer, offsetof(ScheduleDescriptor, schedule),
     sizeof(anyptr_t), nullptr, nullptr, nullptr, 0},
    OXA_END};
StaticDescriptor<ScheduleDescriptor> g_ScheduleDescriptor{ScheduleDescriptor::kTypeId, "ScheduleDescriptor",
                                                           kScheduleDescriptorFields};

// ScheduleEntry embeds a whole ScheduleDescriptor by value through kScheduleDescriptorExtension,
// which is why that descriptor's cell was declared early.
const MemberDescriptor kScheduleEntryFields[] = {
    {ScheduleDescriptor::kTypeId, "schedule", kMemberFlagsRecordByValue, offsetof(ScheduleEntry, schedule), 0,
     nullptr, nullptr, &kScheduleDescriptorExtension, 0},
    OXA_PLAIN(ScheduleEntry, lastDeliveryTimeForStorage, kMemberKindTimeStamp),
    OXA_PLAIN(ScheduleEntry, isDisabled, kMemberKindBool),
    OXA_END};
OXA_DESCRIPTOR(ScheduleEntry, kScheduleEntryFields);

#pragma GCC diagnostic pop

// Depends on every descriptor variable being named g_ plus the type name.
#define OXA_ENTRY(T) \
  TypeDescriptorTableEntry { T::kTypeId, &g_##T.descriptor }

// Namespace tables in their fixed order.
const TypeDescriptorTableEntry kOxaServicesEntries[] = {
    OXA_ENTRY(ipv4_t),               OXA_ENTRY(ipv6_t),                OXA_ENTRY(ip_t),
    OXA_ENTRY(ipv4_endpoint_t),      OXA_ENTRY(ipv6_endpoint_t),       OXA_ENTRY(ip_endpoint_t),
    OXA_ENTRY(ipv4_network_t),       OXA_ENTRY(ipv6_network_t),        OXA_ENTRY(ip_network_t),
    OXA_ENTRY(mac48_address_t),      OXA_ENTRY(mac64_address_t),       OXA_ENTRY(ScheduleConditions),
    OXA_ENTRY(ScheduleBase),         OXA_ENTRY(DailySchedule),         OXA_ENTRY(ExactTimeSchedule),
    OXA_ENTRY(MonthlySchedule),      OXA_ENTRY(OnStartSchedule),       OXA_ENTRY(SecondsSchedule),
    OXA_ENTRY(WeeklySchedule),       OXA_ENTRY(ScheduleDescriptor),    OXA_ENTRY(ScheduleEntry),
    OXA_ENTRY(SchedulerSettings),    OXA_ENTRY(ThreadManagerSettings), OXA_ENTRY(ThreadPoolSettings),
    OXA_ENTRY(MemoryCacheSettings2), OXA_ENTRY(MemoryCacheSettings3),
};

// One type may appear in several tables. ThreadPoolSettings is also in the services table, and
// both refer to the same g_ThreadPoolSettings descriptor.
const TypeDescriptorTableEntry kThreadManagerEntries[] = {
    OXA_ENTRY(ThreadPoolSettings),
    OXA_ENTRY(ThreadManagerSettings),
    OXA_ENTRY(ThreadPoolParams),
};

// Besides the scheduler types, this table also publishes the three disk records.
const TypeDescriptorTableEntry kSchedulerEntries[] = {
    OXA_ENTRY(ScheduleConditions),   OXA_ENTRY(ScheduleBase),          OXA_ENTRY(DailySchedule),
    OXA_ENTRY(ExactTimeSchedule),    OXA_ENTRY(MonthlySchedule),       OXA_ENTRY(OnStartSchedule),
    OXA_ENTRY(SecondsSchedule),      OXA_ENTRY(WeeklySchedule),        OXA_ENTRY(ScheduleDescriptor),
    OXA_ENTRY(ScheduleEntry),        OXA_ENTRY(SchedulerSettings),     OXA_ENTRY(PhysicalDiskGeometry),
    OXA_ENTRY(DiskPartitionLocation), OXA_ENTRY(LogicalDriveInfo),
};

// Published by no namespace table but found by FindSystemDescriptor.
const TypeDescriptorTableEntry kUnlistedEntries[] = {
    OXA_ENTRY(mac48_value_type),
    OXA_ENTRY(mac64_value_type),
};

// The count is deduced from the array size, so adding an entry to a table updates its count
// without further edits.
template <size_t N>
constexpr TypeDescriptorTable MakeTable(const TypeDescriptorTableEntry (&entries)[N]) {
  return TypeDescriptorTable{entries, static_cast<uint32_t>(N)};
}

const TypeDescriptorTable kOxaServicesTable = MakeTable(kOxaServicesEntries);
const TypeDescriptorTable kThreadManagerTable = MakeTable(kThreadManagerEntries);
const TypeDescriptorTable kSchedulerTable = MakeTable(kSchedulerEntries);
const TypeDescriptorTable kUnlistedTable = MakeTable(kUnlistedEntries);

}  // namespace

// Each accessor returns a reference to a constant-initialised table, which is valid at any time,
// even before dynamic initialisation.
const TypeDescriptorTable& OxaServicesDescriptorTable() noexcept { return kOxaServicesTable; }
const TypeDescriptorTable& ThreadManagerDescriptorTable() noexcept { return kThreadManagerTable; }
const TypeDescriptorTable& SchedulerDescriptorTable() noexcept { return kSchedulerTable; }

// Searches the services, thread manager, scheduler and unlisted tables in that order, linearly,
// and returns the first match or nullptr. Types listed in several tables share one descriptor, so
// the order does not change the answer. A miss costs 26 + 3 + 14 + 2 = 45 comparisons. The MAC
// value types are reachable only through this function.
const SerObjDescriptor* FindSystemDescriptor(type_id_t id) noexcept {
  for (const TypeDescriptorTable* table :
       {&kOxaServicesTable, &kThreadManagerTable, &kSchedulerTable, &kUnlistedTable}) {
    for (uint32_t i = 0; i < table->count; ++i) {
      if (table->entries[i].id == id) return table->entries[i].descriptor;
    }
  }
  return nullptr;
}

}  // namespace oxa

#undef OXA_PLAIN
#undef OXA_END
#undef OXA_DESCRIPTOR
#undef OXA_IP_DESCRIPTOR
#undef OXA_BASE_ENTRY
#undef OXA_ENTRY
