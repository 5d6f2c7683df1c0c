// Runs text_reference.py (python3 standard library) and returns its lines.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "fakes/shell_command.h"
#include "test_paths.h"

namespace oxa {
namespace testing {

// False when python3 or the script failed.
inline bool RunTextReference(const std::string& args, std::vector<std::string>* lines) {
  const std::string command =
      "python3 '" VYL_SOURCE_DIR "/tests/component/oxa/source/system/text_reference.py' " + args;
  const fakes::CommandResult r = fakes::RunShell(command, false);
  if (r.status != 0) return false;
  std::istringstream in(r.output);
  std::string line;
  lines->clear();
  while (std::getline(in, line)) {
    if (!line.empty()) lines->push_back(line);
  }
  return true;
}

inline std::string FromHex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace testing
}  // namespace oxa
