// The updater facade factory: the task layer's entry object. The run's
// locator gets it by class id through updater::GetObjectFactory, hands it the
// updater settings once (Construct) and then asks it for update and recovery
// tasks. Each task copies the settings when it is made, so a later change
// reaches only tasks made afterwards.
//
// Thread-safety: one recursive mutex serialises the settings operations and
// task creation (a task is made entirely under it). Reference counts are
// atomic.
#pragma once

#include "oxa/object.h"
#include "updater/tasks/settings.h"
#include "updater/tasks/update_tasks.h"

namespace updater {

constexpr oxa::clsid_t kClsidUpdaterFacadeFactory = 0x5F91964Eu;
// The type id under which the settings trace looks up UpdaterSettings.
constexpr oxa::type_id_t kUpdaterSettingsTypeId = 0xEA00A27Fu;

class IUpdaterConstruct : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x636B5B94u;
  // Replaces the settings and lets tasks be made; kErrInvalidArgument for null.
  [[nodiscard]] virtual oxa::result_t Construct(const UpdaterSettings* settings) = 0;

 protected:
  ~IUpdaterConstruct() = default;
};

class IUpdaterSettings : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x78F71B26u;
  // Replace or read the settings in either state; kErrInvalidArgument for null.
  [[nodiscard]] virtual oxa::result_t SetSettings(const UpdaterSettings* settings) = 0;
  [[nodiscard]] virtual oxa::result_t GetSettings(UpdaterSettings* out) = 0;

 protected:
  ~IUpdaterSettings() = default;
};

// Names the facade factory; nothing beyond the object face.
class IUpdater : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xE1C06CF8u;

 protected:
  ~IUpdater() = default;
};

class IUpdateFactory : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x18BCCD13u;
  // kErrNotInitialized before Construct; else the task creation's code.
  [[nodiscard]] virtual oxa::result_t CreateUpdateTask(const UpdateSettings& task,
                                                       IUpdateTask** out) = 0;

 protected:
  ~IUpdateFactory() = default;
};

class IRecoveryFactory : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xAE2045E0u;
  // kErrNotInitialized before Construct; else the task creation's code.
  [[nodiscard]] virtual oxa::result_t CreateRecoveryTask(const RecoverySettings& task,
                                                         IUpdateTask** out) = 0;

 protected:
  ~IRecoveryFactory() = default;
};

// The updater module's class lookup: a new factory of the facade factory for
// kClsidUpdaterFacadeFactory, else GetUpdaterClassObject's answer.
[[nodiscard]] oxa::result_t GetObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                             oxa::IObjectFactory** out) noexcept;

}  // namespace updater
