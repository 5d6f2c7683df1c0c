// One line of text to a tracer; failures of tracing are dropped.
#pragma once

#include <cstdint>
#include <string>

#include "oxa/object.h"

namespace updater {
namespace detail {

void TraceText(oxa::ITracer* tracer, uint32_t level, const std::string& text) noexcept;

}  // namespace detail
}  // namespace updater
