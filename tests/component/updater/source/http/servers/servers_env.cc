/*
 * Builds the file trees that every server shares and starts each loopback server once for the
 * whole test executable, through the environment registered at static initialization. StartAll
 * runs inside that environment: it writes bodies and password files, takes a free port for each
 * server just before starting it, and finally waits on the whole set. Tests reach the filled-in
 * record through TheServers, whose ports, roots and bodies they compare against what the client
 * downloads.
 */
#include "servers/servers_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fakes/shell_command.h"
#include "test_paths.h"

namespace httptest {
namespace {

const std::string kScripts = HTTP_TEST_DIR;

// The files are written before any server starts because the servers are pointed at these folders.
// nginx is started before the odd HTTP server because that script is handed nginx's port.
void StartAll(Servers& s) {
  const std::string root = s.root();
  // 1 << 20 is 1,048,576 bytes from seed 1; the same body goes under both roots, so an HTTP and an
  // FTP download can be checked against one string.
  s.fileBin = PatternBytes(1 << 20, 1);
  s.smallText = "small file\n";
  s.wwwRoot = root + "/www";
  s.ftpRoot = root + "/ftp";
  // The "dir name" folder has a space in its name, so a request for it has to escape its path.
  for (const std::string& d : {s.wwwRoot, s.ftpRoot, root + "/www/dir name"}) std::filesystem::create_directories(d);
  for (const std::string& base : {s.wwwRoot, s.ftpRoot}) {
    WriteFile(base + "/file.bin", s.fileBin);
    WriteFile(base + "/small.txt", s.smallText);
  }
  // Holds small.txt's text plus "encoded", so a test can tell this file from small.txt when the
  // escaped name is resolved correctly.
  WriteFile(s.wwwRoot + "/dir name/f x#1.bin", s.smallText + "encoded");
  // Folders an ftp:// address names with escapes; each file holds its
  // folder's name.
  for (const std::string& name : {std::string("\xC3\xBC"), std::string("a b")}) {
    std::filesystem::create_directories(s.ftpRoot + "/" + name);
    WriteFile(s.ftpRoot + "/" + name + "/small.txt", name);
  }
  // f0.txt to f9.txt are 1000 to 1009 bytes, each from its own seed, so no two share a size or a
  // body.
  for (int i = 0; i < 10; ++i) WriteFile(s.wwwRoot + "/f" + std::to_string(i) + ".txt", PatternBytes(1000 + i, i));

  // The same user and password as the odd server's /auth: a client that
  // took them along a redirect to this other origin would get in.
  const auto basicHash = fakes::RunShell("openssl passwd -apr1 'p@ss:w%rd'", false);
  WriteFile(root + "/htpasswd", "user:" + basicHash.output);
  chmod((root + "/htpasswd").c_str(), 0644);
  s.nginx = FreePort();
  // /auth/ is aliased to the www root, so /auth/small.txt is small.txt behind basic auth. /r0
  // reaches small.txt after three 302s. /rel sends a relative Location. /gone, /busy and /broken
  // always answer 410, 503 and 500.
  s.StartNginx({s.nginx},
               " keepalive_requests 10000;\n"
               " server {\n  listen 127.0.0.1:" +
                   std::to_string(s.nginx) + ";\n  root " + s.wwwRoot +
                   ";\n"
                   "  location /auth/ { auth_basic \"updates\"; auth_basic_user_file " +
                   root +
                   "/htpasswd;\n"
                   "    alias " +
                   s.wwwRoot +
                   "/; }\n"
                   "  location = /r0 { return 302 /r1; }\n  location = /r1 { return 302 /r2; }\n"
                   "  location = /r2 { return 302 /small.txt; }\n"
                   "  location = /rel { absolute_redirect off; return 302 /small.txt; }\n"
                   "  location = /gone { return 410; }\n  location = /busy { return 503; }\n"
                   "  location = /broken { return 500; }\n }\n");

  s.oddHttp = FreePort();
  s.Start("odd http", {s.oddHttp},
          {"/usr/bin/python3", kScripts + "/odd_http_server.py", std::to_string(s.oddHttp),
           std::to_string(s.nginx)},
          root + "/odd_http.log");

  s.tinyproxy = FreePort();
  // tinyproxy accepts only loopback clients and demands basic auth as user "user", password
  // "pass"; -d keeps it in the foreground so Start can own the process.
  WriteFile(root + "/tinyproxy.conf", "Port " + std::to_string(s.tinyproxy) +
                                          "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                          "LogFile \"" + root + "/tinyproxy.log\"\nBasicAuth user pass\n"
                                          "Allow 127.0.0.1\n");
  s.Start("tinyproxy", {s.tinyproxy}, {"/usr/bin/tinyproxy", "-d", "-c", root + "/tinyproxy.conf"},
          root + "/tinyproxy.out");

  s.squid = FreePort();
  const std::string sq = s.Folder("squid", 0777);
  // squid gets the same user and password as tinyproxy, checked by the NCSA helper against this
  // file; any request that is not authenticated is denied.
  const auto hash = fakes::RunShell("openssl passwd -apr1 pass", false);
  WriteFile(sq + "/passwd", "user:" + hash.output);
  chmod((sq + "/passwd").c_str(), 0644);
  s.StartSquid(s.squid, "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + sq + "/passwd\n"
                        "auth_param basic children 2\nacl authed proxy_auth REQUIRED\n"
                        "http_access allow authed\nhttp_access deny all\n");

  s.vsftpd = FreePort();
  // vsftpd, pyftpdlib and the odd FTP script all serve the same ftpRoot, so one expected body
  // holds for each.
  s.StartVsftpd(s.vsftpd, s.ftpRoot);

  s.pyftpd = FreePort();
  s.Start("pyftpdlib", {s.pyftpd},
          {"/usr/bin/python3", kScripts + "/pyftpd_server.py", std::to_string(s.pyftpd), s.ftpRoot},
          root + "/pyftpd.log");

  s.oddFtp = FreePort();
  // The path is kept in the record so that tests can read the log file that the odd FTP script is
  // given.
  s.oddFtpLog = root + "/odd_ftp_commands.log";
  s.Start("odd ftp", {s.oddFtp},
          {"/usr/bin/python3", kScripts + "/odd_ftp_server.py", std::to_string(s.oddFtp), s.ftpRoot, s.oddFtpLog},
          root + "/odd_ftp.log");

  s.WaitUntilListening();
}

fakes::ServersEnvironment<Servers>* const g_environment = fakes::AddServersEnvironment<Servers>(StartAll);

}  // namespace

Servers& TheServers() { return *g_environment->servers(); }

}  // namespace httptest
