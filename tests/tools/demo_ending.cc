/*
 * Walks the scanned paths before a scan and compares that walk with the service's report
 * afterwards. Inventory first collects the resolved names of the roots that are not links. Visit
 * then descends recursively, adding one Entry per file, link or passed-over object in sorted name
 * order; folders themselves add none. CheckableCount, Removed, Summary and Ending only read that
 * list. Summary and Ending must be given Removed's merged list so that links are told apart from
 * files.
 */
#include "demo_ending.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace demo {
namespace {

// True when path is one of the folders or lies beneath it. The slash is appended so that /ab/x
// does not count as inside /a, and "/" keeps its single slash.
bool IsWithin(const std::string& path, const std::vector<std::string>& folders) {
  for (const std::string& f : folders) {
    if (path == f) return true;
    const std::string prefix = f == "/" ? f : f + "/";
    if (path.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

std::string SpecialKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO (named pipe), never opened: reading it could block";
  if (S_ISSOCK(mode)) return "a socket, not a file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device, not a file";
  return "not a regular file";
}

Entry Skipped(const std::string& path, std::string reason) {
  Entry e;
  e.path = path;
  e.kind = Entry::kSkipped;
  e.reason = std::move(reason);
  return e;
}

// lstat shows a link as a link and not as its target.
void Visit(const std::string& path, const std::vector<std::string>& folders,
           std::vector<Entry>* out) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    out->push_back(Skipped(path, std::string("could not be examined: ") + std::strerror(errno)));
    return;
  }
  // Names are sorted before descending so entries come out in path order whatever readdir returns.
  // The directory is closed before recursing, so at most one handle is open at a time.
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
      out->push_back(
          Skipped(path, std::string("a folder that could not be read: ") + std::strerror(errno)));
      return;
    }
    std::vector<std::string> names;
    while (const dirent* d = readdir(dir)) {
      if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
        names.emplace_back(d->d_name);
      }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      // Under "/" no second slash is added: "/" and "etc" give "/etc".
      Visit(path == "/" ? path + name : path + "/" + name, folders, out);
    }
    return;
  }
  if (S_ISREG(st.st_mode)) {
    if (access(path.c_str(), R_OK) != 0) {
      out->push_back(Skipped(path, "a file that cannot be read"));
    } else {
      Entry e;
      e.path = path;
      out->push_back(e);
    }
    return;
  }
  // Neither folder, regular file nor link: a FIFO, socket or device, which is skipped with its
  // kind.
  if (!S_ISLNK(st.st_mode)) {
    out->push_back(Skipped(path, SpecialKind(st.st_mode)));
    return;
  }
  // realpath resolves the whole chain of links; any failure, a dangling link included, is reported
  // as a missing target.
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    out->push_back(Skipped(path, "a link whose target does not exist"));
    return;
  }
  const std::string target = resolved;
  std::free(resolved);
  struct stat t;
  if (stat(target.c_str(), &t) != 0 || S_ISDIR(t.st_mode)) {
    out->push_back(
        Skipped(path, "a link to a folder (" + target + "): links are not followed into folders"));
  } else if (!S_ISREG(t.st_mode)) {
    out->push_back(Skipped(path, "a link to " + SpecialKind(t.st_mode) + " (" + target + ")"));
  } else {
    Entry e;
    e.path = path;
    e.kind = Entry::kLink;
    e.target = target;
    // Both the target and the folders are realpath results, so they compare as the file system
    // names them.
    e.targetInside = IsWithin(target, folders);
    out->push_back(e);
  }
}

}  // namespace

std::vector<Entry> Inventory(const std::vector<std::string>& roots) {
  // The scanned folders, as the file system names them; a root that is a link
  // scans only the link, so its target is not among them.
  std::vector<std::string> folders;
  for (const std::string& root : roots) {
    struct stat st;
    // A root that is a regular file is kept as well, so a link to that very file counts as inside.
    if (lstat(root.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (char* resolved = realpath(root.c_str(), nullptr)) {
      folders.emplace_back(resolved);
      std::free(resolved);
    }
  }
  std::vector<Entry> entries;
  // All folders are known before any walk, so a link under the first root to a file under a later
  // root counts as inside.
  for (const std::string& root : roots) Visit(root, folders, &entries);
  return entries;
}

int32_t CheckableCount(const std::vector<Entry>& inventory) {
  return static_cast<int32_t>(std::count_if(inventory.begin(), inventory.end(), [](const Entry& e) {
    return e.kind != Entry::kSkipped;
  }));
}

std::vector<std::string> Removed(const std::vector<Entry>& inventory,
                                 const std::vector<std::string>& deleted,
                                 const std::function<bool(const std::string&)>& exists) {
  // Reported paths keep their order; a link is added only when exists says its path is gone and it
  // is not already listed.
  std::vector<std::string> removed = deleted;
  for (const Entry& e : inventory) {
    if (e.kind == Entry::kLink && !exists(e.path) &&
        std::find(removed.begin(), removed.end(), e.path) == removed.end()) {
      removed.push_back(e.path);
    }
  }
  return removed;
}

std::string Summary(int32_t checked, int32_t threats, const std::vector<Entry>& inventory,
                    const std::vector<std::string>& removed) {
  size_t links = 0;
  // A path counts as a link when an inventory entry with that path is a link; an unknown path
  // counts as a file. Removed {/s/a, /s/l}, with /s/l a link, gives 1 file deleted and 1 link
  // removed.
  for (const std::string& path : removed) {
    links += std::any_of(inventory.begin(), inventory.end(),
                         [&](const Entry& e) { return e.path == path && e.kind == Entry::kLink; });
  }
  return "The scan finished: " + std::to_string(checked) + " file(s) checked, " +
         std::to_string(threats) + " threat(s) found, " + std::to_string(removed.size() - links) +
         " file(s) deleted, " + std::to_string(links) + " link(s) removed.";
}

std::vector<std::string> Ending(const std::vector<Entry>& inventory,
                                const std::vector<std::string>& removed,
                                const std::function<bool(const std::string&)>& exists) {
  std::vector<std::string> lines;
  size_t skipped = 0;
  for (const Entry& e : inventory) skipped += e.kind == Entry::kSkipped;
  if (skipped > 0) {
    lines.push_back("Not checked (" + std::to_string(skipped) + "):");
    for (const Entry& e : inventory) {
      if (e.kind == Entry::kSkipped) lines.push_back("  " + e.path + ": " + e.reason);
    }
  }
  for (const std::string& path : removed) {
    const auto it = std::find_if(inventory.begin(), inventory.end(),
                                 [&](const Entry& e) { return e.path == path; });
    // A removed path missing from the inventory, or found there as a file, is told as deleted.
    if (it == inventory.end() || it->kind != Entry::kLink) {
      lines.push_back("  deleted: " + path);
    } else if (!exists(it->target)) {
      lines.push_back("  " + path + ": link removed; its target " + it->target +
                      " was deleted as well");
    } else if (!it->targetInside) {
      lines.push_back("  " + path +
                      ": link removed; its target outside the scanned folders is infected and "
                      "was not deleted: " +
                      it->target);
    } else {
      lines.push_back("  " + path + ": link removed; its target " + it->target +
                      " inside the scanned folders was not deleted");
    }
  }
  return lines;
}

}  // namespace demo
