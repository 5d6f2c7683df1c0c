#include "trace_text.h"

#include <cstring>

namespace updater {
namespace detail {

void TraceText(oxa::ITracer* tracer, uint32_t level, const std::string& text) noexcept {
  if (tracer == nullptr) return;
  char* buffer = nullptr;
  if (oxa::Failed(tracer->AllocMessage(level, &buffer, static_cast<uint32_t>(text.size()))) || buffer == nullptr)
    return;
  std::memcpy(buffer, text.data(), text.size());
  static_cast<void>(tracer->WriteMessage(buffer, static_cast<int32_t>(text.size())));  // tracing is best effort
}

}  // namespace detail
}  // namespace updater
