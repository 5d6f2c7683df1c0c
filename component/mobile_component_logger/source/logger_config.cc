#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>

#include "mobile_component_logger/logger.h"

namespace mobile_component_logger {

bool ReadLoggerConfig(int32_t* level, std::string* text, const char* path) {
  boost::property_tree::ptree tree;
  try {
    std::ifstream in(path);
    if (!in) return false;
    boost::property_tree::read_json(in, tree);
  } catch (const std::exception&) {
    return false;
  }
  std::map<std::string, std::string> entries;
  for (const auto& entry : tree) entries.emplace(entry.first, entry.second.data());
  // strtol stops at the first non-digit: text that is not a number gives 0.
  const std::string priority = entries["priority"];
  long value = std::strtol(priority.c_str(), nullptr, 10);
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  *level = static_cast<int32_t>(value);
  *text = entries["text"];
  return true;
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
