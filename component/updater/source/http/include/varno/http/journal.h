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
};

// Journal event codes used by the clients.
enum : UpdateResult {
  kEventDnsResolved = 116,
  kEventConnecting = 120,
};

}  // namespace VARNO
