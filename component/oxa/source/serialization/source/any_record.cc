// Described records in any_t values: one table per descriptor.
#include "oxa/serialization/any_record.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

namespace oxa {
namespace {

// Index in the table's word array that holds the descriptor pointer itself.
constexpr uint32_t kDescriptorWord = 5;

// Forwards the op 11 operations to the descriptor's helper.
class RecordValueHandler final : public detail::ITypeValueHandler {
 public:
  explicit RecordValueHandler(const SerObjDescriptor* type) noexcept : type_(type) {}
  void Copy(void* destination, const void* source) override { type_->helper->Construct(destination, source); }
  // Default-constructs the destination through the helper (null source), passes source and
  // destination to the helper's Move and ignores its result, then destroys the source, so the
  // source holds no live record afterwards.
  void Relocate(void* destination, void* source) override {
    type_->helper->Construct(destination, nullptr);
    static_cast<void>(type_->helper->Move(source, destination));
    type_->helper->Destroy(source);
  }
  void Destroy(void* value) noexcept override { type_->helper->Destroy(value); }
  const SerObjDescriptor* type() const noexcept { return type_; }

 private:
  const SerObjDescriptor* type_;
};

// One table per descriptor. `words[4]` points at this table's own `handler`, and `description`
// points at `words`, so a table must never move. The map holds it through unique_ptr so rehashing
// keeps these addresses stable.
struct RecordTable {
  explicit RecordTable(const SerObjDescriptor* type) noexcept : handler(type) {
    words[0] = reinterpret_cast<const void*>(static_cast<uintptr_t>(type->type_id));
    words[1] = type->name;
    words[2] = reinterpret_cast<const void*>(static_cast<uintptr_t>(type->size));
    words[3] = type->fields;
    words[detail::kTypeHandlerRefIndex] = static_cast<const detail::ITypeValueHandler*>(&handler);
    words[kDescriptorWord] = type;
    // `words` is filled before the description is built. The one-byte program refers to the static
    // `kProgram`.
    description = detail::TypeDescription{words, type->size, 0, kProgram, 1};
  }
  static constexpr uint8_t kProgram[1] = {detail::kOpHandler};

  const void* words[6];
  RecordValueHandler handler;
  detail::TypeDescription description{};
};

std::mutex& TablesMutex() {
  static std::mutex m;
  return m;
}

// Never destroyed: any_t values of static storage may outlive any order of
// static destruction.
std::unordered_map<const SerObjDescriptor*, std::unique_ptr<RecordTable>>& Tables() {
  static auto* tables = new std::unordered_map<const SerObjDescriptor*, std::unique_ptr<RecordTable>>();
  return *tables;
}

}  // namespace

// Returns null for a null descriptor, a type_id below kAnyRecordMinTypeCode, a missing helper, or
// when locking or allocation throws. Otherwise the table is built on first use under the mutex.
// Tables are never erased, so the returned pointer stays valid for the rest of the program.
const detail::TypeDescription* RecordAnyDescription(const SerObjDescriptor* type) noexcept {
  if (type == nullptr || type->type_id < kAnyRecordMinTypeCode || type->helper == nullptr) return nullptr;
  try {
    std::lock_guard<std::mutex> lock(TablesMutex());
    std::unique_ptr<RecordTable>& slot = Tables()[type];
    if (!slot) slot = std::make_unique<RecordTable>(type);
    return &slot->description;
  } catch (...) {
    return nullptr;
  }
}

// The shape checks run before `refs` is read, so word 4 is only cast for single-handler
// descriptions. The final type_id comparison rejects a value whose code differs from its table's
// descriptor.
const SerObjDescriptor* AnyRecordType(const any_t& value) noexcept {
  const detail::TypeDescription& d = value.description();
  if (value.type_code() < kAnyRecordMinTypeCode || d.flags != 0 || d.refs == nullptr || d.program_length < 1 ||
      d.program[0] != detail::kOpHandler) {
    return nullptr;
  }
  // Only a table of ours has a record handler in word 4 (op 11 values of
  // other kinds carry handlers of their own).
  const auto* handler = dynamic_cast<const RecordValueHandler*>(
      static_cast<const detail::ITypeValueHandler*>(d.refs[detail::kTypeHandlerRefIndex]));
  if (handler == nullptr) return nullptr;
  const SerObjDescriptor* type = handler->type();
  return type->type_id == value.type_code() ? type : nullptr;
}

result_t MakeRecordAny(const SerObjDescriptor* type, const void* record, any_t* out) noexcept {
  const detail::TypeDescription* d = RecordAnyDescription(type);
  if (d == nullptr) return kErrInvalidArgument;
  // On any failure `*out` is left unchanged. On success its old value passes to `made` and is
  // destroyed with it. Every exception is reported as kErrOutOfMemory.
  try {
    // A null record is default-constructed by the handler.
    any_t made(*d, record, type->type_id);
    out->swap(made);
    return kOk;
  } catch (...) {
    return kErrOutOfMemory;
  }
}

}  // namespace oxa
