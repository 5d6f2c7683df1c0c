// The real executable as the service ("vyl -d"), as clients and other local
// processes meet it: one service at a time, a handshake that idle connections
// cannot jam, every client of a burst served, a GUI of another user, and a
// start from what the install leaves.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bus_token_process.h"
#include "fakes/shell_command.h"
#include "idle_connections.h"
#include "service/core/paths.h"
#include "service_process.h"
#include "test_paths.h"

namespace service_connections_test {
namespace {

using namespace service_process;
using idle_connections::Attackers;
using idle_connections::ConnectToService;

// The one-byte answer to the token written on `fd` ('Y', 'N'), or 0 when the
// connection ended or nothing came within `limit`. Closes `fd`.
char AnswerTo(int fd, const std::string& token, milliseconds limit) {
  char answer = 0;
  if (fd >= 0 && ::send(fd, token.data(), token.size(), MSG_NOSIGNAL) == ssize_t(token.size())) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) == 1 && ::read(fd, &answer, 1) != 1) answer = 0;
  }
  if (fd >= 0) ::close(fd);
  return answer;
}

// `n` tokens, asked for by processes of 8 each on a bus connection of its own
// as a GUI process does; each stays on the bus, so its tokens stay good,
// until `holders` is closed.
std::vector<std::string> Tokens(size_t n, std::unique_ptr<BusTokenProcess>& holders) {
  const size_t processes = (n + 7) / 8;
  holders = std::make_unique<BusTokenProcess>(
      std::vector<std::string>{"sh", "-c",
                               "exec 3<&0; for i in $(seq " + std::to_string(processes) +
                                   "); do python3 " BUS_TOKEN " --tokens 8 <&3 & done; wait"});
  std::vector<std::string> tokens;
  for (size_t i = 0; i < processes; ++i) {
    const std::vector<std::string> line = holders->Line();
    for (size_t k = 1; k < line.size(); ++k) tokens.push_back(line[k]);
  }
  if (tokens.size() > n) tokens.resize(n);
  return tokens;
}

class ServiceConnections : public ServiceFixture {
 protected:
  std::string StoredScanSchedule() {
    return fakes::RunShell(std::string(SETTINGS_CHILD) + " " + service::kSettingsFolder +
                           " get scan_schedule")
        .output;
  }
};

// Every entry of the product's state folders with its inode: a file deleted
// and made again, or replaced, shows. The journal's transient files and the
// heartbeat come and go with the first service's own work.
std::string StateFiles() {
  return fakes::RunShell(
             "find /srv/shared/com.quorvanta -printf '%i %y %m %p\\n' | grep -v -e '-journal$' "
             "-e '-wal$' -e '-shm$' -e '/.timestamp$' | sort")
      .output;
}

TEST_F(ServiceConnections, ASecondServiceSaysSoAndChangesNothing) {
  Service first;
  ASSERT_EQ(0, first.Drive(false).status);  // up and through its start-up
  const std::string before = StateFiles();
  ASSERT_NE(before.find(service::kIpcSocketPath), std::string::npos) << before;
  ASSERT_NE(before.find("/.vyl_service.socket"), std::string::npos) << before;
  const std::string errors = dir_ / "second.err";
  Service second({"-d"}, errors);
  const int status = second.WaitExit(milliseconds(60000));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(0, WEXITSTATUS(status));
  EXPECT_NE(Read(errors).find("already running (process " + std::to_string(first.Pid()) + ")"),
            std::string::npos)
      << Read(errors);
  EXPECT_EQ(before, StateFiles());
  // The first still serves and still ends on SIGTERM.
  const fakes::CommandResult r = first.Drive(false);
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(first.Terminate(milliseconds(30000)));
}

// A client connects within 2 s while local processes hold idle connections
// (`processes` of `connectionsEach`) and reopen each one the service drops;
// the 50 clients come from this process. The 2 s are the requirement; the
// assertion allows five times that, because the sanitized build on a loaded
// CI machine can stall any single connect, while the fault this guards
// against refuses clients outright (they get no "Y" at all).
void ExpectEveryClientGetsIn(int processes, int connectionsEach) {
  constexpr milliseconds kRequired(2000);
  constexpr milliseconds kAllowed = kRequired * 5;
  Service service;
  ASSERT_FALSE(service.Token().empty());
  Attackers attackers(processes, connectionsEach);
  int admitted = 0;
  milliseconds slowest(0);
  std::vector<std::string> answers;
  for (int i = 0; i < 50; ++i) {
    const std::string token = service.Token();
    const auto start = steady_clock::now();
    const char answer = AnswerTo(ConnectToService(), token, kAllowed);
    const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    slowest = std::max(slowest, took);
    if (answer == 'Y' && took <= kAllowed) ++admitted;
    answers.push_back(answer == 0 ? "none" : std::string(1, answer));
  }
  EXPECT_EQ(50, admitted) << ::testing::PrintToString(answers);
  std::printf("slowest of 50 clients: %lld ms (required %lld ms)\n",
              static_cast<long long>(slowest.count()), static_cast<long long>(kRequired.count()));
}

TEST_F(ServiceConnections, ClientsGetInPastSixteenHeldConnections) {
  ExpectEveryClientGetsIn(1, 16);
}

TEST_F(ServiceConnections, ClientsGetInPastSixtyFourHeldConnections) {
  ExpectEveryClientGetsIn(1, 64);
}

TEST_F(ServiceConnections, ClientsGetInPastSixtyFourHeldBySixteenProcesses) {
  ExpectEveryClientGetsIn(16, 4);
}

// In a forked child (system calls only): `count` clients connect at once,
// each writes its token; how many got "Y" within 60 s.
int AdmittedAtOnce(const std::string* tokens, int count) {
  constexpr int kMax = 16;
  pollfd clients[kMax];
  int open = 0, admitted = 0;
  for (int k = 0; k < count && k < kMax; ++k) {
    const int fd = ConnectToService(true);
    if (fd >= 0 &&
        ::send(fd, tokens[k].data(), tokens[k].size(), MSG_NOSIGNAL) == ssize_t(tokens[k].size())) {
      clients[open++] = {fd, POLLIN, 0};
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  const auto deadline = steady_clock::now() + std::chrono::seconds(60);
  for (int left = open; left > 0 && steady_clock::now() < deadline;) {
    const auto wait = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (::poll(clients, nfds_t(open), int(wait.count()) + 1) <= 0) break;
    for (int k = 0; k < open; ++k) {
      if (clients[k].fd < 0 || clients[k].revents == 0) continue;
      char answer = 0;
      if (::read(clients[k].fd, &answer, 1) == 1 && answer == 'Y') ++admitted;
      ::close(clients[k].fd);
      clients[k].fd = -1;  // poll skips it
      --left;
    }
  }
  return admitted;
}

// 250 clients with their own tokens connect at once from 32 processes (8
// each, one process's share): every one gets in.
TEST_F(ServiceConnections, TwoHundredFiftyClientsAtOnceAllGetIn) {
  constexpr int kClients = 250, kEach = 8;
  Service service;
  ASSERT_FALSE(service.Token().empty());
  std::unique_ptr<BusTokenProcess> holders;
  const std::vector<std::string> tokens = Tokens(kClients, holders);
  ASSERT_EQ(size_t(kClients), tokens.size());
  int gate[2];
  ASSERT_EQ(0, ::pipe(gate));
  std::vector<pid_t> children;
  for (int first = 0; first < kClients; first += kEach) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(gate[1]);
      char byte;
      static_cast<void>(::read(gate[0], &byte, 1));  // all start together
      _exit(AdmittedAtOnce(&tokens[size_t(first)], std::min(kEach, kClients - first)));
    }
    children.push_back(child);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // opens the gate
  int admitted = 0;
  for (pid_t child : children) {
    int status = -1;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    if (WIFEXITED(status)) admitted += WEXITSTATUS(status);
  }
  EXPECT_EQ(kClients, admitted);
}

// Writes one token on each of `tokens.size()` fresh connections at once and
// waits up to `limit` for each answer. Those that got "Y" stay open in
// `held`; the others are counted and closed.
struct Answers {
  int refused = 0;  // "N"
  int ended = 0;    // closed without an answer
  int silent = 0;   // nothing within the limit
  std::vector<int> held;
};
Answers AnswersAtOnce(const std::vector<std::string>& tokens, milliseconds limit) {
  Answers answers;
  std::vector<pollfd> clients;
  for (const std::string& token : tokens) {
    const int fd = ConnectToService(true);
    if (fd >= 0 && ::send(fd, token.data(), token.size(), MSG_NOSIGNAL) == ssize_t(token.size())) {
      clients.push_back({fd, POLLIN, 0});
    } else {
      ++answers.ended;
      if (fd >= 0) ::close(fd);
    }
  }
  const auto deadline = steady_clock::now() + limit;
  size_t open = clients.size();
  while (open > 0 && steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (::poll(clients.data(), clients.size(), int(left.count()) + 1) <= 0) break;
    for (pollfd& p : clients) {
      if (p.fd < 0 || p.revents == 0) continue;
      char answer = 0;
      if (::read(p.fd, &answer, 1) != 1) answer = 0;
      if (answer == 'Y') {
        answers.held.push_back(p.fd);
      } else {
        answer == 'N' ? ++answers.refused : ++answers.ended;
        ::close(p.fd);
      }
      p.fd = -1;  // poll skips it
      --open;
    }
  }
  for (pollfd& p : clients) {
    if (p.fd >= 0) {
      ++answers.silent;
      ::close(p.fd);
    }
  }
  return answers;
}

// The service started with 256 descriptors (`ulimit -n 256`): one process
// with 222 good tokens gets its share of authenticated connections, the
// others are closed at once; the service keeps its own descriptors, lets
// another process's client in, takes no CPU while idle, and closing all those
// connections at once ends nothing but them (the descriptors used up to the
// last made the sanitizers' own checks fail and stop the service).
TEST_F(ServiceConnections, OneProcessGetsItsShareOfConnectionsAndTheServiceKeepsItsDescriptors) {
  constexpr int kDescriptors = 256, kConnections = 222, kShare = 8;
  const std::string errors = dir_ / "service.err";
  Service service({"-d"}, errors, kDescriptors);
  ASSERT_FALSE(service.Token().empty());
  std::unique_ptr<BusTokenProcess> holders;
  const std::vector<std::string> tokens = Tokens(kConnections, holders);
  ASSERT_EQ(size_t(kConnections), tokens.size());
  Answers answers = AnswersAtOnce(tokens, milliseconds(60000));
  EXPECT_EQ(size_t(kShare), answers.held.size());
  EXPECT_EQ(kConnections - kShare, answers.ended);
  EXPECT_EQ(0, answers.refused + answers.silent);
  const int used = OpenDescriptors(service.Pid());
  EXPECT_LT(used, kDescriptors / 2) << "descriptors open in the service";
  const fakes::CommandResult client = service.Drive(false);
  EXPECT_EQ(0, client.status) << client.output;
  const double idle = CpuShare(service.Pid(), milliseconds(3000));
  EXPECT_LT(idle, 0.05) << "share of a core while idle";
  for (int fd : answers.held) ::close(fd);
  const fakes::CommandResult after = service.Drive(false);
  EXPECT_EQ(0, after.status) << after.output;
  EXPECT_TRUE(service.Terminate(milliseconds(30000))) << Read(errors);
  EXPECT_EQ("", SanitizerReport(errors));
  std::printf("descriptors open with %d held: %d of %d; idle CPU %.3f of a core\n", kShare, used,
              kDescriptors, idle);
}

// 64 processes hold 4 idle connections each and reopen every one the
// service drops; a client that sends its token 500 ms after connecting gets
// in on its first attempt, 20 times of 20: no process holding as many
// pushes it out while it waits.
TEST_F(ServiceConnections, ALateTokenGetsInPastSixtyFourProcessesOfIdleConnections) {
  constexpr int kTries = 20;
  constexpr milliseconds kLate(500);
  Service service({"-d"}, "", 1024);
  ASSERT_FALSE(service.Token().empty());
  std::unique_ptr<BusTokenProcess> holders;
  const std::vector<std::string> tokens = Tokens(kTries, holders);
  ASSERT_EQ(size_t(kTries), tokens.size());
  Attackers attackers(64, 4);
  int admitted = 0;
  milliseconds slowest(0);
  std::vector<std::string> answers;
  for (const std::string& token : tokens) {
    const auto start = steady_clock::now();
    const int fd = ConnectToService();
    // The client's own delay, the scenario itself.
    std::this_thread::sleep_for(kLate);
    const char answer = AnswerTo(fd, token, milliseconds(30000));
    slowest =
        std::max(slowest, std::chrono::duration_cast<milliseconds>(steady_clock::now() - start));
    if (answer == 'Y') ++admitted;
    answers.push_back(answer == 0 ? "none" : std::string(1, answer));
  }
  EXPECT_EQ(kTries, admitted) << ::testing::PrintToString(answers);
  std::printf("first attempts in: %d of %d, slowest %lld ms from connect to answer\n", admitted,
              kTries, static_cast<long long>(slowest.count()));
}

// The GUI may run as another user: it reaches the socket and gets in, while
// the settings, the journal, the bases and the markers stay out of its reach.
TEST_F(ServiceConnections, AClientOfAnotherUserGetsInAndNothingElse) {
  Service service;
  const std::string token = service.Token();
  ASSERT_FALSE(token.empty());
  const std::string settingsFile =
      std::string(service::kSettingsFolder) + service::kSettingsFileName;
  // Written by the service's start, which may still be going on when its
  // token is there on a loaded machine.
  ASSERT_TRUE(Eventually([&] { return Exists(settingsFile); }));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // System calls only from here: the test has threads.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(100);
    int faults = 0;
    const char* privateFolders[] = {service::kSettingsFolder, service::kDataFolder,
                                    service::kBasesUnpackFolder};
    for (const char* folder : privateFolders) {
      if (::open(folder, O_RDONLY | O_DIRECTORY) >= 0 || errno != EACCES) faults |= 1;
    }
    if (::open(settingsFile.c_str(), O_RDONLY) >= 0) faults |= 2;
    if (::open(service::kAppDataFolder, O_RDONLY | O_DIRECTORY) >= 0) faults |= 4;  // not listed
    if (AnswerTo(ConnectToService(), token, milliseconds(30000)) != 'Y') faults |= 8;
    _exit(faults);
  }
  int status = -1;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // 1: a private folder opened, 2: the settings read, 4: the folder listed,
  // 8: no "Y" (100: the user could not be taken).
  EXPECT_EQ(0, WEXITSTATUS(status));
  struct stat st {};
  ASSERT_EQ(0, ::stat(service::kAppDataFolder, &st));
  EXPECT_EQ(0711u, st.st_mode & 07777);
}

// The install does not make the provisioning folder: the service starts
// without it, and applies the provisioning file once the folder comes.
TEST_F(ServiceConnections, StartsWithoutTheProvisioningFolderAndTakesItUpLater) {
  const std::string folder = "/usr/share/common/com.quorvanta";
  const std::string away = "/usr/share/common/.com.quorvanta-away";
  ASSERT_TRUE(Exists(kProvisioningFile));
  ASSERT_EQ(0, ::rename(folder.c_str(), away.c_str())) << std::strerror(errno);
  const std::string errors = dir_ / "service.err";
  Service service({"-d"}, errors);
  ASSERT_TRUE(Eventually(
      [&] { return Exists(service::kIpcSocketPath) || service.WaitExit(milliseconds(0)) != -1; }));
  ASSERT_EQ(-1, service.WaitExit(milliseconds(0))) << Read(errors);
  const std::string before = StoredScanSchedule();
  ASSERT_EQ(0, ::rename(away.c_str(), folder.c_str())) << std::strerror(errno);
  EXPECT_TRUE(Eventually([&] {
    const std::string now = StoredScanSchedule();
    return now != before && now.find_first_of("0123456789") != std::string::npos;
  })) << before;
  EXPECT_TRUE(service.Terminate(milliseconds(30000))) << Read(errors);
}

}  // namespace
}  // namespace service_connections_test
