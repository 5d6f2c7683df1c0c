// Static descriptors of the task layer's records. Field kinds: 15 byte
// (with 0x2000 a byte vector, with 0x4000 a fixed block), 17 16-bit, 18
// 32-bit, 33 narrow string, 38 bool, 39 time stamp, 64 UTF-16 string; a
// record type id with 0x10000 an embedded record, with 0x12000 a vector of
// records, with 0x40000 an inlined base.
#include "updater/tasks/record_descriptors.h"

#include <cstddef>

#include "oxa/metainfo/metainfo_registry.h"
#include "updater/tasks/callback_helpers.h"
#include "updater/tasks/categories.h"
#include "updater/tasks/error_statistics.h"
#include "updater/tasks/rollback_files.h"
#include "updater/tasks/settings.h"

namespace updater {
namespace {

using oxa::MemberDescriptor;
using oxa::SerObjDescriptor;
using oxa::types::string_t;

constexpr uint32_t kByte = 15;
constexpr uint32_t kUInt16 = 17;
constexpr uint32_t kInt32 = 18;
constexpr uint32_t kNarrow = 33;
constexpr uint32_t kBool = 38;
constexpr uint32_t kTime = 39;
constexpr uint32_t kWide = 64;
constexpr uint32_t kVector = 0x2000;
constexpr uint32_t kFixedBlock = 0x4000;
constexpr uint32_t kEmbedded = 0x10000;
constexpr uint32_t kRecordVector = 0x12000;
constexpr uint32_t kInlinedBase = 0x40000;

// Where the Base part of a Derived value starts.
template <class Derived, class Base>
uint32_t BaseOffset() {
  // The probe is a default-constructed Derived created on the first call, so each type used here
  // must be default-constructible. The offset is the distance from the start of the object to its
  // Base subobject.
  static const Derived probe{};
  return static_cast<uint32_t>(reinterpret_cast<const char*>(static_cast<const Base*>(&probe)) -
                               reinterpret_cast<const char*>(&probe));
}

// These helpers give the serializer element access for vector fields; a descriptor refers to them
// through its helper pointer.
oxa::SerVectorHelperForVector<u16string_t> g_wideVector;
oxa::SerVectorHelperForVector<SandboxEnvironmentVar> g_environmentVector;
oxa::SerVectorHelperForVector<RollbackFileInfo> g_rollbackFileVector;
oxa::SerVectorHelperForVector<facade::RsaKey> g_rsaKeyVector;
oxa::SerVectorHelperForVector<string_t> g_narrowVector;
oxa::SerVectorHelperForVector<UpdatableCategory> g_categoryVector;
oxa::SerVectorHelperForVector<wqt::stat::ServerInfo> g_serverVector;
oxa::SerVectorHelperForVector<wqt::stat::UpdateErrorStatistics::ErrorInfo> g_errorVector;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

// The member name is stringized, and its offset and size come from offsetof and sizeof on the
// record type. offsetof on non-standard-layout types is why the warning is silenced around these
// tables.
#define FIELD(T, member, kind, flags, helper)                                 \
  MemberDescriptor {                                                          \
    kind, #member, flags, static_cast<uint32_t>(offsetof(T, member)),         \
        static_cast<uint32_t>(sizeof(T::member)), nullptr, nullptr, helper, 0 \
  }
#define PLAIN(T, member, kind) FIELD(T, member, kind, 0, nullptr)
// Describes a base class as a member with no name, inlined at its offset and identified by the
// base's own type id.
#define BASE(T, B)                                                                                 \
  MemberDescriptor {                                                                               \
    B::kTypeId, nullptr, kInlinedBase, BaseOffset<T, B>(), sizeof(B), nullptr, nullptr, nullptr, 0 \
  }
// Each field list must end with this entry, which carries the end flag.
#define END \
  MemberDescriptor { 0, nullptr, oxa::kMemberFlagsEnd, 0, 0, nullptr, nullptr, nullptr, 0 }
// Defines a per-type helper object and a descriptor that joins the type id, registry name, size
// and field list.
#define DESCRIPTOR(var, T, name, fields)        \
  oxa::SerObjDescriptorImpl<T> g_##var##Helper; \
  const SerObjDescriptor var { T::kTypeId, name, sizeof(T), fields, &g_##var##Helper }

// Settings.
const MemberDescriptor kTaskSettingsBaseFields[] = {PLAIN(TaskSettingsBase, productSet, kWide),
                                                    PLAIN(TaskSettingsBase, lowPriority, kBool),
                                                    PLAIN(TaskSettingsBase, useStorageHash, kBool),
                                                    PLAIN(TaskSettingsBase, matcherOption1, kBool),
                                                    PLAIN(TaskSettingsBase, matcherOption2, kBool),
                                                    PLAIN(TaskSettingsBase, coreOption, kBool),
                                                    END};
DESCRIPTOR(kTaskSettingsBase, TaskSettingsBase, "updater::TaskSettingsBase",
           kTaskSettingsBaseFields);

const MemberDescriptor kUpdateSettingsFields[] = {
    BASE(UpdateSettings, TaskSettingsBase),
    FIELD(UpdateSettings, components, kWide, kVector, &g_wideVector),
    PLAIN(UpdateSettings, extraOption, kBool), END};
DESCRIPTOR(kUpdateSettings, UpdateSettings, "updater::UpdateSettings", kUpdateSettingsFields);

const MemberDescriptor kExtendedFields[] = {
    PLAIN(ExtendedTaskSettings, indexLocalPath, kWide),
    PLAIN(ExtendedTaskSettings, clearTempOnSuccess, kBool),
    PLAIN(ExtendedTaskSettings, specialUpdatableCategoriesInfoProvider, kInt32),
    PLAIN(ExtendedTaskSettings, allowEveryoneReadTempFiles, kBool), END};
DESCRIPTOR(kExtended, ExtendedTaskSettings, "updater::ExtendedTaskSettings", kExtendedFields);

const MemberDescriptor kSelfUpdateFields[] = {BASE(SelfUpdateSettings, TaskSettingsBase), END};
DESCRIPTOR(kSelfUpdate, SelfUpdateSettings, "updater::SelfUpdateSettings", kSelfUpdateFields);

const MemberDescriptor kVerificationFields[] = {
    PLAIN(VerificationSettingsBase, verificationType, kInt32), END};
DESCRIPTOR(kVerification, VerificationSettingsBase, "VerificationSettingsBase",
           kVerificationFields);

const MemberDescriptor kEnvironmentFields[] = {PLAIN(SandboxEnvironmentVar, name, kWide),
                                               PLAIN(SandboxEnvironmentVar, value, kWide), END};
DESCRIPTOR(kEnvironment, SandboxEnvironmentVar, "updater::SandboxEnvironmentVar",
           kEnvironmentFields);

const MemberDescriptor kSandboxVerifierFields[] = {
    BASE(SandboxVerifierSettings, TaskSettingsBase),
    BASE(SandboxVerifierSettings, VerificationSettingsBase),
    PLAIN(SandboxVerifierSettings, indexRelativePathOnSource, kWide),
    PLAIN(SandboxVerifierSettings, indexLocalPath, kWide),
    FIELD(SandboxVerifierSettings, environmentVars, SandboxEnvironmentVar::kTypeId, kRecordVector,
          &g_environmentVector),
    END};
DESCRIPTOR(kSandboxVerifier, SandboxVerifierSettings, "updater::SandboxVerifierSettings",
           kSandboxVerifierFields);

const MemberDescriptor kSandboxSubtaskFields[] = {
    BASE(SandboxSubtaskSettings, UpdateSettings),
    FIELD(SandboxSubtaskSettings, environmentVars, SandboxEnvironmentVar::kTypeId, kRecordVector,
          &g_environmentVector),
    END};
DESCRIPTOR(kSandboxSubtask, SandboxSubtaskSettings, "updater::SandboxSubtaskSettings",
           kSandboxSubtaskFields);

const MemberDescriptor kSandboxFields[] = {
    PLAIN(SandboxSettings, indexRelativePathOnSource, kWide),
    PLAIN(SandboxSettings, indexLocalPath, kWide),
    FIELD(SandboxSettings, enumerateSettings, SandboxSubtaskSettings::kTypeId, kEmbedded, nullptr),
    FIELD(SandboxSettings, updateSettings, SandboxSubtaskSettings::kTypeId, kEmbedded, nullptr),
    END};
DESCRIPTOR(kSandbox, SandboxSettings, "updater::SandboxSettings", kSandboxFields);

const MemberDescriptor kRetranslationVerifierFields[] = {
    BASE(RetranslationVerifierSettings, TaskSettingsBase),
    BASE(RetranslationVerifierSettings, VerificationSettingsBase),
    PLAIN(RetranslationVerifierSettings, retranslationPath, kWide), END};
DESCRIPTOR(kRetranslationVerifier, RetranslationVerifierSettings,
           "updater::RetranslationVerifierSettings", kRetranslationVerifierFields);

const MemberDescriptor kRetranslationFields[] = {
    BASE(RetranslationSettings, UpdateSettings),
    PLAIN(RetranslationSettings, retranslationPath, kWide),
    PLAIN(RetranslationSettings, retranslateDiffs, kBool),
    PLAIN(RetranslationSettings, diffChainLengthLimit, kInt32),
    PLAIN(RetranslationSettings, diffAgeLimit, kInt32),
    PLAIN(RetranslationSettings, diffNetworkPenalty, kInt32),
    END};
DESCRIPTOR(kRetranslation, RetranslationSettings, "updater::RetranslationSettings",
           kRetranslationFields);

const MemberDescriptor kBasesVerifierFields[] = {
    BASE(BasesVerifierSettings, TaskSettingsBase),
    BASE(BasesVerifierSettings, VerificationSettingsBase), END};
DESCRIPTOR(kBasesVerifier, BasesVerifierSettings, "BasesVerifierSettings", kBasesVerifierFields);

const MemberDescriptor kCommandsFields[] = {
    FIELD(VerifiedFileCustomActionCommands, commandNames, kWide, kVector, &g_wideVector), END};
DESCRIPTOR(kCommands, VerifiedFileCustomActionCommands, "VerifiedFileCustomActionCommands",
           kCommandsFields);

const MemberDescriptor kRecoveryFields[] = {BASE(RecoverySettings, UpdateSettings), END};
DESCRIPTOR(kRecovery, RecoverySettings, "RecoverySettings", kRecoveryFields);

const MemberDescriptor kRollbackSettingsFields[] = {BASE(RollbackSettings, UpdateSettings), END};
DESCRIPTOR(kRollbackSettings, RollbackSettings, "RollbackSettings", kRollbackSettingsFields);

// Rollback, recovery and key lists.
const MemberDescriptor kRollbackFileFields[] = {
    PLAIN(RollbackFileInfo, filename, kWide),
    PLAIN(RollbackFileInfo, relativeURLPath, kWide),
    PLAIN(RollbackFileInfo, localPath, kWide),
    FIELD(RollbackFileInfo, md5, kByte, kFixedBlock, nullptr),
    FIELD(RollbackFileInfo, components, kWide, kVector, &g_wideVector),
    PLAIN(RollbackFileInfo, type, kInt32),
    PLAIN(RollbackFileInfo, replaceMode, kInt32),
    PLAIN(RollbackFileInfo, updateDate, kWide),
    PLAIN(RollbackFileInfo, changeStatus, kInt32),
    PLAIN(RollbackFileInfo, isCatalogFile, kBool),
    END};
// The rollback file list in RollbackInfo below serializes its elements through this descriptor.
DESCRIPTOR(kRollbackFile, RollbackFileInfo, "RollbackFileInfo", kRollbackFileFields);

const MemberDescriptor kRollbackInfoFields[] = {
    PLAIN(RollbackInfo, basesDate, kTime),
    FIELD(RollbackInfo, files, RollbackFileInfo::kTypeId, kRecordVector, &g_rollbackFileVector),
    END};
DESCRIPTOR(kRollbackInfo, RollbackInfo, "RollbackInfo", kRollbackInfoFields);

// The number is a single byte, while the key is a byte vector with no helper.
const MemberDescriptor kRsaKeyFields[] = {PLAIN(facade::RsaKey, number, kByte),
                                          FIELD(facade::RsaKey, key, kByte, kVector, nullptr), END};
DESCRIPTOR(kRsaKey, facade::RsaKey, "RsaKey", kRsaKeyFields);

const MemberDescriptor kRsaKeyListFields[] = {
    FIELD(facade::RsaKeyList, rsaKeys, facade::RsaKey::kTypeId, kRecordVector, &g_rsaKeyVector),
    END};
DESCRIPTOR(kRsaKeyList, facade::RsaKeyList, "RsaKeyList", kRsaKeyListFields);

const MemberDescriptor kCategoryFields[] = {
    PLAIN(UpdatableCategory, name, kNarrow),
    FIELD(UpdatableCategory, components, kNarrow, kVector, &g_narrowVector),
    PLAIN(UpdatableCategory, storeType, kInt32), PLAIN(UpdatableCategory, storePath, kWide), END};
DESCRIPTOR(kCategory, UpdatableCategory, "UpdatableCategory", kCategoryFields);

const MemberDescriptor kCategoriesForTracingFields[] = {
    FIELD(CategoriesForTracing, categoriesInfo, UpdatableCategory::kTypeId, kRecordVector,
          &g_categoryVector),
    END};
DESCRIPTOR(kCategoriesForTracing, CategoriesForTracing, "updater.CategoriesForTracing",
           kCategoriesForTracingFields);

// Statistics.
using wqt::stat::ServerInfo;
using wqt::stat::UpdateErrorStatistics;
using wqt::stat::UpdateQualityStat;
using wqt::stat::UpdateQualityStatProto;
using ErrorInfo = wqt::stat::UpdateErrorStatistics::ErrorInfo;

const MemberDescriptor kServerInfoFields[] = {
    PLAIN(ServerInfo, serverAddr, kNarrow),   PLAIN(ServerInfo, numDownloadedFiles, kUInt16),
    PLAIN(ServerInfo, bytesReceived, kInt32), PLAIN(ServerInfo, avgDownloadSpeed, kInt32),
    PLAIN(ServerInfo, errorCode, kInt32),     END};
DESCRIPTOR(kServerInfo, ServerInfo, "ServerInfo", kServerInfoFields);

const MemberDescriptor kQualityFields[] = {
    FIELD(UpdateQualityStat, sources, ServerInfo::kTypeId, kRecordVector, &g_serverVector),
    FIELD(UpdateQualityStat, region, kByte, kFixedBlock, nullptr), END};
DESCRIPTOR(kQuality, UpdateQualityStat, "UpdateQualityStat", kQualityFields);

const MemberDescriptor kQualityProtoFields[] = {
    FIELD(UpdateQualityStatProto, sources, ServerInfo::kTypeId, kRecordVector, &g_serverVector),
    END};
DESCRIPTOR(kQualityProto, UpdateQualityStatProto, "UpdateQualityStatProto", kQualityProtoFields);

const MemberDescriptor kErrorInfoFields[] = {PLAIN(ErrorInfo, errorCategory, kByte),
                                             PLAIN(ErrorInfo, componentId, kNarrow),
                                             PLAIN(ErrorInfo, indexTimestampNew, kNarrow),
                                             PLAIN(ErrorInfo, componentTimestampOld, kNarrow),
                                             PLAIN(ErrorInfo, componentTimestampNew, kNarrow),
                                             PLAIN(ErrorInfo, errorCode, kInt32),
                                             END};
DESCRIPTOR(kErrorInfo, ErrorInfo, "UpdateErrorStatisticsErrorInfo", kErrorInfoFields);

const MemberDescriptor kErrorStatisticsFields[] = {
    PLAIN(UpdateErrorStatistics, indexTimestampOld, kNarrow),
    FIELD(UpdateErrorStatistics, errors, ErrorInfo::kTypeId, kRecordVector, &g_errorVector), END};
DESCRIPTOR(kErrorStatistics, UpdateErrorStatistics, "UpdateErrorStatistics",
           kErrorStatisticsFields);

#pragma GCC diagnostic pop

// Every descriptor defined above appears here once. Both lookup and registration walk this list in
// order.
const SerObjDescriptor* const kAll[] = {
    &kTaskSettingsBase, &kUpdateSettings,
    &kExtended,         &kSelfUpdate,
    &kVerification,     &kEnvironment,
    &kSandboxVerifier,  &kSandboxSubtask,
    &kSandbox,          &kRetranslationVerifier,
    &kRetranslation,    &kBasesVerifier,
    &kCommands,         &kRecovery,
    &kRollbackSettings, &kRollbackFile,
    &kRollbackInfo,     &kRsaKey,
    &kRsaKeyList,       &kServerInfo,
    &kCategory,         &kCategoriesForTracing,
    &kQuality,          &kQualityProto,
    &kErrorInfo,        &kErrorStatistics,
};

}  // namespace

const oxa::SerObjDescriptor* FindTaskRecordDescriptor(oxa::type_id_t id) noexcept {
  // A linear search that returns the first matching descriptor, or null when no descriptor has
  // that type id.
  for (const SerObjDescriptor* descriptor : kAll)
    if (descriptor->type_id == id) return descriptor;
  return nullptr;
}

oxa::result_t RegisterTaskRecordDescriptors(oxa::IServiceLocator* locator) noexcept {
  if (locator == nullptr) return oxa::kErrInvalidArgument;
  oxa::intrusive_ptr<oxa::IStructMetaInfoRegistry> registry;
  // Registration needs the metainfo registry from the locator; if it cannot be obtained, nothing
  // is registered and that failure is returned.
  oxa::result_t r = locator->GetInterface(oxa::IStructMetaInfoRegistry::kIid, 0, registry.Ref());
  if (oxa::Failed(r)) return r;
  for (const SerObjDescriptor* descriptor : kAll) {
    r = registry->Register(descriptor);
    // An already registered descriptor counts as success, so repeated calls succeed. Any other
    // failure stops the loop, and the descriptors registered before it stay registered.
    if (oxa::Failed(r) && r != oxa::kErrFound) return r;
  }
  return oxa::kOk;
}

}  // namespace updater

#undef FIELD
#undef PLAIN
#undef BASE
#undef END
#undef DESCRIPTOR
