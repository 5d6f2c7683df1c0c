#include "oxa/types/string.h"

#include <stdexcept>

namespace oxa {
namespace types {
namespace detail {

void ThrowLengthError(const char* what) { throw std::length_error(what); }

}  // namespace detail
}  // namespace types
}  // namespace oxa
