#include "oxa/types/allocator.h"

#include <new>

namespace oxa {
namespace detail {

void ThrowBadAlloc() { throw std::bad_alloc(); }

}  // namespace detail
}  // namespace oxa
