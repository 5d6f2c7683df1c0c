// The text languages of index attributes and paths on arbitrary bytes: shell
// and custom-action lists, parameter sets, folder canonization, numbers and
// dates. A canonical folder never keeps "." or ".." segments or doubled
// separators (outside a URL or share prefix) and always ends with "/".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>
#include <vector>

#include "varno/base/parsers.h"
#include "varno/base/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x4000) return 0;
  const VARNO::NoCaseString text(reinterpret_cast<const char*>(data), size);

  std::vector<VARNO::ShellType::Enum> shells;
  VARNO::ShellListParser<std::vector<VARNO::ShellType::Enum>>().parse(text, shells);
  std::list<VARNO::CustomAction> actions;
  const VARNO::CustomActionListParser<std::list<VARNO::CustomAction>> action_parser;
  action_parser.parse(text, actions);
  VARNO::NoCaseString written;
  action_parser.toText(actions, written);
  VARNO::ParamSet params;
  VARNO::ParamSetTextParser().parse(text, params);

  int32_t number = 0;
  text.toLong(number);
  VARNO::DateTextToSeconds(text);

  VARNO::NoCaseString path = text;
  if (VARNO::CanonizeFolderPath(path)) {
    const std::string& s = path.str();
    if (s.empty() || s.back() != '/') std::abort();
    const bool prefixed = text.find(':') != VARNO::NoCaseString::npos || s.rfind("\\\\", 0) == 0 ||
                          text.find_first_not_of(" \t") == VARNO::NoCaseString::npos;
    if (!prefixed) {
      if (s.find("//") != std::string::npos) std::abort();
      if (("/" + s).find("/../") != std::string::npos || ("/" + s).find("/./") != std::string::npos) std::abort();
    }
  }
  return 0;
}
