// The observer faces of an update or recovery run: what the task callbacks
// tell the product (the SDK's update listener implements them all; a
// recovery listener only the state observer). Each face is optional: the
// callbacks query the task observer for it and skip it when absent. Entries
// are called from the core's worker threads, one at a time per run.
#pragma once

#include <cstdint>

#include "oxa/object.h"
#include "oxa/types/string.h"
#include "updater/tasks/settings.h"
#include "zemsdk/updater/update_info.h"

namespace updater {

// Outcomes handed to IVorkelnResultObserver::OnResult.
constexpr int32_t kOutcomeUpdated = 0;
constexpr int32_t kOutcomeNothingToInstall = 1;
constexpr int32_t kOutcomeObserverRefused = 2;
// Some components were not installed (the core's codes 11 "not all
// updated", 12 "installation rejected" and 37 "retranslation failed"): not
// a success, and kept apart from the other failures.
constexpr int32_t kOutcomeNotAllInstalled = -11;

// The base of every observer face.
class IUpdaterObserver : public oxa::IObject {
 protected:
  ~IUpdaterObserver() = default;
};

class IVorkelnResultObserver : public IUpdaterObserver {
 public:
  static constexpr oxa::iid_t kIid = 0x997745FAu;
  // The end of the run; `outcome` points at the run's outcome value.
  [[nodiscard]] virtual oxa::result_t OnResult(const int32_t* outcome) = 0;

 protected:
  ~IVorkelnResultObserver() = default;
};

struct UpdateErrorText {
  oxa::types::u16string_t text;
};
struct UpdateErrorTextWithCode {
  oxa::types::u16string_t text;
  int32_t code = 0;
};

class IUpdateErrorObserver : public IUpdaterObserver {
 public:
  static constexpr oxa::iid_t kIid = 0xDBDF932Bu;
  [[nodiscard]] virtual oxa::result_t OnComponentError(const UpdateErrorText& error) = 0;
  [[nodiscard]] virtual oxa::result_t OnNetworkError(const UpdateErrorTextWithCode& error) = 0;
  [[nodiscard]] virtual oxa::result_t OnFileSystemError(const UpdateErrorText& error) = 0;

 protected:
  ~IUpdateErrorObserver() = default;
};

struct UpdateProgressRecord {
  int32_t stage = 0;  // the phase: 0 to 4
  int32_t value1 = 0;
  int32_t value2 = 0;  // the percentage
  int32_t value3 = 0;
};

class IUpdateProgressObserver : public IUpdaterObserver {
 public:
  static constexpr oxa::iid_t kIid = 0x956BCFF0u;
  [[nodiscard]] virtual oxa::result_t OnProgress(const UpdateProgressRecord& progress) = 0;

 protected:
  ~IUpdateProgressObserver() = default;
};

struct UpdateStateText {
  oxa::types::u16string_t text;
};
struct UpdateInstalledFile {
  oxa::types::u16string_t text;
  bool newFile = false;
};

class IUpdateStateObserver : public IUpdaterObserver {
 public:
  static constexpr oxa::iid_t kIid = 0x00FBB8A1u;
  [[nodiscard]] virtual oxa::result_t OnSourceSelected(const UpdaterSettings::Source& source) = 0;
  [[nodiscard]] virtual oxa::result_t OnStateChanged() = 0;
  [[nodiscard]] virtual oxa::result_t OnDownloadStarted(const UpdateStateText& file) = 0;
  [[nodiscard]] virtual oxa::result_t OnFileDownloaded(const UpdateStateText& file) = 0;
  [[nodiscard]] virtual oxa::result_t OnFileInstalled(const UpdateInstalledFile& file) = 0;

 protected:
  ~IUpdateStateObserver() = default;
};

class IShutdowner;

class IShutdownObserver : public IUpdaterObserver {
 public:
  static constexpr oxa::iid_t kIid = 0x4C8DB859u;
  // The core's stop handle, or null when the core gives none.
  [[nodiscard]] virtual oxa::result_t OnShutdowner(IShutdowner* shutdowner) = 0;

 protected:
  ~IShutdownObserver() = default;
};

class IMultipleConectionsObserver : public IUpdaterObserver {
 public:
  static constexpr oxa::iid_t kIid = 0x4E8E1431u;
  [[nodiscard]] virtual oxa::result_t AllowMultipleConnections(bool* allowed) = 0;

 protected:
  ~IMultipleConectionsObserver() = default;
};

class ICancelObserver : public IUpdaterObserver {
 public:
  static constexpr oxa::iid_t kIid = 0xFA26C0FAu;
  // False once the run was cancelled.
  virtual bool ShouldContinue() = 0;

 protected:
  ~ICancelObserver() = default;
};

// The product's component storage: a component whose files are in place.
class IUpdateEvents : public IUpdaterObserver {
 public:
  static constexpr oxa::iid_t kIid = 0xBA5FAFC2u;
  [[nodiscard]] virtual oxa::result_t OnUpdateBegin() = 0;
  // Makes the component live; a failure refuses it.
  [[nodiscard]] virtual oxa::result_t OnComponentInstalled(const UpdateInfo& component) = 0;
  // Closes the component's step with its result.
  [[nodiscard]] virtual oxa::result_t OnComponentFinished(oxa::result_t result) = 0;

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

class IPrimaryIndexDateObserver : public IUpdaterObserver {
 public:
  static constexpr oxa::iid_t kIid = 0x9F408A8Bu;
  // `date`: ticks since 1601 of the primary index; `text` as in the index.
  [[nodiscard]] virtual oxa::result_t OnPrimaryIndexDownloaded(
      int64_t date, const oxa::types::u16string_t& text) = 0;
  [[nodiscard]] virtual oxa::result_t OnPrimaryIndexInstalled(
      int64_t date, const oxa::types::u16string_t& text) = 0;

 protected:
  ~IPrimaryIndexDateObserver() = default;
};

class IUpdateJournalObserver : public IUpdaterObserver {
 public:
  static constexpr oxa::iid_t kIid = 0x9E8E23E9u;
  // A core message: its code, its two texts and the code's text.
  [[nodiscard]] virtual oxa::result_t OnJournalMessage(int32_t code,
                                                       const oxa::types::u16string_t& text1,
                                                       const oxa::types::u16string_t& text2,
                                                       const oxa::types::u16string_t& codeText) = 0;
  // The task's result code and its text.
  [[nodiscard]] virtual oxa::result_t OnTaskResult(int32_t code,
                                                   const oxa::types::u16string_t& codeText) = 0;

 protected:
  ~IUpdateJournalObserver() = default;
};

}  // namespace updater
