// Index readers of both layouts over arbitrary bytes, under each signature
// mode, with the filtering subsystem over a tracer that drops its messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "fakes/test_service_locator.h"
#include "oxa/tracer/tracer_impl.h"
#include "varno/index/index_reader.h"

namespace {

// Gives each reader a configuration with a newly created filtering subsystem and the index
// signature mode passed in, and resolves one environment variable.
class Callbacks : public VARNO::IIndexCallbacks {
 public:
  explicit Callbacks(int mode) : config_(1, "", "1.0.0.0") {
    // Built on the first construction and kept for the rest of the process, so every later
    // Callbacks shares this locator, which holds the tracer as service 1.
    static oxa::IServiceLocator* const locator = [] {
      auto l = fakes::MakeTestServiceLocator();
      if (oxa::Failed(l->RegisterService(1, static_cast<oxa::ITracer*>(oxa::MakeObject<oxa::tracer::TracerImpl>().get())))) std::abort();
      return static_cast<oxa::IServiceLocator*>(l.Detach());
    }();
    if (oxa::Failed(updater::filtering::CreateFilteringSubsystem(locator, config_.filteringSubsystem.Ref())))
      std::abort();
    config_.indexSignatureMode = mode;
  }
  const VARNO::UpdaterConfiguration& configuration() override { return config_; }
  // Only BaseFolder resolves, to /bases; every other name reports not found.
  bool environmentVariable(const VARNO::NoCaseString& name, VARNO::NoCaseString& value) override {
    if (!(name == "BaseFolder")) return false;
    value = "/bases";
    return true;
  }

 private:
  VARNO::UpdaterConfiguration config_;
};

class Sink : public VARNO::IRegistrySink {
 public:
  // Reading the first and last byte touches both ends of each range handed over; empty ranges are
  // skipped.
  void addRegistry(const uint8_t* data, size_t size, uint32_t) override {
    if (size != 0) total_ += data[0] + data[size - 1];
  }
  size_t total_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks mode 0, 1 or 2; the rest of the input is the document.
  const int mode = data[0] % 3;
  const VARNO::NoCaseString document(reinterpret_cast<const char*>(data + 1), size - 1);
  Callbacks callbacks(mode);
  VARNO::Log log;
  Sink sink;
  // Each reader fills its own contents. Only allocation failures are caught, so any other
  // exception reaches std::terminate.
  try {
    VARNO::FileInfo indexRecord("index.xml", "bases/", VARNO::index, false);
    VARNO::IndexContents contents;
    VARNO::IndexFileReader reader(nullptr, indexRecord, contents, &sink, 0, callbacks, log);
    static_cast<void>(reader.parse(document));
    VARNO::IndexContents keys;
    VARNO::IndexFileReader keyReader(nullptr, indexRecord, keys, &sink, 0, callbacks, log);
    static_cast<void>(keyReader.readPublicKeys(document));
    static_cast<void>(VARNO::ReadIndexRootValue(0, document));
    static_cast<void>(VARNO::ReadIndexRootValue(1, document));
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
