// The downloading layer: the product's veto on files to download, custom
// connections from a connection factory, proxies and share credentials from
// the product's services, and the settings it takes from the observer and
// the configuration.
#include "updater/tasks/downloading_callbacks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fakes/temp_dir.h"
#include "fixtures/updater_tasks/proxy_services.h"
#include "oxa/system/class_ids.h"
#include "tasks_test_locator.h"

namespace {

using oxa::types::u16string_t;
using updater::DownloadingUpdaterTaskCallbacks;

// Observer records each file it is asked about, as "name" or "name=value" when the file carries a
// Tag property. It answers from a scripted map.
class Observer : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                 public oxa::object::Ifaces<updater::IBaseFileDownloadFilter,
                                            updater::IPatchFileDownloadFilter,
                                            updater::IMultipleConectionsObserver> {
 public:
  using interfaces =
      oxa::InterfaceList<updater::IBaseFileDownloadFilter, updater::IPatchFileDownloadFilter,
                         updater::IMultipleConectionsObserver>;
  oxa::result_t CheckFile(const updater::FileInfo& file,
                          updater::IFileProperties* properties) noexcept override {
    // Each UTF-16 unit is narrowed to a char, which is enough for the ASCII names used here.
    const std::string name(file.filename.begin(), file.filename.end());
    asked.push_back(name);
    u16string_t value;
    if (properties != nullptr && oxa::Succeeded(properties->GetProperty("Tag", &value))) {
      asked.back() += "=" + std::string(value.begin(), value.end());
    }
    auto it = answers.find(name);
    // A file with no scripted answer is accepted with kOk.
    return it == answers.end() ? oxa::kOk : it->second;
  }
  oxa::result_t AllowMultipleConnections(bool* allowed) noexcept override {
    *allowed = true;
    return oxa::kOk;
  }
  std::vector<std::string> asked;
  std::map<std::string, oxa::result_t> answers;
};

class Factory : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                public oxa::object::Ifaces<updater::ICustomConnectionFactory> {
 public:
  // The default kErrNotSupported is treated as "no custom connection": the callbacks return 0 and
  // leave the transport empty.
  oxa::result_t CreateConnection(const char*, uint32_t,
                                 VARNO::ICustomTransport**) noexcept override {
    return answer;
  }
  oxa::result_t answer = oxa::kErrNotSupported;
};

class DownloadingCallbacksTest : public ::testing::Test {
 protected:
  std::unique_ptr<DownloadingUpdaterTaskCallbacks> Make(oxa::IObject* observer,
                                                        uint32_t flags = 0) {
    // The callbacks get default updater and task settings and the test's locator. flags selects
    // optional behaviour, and bit value 2 enables the memory-cache adapter.
    return std::make_unique<DownloadingUpdaterTaskCallbacks>(
        locator_.get(), updater::UpdaterSettings(), updater::ExtendedTaskSettings(), observer,
        flags, 0);
  }
  // Each file is marked added and carries Tag=t, so the observer records "name=t" and status
  // changes are visible.
  VARNO::FileList Files() {
    VARNO::FileList files;
    for (auto [name, type] : {std::pair{"a.bin", VARNO::base},
                              {"skip.bin", VARNO::base},
                              {"p.dif", VARNO::patch},
                              {"i.xml", VARNO::index}}) {
      VARNO::FileInfo file(name, "bases/", type, false);
      file.transaction.changeStatus = VARNO::added;
      file.parameters.emplace_back("Tag", "t");
      files.push_back(file);
    }
    return files;
  }

  class NoChecker : public VARNO::CallbackInterface::ILocalIndexSignatureChecker {
   public:
    // Accepting every local index signature keeps checkFilesToDownload from stopping on the index.
    bool checkSignature(const VARNO::FileInfo&) override { return true; }
  } checker_;
  tasks_test::TaskLocator locator_;
};

TEST_F(DownloadingCallbacksTest, ProductFiltersFilesOfKindsZeroAndOne) {
  bool done = false;
  {
    auto plain = Make(nullptr);
    VARNO::FileList files = Files();
    // With no observer, nothing is vetoed: the call returns 0 and every file stays added.
    EXPECT_EQ(plain->checkFilesToDownload(files, {}, checker_, done, 0), 0);
    for (const auto& f : files) EXPECT_EQ(f.transaction.changeStatus, VARNO::added);
  }
  auto observer = oxa::MakeObject<Observer>();
  observer->answers["skip.bin"] = 1;
  auto callbacks = Make(static_cast<updater::IBaseFileDownloadFilter*>(observer.get()));
  VARNO::FileList files = Files();
  EXPECT_EQ(callbacks->checkFilesToDownload(files, {}, checker_, done, 0), 0);
  // The observer is asked in list order. The index file i.xml is never asked about.
  EXPECT_EQ(observer->asked, (std::vector<std::string>{"a.bin=t", "skip.bin=t", "p.dif=t"}))
      << "index files are not asked about";
  std::vector<int32_t> statuses;
  for (const auto& f : files) statuses.push_back(f.transaction.changeStatus);
  // The answer 1 for skip.bin turns it unchanged. The other files, including the index, stay
  // added.
  EXPECT_EQ(statuses,
            (std::vector<int32_t>{VARNO::added, VARNO::unchanged, VARNO::added, VARNO::added}));

  observer->answers["p.dif"] = oxa::kErrAccessDenied;
  // The list is rebuilt so that earlier status changes do not carry over.
  files = Files();
  // A failing observer answer makes the call return 27.
  EXPECT_EQ(callbacks->checkFilesToDownload(files, {}, checker_, done, 0), 27);
}

TEST_F(DownloadingCallbacksTest, CustomConnectionsComeFromTheFactory) {
  VARNO::Source source("http://127.0.0.1/", 5, false, "diffs/", false);
  oxa::intrusive_ptr<VARNO::ICustomTransport> transport;
  // With no factory registered, the call returns 0 and leaves the transport empty.
  EXPECT_EQ(Make(nullptr)->CreateCustomConnection(source, transport), 0) << "no factory";
  EXPECT_FALSE(transport);

  auto factory = oxa::MakeObject<Factory>();
  ASSERT_EQ(locator_.locator()->RegisterService(locator_.locator()->NextServiceId(), factory.get(),
                                                {updater::ICustomConnectionFactory::kIid}),
            oxa::kOk);
  auto callbacks = Make(nullptr);
  EXPECT_EQ(callbacks->CreateCustomConnection(source, transport), 0) << "not supported";
  EXPECT_FALSE(transport);
  factory->answer = oxa::kErrAccessDenied;
  // Any other factory failure makes the call return 28.
  EXPECT_EQ(callbacks->CreateCustomConnection(source, transport), 28);
}

// The fixed update sources: the product's addresses first, else the
// anti-blocking sources, else (also when a service fails) the defaults.
TEST_F(DownloadingCallbacksTest, FixedSourcesFromTheProductOrTheAntiBlockingService) {
  class Provider : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                   public oxa::object::Ifaces<updater::IUpdateSourceProvider> {
   public:
    // The provider fills both lists even when it fails, so the test shows that a failing call's
    // output is ignored.
    oxa::result_t GetSourceAddresses(std::vector<u16string_t>* secure,
                                     std::vector<u16string_t>* insecure) noexcept override {
      *secure = {u"https://a.test/", u"https://b.test/"};
      *insecure = {};
      return answer;
    }
    oxa::result_t answer = oxa::kOk;
  };
  class AntiBlocking : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                       public oxa::object::Ifaces<updater::IAntiBlockingSourceService> {
   public:
    oxa::result_t GetSources(std::vector<VARNO::Source>* sources) noexcept override {
      // The source is pushed before the answer is returned, so a failing call still leaves output
      // that the callbacks must discard.
      sources->push_back(VARNO::Source("http://ab.test/", 5, false, "d/", false));
      return answer;
    }
    oxa::result_t answer = oxa::kOk;
  };
  auto urls = [](const std::vector<VARNO::SiteInfo>& sites) {
    std::vector<std::string> out;
    for (const auto& site : sites) out.push_back(site.url.str());
    return out;
  };
  const std::vector<std::string> secureDefault{VARNO::kDefaultSecureServerUrl};
  const std::vector<std::string> insecureDefault{VARNO::kDefaultInsecureServerUrl};

  // With neither service registered, both lists hold only the default servers.
  VARNO::SiteLists lists = Make(nullptr)->GetDefaultSiteLists();
  EXPECT_EQ(urls(lists.secure), secureDefault);
  EXPECT_EQ(urls(lists.insecure), insecureDefault);

  auto antiBlocking = oxa::MakeObject<AntiBlocking>();
  ASSERT_EQ(locator_.locator()->RegisterService(locator_.locator()->NextServiceId(),
                                                antiBlocking.get(),
                                                {updater::IAntiBlockingSourceService::kIid}),
            oxa::kOk);
  lists = Make(nullptr)->GetDefaultSiteLists();
  // Anti-blocking sources replace only the insecure list and keep their difference folder. The
  // secure list stays at its default.
  EXPECT_EQ(urls(lists.insecure), std::vector<std::string>{"http://ab.test/"});
  ASSERT_EQ(lists.insecure.size(), 1u);
  EXPECT_EQ(lists.insecure[0].differenceFolder.str(), "d/");
  EXPECT_EQ(urls(lists.secure), secureDefault);

  auto provider = oxa::MakeObject<Provider>();
  ASSERT_EQ(locator_.locator()->RegisterService(locator_.locator()->NextServiceId(),
                                                provider.get(),
                                                {updater::IUpdateSourceProvider::kIid}),
            oxa::kOk);
  // Once the provider succeeds, its addresses win. The anti-blocking sources no longer appear,
  // even in the insecure list, which falls back to the default because the provider's list is
  // empty.
  lists = Make(nullptr)->GetDefaultSiteLists();
  EXPECT_EQ(urls(lists.secure), (std::vector<std::string>{"https://a.test/", "https://b.test/"}));
  EXPECT_EQ(urls(lists.insecure), insecureDefault) << "an empty list keeps the default server";

  provider->answer = oxa::kErrAccessDenied;
  // A fresh callbacks object is built each time, so every lookup queries the services again.
  EXPECT_EQ(urls(Make(nullptr)->GetDefaultSiteLists().insecure),
            std::vector<std::string>{"http://ab.test/"})
      << "a failing provider leaves the anti-blocking sources";
  antiBlocking->answer = oxa::kErrAccessDenied;
  // With both services failing, both lists fall back to the defaults.
  lists = Make(nullptr)->GetDefaultSiteLists();
  EXPECT_EQ(urls(lists.secure), secureDefault);
  EXPECT_EQ(urls(lists.insecure), insecureDefault);
}

// Host names go through the product's resolver service when the locator
// offers one; when it fails, the core resolves the host itself.
TEST_F(DownloadingCallbacksTest, HostsResolvedThroughTheProductsResolver) {
  class Resolver : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                   public oxa::object::Ifaces<updater::IDnsResolverService> {
   public:
    oxa::result_t ResolveHost(const char* host,
                              std::vector<std::string>* addresses) noexcept override {
      asked.push_back(host);
      *addresses = answer;
      return code;
    }
    std::vector<std::string> answer;
    oxa::result_t code = oxa::kOk;
    std::vector<std::string> asked;
  };
  auto texts = [](const VARNO::SockAddrList& list) {
    return VARNO::Parsing::SockAddrListParser(';', false).format(list).str();
  };
  VARNO::Address address("http://127.0.0.9:8080/", nullptr);
  VARNO::SockAddrList out;
  // With no resolver service, the core resolves the literal address itself. The port is not part
  // of the result.
  ASSERT_TRUE(Make(nullptr)->resolve(address, out)) << "no service: the core resolves";
  EXPECT_EQ(texts(out), "127.0.0.9");

  auto resolver = oxa::MakeObject<Resolver>();
  ASSERT_EQ(locator_.locator()->RegisterService(locator_.locator()->NextServiceId(),
                                                resolver.get(),
                                                {updater::IDnsResolverService::kIid}),
            oxa::kOk);
  struct Case {
    std::vector<std::string> answer;
    oxa::result_t code;
    bool resolved;
    const char* addresses;
  };
  // Two addresses come back joined by ';'. An empty successful answer gives false and no
  // addresses, without a core lookup. A failing service triggers the core's own lookup, which
  // ignores the service's addresses.
  for (const Case& c : {Case{{"127.0.0.1", "127.0.0.2"}, oxa::kOk, true, "127.0.0.1;127.0.0.2"},
                        Case{{}, oxa::kOk, false, ""},
                        Case{{"127.0.0.1"}, oxa::kErrAccessDenied, true, "127.0.0.9"}}) {
    SCOPED_TRACE(c.addresses);
    resolver->answer = c.answer;
    resolver->code = c.code;
    resolver->asked.clear();
    out.clear();
    EXPECT_EQ(Make(nullptr)->resolve(address, out), c.resolved);
    EXPECT_EQ(texts(out), c.addresses);
    // The service is asked about the bare host, without scheme or port.
    EXPECT_EQ(resolver->asked, std::vector<std::string>{"127.0.0.9"});
  }
}

// The chosen source reaches an observer that asks for it, with the kind the
// settings give it (0 for a source they do not list) and the region in use.
TEST_F(DownloadingCallbacksTest, ChosenSourceReachesTheObserver) {
  class Sources : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                  public oxa::object::Ifaces<updater::ISourceSelectedObserver> {
   public:
    oxa::result_t OnSourceSelected(uint32_t kind, const u16string_t& address,
                                   const u16string_t& region, bool viaProxy) noexcept override {
      // Each call is recorded as kind, address, region and, when used, "proxy".
      seen.push_back(std::to_string(kind) + " " + std::string(address.begin(), address.end()) +
                     " " + std::string(region.begin(), region.end()) + (viaProxy ? " proxy" : ""));
      return answer;
    }
    std::vector<std::string> seen;
    oxa::result_t answer = oxa::kOk;
  };
  updater::UpdaterSettings settings;
  // Only these two addresses carry kinds. Any other address is reported with kind 0.
  settings.sources = {{5, u"http://a.test/", u"", false}, {1, u"http://b.test/", u"", false}};
  // extraText is what the observer receives as the region.
  settings.extraText = u"ru";
  auto observer = oxa::MakeObject<Sources>();
  DownloadingUpdaterTaskCallbacks callbacks(locator_.get(), settings,
                                            updater::ExtendedTaskSettings(), observer.get(), 0, 0);
  callbacks.sourceSelected("HTTP://B.test/", true);
  callbacks.sourceSelected("http://a.test/", false);
  callbacks.sourceSelected("http://other.test/", false);
  EXPECT_EQ(observer->seen, (std::vector<std::string>{"1 HTTP://B.test/ ru proxy",
                                                      "5 http://a.test/ ru",
                                                      "0 http://other.test/ ru"}));
  EXPECT_EQ(callbacks.stopCount(), 0);
  // Earlier kOk answers left stopCount at 0. Returning this value makes it rise to 1.
  observer->answer = static_cast<oxa::result_t>(0x80000051u);
  callbacks.sourceSelected("http://a.test/", false);
  EXPECT_EQ(callbacks.stopCount(), 1) << "the observer may stop the run";
  // A temporary with no observer must accept the call without telling anyone.
  DownloadingUpdaterTaskCallbacks(locator_.get(), settings, updater::ExtendedTaskSettings(),
                                  nullptr, 0, 0)
      .sourceSelected("http://a.test/", false);  // no observer: nothing to tell
}

TEST_F(DownloadingCallbacksTest, SettingsFromObserverAndConfiguration) {
  auto observer = oxa::MakeObject<Observer>();
  auto callbacks = Make(static_cast<updater::IBaseFileDownloadFilter*>(observer.get()));
  // The connection count is 0 until SetDownloadTaskSettings runs, and 1 after it with this
  // observer.
  EXPECT_EQ(callbacks->configuration().simultaneousConnections, 0);
  callbacks->SetDownloadTaskSettings();
  EXPECT_EQ(callbacks->configuration().simultaneousConnections, 1);
  const VARNO::ClientIdentity identity = callbacks->clientIdentity();
  EXPECT_EQ(identity.identity.str().substr(0, 1), "*");
  EXPECT_TRUE(identity.second.empty()) << "no encoder in the locator";
  const VARNO::SiteLists sites = callbacks->GetDefaultSiteLists();
  // At least one of the two site lists is filled.
  EXPECT_FALSE(sites.secure.empty() && sites.insecure.empty());
}

// A copy kept in the task's memory cache is what the core's cached-file
// interface hands out and reads back; the cache slots flush and drop it.
TEST_F(DownloadingCallbacksTest, CoreReadsTheCopyKeptInTheTaskCache) {
  fakes::TempDir dir;
  // The file lives in a temporary folder so that flushing the cache can write to disk.
  const VARNO::NoCaseString path((dir.path() + "/base.avc").c_str());
  // The memory cache manager class must be registered before the adapter can make cached sources.
  ASSERT_EQ(oxa::kOk,
            locator_.locator()->RegisterModuleClass(oxa::system::kClsidMemoryCacheManager,
                                                    {oxa::IMemoryCacheManager::kIid}));
  EXPECT_EQ(nullptr, Make(nullptr)->cacheAdapter().GetFileSource(path)) << "without flag bit 1";

  // Flags value 2 enables the adapter. It hands out a writable cached source for the path.
  auto callbacks = Make(nullptr, 2);
  auto kept = callbacks->cacheAdapter().GetFileSource(path);
  ASSERT_NE(nullptr, kept);
  // The zero and 0xff bytes check that the copy is handled as binary, not as text cut at a NUL.
  const std::vector<uint8_t> bytes = {'b', 'a', 's', 'e', 0, 0xff};
  VARNO::IFileWriter& writer = *kept;
  ASSERT_EQ(VARNO::kUpdOk, writer.write(bytes));

  VARNO::FileInfo file("base.avc", "bases/", VARNO::base, false);
  // The transaction's shared object is what getFileCache returns: the very source written above,
  // not a new one.
  file.transaction.sharedObject = std::shared_ptr<VARNO::ICachedFileSource>(kept);
  VARNO::Log log;
  std::shared_ptr<VARNO::ICachedFileSource> cache = callbacks->getFileCache(file, log);
  ASSERT_EQ(kept.get(), cache.get());
  EXPECT_TRUE(cache->exists());
  EXPECT_EQ(path, cache->path());
  EXPECT_EQ(bytes.size(), cache->size());
  std::vector<uint8_t> back;
  ASSERT_EQ(VARNO::kUpdOk, cache->read(back));
  EXPECT_EQ(bytes, back);
  auto io = cache->openForReading();
  ASSERT_TRUE(io);
  uint8_t buffer[16] = {};
  uint32_t count = 0;
  // The 16-byte buffer is larger than the data, so count reports the 6 bytes actually read.
  ASSERT_EQ(oxa::kOk, io->Read(buffer, sizeof(buffer), &count));
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + count), bytes);

  // Flushing the caches puts the copy on disk; finishing it does too.
  callbacks->notifyCaches();
  // The file on disk is read only after notifyCaches has flushed the copy.
  std::ifstream in(path.str(), std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), bytes);
  EXPECT_EQ(VARNO::kUpdOk, cache->finish());
  callbacks->clearCaches();
  // After clearCaches, asking for the same path gives a different source object.
  EXPECT_NE(kept, callbacks->cacheAdapter().GetFileSource(path)) << "dropped by clearCaches";
}

// Proxies for a URL come from the proxy service, else from the legacy one
// (made from its class when the locator holds none); entries without a host
// are skipped, and a password stored encrypted leaves its proxy without
// credentials (it cannot be read here).
TEST_F(DownloadingCallbacksTest, ProxiesOfAUrlFromTheProxyServices) {
  // The "kept" entry shows whether a call replaced the list.
  std::vector<VARNO::ProxySettings> proxies(1);
  proxies[0].host = "kept";
  // With no proxy service, the call returns 0 and leaves the list untouched.
  EXPECT_EQ(Make(nullptr)->resolveProxy("http://a.test/", proxies), 0) << "no proxy service";
  ASSERT_EQ(proxies.size(), 1u);

  auto legacy = oxa::MakeObject<fixtures::ProxyServices>();
  // The fifth field marks a stored password as encrypted, going by the entries and results below.
  legacy->set({{"legacy.test", 3128, "", "", false, false}});
  auto factory = oxa::MakeObject<fixtures::LegacyProxyFactory>(legacy);
  ASSERT_EQ(
      locator_.locator()->RegisterFactory(updater::ILegacyProxyService::kClsid, factory.get()),
      oxa::kOk);
  // With no proxy service in the locator, the legacy service is made once from its factory. The
  // https address without a port is asked about as a.test:443, and the list is replaced by its
  // single entry.
  EXPECT_EQ(Make(nullptr)->resolveProxy("https://a.test/x/", proxies), 1);
  EXPECT_EQ(factory->made, 1);
  ASSERT_EQ(proxies.size(), 1u);
  EXPECT_EQ(proxies[0].host.str(), "legacy.test");
  EXPECT_EQ(legacy->asked(), std::vector<std::string>{"a.test:443"});

  auto services = oxa::MakeObject<fixtures::ProxyServices>();
  services->set({{"", 1, "", "", false, false},
                 {"p1.test", 8080, "user", "secret", false, true},
                 {"p2.test", 3128, "user", "cipher", true, true}});
  ASSERT_EQ(
      locator_.locator()->RegisterService(locator_.locator()->NextServiceId(),
                                          static_cast<updater::IProxyService*>(services.get()),
                                          {updater::IProxyService::kIid}),
      oxa::kOk);
  auto callbacks = Make(nullptr);
  // The registered proxy service is used, and an explicit port stays as given.
  EXPECT_EQ(callbacks->resolveProxy("ftp://b.test:2121/bases/", proxies), 1);
  EXPECT_EQ(factory->made, 1) << "the legacy service is not made beside the proxy service";
  EXPECT_EQ(services->asked(), std::vector<std::string>{"b.test:2121"});
  // The hostless entry is skipped, leaving two proxies.
  ASSERT_EQ(proxies.size(), 2u);
  EXPECT_EQ(proxies[0].host.str(), "p1.test");
  EXPECT_EQ(proxies[0].port, 8080);
  EXPECT_EQ(proxies[0].credentials.userName().str(), "user");
  EXPECT_TRUE(proxies[0].credentials.password().decrypt() ==
              oxa::sensitive_data::SecureU16String(u"secret"));
  EXPECT_EQ(proxies[1].host.str(), "p2.test");
  // The encrypted password cannot be read, so p2.test is kept without any credentials, not even
  // the user name.
  EXPECT_TRUE(proxies[1].credentials.userName().empty());
  EXPECT_TRUE(proxies[1].credentials.password().empty());
  EXPECT_TRUE(locator_.tracer()->Contains("resolveProxy"));

  services->set({{"", 1, "", "", false, false}});
  // When no entry has a host, the call returns 0 and the earlier list stays.
  EXPECT_EQ(callbacks->resolveProxy("http://b.test/", proxies), 0) << "no entry with a host";
  EXPECT_EQ(proxies.size(), 2u) << "the list is left as it was";
  // Text that does not parse as a URL also gives 0.
  EXPECT_EQ(callbacks->resolveProxy("not a url", proxies), 0);
}

// A proxy's credentials: the proxy service's stored ones (a password kept
// as ciphertext cannot be read: false, traced), else the legacy service's own.
TEST_F(DownloadingCallbacksTest, ProxyCredentialsFromTheProxyServices) {
  VARNO::Credentials credentials;
  // With no service at all, no credentials are found.
  EXPECT_FALSE(Make(nullptr)->requestProxyCredentials("p.test", 3128, credentials));

  auto services = oxa::MakeObject<fixtures::ProxyServices>();
  services->set({{"p.test", 3128, "user", "pass", false, false},
                 {"c.test", 3128, "user", "cipher", true, false}});
  // The legacy factory wraps the same fixture, so both paths share one list of entries.
  auto factory = oxa::MakeObject<fixtures::LegacyProxyFactory>(services);
  ASSERT_EQ(
      locator_.locator()->RegisterFactory(updater::ILegacyProxyService::kClsid, factory.get()),
      oxa::kOk);
  struct Case {
    const char* host;
    bool filled;
    const char* user;
  };
  const auto check = [&](const std::vector<Case>& cases) {
    // Each group of cases uses one callbacks object for all its lookups.
    auto callbacks = Make(nullptr);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.host);
      VARNO::Credentials out;
      EXPECT_EQ(callbacks->requestProxyCredentials(c.host, 3128, out), c.filled);
      EXPECT_EQ(out.userName().str(), c.user);
      if (c.filled) {
        EXPECT_TRUE(out.password().decrypt() == oxa::sensitive_data::SecureU16String(u"pass"));
      }
    }
  };
  // The legacy service gives its own credentials in clear.
  check({{"p.test", true, "user"}, {"none.test", false, ""}});
  // Two lookups through one callbacks object made the legacy service only once.
  EXPECT_EQ(factory->made, 1);
  ASSERT_EQ(
      locator_.locator()->RegisterService(locator_.locator()->NextServiceId(),
                                          static_cast<updater::IProxyService*>(services.get()),
                                          {updater::IProxyService::kIid}),
      oxa::kOk);
  // With the proxy service registered, c.test's encrypted password gives false and no user name,
  // while p.test still gives "pass".
  check({{"p.test", true, "user"}, {"c.test", false, ""}, {"none.test", false, ""}});
  EXPECT_TRUE(locator_.tracer()->Contains("requestProxyCredentials"));
}

// Share credentials go to the service for a source the settings list, with
// that entry's address; the service's failure, an unlisted source or no
// service answer false.
TEST_F(DownloadingCallbacksTest, ShareCredentialsOfAListedSource) {
  class Shares : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                 public oxa::object::Ifaces<updater::IShareCredentialsService> {
   public:
    oxa::result_t GetShareCredentials(const u16string_t& address,
                                      VARNO::Credentials* credentials) noexcept override {
      // The service records the address it is asked about and fills a user name even when it then
      // fails.
      asked.push_back(fixtures::Narrow8(address));
      credentials->setUserName("share-user");
      return answer;
    }
    std::vector<std::string> asked;
    oxa::result_t answer = oxa::kOk;
  };
  updater::UpdaterSettings settings;
  // Only sources matching one of these entries get share credentials.
  settings.sources = {{5, u"http://a.test/", u"", false}, {7, u"/mnt/Share/", u"", false}};
  const auto make = [&] {
    return std::make_unique<DownloadingUpdaterTaskCallbacks>(
        locator_.get(), settings, updater::ExtendedTaskSettings(), nullptr, 0, 0);
  };
  // The source differs in case from the settings entry yet still matches it.
  const VARNO::Source share("/MNT/share/", 7, false, "diffs/", false);
  VARNO::Credentials credentials;
  // No service registered: false.
  EXPECT_FALSE(make()->getShareCredentials(share, credentials)) << "no service";

  auto shares = oxa::MakeObject<Shares>();
  ASSERT_EQ(locator_.locator()->RegisterService(locator_.locator()->NextServiceId(), shares.get(),
                                                {updater::IShareCredentialsService::kIid}),
            oxa::kOk);
  auto callbacks = make();
  // Reached as the core reaches it, through its base.
  VARNO::IShareCredentialsProvider& provider = *callbacks;
  EXPECT_TRUE(provider.getShareCredentials(share, credentials));
  EXPECT_EQ(credentials.userName().str(), "share-user");
  // The service is asked with the settings entry's address, not the source's spelling.
  EXPECT_EQ(shares->asked, std::vector<std::string>{"/mnt/Share/"});
  EXPECT_FALSE(provider.getShareCredentials(VARNO::Source("/mnt/other/", 7, false, "diffs/", false),
                                            credentials));
  // An unlisted source gives false without asking the service.
  EXPECT_EQ(shares->asked.size(), 1u) << "an unlisted source is not asked about";
  shares->answer = oxa::kErrAccessDenied;
  // A failing service gives false, even though it set a user name before failing.
  EXPECT_FALSE(provider.getShareCredentials(share, credentials));
}

}  // namespace
