/*
 * Keeps, for the retranslation pass, the chain of difference files that brings older copies of a
 * file up to its latest download, and the companion files beside the mirrored file. Each file has
 * a list file "~<name>.diffs" in its folder under the retranslation product's "diffs/" tree. The
 * list's optional first line names another folder, relative to the retranslation folder, where the
 * differences are stored; the other lines name them. KeepDifferences moves fresh differences in,
 * merges the old list, trims the chain by length, age and total size, and rewrites the list.
 * RemoveOldDifferences deletes the list and its files, and RemoveDifferenceWorkFolders clears the
 * ForDiff folders left by downloads.
 */
#include "varno/run/difference_folders.h"

#include <sys/stat.h>

#include <ctime>

#include "varno/base/local_file.h"
#include "varno/base/paths.h"
#include "varno/run/callbacks.h"
#include "varno/run/file_download.h"

namespace VARNO {
namespace {

// Pairs a kind, looked up in the transaction's location lists, with the extension of the companion
// file kept beside the mirrored file.
struct Companion {
  uint8_t kind;
  const char* extension;
};
// The kind 1 companion (".dif") applies to index files only; the loops below skip it for other
// files.
constexpr Companion kCompanions[] = {{1, ".dif"}, {3, ".xjz"}, {4, ".xjzu"}};

// For example, folder "x/diffs/a/" and file name "b.dat" give "x/diffs/a/~b.dat.diffs".
NoCaseString ListPath(const NoCaseString& folder, const FileInfo& file) {
  return folder + "~" + file.fileName + ".diffs";
}

// The mirrored file's path: its current location plus its name.
NoCaseString Destination(const FileInfo& file) {
  return file.transaction.currentLocation + file.fileName;
}

// A plain file name: nothing that could climb out of the folder.
bool PlainName(const NoCaseString& name) {
  // Rejects empty, "." and "..", and any name holding either kind of slash.
  return !name.empty() && name != "." && name != ".." && name.find('/') == NoCaseString::npos &&
         name.find('\\') == NoCaseString::npos;
}

struct DifferenceList {
  NoCaseString folder;              // where the names live
  NoCaseString relativeFolder;      // first line when the list names one
  std::vector<NoCaseString> names;  // newest first
};

// The folder is set before opening, so a missing or unreadable list yields no names in the default
// folder.
DifferenceList ReadList(const NoCaseString& retranslationFolder, const NoCaseString& folder,
                        const FileInfo& file, Log& log) {
  DifferenceList list;
  list.folder = folder;
  TextFileStream in(log);
  if (!in.open(ListPath(folder, file), "rb")) return list;
  bool first = true;
  for (NoCaseString line;;) {
    if (in.readLine(line)) {  // an empty line, or the end
      // The loop ends only here, when the stream reports a failure; other true returns are
      // skipped.
      if (in.failed()) break;
      continue;
    }
    // Only the first line may name a folder, and only when it ends in a slash. A line that fails
    // to join beneath the retranslation folder is ignored, and the default folder stays.
    if (first && (line.endsWith("/") || line.endsWith("\\"))) {
      NoCaseString named = JoinBeneath(retranslationFolder, line);
      if (!named.empty()) {
        list.folder = named;
        list.relativeFolder = line;
      }
    } else if (PlainName(line)) {
      list.names.push_back(line);
    }
    // Cleared after any non-empty line, so a folder line further down is treated as a name and
    // then rejected by PlainName.
    first = false;
  }
  return list;
}

// Seconds since last modification by the wall clock, or -1 when stat fails; callers treat -1 as an
// unknown age.
int64_t AgeSeconds(const NoCaseString& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(std::time(nullptr)) - static_cast<int64_t>(st.st_mtime);
}

void RemoveCompanions(const FileInfo& file, Log& log) {
  for (const Companion& c : kCompanions) {
    // Non-index files have no ".dif" companion.
    if (c.kind == 1 && !file.isIndex()) continue;
    (void)LocalFile(Destination(file) + c.extension, log).remove();
  }
}

}  // namespace

// Mirrors the file's server-relative path under the retranslation product folder's "diffs/"; empty
// when the join fails.
NoCaseString RetranslationDifferenceFolder(CallbackInterface& callbacks, const FileInfo& file) {
  return JoinBeneath(callbacks.productFolder(1) + "diffs/",
                     RelativePathOrEmpty(file.relativeUrlPath));
}

void RemoveOldDifferences(CallbackInterface& callbacks, const FileInfo& file, Log& log) {
  const NoCaseString folder = RetranslationDifferenceFolder(callbacks, file);
  if (!folder.empty()) {
    // Names are deleted from the folder the list points to, which can differ from the list's own
    // folder.
    const DifferenceList old = ReadList(callbacks.productFolder(1), folder, file, log);
    for (const auto& name : old.names) (void)LocalFile(old.folder + name, log).remove();
    (void)LocalFile(ListPath(folder, file), log).remove();
  }
  // Companions are removed even when no difference folder could be built.
  RemoveCompanions(file, log);
}

void KeepDifferences(CallbackInterface& callbacks, const FileInfo& file,
                     const NoCaseString& newFile, Log& log) {
  const auto& lists = file.transaction.locationLists;
  const auto fresh = lists.find(kMethodDifferenceChain);
  const NoCaseString retranslation = callbacks.productFolder(1);
  const NoCaseString folder = RetranslationDifferenceFolder(callbacks, file);
  // No fresh differences, or no folder to keep them in, drops the whole old chain, companions
  // included.
  if (fresh == lists.end() || fresh->second.empty() || folder.empty()) {
    RemoveOldDifferences(callbacks, file, log);
  } else if (!CreateFolderRecursively(folder)) {
    log.write("cannot create the difference folder " + folder);
  } else {
    const UpdaterConfiguration& config = callbacks.configuration();
    DifferenceList old = ReadList(retranslation, folder, file, log);
    NoCaseString target = folder;
    NoCaseString relativeTarget;
    // A file that names its own diffs path keeps its differences there, beneath the retranslation
    // folder. If that folder cannot be joined or created, the default folder is used and no folder
    // line is written.
    const NoCaseString named = file.diffsPath();
    if (!named.empty()) {
      NoCaseString relative = named;
      if (!relative.endsWith("/")) relative += "/";
      const NoCaseString joined = JoinBeneath(retranslation, relative);
      if (!joined.empty() && CreateFolderRecursively(joined)) {
        target = joined;
        relativeTarget = relative;
      }
    }
    // The chain: the new differences in order, then the old list's entries.
    std::vector<NoCaseString> chain;
    // Each fresh difference is moved into the target, replacing any same-named file. Only the
    // moves that succeed enter the chain, in the order the download recorded them.
    for (const auto& path : fresh->second) {
      const NoCaseString name = GetFileNameFromPath(path);
      if (!PlainName(name)) continue;
      (void)LocalFile(target + name, log).remove();
      if (LocalFile(path, log).rename(target + name) == kUpdOk) chain.push_back(name);
    }
    // Old entries are moved only when the target differs from the old folder, and an entry whose
    // move fails is dropped. An old name whose file is missing still enters the chain and is cut
    // below, at its first missing file.
    for (const auto& name : old.names) {
      if (old.folder != target && LocalFile(old.folder + name, log).exists() &&
          LocalFile(old.folder + name, log).rename(target + name) != kUpdOk)
        continue;
      bool seen = false;
      // A name already added from the fresh list is not added twice.
      for (const auto& c : chain) seen |= c == name;
      if (!seen) chain.push_back(name);
    }
    // Cut where fetching the chain would cost as much as the whole file.
    const uint64_t full = LocalFile(newFile, log).size();
    uint64_t total = 0;
    size_t keep = 0;
    // Counts the entries to keep, stopping at the first missing file, at the length limit, or at
    // an entry past the age limit. It also stops once the running cost reaches the full size, and
    // the entry that reaches it is not kept. Example: full size 1000, entries of 400 and 500,
    // penalty 200. After the first entry the total is 400; the second brings it to
    // 400+500+200=1100, which reaches 1000, so keep stays 1.
    for (; keep < chain.size(); ++keep) {
      const NoCaseString path = target + chain[keep];
      const LocalFile entry(path, log);
      if (!entry.exists()) break;
      if (config.diffChainLengthLimit > 0 &&
          keep >= static_cast<size_t>(config.diffChainLengthLimit))
        break;
      const int64_t age = AgeSeconds(path);
      // An unknown age (stat failed) never cuts the chain.
      if (config.diffAgeLimit > 0 && age >= 0 && age > config.diffAgeLimit) break;
      total += entry.size();
      // Every entry after the first also costs the configured penalty.
      if (keep > 0 && config.diffNetworkPenalty > 0)
        total += static_cast<uint64_t>(config.diffNetworkPenalty);
      if (total >= full) break;
    }
    // Files past the cut are deleted along with their list entries.
    for (size_t i = keep; i < chain.size(); ++i) (void)LocalFile(target + chain[i], log).remove();
    chain.resize(keep);
    // An empty chain removes the list file rather than leaving an empty one.
    if (chain.empty()) {
      (void)LocalFile(ListPath(folder, file), log).remove();
    } else {
      std::string text;
      // The folder line is written only when an own diffs folder was used, matching the first-line
      // rule in ReadList.
      if (!relativeTarget.empty()) text += relativeTarget.str() + "\n";
      for (const auto& name : chain) text += name.str() + "\n";
      if (LocalFile(ListPath(folder, file), log).write(text.data(), text.size(), true) != kUpdOk)
        log.write("cannot write the difference list of " + Destination(file));
    }
  }
  // Companion files beside the mirrored file follow what was downloaded.
  for (const Companion& c : kCompanions) {
    // This runs on every path through the function. Each companion is removed, then replaced by a
    // copy of the first file the download recorded under that kind, if there is one.
    if (c.kind == 1 && !file.isIndex()) continue;
    const NoCaseString companion = Destination(file) + c.extension;
    (void)LocalFile(companion, log).remove();
    const auto got = lists.find(c.kind);
    if (got == lists.end() || got->second.empty()) continue;
    if (LocalFile(got->second.front(), log).copyTo(companion, true) != kUpdOk)
      log.write("cannot keep " + companion);
  }
}

// Entries ending in a slash are taken as folders; each one whose last name is ForDiff is removed
// recursively.
void RemoveDifferenceWorkFolders(const NoCaseString& folder, Log& log) {
  std::vector<NoCaseString> entries;
  (void)ListFolder(folder, entries, log, true);
  for (const auto& path : entries) {
    if (!path.endsWith("/")) continue;
    NoCaseString name = path;
    // Drops the trailing slash so GetFileNameFromPath returns the folder's own name.
    name.resize(name.size() - 1);
    if (GetFileNameFromPath(name) == NoCaseString("ForDiff"))
      (void)RemoveFolderRecursively(path, log);
  }
}

}  // namespace VARNO
