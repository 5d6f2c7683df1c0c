// VARNO::Log: where the updater core's helpers leave their messages. The
// base class drops them; the core's log writes them to its trace. A log is
// borrowed by the objects that write to it and must be safe for the threads
// that share it.
#pragma once

#include "varno/base/nocase_string.h"

namespace VARNO {

class Log {
 public:
  virtual ~Log() = default;
  virtual void write([[maybe_unused]] const NoCaseString& message) {}
};

}  // namespace VARNO
