/*
 * Describes FileInfo and UpdateInfo to the framework's serialization as static member tables,
 * built from each field's offset and size, with a helper per type. It also registers both
 * descriptors in a locator's meta-info registry.
 */
#include "zemsdk/updater/update_info.h"

#include <cstddef>

#include "oxa/metainfo/metainfo_registry.h"

namespace updater {
namespace {

using oxa::MemberDescriptor;

constexpr uint32_t kInt32 = 18;
constexpr uint32_t kTime = 39;
constexpr uint32_t kWide = 64;
constexpr uint32_t kRecordVector = 0x12000;

// Stringifies the member name and takes its offset and size from the struct, so the table follows
// any reordering or resizing of the fields.
#define FIELD(T, member, kind, flags, helper)                                 \
  MemberDescriptor {                                                          \
    kind, #member, flags, static_cast<uint32_t>(offsetof(T, member)),         \
        static_cast<uint32_t>(sizeof(T::member)), nullptr, nullptr, helper, 0 \
  }
// The kMemberFlagsEnd entry terminates each table; the tables carry no length of their own.
#define END \
  MemberDescriptor { 0, nullptr, oxa::kMemberFlagsEnd, 0, 0, nullptr, nullptr, nullptr, 0 }

oxa::SerVectorHelperForVector<FileInfo> g_fileVector;
oxa::SerObjDescriptorImpl<FileInfo> g_fileHelper;
oxa::SerObjDescriptorImpl<UpdateInfo> g_updateHelper;

const MemberDescriptor kFileFields[] = {FIELD(FileInfo, filename, kWide, 0, nullptr),
                                        FIELD(FileInfo, path, kWide, 0, nullptr),
                                        FIELD(FileInfo, status, kInt32, 0, nullptr),
                                        FIELD(FileInfo, apply_reaction, kWide, 0, nullptr),
                                        FIELD(FileInfo, apply_period, kTime, 0, nullptr),
                                        FIELD(FileInfo, file_type, kInt32, 0, nullptr),
                                        FIELD(FileInfo, fix_name, kWide, 0, nullptr),
                                        END};
const oxa::SerObjDescriptor kFile{FileInfo::kTypeId, "FileInfo", sizeof(FileInfo), kFileFields,
                                  &g_fileHelper};

// `files` names its element type by FileInfo::kTypeId, with the vector flags and g_fileVector as
// helper. RegisterUpdateInfoDescriptors registers kFile before kUpdate.
const MemberDescriptor kUpdateFields[] = {
    FIELD(UpdateInfo, files, FileInfo::kTypeId, kRecordVector, &g_fileVector),
    FIELD(UpdateInfo, component, kWide, 0, nullptr),
    FIELD(UpdateInfo, release_date, kTime, 0, nullptr), END};

#undef END
#undef FIELD

const oxa::SerObjDescriptor kUpdate{UpdateInfo::kTypeId, "UpdateInfo", sizeof(UpdateInfo),
                                    kUpdateFields, &g_updateHelper};

}  // namespace

const oxa::SerObjDescriptor* UpdateInfoDescriptor() noexcept { return &kUpdate; }
const oxa::SerObjDescriptor* FileInfoDescriptor() noexcept { return &kFile; }

// A null locator gives kErrInvalidArgument, and a failed registry lookup returns its code.
// kErrFound counts as success, so registering twice works. Any other failure stops the loop at
// once; if kUpdate fails, kFile stays registered.
oxa::result_t RegisterUpdateInfoDescriptors(oxa::IServiceLocator* locator) noexcept {
  if (locator == nullptr) return oxa::kErrInvalidArgument;
  oxa::intrusive_ptr<oxa::IStructMetaInfoRegistry> registry;
  oxa::result_t r = locator->GetInterface(oxa::IStructMetaInfoRegistry::kIid, 0, registry.Ref());
  if (oxa::Failed(r)) return r;
  for (const oxa::SerObjDescriptor* descriptor : {&kFile, &kUpdate}) {
    r = registry->Register(descriptor);
    if (oxa::Failed(r) && r != oxa::kErrFound) return r;
  }
  return oxa::kOk;
}

}  // namespace updater
