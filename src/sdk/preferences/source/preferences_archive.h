// The preferences file content: a Boost.Serialization text archive holding the
// whole value map. Written by a writer of our own in the layout of archive
// version 17, whatever Boost is installed; read through Boost, which also
// takes the archives of later versions that earlier builds wrote.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>

#include "preferences/preference_value.h"

namespace hux {

// Whether the archive ends with a newline: plain files do, the plaintext of
// an encrypted file does not.
enum class ArchiveEnd { kNewline, kNone };

// Writes the archive. Clears the stream's exception mask; stream errors
// throw boost::archive::archive_exception.
void WritePreferencesArchive(std::ostream& out, const PreferenceValueMap& values,
                             ArchiveEnd end);

// Replaces `values` with the map read from `in`. `input_size` (the number of
// bytes the stream can deliver) bounds every count and length read, so that a
// damaged file cannot ask for huge allocations. Floating-point values written
// as "nan"/"inf" are accepted. A value-type index outside the alternatives
// and any byte after the map but one final newline are damage. Clears the
// stream's exception mask. Throws on any damage; `values` then holds the
// elements read before it.
void ReadPreferencesArchive(std::istream& in, PreferenceValueMap& values, uint64_t input_size);

}  // namespace hux
