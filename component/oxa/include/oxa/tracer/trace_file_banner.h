// The banner and footer of trace files, and the module version they show.
//
// A module publishes its version as the exported data symbol
// "OxaModuleVersion", a ModuleVersionRecord whose text holds the version
// between "$ProductVersion: " and " $". Define it once per executable or
// shared object with OXA_DEFINE_MODULE_VERSION("1.2.3"); an executable must
// export its dynamic symbols (-rdynamic) for the tracer to find it.
#pragma once

#include <cstdint>

#include "oxa/types/string.h"

namespace oxa {
namespace tracer {

// Only the text range is read; the leading words are the record's size and
// format, kept for readers of older records.
struct ModuleVersionRecord {
  uint32_t words[5];
  const char* text_begin;
  const char* text_end;
};

// The text between "$ProductVersion: " and the following " $" in
// [begin, end); empty when either marker is missing.
types::string_t ExtractProductVersion(const char* begin, const char* end);

// The version of the module that contains this code; empty when it cannot
// be found. Thread-safe (dlopen/dlsym).
types::string_t GetModuleVersion();
// The same; when opening the module or finding its version record fails,
// `*failure` (may be null) receives dlerror's text, or "dlerror returned
// nullptr" when it has none.
types::string_t GetModuleVersion(types::string_t* failure);

// "Uvq TRACE FILE\t Tracer version: <version>  UTC time: <utc>  Local time:
// <local><offset>  PID: <pid>(0x<hex>)\n", then `header` and "\n" when the
// header is not empty, then "\n". Throws std::bad_alloc and
// oxa::datetime::TimeSystemError.
types::string_t TraceFileBanner(const char* version, const char* header);

// "End of trace file, local time: YYYY-MM-DD hh:mm:ss\n".
types::string_t TraceFileFooter();

}  // namespace tracer
}  // namespace oxa

#define OXA_DEFINE_MODULE_VERSION(version)                                                  \
  static const char oxa_module_version_text[] = "$ProductVersion: " version " $";          \
  extern "C" __attribute__((visibility("default"), used))                                  \
  const ::oxa::tracer::ModuleVersionRecord OxaModuleVersion = {                              \
      {static_cast<uint32_t>(sizeof(::oxa::tracer::ModuleVersionRecord)), 1, 0, 0, 0},     \
      oxa_module_version_text, oxa_module_version_text + sizeof(oxa_module_version_text) - 1}
