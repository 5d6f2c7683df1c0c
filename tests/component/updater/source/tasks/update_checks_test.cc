// What the update task asks outside parties: the component checker before
// the download and before installation, the component-check service, the
// observer's acceptance, the download-filter service, the client identity
// provider, and the checks of the product's own component.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fakes/temp_dir.h"
#include "tasks_test_locator.h"
#include "updater/tasks/component_checks.h"
#include "updater/tasks/identity_encoder.h"
#include "updater/tasks/task_callbacks.h"
#include "zemsdk/updater/identity.h"

namespace {

using VARNO::NoCaseString;

using tasks_test::Narrow;

// Serves as both the component checker and the acceptance observer. It logs each question and
// answers from answers, giving kOk for a component not listed.
class Checker : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                public oxa::object::Ifaces<updater::IComponentChecker, updater::IUpdateAcceptance> {
 public:
  using interfaces = oxa::InterfaceList<updater::IComponentChecker, updater::IUpdateAcceptance>;
  oxa::result_t CheckBeforeDownload(const updater::UpdateInfo& c,
                                    updater::IExtendedComponentInfo* info) noexcept override {
    return Answer("download", c, info);
  }
  oxa::result_t CheckBeforeInstall(const updater::UpdateInfo& c,
                                   updater::IExtendedComponentInfo* info) noexcept override {
    return Answer("install", c, info);
  }
  bool IsAccepted() noexcept override { return accepted; }

  std::map<std::string, oxa::result_t> answers;
  std::vector<std::string> asked;  // "op:component:first:files"
  bool accepted = true;

 private:
  oxa::result_t Answer(const char* op, const updater::UpdateInfo& c,
                       updater::IExtendedComponentInfo* info) {
    oxa::PropertyValue first;
    // "first" is logged only when the property can be read and is true. A failed read counts as
    // not first.
    const bool isFirst =
        oxa::Succeeded(info->GetProperty(updater::kPropertyFirstComponent, &first)) &&
        first.Get<bool>();
    const std::string name = Narrow(c.component);
    asked.push_back(std::string(op) + ":" + name + ":" + (isFirst ? "first" : "-") + ":" +
                    std::to_string(c.files.size()));
    auto it = answers.find(name);
    return it == answers.end() ? oxa::kOk : it->second;
  }
};

// Logs the three notifications in the order they arrive, so a test can compare the whole sequence.
class CheckService : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                     public oxa::object::Ifaces<updater::IComponentCheckService> {
 public:
  oxa::result_t OnTaskStarted() noexcept override {
    events.push_back("started");
    return oxa::kOk;
  }
  oxa::result_t OnComponentInstalled(const updater::UpdateInfo& c) noexcept override {
    events.push_back("installed:" + Narrow(c.component));
    return oxa::kOk;
  }
  oxa::result_t OnUpdateFinished(bool rollbackSaved) noexcept override {
    events.push_back(std::string("finished:") + (rollbackSaved ? "1" : "0"));
    return oxa::kOk;
  }
  std::vector<std::string> events;
};

class UpdateChecksTest : public ::testing::Test {
 protected:
  // A data folder that does not exist, so a rollback record has nowhere to be written.
  UpdateChecksTest() { settings_.dataFolder = u"/nonexistent/"; }
  std::unique_ptr<updater::UpdateTaskCallbacks> Make(oxa::IObject* observer) {
    return std::make_unique<updater::UpdateTaskCallbacks>(
        locator_.get(), settings_, updater::ExtendedTaskSettings(), updater::UpdateSettings(),
        observer, 0, 0);
  }
  template <class T>
  void Offer(T* service, oxa::iid_t iid) {
    // Registers the service under a fresh id with the single interface id given.
    ASSERT_EQ(locator_.locator()->RegisterService(locator_.locator()->NextServiceId(), service,
                                                  {iid}),
              oxa::kOk);
  }
  // The index component (index description, black list) and two others,
  // each with its index description.
  static VARNO::FileList Files() {
    // Seven entries, all marked added: positions 0-1 belong to Index, 2-4 to AVS and 5-6 to KDB.
    // The Statuses vectors in the tests are read against these positions.
    VARNO::FileList files;
    auto add = [&](const char* name, VARNO::FileType type, const char* component) {
      VARNO::FileInfo file(name, "bases/", type, false);
      file.transaction.changeStatus = VARNO::added;
      file.componentIds = {component};
      file.updateDate = "01012020 1200";
      files.push_back(file);
    };
    add("idx.xml", VARNO::index, "Index");
    add("bl.dat", VARNO::blackList, "Index");
    add("avs.xml", VARNO::index, "AVS");
    add("a1.bin", VARNO::base, "AVS");
    add("a2.bin", VARNO::base, "AVS");
    add("kdb.xml", VARNO::index, "KDB");
    add("k.bin", VARNO::base, "KDB");
    return files;
  }
  static std::vector<int32_t> Statuses(const VARNO::FileList& files) {
    std::vector<int32_t> out;
    for (const auto& f : files) out.push_back(f.transaction.changeStatus);
    return out;
  }

  // Accepts every local index signature, so no index is rejected on that ground.
  class AllTrusted : public VARNO::CallbackInterface::ILocalIndexSignatureChecker {
   public:
    bool checkSignature(const VARNO::FileInfo&) override { return true; }
  } trusted_;
  tasks_test::TaskLocator locator_;
  updater::UpdaterSettings settings_;
};

TEST_F(UpdateChecksTest, CheckerSeesTheIndexComponentFirstAndMayWithholdAComponent) {
  auto checker = oxa::MakeObject<Checker>();
  // AVS gets the answer 1, a refusal rather than a failure.
  checker->answers["AVS"] = 1;
  auto callbacks = Make(static_cast<updater::IComponentChecker*>(checker.get()));
  VARNO::FileList files = Files();
  bool done = false;
  EXPECT_EQ(callbacks->checkFilesToDownload(files, {}, trusted_, done, 0), 0);
  // Index is asked first and is the only one flagged first. Every file count is 0 because file
  // lists are dropped before the download.
  EXPECT_EQ(checker->asked, (std::vector<std::string>{"download:Index:first:0",
                                                      "download:AVS:-:0", "download:KDB:-:0"}))
      << "file lists are dropped before the download";
  // AVS's three entries drop to 0 while the rest keep their status, and the refusal sets
  // kCheckFailed.
  EXPECT_EQ(Statuses(files), (std::vector<int32_t>{2, 2, 0, 0, 0, 2, 2}));
  EXPECT_TRUE(callbacks->outcomeFlags()[updater::StatisticsUpdaterCallbacks::kCheckFailed]);

  // A component already withheld is not asked again; a failure stops.
  checker->asked.clear();
  // AVS is already at 0 and is not asked again. KDB's access-denied failure makes the call return
  // 39.
  checker->answers["KDB"] = oxa::kErrAccessDenied;
  EXPECT_EQ(callbacks->checkFilesToDownload(files, {}, trusted_, done, 0), 39);
  EXPECT_EQ(checker->asked,
            (std::vector<std::string>{"download:Index:first:0", "download:KDB:-:0"}));
}

// Before installation a refused component has its files unmarked in the
// core's own list and the run goes on; only a failing check stops it.
TEST_F(UpdateChecksTest, RefusalBeforeInstallationUnmarksTheComponent) {
  auto checker = oxa::MakeObject<Checker>();
  auto callbacks = Make(static_cast<updater::IComponentChecker*>(checker.get()));
  VARNO::FileList files = Files();
  EXPECT_TRUE(callbacks->CheckComponents(files, 0));
  // Before installation the checker sees the file counts (Index 2, AVS 3, KDB 2), and again only
  // Index is flagged first.
  EXPECT_EQ(checker->asked, (std::vector<std::string>{"install:Index:first:2", "install:AVS:-:3",
                                                      "install:KDB:-:2"}));
  // With every answer kOk no status changes and kCheckFailed stays clear.
  EXPECT_EQ(Statuses(files), Statuses(Files()));
  EXPECT_FALSE(callbacks->outcomeFlags()[updater::StatisticsUpdaterCallbacks::kCheckFailed]);

  checker->answers["KDB"] = 1;
  EXPECT_TRUE(callbacks->CheckComponents(files, 0)) << "a refusal does not stop the run";
  // KDB's refusal drops its two entries to 0 in the same list.
  EXPECT_EQ(Statuses(files), (std::vector<int32_t>{2, 2, 2, 2, 2, 0, 0}));
  EXPECT_TRUE(callbacks->outcomeFlags()[updater::StatisticsUpdaterCallbacks::kCheckFailed]);

  files = Files();
  checker->answers["KDB"] = oxa::kErrAccessDenied;
  EXPECT_FALSE(callbacks->CheckComponents(files, 0)) << "a failing check stops it";
  files = Files();
  // Without a checker nobody is asked and the list is left as built.
  EXPECT_TRUE(Make(nullptr)->CheckComponents(files, 0)) << "no checker: nothing to refuse";
  EXPECT_EQ(Statuses(files), Statuses(Files()));
}

TEST_F(UpdateChecksTest, CheckServiceAndAcceptanceFollowTheRun) {
  auto service = oxa::MakeObject<CheckService>();
  Offer(service.get(), updater::IComponentCheckService::kIid);
  auto checker = oxa::MakeObject<Checker>();
  // The observer declines acceptance.
  checker->accepted = false;
  auto callbacks = Make(static_cast<updater::IComponentChecker*>(checker.get()));
  callbacks->publishMessage(110, "", "");
  std::map<NoCaseString, VARNO::FileList, VARNO::NoCaseLess> installed;
  const VARNO::FileList files = Files();
  for (const VARNO::FileInfo& file : files) {
    // Index files are skipped, so only AVS and KDB are reported installed.
    if (file.componentIds.front() == NoCaseString("Index")) continue;
    installed[file.componentIds.front()].push_back(file);
  }
  // KDB's files get status 0, and the expected events show the service told only of AVS.
  for (VARNO::FileInfo& file : installed["KDB"]) file.transaction.changeStatus = 0;
  callbacks->componentsInstalled(installed, true);
  callbacks->updateCompleted(0);
  // The service sees the start, the one installed component and the end with rollbackSaved false,
  // and the declined acceptance sets kRefused.
  EXPECT_EQ(service->events,
            (std::vector<std::string>{"started", "installed:AVS", "finished:0"}));
  EXPECT_TRUE(callbacks->outcomeFlags()[updater::StatisticsUpdaterCallbacks::kRefused]);
}

// A rollback tells the locator's rollback observer of its start, of each
// restored component and of its end with what the restore reported, and an
// observer that asks for them gets the restored components.
TEST_F(UpdateChecksTest, RollbackObserversFollowTheRollback) {
  class RollbackObserver : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                           public oxa::object::Ifaces<updater::IRollbackObserver> {
   public:
    oxa::result_t OnTaskStarted() noexcept override {
      events.push_back("started");
      return oxa::kOk;
    }
    oxa::result_t OnComponentRestored(const updater::UpdateInfo& c) noexcept override {
      events.push_back("restored:" + Narrow(c.component));
      return oxa::kOk;
    }
    oxa::result_t OnRollbackFinished(int32_t received, int32_t code) noexcept override {
      events.push_back("finished:" + std::to_string(received) + ":" + std::to_string(code));
      return oxa::kOk;
    }
    std::vector<std::string> events;
  };
  class FilesObserver : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                        public oxa::object::Ifaces<updater::IRestoredFilesObserver> {
   public:
    oxa::result_t OnFilesRestored(const std::vector<updater::UpdateInfo>& components,
                                  int32_t received) noexcept override {
      std::string text = "files:" + std::to_string(received);
      for (const auto& c : components) {
        text += ":" + Narrow(c.component) + "=" + std::to_string(c.files.size());
      }
      events.push_back(text);
      return oxa::kOk;
    }
    std::vector<std::string> events;
  };
  auto service = oxa::MakeObject<RollbackObserver>();
  Offer(service.get(), updater::IRollbackObserver::kIid);
  const VARNO::FileList files = Files();
  std::map<NoCaseString, VARNO::FileList, VARNO::NoCaseLess> installed;
  // Unlike the check-service test, Index is included here.
  for (const VARNO::FileInfo& file : files) installed[file.componentIds.front()].push_back(file);
  // With KDB's statuses at 0, KDB is left out of the restored notices, yet the files observer
  // still gets it with its two files.
  for (VARNO::FileInfo& file : installed["KDB"]) file.transaction.changeStatus = 0;

  struct Case {
    bool verified;  // the restore's check passed
    std::vector<std::string> service;
    std::string files;
  };
  // When the restore's check passes, completion with 0 gives "finished:1:0" and a received flag of
  // 1. When it fails, completion with 17 gives "finished:0:17" and a flag of 0. Components arrive
  // in the map's case-insensitive name order.
  for (const Case& c :
       {Case{true, {"started", "restored:AVS", "restored:Index", "finished:1:0"},
             "files:1:AVS=3:Index=2:KDB=2"},
        Case{false, {"started", "restored:AVS", "restored:Index", "finished:0:17"},
             "files:0:AVS=3:Index=2:KDB=2"}}) {
    // Labels any failure with the case.
    SCOPED_TRACE(c.verified);
    service->events.clear();
    auto observer = oxa::MakeObject<FilesObserver>();
    updater::RollbackUpdaterTaskCallbacks callbacks(locator_.get(), settings_,
                                                    updater::ExtendedTaskSettings(),
                                                    updater::RollbackSettings(), observer.get(),
                                                    0, 0);
    callbacks.publishMessage(110, "", "");
    callbacks.componentsInstalled(installed, true);
    if (c.verified) {
      callbacks.rollbackSucceeded(files, 0, "");
    } else {
      callbacks.restoreVerificationFailed(files, 0, "");
    }
    callbacks.rollbackCompleted(c.verified ? 0 : 17);
    EXPECT_EQ(service->events, c.service);
    EXPECT_EQ(observer->events, std::vector<std::string>{c.files});
  }
}

TEST_F(UpdateChecksTest, DownloadFilterWithdrawsARefusedCategory) {
  // Answers answer for category "KDB" and 0 for the rest.
  class Session : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                  public oxa::object::Ifaces<updater::IDownloadFilterSession> {
   public:
    oxa::result_t FilterCategory(const char* begin, const char* end,
                                 updater::detail::IComponentInformation*,
                                 updater::detail::IComponentInformation*) noexcept override {
      const std::string name(begin, end);
      return name == "KDB" ? answer : 0;
    }
    oxa::result_t answer = 1;
  };
  class Service : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                  public oxa::object::Ifaces<updater::IDownloadFilterService> {
   public:
    oxa::result_t CreateSession(oxa::IServiceLocator*,
                                updater::IDownloadFilterSession** out) noexcept override {
      auto made = oxa::MakeObject<Session>();
      // Each new session copies the service's answer, so a later change reaches only sessions made
      // afterwards.
      made->answer = answer;
      *out = made.Detach();
      return oxa::kOk;
    }
    oxa::result_t answer = 1;
  };
  auto service = oxa::MakeObject<Service>();
  Offer(service.get(), updater::IDownloadFilterService::kIid);
  auto callbacks = Make(nullptr);
  VARNO::FileList files = Files();
  bool done = false;
  EXPECT_EQ(callbacks->checkFilesToDownload(files, {}, trusted_, done, 0), 0);
  // KDB's entries drop to 0 and kCheckFailed is set, yet the call still returns 0.
  EXPECT_EQ(Statuses(files), (std::vector<int32_t>{2, 2, 2, 2, 2, 0, 0}));
  EXPECT_TRUE(callbacks->outcomeFlags()[updater::StatisticsUpdaterCallbacks::kCheckFailed]);

  service->answer = oxa::kErrAccessDenied;
  files = Files();
  // A failing filter answer makes a fresh callbacks object return 39.
  EXPECT_EQ(Make(nullptr)->checkFilesToDownload(files, {}, trusted_, done, 0), 39);
}

class IdentityProvider : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                         public oxa::object::Ifaces<updater::IUpdateClientIdentityProvider> {
 public:
  // Returns answer when it is a failure. Otherwise it hands over a copy of data.
  oxa::result_t GetIdentityInfo(updater::IdentityDataHolder* holder) noexcept override {
    if (oxa::Failed(answer)) return answer;
    holder->record = std::make_unique<updater::IdentityData>(data);
    return oxa::kOk;
  }
  oxa::result_t Construct(const zemsdk::UpdateRequest&) noexcept override { return oxa::kOk; }
  updater::IdentityData data;
  oxa::result_t answer = oxa::kOk;
};

TEST_F(UpdateChecksTest, IdentityProviderFillsTheConfigurationsIdentity) {
  auto provider = oxa::MakeObject<IdentityProvider>();
  provider->data.appId = 0x01020304;
  provider->data.sessionId = 7;
  // Sixteen bytes 0xA0..0xAF. The configuration is expected to show them as uppercase hex in
  // order, grouped 4-2-2-2-6 bytes.
  for (int i = 0; i < 16; ++i) provider->data.installationId[i] = static_cast<uint8_t>(0xA0 + i);
  provider->data.buildNumber[0] = 1;
  provider->data.buildNumber[1] = 3;
  provider->data.buildNumber[2] = 0;
  provider->data.buildNumber[3] = 33;
  Offer(provider.get(), updater::IUpdateClientIdentityProvider::kIid);
  // The configuration read straight after construction already carries the provider's data, so it
  // is applied when the object is built.
  auto callbacks = Make(nullptr);
  const VARNO::UpdaterConfiguration& c = callbacks->configuration();
  EXPECT_EQ(c.applicationId, 0x01020304);
  EXPECT_EQ(c.sessionIdentifier, 7u);
  EXPECT_EQ(c.installationIdentifier.str(), "A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF");
  EXPECT_EQ(c.buildIdentifier.str(), "1.3.0.33");
  // The client identity is the configuration's identity string.
  EXPECT_EQ(callbacks->clientIdentity().identity, c.updaterIdentityString());

  // Session 0 keeps the configuration's own.
  VARNO::UpdaterConfiguration own(5, "", "");
  own.sessionIdentifier = 9;
  provider->data.sessionId = 0;
  // A session id of 0 leaves the configuration's 9 in place, while the application id is still
  // taken from the data.
  updater::ApplyIdentityData(provider->data, own);
  EXPECT_EQ(own.sessionIdentifier, 9u);
  EXPECT_EQ(own.applicationId, 0x01020304);

  // A failing provider leaves the configuration as it was and the run goes
  // on without identity strings.
  provider->answer = oxa::kErrAccessDenied;
  auto failed = Make(nullptr);
  // The application id stays at the configuration's own value.
  EXPECT_NE(failed->configuration().applicationId, 0x01020304);
  EXPECT_TRUE(failed->clientIdentity().identity.empty());
}

// Counts calls and answers with answer.
class KeysVerifier
    : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
      public oxa::object::Ifaces<updater::IUpdateClientIdentityStringEncoderKeysFileVerifier> {
 public:
  oxa::result_t VerifyKeysFile() noexcept override {
    ++calls;
    return answer;
  }
  int calls = 0;
  oxa::result_t answer = oxa::kOk;
};

TEST_F(UpdateChecksTest, OwnComponentMustBringReadableSiteListAndKeys) {
  fakes::TempDir dir;
  auto write = [&](const char* text) {
    // Binary mode and a fresh stream each time, so every write replaces the previous content.
    std::ofstream(dir.path() + "/updcfg2.xml", std::ios::binary) << text;
  };
  VARNO::FileInfo siteList("updcfg2.xml", "updates/upd/", VARNO::base, false);
  siteList.transaction.changeStatus = VARNO::modified;
  // The site list is read from this auxiliary path in the temp folder. keys has no such path.
  siteList.auxiliaryPath = NoCaseString((dir.path() + "/").c_str());
  siteList.componentIds = {"Updater"};
  VARNO::FileInfo keys("uaspubkeys.dat", "updates/upd/", VARNO::base, false);
  keys.transaction.changeStatus = VARNO::added;
  keys.componentIds = {"Updater"};
  auto verifier = oxa::MakeObject<KeysVerifier>();
  Offer(verifier.get(), updater::IUpdateClientIdentityStringEncoderKeysFileVerifier::kIid);
  auto callbacks = Make(nullptr);

  write("<UpdaterSettingsSection><secure_sites_list><site url=\"https://a/\"/>"
        "</secure_sites_list></UpdaterSettingsSection>");
  // The lowercase name "updater" still triggers the checks, and the keys verifier is called once.
  EXPECT_EQ(callbacks->applyComponent("updater", {siteList, keys}, false, false), 0);
  EXPECT_EQ(verifier->calls, 1);

  verifier->answer = oxa::kErrBasesCorrupted;
  // A failing verifier gives kErrOwnKeysFile.
  EXPECT_EQ(callbacks->applyComponent("Updater", {siteList, keys}, false, false),
            updater::kErrOwnKeysFile);
  write("<UpdaterSettingsSection><secure_sites_list>");
  // Truncated XML gives kErrOwnSiteList. The keys file is left out, so only the site list is
  // judged.
  EXPECT_EQ(callbacks->applyComponent("Updater", {siteList}, false, false),
            updater::kErrOwnSiteList);

  // Unchanged files, another component, or a revert are not checked.
  VARNO::FileInfo unchanged = siteList;
  unchanged.transaction.changeStatus = 0;
  EXPECT_EQ(callbacks->applyComponent("Updater", {unchanged}, false, false), 0);
  EXPECT_EQ(callbacks->applyComponent("AVS", {siteList}, false, false), 0);
  EXPECT_EQ(callbacks->applyComponent("Updater", {siteList}, false, true), 0);
}

}  // namespace

namespace {

class Permission : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                   public oxa::object::Ifaces<updater::IStatisticsPermission> {
 public:
  // Permits every statistic.
  oxa::result_t IsPermitted(const oxa::types::u16string_t&) noexcept override { return oxa::kOk; }
};

class RecordStore
    : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
      public oxa::object::Ifaces<updater::IStatisticsStore, updater::IStatisticsSender> {
 public:
  using interfaces = oxa::InterfaceList<updater::IStatisticsStore, updater::IStatisticsSender>;
  // Logs the type id of each stored record and ignores the bytes.
  oxa::result_t Store(oxa::type_id_t id, const uint8_t*, uint32_t) noexcept override {
    ids.push_back(id);
    return oxa::kOk;
  }
  oxa::result_t Send(const oxa::types::u16string_t&) noexcept override { return oxa::kOk; }
  std::vector<oxa::type_id_t> ids;
};

TEST_F(UpdateChecksTest, ErrorStatisticsFollowTheSourceAndTheLeftOutComponents) {
  auto permission = oxa::MakeObject<Permission>();
  auto store = oxa::MakeObject<RecordStore>();
  Offer(permission.get(), updater::IStatisticsPermission::kIid);
  // One object is offered under two interfaces through separate casts, since each registration
  // takes one pointer.
  Offer(static_cast<updater::IStatisticsStore*>(store.get()), updater::IStatisticsStore::kIid);
  Offer(static_cast<updater::IStatisticsSender*>(store.get()), updater::IStatisticsSender::kIid);
  settings_.sources = {{0, u"http://plain/", u"", false}, {2, u"http://vendor/", u"", false}};
  const std::map<NoCaseString, std::vector<NoCaseString>, VARNO::NoCaseLess> tracked{
      {"Bases", {"AVS"}}};
  struct Case {
    const char* source;
    size_t stored;
  };
  for (const Case& c : {Case{"http://vendor/", 1u}, Case{"http://plain/", 0u}}) {
    store->ids.clear();
    // A fresh callbacks object for each case, so nothing stored carries over.
    auto callbacks = Make(nullptr);
    ASSERT_NE(callbacks->errorStatistics(), nullptr);
    callbacks->errorStatistics()->AddCategories(tracked);
    // Message 100 names the source. Then AVS is processed, reported not updated with code 22, and
    // the run ends with 22.
    callbacks->publishMessage(100, c.source, "");
    callbacks->indexProcessed({"AVS"}, "02012020 1200", "01012020 1200");
    callbacks->componentsNotUpdated({"AVS"}, 22, -5);
    callbacks->updateCompleted(22);
    ASSERT_EQ(store->ids.size(), c.stored) << c.source;
    if (c.stored != 0) {
      // The stored record is the update-error statistics type.
      EXPECT_EQ(store->ids[0], wqt::stat::UpdateErrorStatistics::kTypeId);
    }
  }
}

}  // namespace

namespace {

class ListObserver
    : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
      public oxa::object::Ifaces<updater::IDownloadListObserver, updater::IReceivedUpdatesObserver> {
 public:
  using interfaces =
      oxa::InterfaceList<updater::IDownloadListObserver, updater::IReceivedUpdatesObserver>;
  // Records each entry as the component name, adding ":index" for the index component and ":dated"
  // when its black-list date is nonzero, then returns answer.
  oxa::result_t CheckDownloadList(
      const std::vector<updater::DownloadListEntry>& components) noexcept override {
    seen.clear();
    for (const auto& c : components) {
      seen.push_back(Narrow(c.component.component) + (c.isIndex ? ":index" : "") +
                     (c.blackListDate != 0 ? ":dated" : ""));
    }
    return answer;
  }
  oxa::result_t OnUpdatesReceived(const std::vector<updater::UpdateInfo>& components,
                                  bool rollbackSaved) noexcept override {
    // Keeps the received component names and the rollbackSaved flag from the last call.
    received.clear();
    for (const auto& c : components) received.push_back(Narrow(c.component));
    saved = rollbackSaved;
    return oxa::kOk;
  }
  oxa::result_t answer = 0;
  std::vector<std::string> seen, received;
  bool saved = true;
};

TEST_F(UpdateChecksTest, ObserverVetsTheDownloadListAndHearsWhatWasReceived) {
  auto observer = oxa::MakeObject<ListObserver>();
  auto callbacks = Make(static_cast<updater::IDownloadListObserver*>(observer.get()));
  bool done = false;
  VARNO::FileList files = Files();
  files.back().blackListDate = "03012020 1200";  // k.bin: not an index entry, ignored
  (*std::next(files.begin(), 5)).blackListDate = "03012020 1200";  // kdb.xml
  EXPECT_EQ(callbacks->checkFilesToDownload(files, {}, trusted_, done, 0), 0);
  // One entry per component, in name order. Only the Index entry is flagged as the index, and only
  // KDB is dated, taken from kdb.xml.
  EXPECT_EQ(observer->seen, (std::vector<std::string>{"AVS", "Index:index", "KDB:dated"}));
  // Answer 0 keeps every entry.
  EXPECT_EQ(Statuses(files), (std::vector<int32_t>{2, 2, 2, 2, 2, 2, 2}));

  observer->answer = 1;  // only the index component stays
  EXPECT_EQ(callbacks->checkFilesToDownload(files, {}, trusted_, done, 0), 0);
  // Every entry outside Index, positions 2 to 6, drops to 0.
  EXPECT_EQ(Statuses(files), (std::vector<int32_t>{2, 2, 0, 0, 0, 0, 0}));

  observer->answer = oxa::kErrAccessDenied;
  files = Files();
  // A failing answer makes the call return 14.
  EXPECT_EQ(callbacks->checkFilesToDownload(files, {}, trusted_, done, 0), 14);

  // No rollback folder: nothing saved, the observer still hears.
  callbacks->SaveRollbackInfo(Files(), true, 0, "01012020 1200");
  // The observer still hears all three components.
  EXPECT_EQ(observer->received, (std::vector<std::string>{"AVS", "Index", "KDB"}));
  // rollbackSaved comes through as false, because nothing could be saved.
  EXPECT_FALSE(observer->saved);
}

}  // namespace
