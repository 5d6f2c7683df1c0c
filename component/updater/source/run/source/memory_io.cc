/*
 * Small glue over the framework: copying a byte vector into a memory IO object with exceptions
 * turned into result codes, a guard for a component's update lock, a journal message with an empty
 * second text, and conversion of a C string to UTF-16 that throws on failure.
 */
#include "varno/run/memory_io.h"

#include <new>
#include <typeinfo>

#include "oxa/memory_io/memory_io.h"
#include "oxa/text/convert.h"

namespace VARNO {

oxa::result_t CreateMemoryIo(const std::vector<uint8_t>& bytes, oxa::intrusive_ptr<oxa::IIO>& out) {
  try {
    oxa::types::byte_vector_t copy(bytes.data(), bytes.data() + bytes.size());
    out = oxa::memory_io::CreateMemoryIO(std::move(copy));
    return oxa::kOk;
  } catch (const std::bad_alloc&) {
    out.reset();
    return oxa::kErrOutOfMemory;
  } catch (...) {
    out.reset();
    return oxa::kErrUnknownException;
  }
}

// enter and leave do nothing when the guard is already in the requested state, so repeated calls
// lock and unlock only once. leave clears active_ before unlocking, so a throwing unlock is not
// retried.
void ComponentLockGuard::enter() {
  if (active_) return;
  callbacks_.lockComponentForUpdate(name_);
  active_ = true;
}

void ComponentLockGuard::leave() {
  if (!active_) return;
  active_ = false;
  callbacks_.unlockComponent(name_);
}

void JournalEvent(JournalInterface& journal, UpdateResult result, const NoCaseString& text) {
  journal.publishMessage(result, text, NoCaseString());
}

oxa::types::u16string_t ToFrameworkString(const char* text) {
  oxa::types::u16string_t out;
  const oxa::result_t r = oxa::text::AppendCStringAsUtf16(text, out, 0);
  if (r == oxa::kErrOutOfMemory) throw std::bad_alloc();
  if (oxa::Failed(r)) throw std::bad_cast();
  return out;
}

}  // namespace VARNO
