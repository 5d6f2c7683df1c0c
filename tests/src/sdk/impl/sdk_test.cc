// The SDK object: construction checks, asynchronous initialisation in
// temporary folders (state file and identifiers, project configuration,
// start-up verdicts, bases preparation), the anti-virus facade it hands out
// and the journal it opens.
#include "zemsdk/sdk.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <regex>
#include <stdexcept>

#include "bases_storage/bases_facade.h"
#include "device_identity.h"
#include "fakes/fake_updater_facade.h"
#include "fakes/temp_dir.h"
#include "oxa/metainfo/metainfo_registry.h"
#include "fixtures/sdk/engine/host/bases_folder.h"
#include "preferences/preferences.h"
#include "preferences/preferences_registry.h"
#include "sdk_test_support.h"
#include "zemsdk/crash_protection/crash_protection.h"
#include "zemsdk/project_config.h"
#include "zemsdk/qsv_roots_folder.h"
#include "zemsdk/utils/random.h"

namespace {

using sdktest::ModeOf;

// printf %s adds no newline, so this is the digest of the text alone; the text sits inside single
// quotes and must contain none.
std::string Md5sum(const std::string& text) {
  return fakes::ShellOutput("printf %s '" + text + "' | md5sum | cut -c1-32 | tr -d '\\n'");
}

// SetUp points the SDK at a fake updater facade recording into recovery_ and at data and unpack
// folders below dir_ that do not exist yet, so construction has to make them.
class SdkTest : public sdktest::SdkFolderTest {
 protected:
  void SetUp() override {
    SdkFolderTest::SetUp();
    sdkEnvironment_.updaterFacadeMaker = fakes::FakeUpdaterFacade::Maker(recovery_);
    settings_.SetProductVersion("1.3.0.33").SetDataPath(data_).SetBasesPaths(archive_, unpack_);
  }

  // Each call builds a new SDK from the current settings_ and sdkEnvironment_, so tests change
  // those between calls.
  std::unique_ptr<zemsdk::ISdk> Create() { return zemsdk::CreateSdk(settings_, sdkEnvironment_); }

  // Initialises `sdk` and returns the observer after its call.
  std::unique_ptr<sdktest::SdkObserver> Init(zemsdk::ISdk* sdk) {
    // The observer is returned on the heap so a test can check its calls after the SDK is gone; a
    // failed Wait is recorded but does not stop the test.
    auto observer = std::make_unique<sdktest::SdkObserver>();
    sdk->InitAsync(observer.get());
    EXPECT_TRUE(observer->Wait());
    return observer;
  }

  std::string State(const std::string& key) {
    // The state file is opened afresh on each call, so it shows what was written to disk;
    // "<missing>" marks an absent key.
    auto state = hux::GetPreferences(data_ + "/sdkstt.dat");
    return state->Contains(key) ? state->Get<std::string>(key) : "<missing>";
  }

  // Both paths are derived from the base fixture's dir_, which is constructed before these
  // members.
  const std::string data_ = dir_ / "data";
  const std::string unpack_ = dir_ / "unpack";
  zemsdk::SdkSettings settings_;
  std::shared_ptr<fakes::FakeUpdaterFacade::Record> recovery_ =
      std::make_shared<fakes::FakeUpdaterFacade::Record>();
};

TEST_F(SdkTest, ConstructorChecksItsSettingsAndMakesPrivateFolders) {
  const std::string file = dir_ / "plain-file";
  fixtures::WriteFile(file, "x", 0600);
  const struct {
    std::string archive, data, unpack, what;
  } cases[] = {
      {"", dir_ / "d1", dir_ / "u1", "Sdk bases archive path is not specified"},
      {archive_, dir_ / "d2", "", "Sdk bases unpack path is not specified"},
      {archive_, "", dir_ / "u3", "Sdk data path not specified"},
      {archive_, dir_ / "d4", dir_ / "no/parent", "Failed to create folder: " + dir_ / "no/parent"},
      {archive_, dir_ / "no/parent", dir_ / "u5", "Failed to create folder: " + dir_ / "no/parent"},
  };
  // Each row breaks one setting and must throw a std::runtime_error with exactly its text.
  for (const auto& c : cases) {
    zemsdk::SdkSettings s;
    s.SetDataPath(c.data).SetBasesPaths(c.archive, c.unpack);
    try {
      zemsdk::CreateSdk(s, sdkEnvironment_);
      ADD_FAILURE() << "no exception for " << c.what;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.what);
    }
  }
  // The empty archive path stopped everything before a folder was made.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "d1"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "u1"));

  // A file where the data folder should be is accepted.
  settings_.SetDataPath(file);
  EXPECT_NE(Create(), nullptr);
  settings_.SetDataPath(data_);
  auto sdk = Create();
  // Both folders are made owner-only (0700).
  EXPECT_EQ(ModeOf(data_), 0700u);
  EXPECT_EQ(ModeOf(unpack_), 0700u);
  ASSERT_NE(sdk->GetServiceLocator(), nullptr);
  // No signature handler exists before initialisation.
  EXPECT_EQ(sdk->GetQsvHandler(), nullptr);
  // The update description records are known by type id.
  oxa::intrusive_ptr<oxa::IStructMetaInfoRegistry> registry;
  ASSERT_EQ(sdk->GetServiceLocator()->GetInterface(oxa::IStructMetaInfoRegistry::kIid, 0,
                                                   registry.Ref()),
            oxa::kOk);
  // Each type id must be registered with a descriptor as soon as the SDK exists, before any
  // initialisation.
  for (oxa::type_id_t id : {0x996CD465u, 0x224BC44Fu}) {
    const oxa::SerObjDescriptor* descriptor = nullptr;
    EXPECT_EQ(registry->GetMetaInfo(id, &descriptor), oxa::kOk) << std::hex << id;
    EXPECT_NE(descriptor, nullptr);
  }
  registry.reset();
  try {
    // Before initialisation no bases component is known, so no anti-virus facade can be made.
    sdk->CreateAntivirusFacade();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Bases component path is empty");
  }
}

TEST_F(SdkTest, InitialisesFromEmptyFoldersAndScansWithTheTestEngine) {
  auto sdk = Create();
  auto observer = Init(sdk.get());
  EXPECT_EQ(observer->status(), zemsdk::kSdkInitialised);
  EXPECT_EQ(observer->message(), "");
  EXPECT_EQ(observer->sdk_, sdk.get());

  // The state file and its key side file, private.
  EXPECT_EQ(ModeOf(data_ + "/sdkstt.dat"), 0600u);
  EXPECT_EQ(ModeOf(data_ + "/sdkstt.dat-crypto"), 0600u);
  // instId must be a lowercase version-4 UUID.
  const std::string instId = State("instId");
  EXPECT_TRUE(std::regex_match(
      instId, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << instId;
  const std::string hdwrId = State("hdwrId");
  // With the default machine id file, hdwrId is the MD5 of kMachineId.
  EXPECT_EQ(hdwrId, Md5sum(kMachineId));

  // The project configuration the bases preparer and the updater read.
  oxa::intrusive_ptr<zemsdk::IProjectConfig> config;
  ASSERT_EQ(sdk->GetServiceLocator()->GetInterface(zemsdk::IProjectConfig::kIid, 0, config.Ref()),
            oxa::kOk);
  EXPECT_STREQ(config->GetProductVersion().c_str(), "1.3.0.33");
  EXPECT_EQ(config->GetProductCode(), 2183);
  EXPECT_STREQ(config->GetApplicationId().c_str(), "VYLAUR");
  EXPECT_STREQ(config->GetLanguage().c_str(), "");
  EXPECT_STREQ(config->GetOsName().c_str(), "Vovuru");
  EXPECT_EQ(std::string(config->GetInstallationId().c_str()), instId);
  EXPECT_EQ(std::string(config->GetDataRoot().c_str()), unpack_);
  EXPECT_STREQ(config->GetReservedString().c_str(), "");
  // Python recomputes the target: XOR of the four 8-digit hex parts of hdwrId, scaled from
  // 0..4294967295 to 0..262143 with floor division; an XOR of 4294967295 gives 262143, one of 1
  // gives 0.
  const std::string python = fakes::ShellOutput(
      "python3 -c 'import sys\nh=sys.argv[1]\nx=0\n"
      "for i in range(4): x^=int(h[i*8:i*8+8],16)\nprint(x*262143//4294967295, end=\"\")' " +
      hdwrId);
  EXPECT_EQ(std::string(config->GetTarget().c_str()), python);
  std::vector<std::string> ids;
  for (const auto& id : config->GetComponentIds()) ids.emplace_back(id.c_str());
  EXPECT_EQ(ids, (std::vector<std::string>{"WUBAUR", "QSVCRL", "Updater"}));
  config.reset();

  // Bases prepared, signature handler made; no recovery ran.
  EXPECT_TRUE(std::filesystem::exists(unpack_ + "/b/zembase.mox"));
  EXPECT_NE(sdk->GetQsvHandler(), nullptr);
  // No crash marker and no recovery record, so the fake's recovery is never asked for.
  EXPECT_TRUE(recovery_->recoveries.empty());

  // The anti-virus facade loads the prepared bases and its scanner deletes
  // the marker file.
  std::filesystem::create_directories(dir_ / "scan");
  fixtures::WriteFile(dir_ / "scan/eicar.com", fixtures::EicarTestString(), 0600);
  auto av = sdk->CreateAntivirusFacade();
  sdktest::AvObserver loaded;
  av->InitAsync(&loaded);
  ASSERT_TRUE(loaded.Wait());
  EXPECT_EQ(loaded.status(), 0);
  // bases_ reports the prepared component, so the SDK's facade loaded through the fixture's bases
  // facade.
  EXPECT_EQ(bases_->GetBasesFolder(), unpack_ + "/b");
  auto scan = av->CreateScanner(1);
  scan->GetSettings()->AddPath(dir_ / "scan");
  struct Quiet : scanner::IScannerObserver {
    void OnScanCompleted() override {}
    void OnScanEvent(const scanner::ScanEvent&) override {}
  } quiet;
  scan->StartAndWait(scanner::kScanEveryFile, &quiet);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "scan/eicar.com"));
  // The facade goes before the SDK; the observers are checked after the SDK is gone, so a late
  // second report would still be seen.
  av.reset();

  sdk.reset();
  EXPECT_EQ(observer->calls(), 1);
  EXPECT_EQ(loaded.calls(), 1);
}

TEST_F(SdkTest, StoredIdentifiersAreKeptOnTheNextStart) {
  std::string instId, hdwrId;
  {
    auto sdk = Create();
    EXPECT_EQ(Init(sdk.get())->status(), 0);
    instId = State("instId");
    hdwrId = State("hdwrId");
  }
  // Another machine id changes nothing once the hardware id is stored.
  fixtures::WriteFile(dir_ / "machine-id", "0123456789abcdef0123456789abcdef\n", 0600);
  auto sdk = Create();
  EXPECT_EQ(Init(sdk.get())->status(), 0);
  EXPECT_EQ(State("instId"), instId);
  EXPECT_EQ(State("hdwrId"), hdwrId);
}

TEST_F(SdkTest, WithoutAMachineIdTheHardwareIdIsTheDigestOfAFreshUuid) {
  // The path points at no file, so no machine id can be read.
  sdkEnvironment_.machineIdPath = dir_ / "missing-machine-id";
  auto sdk = Create();
  EXPECT_EQ(Init(sdk.get())->status(), 0);
  const std::string hdwrId = State("hdwrId");
  EXPECT_TRUE(std::regex_match(hdwrId, std::regex("[0-9a-f]{32}"))) << hdwrId;
  // Not the digest of an empty line: a missing id is not treated as an empty one.
  EXPECT_NE(hdwrId, Md5sum(""));
}

// Each start-up verdict of crash protection and where it leads.
TEST_F(SdkTest, StartUpVerdictsLeadToTheirPaths) {
  // A marker holds one crash kind per line; recoveryResult is what the fake's recovery returns;
  // message "*" accepts any non-empty text; recoveries is the number of recovery requests
  // expected; prepared says whether the engine file exists afterwards.
  const struct {
    const char* name;
    const char* marker;  // nullptr: no marker file
    int32_t recoveryResult;
    bool withUpdater;
    int status;
    std::string message;
    size_t recoveries;
    bool prepared;
    // An installation's recovery record is there (no crash marker tells).
    bool unfinished = false;
  } cases[] = {
      {"no crash", nullptr, 0, true, 0, "", 0, true},
      {"crash while loading bases", "BasesLoading\n", 0, true, -59, "", 1, true},
      {"crash elsewhere", "Unknown\n", 0, true, -60, "", 0, true},
      {"two scan crashes", "Scan\nScan\n", 0, true, 0, "", 0, true},
      {"failed recovery", "BasesLoading\n", -5, true, -13, "*", 1, false},
      // The SDK's own facade: no recovery record, nothing to put back.
      {"own updater facade", "BasesLoading\n", 0, false, -59, "", 0, true},
      // A kill inside an installation: recovered, then the bases prepared;
      // what cannot be put back is taken from the archive again.
      {"unfinished installation", nullptr, 0, true, 0, "", 1, true, true},
      {"unfinished installation, failed recovery", nullptr, -5, true, 0, "", 1, true, true},
      {"unfinished installation and a crash elsewhere", "Unknown\n", 0, true, -60, "", 1, true,
       true},
      {"unfinished installation and a crash while loading bases", "BasesLoading\n", 0, true, -59,
       "", 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without an unpack folder or marker, so prepared bases, records and markers
    // of the previous case do not carry over.
    std::filesystem::remove_all(unpack_);
    std::filesystem::remove(sdkEnvironment_.crashMarkerPath);
    if (c.marker != nullptr) fixtures::WriteFile(sdkEnvironment_.crashMarkerPath, c.marker, 0600);
    if (c.unfinished) {
      std::filesystem::create_directories(unpack_ + "/r");
      // A recovery record below unpack_/r stands for an installation killed before it finished.
      fixtures::WriteFile(unpack_ + "/r/recovery.dat", "record", 0600);
    }
    auto record = std::make_shared<fakes::FakeUpdaterFacade::Record>();
    record->recoveryResult = c.recoveryResult;
    std::atomic<bool> preparedBeforeRecovery{false};
    // Recorded during the fake's recovery call; the bases folder must not exist yet, so recovery
    // runs before preparation. The flag is atomic as the call may run on another thread.
    record->onRecovery = [&] {
      preparedBeforeRecovery = std::filesystem::exists(unpack_ + "/b");
    };
    sdkEnvironment_.updaterFacadeMaker =
        c.withUpdater ? fakes::FakeUpdaterFacade::Maker(record) : zemsdk::UpdaterFacadeMaker();
    auto sdk = Create();
    auto observer = Init(sdk.get());
    EXPECT_EQ(observer->status(), c.status);
    if (std::string(c.message) == "*") {
      EXPECT_NE(observer->message(), "");
    } else {
      EXPECT_EQ(observer->message(), c.message);
    }
    ASSERT_EQ(record->recoveries.size(), c.recoveries);
    if (c.recoveries == 1) {
      // A recovery request carries only the data root and the recovery run kind; every other
      // string is empty and the flag false.
      const zemsdk::UpdateRequest& r = record->recoveries[0];
      EXPECT_EQ(r.dataRoot, unpack_);
      EXPECT_EQ(r.runKind, zemsdk::UpdateRequest::kRunRecovery);
      EXPECT_EQ(r.customSource + r.identity + r.installationId + r.productVersion +
                    r.reservedString + r.wqtData1 + r.wqtData2 + r.wqtData3,
                "");
      EXPECT_EQ(r.updateIndex + r.productCode + r.sessionId, 0);
      EXPECT_FALSE(r.customSourceFromShell);
      EXPECT_FALSE(preparedBeforeRecovery);
    }
    EXPECT_EQ(std::filesystem::exists(unpack_ + "/b/zembase.mox"), c.prepared);
    if (!c.prepared) {
      EXPECT_THROW(sdk->CreateAntivirusFacade(), std::runtime_error);
    }
    // The marker was consumed (scan crashes below three add up instead).
    EXPECT_EQ(std::filesystem::exists(sdkEnvironment_.crashMarkerPath),
              c.marker != nullptr && std::string(c.marker) == "Scan\nScan\n");
    sdk.reset();
    EXPECT_EQ(observer->calls(), 1);
  }
}

TEST_F(SdkTest, RepeatedScanCrashesRefreshTheBases) {
  // The inode tells whether the engine file was rewritten or kept; 0 stands for a missing file.
  const std::string engine = unpack_ + "/b/zembase.mox";
  auto inode = [&] {
    struct stat st {};
    return ::stat(engine.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  {
    auto sdk = Create();
    ASSERT_EQ(Init(sdk.get())->status(), 0);
  }
  const auto first = inode();
  ASSERT_NE(first, 0u);
  {
    auto sdk = Create();
    ASSERT_EQ(Init(sdk.get())->status(), 0);
  }
  EXPECT_EQ(inode(), first);  // a normal start leaves good files alone
  // A second name keeps the old inode from being reused by the new file.
  std::filesystem::create_hard_link(engine, dir_ / "old-engine");
  // Three scan crashes, unlike two in the verdict test, make the SDK prepare the bases afresh.
  fixtures::WriteFile(sdkEnvironment_.crashMarkerPath, "Scan\nScan\nScan\n", 0600);
  {
    auto sdk = Create();
    ASSERT_EQ(Init(sdk.get())->status(), 0);
  }
  // A new inode shows the engine file was replaced, and the marker is consumed.
  EXPECT_NE(inode(), first);
  EXPECT_NE(inode(), 0u);
  EXPECT_FALSE(std::filesystem::exists(sdkEnvironment_.crashMarkerPath));
}

// A failed bases preparation is a status: the SDK stays up and a later
// initialisation succeeds once the archive is there.
TEST_F(SdkTest, AMissingArchiveIsReportedAndTheSdkStaysUp) {
  // The archive is moved away, so bases preparation fails.
  std::filesystem::rename(archive_, dir_ / "elsewhere.aac");
  auto sdk = Create();
  auto failed = Init(sdk.get());
  EXPECT_EQ(failed->status(), zemsdk::kSdkInitFailed);
  EXPECT_EQ(failed->message(), "Fatal: Bases archive is not exists or inaccessible");
  EXPECT_THROW(sdk->CreateAntivirusFacade(), std::runtime_error);

  // The same SDK is initialised again once the archive is back.
  std::filesystem::rename(dir_ / "elsewhere.aac", archive_);
  auto again = Init(sdk.get());
  EXPECT_EQ(again->status(), 0);
  EXPECT_NE(sdk->CreateAntivirusFacade(), nullptr);
  // The failed run's observer is not called again by the second run.
  EXPECT_EQ(failed->calls(), 1);
}

TEST_F(SdkTest, ConcurrentInitialisationsReportOnceEach) {
  auto sdk = Create();
  sdktest::SdkObserver a, b, c;
  // Three runs queued at once; each must report success to its own observer.
  sdk->InitAsync(&a);
  sdk->InitAsync(&b);
  sdk->InitAsync(&c);
  for (auto* o : {&a, &b, &c}) {
    ASSERT_TRUE(o->Wait());
    EXPECT_EQ(o->status(), 0) << o->message();
  }
  const std::string instId = State("instId");
  EXPECT_NE(sdk->CreateAntivirusFacade(), nullptr);
  // The runs took turns: the configuration holds the stored installation id,
  // and the handler left in place keeps the roots folder set.
  oxa::intrusive_ptr<zemsdk::IProjectConfig> config;
  ASSERT_EQ(sdk->GetServiceLocator()->GetInterface(zemsdk::IProjectConfig::kIid, 0, config.Ref()),
            oxa::kOk);
  EXPECT_EQ(std::string(config->GetInstallationId().c_str()), instId);
  config.reset();
  EXPECT_NE(sdk->GetQsvHandler(), nullptr);
  // The roots folder is the unpack folder.
  EXPECT_EQ(zemsdk::GetQsvRootsFolder(), unpack_);
  sdk.reset();
  for (auto* o : {&a, &b, &c}) EXPECT_EQ(o->calls(), 1);
  // The later runs kept the installation id the first one stored.
  EXPECT_EQ(State("instId"), instId);
}

// The service may stop while the SDK still initialises: destruction waits
// for the reports and nothing runs on a destroyed SDK.
TEST_F(SdkTest, DestroyedWhileInitialisingEachQueuedRunStillReportsOnce) {
  // The observers live outside the block so they outlive the SDK.
  sdktest::SdkObserver a, b;
  {
    auto sdk = Create();
    sdk->InitAsync(&a);
    sdk->InitAsync(&b);
  }
  // Destroying the SDK waited for both queued runs, each of which reported once.
  EXPECT_EQ(a.calls(), 1);
  EXPECT_EQ(b.calls(), 1);
  EXPECT_EQ(a.status(), 0) << a.message();
}

TEST_F(SdkTest, UpdaterFacadesComeFromTheirMaker) {
  auto sdk = Create();
  auto facade = sdk->CreateUpdaterFacade();
  ASSERT_NE(facade, nullptr);
  // The update goes to the fake, which records the request; only its index is checked.
  facade->Update(zemsdk::UpdateParameters{"http://127.0.0.1/", false, 1}, nullptr);
  ASSERT_EQ(recovery_->updates.size(), 1u);
  EXPECT_EQ(recovery_->updates[0].updateIndex, 1);
  sdkEnvironment_.updaterFacadeMaker = zemsdk::UpdaterFacadeMaker();
  auto own = Create();
  EXPECT_NE(own->CreateUpdaterFacade(), nullptr) << "without a maker, the SDK's own facade";
  // A maker that returns no facade makes CreateUpdaterFacade throw.
  sdkEnvironment_.updaterFacadeMaker = [](oxa::IServiceLocator*) {
    return std::unique_ptr<zemsdk::IUpdaterFacadeInternal>();
  };
  auto none = Create();
  EXPECT_THROW(none->CreateUpdaterFacade(), std::runtime_error);
}

// Reads the journal's events through the locator.
class EventsReader final : public zemsdk::journal::IJournalReaderCallback {
 public:
  uint32_t AddRef() noexcept override { return static_cast<uint32_t>(refs_.fetch_add(1) + 1); }
  // Only counts; the object is never deleted here.
  uint32_t Release() noexcept override {
    const int32_t n = refs_.fetch_sub(1) - 1;
    return static_cast<uint32_t>(n);
  }
  // Every interface is refused and the out pointer nulled.
  [[nodiscard]] oxa::result_t QueryInterface(oxa::iid_t, void** out) noexcept override {
    *out = nullptr;
    return oxa::kErrInterfaceNotSupported;
  }
  // Start times are passed on in the order the journal gives them; the promise can be set only
  // once, so a second call would throw.
  void OnAllEvents(const std::vector<zemsdk::journal::Event>& events) override {
    std::vector<uint64_t> starts;
    for (const auto& e : events) starts.push_back(e.start);
    done_.set_value(starts);
  }
  void OnEventsFetched(const std::vector<zemsdk::journal::Event>&, uint64_t) override {}
  void OnRowsCount(uint64_t) override {}
  void OnLastEvent(const zemsdk::journal::Event&) override {}
  std::promise<std::vector<uint64_t>> done_;

 private:
  std::atomic<int32_t> refs_{1};  // on the test's stack
};

// An empty password makes the SDK key the journal with the password stored in its side file.
zemsdk::journal::JournalParams JournalAt(const std::string& path, const std::string& password) {
  zemsdk::journal::JournalParams params;
  params.databasePath.assign(path.data(), path.size());
  params.password.assign(password.data(), password.size());
  return params;
}

TEST_F(SdkTest, JournalIsCreatedWithItsKeySideFileAndReadsBackAfterARestart) {
  const std::string journal = data_ + "/journal.db";
  {
    auto sdk = Create();
    // Not registered before the initialisation.
    EXPECT_TRUE(oxa::Failed(sdk->InitJournal(JournalAt(journal, ""))));
    EXPECT_FALSE(std::filesystem::exists(journal));
    ASSERT_EQ(Init(sdk.get())->status(), 0);
    ASSERT_EQ(sdk->InitJournal(JournalAt(journal, "")), oxa::kOk);
    // The journal and its key side file are owner-only (0600).
    EXPECT_EQ(ModeOf(journal), 0600u);
    EXPECT_EQ(ModeOf(journal + "-crypto"), 0600u);
    oxa::intrusive_ptr<zemsdk::journal::IJournalWriter> writer;
    ASSERT_EQ(sdk->GetServiceLocator()->GetInterface(zemsdk::journal::IJournalWriter::kIid, 0,
                                                     writer.Ref()),
              oxa::kOk);
    for (uint64_t start : {111u, 222u}) {
      zemsdk::journal::Event event;
      event.start = start;
      event.isSuccess = true;
      ASSERT_EQ(writer->AddEvent(event), oxa::kOk);
    }
  }  // the journal writes what is queued as the SDK goes
  // A new SDK over the same folders reopens the journal written by the first.
  auto sdk = Create();
  ASSERT_EQ(Init(sdk.get())->status(), 0);
  ASSERT_EQ(sdk->InitJournal(JournalAt(journal, "")), oxa::kOk);
  oxa::intrusive_ptr<zemsdk::journal::IJournalReader> reader;
  ASSERT_EQ(sdk->GetServiceLocator()->GetInterface(zemsdk::journal::IJournalReader::kIid, 0,
                                                   reader.Ref()),
            oxa::kOk);
  EventsReader events;
  auto result = events.done_.get_future();
  ASSERT_EQ(reader->ReadAllEvents(&events), oxa::kOk);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result.get(), (std::vector<uint64_t>{222u, 111u}));  // newest first
  // The reader is released before the SDK that owns the journal.
  reader.reset();
  sdk.reset();
}

// A given password is the journal's key; without one the key is the password
// stored in the side file. Both checked by the independent decryptor.
TEST_F(SdkTest, JournalKeysAreTheGivenOrTheStoredPassword) {
  for (const std::string given : {"given-password", ""}) {
    SCOPED_TRACE(given);
    // The file name carries the password length, journal14.db for "given-password" and journal0.db
    // for the empty one, so the two cases do not share a journal.
    const std::string journal = data_ + "/journal" + std::to_string(given.size()) + ".db";
    {
      auto sdk = Create();
      ASSERT_EQ(Init(sdk.get())->status(), 0);
      ASSERT_EQ(sdk->InitJournal(JournalAt(journal, given)), oxa::kOk);
      oxa::intrusive_ptr<zemsdk::journal::IJournalWriter> writer;
      ASSERT_EQ(sdk->GetServiceLocator()->GetInterface(zemsdk::journal::IJournalWriter::kIid, 0,
                                                       writer.Ref()),
                oxa::kOk);
      zemsdk::journal::Event event;
      event.start = 333;
      ASSERT_EQ(writer->AddEvent(event), oxa::kOk);
    }
    // Without a given password, the key is the one stored in the journal's side file, made when
    // the SDK created the journal.
    const std::string key =
        given.empty() ? zemsdk::utils::GetOrCreateStoredPassword(journal + "-crypto") : given;
    const std::string plain = dir_ / ("plain" + std::to_string(given.size()));
    std::filesystem::create_directories(plain);
    // The decryptor writes a plain copy of the journal into the plain folder, which sqlite3 then
    // reads.
    const fakes::CommandResult decrypted = fakes::RunShell(
        "python3 " VYL_SOURCE_DIR "/tests/tools/decrypt_db.py '" + journal + "' '" + key + "' '" +
        plain + "'");
    ASSERT_EQ(decrypted.status, 0) << decrypted.output;
    EXPECT_EQ(fakes::ShellOutput("sqlite3 '" + plain + "/" +
                                 std::filesystem::path(journal).filename().string() +
                                 "' 'SELECT start FROM events'"),
              "333\n");
  }
}

}  // namespace
