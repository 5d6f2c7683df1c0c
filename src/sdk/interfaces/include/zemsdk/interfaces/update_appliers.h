// Update appliers: what makes an installed component live. Appliers are
// registered by component id; a provider, rebuilt for every run by the
// holder, creates them on demand and keeps them for the run. The update
// listener calls them, the categories provider reads the registrations.
//
// Holder, provider and appliers belong to one run, whose installation events
// come one at a time; they take no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "oxa/object.h"
#include "zemsdk/interfaces/update_request.h"

namespace zemsdk {
namespace update_appliers {

class IApplierData {
 public:
  virtual int32_t GetKind() const = 0;
  virtual ~IApplierData() = default;
};

constexpr int32_t kNoApplierData = 0;
constexpr int32_t kAvApplierData = 1;
constexpr int32_t kCdbmApplierData = 2;
constexpr int32_t kWqtApplierData = 3;
constexpr int32_t kQsvCrlApplierData = 4;

class IApplier {
 public:
  IApplier() = default;
  IApplier(const IApplier&) = delete;
  IApplier& operator=(const IApplier&) = delete;
  // `folder`: where the component's files were put.
  [[nodiscard]] virtual oxa::result_t OnInstalled(const std::string& folder) = 0;
  [[nodiscard]] virtual oxa::result_t OnRemoved(const std::string& folder) = 0;
  virtual ~IApplier() = default;
};

// Makes an applier from its data (null for data kind 0, or when the run has
// none of that kind left); may throw.
using ApplierCreator =
    std::function<void(std::unique_ptr<IApplier>& out, std::unique_ptr<IApplierData> data)>;

struct ApplierRegistration {
  std::string category;  // empty: the registration names one component
  std::vector<std::string> components;
  ApplierCreator creator;
  int32_t dataKind = kNoApplierData;
};

using CategoryRegistry = std::map<std::string, ApplierRegistration>;

class IAppliersProvider {
 public:
  IAppliersProvider() = default;
  IAppliersProvider(const IAppliersProvider&) = delete;
  IAppliersProvider& operator=(const IAppliersProvider&) = delete;
  // The applier of `component` (made on first use, then kept), or null when
  // none is registered. A creator's exception reaches the caller.
  virtual IApplier* GetApplier(const std::string& component) = 0;
  virtual const CategoryRegistry& GetCategoryRegistry() const = 0;
  // The category registration listing `component`, or null.
  virtual const ApplierRegistration* FindComponentRegistration(
      const std::string& component) const = 0;
  virtual ~IAppliersProvider() = default;
};

}  // namespace update_appliers

class IAppliersProviderHolder : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x9E12DFB7u;
  // The current provider, not counted; valid while the holder lives and
  // until the next Construct. Null before the first Construct.
  virtual update_appliers::IAppliersProvider* GetProvider() = 0;

 protected:
  ~IAppliersProviderHolder() = default;
};

class IAppliersProviderHolderConstruct : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xFC11EB7Eu;
  // A new provider for the run of `request`; the previous one and every
  // applier it made are destroyed. kErrUnspecifiedError keeps the old one.
  [[nodiscard]] virtual oxa::result_t Construct(const UpdateRequest& request) = 0;

 protected:
  ~IAppliersProviderHolderConstruct() = default;
};

constexpr oxa::clsid_t kClsidAppliersProviderHolder = 0x12A85808u;

}  // namespace zemsdk
