// The task observer's faces: what an update run tells the product (the
// SDK's update listener implements them) and the questions it asks it.
// The task layer queries the observer for each face by id and skips a face
// that is not offered. Every operation answers a framework result code;
// 0x80000051 from any of them cancels the run.
#pragma once

#include <cstdint>
#include <vector>

#include "oxa/object.h"
#include "oxa/types/string.h"
#include "updater/tasks/settings.h"
#include "updater/tasks/task_objects.h"
#include "zemsdk/updater/update_info.h"

namespace updater {

// The code that cancels a run when an observer answers it.
constexpr oxa::result_t kErrCancelledByObserver = static_cast<oxa::result_t>(0x80000051u);

// A run's progress: a stage (0 none, 1 building the download list,
// 2 downloading, 3 installing, 4 rolling back) and three values (the
// percentage first).
struct UpdateProgress {
  int32_t stage = 0;
  int32_t value1 = 0;
  int32_t value2 = 0;
  int32_t value3 = 0;
};

class IUpdateStateObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x00FBB8A1u;
  [[nodiscard]] virtual oxa::result_t OnSourceSelected(const UpdaterSettings::Source& source) = 0;
  [[nodiscard]] virtual oxa::result_t OnStateReserved() = 0;
  [[nodiscard]] virtual oxa::result_t OnDownloadStarted(const oxa::types::u16string_t& text) = 0;
  [[nodiscard]] virtual oxa::result_t OnFileDownloaded(const oxa::types::u16string_t& text) = 0;
  [[nodiscard]] virtual oxa::result_t OnFileInstalled(const oxa::types::u16string_t& text,
                                                      bool newFile) = 0;

 protected:
  ~IUpdateStateObserver() = default;
};

class IUpdateErrorObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xDBDF932Bu;
  [[nodiscard]] virtual oxa::result_t OnComponentError(const oxa::types::u16string_t& text) = 0;
  [[nodiscard]] virtual oxa::result_t OnNetworkError(const oxa::types::u16string_t& text,
                                                     int32_t code) = 0;
  [[nodiscard]] virtual oxa::result_t OnFileSystemError(const oxa::types::u16string_t& text) = 0;

 protected:
  ~IUpdateErrorObserver() = default;
};

class IUpdateJournalObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x9E8E23E9u;
  [[nodiscard]] virtual oxa::result_t OnJournalMessage(int32_t code,
                                                       const oxa::types::u16string_t& text1,
                                                       const oxa::types::u16string_t& text2,
                                                       const oxa::types::u16string_t& codeText) = 0;
  [[nodiscard]] virtual oxa::result_t OnTaskResult(int32_t code,
                                                   const oxa::types::u16string_t& codeText) = 0;

 protected:
  ~IUpdateJournalObserver() = default;
};

class IUpdateProgressObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x956BCFF0u;
  [[nodiscard]] virtual oxa::result_t OnProgress(const UpdateProgress& progress,
                                                 const oxa::types::u16string_t& text) = 0;

 protected:
  ~IUpdateProgressObserver() = default;
};

class ICancelObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xFA26C0FAu;
  // False once the run is to stop.
  virtual bool ShouldContinue() = 0;

 protected:
  ~ICancelObserver() = default;
};

// The run's outcome value (see StatisticsUpdaterCallbacks::Outcome).
class IVorkelnResultObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x997745FAu;
  [[nodiscard]] virtual oxa::result_t OnResult(const int32_t* outcome) = 0;

 protected:
  ~IVorkelnResultObserver() = default;
};

class IShutdownObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x4C8DB859u;
  // `shutdowner` null: the core's stop handle is gone.
  [[nodiscard]] virtual oxa::result_t SetShutdowner(IShutdowner* shutdowner) = 0;

 protected:
  ~IShutdownObserver() = default;
};

class IMultipleConectionsObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x4E8E1431u;
  [[nodiscard]] virtual oxa::result_t AllowMultipleConnections(bool* allowed) = 0;

 protected:
  ~IMultipleConectionsObserver() = default;
};

class IPrimaryIndexDateObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x9F408A8Bu;
  // 100 ns ticks since 1601 (0 when unknown) and the date as the index has it.
  [[nodiscard]] virtual oxa::result_t OnIndexDate(int64_t date,
                                                  const oxa::types::u16string_t& text) = 0;
  [[nodiscard]] virtual oxa::result_t OnIndexInstalled(int64_t date,
                                                       const oxa::types::u16string_t& text) = 0;

 protected:
  ~IPrimaryIndexDateObserver() = default;
};

// Lists of names: files about to be downloaded (0xFBD030DE), components
// selected (0x2BD0938C) and their categories (0xA1DA6523).
template <oxa::iid_t Id>
class INamesObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = Id;
  [[nodiscard]] virtual oxa::result_t OnNames(
      const std::vector<oxa::types::u16string_t>& names) = 0;

 protected:
  ~INamesObserver() = default;
};
using IFilesToDownloadObserver = INamesObserver<0xFBD030DEu>;
using IComponentsSelectedObserver = INamesObserver<0x2BD0938Cu>;
using IComponentCategoriesObserver = INamesObserver<0xA1DA6523u>;

// The update source a pass chose: its settings kind (0 when the settings
// do not list it), its address, the region in use and whether proxies
// lead to it.
class ISourceSelectedObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xEA11A3B6u;
  [[nodiscard]] virtual oxa::result_t OnSourceSelected(uint32_t kind,
                                                       const oxa::types::u16string_t& address,
                                                       const oxa::types::u16string_t& region,
                                                       bool viaProxy) = 0;

 protected:
  ~ISourceSelectedObserver() = default;
};

class IReceivedFilesObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x78028950u;
  [[nodiscard]] virtual oxa::result_t OnFilesReceived(const std::vector<FileInfo>& files) = 0;

 protected:
  ~IReceivedFilesObserver() = default;
};

class IReceivedComponentsObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xCF74FE41u;
  [[nodiscard]] virtual oxa::result_t OnComponentsReceived(
      const std::vector<UpdateInfo>& components) = 0;

 protected:
  ~IReceivedComponentsObserver() = default;
};

// The product's veto on files about to be downloaded: kind 0 files ask
// 0x69BEE31E, kind 1 files 0x01EFFA67. 1 skips the file, a negative code
// aborts the run, anything else keeps it.
template <oxa::iid_t Id>
class IFileDownloadFilter : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = Id;
  [[nodiscard]] virtual oxa::result_t CheckFile(const FileInfo& file,
                                                IFileProperties* properties) = 0;

 protected:
  ~IFileDownloadFilter() = default;
};
using IBaseFileDownloadFilter = IFileDownloadFilter<0x69BEE31Eu>;
using IPatchFileDownloadFilter = IFileDownloadFilter<0x01EFFA67u>;

}  // namespace updater
