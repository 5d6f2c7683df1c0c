// The demonstration's ending (vyl-demo): what a scan of some paths left
// unchecked and what became of symbolic links, told in plain words.
//
// The service's scan report counts the files it checked and names the ones it
// deleted; it does not name what it passed over. The demonstration therefore
// takes an inventory of the scanned paths before the scan, by the walk's own
// rules (no link is followed into a folder; a link is checked through its
// target, which must be a regular file; FIFOs, sockets and devices are never
// opened), and compares it with the report afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace demo {

struct Entry {
  enum Kind { kFile, kLink, kSkipped };
  std::string path;
  Kind kind = kFile;
  std::string target;        // kLink: the file the link leads to (resolved)
  bool targetInside = true;  // kLink: the target lies in one of the scanned paths
  std::string reason;        // kSkipped: why the scan passes it over
};

// Every entry beneath `roots` (a root may itself be a file or a link), folders
// left out, in path order.
std::vector<Entry> Inventory(const std::vector<std::string>& roots);

// What the scan removed: the paths the service reports deleted, then the
// inventory's links that are gone. The service names a removed link only when
// its target went too (a kept target is a threat not deleted), so the links
// are found by looking. `exists` tells whether a path is still there (lstat).
std::vector<std::string> Removed(const std::vector<Entry>& inventory,
                                 const std::vector<std::string>& deleted,
                                 const std::function<bool(const std::string&)>& exists);

// The ending's lines: each skipped entry with its reason, then each removed
// path (from Removed) as what it was (a file, or a link whose target was or
// was not deleted).
std::vector<std::string> Ending(const std::vector<Entry>& inventory,
                                const std::vector<std::string>& removed,
                                const std::function<bool(const std::string&)>& exists);

// The scan's summary line: files checked and threats found as the service
// counts them, then the removed paths told apart as files deleted and links
// removed (a removed link's target may have been kept).
std::string Summary(int32_t checked, int32_t threats, const std::vector<Entry>& inventory,
                    const std::vector<std::string>& removed);

// How many files of the inventory the scan should check: regular files and
// links to regular files.
int32_t CheckableCount(const std::vector<Entry>& inventory);

}  // namespace demo
