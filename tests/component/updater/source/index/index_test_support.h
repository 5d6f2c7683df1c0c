// Shared harness of the index reader tests: callbacks with a filtering
// subsystem that notes each filter's conditions, a registry sink and one
// call that reads a document.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "fakes/recording_filtering.h"
#include "varno/index/index_reader.h"

namespace VARNO {
namespace testing_support {

class Callbacks : public IIndexCallbacks {
 public:
  explicit Callbacks(int mode = 0) : config(7, "", "1.0.0.0") {
    config.filteringSubsystem = oxa::MakeObject<fakes::RecordingFilteringSubsystem>();
    config.indexSignatureMode = mode;
  }
  const UpdaterConfiguration& configuration() override { return config; }
  // Only "BaseFolder" and "Comp" resolve. Any other name returns false and leaves value as it was.
  // Tests depend on "%BaseFolder%/p" becoming "/base/p/" and "%Comp%" becoming "expanded".
  bool environmentVariable(const NoCaseString& name, NoCaseString& value) override {
    if (name == "BaseFolder") {
      value = "/base";
      return true;
    }
    if (name == "Comp") {
      value = "expanded";
      return true;
    }
    return false;
  }
  UpdaterConfiguration config;
};

// Keeps each registry blob the reader hands over as a (tag, bytes) pair, in arrival order, so
// tests can compare both parts by index.
class Sink : public IRegistrySink {
 public:
  void addRegistry(const uint8_t* data, size_t size, uint32_t tag) override {
    entries.emplace_back(tag, std::string(reinterpret_cast<const char*>(data), size));
  }
  std::vector<std::pair<uint32_t, std::string>> entries;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Holds everything one Read call produces. indexRecord has the relative path "bases/", and the
// reader puts that path in front of every file's server folder, as in "bases/av/".
struct ReadResult {
  bool ok = false;
  std::string error;
  FileInfo indexRecord{"index.xml", "bases/", index, false};
  IndexContents contents;
  Sink sink;

  // Steps n positions from the start of contents.files. n must be below contents.files.size(), so
  // callers assert the size first.
  const FileInfo& file(size_t n) const {
    auto it = contents.files.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(n));
    return *it;
  }
};

inline std::vector<std::pair<std::string, std::string>> Conditions(
    updater::filtering::IFilter* filter) {
  return fakes::RecordedConditions(filter);
}

// keysOnly picks readPublicKeys instead of parse. The callbacks and log are local, so only r keeps
// the outcome, and lastError is copied whether or not the read succeeded.
inline void Read(const std::string& document, ReadResult& r, int mode = 0, bool keysOnly = false,
                 IComponentNameResolver* resolver = nullptr) {
  Callbacks callbacks(mode);
  Log log;
  // The index record's indexId is set to its own fileId before the reader is built from it.
  r.indexRecord.indexId = r.indexRecord.fileId();
  IndexFileReader reader(resolver, r.indexRecord, r.contents, &r.sink, 0, callbacks, log);
  r.ok = keysOnly ? reader.readPublicKeys(NoCaseString(document))
                  : reader.parse(NoCaseString(document));
  r.error = reader.lastError();
}

}  // namespace testing_support
}  // namespace VARNO
