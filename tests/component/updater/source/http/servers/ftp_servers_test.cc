// The FTP client against vsftpd, pyftpdlib and a scripted odd server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes/shell_command.h"
#include "servers/servers_env.h"
#include "varno/http/ftp_protocol.h"

namespace VARNO {
namespace {

using httptest::StringTarget;
using httptest::TheServers;

struct FtpClient {
  explicit FtpClient(int32_t mode, int64_t timeout = 10) : ftp(timeout, mode, &journal, &context, &resolver) {}
  [[nodiscard]] UpdateResult fetch(const std::string& url, std::string& out) {
    // The session belongs to the server address; the file is the path.
    Address address(NoCaseString(url), nullptr);
    const NoCaseString path = address.path + address.fileName;
    address.path = "/";
    address.fileName = NoCaseString();
    UpdateResult r = ftp.setAddress(address);
    if (r != kUpdOk) return r;
    StringTarget target;
    r = ftp.getFile(path, target);
    out = target.data;
    return r;
  }
  httptest::RecordingJournal journal;
  httptest::TestContext context;
  DefaultHostResolver resolver;
  FtpProtocol ftp;
};

int CountCommands(const std::string& log, const std::string& command) {
  const std::string text = httptest::ReadFile(log);
  int n = 0;
  for (size_t pos = text.find(command); pos != std::string::npos; pos = text.find(command, pos + 1))
    n += pos == 0 || text[pos - 1] == '\n';
  return n;
}

TEST(FtpServers, PassiveAndActiveBytesEqualCurls) {
  const auto& s = TheServers();
  for (int port : {s.vsftpd, s.pyftpd}) {
    for (int32_t mode : {kFtpPassive, kFtpPassive2, kFtpActive}) {
      const std::string url = port == s.pyftpd ? "ftp://user:pass@127.0.0.1:" + std::to_string(port) + "/file.bin"
                                               : s.url(port, "file.bin", "ftp");
      SCOPED_TRACE(url + " mode " + std::to_string(mode));
      FtpClient c(mode);
      std::string got;
      ASSERT_EQ(c.fetch(url, got), kUpdOk);
      const std::string curl =
          fakes::RunShell(std::string("curl -s ") + (mode == kFtpActive ? "-P 127.0.0.1 " : "") + url + " -o -", false)
              .output;
      EXPECT_EQ(got, curl);
      EXPECT_EQ(got, s.fileBin);
      EXPECT_EQ(c.ftp.mode(), mode);
    }
  }
}

TEST(FtpServers, SessionKeptAcrossFilesAndErrorsMapped) {
  const auto& s = TheServers();
  FtpClient c(kFtpPassive);
  std::string got;
  ASSERT_EQ(c.fetch(s.url(s.vsftpd, "small.txt", "ftp"), got), kUpdOk);
  EXPECT_EQ(c.fetch(s.url(s.vsftpd, "missing.txt", "ftp"), got), kUpdFileNotOnSource);
  EXPECT_TRUE(c.ftp.sessionOpen());
  ASSERT_EQ(c.fetch(s.url(s.vsftpd, "file.bin", "ftp"), got), kUpdOk);
  EXPECT_EQ(got, s.fileBin);
  int connections = 0;
  for (const auto& e : c.journal.entries) connections += e.code == kEventConnecting;
  EXPECT_EQ(connections, 4);  // one control connection, a passive data connection per file

  FtpClient refused(kFtpPassive);
  EXPECT_EQ(refused.fetch("ftp://user:wrong@127.0.0.1:" + std::to_string(s.pyftpd) + "/file.bin", got),
            kUpdFtpAuthFailed);
  EXPECT_FALSE(refused.ftp.sessionOpen());
  FtpClient odd(kFtpPassive);
  EXPECT_EQ(odd.fetch("ftp://refused:x@127.0.0.1:" + std::to_string(s.oddFtp) + "/file.bin", got), kUpdFtpAuthFailed);
}

TEST(FtpServers, OddServerQuirks) {
  const auto& s = TheServers();
  const std::string base = "@127.0.0.1:" + std::to_string(s.oddFtp) + "/";
  std::string got;

  // Multi-line greeting, USER answered with 230, PASV naming a private host.
  FtpClient direct(kFtpPassive);
  ASSERT_EQ(direct.fetch("ftp://direct" + base + "small.txt", got), kUpdOk);
  EXPECT_EQ(got, s.smallText);

  // Anonymous login without a password sends "fetcher@".
  httptest::WriteFile(s.oddFtpLog, "");
  FtpClient anonymous(kFtpPassive);
  ASSERT_EQ(anonymous.fetch("ftp://127.0.0.1:" + std::to_string(s.oddFtp) + "/small.txt", got), kUpdOk);
  EXPECT_NE(httptest::ReadFile(s.oddFtpLog).find("USER anonymous\nPASS fetcher@\nTYPE I\n"), std::string::npos);

  // EPSV and EPRT refused with 500 are never sent again in the session.
  httptest::WriteFile(s.oddFtpLog, "");
  FtpClient noext(kFtpPassive);
  EXPECT_TRUE(noext.ftp.extendedCommands());
  ASSERT_EQ(noext.fetch("ftp://noext:x" + base + "small.txt", got), kUpdOk);
  EXPECT_FALSE(noext.ftp.extendedCommands());
  ASSERT_EQ(noext.fetch("ftp://noext:x" + base + "file.bin", got), kUpdOk);
  EXPECT_EQ(got, s.fileBin);
  EXPECT_EQ(CountCommands(s.oddFtpLog, "EPSV"), 1);
  EXPECT_EQ(CountCommands(s.oddFtpLog, "PASV"), 2);
  httptest::WriteFile(s.oddFtpLog, "");
  FtpClient noextActive(kFtpActive);
  ASSERT_EQ(noextActive.fetch("ftp://noext:x" + base + "small.txt", got), kUpdOk);
  ASSERT_EQ(noextActive.fetch("ftp://noext:x" + base + "small.txt", got), kUpdOk);
  EXPECT_EQ(CountCommands(s.oddFtpLog, "EPRT"), 1);
  EXPECT_EQ(CountCommands(s.oddFtpLog, "PORT"), 2);
  EXPECT_FALSE(noextActive.ftp.extendedCommands());
  // A new session's greeting allows them again.
  noextActive.ftp.quit();
  httptest::WriteFile(s.oddFtpLog, "");
  ASSERT_EQ(noextActive.fetch("ftp://direct" + base + "small.txt", got), kUpdOk);
  EXPECT_TRUE(noextActive.ftp.extendedCommands());
  EXPECT_EQ(CountCommands(s.oddFtpLog, "EPRT"), 1);

  // A 229 without delimiters leaves no data connection.
  FtpClient bad229(kFtpPassive, 2);
  EXPECT_EQ(bad229.fetch("ftp://bad229:x" + base + "small.txt", got), kUpdDownloadError);

  // Passive connections that cannot be made switch to active for good.
  FtpClient nopasv(kFtpPassive);
  ASSERT_EQ(nopasv.fetch("ftp://nopasv:x" + base + "file.bin", got), kUpdOk);
  EXPECT_EQ(got, s.fileBin);
  EXPECT_EQ(nopasv.ftp.mode(), kFtpActive);

  // An active data connection from another address is not taken.
  FtpClient foreign(kFtpActive, 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(foreign.fetch("ftp://foreign:x" + base + "small.txt", got), kUpdDownloadError);
  EXPECT_TRUE(got.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
}

// The server is asked for the names the address shows: its escapes decoded
// (a folder beyond ASCII is stored %-escaped). An escaped "/" or control
// character is never sent: it would split a name or the command.
TEST(FtpServers, EscapedNamesAreAskedForDecoded) {
  const auto& s = TheServers();
  const std::pair<const char*, const char*> folders[] = {{"%C3%BC", "\xC3\xBC"}, {"a%20b", "a b"}};
  for (int port : {s.vsftpd, s.pyftpd, s.oddFtp}) {
    for (const auto& folder : folders) {
      const std::string url = s.url(port, std::string(folder.first) + "/small.txt", "ftp");
      SCOPED_TRACE(url);
      FtpClient c(kFtpPassive);
      std::string got;
      ASSERT_EQ(c.fetch(url, got), kUpdOk);
      EXPECT_EQ(got, folder.second);
    }
  }

  httptest::WriteFile(s.oddFtpLog, "");
  for (const char* path :
       {"/a%2Fb/small.txt", "/a%2f/small.txt", "/x%0D%0ADELE%20small.txt", "/x%00.txt"}) {
    SCOPED_TRACE(path);
    FtpClient c(kFtpPassive);
    std::string got;
    ASSERT_EQ(c.fetch(s.url(s.oddFtp, "small.txt", "ftp"), got), kUpdOk);
    StringTarget target;
    EXPECT_EQ(c.ftp.getFile(NoCaseString(path), target), kUpdDownloadError);
  }
  EXPECT_EQ(CountCommands(s.oddFtpLog, "RETR"), 4);  // the four sessions' small.txt only
  EXPECT_EQ(CountCommands(s.oddFtpLog, "DELE"), 0);
}

TEST(FtpServers, CancelWhileWaitingForActiveConnection) {
  const auto& s = TheServers();
  httptest::WriteFile(s.oddFtpLog, "");
  FtpClient c(kFtpActive, 30);
  // Cancel once the server has the RETR: the client is then waiting for a
  // data connection that never comes from the right address.
  std::thread canceller([&] {
    while (httptest::ReadFile(s.oddFtpLog).find("RETR") == std::string::npos) poll(nullptr, 0, 5);
    c.context.cancelNow = true;
  });
  std::string got;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.fetch("ftp://foreign:x@127.0.0.1:" + std::to_string(s.oddFtp) + "/small.txt", got), kUpdCancelled);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace VARNO
