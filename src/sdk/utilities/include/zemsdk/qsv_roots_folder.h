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
// The roots belong to the signature handler made last: `owner` becomes it.
void ClaimQsvRootsFolder(const void* owner);
// Forgets the roots folder when `owner` still owns it (a later use finds it
// empty); an older handler's release leaves the current one's roots alone.
void FreeQsvRootsFolder(const void* owner);
}  // namespace qsv

}  // namespace zemsdk
