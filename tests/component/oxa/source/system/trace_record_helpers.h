// Builds trace records over texts owned by the caller, for channel tests.
#pragma once

#include <string>

#include "oxa/tracer/channel.h"

namespace oxa_test {

inline oxa::tracer::TextRange Range(const std::string& s) { return {s.data(), s.data() + s.size()}; }

inline oxa::tracer::TraceRecord MakeRecord(uint32_t level, const std::string& body,
                                           const std::string& prefix = std::string()) {
  oxa::tracer::TraceRecord r;
  r.text = Range(body);
  r.body = Range(body);
  r.prefix = Range(prefix);
  r.level = level;
  return r;
}

}  // namespace oxa_test
