/*
 * Creates files, folders, links, special files and permission-restricted folders for walk and scan
 * tests to run over. It gets an independent listing of them by running find(1) through the shell
 * and splitting its NUL-separated output. Every creation step goes through Check, which throws
 * with errno's text, so a test stops at the first step that fails. OpenDescriptors lets tests
 * compare the process's descriptor count before and after a walk.
 */
#include "fakes/test_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "fakes/shell_command.h"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define VYL_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define VYL_TEST_SANITIZED 1
#endif
#endif
#ifdef VYL_TEST_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace fakes {
namespace {

void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

void MakeDir(const std::string& path, unsigned mode) {
  // The folder is made 0755 and then given `mode` by chmod, so its final mode is exactly `mode`
  // whatever the umask.
  Check(mkdir(path.c_str(), 0755) == 0, "mkdir " + path);
  Check(chmod(path.c_str(), mode) == 0, "chmod " + path);
}

void MakeFile(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  Check(fd >= 0, "create " + path);
  Check(write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()), "write");
  close(fd);
}

void MakeSymlink(const std::string& target, const std::string& link) {
  Check(symlink(target.c_str(), link.c_str()) == 0, "symlink " + link);
}

void MakeFifo(const std::string& path) { Check(mkfifo(path.c_str(), 0644) == 0, "mkfifo " + path); }

void MakeSocket(const std::string& path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The limit is one byte less than sun_path so that the copy below can include the terminating
  // NUL.
  if (path.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(fd >= 0, "socket");
  Check(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0, "bind " + path);
  close(fd);
}

// A 200-character name plus its level number and a slash takes 201 to 203 characters per level.
// Thirty levels add about 6,000 characters, beyond Linux's PATH_MAX of 4,096.
int MakeDeepChain(const std::string& top) {
  // Made relative to open folders: the paths are too long for mkdir.
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && mkdir(top.c_str(), 0755) == 0) {
    fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  Check(fd >= 0, "open deeper");
  const std::string long_name(200, 'n');
  for (int level = 0; level < 30; ++level) {
    const std::string name = long_name + std::to_string(level);
    Check(mkdirat(fd, name.c_str(), 0755) == 0, "mkdirat");
    // The file goes in the folder that fd refers to now, before the descent into the level just
    // made.
    int file = openat(fd, "file", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    Check(file >= 0, "openat file");
    close(file);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The old descriptor is closed only once the next one is open, so at most two are held at a
    // time.
    close(fd);
    fd = next;
    Check(fd >= 0, "openat deeper");
  }
  return fd;
}

void BuildReferenceTree(const std::string& root) {
  // Bulk: 12 folders of 40 files, more than a queue holds.
  for (int d = 0; d < 12; ++d) {
    const std::string dir = root + "/bulk" + std::to_string(d);
    MakeDir(dir);
    for (int f = 0; f < 40; ++f) MakeFile(dir + "/f" + std::to_string(f));
  }
  MakeDir(root + "/names");
  for (const char* name : {".hidden", "..dots", "trailing.", "with space", "new\nline", "tab\tname",
                           "\xC3\xA9t\xC3\xA9", "-dash"}) {
    MakeFile(root + "/names/" + name);
  }
  MakeDir(root + "/names/.hidden_dir");
  MakeFile(root + "/names/.hidden_dir/inside");

  MakeDir(root + "/links");
  MakeDir(root + "/special");
  MakeFifo(root + "/special/fifo");
  MakeSocket(root + "/special/sock");
  MakeSymlink("../bulk0/f0", root + "/links/to_file");
  MakeSymlink("../bulk1", root + "/links/to_dir");
  MakeSymlink("/", root + "/links/to_root");
  MakeSymlink("../special/fifo", root + "/links/to_fifo");
  MakeSymlink("/dev/null", root + "/links/to_device");
  MakeSymlink("missing", root + "/links/dangling");
  // The link's target is its own name, so resolving it loops.
  MakeSymlink("to_loop", root + "/links/to_loop");

  // A deep chain well inside PATH_MAX.
  std::string deep = root + "/deep";
  MakeDir(deep);
  // Each "/levelN" adds 7 to 9 characters, so the 120 levels add 970, well inside PATH_MAX.
  for (int level = 0; level < 120; ++level) {
    deep += "/level" + std::to_string(level);
    MakeDir(deep);
  }
  MakeFile(deep + "/bottom");

  // A chain deeper than PATH_MAX.
  close(MakeDeepChain(root + "/deeper"));

  // Unreadable folders: no rights, search only, read only (for the owner).
  MakeDir(root + "/closed");
  MakeFile(root + "/closed/secret");
  MakeDir(root + "/closed/sub");
  MakeDir(root + "/search_only");
  MakeFile(root + "/search_only/file");
  MakeDir(root + "/read_only");
  MakeFile(root + "/read_only/listed");
  MakeDir(root + "/read_only/unreachable");
  MakeFile(root + "/read_only/unreachable/file");
  // Readable but not searchable by others: listed, its entries not reached.
  MakeDir(root + "/list_only");
  MakeFile(root + "/list_only/listed");
  MakeDir(root + "/list_only/unreachable");
  // The restrictive modes are set only after every folder has its contents, since folders at 0000,
  // 0100 and 0400 lack the write bit and could not be filled afterwards.
  Check(chmod((root + "/closed").c_str(), 0000) == 0, "chmod");
  // 0644 on a folder gives read but no search bit: its names can be listed, but its entries cannot
  // be opened or stat'ed.
  Check(chmod((root + "/list_only").c_str(), 0644) == 0, "chmod");
  Check(chmod((root + "/search_only").c_str(), 0100) == 0, "chmod");
  Check(chmod((root + "/read_only").c_str(), 0400) == 0, "chmod");
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // A quote closes the quoted run, adds an escaped quote and reopens the run, so it's becomes
      // 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string UnprivilegedPrefix() {
  if (geteuid() != 0) return std::string();
  return "setpriv --reuid=65534 --regid=65534 --clear-groups -- ";
}

std::vector<std::string> SortedRecords(const std::string& text) {
  std::vector<std::string> records;
  size_t begin = 0;
  // The loop stops at the end of the text, so a trailing NUL, as find -print0 writes, adds no
  // empty record. Two NULs in a row do add one.
  while (begin < text.size()) {
    size_t end = text.find('\0', begin);
    if (end == std::string::npos) end = text.size();
    records.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  std::sort(records.begin(), records.end());
  return records;
}

std::vector<std::string> FindRecords(const std::string& root, const std::string& expression,
                                     const std::string& prefix) {
  // -mindepth 1 leaves out `root` itself, and find's error output goes to /dev/null, so unreadable
  // folders only shorten the list.
  return SortedRecords(RunShell(prefix + "find " + ShellQuote(root) + " -mindepth 1 " + expression +
                                    " -print0 2>/dev/null",
                                false)
                           .output);
}

std::size_t OpenDescriptors() {
#ifdef VYL_TEST_SANITIZED
  // A sanitizer may start its symbolizer (a child on two pipes) the first time
  // it matches a suppression, in the middle of a test that counts descriptors:
  // start it now, so the count before and after agree.
  static const bool symbolizer_started = [] {
    char frame[256];
    // Symbolizing one address once, in the static initializer, starts the symbolizer before any
    // count is taken.
    __sanitizer_symbolize_pc(__builtin_return_address(0), "%p %F", frame, sizeof(frame));
    return true;
  }();
  (void)symbolizer_started;
#endif
  std::size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (const struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the listing's own
}

}  // namespace fakes

#undef VYL_TEST_SANITIZED
