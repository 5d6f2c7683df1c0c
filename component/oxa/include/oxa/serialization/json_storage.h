// The JSON storage: a JSON document presented as an oxa::IStorage.
//
// Nodes are entries of the document that are JSON null, lists or hashes;
// values are entries holding scalars. An empty node becomes a list when its
// first child is named with at least four ASCII digits ("0000"), else a
// hash. Typed value cells are kept as JSON text (numbers and booleans bare,
// strings, time stamps and byte blocks quoted) and converted back on
// reading; an untyped cell gets its type from the form of the text.
//
// The document belongs to its root object. Every node object holds a
// reference to the root, so the document lives while any node does. A node
// whose entry was removed or overwritten (DeleteNode, WriteValue, through
// any node object) answers kErrInvalidState to every operation that would reach
// the tree.
//
// Not synchronised: a storage and its nodes are used by one thread at a
// time. Reference counts are atomic.
#pragma once

#include <cstdint>

#include "oxa/io.h"
#include "oxa/object.h"
#include "oxa/serialization/json_grammar.h"
#include "oxa/serialization/storage.h"

namespace oxa {

struct JsonStorageSettings {
  int32_t valueIndent;  // JsonFormat::valueIndent
  int32_t indentStep;   // JsonFormat::indentStep
  bool skipUniqueId;    // WriteValue of "unique_id" stores nothing
  bool arrow;           // JsonFormat::arrow
};

constexpr JsonStorageSettings kJsonStorageDefaults{4, 2, false, false};

class IJsonStorageFactory : public IObject {
 public:
  static constexpr iid_t kIid = 0x2D52630Au;

  // An empty document bound to `stream` (written by Commit). `settings`
  // may be null (defaults).
  [[nodiscard]] virtual result_t CreateStorage(IIO* stream, const JsonStorageSettings* settings,
                                               IStorage** storage) = 0;
  // Parses `stream` from its position; unless read-only it stays the
  // document's target.
  [[nodiscard]] virtual result_t LoadStorage(IIO* stream, bool read_only, const JsonStorageSettings* settings,
                                             IStorage** storage) = 0;

 protected:
  ~IJsonStorageFactory() = default;
};

class IJsonStorageFactory2 : public IObject {
 public:
  static constexpr iid_t kIid = 0xFA2D0570u;

  // With `auto_save`, a changed document is committed when its root's last
  // reference goes (the result is not reported).
  [[nodiscard]] virtual result_t CreateStorage(IIO* stream, const JsonStorageSettings* settings, bool auto_save,
                                               IStorage** storage) = 0;
  [[nodiscard]] virtual result_t LoadStorage(IIO* stream, bool read_only, const JsonStorageSettings* settings,
                                             bool auto_save, IStorage** storage) = 0;

 protected:
  ~IJsonStorageFactory2() = default;
};

// Class id of the factory in the serialization module.
constexpr clsid_t kJsonStorageFactoryClassId = 0x0D08A85Cu;

}  // namespace oxa

namespace services {

// The factory object; it keeps no state.
class JsonStorageFactory : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                           public oxa::object::Ifaces<oxa::IJsonStorageFactory, oxa::IJsonStorageFactory2> {
 public:
  JsonStorageFactory() = default;
  // REQUIRES: the locator is unused (the factory needs no services).
  explicit JsonStorageFactory(oxa::IServiceLocator*) {}

  result_t CreateStorage(oxa::IIO* stream, const oxa::JsonStorageSettings* settings,
                         oxa::IStorage** storage) noexcept override;
  result_t LoadStorage(oxa::IIO* stream, bool read_only, const oxa::JsonStorageSettings* settings,
                       oxa::IStorage** storage) noexcept override;
  result_t CreateStorage(oxa::IIO* stream, const oxa::JsonStorageSettings* settings, bool auto_save,
                         oxa::IStorage** storage) noexcept override;
  result_t LoadStorage(oxa::IIO* stream, bool read_only, const oxa::JsonStorageSettings* settings, bool auto_save,
                       oxa::IStorage** storage) noexcept override;

 protected:
  ~JsonStorageFactory() = default;
};

// Documents bound to a caller's text instead of a stream. Commit replaces
// the text; a UTF-16 target takes only ASCII documents (kErrOutOfMemory
// otherwise). REQUIRES: the target outlives the storage.
[[nodiscard]] result_t CreateJsonStorageOnText(oxa::types::string_t* target, const oxa::JsonStorageSettings* settings,
                                               bool auto_save, oxa::IStorage** storage) noexcept;
[[nodiscard]] result_t CreateJsonStorageOnText(oxa::types::u16string_t* target,
                                               const oxa::JsonStorageSettings* settings, bool auto_save,
                                               oxa::IStorage** storage) noexcept;
// Parses bytes that must hold exactly one list or hash (blanks around it
// allowed); `target` may be null (no target: Commit answers kErrInvalidState).
[[nodiscard]] result_t LoadJsonStorageFromText(const char* text, uint32_t size, oxa::types::string_t* target,
                                               const oxa::JsonStorageSettings* settings, oxa::IStorage** storage) noexcept;

// Text forms of value cells, as the storage keeps them (exposed for tests
// and for other text storages).
// Value to text: `*quoted` tells whether the text is a JSON string.
[[nodiscard]] result_t JsonValueToText(const oxa::PropertyValue& value, oxa::types::string_t* text, bool* quoted);
// Text into the cell: an empty cell first gets its type from the form of
// the text (quoted: UTF-16 string). kErrUnexpected when the text does not fit
// the type, kErrNotInitialized for types without a text form.
[[nodiscard]] result_t JsonTextToValue(const char* text, uint32_t length, bool quoted, oxa::PropertyValue* value);

}  // namespace services
