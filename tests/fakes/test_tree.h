// Generated trees for tests of walks and scans: temporary folders an
// unprivileged user can walk, files of every kind, chains beyond PATH_MAX,
// the reference tree, and find(1) as the independent count.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "fakes/temp_dir.h"

namespace fakes {

// A temporary folder with mode 0755, so that an unprivileged user can walk
// it.
class WalkableTempDir : public TempDir {
 public:
  // Under `base`, or TMPDIR (else /tmp) when empty.
  explicit WalkableTempDir(const std::string& base = std::string()) : TempDir(base, 0755) {}
};

void MakeDir(const std::string& path, unsigned mode = 0755);
void MakeFile(const std::string& path, const std::string& content = "x");
void MakeSymlink(const std::string& target, const std::string& link);
void MakeFifo(const std::string& path);
// A bound UNIX socket; the path must fit sockaddr_un.
void MakeSocket(const std::string& path);

// Makes `top` (if missing) and a chain of 30 folders below it whose paths go
// beyond PATH_MAX, each level holding a file "file"; returns an open
// descriptor of the deepest folder (the caller closes it).
int MakeDeepChain(const std::string& top);

// Builds the reference tree: regular files (enough to fill the queues),
// symbolic links to files, folders, a FIFO, a device and nowhere, a socket, a
// FIFO, a deep chain of folders, hidden and odd names, and unreadable folders
// (modes 0000, 0100 and 0400) with content, and a folder others can read
// but not search (0644).
void BuildReferenceTree(const std::string& root);

// `text` in single quotes for the shell.
std::string ShellQuote(const std::string& text);

// Prefix that runs a command as the unprivileged user 65534 when we are root
// (empty otherwise).
std::string UnprivilegedPrefix();

// Splits NUL-terminated records and sorts them.
std::vector<std::string> SortedRecords(const std::string& text);

// The sorted paths find(1) prints below `root` for `expression` (find's own
// syntax, already quoted for the shell), run after `prefix` (e.g.
// UnprivilegedPrefix()); find's complaints are dropped.
std::vector<std::string> FindRecords(const std::string& root, const std::string& expression,
                                     const std::string& prefix = std::string());

// Descriptors the process has open now.
std::size_t OpenDescriptors();

}  // namespace fakes
