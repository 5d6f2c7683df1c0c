// The SDK's file-signature facade: remembers the roots folder (the unpacked
// bases), loads additional trusted roots from a folder's signed roots file
// and checks the signature of every file below the roots folder, one report
// line per file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "oxa/object.h"
#include "zemsdk/qsv_roots_folder.h"

namespace zemsdk {

class IQsvHandler {
 public:
  virtual ~IQsvHandler() = default;
  virtual void SetRootsFolder(const std::string& folder) = 0;
  [[nodiscard]] virtual int32_t LoadAdditionalRoots(const std::string& folder) = 0;
  // Appends the report lines to `report`.
  [[nodiscard]] virtual int32_t CheckSignatures(bool needCheckBases, std::string& report) = 0;
};

// The current time as 100-ns ticks since 1601-01-01 UTC.
using QsvClock = std::function<int64_t()>;

class QsvHandlerImpl : public IQsvHandler {
 public:
  // The locator is not referenced: the SDK object outlives the facade.
  explicit QsvHandlerImpl(oxa::IServiceLocator* locator, QsvClock clock = QsvClock());
  // Empties the process-wide roots folder unless a newer handler was made
  // since: the roots belong to the current handler.
  ~QsvHandlerImpl() override;
  void SetRootsFolder(const std::string& folder) override;
  int32_t LoadAdditionalRoots(const std::string& folder) override;
  int32_t CheckSignatures(bool needCheckBases, std::string& report) override;

 private:
  oxa::IServiceLocator* const locator_;
  const QsvClock clock_;
};

namespace qsv {
// Names of the status flags as the report prints them ("None" for none).
std::string StatusFlagNames(uint32_t flags);
}  // namespace qsv

}  // namespace zemsdk
