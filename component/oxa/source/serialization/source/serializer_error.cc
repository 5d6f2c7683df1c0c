/*
 * Records one failing level of a serializer's error chain and builds the readable text for a whole
 * chain. Set copies the failing type, member and element index into storage the record owns.
 * GetDetails hands these fields out without throwing. AppendErrorLink and FinishErrorText first
 * build the text in UTF-8, one link after another, and then convert it to UTF-16. Any allocation
 * or conversion failure becomes kErrOutOfMemory.
 */
#include "serializer_error.h"

#include <utility>

#include "oxa/serialization/serializer_base.h"
#include "oxa/text/convert.h"

namespace services {
namespace detail {

void SerializerErrorRecord::Set(oxa::result_t result, const oxa::SerObjDescriptor* failed_type,
                                const oxa::MemberDescriptor* failed_member, int32_t index) {
  code = result;
  if (failed_type != nullptr) {
    type = *failed_type;
    // A null name leaves type_name as it was, which is empty for a new record.
    if (failed_type->name != nullptr) type_name = failed_type->name;
  }
  if (failed_member != nullptr) {
    member = *failed_member;
    if (failed_member->name != nullptr) member_name = failed_member->name;
    member.name = member_name.c_str();  // the caller's name may be a temporary
    // plain_member is true only when every set flag bit lies inside kMemberLowBits; any bit
    // outside that mask makes it false.
    plain_member = (MemberFlags(failed_member) & ~oxa::kMemberLowBits) == 0;
  }
  element_index = index;
}

oxa::result_t SerializerErrorRecord::GetDetails(oxa::StorageSerializerErrorDetails* details) const noexcept {
  // A null output is rejected before anything is written.
  if (details == nullptr) return oxa::kErrInvalidArgument;
  // Only the two string copies can allocate, so they alone are guarded. If either throws, the
  // function returns before the scalar fields and descriptors are copied.
  try {
    details->typeName = type_name;
    details->memberName = member_name;
  } catch (...) {
    return oxa::kErrOutOfMemory;
  }
  details->plainMember = plain_member;
  details->elementIndex = element_index;
  details->type = type;
  details->member = member;
  return oxa::kOk;
}

void AppendErrorLink(const oxa::StorageSerializerErrorDetails& link, std::string* text) {
  text->append(link.typeName.data(), link.typeName.size());
  *text += "::";
  text->append(link.memberName.data(), link.memberName.size());
  // An index of -1 means the error has no element, so the text stays "Type::member". Index 3 gives
  // "Type::member[3]".
  if (link.elementIndex != -1) *text += "[" + std::to_string(link.elementIndex) + "]";
}

oxa::result_t FinishErrorText(std::string* text, const char* message, size_t length,
                              oxa::types::u16string_t* description) noexcept {
  try {
    *text += ": ";
    text->append(message, length);
    oxa::types::u16string_t out;
    // A failed conversion is also reported as kErrOutOfMemory. description is replaced only after
    // the whole text has been converted.
    const oxa::result_t r = oxa::text::AppendUtf8AsUtf16(text->data(), text->data() + text->size(), out, 0);
    if (oxa::Failed(r)) return oxa::kErrOutOfMemory;
    *description = std::move(out);
    return oxa::kOk;
  } catch (...) {
    return oxa::kErrOutOfMemory;
  }
}

}  // namespace detail
}  // namespace services
