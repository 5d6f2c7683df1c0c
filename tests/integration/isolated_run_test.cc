// scripts/isolated-run seen from the host: what the command does stays inside,
// and nothing it started outlives it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "test_paths.h"

namespace {

using fakes::RunShell;

// The runner's mounts need root; elsewhere the cases are skipped, not failed.
class NeedsRoot : public testing::Environment {
 public:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "scripts/isolated-run needs root";
  }
};
const testing::Environment* const kNeedsRoot = testing::AddGlobalTestEnvironment(new NeedsRoot);
using fakes::ShellOutput;

std::string Isolated(const std::string& script) {
  return std::string(VYL_ISOLATED_RUN_SCRIPT) + " --fakes " + VYL_PLATFORM_FAKES + " -- sh -c '" +
         script + "'";
}

// Which of the paths the command writes exist on the host, and how.
std::string HostState() {
  return ShellOutput(
      "for p in /dev/shm/iphb /dev/shm/vyl_isolated_probe /srv/shared /usr/share/com.quorvanta.vyl "
      "/usr/share/common /usr/bin/vyl_isolated_probe; do "
      "if [ -e $p ]; then stat -c '%n %i %Y' $p; else echo absent $p; fi; done");
}

// Processes whose command line holds `text`, read straight from /proc (a
// shell searching for it would hold it too). A process that ends between the
// folder's read and its file's names nothing: the stream copy sets a state
// bit where reading through a stream buffer iterator would throw.
int ProcessesNaming(const std::string& text) {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline");
    std::ostringstream cmdline;
    cmdline << in.rdbuf();
    if (cmdline.str().find(text) != std::string::npos) ++count;
  }
  closedir(proc);
  return count;
}

TEST(IsolatedRun, WritesStayInsideAndNothingOutlivesTheCommand) {
  const std::string before = HostState();
  const fakes::CommandResult r = RunShell(Isolated(
      "set -e; "
      "mkdir -p /srv/shared/com.quorvanta/vyl/app_data/settings; "
      "echo x >/srv/shared/com.quorvanta/vyl/app_data/settings/vylst.dat; "
      "echo k >/usr/share/common/com.quorvanta/vyl-config/vyl_config; "
      "touch /usr/share/com.quorvanta.vyl/bases/bases.aac /usr/bin/vyl_isolated_probe "
      "/dev/shm/vyl_isolated_probe; "
      "echo shm: $(ls -A /dev/shm | tr \"\\n\" \" \"); "
      "setsid sh -c \"sleep 300; :\" \"$VYL_ISOLATED_RUN\" </dev/null >/dev/null 2>&1 & "
      "echo marked: $(grep -l -F \"$VYL_ISOLATED_RUN\" /proc/[0-9]*/cmdline 2>/dev/null | wc -l); "
      "echo run: $VYL_ISOLATED_RUN"));
  ASSERT_EQ(r.status, 0) << r.output;
  // Inside, /dev/shm held only what the command and the heartbeat fake made.
  EXPECT_NE(r.output.find("shm: iphb vyl_isolated_probe\n"), std::string::npos) << r.output;
  // Inside, the marker was seen on the daemons, the fakes and the orphan.
  EXPECT_NE(r.output.find("marked: "), std::string::npos);
  EXPECT_GE(std::stoi(r.output.substr(r.output.find("marked: ") + 8)), 4) << r.output;
  const std::size_t at = r.output.find("run: ");
  ASSERT_NE(at, std::string::npos) << r.output;
  const std::string run = r.output.substr(at + 5, r.output.find('\n', at) - at - 5);
  ASSERT_FALSE(run.empty());

  EXPECT_EQ(HostState(), before);
  EXPECT_EQ(ProcessesNaming(run), 0);
  EXPECT_EQ(RunShell("test -e '" + run + "'").status, 1);
}

// What the command left running is asked to end before it is killed, so it
// can clean up after itself on the host (an X server's lock file in /tmp),
// also when it was stopped, and when it stops itself while it ends (after
// the runner's SIGTERM, twice: it is woken whenever it is found stopped).
TEST(IsolatedRun, WhatTheCommandLeftRunningEndsInOrder) {
  const std::string left = "/tmp/vyl_isolated_left." + std::to_string(getpid());
  const struct {
    const char* stop_in_trap;
    const char* stop;
  } cases[] = {{"", ""}, {"", "kill -STOP $!; "}, {R"(kill -STOP \$\$; kill -STOP \$\$; )", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stop) + c.stop_in_trap);
    // It says when its handler is set and its child runs (a signal that came
    // between the fork and the exec would go to the handler's copy), through
    // a pipe the command reads.
    std::string script =
        R"(mkfifo $TMPDIR/ready; )"
        R"(setsid sh -c "trap \"@TRAP@rm -f LEFT; exit 0\" TERM; touch LEFT; sleep 300 & )"
        R"(until read c </proc/\$!/comm && [ \"\$c\" = sleep ]; do :; done; echo >$TMPDIR/ready; )"
        R"(wait" </dev/null >/dev/null 2>&1 & read x <$TMPDIR/ready; @STOP@echo started)";
    for (size_t at; (at = script.find("LEFT")) != std::string::npos;) script.replace(at, 4, left);
    script.replace(script.find("@TRAP@"), 6, c.stop_in_trap);
    script.replace(script.find("@STOP@"), 6, c.stop);
    const fakes::CommandResult r = RunShell(Isolated(script));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(RunShell("test -e " + left).status, 1) << "left on the host";
    ::unlink(left.c_str());
  }
}

// A hang-up (the terminal closed), SIGTERM (timeout, a service manager) or
// SIGINT (Ctrl-C) sent to the runner's process group, and a hang-up or
// SIGTERM sent to the runner alone (a supervisor's `kill $!`), end the run in
// order: the command gets it; what it left running that outlives it (as an X
// server resets on a hang-up) gets the runner's SIGTERM; the runner removes
// its folder and returns the command's status.
TEST(IsolatedRun, ASignalToTheRunnerOrItsGroupEndsTheRunInOrder) {
  fakes::TempDir dir;
  const std::string left = dir / "left";
  // The command's child ignores a hang-up and cleans up on SIGTERM; it says
  // when its handlers are set and its own child runs, and where the runner's
  // folder is, through a pipe the script reads.
  std::ofstream(dir / "command")
      << "sh -c 'trap \"\" HUP; trap \"rm -f " << left << "; exit 0\" TERM; touch " << left
      << "; sleep 300 & until read c </proc/$!/comm && [ \"$c\" = sleep ]; do :; done; "
      << "echo \"$VYL_ISOLATED_RUN\" >" << dir / "ready" << "; wait' &\nwait\n";
  const struct {
    const char* signal;
    const char* to;  // "-" the group, "" the runner alone
    int status;
  } cases[] = {{"HUP", "-", 129}, {"TERM", "-", 143}, {"INT", "-", 130},
               {"HUP", "", 129},  {"TERM", "", 143}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.signal) + (*c.to != '\0' ? " to the group" : " to the runner"));
    // The runner leads a process group of its own, as a terminal's job does
    // (with SIGINT's default back: a script's asynchronous command ignores it).
    // A runner that has not ended a minute after the signal is killed (the
    // limit reads the pipe that nobody writes to any more).
    std::ofstream(dir / "script")
        << "rm -f " << dir / "ready" << "; mkfifo " << dir / "ready" << "; exec 3<>"
        << dir / "ready" << "\nsetsid env --default-signal=INT " << VYL_ISOLATED_RUN_SCRIPT
        << " --fakes " << VYL_PLATFORM_FAKES << " -- sh " << dir / "command"
        << " </dev/null >" << dir / "out" << " 2>&1 &\npid=$!\n"
        << "read -r -t 120 -u 3 run || { echo no start; kill -KILL -- -$pid; exit 1; }\n"
        << "kill -" << c.signal << " -- " << c.to << "$pid\n"
        << "{ read -r -t 60 -u 3 || kill -KILL -- -$pid; } >/dev/null 2>&1 & limit=$!\n"
        << "wait $pid; echo status $?; kill $limit\n"
        << "if [ -e \"$run\" ]; then echo left \"$run\"; fi\n";
    const fakes::CommandResult r = RunShell("bash " + dir / "script");
    EXPECT_EQ(r.output, "status " + std::to_string(c.status) + "\n")
        << fakes::RunShell("cat " + dir / "out").output;
    EXPECT_EQ(RunShell("test -e " + left).status, 1) << "left on the host";
    ::unlink(left.c_str());
  }
}

// The README's GUI recipe (the service in the background, the GUI under
// xvfb-run; stand-ins here) run by a login shell on a terminal that is then
// closed: the shell hangs up its job and the kernel hangs up the terminal's
// foreground group a moment later. The X server still removes its lock file
// and socket in the host's /tmp, and the runner its folder.
TEST(IsolatedRun, ATerminalsCloseLeavesNothingBehind) {
  fakes::TempDir dir;
  const std::string ready = dir / "ready";
  ASSERT_EQ(0, mkfifo(ready.c_str(), 0600));
  const int said = open(ready.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(said, 0);
  int terminal = -1;
  const pid_t shell = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    // No history file written on the hang-up.
    execl("/usr/bin/env", "env", "HISTFILE=", "/bin/bash", "--login", "--noprofile", "--norc",
          "-i", static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string line = std::string(VYL_ISOLATED_RUN_SCRIPT) + " --fakes " +
                           VYL_PLATFORM_FAKES + " -- sh -c 'sleep 300 & xvfb-run -a sh -c \"" +
                           "echo \\$DISPLAY \\$VYL_ISOLATED_RUN >" + ready +
                           "; exec sleep 300\"'\n";
  ASSERT_EQ(static_cast<ssize_t>(line.size()), write(terminal, line.data(), line.size()));
  // The X server's display and the runner's folder, once the client runs;
  // the terminal's output is kept for the failure's message.
  std::string shown, answer;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (answer.find('\n') == std::string::npos && std::chrono::steady_clock::now() < limit) {
    pollfd fds[] = {{said, POLLIN, 0}, {terminal, POLLIN, 0}};
    if (poll(fds, 2, 1000) <= 0) continue;
    char buffer[4096];
    ssize_t n;
    if ((fds[0].revents & POLLIN) != 0 && (n = read(said, buffer, sizeof buffer)) > 0)
      answer.append(buffer, static_cast<size_t>(n));
    if ((fds[1].revents & POLLIN) != 0 && (n = read(terminal, buffer, sizeof buffer)) > 0)
      shown.append(buffer, static_cast<size_t>(n));
  }
  close(said);
  std::istringstream words(answer);
  std::string display, run;
  words >> display >> run;
  ASSERT_TRUE(display.size() > 1 && display[0] == ':' && !run.empty()) << answer << shown;
  const std::string x_files[] = {"/tmp/.X" + display.substr(1) + "-lock",
                                 "/tmp/.X11-unix/X" + display.substr(1)};
  struct stat before[2];
  for (int i = 0; i < 2; ++i) ASSERT_EQ(0, stat(x_files[i].c_str(), &before[i])) << x_files[i];

  close(terminal);
  int status = 0;
  ASSERT_EQ(shell, waitpid(shell, &status, 0));
  // The runner goes on alone: it has ended once nothing names its folder and
  // the folder is gone (its stop allows 20 s).
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while ((ProcessesNaming(run) > 0 || access(run.c_str(), F_OK) == 0) &&
         std::chrono::steady_clock::now() < end)
    usleep(50000);
  EXPECT_EQ(ProcessesNaming(run), 0);
  EXPECT_NE(access(run.c_str(), F_OK), 0) << run;
  // Gone, or another X server's since.
  for (int i = 0; i < 2; ++i) {
    struct stat after;
    EXPECT_FALSE(stat(x_files[i].c_str(), &after) == 0 && after.st_ino == before[i].st_ino &&
                 after.st_ctim.tv_sec == before[i].st_ctim.tv_sec &&
                 after.st_ctim.tv_nsec == before[i].st_ctim.tv_nsec)
        << x_files[i] << " left on the host";
  }
}

TEST(IsolatedRun, TheCommandsExitStatusIsReturned) {
  const struct {
    const char* script;
    int status;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -KILL $$", 137}};
  for (const auto& c : cases) EXPECT_EQ(RunShell(Isolated(c.script)).status, c.status) << c.script;
}

TEST(IsolatedRun, TheCommandReadsTheRunnersStandardInput) {
  EXPECT_EQ(RunShell("echo from the caller | " + Isolated("cat")).output, "from the caller\n");
}

TEST(IsolatedRun, BothBusesAndTheFakesAreThere) {
  const fakes::CommandResult r = RunShell(Isolated(
      "gdbus call --system --dest com.quorvanta.vyl.fakes --object-path /fakes "
      "--method com.quorvanta.vyl.fakes.Control.SetBatteryLevel 17 >/dev/null && "
      "gdbus call --system --dest com.nokia.mce --object-path /com/nokia/mce/request "
      "--method com.nokia.mce.request.get_battery_level && "
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.NameHasOwner ru.omp.am && "
      "test \"$DBUS_SESSION_BUS_ADDRESS\" != \"$DBUS_SYSTEM_BUS_ADDRESS\" && "
      "test -n \"$PLATFORM_EVENT_LOG_FILE\""));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "(17,)\n(true,)\n");
}

}  // namespace
