// bench_update_task URL BASE: one update through the task layer's update
// task (the whole callback chain over the updater core, as
// test_integration_updater_task builds it) from URL into BASE/installed/,
// with BASE/work/ as its work folder (rollback/ and recovery/ under it).
// Prints "result FRAMEWORK_CODE CORE_CODE" and the seconds of the run itself
// (without building the locator); exits 0 when the core answered 0 or 10
// (nothing to do), 1 otherwise and 2 on bad arguments.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fakes/framework_services.h"
#include "fixtures/updater_run/task_settings.h"
#include "oxa/serialization/binary_serializer.h"
#include "oxa/serialization/module.h"
#include "updater/tasks/record_descriptors.h"
#include "updater/tasks/update_tasks.h"

namespace {

int Run(const std::string& url, const std::string& base) {
  namespace fs = std::filesystem;
  const std::string target = base + "/installed/";
  const std::string work = base + "/work/";
  fs::create_directories(target);
  fs::create_directories(work + "recovery/");
  fs::create_directories(base + "/d");
  fakes::FrameworkLocator locator(base);
  if (oxa::Failed(locator.locator()->RegisterModuleClass(
          oxa::serialization::kClsidBinarySerializer, {oxa::IBinarySerializer::kIid})) ||
      oxa::Failed(updater::RegisterTaskRecordDescriptors(locator.get()))) {
    std::fprintf(stderr, "bench_update_task: the locator cannot be prepared\n");
    return 1;
  }
  const updater::UpdaterSettings settings = fixtures::LoopbackUpdateSettings(url, target, work);

  const auto start = std::chrono::steady_clock::now();
  oxa::intrusive_ptr<updater::IUpdateTask> task;
  const oxa::result_t made =
      updater::CreateUpdateTask(locator.get(), settings, updater::UpdateSettings(), task.Ref());
  if (oxa::Failed(made) || !task) {
    std::fprintf(stderr, "bench_update_task: no task (%d)\n", static_cast<int>(made));
    return 1;
  }
  const oxa::result_t result = task->Update(nullptr);
  int32_t core = -1;
  auto provider = oxa::QueryInterfaceT<updater::ICoreResultCodeProvider>(task.get());
  if (!provider || oxa::Failed(provider->GetCoreResultCode(&core))) core = -1;
  task.reset();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("result %d %d\n", static_cast<int>(result), static_cast<int>(core));
  std::fprintf(stderr, "update task: %.3f s\n", seconds);
  return core == 0 || core == 10 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_update_task URL BASE_FOLDER\n");
    return 2;
  }
  try {
    return Run(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_update_task: %s\n", e.what());
    return 1;
  }
}
