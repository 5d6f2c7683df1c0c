// A TempDir that holds settings stores: the asynchronous commits made into it
// are written before it goes. (Otherwise the save thread may add a file while
// the folder is being removed, and the folder stays behind.)
#pragma once

#include "fakes/temp_dir.h"
#include "preferences/preferences_registry.h"

namespace fakes {

class SettingsTempDir : public TempDir {
 public:
  using TempDir::TempDir;
  ~SettingsTempDir() { hux::WaitForQueuedSaves(); }
};

}  // namespace fakes
