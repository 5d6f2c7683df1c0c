// Described records held in an any_t.
//
// An any_t holds a record of a described type (SerObjDescriptor) under a
// type code equal to the record's type id (0x1000 or more) and a
// description with flags 0 whose program is the single op 11: the value is
// constructed, copied and destroyed by the handler in word 4 of the
// reference table, which forwards to the descriptor's helper. The reference
// table's first four words are the descriptor's own (type id, name, size,
// field table) and word 5 points to the descriptor itself, so every
// serializer finds the record's type from the any_t alone.
//
// This is the one way records are handed to the type-program runtime: the
// serializers use it to write and read dynamically typed members, and
// callers use it to put records into any_t values.
//
// Tables are made once per descriptor and kept for the life of the
// process (descriptors are static data). All functions are thread-safe.
#pragma once

#include <cstdint>

#include "oxa/any.h"
#include "oxa/metainfo/type_descriptor.h"
#include "oxa/type_program.h"

namespace oxa {

// Type codes from here on name described records (and types of the
// type-information service).
constexpr uint32_t kAnyRecordMinTypeCode = 0x1000;

// The description under which an any_t holds records of `type`; null when
// the type id is below kAnyRecordMinTypeCode, the type has no helper, or
// the table could not be allocated.
const detail::TypeDescription* RecordAnyDescription(const SerObjDescriptor* type) noexcept;

// The descriptor of the record `value` holds, or null when it holds none.
const SerObjDescriptor* AnyRecordType(const any_t& value) noexcept;

// Makes `*out` hold a copy of `*record` (a default-constructed record when
// `record` is null). kErrInvalidArgument for a type that RecordAnyDescription
// refuses, kErrOutOfMemory when allocation fails; `*out` is unchanged on failure.
[[nodiscard]] result_t MakeRecordAny(const SerObjDescriptor* type, const void* record, any_t* out) noexcept;

}  // namespace oxa
