// What one error of a serializer's error chain records, and the text that
// names a whole chain. Shared by the storage and the binary serializers'
// error objects, which differ only in their faces and messages.
#pragma once

#include <cstddef>
#include <string>

#include "oxa/intrusive_ptr.h"
#include "oxa/result_codes.h"
#include "oxa/serialization/storage.h"
#include "oxa/types/string.h"

namespace services {
namespace detail {

// Whether a read failed only because the item is not there.
inline bool IsAbsent(oxa::result_t r) noexcept {
  return r == oxa::kErrNotFound || r == oxa::kErrFileNotFound || r == oxa::kErrPathNotFound;
}

// The member path of one failing level.
struct SerializerErrorRecord {
  oxa::result_t code = oxa::kOk;
  oxa::types::string_t type_name;
  oxa::types::string_t member_name;
  bool plain_member = false;
  int32_t element_index = -1;
  oxa::SerObjDescriptor type{};
  oxa::MemberDescriptor member{};

  // Copies the names, so that the record outlives a caller's temporaries.
  // Throws std::bad_alloc.
  void Set(oxa::result_t result, const oxa::SerObjDescriptor* failed_type, const oxa::MemberDescriptor* failed_member,
           int32_t index);
  [[nodiscard]] oxa::result_t GetDetails(
      oxa::StorageSerializerErrorDetails* details) const noexcept;
};

// "Type::member[index]" for one link; appended to `text`.
void AppendErrorLink(const oxa::StorageSerializerErrorDetails& link, std::string* text);

// `text` + ": " + `message`, as UTF-16 into `description`; kErrOutOfMemory when
// it cannot be built.
[[nodiscard]] oxa::result_t FinishErrorText(std::string* text, const char* message, size_t length,
                                            oxa::types::u16string_t* description) noexcept;

// The description of the chain from `first` on: its links joined by " -> ",
// then ": " and `message`. Any failure on the way (a link without details, a
// failed allocation) answers kErrOutOfMemory. `Context` is an error-context face
// with GetDetails and GetNext.
template <class Context>
[[nodiscard]] oxa::result_t DescribeErrorChain(Context* first, const char* message, size_t length,
                                               oxa::types::u16string_t* description) noexcept {
  try {
    std::string text;
    oxa::intrusive_ptr<Context> link(first);
    while (link.get() != nullptr) {
      oxa::StorageSerializerErrorDetails d;
      if (oxa::Failed(link->GetDetails(&d))) return oxa::kErrOutOfMemory;
      if (!text.empty()) text += " -> ";
      AppendErrorLink(d, &text);
      Context* next = nullptr;
      if (link->GetNext(&next) != oxa::kOk) break;
      link = oxa::intrusive_ptr<Context>(next, false);
    }
    return FinishErrorText(&text, message, length, description);
  } catch (...) {
    return oxa::kErrOutOfMemory;
  }
}

// A serializer's own text for some codes; every other code is named by the
// framework's result-code text.
struct ErrorMessage {
  oxa::result_t code;
  const char* text;
};

template <size_t N>
oxa::ResultCodeText PickErrorMessage(oxa::result_t code, const ErrorMessage (&own)[N]) noexcept {
  for (const ErrorMessage& m : own) {
    if (m.code == code) return {m.text, std::char_traits<char>::length(m.text)};
  }
  return oxa::GetResultCodeMessage(code);
}

}  // namespace detail
}  // namespace services
