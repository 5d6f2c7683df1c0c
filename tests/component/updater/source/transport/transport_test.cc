/*
 * Component tests for the updater transport layer, each driving a public entry point and then
 * checking what the fakes recorded. The areas covered are: how raw client results and HTTP
 * statuses become update results; how the service request options and download loop behave against
 * a scripted client; the management-server transport, with busy retries and downloads in pieces;
 * resuming from a local file; the Transport facade, which picks a kind for each source, joins URLs
 * and journals events; and the HTTP client initializer and task-layer provider. Fixtures build a
 * fresh Context and fakes per test, so no state crosses tests.
 */
#include <gtest/gtest.h>


#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "fakes/test_service_locator.h"
#include "transport_fakes.h"
#include "varno/transport/client_initializer.h"
#include "varno/transport/task_layer.h"

namespace transporttest {
namespace {

using namespace VARNO;

// Each raw code is wrapped by oxa::MakeResult and must map to the paired update result; on a
// mismatch the code is printed in hex so the failing row can be found.
TEST(HttpClientResult, Table) {
  const std::pair<uint32_t, UpdateResult> cases[] = {
      {0, 0},           {1, 0},           {0x80000051u, 19}, {0x80000221u, 30}, {0xA0010001u, 54},
      {0xA0010002u, 54}, {0xA0010008u, 54}, {0xA0010004u, 42}, {0xA0010005u, 33}, {0xA0010009u, 32},
      {0xA001000Au, 32}, {0xA0010003u, 41}, {0x80000046u, 28}, {0xA0010006u, 28}, {0xA0010007u, 28},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HttpClientResultToCoreError(oxa::MakeResult(c.first)), c.second) << std::hex << c.first;
}

// The test and the provider share one ScriptedClient, and everything the download writes lands in
// bytes through io.
struct ServiceFixture : ::testing::Test {
  Context context;
  Provider provider;
  oxa::intrusive_ptr<oxa::Object<ScriptedClient>> client = oxa::MakeObject<ScriptedClient>();
  std::vector<uint8_t> bytes;
  // io takes bytes by reference, so bytes must be declared above it to be constructed first.
  detail::WriteIoAdapterHelper io{bytes};
  // A second intrusive_ptr to the same object, so edits to client->script in a test reach the
  // client that the download uses.
  ServiceFixture() { provider.client = oxa::intrusive_ptr<hc::IClient>(client.get()); }
};

// The timeout of 7 must appear as 7000 in both connect and transfer timeouts, so seconds are
// scaled by 1000. setUserAgent replaces the constructor's agent in place rather than adding a
// fourth header.
TEST_F(ServiceFixture, OptionsCarryHeadersAndTimeouts) {
  ServiceHttpRequestOptions options(context, provider, 7, "agent/1");
  options.setUserAgent("agent/2");
  // ASSERT rather than EXPECT, so indexing headers[2] below is never reached with fewer entries.
  ASSERT_EQ(options.options().headers.size(), 3u);
  EXPECT_EQ(options.options().headers[0].name, "Accept");
  EXPECT_EQ(options.options().headers[0].value, "application/octet-stream");
  EXPECT_EQ(options.options().headers[1].name, "Cache-Control");
  EXPECT_EQ(options.options().headers[1].value, "no-cache");
  EXPECT_EQ(options.options().headers[2].name, "User-Agent");
  EXPECT_EQ(options.options().headers[2].value, "agent/2");
  EXPECT_EQ(options.options().connectTimeoutMs, 7000u);
  EXPECT_EQ(options.options().transferTimeoutMs, 7000u);
}

// Before acquireClient the download answers kUpdLogicError. After it, 200 and 206 both succeed,
// 404 and 410 share one result, 503 has its own, and 500 and 107 fall to a common one.
TEST_F(ServiceFixture, StatusAndFailureMapping) {
  ServiceHttpRequestOptions options(context, provider, 30, "ua");
  EXPECT_EQ(ServiceHttpDownload(options, "https://h/f", 5, io), kUpdLogicError);  // no client yet
  ASSERT_EQ(options.acquireClient(2), kUpdOk);
  const std::pair<uint16_t, UpdateResult> statuses[] = {{200, 0}, {206, 0}, {404, 6}, {410, 6},
                                                        {503, 38}, {500, 28}, {107, 28}};
  for (const auto& s : statuses) {
    // Reset to a default script each round so that fields set for one status do not leak into the
    // next.
    client->script = ScriptedRequest::Script();
    client->script.status = s.first;
    EXPECT_EQ(ServiceHttpDownload(options, "https://h/f", 5, io), s.second) << s.first;
  }
  // A failing request result wins over the scripted status, which is still 107 from the last
  // round.
  client->script.result = oxa::MakeResult(0xA0010005u);
  EXPECT_EQ(ServiceHttpDownload(options, "https://h/f", 5, io), kUpdDnsFailed);
  // With script.result still failing, a send failure is reported instead, so the send is checked
  // first.
  client->sendResult = oxa::MakeResult(0xA0010001u);
  EXPECT_EQ(ServiceHttpDownload(options, "https://h/f", 5, io), kUpdTlsError);
  // The connection number 5 reaches the provider as text. kinds holds only the acquireClient(2)
  // call, so downloads never ask for a client themselves.
  EXPECT_EQ(provider.labels.back(), "5");
  EXPECT_EQ(provider.kinds, std::vector<uint32_t>{2});
}

// Sizes 100, 100, 250, 250 give two timed reports (0→100 and 100→250). A repeated size produces
// none, and the final byte count is the last size.
TEST_F(ServiceFixture, ProgressOnlyWhenGrownAndCancel) {
  ServiceHttpRequestOptions options(context, provider, 30, "ua");
  ASSERT_EQ(options.acquireClient(0), kUpdOk);
  client->script.waits = 4;
  client->script.sizes = {100, 100, 250, 250};
  EXPECT_EQ(ServiceHttpDownload(options, "https://h/f", 0, io), kUpdOk);
  EXPECT_EQ(context.bytes.load(), 250u);
  EXPECT_EQ(context.timedReports, 2);

  // Cancel is set before the call. The first reported size, 10, is still recorded, then the
  // scripted request is cancelled and the result is kUpdCancelled. bytes is reset so that 10 comes
  // from this run only.
  client->script.waits = 1000;
  client->script.sizes = {10, 20};
  context.bytes = 0;
  context.cancel = true;
  EXPECT_EQ(ServiceHttpDownload(options, "https://h/f", 0, io), kUpdCancelled);
  EXPECT_TRUE(client->last->cancelled);
  EXPECT_EQ(context.bytes.load(), 10u);
}

// Both factory calls refuse with kUpdLogicError. SetConnectionLabel carries no expectation; the
// test only needs it to return.
TEST(NullProvider, AnswersLogicError) {
  oxa::intrusive_ptr<hc::IClient> client;
  oxa::intrusive_ptr<ICustomTransport> custom;
  EXPECT_EQ(GetNullTranportProvider().GetHttpClient(0, client), kUpdLogicError);
  EXPECT_EQ(GetNullTranportProvider().CreateCustomConnection(Source(), custom), kUpdLogicError);
  GetNullTranportProvider().SetConnectionLabel("1");
}

// Shortens the one-second pause while the server is busy.
class QuickManagement : public ManagementServerTransport {
 public:
  using ManagementServerTransport::ManagementServerTransport;
  // Number of busy pauses taken; the tests compare it with the connect count.
  int waits = 0;

 protected:
  // Only counts, without pausing, so busy-retry tests run instantly.
  void waitBusy() override { ++waits; }
};

// service is a reference into the object provider holds, so provider must be declared first and
// outlive it.
struct ManagementFixture : ::testing::Test {
  Context context;
  oxa::intrusive_ptr<oxa::Object<ManagementProvider>> provider = oxa::MakeObject<ManagementProvider>();
  // Tests set answers on service and read back what it recorded.
  ManagementService& service = *provider->service;
};

// With a timeout of 3 and every connect answered busy, the transport tries three times and pauses
// three times before returning kUpdAdminBusy.
TEST_F(ManagementFixture, BusyPastTheTimeoutGives44) {
  service.connectAnswers = {kMsServerBusy};
  QuickManagement transport(provider.get(), 3, context, NullCredit::instance());
  std::vector<uint8_t> out;
  BufferDownloadTarget target(out);
  EXPECT_EQ(transport.getFile("f.bin", target, "/dir/", false), kUpdAdminBusy);
  EXPECT_EQ(transport.waits, 3);
  EXPECT_EQ(service.connects, 3);
  // The shutdown handler is registered for the connection and released after.
  ASSERT_EQ(context.handlers.size(), 2u);
  // Slot 0 is the handler set for the connection; slot 1 is the null that clears it afterwards.
  EXPECT_NE(context.handlers[0], nullptr);
  EXPECT_EQ(context.handlers[1], nullptr);
}

// Two busy answers, then success, give three master connects. The 2503-byte content is read in
// 1000-byte pieces. The second piece is answered kMsRetry, so offset 1000 is asked twice, and the
// piece at 2000 carries the last 503 bytes.
TEST_F(ManagementFixture, BusyThenConnectedDownloadsInPieces) {
  service.connectAnswers = {kMsServerBusy, kMsServerBusy, 0};
  service.content = std::string(2500, 'x') + "end";
  service.pieceAnswers = {0, oxa::MakeResult(kMsRetry)};
  QuickManagement transport(provider.get(), 30, context, NullCredit::instance());
  std::vector<uint8_t> out;
  BufferDownloadTarget target(out);
  EXPECT_EQ(transport.getFile("f.bin", target, "\\dir/", true), kUpdOk);
  EXPECT_EQ(std::string(out.begin(), out.end()), service.content);
  EXPECT_EQ(service.masterConnects, 3);
  // A leading backslash in "\\dir/" is dropped and the path reaches the service as UTF-16.
  EXPECT_EQ(service.paths.front(), u"dir/f.bin");
  EXPECT_EQ(service.offsets, (std::vector<uint64_t>{0, 1000, 1000, 2000}));
  // Progress counts every delivered byte once; the retried piece is not counted twice.
  EXPECT_EQ(context.bytes.load(), service.content.size());
  transport.disconnect();
  EXPECT_EQ(service.disconnects, 1);
}

// Connect codes are checked through connect(false); piece codes are checked through getFile after
// a successful connect. In the piece table one code maps to kUpdOk.
TEST_F(ManagementFixture, CodeTables) {
  const std::pair<uint32_t, UpdateResult> connects[] = {
      {0xA0430004u, 45}, {0xA0430005u, 46}, {0xA0430006u, 47}, {0xA0430002u, 43}, {0x80000051u, 19}, {0x80000040u, 48}};
  for (const auto& c : connects) {
    service.connectAnswers = {c.first};
    // A fresh transport per row, so no connection state carries over.
    QuickManagement transport(provider.get(), 30, context, NullCredit::instance());
    EXPECT_EQ(transport.connect(false), c.second) << std::hex << c.first;
  }
  const std::pair<uint32_t, UpdateResult> pieces[] = {
      {0x80010102u, 6}, {0xA0430002u, 43}, {0xA0430010u, 50}, {0x80000046u, 0}, {0x80000040u, 51}};
  for (const auto& p : pieces) {
    service.connectAnswers = {0};
    service.pieceAnswers = {oxa::MakeResult(p.first)};
    QuickManagement transport(provider.get(), 30, context, NullCredit::instance());
    std::vector<uint8_t> out;
    BufferDownloadTarget target(out);
    EXPECT_EQ(transport.getFile("f", target, "", false), p.second) << std::hex << p.first;
  }
  // A transport with no provider cannot connect and gives kUpdDownloadError.
  QuickManagement none(nullptr, 30, context, NullCredit::instance());
  EXPECT_EQ(none.connect(false), kUpdDownloadError);
}

// Counts acquire/release pairs of the local copy.
class CountingCredit : public ICredit {
 public:
  // The comma operator changes held and then returns 0 as the result.
  int32_t acquire() override { return ++held, 0; }
  int32_t release() override { return --held, 0; }
  // Back at 0 when every acquire was matched by a release.
  int held = 0;
};

// Reports a fixed resume offset and appends every write to data; size() is what has been collected
// so far.
class ResumingTarget : public IDownloadTarget {
 public:
  explicit ResumingTarget(uint32_t offset) : offset_(offset) {}
  uint32_t resumeOffset() override { return offset_; }
  uint32_t size() override { return static_cast<uint32_t>(data.size()); }
  [[nodiscard]] UpdateResult write(const uint8_t* p, size_t n) override {
    data.append(reinterpret_cast<const char*>(p), n);
    return kUpdOk;
  }
  std::string data;

 private:
  uint32_t offset_;
};

// Over a 300000-byte random file, the bytes delivered from each offset must equal the file's tail
// from that offset. At offset 300000 nothing is delivered, and the credit must be balanced after
// every download.
TEST(LocalFileTransportTest, ResumesLikeTailAndMissingGives6) {
  fakes::TempDir dir;
  const std::string path = dir.path() + "/f.bin";
  ASSERT_EQ(fakes::RunShell("head -c 300000 /dev/urandom > '" + path + "'").status, 0);
  Context context;
  CountingCredit credit;
  LocalFileTransport transport(context, credit);
  for (uint32_t offset : {0u, 1u, 102400u, 299999u, 300000u}) {
    ResumingTarget target(offset);
    ASSERT_EQ(transport.download(NoCaseString(path), target), kUpdOk);
    // tail -c +K starts at the 1-based byte K, so offset 1 becomes +2 and skips exactly one byte.
    const auto tail = fakes::RunShell("tail -c +" + std::to_string(offset + 1) + " '" + path + "'", false);
    EXPECT_TRUE(target.data == tail.output) << offset;
    EXPECT_EQ(credit.held, 0);
  }
  ResumingTarget target(0);
  // A missing path gives kUpdFileNotOnSource; the later cancel run reuses this target.
  EXPECT_EQ(transport.download(NoCaseString(dir.path() + "/absent"), target), kUpdFileNotOnSource);
  context.cancel = true;
  EXPECT_EQ(transport.download(NoCaseString(path), target), kUpdCancelled);
}

struct TransportFixture : ::testing::Test {
  // managementTransport and networkTimeout are changed on this value by the management test before
  // make() runs.
  UpdaterConfiguration configuration{1, "inst", "1.0"};
  Context context;
  Journal journal;
  DefaultHostResolver resolver;
  Provider provider;
  UserAgentHolder userAgent;
  oxa::intrusive_ptr<oxa::Object<ScriptedClient>> client = oxa::MakeObject<ScriptedClient>();
  fakes::TempDir dir;
  TransportFixture() {
    // texts[0] goes to maker sources and texts[1] to user sources, as UserAgentFollowsTheSource
    // checks.
    userAgent.texts[0] = "maker-agent";
    userAgent.texts[1] = "user-agent";
    provider.client = oxa::intrusive_ptr<hc::IClient>(client.get());
  }
  // Each call builds a fresh Transport over the fixture's shared fakes, so call it after the
  // fixture has been adjusted.
  std::unique_ptr<Transport> make() {
    return std::make_unique<Transport>(configuration, context, journal, NullCredit::instance(), resolver, provider,
                                       userAgent, nullptr);
  }
};

// u.xml holds the 10 bytes "index body". A found file journals 103, 104 and a "downloaded" record
// of size 10; a missing one journals 103 and then "missing". Paths are journaled exactly as given,
// backslash included.
TEST_F(TransportFixture, LocalSourceJournalsInOrder) {
  ASSERT_EQ(fakes::RunShell("mkdir -p '" + dir.path() + "/index' && printf 'index body' > '" + dir.path() +
                            "/index/u.xml'")
                .status,
            0);
  auto transport = make();
  ASSERT_EQ(transport->setSource(Source(NoCaseString(dir.path()), kSourceUserUrl, false, "", false), {}), kUpdOk);
  EXPECT_EQ(transport->kind(), Address::kLocalFile);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(transport->downloadToBuffer("u.xml", "index\\", bytes, 0, false), kUpdOk);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "index body");
  EXPECT_EQ(transport->downloadToBuffer("none.xml", "index/", bytes, 0, false), kUpdFileNotOnSource);
  const std::vector<Record> expected = {
      {"event", 103, "index\\u.xml", "", 0},
      {"event", 104, "index\\u.xml", "", 0},
      {"downloaded", 0, "index\\u.xml", "", 10},
      {"event", 103, "index/none.xml", "", 0},
      {"missing", 0, "index/none.xml", "", 0},
  };
  EXPECT_EQ(journal.records(), expected);
  std::vector<uint8_t> limited;
  // A limit of 5, below the file's 10 bytes, turns the download into kUpdDownloadError.
  EXPECT_EQ(transport->downloadToBuffer("u.xml", "index/", limited, 5, false), kUpdDownloadError);
}

// Source type, not URL scheme, decides management and local kinds: the http and ftp management
// rows ask no client. The scheme match is case-insensitive, and the client kind asked depends on
// the maker variant or user source.
TEST_F(TransportFixture, KindChoiceAndClientKinds) {
  struct Case {
    const char* url;
    uint32_t type;
    bool useProxy;
    TransportKind kind;
    int clientKind;  // -1: none asked
  };
  const Case cases[] = {
      {"https://h/x/", kSourceMaker, false, Address::kHttps, 0},
      {"HTTPS://h/x/", kSourceMakerSecure, false, Address::kHttps, 0},
      {"https://h/x/", kSourceMakerSpecial, false, Address::kHttps, 1},
      {"https://h/x/", kSourceUserUrl, false, Address::kHttps, 2},
      {"http://h/x/", kSourceManagement, false, Address::kManagementServer, -1},
      {"ftp://h/x/", kSourceManagementMaster, false, Address::kManagementServer, -1},
      {"/some/folder/", kSourceLocalTrusted, false, Address::kLocalFile, -1},
  };
  for (const Case& c : cases) {
    // Cleared per row so each row checks only its own client requests.
    provider.kinds.clear();
    auto transport = make();
    ASSERT_EQ(transport->setSource(Source(c.url, c.type, c.useProxy, "", false), {}), kUpdOk) << c.url;
    EXPECT_EQ(transport->kind(), c.kind) << c.url;
    if (c.clientKind < 0) {
      EXPECT_TRUE(provider.kinds.empty()) << c.url;
    }
    else EXPECT_EQ(provider.kinds, std::vector<uint32_t>{static_cast<uint32_t>(c.clientKind)}) << c.url;
  }
  auto transport = make();
  // An unknown scheme on a user source fails at setSource.
  EXPECT_EQ(transport->setSource(Source("gopher://h/", kSourceUserUrl, false, "", false), {}), kUpdDownloadError);
}

// The base URL without a trailing slash and the folder "\\a\\b\\" join to "/base/a/b/f.xml", with
// backslashes turned into single slashes. A maker source sets userAgent.first and sends texts[0];
// a user source clears it and sends texts[1].
TEST_F(TransportFixture, UserAgentFollowsTheSource) {
  auto transport = make();
  ASSERT_EQ(transport->setSource(Source("https://h/base", kSourceMaker, false, "", false), {}), kUpdOk);
  EXPECT_TRUE(userAgent.first);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(transport->downloadToBuffer("f.xml", "\\a\\b\\", bytes, 0, false), kUpdOk);
  ASSERT_EQ(client->urls.size(), 1u);
  EXPECT_EQ(client->urls[0], "https://h/base/a/b/f.xml");
  EXPECT_EQ(client->lastOptions.headers[2].value, "maker-agent");
  ASSERT_EQ(transport->setSource(Source("https://h/u/", kSourceUserUrl, false, "", false), {}), kUpdOk);
  EXPECT_FALSE(userAgent.first);
  ASSERT_EQ(transport->downloadToBuffer("f.xml", "/", bytes, 0, false), kUpdOk);
  EXPECT_EQ(client->urls[1], "https://h/u/f.xml");
  EXPECT_EQ(client->lastOptions.headers[2].value, "user-agent");
}

// When the provider offers a custom transport, no HTTP client kind is asked, and the file is
// fetched by its joined path "d/f.xml". kErrNotFound becomes kUpdFileNotOnSource, while other
// codes are mapped separately.
TEST_F(TransportFixture, ProductTransport) {
  auto custom = oxa::MakeObject<CustomTransport>();
  provider.custom = oxa::intrusive_ptr<ICustomTransport>(custom.get());
  auto transport = make();
  ASSERT_EQ(transport->setSource(Source("https://h/x/", kSourceUserUrl, false, "", false), {}), kUpdOk);
  EXPECT_TRUE(provider.kinds.empty());
  std::vector<uint8_t> bytes;
  ASSERT_EQ(transport->downloadToBuffer("f.xml", "d/", bytes, 0, false), kUpdOk);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "custom body");
  EXPECT_EQ(custom->paths, std::vector<std::string>{"d/f.xml"});
  custom->answer = oxa::kErrNotFound;
  EXPECT_EQ(transport->downloadToBuffer("g.xml", "d/", bytes, 0, false), kUpdFileNotOnSource);
  custom->answer = oxa::MakeResult(0xA0010004u);
  EXPECT_EQ(transport->downloadToBuffer("g.xml", "d/", bytes, 0, false), kUpdProxyDnsFailed);

  // A local trusted source never asks; a refusing provider refuses every source.
  provider.customAsked.clear();
  ASSERT_EQ(transport->setSource(Source(NoCaseString(dir.path()), kSourceLocalTrusted, false, "", false), {}),
            kUpdOk);
  EXPECT_TRUE(provider.customAsked.empty());
  EXPECT_EQ(transport->kind(), Address::kLocalFile);
  // The provider's refusal code is passed straight out of setSource.
  provider.customResult = 28;
  EXPECT_EQ(transport->setSource(Source("http://h/", kSourceUserUrl, false, "", false), {}), 28);
}

// With networkTimeout 1 and the service always busy, a single master connect is made before
// kUpdAdminBusy is returned. That result is journaled once, and the configuration dump reports the
// external service.
TEST_F(TransportFixture, ManagementSourceBusyThroughTheTransport) {
  auto management = oxa::MakeObject<ManagementProvider>();
  management->service->connectAnswers = {kMsServerBusy};
  configuration.managementTransport = oxa::intrusive_ptr<oxa::IObject>(management.get());
  configuration.networkTimeout = 1;
  auto transport = make();
  ASSERT_EQ(transport->setSource(Source("", kSourceManagementMaster, false, "", false), {}), kUpdOk);
  std::vector<uint8_t> bytes;
  EXPECT_EQ(transport->downloadToBuffer("f", "", bytes, 0, false), kUpdAdminBusy);
  EXPECT_EQ(management->service->masterConnects, 1);
  EXPECT_EQ(journal.withCode(kUpdAdminBusy).size(), 1u);
  EXPECT_NE(configuration.dump("").str().find("External OXA-service used for Herdmaster transport"),
            std::string::npos);
}

// A framework client kind that failed keeps failing without a second try.
TEST(ClientInitializer, FailureIsKeptAndLabelNamesFirstAddress) {
  auto locator = oxa::MakeObject<fakes::TestServiceLocator>();
  Journal journal;
  // Returns the three loopback addresses in order and records the host it was asked for.
  class ThreeAddresses : public IHostResolver {
   public:
    bool resolve(const Address& address, SockAddrList& out) override {
      ++calls;
      host = address.host.str();
      for (const char* a : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
        SockAddrList one;
        // Each address is resolved on its own and only the first result is kept.
        if (!ResolveHostAddresses(a, "80", one)) return false;
        out.push_back(one.front());
      }
      return true;
    }
    int calls = 0;
    std::string host;
  } resolver;
  auto adaptor = oxa::MakeObject<updater::HttpClientInitializer::HttpClientCallbacksAdaptor>(
      locator.get(), journal, resolver);
  updater::HttpClientInitializer initializer;
  for (int i = 0; i < 2; ++i) {
    const auto result = initializer.GetClient(updater::kClientUser, locator.get(), adaptor.get(), {}, 0);
    ASSERT_TRUE(std::holds_alternative<oxa::result_t>(result));
    EXPECT_EQ(std::get<oxa::result_t>(result), oxa::kErrInterfaceNotSupported);
  }
  std::vector<hc::ResolvedAddress> addresses;
  // The adaptor forwards the host to the resolver and converts all three addresses. The third has
  // kind 4, the same value the connection info below uses for an address printed in dotted form.
  ASSERT_EQ(adaptor->ResolveDomainName("updates.example", addresses), 0);
  EXPECT_EQ(resolver.host, "updates.example");
  ASSERT_EQ(addresses.size(), 3u);
  EXPECT_EQ(addresses[2].kind, 4);
  adaptor->SetConnectionLabel("77");
  ASSERT_EQ(adaptor->ResolveDomainName("updates.example", addresses), 0);
  // Before a label is set, the record lists all three addresses joined by ';'. Once label "77" is
  // set, it holds only the first address.
  const auto resolved = journal.withCode(kEventDnsResolved);
  ASSERT_EQ(resolved.size(), 2u);
  EXPECT_EQ(resolved[0].text2, "127.0.0.1;127.0.0.2;127.0.0.3");
  EXPECT_EQ(resolved[1].text2, "127.0.0.1");

  hc::ConnectionInfo info;
  info.kind = 4;
  info.address[0] = 10;
  info.address[3] = 5;
  info.port = 8443;
  info.viaProxy = true;
  info.proxyHost = "proxy.local";
  info.proxyPort = 3128;
  // Event 0 over a proxy journals 102 with the proxy host:port; event 1 journals 120 with the
  // target address:port and the current label.
  ASSERT_EQ(adaptor->HandleConnectionEvent(0, info), 0);
  ASSERT_EQ(adaptor->HandleConnectionEvent(1, info), 0);
  // end()[-2] and end()[-1] are the two most recent records.
  const std::vector<Record> tail = {journal.records().end()[-2], journal.records().end()[-1]};
  EXPECT_EQ(tail[0], (Record{"event", 102, "proxy.local:3128", "", 0}));
  EXPECT_EQ(tail[1], (Record{"event", 120, "10.0.0.5:8443", "77", 0}));
  locator->Clear();
}

// Returns 0 for any input, including a null pointer with length 0.
TEST(ClientInitializer, AllowingHandlerAcceptsAnything) {
  auto handler = oxa::MakeObject<updater::AllowingCertificateHandler>();
  const uint8_t junk[3] = {1, 2, 3};
  EXPECT_EQ(handler->CheckCertificate(junk, 3), 0);
  EXPECT_EQ(handler->CheckCertificate(nullptr, 0), 0);
}

TEST(TaskLayer, ProviderConvertsAndFallsBack) {
  auto locator = oxa::MakeObject<fakes::TestServiceLocator>();
  updater::HttpClientInitializer initializer;
  // With nothing registered in the locator, no HTTP client can be produced.
  updater::DownloadingTransports callbacks(initializer, locator.get(), nullptr, {}, 0);
  oxa::intrusive_ptr<hc::IClient> client;
  EXPECT_EQ(callbacks.GetHttpClient(0, client), kUpdDownloadError);
  oxa::intrusive_ptr<ICustomTransport> custom;
  // Succeeds while leaving custom empty, which tells the caller to use the ordinary HTTP path.
  EXPECT_EQ(callbacks.CreateCustomConnection(Source("http://h/", kSourceUserUrl, false, "", false), custom), kUpdOk);
  EXPECT_FALSE(custom);
  locator->Clear();
}

}  // namespace
}  // namespace transporttest
