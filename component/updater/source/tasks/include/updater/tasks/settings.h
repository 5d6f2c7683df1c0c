// Updater settings and the task-settings records every task kind receives.
//
// All of them are values: each owner keeps its own copy, so a change reaches
// only objects made afterwards. The task-settings records are described to
// the framework serialization (RegisterTaskRecordDescriptors) under their
// type ids; UpdaterSettings is not described.
#pragma once

#include <cstdint>
#include <vector>

#include "oxa/metainfo/type_descriptor.h"
#include "oxa/types/string.h"
#include "oxa/types/vector.h"
#include "varno/sources/sources.h"

namespace updater {

using oxa::types::u16string_t;

struct UpdaterSettings {
  struct Source {
    uint32_t type = 2;  // 0 to 7, see SourceToCore
    u16string_t url;
    u16string_t diffUrl;  // empty: "diffs/"
    bool flags = false;
  };

  std::vector<Source> sources{Source{}};
  uint32_t updateKinds = 0;  // bits 0, 1, 2: the core's update kinds 1, 2, 3
  u16string_t basesFolder = u"%BaseFolder%";
  u16string_t dataFolder = u"%DataFolder%";
  u16string_t tempFolder = u"%DataFolder%/temp/";
  u16string_t extraFolder1;  // rollback folder; empty: no rollback records
  u16string_t extraFolder2;  // recovery folder; empty: no recovery records
  u16string_t primaryIndexPath = u"index/u1313g.xml";
  u16string_t secondIndexPath = u"updates/upd/updcfg2.xml";
  u16string_t thirdIndexPath;
  uint32_t extraValue = 0;  // network timeout; 0 keeps the core's 30
  u16string_t extraText;    // local region; empty keeps "<default>"
  bool extraFlag1 = true;
  bool extraFlag2 = true;
  u16string_t extraText2;
  uint32_t signatureType = 0;  // 0, 1 or 2; anything else fails every task
};

// The core's type of a settings source type (above 7: 0).
uint32_t SettingsSourceTypeToCore(uint32_t type) noexcept;
// The core's source record: type 6 also sets the last flag.
VARNO::Source SourceToCore(const UpdaterSettings::Source& source);
// The settings type observers are told for a core source type.
uint32_t CoreSourceTypeToSettingsKind(uint32_t coreType) noexcept;

struct TaskSettingsBase {
  static constexpr oxa::type_id_t kTypeId = 0x0B925999u;
  u16string_t productSet;
  bool lowPriority = false;
  bool useStorageHash = true;
  bool matcherOption1 = true;
  bool matcherOption2 = true;
  bool coreOption = true;
};

struct UpdateSettings : TaskSettingsBase {
  static constexpr oxa::type_id_t kTypeId = 0x804EE3BCu;
  oxa::types::vector_t<u16string_t> components;
  bool extraOption = false;
};

struct ExtendedTaskSettings {
  static constexpr oxa::type_id_t kTypeId = 0xB2EB9317u;
  u16string_t indexLocalPath;
  bool clearTempOnSuccess = true;
  uint32_t specialUpdatableCategoriesInfoProvider = 0;
  bool allowEveryoneReadTempFiles = false;
};

struct RecoverySettings : UpdateSettings {
  static constexpr oxa::type_id_t kTypeId = 0xA56912F4u;
};

struct RollbackSettings : UpdateSettings {
  static constexpr oxa::type_id_t kTypeId = 0xEA9280B9u;
};

struct RetranslationSettings : UpdateSettings {
  static constexpr oxa::type_id_t kTypeId = 0xF67487DDu;
  u16string_t retranslationPath;
  bool retranslateDiffs = false;
  uint32_t diffChainLengthLimit = 0;
  uint32_t diffAgeLimit = 0;
  uint32_t diffNetworkPenalty = 0;
};

struct SandboxEnvironmentVar {
  static constexpr oxa::type_id_t kTypeId = 0x41346B97u;
  u16string_t name;
  u16string_t value;
};

struct SandboxSubtaskSettings : UpdateSettings {
  static constexpr oxa::type_id_t kTypeId = 0x3A853E6Au;
  oxa::types::vector_t<SandboxEnvironmentVar> environmentVars;
};

struct SandboxSettings {
  static constexpr oxa::type_id_t kTypeId = 0x61AC1BD4u;
  u16string_t indexRelativePathOnSource;
  u16string_t indexLocalPath;
  SandboxSubtaskSettings enumerateSettings;
  SandboxSubtaskSettings updateSettings;
};

struct VerificationSettingsBase {
  static constexpr oxa::type_id_t kTypeId = 0x8B2242D4u;
  uint32_t verificationType = 2;  // 0, 1 or 2
};

struct BasesVerifierSettings : TaskSettingsBase, VerificationSettingsBase {
  static constexpr oxa::type_id_t kTypeId = 0x56940C57u;
};

struct RetranslationVerifierSettings : TaskSettingsBase, VerificationSettingsBase {
  static constexpr oxa::type_id_t kTypeId = 0x2614A366u;
  u16string_t retranslationPath;
};

struct SandboxVerifierSettings : TaskSettingsBase, VerificationSettingsBase {
  static constexpr oxa::type_id_t kTypeId = 0x08A0E3A1u;
  u16string_t indexRelativePathOnSource;
  u16string_t indexLocalPath;
  oxa::types::vector_t<SandboxEnvironmentVar> environmentVars;
};

struct SelfUpdateSettings : TaskSettingsBase {
  static constexpr oxa::type_id_t kTypeId = 0x2755E187u;
};

struct VerifiedFileCustomActionCommands {
  static constexpr oxa::type_id_t kTypeId = 0x4D011583u;
  oxa::types::vector_t<u16string_t> commandNames;
};

}  // namespace updater
