// services::BinarySerializer3: writes and reads one value by its type program
// in the version-3 layout (header 01 00 08 00, then the value walked by its
// program: no names, no framing, strings as UTF-8 with a byte count,
// pointers and optionals with one presence byte, any_t values with their
// type code), straight to and from an oxa::IIO stream.
//
// Reading is bounded: counts and lengths are checked against the bytes the
// stream has left, nesting through pointees, optionals, any_t values and
// range elements is capped at kMaxNesting, and a value the reader had to
// allocate (a pointee below the top level, a string behind a view, the
// backing of a span) makes the call fail with kErrNotSupported, the allocated
// values are freed and every view, span and pointer in the target that
// referred to them is reset to empty or null.
//
// Thread-safety: a serializer keeps only immutable configuration; calls may
// run on several threads at once, each with its own stream and value.
#pragma once

#include <cstdint>

#include "oxa/intrusive_ptr.h"
#include "oxa/io.h"
#include "oxa/object.h"
#include "oxa/type_program.h"

namespace oxa {

// Resolves the type code of an any_t value to its type description.
class ITypeProgramRegistry : public IObject {
 public:
  static constexpr iid_t kIid = 0x4E3B92C1u;

  // The type entry registered for `type_code`; kErrNotFound when unknown.
  [[nodiscard]] virtual result_t GetTypeEntry(uint32_t type_code, detail::TypeEntry* entry) = 0;
  // The decoded description for `type_code`; kErrNotFound when unknown.
  [[nodiscard]] virtual result_t GetTypeDescription(detail::TypeDescription* description,
                                                    uint32_t type_code) = 0;

 protected:
  ~ITypeProgramRegistry() = default;
};

class IBinarySerializer3 : public IObject {
 public:
  static constexpr iid_t kIid = 0x7FC56A0Au;

  // Writes the version-3 header and `*value`.
  // REQUIRES: value points to a constructed value of `description`.
  [[nodiscard]] virtual result_t Serialize(const detail::TypeDescription& description,
                                           const void* value, IIO* output) = 0;
  // Reads the header and the value into `*value`, which must already be a
  // constructed value of `description`. On failure it holds what was read
  // so far and stays destructible.
  [[nodiscard]] virtual result_t Deserialize(IIO* input, const detail::TypeDescription& description,
                                             void* value) = 0;

 protected:
  ~IBinarySerializer3() = default;
};

// Outcome of IBinarySerializerFactory3::CreateSerializer: on success the new
// serializer (one reference for the caller), else the failure code.
struct BinarySerializer3Creation {
  bool failed;
  IBinarySerializer3* serializer;
  result_t code;
};

class IBinarySerializerFactory3 : public IObject {
 public:
  static constexpr iid_t kIid = 0xBC8460F1u;

  // `word` is stored and not interpreted; `registry` may be null (any_t
  // values with a type code then cannot be read).
  virtual BinarySerializer3Creation CreateSerializer(uint32_t word, ITypeProgramRegistry* registry) = 0;

 protected:
  ~IBinarySerializerFactory3() = default;
};

}  // namespace oxa

namespace services {

// Depth of pointees, optional values, any_t values and range elements that
// reading and writing follow before failing with kErrInvalidType.
constexpr uint32_t kBinary3MaxNesting = 100;

class BinarySerializer3 : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                          public oxa::object::Ifaces<oxa::IBinarySerializer3> {
 public:
  // Takes references on `tracer` and `registry` (both may be null).
  BinarySerializer3(oxa::ITracer* tracer, uint32_t word, oxa::ITypeProgramRegistry* registry) noexcept
      : tracer_(tracer), word_(word), registry_(registry) {}

  [[nodiscard]] oxa::result_t Serialize(const oxa::detail::TypeDescription& description,
                                        const void* value, oxa::IIO* output) noexcept override;
  [[nodiscard]] oxa::result_t Deserialize(oxa::IIO* input, const oxa::detail::TypeDescription& description,
                                          void* value) noexcept override;

  uint32_t word() const noexcept { return word_; }

  // Walks the value as Serialize would and answers its failure (kErrNotSupported
  // for op 11 values, kErrInvalidType for unknown kinds) without writing.
  [[nodiscard]] static oxa::result_t Check(const oxa::detail::TypeDescription& description,
                                           const void* value) noexcept;

 protected:
  ~BinarySerializer3() = default;

 private:
  oxa::intrusive_ptr<oxa::ITracer> tracer_;
  uint32_t word_;
  oxa::intrusive_ptr<oxa::ITypeProgramRegistry> registry_;
};

class BinarySerializerFactory3 : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                                 public oxa::object::Ifaces<oxa::IBinarySerializerFactory3> {
 public:
  explicit BinarySerializerFactory3(oxa::ITracer* tracer) noexcept : tracer_(tracer) {}

  oxa::BinarySerializer3Creation CreateSerializer(uint32_t word,
                                                  oxa::ITypeProgramRegistry* registry) noexcept override;

  // A factory holding the locator's tracer, counted for the caller; a
  // locator without oxa::ITracer gives the code of the translated
  // oxa::GetInterfaceException.
  [[nodiscard]] static oxa::result_t Create(oxa::IServiceLocator* locator,
                                            oxa::IBinarySerializerFactory3** out) noexcept;

 protected:
  ~BinarySerializerFactory3() = default;

 private:
  oxa::intrusive_ptr<oxa::ITracer> tracer_;
};

}  // namespace services
