// The preferences file content: a Boost.Serialization text archive holding the
// whole value map. Written with the installed library's archive version;
// archives of older versions (17 and below) are read as well.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>

#include "preferences/preference_value.h"

namespace hux {

// Writes the archive, including its final newline. Clears the stream's
// exception mask; stream errors throw boost::archive::archive_exception.
void WritePreferencesArchive(std::ostream& out, const PreferenceValueMap& values);

// Replaces `values` with the map read from `in`. `input_size` (the number of
// bytes the stream can deliver) bounds every count and length read, so that a
// damaged file cannot ask for huge allocations. Floating-point values written
// as "nan"/"inf" are accepted. Clears the stream's exception mask. Throws on
// any damage; `values` then holds the elements read before it.
void ReadPreferencesArchive(std::istream& in, PreferenceValueMap& values, uint64_t input_size);

}  // namespace hux
