#include "servers/servers_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fakes/shell_command.h"
#include "test_paths.h"

namespace httptest {
namespace {

std::unique_ptr<Servers> g_servers;

const std::string kScripts = HTTP_TEST_DIR;

void StartAll(Servers& s) {
  const std::string root = s.dir.path();
  chmod(root.c_str(), 0711);  // squid drops to its own user when started as root
  s.fileBin = PatternBytes(1 << 20, 1);
  s.smallText = "small file\n";
  s.wwwRoot = root + "/www";
  s.ftpRoot = root + "/ftp";
  for (const std::string& d : {s.wwwRoot, s.ftpRoot, root + "/www/dir name", root + "/nginx", root + "/empty"})
    std::filesystem::create_directories(d);
  for (const std::string& base : {s.wwwRoot, s.ftpRoot}) {
    WriteFile(base + "/file.bin", s.fileBin);
    WriteFile(base + "/small.txt", s.smallText);
  }
  WriteFile(s.wwwRoot + "/dir name/f x#1.bin", s.smallText + "encoded");
  for (int i = 0; i < 10; ++i) WriteFile(s.wwwRoot + "/f" + std::to_string(i) + ".txt", PatternBytes(1000 + i, i));

  s.nginx = FreePort();
  const std::string ng = root + "/nginx";
  WriteFile(ng + "/nginx.conf",
            "daemon off; master_process off; worker_processes 1;\n"
            "error_log " + ng + "/error.log;\npid " + ng + "/nginx.pid;\n"
            "events { worker_connections 128; }\n"
            "http {\n access_log off; keepalive_requests 10000;\n"
            " client_body_temp_path " + ng + "/body; proxy_temp_path " + ng + "/proxy;\n"
            " fastcgi_temp_path " + ng + "/fcgi; uwsgi_temp_path " + ng + "/uwsgi; scgi_temp_path " + ng + "/scgi;\n"
            " server {\n  listen 127.0.0.1:" + std::to_string(s.nginx) + ";\n  root " + s.wwwRoot + ";\n"
            "  location = /r0 { return 302 /r1; }\n  location = /r1 { return 302 /r2; }\n"
            "  location = /r2 { return 302 /small.txt; }\n"
            "  location = /rel { absolute_redirect off; return 302 /small.txt; }\n"
            "  location = /gone { return 410; }\n  location = /busy { return 503; }\n"
            "  location = /broken { return 500; }\n }\n}\n");
  s.nginxProcess.start({"/usr/sbin/nginx", "-p", ng, "-c", ng + "/nginx.conf", "-e", ng + "/error.log"},
                       ng + "/out.log");

  s.oddHttp = FreePort();
  s.oddHttpProcess.start({"/usr/bin/python3", kScripts + "/odd_http_server.py", std::to_string(s.oddHttp)},
                         root + "/odd_http.log");

  s.tinyproxy = FreePort();
  WriteFile(root + "/tinyproxy.conf", "Port " + std::to_string(s.tinyproxy) +
                                          "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                          "LogFile \"" + root + "/tinyproxy.log\"\nBasicAuth user pass\n"
                                          "Allow 127.0.0.1\n");
  s.tinyproxyProcess.start({"/usr/bin/tinyproxy", "-d", "-c", root + "/tinyproxy.conf"}, root + "/tinyproxy.out");

  s.squid = FreePort();
  const std::string sq = root + "/squid";
  std::filesystem::create_directories(sq);
  chmod(sq.c_str(), 0777);
  const auto hash = fakes::RunShell("openssl passwd -apr1 pass", false);
  WriteFile(sq + "/passwd", "user:" + hash.output);
  chmod((sq + "/passwd").c_str(), 0644);
  WriteFile(sq + "/squid.conf",
            "http_port 127.0.0.1:" + std::to_string(s.squid) + "\npid_filename " + sq + "/squid.pid\n"
            "cache_log " + sq + "/cache.log\naccess_log stdio:" + sq + "/access.log\ncache_store_log none\n"
            "cache deny all\ncoredump_dir " + sq + "\n"
            "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + sq + "/passwd\n"
            "auth_param basic children 2\nacl authed proxy_auth REQUIRED\n"
            "http_access allow authed\nhttp_access deny all\nshutdown_lifetime 0 seconds\n");
  s.squidProcess.start({"/usr/sbin/squid", "-N", "-f", sq + "/squid.conf"}, sq + "/out.log");

  s.vsftpd = FreePort();
  WriteFile(root + "/vsftpd.conf", "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(s.vsftpd) +
                                       "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\n"
                                       "anon_root=" + s.ftpRoot + "\nno_anon_password=YES\n"
                                       "run_as_launching_user=YES\nseccomp_sandbox=NO\nwrite_enable=NO\n"
                                       "pasv_enable=YES\nport_enable=YES\nconnect_from_port_20=NO\n"
                                       "xferlog_enable=NO\nsecure_chroot_dir=" + root + "/empty\n"
                                       "listen_ipv6=NO\n");
  s.vsftpdProcess.start({"/usr/sbin/vsftpd", root + "/vsftpd.conf"}, root + "/vsftpd.out");

  s.pyftpd = FreePort();
  s.pyftpdProcess.start({"/usr/bin/python3", kScripts + "/pyftpd_server.py", std::to_string(s.pyftpd), s.ftpRoot},
                        root + "/pyftpd.log");

  s.oddFtp = FreePort();
  s.oddFtpLog = root + "/odd_ftp_commands.log";
  s.oddFtpProcess.start(
      {"/usr/bin/python3", kScripts + "/odd_ftp_server.py", std::to_string(s.oddFtp), s.ftpRoot, s.oddFtpLog},
      root + "/odd_ftp.log");

  const std::pair<const char*, int> ports[] = {{"nginx", s.nginx},   {"odd http", s.oddHttp}, {"tinyproxy", s.tinyproxy},
                                               {"squid", s.squid},   {"vsftpd", s.vsftpd},    {"pyftpdlib", s.pyftpd},
                                               {"odd ftp", s.oddFtp}};
  for (const auto& p : ports) {
    if (!WaitForPort(p.second)) {
      fakes::RunShell("cat " + root + "/*.log " + root + "/*.out " + root + "/*/*.log 1>&2");
      throw std::runtime_error(std::string(p.first) + " did not start");
    }
  }
}

class ServersEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_servers = std::make_unique<Servers>();
    StartAll(*g_servers);
  }
  void TearDown() override { g_servers.reset(); }
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ServersEnvironment);

}  // namespace

Servers& TheServers() { return *g_servers; }

}  // namespace httptest
