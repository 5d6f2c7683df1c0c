// The project configuration: the framework object, registered in the SDK's
// service locator, that tells which product this is (class id 0x70522F50,
// implemented by the SDK configuration library). A plain holder of values:
// it validates and computes nothing.
//
// Thread-safety: the object is filled once during SDK initialisation and
// only read afterwards; references stay valid until the next Construct or
// the object's end.
#pragma once

#include <cstdint>

#include "oxa/object.h"
#include "oxa/types/string.h"
#include "oxa/types/vector.h"

namespace zemsdk {

struct ProjectSettings {
  oxa::types::string_t productVersion;
  int32_t productCode = 0;
  oxa::types::string_t applicationId;
  oxa::types::string_t language;
  oxa::types::string_t osName;
  oxa::types::string_t installationId;
  // The root under which the environment's %Data% folder lies.
  oxa::types::string_t dataRoot;
  oxa::types::string_t reservedString;
  // The target number in decimal.
  oxa::types::string_t target;
  oxa::types::vector_t<oxa::types::string_t> componentIds;
};

class IProjectConfig : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x9BE834A5u;

  // Dot-separated numbers such as "5.6.0.12"; may be empty.
  virtual const oxa::types::string_t& GetProductVersion() = 0;
  virtual int32_t GetProductCode() = 0;
  virtual const oxa::types::string_t& GetApplicationId() = 0;
  virtual const oxa::types::string_t& GetInstallationId() = 0;
  virtual const oxa::types::string_t& GetDataRoot() = 0;
  virtual const oxa::types::string_t& GetLanguage() = 0;
  virtual const oxa::types::string_t& GetOsName() = 0;
  virtual const oxa::types::string_t& GetTarget() = 0;
  virtual const oxa::types::string_t& GetReservedString() = 0;
  virtual const oxa::types::vector_t<oxa::types::string_t>& GetComponentIds() = 0;
  // Copies every field (a later call replaces all values).
  [[nodiscard]] virtual oxa::result_t Construct(const ProjectSettings& settings) = 0;

 protected:
  ~IProjectConfig() = default;
};

class IProjectConfigConstruct : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x305E4C9Au;
  [[nodiscard]] virtual oxa::result_t Construct(const ProjectSettings& settings) = 0;

 protected:
  ~IProjectConfigConstruct() = default;
};

}  // namespace zemsdk
