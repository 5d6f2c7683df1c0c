// Real servers on loopback for tests: child processes that die with the test
// (PR_SET_PDEATHSIG) and are stopped by their owner, a free-port picker,
// readiness by polling the port, nginx, squid and vsftpd configured in a
// private folder, and a GoogleTest environment that starts a set of servers
// once for the whole test executable.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"

namespace fakes {

// A port nobody listens on right now (bound to 0, then released).
inline int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Connects until the port answers or `seconds` pass.
inline bool WaitForPort(int port, int seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    // Polling interval while the server starts up.
    poll(nullptr, 0, 20);
  }
  return false;
}

class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(); }

  // Starts argv[0] with standard output and error into `logFile`.
  void start(const std::vector<std::string>& argv, const std::string& logFile) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      setpgid(0, 0);
      const int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
      execv(args[0], args.data());
      _exit(127);
    }
  }

  // Terminates the process group, killing it when it lingers.
  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        kill(-pid_, SIGKILL);
        pid_ = 0;
        return;
      }
      poll(nullptr, 0, 10);
    }
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = 0;
};

// Servers started in one private folder (mode 0711: squid drops to its own
// user when started as root); they are stopped before the folder goes.
class ServerSet {
 public:
  // Declared first: it goes after the servers.
  TempDir dir;

  ServerSet() { chmod(dir.path().c_str(), 0711); }
  ServerSet(const ServerSet&) = delete;
  ServerSet& operator=(const ServerSet&) = delete;

  const std::string& root() const { return dir.path(); }

  // root()/`name`, made with `mode` when missing.
  std::string Folder(const std::string& name, mode_t mode = 0755) {
    const std::string path = root() + "/" + name;
    if (mkdir(path.c_str(), mode) == 0) chmod(path.c_str(), mode);
    return path;
  }

  // Starts `argv` with its output into `log`; WaitUntilListening waits for
  // its `ports`.
  void Start(const std::string& name, const std::vector<int>& ports,
             const std::vector<std::string>& argv, const std::string& log) {
    for (int port : ports) ports_.emplace_back(name, port);
    processes_.push_back(std::make_unique<Process>());
    processes_.back()->start(argv, log);
  }

  // One nginx server block listening on loopback `port`; `body` holds its
  // directives, one per line.
  static std::string NginxServer(int port, const std::string& body) {
    return " server {\n  listen 127.0.0.1:" + std::to_string(port) + ";\n" + body + " }\n";
  }

  // nginx in the foreground with one worker, its files in root()/nginx;
  // `http` is the rest of the http block (settings and server blocks).
  void StartNginx(const std::vector<int>& ports, const std::string& http) {
    const std::string ng = Folder("nginx", 0755);
    WriteText(ng + "/nginx.conf",
              Lines({"daemon off; master_process off; worker_processes 1;",
                     "error_log " + ng + "/error.log;", "pid " + ng + "/nginx.pid;",
                     "events { worker_connections 128; }", "http {", " access_log off;",
                     " client_body_temp_path " + ng + "/body; proxy_temp_path " + ng + "/proxy;",
                     " fastcgi_temp_path " + ng + "/fcgi; uwsgi_temp_path " + ng +
                         "/uwsgi; scgi_temp_path " + ng + "/scgi;"}) +
                  http + "}\n");
    Start("nginx", ports,
          {"/usr/sbin/nginx", "-p", ng, "-c", ng + "/nginx.conf", "-e", ng + "/error.log"},
          ng + "/out.log");
  }

  // squid without a cache, its files in root()/squid (open to squid's own
  // user); `access` holds the acl, auth_param and http_access lines.
  void StartSquid(int port, const std::string& access) {
    const std::string sq = Folder("squid", 0777);
    WriteText(
        sq + "/squid.conf",
        Lines({"http_port 127.0.0.1:" + std::to_string(port), "pid_filename " + sq + "/squid.pid",
               "cache_log " + sq + "/cache.log", "access_log stdio:" + sq + "/access.log",
               "cache_store_log none", "cache deny all", "coredump_dir " + sq}) +
            access + "shutdown_lifetime 0 seconds\n");
    Start("squid", {port}, {"/usr/sbin/squid", "-N", "-f", sq + "/squid.conf"}, sq + "/out.log");
  }

  // vsftpd serving `anonRoot` to anonymous readers.
  void StartVsftpd(int port, const std::string& anonRoot) {
    const std::string empty = Folder("empty", 0755);
    WriteText(
        root() + "/vsftpd.conf",
        Lines({"listen=YES", "listen_address=127.0.0.1", "listen_port=" + std::to_string(port),
               "background=NO", "anonymous_enable=YES", "local_enable=NO", "anon_root=" + anonRoot,
               "no_anon_password=YES", "run_as_launching_user=YES", "seccomp_sandbox=NO",
               "write_enable=NO", "pasv_enable=YES", "port_enable=YES", "connect_from_port_20=NO",
               "xferlog_enable=NO", "secure_chroot_dir=" + empty, "listen_ipv6=NO"}));
    Start("vsftpd", {port}, {"/usr/sbin/vsftpd", root() + "/vsftpd.conf"}, root() + "/vsftpd.out");
  }

  // Waits for every port started so far; when one stays closed, copies the
  // servers' logs to standard error and throws.
  void WaitUntilListening() {
    for (const auto& p : ports_) {
      if (!WaitForPort(p.second)) {
        RunShell("cat " + root() + "/*.log " + root() + "/*.out " + root() + "/*/*.log 1>&2");
        throw std::runtime_error(p.first + " did not start on port " + std::to_string(p.second));
      }
    }
  }

 private:
  static std::string Lines(std::initializer_list<std::string> lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }
  static void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
  }

  std::vector<std::pair<std::string, int>> ports_;
  std::vector<std::unique_ptr<Process>> processes_;
};

// Makes one `S` (a ServerSet with the test's own fields) and starts it with
// `start` before the first test; stops it after the last.
template <class S>
class ServersEnvironment : public ::testing::Environment {
 public:
  explicit ServersEnvironment(void (*start)(S&)) : start_(start) {}
  void SetUp() override {
    servers_ = std::make_unique<S>();
    start_(*servers_);
  }
  void TearDown() override { servers_.reset(); }
  // Null before SetUp.
  S* servers() const { return servers_.get(); }

 private:
  void (*start_)(S&);
  std::unique_ptr<S> servers_;
};

// Registers the environment with GoogleTest, which owns it.
template <class S>
ServersEnvironment<S>* AddServersEnvironment(void (*start)(S&)) {
  auto* environment = new ServersEnvironment<S>(start);
  ::testing::AddGlobalTestEnvironment(environment);
  return environment;
}

}  // namespace fakes
