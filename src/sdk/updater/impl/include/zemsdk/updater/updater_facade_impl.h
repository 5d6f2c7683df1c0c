// The SDK's updater facade: for each run it turns the caller's few settings
// and the project configuration into the updater settings and task settings,
// has the run's updater service locator built, creates the task through it
// and runs it on the calling thread; the update listener carries the events
// and the outcome back to the caller's listener.
//
// Ownership: held in a unique owner; it keeps the SDK locator, and the
// listener of the last update run.
// Thread-safety: one run at a time. CancelUpdate may come from any thread:
// it marks the facade's run cancelled, also when it comes before the run's
// listener exists. The destructor waits for a run still going on another
// thread (REQUIRES: not called from inside the run's own callbacks).
// Plumbing failures (project configuration or locator factory missing, a
// failed allocation or query) throw oxa::CheckResultFailedException.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "oxa/object.h"
#include "updater/tasks/settings.h"
#include "zemsdk/interfaces/update_request.h"
#include "zemsdk/interfaces/updater_facade.h"

namespace zemsdk {

// A new facade over `sdkLocator` (counted).
std::unique_ptr<IUpdaterFacadeInternal> CreateUpdaterFacade(oxa::IServiceLocator* sdkLocator);

// The product set of an update: "Arch=" a ":SysArch=" a ":Lang=" language
// ":App=" application ":OS=" os ":Target=" target ":ComponentID=" ids joined
// by ";". Throws oxa::CheckResultFailedException without the project
// configuration.
std::string MakeIdentityString(oxa::IServiceLocator* sdkLocator);

// Whether an installation into the bases under `dataRoot` was left
// unfinished: its recovery record is still there (a done installation and
// a done recovery both remove it).
bool HasUnfinishedInstallation(const std::string& dataRoot);

// The updater settings and task settings of `request`, the steps of a run
// that need no locator: index and signature scheme, source, folders under
// the data root, product set and task options.
void ConfigureSettings(const UpdateRequest& request, updater::UpdaterSettings& settings,
                       updater::UpdateSettings& task);

}  // namespace zemsdk
