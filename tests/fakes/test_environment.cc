/*
 * Expands %Name% references in a string against a name-to-value table. The constructor fills the
 * table with one entry, Data, pointing at a folder under the given root, so tests can place the
 * framework's data folder anywhere.
 */
#include "fakes/test_environment.h"

namespace fakes {
namespace {

// Test paths are ASCII; anything else is a test bug.
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

TestEnvironment::TestEnvironment(const std::string& data_root) {
  vars_[u"Data"] = Widen(data_root + "/d");
}

std::string TestEnvironment::DataFolder() const {
  const std::u16string& d = vars_.at(u"Data");
  return std::string(d.begin(), d.end());
}

oxa::result_t TestEnvironment::ExpandEnvironmentVars(const char16_t* text,
                                                     oxa::types::u16string_t* out) noexcept {
  if (text == nullptr || out == nullptr) return oxa::kErrInvalidArgument;
  try {
    std::u16string in(text), result;
    size_t i = 0;
    while (i < in.size()) {
      // A '%' whose name is unknown, or that has no closing '%', is copied on its own, and the
      // scan resumes at the next character. With root /tmp, "%x%Data%" gives "%x/tmp/d".
      const size_t close = in[i] == u'%' ? in.find(u'%', i + 1) : std::u16string::npos;
      if (close != std::u16string::npos) {
        auto it = vars_.find(in.substr(i + 1, close - i - 1));
        if (it != vars_.end()) {
          result += it->second;
          i = close + 1;
          continue;
        }
      }
      result += in[i++];
    }
    out->assign(result.data(), static_cast<uint32_t>(result.size()));
  } catch (...) {
    return oxa::kErrOutOfMemory;
  }
  return oxa::kOk;
}

}  // namespace fakes
