// What the service core hears of an update run. Implemented by the service
// core; the SDK's update listener calls it from the task's threads, one call
// at a time. Texts are in the locale's multibyte encoding. Results of these
// calls are not used.
#pragma once

#include <cstdint>
#include <string>

namespace zemsdk {

struct UpdateProgress {
  int32_t stage = 0;  // 1 to 5 for the updater's stages 0 to 4, else 0
  int32_t value1 = 0;  // the percentage
  int32_t value2 = 0;
  int32_t value3 = 0;
};

// Outcomes given to OnUpdateFinished beyond the run's own code.
constexpr int32_t kUpdateCancelled = -101;
constexpr int32_t kUpdateOutOfSpace = -102;
// Not every component was installed (the updater's codes 11 "not all
// updated", 12 "installation rejected" and 37 "retranslation failed"): not a
// success, and kept apart from the other failures. The task layer's outcome
// value for those codes.
constexpr int32_t kUpdateNotAllInstalled = -11;

constexpr int32_t kFileDownloadStarted = 0;
constexpr int32_t kFileDownloaded = 1;

class IUpdateEventsListener {
 public:
  // The run's outcome: 0 updated, 1 nothing to install, 2 the product
  // refused, -11 not every component was installed, another negative value a
  // failure; kUpdateCancelled and kUpdateOutOfSpace replace it.
  virtual void OnUpdateFinished(int32_t outcome) = 0;
  virtual void OnSourceSelected(const std::string& source, bool flag) = 0;
  virtual void OnNetworkError(const std::string& text, int32_t code) = 0;
  virtual void OnFileSystemError(const std::string& text) = 0;
  virtual void OnComponentError(const std::string& text) = 0;
  virtual void OnProgress(const UpdateProgress& progress) = 0;
  virtual void OnFileEvent(int32_t kind, const std::string& file) = 0;
  virtual void OnComponentApplied(const std::string& component, int32_t result) = 0;
  virtual void OnJournalEvent(int32_t code, const std::string& text, const std::string& text2) = 0;
  // The task's result code and its text.
  virtual void OnTaskResult(int32_t code, const std::string& text) = 0;
  virtual ~IUpdateEventsListener() = default;
};

}  // namespace zemsdk
