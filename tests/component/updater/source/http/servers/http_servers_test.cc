// The HTTP client against nginx, an odd scripted server, tinyproxy and squid.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "fakes/exec_wrapper.h"
#include "fakes/shell_command.h"
#include "servers/servers_env.h"
#include "test_paths.h"
#include "varno/http/http_protocol.h"

namespace VARNO {
namespace {

using httptest::StringTarget;
using httptest::TheServers;

std::string Curl(const std::string& url, const std::string& extra = std::string()) {
  return fakes::RunShell("curl -s -g " + extra + " '" + url + "' -o -", false).output;
}

std::string OddBody() {
  std::string body(100000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + 3) % 251);
  return body;
}

// The final hook is protected and no implementation overrides it.
class HookProbe : public HttpProtocolTargetImplementation {
 public:
  using HttpProtocolTargetImplementation::HttpProtocolTargetImplementation;
  int Hook() { return finalHook(); }
};

struct Client {
  explicit Client(int64_t timeout = 10)
      : http(timeout, &journal, &context, &resolver, nullptr, {kAuthBasic, kAuthNtlmCurrentLogon, kAuthNtlmExplicit}) {}

  [[nodiscard]] UpdateResult setup(const std::string& url, const std::string& proxy = std::string(),
                                   const Credentials& credentials = Credentials()) {
    server = Address(NoCaseString(url), nullptr);
    return http.setupConnection(server, proxy.empty() ? Address() : Address(NoCaseString(proxy), nullptr), credentials, "7");
  }
  [[nodiscard]] UpdateResult get(const std::string& fileName, StringTarget& target) {
    return http.getFile(NoCaseString(fileName), target, "", "vyl-test/1", {kAuthBasic}, false);
  }
  // setup + get of the URL's own file.
  [[nodiscard]] UpdateResult fetch(const std::string& url, std::string& out,
                                   const std::string& proxy = std::string(),
                                   const Credentials& credentials = Credentials()) {
    UpdateResult r = setup(url, proxy, credentials);
    if (r != kUpdOk) return r;
    StringTarget target;
    r = get(server.fileName.str(), target);
    out = target.data;
    return r;
  }
  int connections() const {
    int n = 0;
    for (const auto& e : journal.entries) n += e.code == kEventConnecting;
    return n;
  }

  httptest::RecordingJournal journal;
  httptest::TestContext context;
  DefaultHostResolver resolver;
  HookProbe http;
  Address server;
};

TEST(HttpServers, BytesEqualCurlsFromNginx) {
  const auto& s = TheServers();
  for (const char* path : {"file.bin", "small.txt", "f3.txt"}) {
    Client c;
    std::string got;
    ASSERT_EQ(c.fetch(s.url(s.nginx, path), got), kUpdOk) << path;
    EXPECT_EQ(got, Curl(s.url(s.nginx, path))) << path;
    EXPECT_TRUE(c.journal.has(kEventDnsResolved));
  }
  // Names with spaces, "#" and non-ASCII reach the server percent-encoded.
  Client c;
  ASSERT_EQ(c.setup(s.url(s.nginx, "dir name/")), kUpdOk);
  StringTarget target;
  ASSERT_EQ(c.get("f x#1.bin", target), kUpdOk);
  EXPECT_EQ(target.data, Curl(s.url(s.nginx, "dir%20name/f%20x%231.bin")));
  EXPECT_EQ(target.data, s.smallText + "encoded");
}

TEST(HttpServers, KeepAliveSharesOneConnectionAndClosingServerGetsNewOnes) {
  const auto& s = TheServers();
  Client c;
  ASSERT_EQ(c.setup(s.url(s.nginx, "")), kUpdOk);
  for (int i = 0; i < 10; ++i) {
    StringTarget target;
    ASSERT_EQ(c.get("f" + std::to_string(i) + ".txt", target), kUpdOk);
    EXPECT_EQ(target.data, httptest::PatternBytes(1000 + static_cast<size_t>(i), static_cast<uint32_t>(i)));
  }
  EXPECT_EQ(c.connections(), 1);
  EXPECT_TRUE(c.http.connected());

  Client closing;
  ASSERT_EQ(closing.setup(s.url(s.oddHttp, "")), kUpdOk);
  for (int i = 0; i < 10; ++i) {
    StringTarget target;
    ASSERT_EQ(closing.get("close", target), kUpdOk);
    EXPECT_EQ(target.data, OddBody());
  }
  EXPECT_EQ(closing.connections(), 10);
}

TEST(HttpServers, RedirectsAndStatusCodes) {
  const auto& s = TheServers();
  struct Case {
    int port;
    const char* path;
    UpdateResult result;
  };
  const Case cases[] = {
      {s.nginx, "r1", kUpdOk},                // two redirects
      {s.nginx, "rel", kUpdOk},               // relative Location keeps the port
      {s.nginx, "r0", kUpdFileNotOnSource},   // a third redirect
      {s.nginx, "missing.bin", kUpdFileNotOnSource},
      {s.nginx, "gone", kUpdFileNotOnSource},
      {s.nginx, "busy", kUpdCannotConnect},
      {s.nginx, "broken", kUpdDownloadError},
      {s.oddHttp, "to-https", kUpdDownloadError},
      {s.oddHttp, "d/to-relative", kUpdOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Client client;
    std::string got;
    EXPECT_EQ(client.fetch(s.url(c.port, c.path), got), c.result);
    if (c.result == kUpdOk) {
      EXPECT_EQ(got, c.port == s.nginx ? s.smallText : OddBody());
    } else {
      EXPECT_EQ(got, "");
    }
  }
}

TEST(HttpServers, HeadAndPostKeepTheConnectionInStep) {
  const auto& s = TheServers();
  Client c;
  EXPECT_EQ(c.http.Hook(), 0);
  ASSERT_EQ(c.setup(s.url(s.oddHttp, "")), kUpdOk);
  // The answer to HEAD announces a body that never comes: none may be read.
  EXPECT_EQ(c.http.headFile("echo", "", "vyl-test/1", {kAuthBasic}), kUpdOk);
  StringTarget afterHead;
  ASSERT_EQ(c.get("last", afterHead), kUpdOk);
  EXPECT_EQ(afterHead.data, "HEAD ");

  // The body goes out whole (zero bytes and line breaks too); the answer's body is dropped.
  const std::vector<uint8_t> body = {'a', 0, 'b', '\r', '\n'};
  EXPECT_EQ(c.http.postFile(body, "echo", "", "vyl-test/1", {kAuthBasic}), kUpdOk);
  StringTarget afterPost;
  ASSERT_EQ(c.get("last", afterPost), kUpdOk);
  EXPECT_EQ(afterPost.data, std::string("POST a\0b\r\n", 10));

  // GET is back: a body, and no request body sent.
  StringTarget got;
  ASSERT_EQ(c.get("echo", got), kUpdOk);
  EXPECT_EQ(got.data, OddBody());
  StringTarget afterGet;
  ASSERT_EQ(c.get("last", afterGet), kUpdOk);
  EXPECT_EQ(afterGet.data, "GET ");
  EXPECT_EQ(c.connections(), 1);

  // Refusals map as for GET.
  EXPECT_EQ(c.http.headFile("missing", "", "vyl-test/1", {kAuthBasic}), kUpdFileNotOnSource);
  EXPECT_EQ(c.http.postFile({}, "missing", "", "vyl-test/1", {kAuthBasic}), kUpdFileNotOnSource);
  EXPECT_EQ(c.http.Hook(), 0);
}

TEST(HttpServers, ResumeWithRange) {
  const auto& s = TheServers();
  Client c;
  ASSERT_EQ(c.setup(s.url(s.nginx, "")), kUpdOk);
  StringTarget partial(s.fileBin.substr(0, 1000));
  ASSERT_EQ(c.get("file.bin", partial), kUpdOk);
  EXPECT_EQ(partial.data, s.fileBin);
  EXPECT_EQ(c.http.bytesReceived(), s.fileBin.size());

  Client odd;
  ASSERT_EQ(odd.setup(s.url(s.oddHttp, "")), kUpdOk);
  StringTarget ignored(OddBody().substr(0, 1000));
  EXPECT_EQ(odd.get("ignorerange", ignored), kUpdDownloadError);
  EXPECT_EQ(ignored.data.size(), 1000u);
}

TEST(HttpServers, FileFormResumesAfterWhatTheFileHolds) {
  const auto& s = TheServers();
  httptest::RecordingJournal journal;
  httptest::TestContext context;
  DefaultHostResolver resolver;
  HttpProtocolFileImplementation http(10, &journal, &context, &resolver, nullptr, {kAuthBasic});
  ASSERT_EQ(http.setupConnection(Address(NoCaseString(s.url(s.nginx, "")), nullptr), Address(), Credentials(), "7"),
            kUpdOk);
  const std::string path = s.dir / "partial.bin";
  httptest::WriteFile(path, s.fileBin.substr(0, 12345));
  ASSERT_EQ(http.getFile("file.bin", NoCaseString(path), "", "vyl-test/1", {kAuthBasic}, false), kUpdOk);
  EXPECT_EQ(httptest::ReadFile(path), s.fileBin);
  const std::string fresh = s.dir / "fresh.txt";
  ASSERT_EQ(http.getFile("small.txt", NoCaseString(fresh), "", "", {kAuthBasic}, false), kUpdOk);
  EXPECT_EQ(httptest::ReadFile(fresh), s.smallText);
  EXPECT_EQ(http.getFile("small.txt", NoCaseString(s.dir / "no/such/folder/x"), "", "", {kAuthBasic}, false),
            kUpdFileOperationFailure);
  // A link at the target is not followed: the file it names stays as it was.
  const std::string victim = s.dir / "victim.txt", link = s.dir / "link.txt";
  httptest::WriteFile(victim, "keep");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  EXPECT_EQ(http.getFile("small.txt", NoCaseString(link), "", "", {kAuthBasic}, false), kUpdFileOperationFailure);
  EXPECT_EQ(httptest::ReadFile(victim), "keep");
}

TEST(HttpServers, OddServers) {
  const auto& s = TheServers();
  struct Case {
    const char* path;
    UpdateResult result;
  };
  // A chunked body and a head with a NUL are refused at once, nothing kept.
  for (const Case& c : {Case{"nolength", kUpdOk}, Case{"bighead", kUpdDownloadError}, Case{"short", kUpdDownloadError},
                        Case{"chunked", kUpdDownloadError}, Case{"nulhead", kUpdDownloadError}}) {
    SCOPED_TRACE(c.path);
    Client client;
    std::string got;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.fetch(s.url(s.oddHttp, c.path), got), c.result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    if (c.result == kUpdOk) {
      EXPECT_EQ(got, Curl(s.url(s.oddHttp, c.path)));
    } else {
      EXPECT_EQ(got, "");
    }
  }
  // Keep-alive promised, then dropped: each later request is sent once more
  // on a new connection.
  Client c;
  ASSERT_EQ(c.setup(s.url(s.oddHttp, "")), kUpdOk);
  for (int i = 0; i < 3; ++i) {
    StringTarget target;
    ASSERT_EQ(c.get("dropkeepalive", target), kUpdOk) << i;
    EXPECT_EQ(target.data, OddBody());
  }
  EXPECT_EQ(c.connections(), 3);
}

TEST(HttpServers, StalledServerTimesOutAndCancelStops) {
  const auto& s = TheServers();
  Client slow(1);
  auto start = std::chrono::steady_clock::now();
  std::string got;
  EXPECT_EQ(slow.fetch(s.url(s.oddHttp, "stall"), got), kUpdTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
  EXPECT_EQ(got.size(), 1000u);

  Client cancelled(30);
  cancelled.context.cancelAfter = 500;
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(cancelled.fetch(s.url(s.oddHttp, "stall"), got), kUpdCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

// The Host header as the server got it: the port is part of it.
TEST(HttpServers, HostCarriesTheServersPort) {
  const auto& s = TheServers();
  Client c;
  std::string got;
  ASSERT_EQ(c.fetch(s.url(s.oddHttp, "host"), got), kUpdOk);
  EXPECT_EQ(got, "127.0.0.1:" + std::to_string(s.oddHttp));
}

// A source address with a user name and password: the server's Basic
// challenge is answered once with them (decoded), later files of the same
// origin carry them at once, another origin never gets them, and nothing
// of them reaches the journal.
TEST(HttpServers, ServersBasicChallengeIsAnsweredWithTheSourcesCredentials) {
  const auto& s = TheServers();
  const std::string good = "Basic dXNlcjpwQHNzOnclcmQ=";  // user:p@ss:w%rd
  const auto authUrl = [&](const std::string& userInfo, int port, const std::string& path) {
    return "http://" + userInfo + "127.0.0.1:" + std::to_string(port) + "/auth/" + path;
  };
  const auto heads = [&] {
    Client reader;
    std::string text;
    EXPECT_EQ(reader.fetch(s.url(s.oddHttp, "heads"), text), kUpdOk);
    return text;
  };
  const auto noSecretIn = [&](const Client& c) {
    for (const auto& e : c.journal.entries) {
      for (const std::string& text : {e.text1, e.text2}) {
        EXPECT_EQ(text.find("p@ss"), std::string::npos) << text;
        EXPECT_EQ(text.find("p%40ss"), std::string::npos) << text;
        EXPECT_EQ(text.find("dXNlcjpw"), std::string::npos) << text;
      }
    }
  };
  (void)heads();

  Client c;
  std::string got;
  ASSERT_EQ(c.fetch(authUrl("user:p%40ss%3Aw%25rd@", s.oddHttp, "one.bin"), got), kUpdOk);
  EXPECT_EQ(got, OddBody());
  StringTarget second;
  ASSERT_EQ(c.get("two.bin", second), kUpdOk);
  EXPECT_EQ(second.data, OddBody());
  EXPECT_EQ(heads(), "-\n" + good + "\n" + good + "\n");
  EXPECT_EQ(c.connections(), 1);
  noSecretIn(c);

  // Refused credentials are sent once; none, never.
  Client wrong;
  EXPECT_EQ(wrong.fetch(authUrl("user:wrong@", s.oddHttp, "one.bin"), got), kUpdSourceAuthFailed);
  EXPECT_EQ(heads(), "-\nBasic dXNlcjp3cm9uZw==\n");
  EXPECT_TRUE(wrong.journal.has(kUpdSourceAuthFailed));
  Client none;
  EXPECT_EQ(none.fetch(authUrl("", s.oddHttp, "one.bin"), got), kUpdSourceAuthFailed);
  EXPECT_EQ(heads(), "-\n");

  // nginx takes the same credentials from its own source address, but a
  // redirect there from another origin goes without them.
  Client direct;
  ASSERT_EQ(direct.fetch(authUrl("user:p%40ss%3Aw%25rd@", s.nginx, "small.txt"), got), kUpdOk);
  EXPECT_EQ(got, s.smallText);
  noSecretIn(direct);
  Client redirected;
  EXPECT_EQ(redirected.fetch(authUrl("user:p%40ss%3Aw%25rd@", s.oddHttp, "away"), got),
            kUpdSourceAuthFailed);
  EXPECT_EQ(heads(), "-\n");
  noSecretIn(redirected);
}

TEST(HttpServers, BasicThroughTinyproxyAndSquid) {
  const auto& s = TheServers();
  const std::string target = s.url(s.nginx, "file.bin");
  for (int proxyPort : {s.tinyproxy, s.squid}) {
    SCOPED_TRACE(proxyPort == s.squid ? "squid" : "tinyproxy");
    const std::string proxy = s.url(proxyPort, "");
    Client good;
    std::string got;
    ASSERT_EQ(good.fetch(target, got, proxy, httptest::MakeCredentials("user", "pass")), kUpdOk);
    EXPECT_EQ(got, s.fileBin);
    EXPECT_EQ(got, Curl(target, "-x http://user:pass@127.0.0.1:" + std::to_string(proxyPort)));

    // Refused credentials: the product is asked once, has none, and the
    // download fails (tinyproxy refuses with 401, squid with 407).
    Client bad;
    const UpdateResult refused = bad.fetch(target, got, proxy, httptest::MakeCredentials("user", "wrong"));
    EXPECT_EQ(refused, proxyPort == s.squid ? kUpdProxyAuthFailed : kUpdSourceAuthFailed);
    EXPECT_EQ(bad.context.credentialRequests, 1);
    EXPECT_EQ(bad.context.askedPort, proxyPort);
    EXPECT_TRUE(bad.journal.has(kUpdProxyAuthFailed));
    EXPECT_TRUE(got.empty());

    // Refused, then the product supplies working credentials.
    Client rescued;
    rescued.context.supplied.push_back(httptest::MakeCredentials("user", "pass"));
    ASSERT_EQ(rescued.fetch(target, got, proxy, httptest::MakeCredentials("user", "wrong")), kUpdOk);
    EXPECT_EQ(got, s.fileBin);
  }
}

TEST(HttpServers, ProductSupplyingRefusedCredentialsEndsAfterThePassBudget) {
  const auto& s = TheServers();
  Client c;
  for (int i = 0; i < 200; ++i) c.context.supplied.push_back(httptest::MakeCredentials("user", "wrong"));
  std::string got;
  EXPECT_EQ(c.fetch(s.url(s.nginx, "small.txt"), got, s.url(s.squid, ""), httptest::MakeCredentials("user", "wrong")),
            kUpdProxyAuthFailed);
  EXPECT_GT(c.context.credentialRequests, 10);
  EXPECT_LE(c.context.credentialRequests, 100);
}

TEST(HttpServers, FtpThroughSquid) {
  const auto& s = TheServers();
  Client c;
  std::string got;
  ASSERT_EQ(c.fetch(s.url(s.vsftpd, "file.bin", "ftp"), got, s.url(s.squid, ""),
                    httptest::MakeCredentials("user", "pass")),
            kUpdOk);
  EXPECT_EQ(got, Curl(s.url(s.vsftpd, "file.bin", "ftp")));
  EXPECT_EQ(got, s.fileBin);
}

}  // namespace
}  // namespace VARNO

namespace VARNO {
namespace {

TEST(HttpServers, UpdtoolFetch) {
  const auto& s = httptest::TheServers();
  const std::string out = s.dir / "fetched.bin";
  const std::string ftpOut = s.dir / "fetched-ftp.bin";
  const std::string tool = fakes::ExecWrapperPrefix() + UPDTOOL;
  const std::string port = std::to_string(s.squid);
  const auto http = fakes::RunShell(tool + " fetch " + s.url(s.nginx, "file.bin") + " --proxy http://user:pass@127.0.0.1:" +
                                    port + " -o " + out);
  ASSERT_EQ(http.status, 0) << http.output;
  EXPECT_EQ(httptest::ReadFile(out), s.fileBin);
  const auto ftp = fakes::RunShell(tool + " fetch " + s.url(s.pyftpd, "small.txt", "ftp") + " --active -o " + ftpOut);
  ASSERT_EQ(ftp.status, 0) << ftp.output;
  EXPECT_EQ(httptest::ReadFile(ftpOut), s.smallText);
  const auto missing = fakes::RunShell(tool + " fetch " + s.url(s.nginx, "missing") + " -o " + out);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("6 ("), std::string::npos) << missing.output;
}

}  // namespace
}  // namespace VARNO
