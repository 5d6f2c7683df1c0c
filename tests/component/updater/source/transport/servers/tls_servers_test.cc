// The transport against real servers on loopback: nginx over TLS with a
// certificate from a test CA made by `openssl req -x509`, plain nginx,
// squid as the working proxy and vsftpd behind it. Started once for the
// whole executable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "fakes/servers_env.h"
#include "fakes/shell_command.h"
#include "fakes/test_service_locator.h"
#include "servers/server_support.h"
#include "transport_fakes.h"
#include "varno/transport/task_layer.h"

namespace transporttest {
namespace {

using namespace VARNO;
using fakes::FreePort;
using httptest::PatternBytes;
using httptest::WriteFile;

// Each port stays zero until StartAll assigns it. caFile and otherCaFile are two unrelated
// self-signed roots, www and ftp are the nginx and vsftpd roots, and fileBin holds the bytes that
// every whole-file download is compared against.
struct Servers : fakes::ServerSet {
  int https = 0, http = 0, squid = 0, vsftpd = 0;
  std::string caFile, otherCaFile, www, ftp, fileBin;
};

// A nonzero exit status becomes an exception carrying the command and its output, so a failed
// setup step stops StartAll instead of leaving the servers half configured.
void Shell(const std::string& command) {
  const auto r = fakes::RunShell(command);
  if (r.status != 0) throw std::runtime_error(command + ": " + r.output);
}

// Builds the served tree and the certificates first, because nginx reads both at startup. It then
// starts nginx, squid and vsftpd on free ports and returns only once all of them listen.
void StartAll(Servers& s) {
  const std::string root = s.root();
  s.www = root + "/www";
  s.ftp = root + "/ftp";
  for (const std::string& d : {s.www, s.ftp, root + "/pki"}) std::filesystem::create_directories(d);
  // PatternBytes(1 << 20, 3) gives 1,048,576 bytes. The same bytes go under both roots, so http,
  // https and ftp downloads can all be compared with s.fileBin.
  s.fileBin = PatternBytes(1 << 20, 3);
  for (const std::string& base : {s.www, s.ftp}) WriteFile(base + "/file.bin", s.fileBin);
  std::filesystem::create_directories(s.www + "/a/b");
  WriteFile(s.www + "/a/b/index.xml", "<index/>");
  // 8 << 20 is 8,388,608 bytes, and nginx limits this file to 256k per second below. A whole
  // transfer therefore takes about 32 seconds, which leaves the cancel test room to stop it part
  // way.
  WriteFile(s.www + "/big.bin", PatternBytes(8 << 20, 4));

  const std::string pki = root + "/pki";
  s.caFile = pki + "/ca.pem";
  s.otherCaFile = pki + "/other.pem";
  Shell("(cd '" + pki + "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=vyl-test-ca && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=vyl-other && "
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr -subj /CN=updates.test && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:updates.test\\n' > ext.cnf && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
        "-extfile ext.cnf)");

  s.https = FreePort();
  s.http = FreePort();
  // A single server block serves both ports from the same root, with TLS on s.https and plain HTTP
  // on s.http. /busy and /broken return fixed statuses, and /to-plain and /to-secure redirect
  // across schemes.
  s.StartNginx({s.https, s.http},
               " server {\n  listen 127.0.0.1:" + std::to_string(s.https) + " ssl;\n"
               "  listen 127.0.0.1:" + std::to_string(s.http) + ";\n"
               "  ssl_certificate " + pki + "/srv.pem;\n  ssl_certificate_key " + pki + "/srv.key;\n"
               "  root " + s.www + ";\n"
               "  location = /big.bin { limit_rate 256k; }\n"
               "  location = /busy { return 503; }\n  location = /broken { return 500; }\n"
               "  location = /to-plain { return 302 http://127.0.0.1:" + std::to_string(s.http) + "/file.bin; }\n"
               "  location = /to-secure { return 302 https://127.0.0.1:" + std::to_string(s.https) +
               "/file.bin; }\n }\n");

  s.squid = FreePort();
  s.StartSquid(s.squid, "acl lo src 127.0.0.1/32\nhttp_access allow lo\nhttp_access deny all\n");

  s.vsftpd = FreePort();
  s.StartVsftpd(s.vsftpd, s.ftp);

  // Blocks until every started server accepts connections, so no test races the startup.
  s.WaitUntilListening();
}

// Registered during static initialization, so StartAll runs once before the first test and the
// servers stay up for the whole executable.
fakes::ServersEnvironment<Servers>* const g_environment = fakes::AddServersEnvironment<Servers>(StartAll);

const Servers& TheServers() { return *g_environment->servers(); }

// Maps "updates.test" to loopback, like the product's resolver would map a
// name it knows.
class LoopbackResolver : public IHostResolver {
 public:
  // Only updates.test is rewritten, to 127.0.0.1. Every other host goes to ResolveHostAddresses as
  // HostForResolver returns it, which lets a test use a name that is in the certificate without
  // any DNS entry.
  bool resolve(const Address& address, SockAddrList& out) override {
    const NoCaseString host = HostForResolver(address.host);
    return ResolveHostAddresses(host == "updates.test" ? NoCaseString("127.0.0.1") : host, address.service, out);
  }
};

// One run's worth of transport with the product's framework clients.
struct TransportRun {
  // Maps store id 5 to the test CA file, which the "user, CA store" case selects. The services
  // must be registered in the locator before DownloadingTransports is built on that locator, and a
  // failed registration throws.
  explicit TransportRun(const std::string& makerCa, updater::UserClientSettings user = {}) {
    services = hc::CreateCurlNetworkServices(makerCa, {{5, TheServers().caFile}});
    if (oxa::Failed(locator->RegisterService(1, services.get(), {hc::INetworkServices::kIid})))
      throw std::runtime_error("register");
    callbacks = std::make_unique<updater::DownloadingTransports>(initializer, locator.get(), adaptor.get(),
                                                                           std::move(user), 0);
    configuration.networkTimeout = 10;
    userAgent.texts[0] = "vyl-updater/1";
    transport = std::make_unique<Transport>(configuration, context, journal, NullCredit::instance(), resolver,
                                            *callbacks, userAgent, nullptr);
  }
  // The transport is reset before the locator is cleared, so it is gone before the services it
  // reaches through callbacks are dropped. The remaining members are then destroyed in reverse
  // declaration order.
  ~TransportRun() {
    transport.reset();
    locator->Clear();
  }
  std::string https(const std::string& path, const char* host = "127.0.0.1") const {
    return "https://" + std::string(host) + ":" + std::to_string(TheServers().https) + path;
  }
  // A setSource failure is returned as it is and no download is tried. Otherwise folder and file
  // go to downloadToBuffer as NoCaseString values.
  [[nodiscard]] UpdateResult fetch(const Source& source, const std::string& folder,
                                   const std::string& file, std::vector<uint8_t>& bytes,
                                   const std::vector<ProxySettings>& proxies = {}) {
    const UpdateResult set = transport->setSource(source, proxies);
    if (set != kUpdOk) return set;
    return transport->downloadToBuffer(NoCaseString(file), NoCaseString(folder), bytes, 0, false);
  }

  // Declaration order matters here: the adaptor's initializer reads locator, journal and resolver,
  // so all three must be declared above it.
  UpdaterConfiguration configuration{1, "inst", "1.0"};
  Context context;
  Journal journal;
  LoopbackResolver resolver;
  UserAgentHolder userAgent;
  oxa::intrusive_ptr<oxa::Object<fakes::TestServiceLocator>> locator = oxa::MakeObject<fakes::TestServiceLocator>();
  oxa::intrusive_ptr<hc::INetworkServices> services;
  updater::HttpClientInitializer initializer;
  oxa::intrusive_ptr<oxa::Object<updater::HttpClientInitializer::HttpClientCallbacksAdaptor>> adaptor =
      oxa::MakeObject<updater::HttpClientInitializer::HttpClientCallbacksAdaptor>(locator.get(), journal, resolver);
  std::unique_ptr<updater::DownloadingTransports> callbacks;
  std::unique_ptr<Transport> transport;
};

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Widens each char on its own, which only gives the right text for ASCII, such as these temporary
// paths.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Every client kind with and without the test CA; what arrives equals what
// curl fetches with the CA.
TEST(TlsClients, EachKindWithAndWithoutTheCa) {
  const Servers& s = TheServers();
  // curl with --cacert checks the server and the certificates independently of the transport.
  // Asserting its output first separates setup faults from transport faults.
  const auto reference =
      fakes::RunShell("curl -sS --cacert '" + s.caFile + "' https://127.0.0.1:" + std::to_string(s.https) + "/file.bin",
                      false);
  ASSERT_EQ(reference.status, 0);
  ASSERT_EQ(reference.output, s.fileBin);

  struct Case {
    const char* name;
    bool makerTrustsCa;
    uint32_t sourceType;
    updater::UserClientSettings user;
    UpdateResult expected;
    const char* host = "127.0.0.1";
  };
  // Anti-blocking sources succeed with the wrong CA and the wrong name. "user, default trust"
  // fails even though the maker trusts the right CA, so the maker's roots do not carry over to
  // user URLs. A missing CA file yields result 28.
  const Case cases[] = {
      {"maker, CA in its set", true, kSourceMakerSecure, {}, kUpdOk},
      {"maker, other CA", false, kSourceMaker, {}, kUpdTlsError},
      {"maker, name not in the certificate", true, kSourceMaker, {}, kUpdTlsError, "localhost"},
      {"anti-blocking, other CA", false, kSourceMakerSpecial, {}, kUpdOk},
      {"anti-blocking, other name", false, kSourceMakerSpecial, {}, kUpdOk, "localhost"},
      {"user, default trust", true, kSourceUserUrl, {}, kUpdTlsError},
      {"user, CA file", false, kSourceUserUrl, {false, 0, U16(s.caFile)}, kUpdOk},
      {"user, CA store", false, kSourceUserUrl, {true, 5, u""}, kUpdOk},
      {"user, other CA file", true, kSourceUserUrl, {false, 0, U16(s.otherCaFile)}, kUpdTlsError},
      {"user, missing CA file", true, kSourceUserUrl, {false, 0, U16(s.dir.path() + "/absent.pem")}, 28},
  };
  for (const Case& c : cases) {
    // A fresh run for each case keeps one case's per-kind client result from leaking into the
    // next, since FailureOfAKindIsKept shows that such a result persists within a run.
    TransportRun run(c.makerTrustsCa ? s.caFile : s.otherCaFile, c.user);
    std::vector<uint8_t> bytes;
    const Source source(NoCaseString(run.https("/", c.host)), c.sourceType, false, "", false);
    EXPECT_EQ(run.fetch(source, "", "file.bin", bytes), c.expected) << c.name;
    if (c.expected == kUpdOk) {
      EXPECT_TRUE(Text(bytes) == reference.output) << c.name;
    }
  }
}

TEST(TlsClients, FailureOfAKindIsKept) {
  const Servers& s = TheServers();
  // The user client points at a CA file that does not exist yet.
  TransportRun run(s.caFile, {false, 0, U16(s.dir.path() + "/absent.pem")});
  const Source source(NoCaseString(run.https("/")), kSourceUserUrl, false, "", false);
  std::vector<uint8_t> bytes;
  EXPECT_EQ(run.fetch(source, "", "file.bin", bytes), kUpdDownloadError);
  // The file appears, but the kind's first result stays.
  WriteFile(s.dir.path() + "/absent.pem", fakes::RunShell("cat '" + s.caFile + "'", false).output);
  // Same run, so the kind's cached failure answers again even though the file is now readable.
  EXPECT_EQ(run.fetch(source, "", "file.bin", bytes), kUpdDownloadError);
  // Runs even if the expectations above failed, because EXPECT does not return. The file must be
  // absent again for the "missing CA file" case in the other test.
  std::filesystem::remove(s.dir.path() + "/absent.pem");
}

TEST(TlsClients, StatusCodes) {
  TransportRun run(TheServers().caFile);
  const Source source(NoCaseString(run.https("/")), kSourceMakerSecure, false, "", false);
  // nginx answers 404, 503 and 500 for these three paths, and each maps to the raw result shown.
  const std::pair<const char*, UpdateResult> cases[] = {{"absent.bin", 6}, {"busy", 38}, {"broken", 28}};
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes;
    EXPECT_EQ(run.fetch(source, "", c.first, bytes), c.second) << c.first;
    // The error page is not the file.
    EXPECT_TRUE(bytes.empty()) << c.first << ": " << Text(bytes);
  }
}

// An https source follows redirects to https only.
TEST(TlsClients, SecureSourcesStaySecure) {
  TransportRun run(TheServers().caFile);
  const Source secure(NoCaseString(run.https("/")), kSourceMakerSecure, false, "", false);
  std::vector<uint8_t> bytes;
  // The 302 to a plain http URL must be refused, leaving bytes empty, so the second fetch starts
  // from an empty buffer.
  EXPECT_NE(run.fetch(secure, "", "to-plain", bytes), kUpdOk);
  EXPECT_TRUE(bytes.empty());
  ASSERT_EQ(run.fetch(secure, "", "to-secure", bytes), kUpdOk);
  EXPECT_EQ(Text(bytes), TheServers().fileBin);
}

// One download by name: the journal holds the download's records in order, the
// name resolved by the product's resolver and the connection labelled.
TEST(TlsClients, JournalOfOneDownload) {
  TransportRun run(TheServers().caFile);
  // updates.test is in the certificate and reaches loopback only through LoopbackResolver. Label 9
  // comes back as the second text of the 120 record.
  Source source(NoCaseString(run.https("/", "updates.test")), kSourceMakerSecure, false, "", false);
  source.connectionLabel = 9;
  std::vector<uint8_t> bytes;
  // The backslash folder is fetched from the server's /a/b/index.xml, while the journal keeps the
  // backslash form of the path.
  ASSERT_EQ(run.fetch(source, "a\\b\\", "index.xml", bytes), kUpdOk);
  EXPECT_EQ(Text(bytes), "<index/>");
  const std::string port = std::to_string(TheServers().https);
  // The size of 8 is the length of "<index/>".
  const std::vector<Record> expected = {
      {"event", 103, "a\\b\\index.xml", "", 0},
      {"event", 116, "updates.test", "127.0.0.1", 0},
      {"event", 120, "127.0.0.1:" + port, "9", 0},
      {"event", 104, "a\\b\\index.xml", "", 0},
      {"downloaded", 0, "a\\b\\index.xml", "", 8},
  };
  EXPECT_EQ(run.journal.records(), expected);
}

// The context asks to cancel once bytes have arrived; the download ends
// within the bound (one wait step plus the transfer's own check).
TEST(TlsClients, CancelReturnsWithinTheBound) {
  // Answers "not cancelled" until the first byte is counted, then "cancelled" from then on. It
  // records the first true answer, so the bound is measured from the moment of asking rather than
  // from the start.
  class CancellingContext : public Context {
   public:
    bool isCancelled() override {
      if (bytes.load() == 0) return false;
      if (!asked) {
        asked = true;
        askedAt = std::chrono::steady_clock::now();
      }
      return true;
    }
    bool asked = false;
    std::chrono::steady_clock::time_point askedAt;
  };
  TransportRun run(TheServers().caFile);
  CancellingContext context;
  // A second Transport is built around this context, reusing the run's journal, resolver and
  // callbacks. run.transport is left unused.
  Transport transport(run.configuration, context, run.journal, NullCredit::instance(), run.resolver, *run.callbacks,
                      run.userAgent, nullptr);
  const Source source(NoCaseString(run.https("/")), kSourceMakerSecure, false, "", false);
  ASSERT_EQ(transport.setSource(source, {}), kUpdOk);
  std::vector<uint8_t> bytes;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(transport.downloadToBuffer("big.bin", "", bytes, 0, false), kUpdCancelled);
  const auto end = std::chrono::steady_clock::now();
  ASSERT_TRUE(context.asked);
  // 1500 ms is allowed from the first request to cancel until the call returns. The 10 s total and
  // the byte count, both well below what the full 8 MiB at 256k per second would take, show the
  // transfer stopped early.
  EXPECT_LT(end - context.askedAt, std::chrono::milliseconds(1500));
  EXPECT_LT(end - start, std::chrono::seconds(10));
  EXPECT_LT(bytes.size(), 8u << 20);
}

// Only host and port are set; every other field keeps its default.
ProxySettings Proxy(int port) {
  ProxySettings p;
  p.host = "127.0.0.1";
  p.port = static_cast<uint16_t>(port);
  return p;
}

// Keeps every non-event record, such as downloaded or missing, plus events whose code is listed,
// in journal order. A code listed twice would copy a matching record twice.
std::vector<Record> Only(const std::vector<Record>& records, std::initializer_list<int32_t> codes) {
  std::vector<Record> out;
  for (const Record& r : records) {
    if (r.kind != "event") {
      out.push_back(r);
      continue;
    }
    for (int32_t c : codes)
      if (r.code == c) out.push_back(r);
  }
  return out;
}

// Three proxies of which only the third answers: two failure records, three
// "proxy selected" records, the third kept, then the download.
TEST(Proxies, OnlyTheThirdWorks) {
  TransportRun run(TheServers().caFile);
  // Nothing was started on these ports, so connections to them fail.
  const int dead1 = FreePort(), dead2 = FreePort();
  const std::vector<ProxySettings> proxies = {Proxy(dead1), Proxy(dead2), Proxy(TheServers().squid)};
  const Source source(NoCaseString("http://127.0.0.1:" + std::to_string(TheServers().http) + "/"), kSourceUserUrl, true,
                      "", false);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(run.fetch(source, "", "file.bin", bytes, proxies), kUpdOk);
  EXPECT_TRUE(Text(bytes) == TheServers().fileBin);
  const auto text = [](int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; };
  const std::vector<Record> expected = {
      {"event", 102, text(dead1), "", 0},           {"event", 41, text(dead1), "", 0},
      {"event", 102, text(dead2), "", 0},           {"event", 41, text(dead2), "", 0},
      {"event", 102, text(TheServers().squid), "", 0}, {"event", 103, "file.bin", "", 0},
      {"event", 104, "file.bin", "", 0},            {"downloaded", 0, "file.bin", "", 1u << 20},
  };
  EXPECT_EQ(Only(run.journal.records(), {102, 41, 103, 104}), expected);
  // The proxy that worked stays selected on the transport after the download.
  EXPECT_EQ(run.transport->proxyAddress().toString().str(), text(TheServers().squid));
}

TEST(Proxies, FtpSourceGoesThroughSquid) {
  TransportRun run(TheServers().caFile);
  const Source source(NoCaseString("ftp://127.0.0.1:" + std::to_string(TheServers().vsftpd) + "/"), kSourceUserUrl,
                      true, "", false);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(run.fetch(source, "", "file.bin", bytes, {Proxy(TheServers().squid)}), kUpdOk);
  // Through the proxy the ftp source is fetched as an HTTP request, and squid's access log shows
  // squid fetching the ftp URL itself.
  EXPECT_EQ(run.transport->kind(), Address::kHttp);
  EXPECT_TRUE(Text(bytes) == TheServers().fileBin);
  const auto log = fakes::RunShell("cat '" + TheServers().root() + "/squid/access.log'", false).output;
  EXPECT_NE(log.find("ftp://127.0.0.1:" + std::to_string(TheServers().vsftpd) + "/file.bin"), std::string::npos);
}

// https sources use the configured proxies too: a dead one is journaled
// and the next one carries the tunnel.
TEST(Proxies, HttpsThroughTheProxyList) {
  TransportRun run(TheServers().caFile);
  const int dead = FreePort();
  const Source source(NoCaseString(run.https("/")), kSourceMakerSecure, true, "", false);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(run.fetch(source, "", "file.bin", bytes, {Proxy(dead), Proxy(TheServers().squid)}), kUpdOk);
  EXPECT_TRUE(Text(bytes) == TheServers().fileBin);
  const std::string deadText = "http://127.0.0.1:" + std::to_string(dead) + "/";
  // For an https source the 102 records give the proxy as host:port with no scheme, while the 41
  // record uses the full http URL.
  const std::string squidText = "127.0.0.1:" + std::to_string(TheServers().squid);
  const auto records = Only(run.journal.records(), {102, 41});
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], (Record{"event", 102, "127.0.0.1:" + std::to_string(dead), "", 0}));
  EXPECT_EQ(records[1], (Record{"event", 41, deadText, "", 0}));
  EXPECT_EQ(records[2], (Record{"event", 102, squidText, "", 0}));
  // The fourth record is the downloaded entry, which Only keeps because it is not an event.
  EXPECT_EQ(records[3].kind, "downloaded");
  const auto log = fakes::RunShell("cat '" + TheServers().root() + "/squid/access.log'", false).output;
  // A CONNECT to nginx's https port in squid's log shows the TLS went through a tunnel rather than
  // a direct connection.
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(TheServers().https)), std::string::npos);
}

}  // namespace
}  // namespace transporttest
