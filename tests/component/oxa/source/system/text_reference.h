// Runs text_reference.py (python3 standard library) and returns its lines.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace oxa {
namespace testing {

// False when python3 or the script failed.
inline bool RunTextReference(const std::string& args, std::vector<std::string>* lines) {
  const std::string command =
      "python3 '" VYL_SOURCE_DIR "/tests/component/oxa/source/system/text_reference.py' " + args;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  std::string out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (pclose(pipe) != 0) return false;
  std::istringstream in(out);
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
