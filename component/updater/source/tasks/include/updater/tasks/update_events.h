// The product's component storage as the live callback layer sees it: asked
// whether an installed component may go live (the SDK's update listener makes
// it live through its applier) and told when one is removed.
#pragma once

#include "oxa/object.h"
#include "zemsdk/updater/update_info.h"

namespace updater {

// The product's component storage (the SDK's update listener).
class IUpdateEvents : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xBA5FAFC2u;
  [[nodiscard]] virtual oxa::result_t OnUpdateStarted() = 0;
  [[nodiscard]] virtual oxa::result_t OnComponentInstalled(const UpdateInfo& component) = 0;
  [[nodiscard]] virtual oxa::result_t OnComponentStepFinished(oxa::result_t result) = 0;

 protected:
  ~IUpdateEvents() = default;
};

class IUpdateEvents2 : public IUpdateEvents {
 public:
  static constexpr oxa::iid_t kIid = 0x6F05423Eu;
  [[nodiscard]] virtual oxa::result_t OnComponentRemoved(const UpdateInfo& component) = 0;

 protected:
  ~IUpdateEvents2() = default;
};

}  // namespace updater
