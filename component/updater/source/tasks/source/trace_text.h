// One line of text to a tracer; failures of tracing are dropped.
#pragma once

#include <cstdint>
#include <string>

#include "oxa/metainfo/type_descriptor.h"
#include "oxa/object.h"

namespace updater {
namespace detail {

void TraceText(oxa::ITracer* tracer, uint32_t level, const std::string& text) noexcept;
// `label`, ": " and the record in the framework's JSON text form (storage
// serializer from `locator`); the label alone when that cannot be made.
void TraceRecord(oxa::IServiceLocator* locator, oxa::ITracer* tracer, uint32_t level,
                 const char* label, const void* record, const oxa::SerObjDescriptor* type) noexcept;

// Inside a catch handler: the code of the exception in flight, traced as
// `method` failed with that code.
oxa::result_t TraceCurrentFailure(oxa::IServiceLocator* locator, oxa::ITracer* tracer,
                                  const char* method) noexcept;

}  // namespace detail
}  // namespace updater
