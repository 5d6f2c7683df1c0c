/*
 * Checks how archive member names are placed: ClassifyMember turns a name into a class, a path
 * under "b", "d" or "l" and a tag, and BelongsToArchitecture decides which classes an unpack for
 * an architecture keeps.
 */
#include "member_class.h"

#include <gtest/gtest.h>

namespace zemsdk {
namespace bases {
namespace {

using C = BasesMemberClass;

// Members under Bases lose their architecture folder and any subfolders, so
// "Bases/x86/deep/er/a.dat" becomes "b/a.dat". The last ".#" suffix becomes the tag, so
// "Data/y.dat.#a.#upd" gives "d/y.dat.#a" with tag "upd".
TEST(MemberClass, NamesGoToTheirFolderClassAndTag) {
  struct Case {
    const char* name;
    C member_class;
    const char* path;
    const char* tag;
  } cases[] = {
      {"Bases/", C::Directory, "", ""},
      {"Data/sub/", C::Directory, "", ""},
      {"Bases/arm/a.dat", C::Arm, "b/a.dat", ""},
      {"Bases/arm64/k.mox.#index", C::Arm64, "b/k.mox", "index"},
      {"Bases/avcommon/v.ini", C::AvCommon, "b/v.ini", ""},
      {"Bases/common/c.dat", C::Common, "b/c.dat", ""},
      {"Bases/x64/a.dat", C::X64, "b/a.dat", ""},
      {"Bases/x86/deep/er/a.dat", C::X86, "b/a.dat", ""},
      {"Bases/mips/a.dat", C::Unknown, "", ""},
      {"Bases", C::Unknown, "", ""},
      {"Data/sub/y.dat", C::Data, "d/y.dat", ""},
      {"Data/y.dat.#a.#upd", C::Data, "d/y.dat.#a", "upd"},
      {"Local/Description.xml", C::Local, "l/Description.xml", ""},
      {"Other/x.dat", C::Unknown, "", ""},
      {"Datax", C::Unknown, "", ""},
      // A tag mark before the last "/" tags the member but stays in the name.
      {"Data/a.#t/y.dat", C::Data, "d/y.dat", "t/y.dat"},
      // Names that would not be a file inside the target folder.
      {"Data/..", C::Unknown, "", ""},
      {"Data/.", C::Unknown, "", ""},
      {"Data/x/.#tag", C::Unknown, "", ""},
      {"/Data/x", C::Unknown, "", ""},
      {"", C::Unknown, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemberPlace place = ClassifyMember(c.name);
    EXPECT_EQ(place.member_class, c.member_class);
    EXPECT_EQ(place.relative_path, c.path);
    // The table gives no tag for directories and unknown names, so the tag is only compared for
    // real members.
    if (c.member_class != C::Directory && c.member_class != C::Unknown) {
      EXPECT_EQ(place.tag, c.tag);
    }
  }
}

TEST(MemberClass, ArchitectureMembersBelongOnlyToTheirArchitecture) {
  const C kinds[] = {C::Arm, C::Arm64, C::X86, C::X64};
  const int codes[] = {kArchArm, kArchArm64, kArchX86, kArchX64};
  // Only matching pairs are true; for example, Arm with kArchX86 is false.
  for (int k = 0; k < 4; ++k) {
    for (int a = 0; a < 4; ++a) EXPECT_EQ(BelongsToArchitecture(kinds[k], codes[a]), k == a);
  }
  for (C shared : {C::AvCommon, C::Common, C::Data, C::Local}) {
    // Shared classes belong to every code from 0 to 3.
    for (int a = 0; a < 4; ++a) EXPECT_TRUE(BelongsToArchitecture(shared, a));
  }
}

}  // namespace
}  // namespace bases
}  // namespace zemsdk
