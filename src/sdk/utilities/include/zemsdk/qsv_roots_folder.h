// Where the signature services look for "qsv_roots.json": set at SDK start-up
// and by every bases load, read when signatures are checked. One process-wide
// value shared by the bases storage and the signature side.
#pragma once

#include <string>

namespace zemsdk {

// A copy of the folder name, empty until set; safe from any thread.
std::string GetQsvRootsFolder();
void SetQsvRootsFolder(const std::string& folder);

namespace qsv {
// Forgets the roots folder; a later use finds it empty.
void FreeQsvRootsFolder();
}  // namespace qsv

}  // namespace zemsdk
