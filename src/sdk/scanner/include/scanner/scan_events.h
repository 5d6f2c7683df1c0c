// What a scan reports: one event per file, engine object, deletion and
// detection, and one completion call per run.
#pragma once

#include <cstdint>
#include <string>

namespace scanner {

enum ScanEventKind : int32_t {
  FileDone = 0,
  Detected = 1,
  ObjectDone = 2,
  ObjectBegin = 5,
  ObjectDeleted = 7,
  FileBegin = 13,
};

// Object status values carried in ScanEvent::result.
enum ObjectStatus : int32_t {
  kStatusClean = 0,
  kStatusDetected = 1,
  kStatusNotRecorded = 3,
  kStatusTooLarge = 4,
  kStatusOpenFailed = 8,
  kStatusProcessingError = 12,
};

// ObjectDeleted results. A file reached through a link is not deleted: only
// the link is removed, and the file it points to stays (the walk never
// deletes outside its folders), so the threat is not counted as deleted.
constexpr int32_t kDeleteSucceeded = 0;
constexpr int32_t kLinkRemoved = 1;
constexpr int32_t kDeleteFailed = 3;

struct DetectInfo {
  std::string virusName;
  std::string categories;
  int32_t recordId = 0;
  int32_t verdictType = 0;
  int32_t verdictDanger = 0;
};

struct ScanEvent {
  ScanEventKind kind = FileDone;
  std::string filePath;
  int32_t result = 0;
  std::string objectName;
  bool isArchive = false;
  int32_t depth = 0;
  uint64_t size = 0;
  DetectInfo detect;
  int32_t errorCode = 0;
  // ObjectDeleted with kLinkRemoved, and the Detected event that follows it:
  // the path of the file the link pointed to, which was kept; empty when it
  // could not be told, and for other events.
  std::string linkTarget;
  // ObjectDeleted that reports the file (or the link) gone, and the file's
  // Detected event after it: the observer's token for that deletion (what
  // its OnDeleting returned); 0 for other events.
  uint64_t deletion = 0;
};

class IScannerObserver {
 public:
  // The run has ended; no event of it follows.
  virtual void OnScanCompleted() = 0;
  // Called on the consumer thread that produced the event, concurrently from
  // every consumer thread.
  virtual void OnScanEvent(const ScanEvent& event) = 0;
  virtual ~IScannerObserver() = default;
  // Called on the consumer thread just before a detected file, or the link
  // it was reached through, is deleted: `event` is the ObjectDeleted event a
  // success sends, (`device`, `inode`) the identity of what goes (a link's
  // own). The deletion waits for the call, so an observer can record what
  // goes where a kill cannot lose it. A file is deleted at most once: a
  // detection read after it went or was found gone (another member of a
  // container) asks for none; one read after a failed attempt asks again,
  // each attempt a call of its own. Returns the observer's token for the
  // deletion.
  virtual uint64_t OnDeleting(const ScanEvent& /*event*/, uint64_t /*device*/,
                              uint64_t /*inode*/) {
    return 0;
  }
  // What became of the deletion `token` names, on the same thread, before
  // any event reports it: 0 gone, else the error number (ENOENT: nothing was
  // there any more, which no event reports). Follows every OnDeleting once.
  virtual void OnDeleted(uint64_t /*token*/, int32_t /*error*/) {}
};

// "FileBegin", "ObjectDone", ... for printing.
const char* ScanEventKindName(int32_t kind);

}  // namespace scanner
