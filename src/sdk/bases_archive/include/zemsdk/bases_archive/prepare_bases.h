// The bases preparer: run once per SDK start, it unpacks the installed bases
// archive into the unpack folder (incrementally, see bases_archive.h) and
// then tells which folder holds which component.
//
// Ownership: holds a reference on the SDK's service locator for its
// lifetime. Thread-safety: the constructor may run on any thread (the
// unpacking serialises on the archive's process-wide mutex); GetFolder is
// const and may be called from any thread afterwards.
#pragma once

#include <map>
#include <string>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"

namespace zemsdk {

enum class BasesComponentType : int {
  Root = 0,   // the unpack folder
  Bases = 1,  // its "b" folder
  Data = 2,   // "d"
  Local = 3,  // "l"
};

class BasesPreparer {
 public:
  // Prepares the bases of `archive_path` in `unpack_folder` with `mode`
  // (BasesUnpackMode). The version of the new bases comes from the
  // locator's zemsdk::IProjectConfig.
  // Throws std::runtime_error with a fixed text ("Fatal: Bases archive is not
  // exists or inaccessible", "Failed to create destination folder: <folder>",
  // "Err code: <code> msg: <message>", ...) or oxa::CheckResultFailedException
  // when the project configuration is missing.
  BasesPreparer(oxa::IServiceLocator* locator, const std::string& archive_path,
                const std::string& unpack_folder, int mode);

  // A copy of the folder of `type`; throws std::runtime_error
  // "unexpected component type" for a type that is not mapped.
  std::string GetFolder(BasesComponentType type) const;

 private:
  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
  std::map<BasesComponentType, std::string> folders_;
};

}  // namespace zemsdk
