/*
 * Reads the logger's filter settings from a JSON file and installs them on the main logger.
 * ReadLoggerConfig loads at most one byte past the size limit; ParseLoggerConfig checks size and
 * nesting before Boost's JSON reader runs, then takes two top-level values; ConfigureMainLogger
 * turns them into a DefaultLogFilter.
 */
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "mobile_component_logger/logger.h"

namespace mobile_component_logger {

namespace {

constexpr size_t kMaxConfigBytes = 64 * 1024;
constexpr int kMaxNesting = 32;

// The JSON reader recurses once per nesting level: deeper text is refused
// before it gets there.
bool NestingWithin(const std::string& text, int limit) {
  // Counts only brackets outside strings; a backslash skips the next character, so an escaped
  // quote does not end a string.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

}  // namespace

bool ParseLoggerConfig(const std::string& json, int32_t* level, std::string* text) {
  if (json.size() > kMaxConfigBytes || !NestingWithin(json, kMaxNesting)) return false;
  boost::property_tree::ptree tree;
  try {
    std::istringstream in(json);
    boost::property_tree::read_json(in, tree);
  } catch (const std::exception&) {
    return false;
  }
  std::map<std::string, std::string> entries;
  // Only top-level keys are kept, a nested object giving empty data; emplace keeps the first of
  // duplicate keys.
  for (const auto& entry : tree) entries.emplace(entry.first, entry.second.data());
  // strtol stops at the first non-digit: text that is not a number gives 0.
  const std::string priority = entries["priority"];
  // A missing key reads as empty text, giving priority 0 and an empty filter text.
  long value = std::strtol(priority.c_str(), nullptr, 10);
  // Clamping matters where long is 64-bit: "9999999999" becomes INT32_MAX.
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  *level = static_cast<int32_t>(value);
  *text = entries["text"];
  return true;
}

bool ReadLoggerConfig(int32_t* level, std::string* text, const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // One byte past the limit is read so that ParseLoggerConfig sees an oversized file as too long
  // instead of parsing a truncated one.
  std::string json(kMaxConfigBytes + 1, '\0');
  in.read(&json[0], static_cast<std::streamsize>(json.size()));
  // A short file sets eof and fail but not bad, so only a real read error ends here; gcount gives
  // the bytes actually read.
  if (in.bad()) return false;
  json.resize(static_cast<size_t>(in.gcount()));
  return ParseLoggerConfig(json, level, text);
}

bool ConfigureMainLogger(const char* path) {
  MainLogger* logger = GetMainLogger();
  if (logger == nullptr) return false;
  int32_t level = 0;
  std::string text;
  if (!ReadLoggerConfig(&level, &text, path)) return false;
  logger->SetFilter(MakeDefaultLogFilter(level, text));
  return true;
}

}  // namespace mobile_component_logger
