// A private temporary folder for one test, removed with everything in it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "fakes/shell_command.h"

namespace VARNO {
namespace testing_support {

class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/upd_base_XXXXXX";
    const char* made = mkdtemp(templ);
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "";
  }
  ~TempDir() {
    // Modes the tests took away are given back so that everything goes.
    if (!path_.empty())
      fakes::RunShell("chmod -R u+rwx " + path_ + " 2>/dev/null; rm -rf " + path_, false);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testing_support
}  // namespace VARNO
