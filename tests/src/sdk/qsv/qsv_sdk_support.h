// The SDK-side test locator: a real SDK locator with the signature services
// registered the way the service registers them.
#pragma once

#include <time.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "component/crypto/qsv/source/service/qsv_test_support.h"
#include "oxa/exceptions.h"
#include "zemsdk/locator/locator_factory.h"
#include "zemsdk/qsv/register_qsv_services.h"

namespace qsvtest {

// Ticks of a UTC time written "YYYY-MM-DDTHH:MM:SS".
inline int64_t At(const std::string& iso) {
  std::tm tm{};
  strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  return Ticks(timegm(&tm));
}

// Owns an SDK locator and shuts its services down at the end.
class SdkLocator {
 public:
  explicit SdkLocator(const std::string& unpack_folder) {
    oxa::intrusive_ptr<oxa::IObjectFactory> factory;
    Check(zemsdk::GetSdkLocatorObjectFactory(nullptr, zemsdk::kSdkLocatorClassId, factory.Ref()));
    Check(factory->CreateInstance(nullptr, oxa::IServiceLocator::kIid, locator_.Ref()));
    zemsdk_helpers::RegisterQsvServices(locator_.get(), unpack_folder);
  }
  ~SdkLocator() { static_cast<void>(zemsdk_helpers::ShutdownLocator(locator_.get())); }
  SdkLocator(const SdkLocator&) = delete;
  SdkLocator& operator=(const SdkLocator&) = delete;

  oxa::IServiceLocator* get() const { return locator_.get(); }

 private:
  static void Check(oxa::result_t r) {
    if (oxa::Failed(r)) throw oxa::CheckResultFailedException(__FILE__, __LINE__, r);
  }
  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
};

}  // namespace qsvtest
