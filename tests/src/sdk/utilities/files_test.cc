#include "zemsdk/utils/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>

#include "fakes/exec_wrapper.h"
#include "fakes/shell_command.h"
#include "zemsdk/utils/random.h"

namespace zemsdk {
namespace utils {
namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vyl_utils_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fakes::RunShell("rm -rf '" + dir_ + "'", false); }
  std::string dir_;
};

TEST(Paths, JoinPath) {
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
}

TEST_F(TempDir, FileQueries) {
  std::string f = dir_ + "/f";
  EXPECT_FALSE(FileExists(f));
  EXPECT_EQ(GetFileSize(f), 0u);
  EXPECT_TRUE(IsFileEmpty(f));
  std::ofstream(f) << "hello";
  EXPECT_TRUE(FileExists(f));
  uint64_t size = 0;
  EXPECT_FALSE(IsFileEmpty(f, &size));
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(GetFileSize(f), 5u);

  std::string d = dir_ + "/d";
  EXPECT_TRUE(CreateDirectoryIfMissing(d.c_str()));
  EXPECT_TRUE(CreateDirectoryIfMissing(d.c_str()));
  struct stat st {};
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(CreateDirectoryIfMissing((dir_ + "/missing/child").c_str()));
}

// Files made for stored secrets are private; an existing one keeps its bytes.
TEST_F(TempDir, EnsureFileExists) {
  const std::string f = dir_ + "/secret";
  ASSERT_TRUE(EnsureFileExists(f));
  struct stat st {};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ofstream(f) << "kept";
  EXPECT_TRUE(EnsureFileExists(f));
  EXPECT_EQ(GetFileSize(f), 4u);
  EXPECT_FALSE(EnsureFileExists(dir_ + "/missing/secret"));
}

TEST_F(TempDir, ReadSymlinkLongTarget) {
  std::string target(300, 'x');
  std::string link = dir_ + "/l";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::string out = "unchanged";
  ASSERT_TRUE(ReadSymlink(link, out));
  EXPECT_EQ(out, target);
  out = "unchanged";
  EXPECT_FALSE(ReadSymlink(dir_, out));
  EXPECT_EQ(out, "unchanged");
}

TEST(Peer, ExecutableOfSocketPeer) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  pid_t pid = 0;
  ASSERT_TRUE(GetPeerProcessId(sv[0], pid));
  EXPECT_EQ(pid, getpid());
  std::string exe, self;
  ASSERT_TRUE(GetPeerExecutablePath(sv[0], exe));
  ASSERT_TRUE(ReadSymlink("/proc/self/exe", self));
  EXPECT_EQ(exe, self);
  close(sv[0]);
  close(sv[1]);
  EXPECT_FALSE(GetPeerProcessId(-1, pid));
}

// A process is told from a later one under its pid by its start time; one
// whose name holds ") " is read past its name; a zombie has ended.
TEST(Peer, ProcessStartTimeTellsRunningFromEnded) {
  uint64_t mine = 0, again = 0;
  ASSERT_EQ(GetProcessStartTime(getpid(), mine), ProcessState::kRunning);
  EXPECT_GT(mine, 0u);
  ASSERT_EQ(GetProcessStartTime(getpid(), again), ProcessState::kRunning);
  EXPECT_EQ(mine, again);
  int ready[2], hold[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(hold));
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_NAME, "x) 1 2 3 ) 4");
    close(hold[1]);  // the parent's close ends the read below
    (void)!write(ready[1], "r", 1);
    char c;
    (void)!read(hold[0], &c, 1);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  char c;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  uint64_t seen = 0;
  ASSERT_EQ(GetProcessStartTime(child, seen), ProcessState::kRunning);
  // Started after this process and before now, in clock ticks after boot.
  timespec now{};
  ASSERT_EQ(0, clock_gettime(CLOCK_BOOTTIME, &now));
  const uint64_t ticks = uint64_t(now.tv_sec + 1) * uint64_t(sysconf(_SC_CLK_TCK));
  EXPECT_GE(seen, mine);
  EXPECT_LE(seen, ticks);
  close(hold[1]);
  siginfo_t info{};
  ASSERT_EQ(0, waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT));  // a zombie now
  EXPECT_EQ(GetProcessStartTime(child, seen), ProcessState::kEnded);
  ASSERT_EQ(child, waitpid(child, nullptr, 0));
  EXPECT_EQ(GetProcessStartTime(child, seen), ProcessState::kEnded);
  EXPECT_EQ(GetProcessStartTime(0, seen), ProcessState::kEnded);
  for (int fd : {ready[0], ready[1], hold[0]}) close(fd);
}

// A child that ran `prepare` and then `program`, stopped at the start of
// the program (traced: the exec stops it before any of its code runs); it
// is killed when this goes. Pid -1 when the child ended: `status` says how.
class StoppedProgram {
 public:
  StoppedProgram(const std::function<bool()>& prepare, const std::string& program) {
    pid_ = fork();
    if (pid_ == 0) {
      if (!prepare()) _exit(errno == EPERM ? 77 : 1);
      if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(2);
      char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
      execv(program.c_str(), argv);
      _exit(127);
    }
    if (pid_ < 0 || waitpid(pid_, &status_, 0) != pid_ || !WIFSTOPPED(status_)) pid_ = -1;
  }
  ~StoppedProgram() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

bool CopyFile(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  bool ok = in >= 0 && out >= 0;
  char buffer[65536];
  for (ssize_t n; ok && (n = read(in, buffer, sizeof buffer)) != 0;)
    ok = n > 0 && write(out, buffer, size_t(n)) == n;
  if (in >= 0) close(in);
  if (out >= 0) ok = close(out) == 0 && ok;
  return ok;
}

// In a mount namespace of the child's own, whose mounts never reach ours.
bool PrivateMounts() {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The product's own executable is told by its file: another name of the
// same file is it, a copy is not, and neither is another program that a
// process runs under our very path in a mount namespace of its own.
// Under a user-mode emulator (a cross build's tests) every process runs the
// emulator's file as far as the kernel tells: the cases below cannot be
// judged there.
constexpr char kEmulated[] = "which file a process runs is the emulator's under it";

TEST_F(TempDir, OwnExecutableIsToldByItsFileNotItsPath) {
  if (!fakes::ExecWrapper().empty()) GTEST_SKIP() << kEmulated;
  std::string self;
  ASSERT_TRUE(ReadSymlink("/proc/self/exe", self));
  const std::string folder = self.substr(0, self.rfind('/'));
  const std::string copy = dir_ + "/copy";
  const std::string other = dir_ + "/other";
  const std::string bound = dir_ + "/bound";
  ASSERT_TRUE(CopyFile(self, copy));
  ASSERT_TRUE(CopyFile("/bin/true", other));
  ASSERT_TRUE(std::ofstream(bound).good());

  EXPECT_TRUE(RunsOwnExecutable(getpid()));
  FileId own, again;
  ASSERT_TRUE(GetExecutableFile(0, own));
  ASSERT_TRUE(GetFileId(self, again));
  EXPECT_EQ(own, again);

  struct Case {
    const char* name;
    std::function<bool()> prepare;
    std::string program;
    bool own;
  } cases[] = {
      {"our file under its own path", [] { return true; }, self, true},
      {"a copy of it elsewhere", [] { return true; }, copy, false},
      {"another program", [] { return true; }, other, false},
      {"our file bound over another path",
       [&] { return PrivateMounts() && mount(self.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) == 0; },
       bound, true},
      {"another program under our path in a private mount namespace",
       [&] {
         return PrivateMounts() && mount("none", folder.c_str(), "tmpfs", 0, "mode=0755") == 0 &&
                CopyFile(other, self);
       },
       self, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoppedProgram child(c.prepare, c.program);
    if (child.pid() < 0 && WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == 77) {
      std::printf("skipped (mount namespaces need root): %s\n", c.name);
      continue;
    }
    ASSERT_GT(child.pid(), 0) << "status " << child.status();
    std::string text;
    ASSERT_TRUE(GetExecutablePath(child.pid(), text));
    // The text cannot tell them apart: both read as our path under the
    // child's root. The kernel names a file in another mount namespace from
    // that namespace's top, which lies above our root in a chroot, so the
    // child's root as the kernel shows it comes first ("/" without a chroot).
    std::string root;
    ASSERT_TRUE(ReadSymlink("/proc/" + std::to_string(child.pid()) + "/root", root));
    if (c.program == self) {
      EXPECT_EQ((root == "/" ? "" : root) + self, text);
    }
    EXPECT_EQ(c.own, RunsOwnExecutable(child.pid()));
  }
  // Nothing to tell for no process or one that has gone.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(gone, waitpid(gone, nullptr, 0));
  for (pid_t pid : {pid_t(-1), pid_t(0), gone}) EXPECT_FALSE(RunsOwnExecutable(pid)) << pid;
}

// A package upgrade writes the new executable beside the old one and renames
// it over the path: a process of either file is the product's, judged
// against the file it started from and the one now at its path; a copy
// elsewhere is not, nor another program under that path in a private mount
// namespace.
TEST_F(TempDir, TheFileAnUpgradeRenamedOverTheExecutablesPathCounts) {
  if (!fakes::ExecWrapper().empty()) GTEST_SKIP() << kEmulated;
  std::string self;
  ASSERT_TRUE(ReadSymlink("/proc/self/exe", self));
  EXPECT_EQ(self, OwnExecutablePath());  // this process's, read at its start
  const std::string folder = dir_ + "/bin";
  const std::string path = folder + "/prog";
  const std::string copy = dir_ + "/copy";
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  ASSERT_TRUE(CopyFile("/bin/true", path));
  ASSERT_TRUE(CopyFile("/bin/true", copy));
  FileId started;
  ASSERT_TRUE(GetFileId(path, started));
  StoppedProgram old([] { return true; }, path);
  ASSERT_GT(old.pid(), 0);
  ASSERT_TRUE(CopyFile("/bin/true", path + ".new"));
  ASSERT_EQ(0, rename((path + ".new").c_str(), path.c_str()));
  FileId upgraded;
  ASSERT_TRUE(GetFileId(path, upgraded));
  ASSERT_NE(started, upgraded);

  struct Case {
    const char* name;
    std::function<bool()> prepare;
    std::string program;
    bool counts;
  } cases[] = {
      {"the file renamed over the path", [] { return true; }, path, true},
      {"a copy elsewhere", [] { return true; }, copy, false},
      {"another program under the path in a private mount namespace",
       [&] {
         return PrivateMounts() && mount("none", folder.c_str(), "tmpfs", 0, "mode=0755") == 0 &&
                CopyFile(copy, path);
       },
       path, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoppedProgram child(c.prepare, c.program);
    if (child.pid() < 0 && WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == 77) {
      std::printf("skipped (mount namespaces need root): %s\n", c.name);
      continue;
    }
    ASSERT_GT(child.pid(), 0) << "status " << child.status();
    EXPECT_EQ(c.counts, RunsExecutable(child.pid(), started, path));
    EXPECT_FALSE(RunsExecutable(child.pid(), started, "")) << "by the started file alone";
  }
  // The old file, renamed away and gone from every folder, still counts.
  EXPECT_TRUE(RunsExecutable(old.pid(), started, path));
  EXPECT_TRUE(RunsExecutable(old.pid(), started, ""));
  EXPECT_FALSE(RunsExecutable(old.pid(), upgraded, copy));
}

TEST_F(TempDir, StoredPassword) {
  std::string side = dir_ + "/journal.db-crypto";
  std::string first = GetOrCreateStoredPassword(side);
  EXPECT_EQ(first.size(), 8u);
  EXPECT_EQ(GetFileSize(side), 8u);
  struct stat st {};
  ASSERT_EQ(stat(side.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "side file must not be readable by others";
  EXPECT_EQ(GetOrCreateStoredPassword(side), first);
  // Stored scrambled, not in the clear.
  std::ifstream in(side, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(raw, first);

  // A short file yields fresh passwords and is never repaired.
  std::string short_file = dir_ + "/short-crypto";
  std::ofstream(short_file) << "12345";
  std::string a = GetOrCreateStoredPassword(short_file);
  EXPECT_EQ(a.size(), 8u);
  EXPECT_EQ(GetFileSize(short_file), 5u);
  bool differs = false;
  for (int i = 0; i < 5 && !differs; ++i) differs = GetOrCreateStoredPassword(short_file) != a;
  EXPECT_TRUE(differs);
}

TEST(Random, PasswordAlphabetAndRandomString) {
  const std::string alphabet =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!@#$%^&*()_+-=";
  std::string p = MakeRandomPassword(200);
  ASSERT_EQ(p.size(), 200u);
  for (char c : p) EXPECT_NE(alphabet.find(c), std::string::npos) << c;
  std::string s = MakeRandomString("vyl_bases_", 6);
  ASSERT_EQ(s.size(), 16u);
  EXPECT_EQ(s.compare(0, 10, "vyl_bases_"), 0);
  for (char c : s.substr(10)) EXPECT_LT(alphabet.find(c), 62u) << c;
}

// A process that has used up its descriptors still gets random bytes (a token
// request once ended the service there).
TEST(Random, NeedsNoDescriptor) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_NOFILE, &none) != 0) _exit(2);
    if (open("/dev/null", O_RDONLY) >= 0) _exit(3);  // the limit holds
    uint32_t a = GetRandomUint32(), b = GetRandomUint32();
    const std::string token = MakeRandomPassword(32);
    _exit(token.size() == 32 && (a != b || a != 0) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace utils
}  // namespace zemsdk
