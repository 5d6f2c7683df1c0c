/*
 * Writes text to an ITracer through the tracer's own message buffers. On top of that it builds two
 * kinds of line: a method's failure code, and a label followed by a record serialized to JSON.
 * Each function swallows tracing failures, so a caller's result path is not changed by them.
 */
#include "trace_text.h"

#include <cstdio>
#include <cstring>

#include "oxa/intrusive_ptr.h"
#include "oxa/serialization/json_storage.h"
#include "oxa/serialization/storage.h"
#include "updater/tasks/task_support.h"

namespace updater {
namespace detail {

void TraceText(oxa::ITracer* tracer, uint32_t level, const std::string& text) noexcept {
  if (tracer == nullptr) return;
  char* buffer = nullptr;
  // The tracer allocates exactly text.size() bytes; the copy adds no terminator, and the length
  // travels with WriteMessage instead.
  if (oxa::Failed(tracer->AllocMessage(level, &buffer, static_cast<uint32_t>(text.size()))) ||
      buffer == nullptr)
    return;
  std::memcpy(buffer, text.data(), text.size());
  static_cast<void>(
      tracer->WriteMessage(buffer, static_cast<int32_t>(text.size())));  // tracing is best effort
}

oxa::result_t TraceCurrentFailure(oxa::IServiceLocator* locator, oxa::ITracer* tracer,
                                  const char* method) noexcept {
  const oxa::result_t code = ManageTaskException(locator, method);
  char text[160];
  // snprintf truncates the line to 159 characters; for example, code 0x1F gives "Verify failed:
  // 0x0000001f".
  std::snprintf(text, sizeof(text), "%s failed: 0x%08x", method, static_cast<unsigned>(code));
  TraceText(tracer, oxa::kTraceLevelError, text);
  return code;
}

void TraceRecord(oxa::IServiceLocator* locator, oxa::ITracer* tracer, uint32_t level,
                 const char* label, const void* record,
                 const oxa::SerObjDescriptor* type) noexcept {
  try {
    std::string line(label);
    oxa::intrusive_ptr<oxa::IStorageSerializer> serializer;
    oxa::intrusive_ptr<oxa::IStorage> storage;
    oxa::types::string_t json;
    // Each step needs the previous one to succeed. Any failure leaves json unused, and the label
    // is traced alone.
    if (locator != nullptr &&
        oxa::Succeeded(locator->GetInterface(oxa::IStorageSerializer::kIid, 0, serializer.Ref())) &&
        oxa::Succeeded(services::CreateJsonStorageOnText(&json, &oxa::kJsonStorageDefaults, false,
                                                         storage.Ref())) &&
        oxa::Succeeded(serializer->Serialize(storage.get(), record, type)) &&
        oxa::Succeeded(storage->Commit())) {
      line += ": ";
      line.append(json.data(), json.size());
    }
    TraceText(tracer, level, line);
  } catch (...) {
    // Tracing is best effort.
  }
}

}  // namespace detail
}  // namespace updater
