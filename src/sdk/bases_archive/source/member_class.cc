/*
 * Maps a ZIP entry name to where it goes. A trailing slash marks a directory. The leading "Bases",
 * "Data" or "Local" picks the folder "b", "d" or "l", and for "Bases" the name that follows picks
 * the architecture class. The last path component, cut before a ".#" tag, becomes the file name.
 */
#include "member_class.h"

namespace zemsdk {
namespace bases {
namespace {

// std::string::compare throws std::out_of_range when pos exceeds the size, so callers check the
// length before testing past the start.
bool At(const std::string& name, size_t pos, const char* text) {
  return name.compare(pos, std::char_traits<char>::length(text), text) == 0;
}

}  // namespace

MemberPlace ClassifyMember(const std::string& name) {
  MemberPlace place;
  if (!name.empty() && name.back() == '/') {
    place.member_class = BasesMemberClass::Directory;
    return place;
  }
  const size_t tag_mark = name.rfind(".#");
  // A ".#" at position 0 is no tag; for "Data/a.dat.#x1" the tag is "x1".
  if (tag_mark != std::string::npos && tag_mark > 0) place.tag = name.substr(tag_mark + 2);

  const char* folder = nullptr;
  BasesMemberClass member_class = BasesMemberClass::Unknown;
  if (At(name, 0, "Bases")) {
    folder = "b";
    // The architecture folder follows the prefix and its slash.
    constexpr size_t kArch = 6;
    if (name.size() <= kArch) {
      member_class = BasesMemberClass::Unknown;
    } else if (At(name, kArch, "arm64")) {
      member_class = BasesMemberClass::Arm64;
    } else if (At(name, kArch, "arm")) {
      member_class = BasesMemberClass::Arm;
    } else if (At(name, kArch, "avcommon")) {
      member_class = BasesMemberClass::AvCommon;
    } else if (At(name, kArch, "common")) {
      member_class = BasesMemberClass::Common;
    } else if (At(name, kArch, "x64")) {
      member_class = BasesMemberClass::X64;
    } else if (At(name, kArch, "x86")) {
      member_class = BasesMemberClass::X86;
    }
  } else if (At(name, 0, "Data")) {
    folder = "d";
    member_class = BasesMemberClass::Data;
  } else if (At(name, 0, "Local")) {
    folder = "l";
    member_class = BasesMemberClass::Local;
  }
  const size_t slash = name.rfind('/');
  // A name with no slash, or only a leading one, has no file part after a folder; an Unknown
  // result never keeps its tag.
  if (member_class == BasesMemberClass::Unknown || slash == std::string::npos || slash < 1) {
    place.member_class = BasesMemberClass::Unknown;
    place.tag.clear();
    return place;
  }
  size_t end = name.size();
  // The tag is cut off only when it lies in the last component, so "Local/x/f.#t" gives the file
  // name "f".
  if (tag_mark != std::string::npos && tag_mark > slash) end = tag_mark;
  const std::string file_name = name.substr(slash + 1, end - slash - 1);
  // Nothing may land outside the target folder or on the folder itself.
  if (file_name.empty() || file_name == "." || file_name == "..") {
    place.member_class = BasesMemberClass::Unknown;
    place.tag.clear();
    return place;
  }
  place.member_class = member_class;
  // Folders between the prefix and the file are dropped: "Bases/x64/sub/f.bin" becomes "b/f.bin".
  place.relative_path = std::string(folder) + "/" + file_name;
  return place;
}

bool BelongsToArchitecture(BasesMemberClass member_class, int architecture) {
  switch (member_class) {
    case BasesMemberClass::X86:
      return architecture == kArchX86;
    case BasesMemberClass::X64:
      return architecture == kArchX64;
    case BasesMemberClass::Arm:
      return architecture == kArchArm;
    case BasesMemberClass::Arm64:
      return architecture == kArchArm64;
    // Common, AvCommon, Data, Local and any other class fit every architecture.
    default:
      return true;
  }
}

}  // namespace bases
}  // namespace zemsdk
