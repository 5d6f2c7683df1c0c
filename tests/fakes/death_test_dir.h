// A temporary folder for what a death test's child does. The child dies
// without running destructors, so a TempDir it made would stay behind; this
// one is made by the test's own process and only used by the child. Under the
// "fast" style the forked child shares the object; under "threadsafe"
// GoogleTest runs the test body again in a new process, which finds the
// folder through the environment instead of making another. Only the
// process that made it removes it. One per test at a time.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "fakes/temp_dir.h"

namespace fakes {

class DeathTestDir {
 public:
  DeathTestDir() {
    const char* inherited = getenv(kVariable);
    if (!GTEST_FLAG_GET(internal_run_death_test).empty() && inherited != nullptr &&
        *inherited != '\0') {
      path_ = inherited;
      return;
    }
    owned_ = std::make_unique<TempDir>();
    path_ = owned_->path();
    setenv(kVariable, path_.c_str(), 1);
  }
  ~DeathTestDir() {
    if (owned_) unsetenv(kVariable);
  }
  DeathTestDir(const DeathTestDir&) = delete;
  DeathTestDir& operator=(const DeathTestDir&) = delete;

  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  static constexpr const char* kVariable = "VYL_DEATH_TEST_DIR";
  std::unique_ptr<TempDir> owned_;
  std::string path_;
};

}  // namespace fakes
