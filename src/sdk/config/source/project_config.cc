/*
 * Registers a project configuration service in an SDK locator: RegisterProjectConfig registers the
 * class id with GetProjectConfigObjectFactory as its factory, then sets a constructor caller built
 * from the settings. The factory makes ProjectConfigImpl objects, and the caller's Construct
 * copies the settings into the object. The getters return references into that stored copy.
 * Registration must succeed before the constructor caller is set.
 */
#include "zemsdk/config/project_config.h"

#include "oxa/exceptions.h"
#include "oxa/object/service_strategy.h"
#include "zemsdk/locator/service_locator.h"

namespace zemsdk {

namespace {

class ProjectConfigImpl : public oxa::ObjectRootEx<oxa::AllocatorTracerLocatorStrategy>,
                          public oxa::object::Ifaces<IProjectConfig, IProjectConfigConstruct> {
 public:
  explicit ProjectConfigImpl(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}

  // The returned references stay valid while the object lives and Construct is not called again.
  const oxa::types::string_t& GetProductVersion() noexcept override { return s_.productVersion; }
  int32_t GetProductCode() noexcept override { return s_.productCode; }
  const oxa::types::string_t& GetApplicationId() noexcept override { return s_.applicationId; }
  const oxa::types::string_t& GetInstallationId() noexcept override { return s_.installationId; }
  const oxa::types::string_t& GetDataRoot() noexcept override { return s_.dataRoot; }
  const oxa::types::string_t& GetLanguage() noexcept override { return s_.language; }
  const oxa::types::string_t& GetOsName() noexcept override { return s_.osName; }
  const oxa::types::string_t& GetTarget() noexcept override { return s_.target; }
  const oxa::types::string_t& GetReservedString() noexcept override { return s_.reservedString; }
  const oxa::types::vector_t<oxa::types::string_t>& GetComponentIds() noexcept override {
    return s_.componentIds;
  }
  [[nodiscard]] oxa::result_t Construct(const ProjectSettings& settings) noexcept override {
    try {
      ProjectSettings copy = settings;  // all or nothing
      s_ = std::move(copy);
      return oxa::kOk;
    } catch (...) {
      return oxa::CurrentExceptionToResultCode();
    }
  }

 protected:
  ~ProjectConfigImpl() = default;

 private:
  ProjectSettings s_;
};

}  // namespace

oxa::result_t GetProjectConfigObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                            oxa::IObjectFactory** out) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  // Any class id other than the project configuration's is refused, with `out` already null.
  if (clsid != kProjectConfigClassId) return oxa::kErrNotImplemented;
  return oxa::GenericObjectFactory<ProjectConfigImpl, oxa::LocatorObjectFactory>::Make(locator,
                                                                                       out);
}

oxa::result_t RegisterProjectConfig(oxa::IServiceLocator* locator,
                                    const ProjectSettings& settings) noexcept {
  using namespace zemsdk_helpers;
  // The class is registered as exposing only IProjectConfig; IProjectConfigConstruct is reached
  // through the constructor caller.
  oxa::result_t r = RegisterStaticService(locator, kProjectConfigClassId, {IProjectConfig::kIid},
                                          &GetProjectConfigObjectFactory, 0);
  // On a failed registration no constructor caller is set.
  if (oxa::Failed(r)) return r;
  // MakeConstructorCaller copies the settings and may throw; the exception is turned into a result
  // code because the function is noexcept.
  try {
    return SetServiceConstructorCaller(
        locator, kProjectConfigClassId,
        MakeConstructorCaller<IProjectConfigConstruct>(settings).get());
  } catch (...) {
    return oxa::CurrentExceptionToResultCode();
  }
}

}  // namespace zemsdk
