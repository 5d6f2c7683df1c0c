// Calls to the platform fakes and bus daemons through the gdbus tool, for the
// tests that run inside scripts/isolated-run.
#pragma once

#include <string>

#include "fakes/shell_command.h"

namespace fakes {

// `gdbus call` on the system or session bus; the output, standard error
// included (a failed call's output names the D-Bus error).
inline CommandResult BusCall(const std::string& bus, const std::string& dest,
                             const std::string& path, const std::string& method,
                             const std::string& args = std::string()) {
  return RunShell("gdbus call --" + bus + " --dest " + dest + " --object-path " + path +
                  " --method " + method + (args.empty() ? "" : " -- " + args));
}

// A control method of the fakes ("com.quorvanta.vyl.fakes.Control"); throws
// std::runtime_error when it fails.
inline std::string Control(const std::string& method, const std::string& args = std::string()) {
  CommandResult r = BusCall("system", "com.quorvanta.vyl.fakes", "/fakes",
                            "com.quorvanta.vyl.fakes.Control." + method, args);
  if (r.status != 0) throw std::runtime_error("fakes control " + method + ": " + r.output);
  return r.output;
}

}  // namespace fakes
