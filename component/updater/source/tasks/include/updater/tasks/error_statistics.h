// Update error statistics: what happened to each tracked component during
// an update, sent as one UpdateErrorStatistics record when the update ends.
//
// Nothing is collected or sent unless the permission service allows it
// (decided once at construction) and either the "FUPDTesting" setting is
// "1" or the selected source is of kind 2, 3 or 4. Used from the update
// task's thread only; no locks.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "oxa/intrusive_ptr.h"
#include "oxa/metainfo/type_descriptor.h"
#include "oxa/object.h"
#include "oxa/types/string.h"
#include "oxa/types/vector.h"
#include "varno/base/nocase_string.h"
#include "varno/sources/anti_blocking.h"

namespace wqt {
namespace stat {

struct UpdateErrorStatistics {
  static constexpr oxa::type_id_t kTypeId = 0x63CD7F54u;
  struct ErrorInfo {
    static constexpr oxa::type_id_t kTypeId = 0x3792DD83u;
    uint8_t errorCategory = 0;
    oxa::types::string_t componentId;
    oxa::types::string_t indexTimestampNew;
    oxa::types::string_t componentTimestampOld;
    oxa::types::string_t componentTimestampNew;
    int32_t errorCode = 0;
  };
  oxa::types::string_t indexTimestampOld;
  oxa::types::vector_t<ErrorInfo> errors;
};

}  // namespace stat
}  // namespace wqt

namespace updater {

// The three statistics services (outside this system).
class IStatisticsPermission : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xA791CE78u;
  // 0 when the statistic of this name may be collected.
  [[nodiscard]] virtual oxa::result_t IsPermitted(const oxa::types::u16string_t& name) = 0;

 protected:
  ~IStatisticsPermission() = default;
};

class IStatisticsSender : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x4C28270Du;
  // Sends what was stored for the statistic of this name.
  [[nodiscard]] virtual oxa::result_t Send(const oxa::types::u16string_t& name) = 0;

 protected:
  ~IStatisticsSender() = default;
};

class IStatisticsStore : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x7A28F295u;
  [[nodiscard]] virtual oxa::result_t Store(oxa::type_id_t typeId, const uint8_t* data,
                                            uint32_t size) = 0;

 protected:
  ~IStatisticsStore() = default;
};

// The category of a core result code: 22 -> 0, 17 -> 1, 12 -> 2, 33 -> 3,
// 30 -> 4, 38 -> 5, 6 -> 6; -1 for any other code.
int32_t ErrorCategoryOf(uint32_t coreCode) noexcept;

class UpdateErrorStatisticsCollector {
 public:
  // Throws oxa::GetInterfaceException when the locator has no tracer.
  explicit UpdateErrorStatisticsCollector(oxa::IServiceLocator* locator);

  bool permitted() const noexcept { return permitted_; }
  bool active() const noexcept { return permitted_ && enabled_; }

  void AddCategories(const std::map<VARNO::NoCaseString, std::vector<VARNO::NoCaseString>,
                                    VARNO::NoCaseLess>& componentsByCategory);
  void NoteOldIndexDate(const VARNO::NoCaseString& date);
  // sourceKind: the settings kind of the selected source.
  void Reset(uint32_t sourceKind, bool flag, VARNO::IEnvironmentString& environment);
  void NoteNewIndexDate(const VARNO::NoCaseString& date);
  void NoteComponentResult(const std::vector<VARNO::NoCaseString>& components, uint32_t coreCode,
                           int32_t errorCode);
  void NoteComponentTimestamps(const std::vector<VARNO::NoCaseString>& components,
                               const VARNO::NoCaseString& oldStamp,
                               const VARNO::NoCaseString& newStamp);
  // Builds the record; sends it when it holds an error. Never fails the caller.
  void SendStatistics(uint32_t finalCoreCode) noexcept;

  // The record SendStatistics would send (empty `errors`: nothing).
  wqt::stat::UpdateErrorStatistics BuildRecord(uint32_t finalCoreCode) const;

 private:
  struct Entry {
    bool hasCategory = false;
    uint32_t category = 0;
    int32_t errorCode = 0;
    VARNO::NoCaseString componentTimestampOld;
    VARNO::NoCaseString componentTimestampNew;
    VARNO::NoCaseString indexTimestampNew;
  };

  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
  oxa::intrusive_ptr<oxa::ITracer> tracer_;
  std::map<VARNO::NoCaseString, Entry, VARNO::NoCaseLess> entries_;
  VARNO::NoCaseString oldIndexDate_;
  VARNO::NoCaseString newIndexDate_;
  bool enabled_ = false;
  bool permitted_ = false;
  std::set<VARNO::NoCaseString, VARNO::NoCaseLess> trackedComponents_;
};

}  // namespace updater
