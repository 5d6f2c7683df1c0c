// The real servers of the client tests, started once for the whole test
// executable on loopback with ephemeral ports and private folders, and
// stopped when it ends (and killed with it if it dies).
#pragma once

#include <string>

#include "fakes/servers_env.h"
#include "servers/server_support.h"

namespace httptest {

struct Servers : fakes::ServerSet {
  int nginx = 0, oddHttp = 0, tinyproxy = 0, squid = 0, vsftpd = 0, pyftpd = 0, oddFtp = 0;
  std::string fileBin;    // 1 MiB of pattern bytes, in every root as file.bin
  std::string smallText;  // small.txt
  std::string ftpRoot, wwwRoot, oddFtpLog;
  std::string url(int port, const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/" + path;
  }
};

// Null until the environment has started them.
Servers& TheServers();

}  // namespace httptest
