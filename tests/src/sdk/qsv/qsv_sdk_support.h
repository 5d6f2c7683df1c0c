// The SDK-side test locator: the signature services registered the way the
// SDK registers them (created at once, in registration order).
#pragma once

#include "component/crypto/qsv/source/service/qsv_test_support.h"
#include "fakes/framework_services.h"
#include "zemsdk/qsv/register_qsv_services.h"

namespace qsvtest {

class EagerRegistry : public zemsdk_helpers::IQsvServiceRegistry {
 public:
  explicit EagerRegistry(fakes::TestServiceLocator* locator) : locator_(locator) {}
  [[nodiscard]] oxa::result_t RegisterClass(oxa::clsid_t,
                                            zemsdk_helpers::QsvCreationCallback create,
                                            const std::vector<oxa::iid_t>& iids) override {
    oxa::intrusive_ptr<oxa::IObject> object;
    const oxa::result_t r = create(locator_, iids.front(), object.Ref());
    if (oxa::Failed(r)) return r;
    return locator_->RegisterService(locator_->NextServiceId(), object.get(), iids);
  }
  [[nodiscard]] oxa::result_t RegisterObject(uint32_t id, oxa::IObject* object,
                                             const std::vector<oxa::iid_t>& iids) override {
    return locator_->RegisterService(id, object, iids);
  }

 private:
  fakes::TestServiceLocator* locator_;
};

}  // namespace qsvtest
