// Where an archive member goes: its class (which architecture or part of the
// bases it belongs to), its path relative to the unpack folder and its tag.
// Pure functions; thread-safe.
#pragma once

#include <string>

#include "zemsdk/bases_archive/bases_archive.h"

namespace zemsdk {
namespace bases {

struct MemberPlace {
  BasesMemberClass member_class = BasesMemberClass::Unknown;
  // "b/<name>", "d/<name>" or "l/<name>"; sub-folders are not kept.
  std::string relative_path;
  // The text after the last ".#" of the name ("" without one).
  std::string tag;
};

// Classifies a ZIP entry name. A name whose file name would be empty, "." or
// ".." is Unknown: it cannot be a file inside a target folder.
MemberPlace ClassifyMember(const std::string& name);

// Whether members of the class belong to the architecture code.
bool BelongsToArchitecture(BasesMemberClass member_class, int architecture);

}  // namespace bases
}  // namespace zemsdk
