// The update task and the recovery task: each Update builds the run's
// callback chain, log and signature-checker factory, runs the updater core
// once on the calling thread, publishes the core's code and answers it
// mapped to a framework code.
//
// A task is adjusted (locator and settings overlap, tuning, tweaking) before
// Update and never concurrently with it; Update may be called again and
// builds everything anew. Reference counts are atomic.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/types/string.h"
#include "updater/tasks/settings.h"
#include "zemsdk/updater/update_info.h"

namespace updater {

class IUpdateTask : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x0484DE90u;
  // The run's framework code; the observer (may be null) is the task
  // observer of the callback chain.
  [[nodiscard]] virtual oxa::result_t Update(oxa::IObject* observer) = 0;

 protected:
  ~IUpdateTask() = default;
};

// The core's own code of the last finished run.
class ICoreResultCodeProvider : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xBCAB2C30u;
  // kErrInvalidArgument for a null out; kErrUnexpected before any run.
  [[nodiscard]] virtual oxa::result_t GetCoreResultCode(int32_t* code) = 0;

 protected:
  ~ICoreResultCodeProvider() = default;
};

// Offered by an observer that wants the core's code and its text.
class ICoreResultCodeObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xB5001B4Bu;
  [[nodiscard]] virtual oxa::result_t OnCoreResult(int32_t code,
                                                   const oxa::types::u16string_t& text) = 0;

 protected:
  ~ICoreResultCodeObserver() = default;
};

class IServiceLocatorOverlaper : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x049CAB75u;
  // Null goes back to the creation locator.
  [[nodiscard]] virtual oxa::result_t OverlapServiceLocator(oxa::IServiceLocator* locator) = 0;

 protected:
  ~IServiceLocatorOverlaper() = default;
};

class IUpdaterConfigTuner : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xCD43BB6Eu;
  // Low half: the callbacks' flags; high half: their extra value.
  [[nodiscard]] virtual oxa::result_t TuneConfig(uint64_t value) = 0;

 protected:
  ~IUpdaterConfigTuner() = default;
};

class ITaskSettingsTweaker : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x11769B59u;
  [[nodiscard]] virtual oxa::result_t Tweak(const ExtendedTaskSettings& settings) = 0;
  [[nodiscard]] virtual oxa::result_t GetTweaked(ExtendedTaskSettings* out) = 0;

 protected:
  ~ITaskSettingsTweaker() = default;
};

// The same operations under the id of the newer face.
class ITaskSettingsTweaker2 : public ITaskSettingsTweaker {
 public:
  static constexpr oxa::iid_t kIid = 0x78FA75CFu;

 protected:
  ~ITaskSettingsTweaker2() = default;
};

// Replaces single updater settings of a task between creation and Update:
// the sources, the primary index path and the signature type.
class ISettingsOverlapper : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x12199FD5u;
  [[nodiscard]] virtual oxa::result_t OverlapField(
      const std::vector<UpdaterSettings::Source>& sources) = 0;
  [[nodiscard]] virtual oxa::result_t OverlapField(const u16string_t& primaryIndexPath) = 0;
  [[nodiscard]] virtual oxa::result_t OverlapField(uint32_t signatureType) = 0;

 protected:
  ~ISettingsOverlapper() = default;
};

class ISettingsOverlapper2 : public ISettingsOverlapper {
 public:
  static constexpr oxa::iid_t kIid = 0x90852165u;

 protected:
  ~ISettingsOverlapper2() = default;
};

// A task that checks the files already present.
class IVerificationTask : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x94E97198u;
  // kErrUnexpected for a verification type above 2.
  [[nodiscard]] virtual oxa::result_t Verify(oxa::IObject* observer) = 0;

 protected:
  ~IVerificationTask() = default;
};

// What a verification asks its observer (each face optional; dates are
// 100 ns ticks since 1601-01-01 UTC).
class IVerificationDateOption : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xF8E78538u;
  // True: report the installed primary index's date, not the newest index
  // date of the verified files.
  [[nodiscard]] virtual oxa::result_t UseLocalDate(bool* out) = 0;

 protected:
  ~IVerificationDateOption() = default;
};

class IVerificationUpdateDateObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x1B705F80u;
  // 1 accepts the date; a negative answer ends the verification with it.
  [[nodiscard]] virtual oxa::result_t OnUpdateDate(int64_t date) = 0;

 protected:
  ~IVerificationUpdateDateObserver() = default;
};

class IVerificationBlackListDateObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xCC821742u;
  [[nodiscard]] virtual oxa::result_t OnBlackListDate(int64_t date) = 0;

 protected:
  ~IVerificationBlackListDateObserver() = default;
};

class IVerificationFilesObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xC9B0F4AAu;
  // One record per verified file, in the core's order.
  [[nodiscard]] virtual oxa::result_t OnVerifiedFiles(const std::vector<FileInfo>& files) = 0;

 protected:
  ~IVerificationFilesObserver() = default;
};

// Asked for every file the verification checked: its record (folder where
// it is installed) and the check's value (0 good, 1 mismatch, 2 missing).
// 1 accepts the file, a negative answer fails the verification with that
// code, anything else leaves the file to the check's own verdict.
class IVerifiedFileObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x5CF7E957u;
  [[nodiscard]] virtual oxa::result_t OnFileChecked(const FileInfo& file, int32_t value) = 0;

 protected:
  ~IVerifiedFileObserver() = default;
};

// The product's look at a file that shares a component with a failed one
// during a verification: 0 lets the component be left out.
struct VerificationFileRecord {
  oxa::types::u16string_t name;
  oxa::types::u16string_t localPath;
  int32_t changeKind = 0;  // 1 modified, 2 added, 3 deleted, else 0
  int32_t recordKind = 2;
};

class IVerificationProductCheck : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x5035B060u;
  [[nodiscard]] virtual oxa::result_t CheckProductFile(const VerificationFileRecord& record) = 0;

 protected:
  ~IVerificationProductCheck() = default;
};

// Where the serializer object stands among a custom-action check's properties.
constexpr uint32_t kVerificationSerializerProperty = 0xB7ED1297u;

// Asked whether a file's custom actions exempt it from the verification: 1
// exempts it (it passes unchecked).
class IVerificationCustomActions : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xB511D436u;
  [[nodiscard]] virtual oxa::result_t CheckCustomActions(
      const FileInfo& file, const std::vector<oxa::types::u16string_t>& categories,
      const std::map<uint32_t, oxa::intrusive_ptr<oxa::IObject>>& properties) = 0;

 protected:
  ~IVerificationCustomActions() = default;
};

// Asked about the number of categories of a checked file that has any: a
// non-zero answer refuses the file.
class IVerificationCategoryCount : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x292ACDB2u;
  [[nodiscard]] virtual oxa::result_t CheckCategoryCount(uint32_t count) = 0;

 protected:
  ~IVerificationCategoryCount() = default;
};

// A checked index file with its dates (100 ns ticks since 1601) and the number
// of its categories; answers as IVerifiedFileObserver.
class IVerifiedIndexObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x0A35F8C6u;
  [[nodiscard]] virtual oxa::result_t OnIndexChecked(const FileInfo& file, int64_t updateDate,
                                                     int64_t blackListDate,
                                                     uint32_t categoryCount) = 0;

 protected:
  ~IVerifiedIndexObserver() = default;
};

// A checked file other than an index, with whether its check failed; asked
// in place of IVerifiedFileObserver when offered.
class IVerifiedFileFlagObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xEF868DB3u;
  [[nodiscard]] virtual oxa::result_t OnFileChecked(const FileInfo& file, bool failed) = 0;

 protected:
  ~IVerifiedFileFlagObserver() = default;
};

// After a file was left to its check's verdict: the file once per category,
// with the category's name and the file's components in it.
class IVerifiedCategoryObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x1C357272u;
  [[nodiscard]] virtual oxa::result_t OnCategoryChecked(
      const FileInfo& file, const oxa::types::u16string_t& category,
      const std::vector<oxa::types::u16string_t>& keys, bool failed) = 0;

 protected:
  ~IVerifiedCategoryObserver() = default;
};

// A new task (one reference in `*out`) or the creation's code.
[[nodiscard]] oxa::result_t CreateUpdateTask(oxa::IServiceLocator* locator,
                                             const UpdaterSettings& settings,
                                             const UpdateSettings& task,
                                             IUpdateTask** out) noexcept;
[[nodiscard]] oxa::result_t CreateRecoveryTask(oxa::IServiceLocator* locator,
                                               const UpdaterSettings& settings,
                                               const RecoverySettings& task,
                                               IUpdateTask** out) noexcept;

// Puts back what the last update replaced (its rollback.dat).
[[nodiscard]] oxa::result_t CreateRollbackTask(oxa::IServiceLocator* locator,
                                               const UpdaterSettings& settings,
                                               const RollbackSettings& task,
                                               IUpdateTask** out) noexcept;

// Further kinds, which no facade offers: a product creates them itself.
[[nodiscard]] oxa::result_t CreateRetranslationTask(oxa::IServiceLocator* locator,
                                                    const UpdaterSettings& settings,
                                                    const RetranslationSettings& task,
                                                    IUpdateTask** out) noexcept;
// An update of a separate sandbox set of bases. With the enumerate
// settings' variables the sandbox's installed set is enumerated first and
// its files copied to where the update's variables place them; then the
// update pass runs.
[[nodiscard]] oxa::result_t CreateSandboxUpdateTask(oxa::IServiceLocator* locator,
                                                    const UpdaterSettings& settings,
                                                    const SandboxSettings& task,
                                                    IUpdateTask** out) noexcept;
// Verification of bases, retranslated bases or a sandbox: the core's
// verification pass over the installed set (verificationType 0 checks
// nothing, 1 the indexes, 2 every file). Verify answers kErrUnexpected for
// a type above 2, 1 when the installed set could not be read or a file
// failed, else what the observer's faces above answer (0 without them, 1
// when the update date was accepted), or a code the file observer gave.
[[nodiscard]] oxa::result_t CreateBasesVerificationTask(oxa::IServiceLocator* locator,
                                                        const UpdaterSettings& settings,
                                                        const BasesVerifierSettings& task,
                                                        IVerificationTask** out) noexcept;
[[nodiscard]] oxa::result_t CreateRetranslationVerificationTask(
    oxa::IServiceLocator* locator, const UpdaterSettings& settings,
    const RetranslationVerifierSettings& task, IVerificationTask** out) noexcept;
[[nodiscard]] oxa::result_t CreateSandboxVerificationTask(oxa::IServiceLocator* locator,
                                                          const UpdaterSettings& settings,
                                                          const SandboxVerifierSettings& task,
                                                          IVerificationTask** out) noexcept;

}  // namespace updater
