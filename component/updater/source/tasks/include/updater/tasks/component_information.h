// What the update task shows outside parties before files change, component
// by component: the extended component information (a property bag about the
// component's index, for the component checker), the "New" and "Local"
// component information, and the download filter, which lets an optional
// download-filter service withdraw the new files of whole categories.
//
// All of it runs on the update task's thread; nothing is shared.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "oxa/object.h"
#include "oxa/types/string.h"
#include "oxa/types/vector.h"
#include "oxa/value/property_value.h"
#include "varno/index/file_info.h"
#include "varno/index/index_reader.h"
#include "zemsdk/updater/update_info.h"

namespace updater {

// Property ids of the extended component information.
constexpr uint32_t kPropertyFirstComponent = 0xFDDA61F0u;        // bool: the caller's flag
constexpr uint32_t kPropertyBlackListSolvePeriod = 0xA4CFBDA4u;  // uint16, days; flag set
constexpr uint32_t kPropertyIndexDate = 0xE78D4B4Du;  // date-time; flag clear, index dated

class IExtendedComponentInfo : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x7A943551u;
  // Not supported: kErrNotImplemented.
  [[nodiscard]] virtual oxa::result_t Reserved() = 0;
  // kErrNotFound when the component has no such property.
  [[nodiscard]] virtual oxa::result_t GetProperty(uint32_t id, oxa::PropertyValue* value) = 0;

 protected:
  ~IExtendedComponentInfo() = default;
};

// Built from the first index description (kind 2) of `files`; kErrUnexpected
// when there is none. Other failures are answered as result codes and
// nothing is handed out.
[[nodiscard]] oxa::result_t CreateExtendedComponentInfo(oxa::IServiceLocator* locator, bool flag,
                                                        const std::vector<VARNO::FileInfo*>& files,
                                                        IExtendedComponentInfo** out) noexcept;

struct RegistryEntry {
  oxa::types::u16string_t key;
  oxa::types::u16string_t data;
};

struct ComponentInformation {
  int64_t date = 0;  // ticks since 1601 of the newest index update date; 0: none
  oxa::types::vector_t<FileInfo> files;
  oxa::types::vector_t<RegistryEntry> registryEntries;
};

namespace detail {

class IComponentInformation : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x935A3767u;
  // Files of kinds 0, 1 and 3, the date and the registry entries;
  // kErrBasesCorrupted without an index description (files filled so far
  // stay) or when a local index is refused by the file checker.
  [[nodiscard]] virtual oxa::result_t GetComponentInformation(ComponentInformation* out) = 0;

 protected:
  ~IComponentInformation() = default;
};

}  // namespace detail

// The product's download filter, outside this system (optional, through the
// locator).
class IDownloadFilterSession : public oxa::IObject {
 public:
  // 1 withdraws the category's new files; 0 or another positive value keeps
  // them; a negative value fails the filter.
  [[nodiscard]] virtual oxa::result_t FilterCategory(const char* nameBegin, const char* nameEnd,
                                                     detail::IComponentInformation* local,
                                                     detail::IComponentInformation* fresh) = 0;

 protected:
  ~IDownloadFilterSession() = default;
};

class IDownloadFilterService : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x776A007Eu;
  // 0 with a session; a positive value: no filtering this time.
  [[nodiscard]] virtual oxa::result_t CreateSession(oxa::IServiceLocator* locator,
                                                    IDownloadFilterSession** session) = 0;

 protected:
  ~IDownloadFilterService() = default;
};

// Answers whether a local index file may be trusted.
using LocalFileChecker = std::function<bool(const VARNO::FileInfo&)>;

// The file lists the download filter looks at, with the registry entries of
// their indexes (either may be null: no entries).
struct DownloadFilterLists {
  VARNO::FileList* newFiles = nullptr;
  std::vector<VARNO::IndexParam>* newRegistry = nullptr;
  VARNO::FileList* localFiles = nullptr;
  std::vector<VARNO::IndexParam>* localRegistry = nullptr;
};

// Offers every named category with changing new files to the download-filter
// service; a category it refuses has the change status of its new files set
// to 0 (in the core's own descriptions). 1 when nothing was withdrawn (also
// without the service), 0 when something was, a negative code on failure.
[[nodiscard]] int32_t FilterBasesWithDownloadFilter(
    oxa::IServiceLocator* locator, const DownloadFilterLists& lists,
    const LocalFileChecker& checker,
    const std::set<VARNO::NoCaseString, VARNO::NoCaseLess>& requestedComponents,
    VARNO::IUpdateableCategoriesInfoProvider* categories) noexcept;

}  // namespace updater
