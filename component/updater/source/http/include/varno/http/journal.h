// VARNO::JournalInterface: where the transport leaves its journal events
// (result or event code and two texts). Implementations must be safe for the
// threads of the run that share them.
#pragma once

#include "varno/base/nocase_string.h"
#include "varno/base/result_codes.h"

namespace VARNO {

class JournalInterface {
 public:
  virtual ~JournalInterface() = default;
  virtual void publishMessage(UpdateResult code, const NoCaseString& text1, const NoCaseString& text2) = 0;
  // A file arrived whole (`size` bytes) or the source does not have it.
  virtual void fileDownloaded([[maybe_unused]] const NoCaseString& path,
                              [[maybe_unused]] uint32_t size) {}
  virtual void fileMissing([[maybe_unused]] const NoCaseString& path) {}
};

// Journal event codes used by the clients.
enum : UpdateResult {
  kEventProxySelected = 102,
  kEventDownloadStarted = 103,
  kEventFileDownloaded = 104,
  kEventDnsResolved = 116,
  kEventConnecting = 120,
};

}  // namespace VARNO
