#include "varno/http/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fakes/shell_command.h"
#include "servers/server_support.h"
#include "varno/http/authorization.h"

namespace VARNO {
namespace {

std::string Build(const char* url, const char* fileName, const char* folder, bool viaProxy,
                  const HttpRequestBuffer& authorization = HttpRequestBuffer(), uint32_t range = 0,
                  int32_t method = HttpRequestBuffer::kGet, HttpRequestBuffer* out = nullptr) {
  HttpRequestBuffer request;
  Address address;
  try {
    address = Address(url, nullptr);
  } catch (const oxa::network::UrlSyntaxError&) {
    return "<bad address>";
  }
  if (!buildRequest(request, method, address, fileName, folder, viaProxy, "agent/1", authorization,
                    range, {'a', 'b'}))
    return "<refused>";
  if (out != nullptr) *out = request;
  return std::string(request.text.view());
}

std::string RequestLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }

TEST(HttpRequest, LinesInOrder) {
  EXPECT_EQ(Build("http://host:8080/base/", "f.xml", "sub", false),
            "GET /base/sub/f.xml HTTP/1.0\r\nHost: host:8080\r\n"
            "Pragma: no-cache\r\nCache-Control: no-cache\r\n"
            "Connection: keep-alive\r\nUser-Agent: agent/1\r\n\r\n");
  EXPECT_EQ(Build("http://host/", "f", "", true, HttpRequestBuffer(), 1000),
            "GET http://host/f HTTP/1.0\r\nHost: host\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
            "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\nUser-Agent: agent/1\r\n"
            "Range: bytes=1000-\r\n\r\n");
  EXPECT_EQ(Build("http://host/", "p", "", false, HttpRequestBuffer(), 0, HttpRequestBuffer::kPost),
            "POST /p HTTP/1.0\r\nHost: host\r\nConnection: keep-alive\r\nUser-Agent: agent/1\r\n"
            "Content-Length: 2\r\n\r\nab");
}

TEST(HttpRequest, ProxyTargets) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h:8080/d/", "GET http://h:8080/d/f HTTP/1.0"},
      {"http://h:80/d/", "GET http://h/d/f HTTP/1.0"},
      {"ftp://h:21/d/", "GET ftp://h/d/f HTTP/1.0"},
      {"ftp://h:80/d/", "GET ftp://h:80/d/f HTTP/1.0"},
      {"ftp://us%r:p ss@h/d/", "GET ftp://us%25r:p%20ss@h/d/f HTTP/1.0"},
      // Decoded user information is encoded again, "%" included.
      {"ftp://u%40x:p%2541%3A@h/d/", "GET ftp://u%40x:p%2541%3A@h/d/f HTTP/1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(RequestLine(Build(c.first, "f", "", true)), c.second);
  }
}

TEST(HttpRequest, HostNamesThePortUnlessItIsTheSchemes) {
  struct Case {
    const char* url;
    bool viaProxy;
    const char* host;
  };
  const Case cases[] = {
      {"http://h/d/", false, "h"},
      {"http://h:80/d/", false, "h"},
      {"http://127.0.0.1:38787/d/", false, "127.0.0.1:38787"},
      {"http://[::1]:8080/d/", false, "[::1]:8080"},
      {"http://[::1]/d/", false, "[::1]"},
      {"http://[fe80::1%25eth0]:81/", false, "[fe80::1%25eth0]:81"},
      {"http://h:8080/d/", true, "h:8080"},
      {"http://h:443/d/", true, "h:443"},
      {"ftp://h/d/", true, "h"},
      {"ftp://h:80/d/", true, "h:80"},
      {"ftp://[2001:db8::5]:2121/", true, "[2001:db8::5]:2121"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string request = Build(c.url, "f", "", c.viaProxy);
    EXPECT_NE(request.find(std::string("\r\nHost: ") + c.host + "\r\n"), std::string::npos)
        << request;
  }
}

TEST(HttpRequest, TargetsAreEncodedAndControlCharactersRefused) {
  EXPECT_EQ(RequestLine(Build("http://h/a b/", "n\xc3\xa9 #1?.xml", "", false)),
            "GET /a%20b/n%C3%A9%20%231%3F.xml HTTP/1.0");
  EXPECT_EQ(RequestLine(Build("http://h/", "a%20b", "", false)), "GET /a%20b HTTP/1.0");
  EXPECT_EQ(RequestLine(Build("http://h/", "100%", "", false)), "GET /100%25 HTTP/1.0");
  // The source's own path is sent as given: its escapes as they are, and a
  // "%" that begins none refuses the address (it could go only as "%25").
  const std::pair<const char*, const char*> sourcePaths[] = {
      {"http://h/%C3%A4/", "GET /%C3%A4/f HTTP/1.0"},
      {"http://h/%e4/", "GET /%e4/f HTTP/1.0"},
      {"http://h/a%2fb%40c/", "GET /a%2fb%40c/f HTTP/1.0"},
      {"http://h/%25zz/", "GET /%25zz/f HTTP/1.0"},
      {"http://h/%zz/", "<bad address>"},
      {"http://h/a%2/", "<bad address>"},
      {"http://h/d/100%", "<bad address>"},
  };
  for (const auto& c : sourcePaths) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(RequestLine(Build(c.first, "f", "", false)), c.second);
  }
  EXPECT_EQ(RequestLine(Build("http://h/", "f", "x\\y//z", false)), "GET /x/y/z/f HTTP/1.0");
  EXPECT_EQ(Build("http://h/", "f\r\nX-Injected: 1", "", false), "<refused>");
  EXPECT_EQ(Build("http://h/", "f", "d\n", false), "<refused>");
  EXPECT_EQ(Build("http://h/", "f\t", "", false), "<refused>");
  EXPECT_EQ(Build("http://h/", "f", "../../x", false), "<refused>");
}

TEST(HttpRequest, ProxyCredentialsAreTheOnlySecret) {
  HttpRequestBuffer authorization;
  MakeBasicValue(httptest::MakeCredentials("user", "pass"), authorization);
  HttpRequestBuffer request;
  const std::string text = Build("ftp://fu:fp@h/", "f", "", true, authorization, 0, 0, &request);
  EXPECT_EQ(RequestLine(text), "GET ftp://fu:fp@h/f HTTP/1.0");
  ASSERT_GE(request.secretOffset, 0);
  EXPECT_EQ(text.substr(static_cast<size_t>(request.secretOffset), request.secretLength), "dXNlcjpwYXNz");
  EXPECT_NE(text.find("\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos);
  // Without a proxy no credentials leave.
  HttpRequestBuffer direct;
  EXPECT_EQ(Build("http://h/", "f", "", false, authorization, 0, 0, &direct).find("Authorization"),
            std::string::npos);
  EXPECT_EQ(direct.secretOffset, -1);
}

TEST(HttpRequest, ServerCredentialsGoInAuthorization) {
  HttpRequestBuffer server;
  MakeBasicValue(httptest::MakeCredentials("user", "pass"), server);
  for (const bool viaProxy : {false, true}) {
    SCOPED_TRACE(viaProxy ? "through a proxy" : "direct");
    HttpRequestBuffer request;
    ASSERT_TRUE(buildRequest(request, HttpRequestBuffer::kGet, Address("http://h:81/", nullptr),
                             "f", "", viaProxy, "agent/1", HttpRequestBuffer(), 0, {}, &server));
    const std::string text(request.text.view());
    EXPECT_NE(text.find("\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("Proxy-Authorization"), std::string::npos);
    ASSERT_GE(request.secretOffset, 0);
    EXPECT_EQ(text.substr(static_cast<size_t>(request.secretOffset), request.secretLength),
              "dXNlcjpwYXNz");
  }
}

TEST(HttpAuthorization, BasicValueMatchesBase64Tool) {
  const std::pair<std::string, std::string> cases[] = {
      {"user", "pass"}, {"a", ""}, {"proxy-user", "p\xc3\xa4ss\xe2\x82\xac!"}, {"u", "xy"}};
  for (const auto& c : cases) {
    HttpRequestBuffer value;
    MakeBasicValue(httptest::MakeCredentials(c.first, c.second), value);
    const auto oracle = fakes::RunShell("printf '%s' '" + c.first + ":" + c.second + "' | base64 -w0", false);
    EXPECT_EQ(std::string(value.text.view()), "Basic " + oracle.output) << c.first;
    EXPECT_EQ(value.secretOffset, 6);
    EXPECT_EQ(value.secretLength, oracle.output.size());
  }
}

TEST(HttpResponse, StatusLineAndHeaders) {
  HttpResponseHeader h;
  EXPECT_FALSE(h.parse("HTTP/1.0 20", nullptr));
  ASSERT_TRUE(h.parse("HTTP/1.1 200", nullptr));
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.notVersion10, 1);
  EXPECT_TRUE(h.mustCloseConnection(false));
  EXPECT_FALSE(h.parse("", nullptr));
  // A NUL makes the head unreadable: cut there it would lose its length.
  EXPECT_FALSE(h.parse(std::string_view("HTTP/1.1 404 x\r\n\0Content-Length: 5", 34), nullptr));
  EXPECT_FALSE(h.parse(std::string_view("\0HTTP/1.1 200 OK", 16), nullptr));
  EXPECT_FALSE(h.parse("FTP/1.0 200 OK", nullptr));
  ASSERT_TRUE(h.parse("\r\nhttp/1.0    404 Not Found\r\nCONNECTION:   Keep-Alive\r\nContent-Length: 12", nullptr));
  EXPECT_EQ(h.status, 404);
  EXPECT_EQ(h.notVersion10, 0);
  EXPECT_EQ(h.contentLength, 12);
  EXPECT_FALSE(h.mustCloseConnection(false));
  EXPECT_TRUE(h.mustCloseConnection(true));
  EXPECT_TRUE(h.isNotFound());
  ASSERT_TRUE(h.parse("HTTP/1.1 302 Found\r\nContent-Location: /x", nullptr));
  EXPECT_TRUE(h.isRedirect());
  EXPECT_EQ(h.location.str(), "/x");
  EXPECT_EQ(h.contentLength, -1);
  ASSERT_TRUE(h.parse("HTTP/1.1 200 OK\r\nProxy-Connection: keep-alive\r\nConnection: close", nullptr));
  EXPECT_FALSE(h.mustCloseConnection(true));
  EXPECT_TRUE(h.mustCloseConnection(false));
  ASSERT_TRUE(h.parse("HTTP/1.0 200 OK\r\nConnection: keep-alive", nullptr));
  EXPECT_TRUE(h.mustCloseConnection(true));
}

TEST(HttpResponse, UntrustworthyContentLengthIsAnError) {
  HttpResponseHeader h;
  for (const char* value : {"10 ", "-1", "abc", "", "4294967296", "2147483648", "1e3"}) {
    EXPECT_FALSE(h.parse(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + value, nullptr)) << value;
  }
  // A coded body carries its own framing, which this client does not read.
  for (const char* value : {"chunked", "gzip, chunked", "Chunked"}) {
    EXPECT_FALSE(h.parse(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: ") + value, nullptr)) << value;
  }
  EXPECT_TRUE(h.parse("HTTP/1.1 200 OK\r\nTransfer-Encoding: identity", nullptr));
  ASSERT_TRUE(h.parse("HTTP/1.1 200 OK\r\nContent-Length: +2147483647", nullptr));
  EXPECT_EQ(h.contentLength, 2147483647);
}

TEST(HttpResponse, StatusQuestionsAndResults) {
  HttpResponseHeader h;
  h.status = 407;
  EXPECT_TRUE(h.isAuthorizationRequired());
  EXPECT_TRUE(h.isProxyAuthorizationRequired());
  h.status = 502;
  EXPECT_TRUE(h.isProxyRefusal(true));
  EXPECT_FALSE(h.isProxyRefusal(false));
  EXPECT_FALSE(h.isServiceUnavailable());
  h.status = 503;
  EXPECT_TRUE(h.isServiceUnavailable());
  const std::pair<int32_t, UpdateResult> results[] = {{200, 0}, {206, 0}, {201, 28}, {204, 28}, {401, 40},
                                                      {404, 6}, {410, 6}, {407, 32}, {503, 38}, {500, 28}};
  for (const auto& r : results) EXPECT_EQ(HttpStatusToResult(r.first), r.second) << r.first;
}

TEST(HttpAuthorization, SchemeOrder) {
  // NTLM and Basic offered and allowed: the NTLM forms yield no value, Basic follows.
  HttpAuthorizationDriver driver({kAuthBasic, kAuthNtlmCurrentLogon, kAuthNtlmExplicit});
  driver.setCredentials(httptest::MakeCredentials("u", "p"));
  HttpResponseHeader h;
  ASSERT_TRUE(h.parse("HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"r\"", &driver));
  EXPECT_EQ(driver.offeredSchemes(), (std::vector<int32_t>{kAuthNtlmCurrentLogon, kAuthNtlmExplicit, kAuthBasic}));
  bool needs = false;
  bool tried = false;
  HttpRequestBuffer value;
  std::vector<int32_t> schemes;
  while (driver.nextAttempt(needs, tried) && !needs) {
    schemes.push_back(driver.scheme());
    if (driver.makeHeader(value)) break;
  }
  EXPECT_EQ(schemes, (std::vector<int32_t>{kAuthNtlmCurrentLogon, kAuthNtlmExplicit, kAuthBasic}));
  EXPECT_EQ(std::string(value.text.view()), "Basic dTpw");

  // Offered but not allowed: skipped; nothing left asks for credentials.
  HttpAuthorizationDriver basicOnly({kAuthNtlmExplicit});
  basicOnly.setCredentials(httptest::MakeCredentials("u", "p"));
  basicOnly.addOfferedScheme(kAuthBasic);
  needs = false;
  tried = false;
  EXPECT_FALSE(basicOnly.nextAttempt(needs, tried));
  EXPECT_TRUE(needs);

  // An empty user name makes Basic fail at once.
  HttpAuthorizationDriver anonymous({kAuthBasic});
  anonymous.setScheme(kAuthBasic);
  EXPECT_FALSE(anonymous.makeHeader(value));

  // With the current-logon flag set, Basic is never tried.
  HttpAuthorizationDriver logon({kAuthBasic, kAuthNtlmCurrentLogon});
  Credentials current;
  current.setCurrentLogon(true);
  logon.setCredentials(current);
  logon.addOfferedScheme(kAuthBasic);
  tried = false;
  EXPECT_FALSE(logon.selectNextScheme(false, tried));
}

TEST(HttpAuthorization, ChallengeAndNtlmStep) {
  HttpAuthorizationDriver driver({kAuthNtlmCurrentLogon, kAuthNtlmExplicit});
  driver.setCredentials(httptest::MakeCredentials("u", "p"));
  EXPECT_EQ(driver.ntlmStep(), 0);
  EXPECT_EQ(driver.challenge().str(), "");

  // The parser keeps what follows "NTLM" without the leading blanks; three
  // characters or fewer change nothing.
  HttpResponseHeader h;
  ASSERT_TRUE(h.parse("HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM \t TlRMTVNTUAACAAAA", &driver));
  EXPECT_EQ(driver.challenge().str(), "TlRMTVNTUAACAAAA");
  driver.setChallenge("NTL");
  EXPECT_EQ(driver.challenge().str(), "TlRMTVNTUAACAAAA");

  // The first NTLM attempt starts at step 0; with a challenge held the same
  // scheme goes on at step 1, then the other NTLM form starts at step 0.
  bool needs = false;
  bool tried = false;
  ASSERT_TRUE(driver.nextAttempt(needs, tried));
  EXPECT_EQ(driver.scheme(), kAuthNtlmCurrentLogon);
  EXPECT_EQ(driver.ntlmStep(), 0);
  ASSERT_TRUE(driver.nextAttempt(needs, tried));
  EXPECT_EQ(driver.scheme(), kAuthNtlmCurrentLogon);
  EXPECT_EQ(driver.ntlmStep(), 1);
  ASSERT_TRUE(driver.nextAttempt(needs, tried));
  EXPECT_EQ(driver.scheme(), kAuthNtlmExplicit);
  EXPECT_EQ(driver.ntlmStep(), 0);
  EXPECT_FALSE(needs);

  // Each of these forgets the step and the challenge.
  const std::vector<std::function<void(HttpAuthorizationDriver&)>> forgetting = {
      [](HttpAuthorizationDriver& d) { d.clearConnectionState(); },
      [](HttpAuthorizationDriver& d) { d.reset({kAuthNtlmExplicit}); },
      [](HttpAuthorizationDriver& d) { d.setCredentials(httptest::MakeCredentials("v", "q")); },
  };
  for (size_t i = 0; i < forgetting.size(); ++i) {
    SCOPED_TRACE(i);
    HttpAuthorizationDriver d({kAuthNtlmCurrentLogon});
    d.addOfferedScheme(kAuthNtlmCurrentLogon);
    d.setScheme(kAuthNtlmCurrentLogon);
    d.setChallenge("NTLM abc");
    ASSERT_TRUE(d.nextAttempt(needs, tried));
    ASSERT_EQ(d.ntlmStep(), 1);
    forgetting[i](d);
    EXPECT_EQ(d.ntlmStep(), 0);
    EXPECT_EQ(d.challenge().str(), "");
  }
}

TEST(SensitiveString, GrowsTruncatesAndCopies) {
  SensitiveString s;
  for (int i = 0; i < 100; ++i) s.append("0123456789", 10);
  EXPECT_EQ(s.size(), 1000u);
  s.truncate(3);
  EXPECT_EQ(std::string(s.view()), "012");
  EXPECT_EQ(s.data()[3], '\0');
  s.appendNumber(42, 5, ' ');
  s.appendNumber(7, 3, '0', true);
  EXPECT_EQ(std::string(s.view()), "012   42700");
  SensitiveString copy = s;
  copy.append(copy.data(), 3);  // appending from itself
  EXPECT_EQ(std::string(copy.view()), "012   42700012");
  HttpRequestBuffer r;
  r.appendLine("A");
  r.appendLine("B");
  EXPECT_EQ(std::string(r.text.view()), "A\r\nB\r\n\r\n");
}

}  // namespace
}  // namespace VARNO
