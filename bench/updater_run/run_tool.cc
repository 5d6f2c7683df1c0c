// bench_updater_run compare N DIR   writes N installed index copies into DIR,
//                                   then times the comparison of an N-entry
//                                   index against them (milliseconds)
// bench_updater_run check REGDIR FILE...   signature-6 check of the files
//                                   with the registries of REGDIR
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "fakes/test_service_locator.h"
#include "oxa/system/file/file_io.h"
#include "oxa/tracer/tracer_impl.h"
#include "run_test_support.h"
#include "varno/base/paths.h"
#include "varno/run/local_files.h"
#include "varno/run/pass_context.h"
#include "varno/run/signature_checker.h"

namespace {

using VARNO::NoCaseString;

double Ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The process's user and system CPU time so far (ms) and its page faults:
// on a loaded machine these move far less than the wall clock.
struct Cpu {
  double userMs;
  double systemMs;
  long faults;
};

Cpu CpuNow() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return {ms(usage.ru_utime), ms(usage.ru_stime), usage.ru_minflt + usage.ru_majflt};
}

int Compare(int n, const std::string& dir) {
  NoCaseString base(dir.c_str());
  if (!VARNO::CanonizeFolderPath(base)) return 2;
  std::string doc = "<Update Format=\"2.0\" Date=\"01012023 0800\">";
  VARNO::LocalPassState state;
  for (int i = 0; i < n; ++i) {
    const std::string name = "i" + std::to_string(i) + ".xml";
    // Half the entries are newer than the installed copy, half the same.
    doc += "<Index Name=\"" + name + "\" CompID=\"C" + std::to_string(i % 97) + "\" Date=\"" +
           (i % 2 ? "01012023 0800" : "01062021 1200") + "\"/>";
    const std::string path = base.str() + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) ::close(fd);
    VARNO::FileInfo local(NoCaseString(name.c_str()), "bases/", VARNO::index, false);
    local.localPath = base;
    local.updateDate = "01062021 1200";
    local.signatureChecked = local.signatureValid = true;
    state.files.push_back(std::move(local));
  }
  doc += "</Update>\r\n:!AAAA%%";
  const std::string indexPath = base.str() + "index.xml";
  std::ofstream(indexPath, std::ios::binary) << doc;
  run_test::Callbacks cb;
  // The product's filtering subsystem (memoised tree builder), not the
  // recording one of the tests, which builds and notes every tree anew.
  auto locator = fakes::MakeTestServiceLocator();
  if (oxa::Failed(locator->RegisterService(
          1, static_cast<oxa::ITracer*>(oxa::MakeObject<oxa::tracer::TracerImpl>().get()))) ||
      oxa::Failed(updater::filtering::CreateFilteringSubsystem(
          locator.get(), cb.config.filteringSubsystem.Ref()))) {
    return 2;
  }
  cb.variables["BaseFolder"] = base.str();
  cb.config.updateObjects.patches = false;
  cb.config.workFolder = base + "work/";
  VARNO::Log log;
  run_test::Journal journal;
  auto checker = VARNO::CreateSignature6Checker(0, VARNO::SignatureType::gost2012,
                                                VARNO::NullYieldCpuContext(), log);
  {
    // The index reader alone, for the share of the whole.
    const auto readStart = std::chrono::steady_clock::now();
    VARNO::FileInfo record("index.xml", "bases/", VARNO::index, true);
    VARNO::IndexContents contents;
    VARNO::IndexFileReader reader(nullptr, record, contents, nullptr, 0, cb, log);
    const bool parsed = reader.parse(NoCaseString(doc.c_str()));
    std::printf("reader alone: %s ms %.1f\n", parsed ? "ok" : "failed", Ms(readStart));
  }
  // The local set is sorted when the run reads it, before any comparison.
  VARNO::SortAndDeduplicateFileList(state.files, VARNO::FileOrderByLocalPath);
  const Cpu cpuStart = CpuNow();
  const auto start = std::chrono::steady_clock::now();
  VARNO::LocalFileSet localSet(state, 0);
  VARNO::Progress progress;
  VARNO::PassContext context(nullptr, cb.configuration().updateObjects, *checker, 0, cb, progress,
                             VARNO::NullYieldCpuContext(), journal, log);
  VARNO::FileInfo record("index.xml", "bases/", VARNO::index, true);
  auto content = VARNO::CreateFileStrategy(NoCaseString(indexPath.c_str()), 1, log);
  const auto result = context.readIndex(*content, record, VARNO::kMakerSource, localSet,
                                        context.indexRoom(), nullptr, false, 1);
  const double ms = Ms(start);
  const Cpu cpuEnd = CpuNow();
  size_t modified = 0;
  for (const auto& f : context.files) modified += f.transaction.changeStatus == VARNO::modified;
  std::printf("entries %d result %d modified %zu ms %.1f (cpu user %.1f sys %.1f, faults %ld)\n",
              n, result, modified, ms, cpuEnd.userMs - cpuStart.userMs,
              cpuEnd.systemMs - cpuStart.systemMs, cpuEnd.faults - cpuStart.faults);
  locator->Clear();  // the subsystem holds the locator
  return result == 0 ? 0 : 1;
}

int Check(int argc, char** argv) {
  VARNO::Log log;
  auto checker = VARNO::CreateSignature6Checker(0, VARNO::SignatureType::gost2012,
                                                VARNO::NullYieldCpuContext(), log);
  const std::string regs = argv[2];
  for (const char* name : {"master.reg", "intermediate.reg"}) {
    std::ifstream in(regs + "/" + name, std::ios::binary);
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    if (checker->addRegistryImage(image.data(), image.size(), 0) == 0) return 2;
  }
  int bad = 0;
  for (int i = 3; i < argc; ++i) {
    const int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 2;
    auto io = oxa::detail::CreateFileIO(fd);
    bool inside = false;
    NoCaseString why;
    if (!checker->checkStream(io.get(), VARNO::GetFileNameFromPath(NoCaseString(argv[i])), 0, -1,
                              inside, why)) {
      std::cerr << argv[i] << ":" << why << "\n";
      ++bad;
    }
  }
  return bad == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "compare") return Compare(std::stoi(argv[2]), argv[3]);
  if (argc >= 4 && std::string(argv[1]) == "check") return Check(argc, argv);
  std::cerr << "usage: bench_updater_run compare N DIR | check REGDIR FILE...\n";
  return 2;
}
