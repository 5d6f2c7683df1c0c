// Temporary folders, generated trees and child-process helpers for the walk
// tests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "fakes/temp_dir.h"

namespace fs_multi_explorer {
namespace testing {

// The shared temporary folder with mode 0755, so that an unprivileged user
// can walk it.
class TempDir : public fakes::TempDir {
 public:
  // Under `base`, or TMPDIR (else /tmp) when empty.
  explicit TempDir(const std::string& base = std::string()) : fakes::TempDir(base, 0755) {}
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
// (modes 0000, 0100 and 0400) with content.
void BuildReferenceTree(const std::string& root);

// Runs `command` through /bin/sh and returns its standard output; `status`
// receives the wait status.
std::string RunCommand(const std::string& command, int* status = nullptr);

// Prefix that runs a command as the unprivileged user 65534 when we are root
// (empty otherwise).
std::string UnprivilegedPrefix();

// Splits NUL-terminated records and sorts them.
std::vector<std::string> SortedRecords(const std::string& text);

std::string ShellQuote(const std::string& text);

// Descriptors the process has open now.
std::size_t OpenDescriptors();

}  // namespace testing
}  // namespace fs_multi_explorer
