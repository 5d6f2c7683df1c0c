// The update listener between the task layer's observer faces and the
// service core's events listener, over recording fakes of the events
// listener and the bases archive and scripted appliers.
#include "zemsdk/updater/update_listener.h"

#include <gtest/gtest.h>

#include <clocale>
#include <thread>

#include "fakes/framework_services.h"
#include "zemsdk/update_appliers/appliers.h"
#include "zemsdk/update_appliers/appliers_provider.h"

namespace {

using oxa::types::u16string_t;
using zemsdk::update_appliers::IApplier;

// Every event as one line of text.
struct RecordingEvents : zemsdk::IUpdateEventsListener {
  // Lines are appended in call order, so tests compare the whole sequence or only its last line.
  std::vector<std::string> events;
  void OnUpdateFinished(int32_t outcome) override {
    events.push_back("finished " + std::to_string(outcome));
  }
  // The bool is printed through to_string as 0 or 1, hence the trailing 1 in the expected source
  // line.
  void OnSourceSelected(const std::string& source, bool flag) override {
    events.push_back("source " + source + " " + std::to_string(flag));
  }
  void OnNetworkError(const std::string& text, int32_t code) override {
    events.push_back("network " + text + " " + std::to_string(code));
  }
  void OnFileSystemError(const std::string& text) override { events.push_back("fs " + text); }
  void OnComponentError(const std::string& text) override { events.push_back("component " + text); }
  void OnProgress(const zemsdk::UpdateProgress& p) override {
    events.push_back("progress " + std::to_string(p.stage) + " " + std::to_string(p.value1) + " " +
                     std::to_string(p.value2) + " " + std::to_string(p.value3));
  }
  void OnFileEvent(int32_t kind, const std::string& file) override {
    events.push_back("file " + std::to_string(kind) + " " + file);
  }
  void OnComponentApplied(const std::string& component, int32_t result) override {
    events.push_back("applied " + component + " " + std::to_string(result));
  }
  void OnJournalEvent(int32_t code, const std::string& text, const std::string& text2) override {
    events.push_back("journal " + std::to_string(code) + " " + text + "|" + text2);
  }
  void OnTaskResult(int32_t code, const std::string& text) override {
    events.push_back("task " + std::to_string(code) + " " + text);
  }
};

// Records what the listener asks the archive to record.
struct RecordingArchive : zemsdk::IBasesArchive {
  // Points at the fixture's list so the test can read what the listener registered, as pairs of
  // tag and paths, after ownership of the archive has passed to the listener.
  std::vector<std::pair<std::string, std::vector<std::string>>>* recorded;
  // Shared with the fixture so a test can set the installed primary index date before a run and
  // read it afterwards.
  int64_t* date;
  // Returned as the code of every RegisterFiles call; a nonzero value makes the listener's
  // recording fail.
  int32_t failWith = 0;
  RecordingArchive(std::vector<std::pair<std::string, std::vector<std::string>>>* r, int64_t* d)
      : recorded(r), date(d) {}
  zemsdk::BasesArchiveResult Unpack(const zemsdk::BasesUnpackParams&) override { return {}; }
  zemsdk::BasesArchiveResult RegisterFilesInFolder(const std::vector<std::string>&,
                                                   const std::string&) override {
    return {};
  }
  zemsdk::BasesArchiveResult RegisterFiles(const std::vector<std::string>& paths,
                                           const std::string& tag) override {
    recorded->push_back({tag, paths});
    zemsdk::BasesArchiveResult result;
    result.code = failWith;
    return result;
  }
  void GetTargetFolders(std::vector<zemsdk::BasesTargetFolder>&) override {}
  std::string GetRootFolder() override { return ""; }
  // Components whose files have no path are placed in this folder.
  std::string GetBasesFolder() override { return "/u/bases/"; }
  std::string GetDataFolder() override { return ""; }
  void SetPrimaryIndexDate(int64_t d) override { *date = d; }
  int64_t GetPrimaryIndexDate() override { return *date; }
  zemsdk::BasesArchiveResult RemoveFilesByTag(const std::string&) override { return {}; }
};

// Appliers registered under "SCRIPT*" answer what the test sets and record
// the folders they were given.
struct Script {
  // Static, so every scripted applier the registry creates answers the same code and appends to
  // the same list; SetUp resets both.
  static inline oxa::result_t answer = oxa::kOk;
  static inline std::vector<std::string> calls;
  struct Applier : IApplier {
    oxa::result_t OnInstalled(const std::string& folder) override {
      calls.push_back("installed " + folder);
      return answer;
    }
    oxa::result_t OnRemoved(const std::string& folder) override {
      calls.push_back("removed " + folder);
      return answer;
    }
  };
  static void Register() {
    // The same scripted applier is registered under SCRIPT and under kTaggedComponent; SetUp calls
    // this before each test.
    for (const char* id : {"SCRIPT", zemsdk::kTaggedComponent}) {
      zemsdk::update_appliers::ApplierRegistration r;
      r.components = {id};
      r.creator = [](std::unique_ptr<IApplier>& out, auto) { out = std::make_unique<Applier>(); };
      zemsdk::update_appliers::RegisterApplier(r);
    }
    zemsdk::update_appliers::ApplierRegistration throwing;
    throwing.components = {"THROWS"};
    // A creator that throws instead of producing an applier.
    throwing.creator = [](auto&, auto) { throw std::runtime_error("no applier today"); };
    zemsdk::update_appliers::RegisterApplier(throwing);
  }
};

// Answers a set code and records component, folder and the installed flag, 1 for installation and
// 0 for removal.
struct Handler : zemsdk::IExternalComponentHandler {
  int32_t answer = 0;
  std::vector<std::string> calls;
  int32_t HandleComponent(const std::u16string& component, const std::u16string& folder,
                          int32_t installed) override {
    // Each UTF-16 unit is narrowed to a char, which is enough for the ASCII ids and folders used
    // here.
    calls.push_back(std::string(component.begin(), component.end()) + " " +
                    std::string(folder.begin(), folder.end()) + " " + std::to_string(installed));
    return answer;
  }
};

updater::FileInfo File(const char16_t* path, const char16_t* name) {
  updater::FileInfo f;
  f.path = u16string_t(path);
  f.filename = u16string_t(name);
  return f;
}

updater::UpdateInfo Component(const char16_t* id, std::vector<updater::FileInfo> files) {
  updater::UpdateInfo info;
  info.component = u16string_t(id);
  for (auto& f : files) info.files.push_back(f);
  return info;
}

class UpdateListenerTest : public ::testing::Test {
 protected:
  // Order matters: the holder must be constructed and registered as service 300 before
  // FetchAppliersHolder, which throws without it, and the archive pointer is kept before the
  // unique_ptr moves into the listener.
  void SetUp() override {
    // Texts reach the service core in the locale's multibyte encoding.
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    Script::Register();
    // Reset because the scripted applier's answer and calls are static and would carry over from
    // the previous test.
    Script::answer = oxa::kOk;
    Script::calls.clear();
    ASSERT_EQ(zemsdk::CreateAppliersProviderHolder(
                  locator_.get(), zemsdk::IAppliersProviderHolder::kIid, holder_.Ref()),
              oxa::kOk);
    oxa::intrusive_ptr<zemsdk::IAppliersProviderHolderConstruct> construct;
    ASSERT_EQ(
        holder_->QueryInterface(zemsdk::IAppliersProviderHolderConstruct::kIid, construct.Ref()),
        oxa::kOk);
    ASSERT_EQ(construct->Construct({}), oxa::kOk);
    ASSERT_EQ(locator_.locator()->RegisterService(300, holder_.get()), oxa::kOk);
    ASSERT_EQ(zemsdk::CreateUpdateListener(locator_.get(), listener_), oxa::kOk);
    listener_->FetchAppliersHolder();
    listener_->SetEventsListener(&events_);
    auto archive = std::make_unique<RecordingArchive>(&recorded_, &date_);
    archive_ = archive.get();
    listener_->SetBasesArchive(std::move(archive));
  }

  // Ends the run through the result observer face, passing the outcome by pointer; its answer is
  // the listener's result for the end of the run.
  [[nodiscard]] oxa::result_t End(int32_t outcome) {
    return static_cast<updater::IVorkelnResultObserver*>(listener_.get())->OnResult(&outcome);
  }
  [[nodiscard]] oxa::result_t Installed(const char16_t* text) {
    // Reports one installed file with the flag set to true.
    return listener_->OnFileInstalled(u16string_t(text), true);
  }

  fakes::FrameworkLocator locator_;
  oxa::intrusive_ptr<zemsdk::IAppliersProviderHolder> holder_;
  oxa::intrusive_ptr<oxa::Object<zemsdk::UpdateListener, oxa::LocatorObjectFactory>> listener_;
  RecordingEvents events_;
  std::vector<std::pair<std::string, std::vector<std::string>>> recorded_;
  int64_t date_ = 0;
  RecordingArchive* archive_ = nullptr;
};

TEST_F(UpdateListenerTest, ObserverCallsReachTheServiceCore) {
  // The UTF-16 text reaches the events listener converted through the UTF-8 locale, so e with
  // acute becomes the two bytes C3 A9.
  const u16string_t error(u"bad \u00e9");
  EXPECT_EQ(listener_->OnComponentError(error), oxa::kOk);
  EXPECT_EQ(listener_->OnFileSystemError(error), oxa::kOk);
  EXPECT_EQ(listener_->OnNetworkError(u16string_t(u"net"), 28), oxa::kOk);
  updater::UpdaterSettings::Source source;
  source.url = u16string_t(u"http://example.invalid/upd");
  source.flags = true;
  EXPECT_EQ(listener_->OnSourceSelected(source), oxa::kOk);
  // Download start and completion both arrive as file events, kind 0 and kind 1.
  EXPECT_EQ(listener_->OnDownloadStarted(u16string_t(u"a.bin")), oxa::kOk);
  EXPECT_EQ(listener_->OnFileDownloaded(u16string_t(u"a.bin")), oxa::kOk);
  // Stages 0 to 4 become 1 to 5, any other stage 0.
  for (int32_t stage : {0, 4, 7, -1}) {
    // Traced: stage 0 gives 1, 4 gives 5, and 7 and -1 give 0; the three values, -3 included, pass
    // unchanged and the phase text is not part of the event.
    EXPECT_EQ(listener_->OnProgress({stage, 10, 50, -3}, u16string_t(u"phase")), oxa::kOk);
  }
  // Only some journal codes reach the service core.
  for (int32_t code : {12, 17, 100, 107, 108, 110, 112, 117, 120, 121}) {
    // Traced against the expected list: 100 and 121 are dropped, the other eight pass, and only
    // the first two texts are forwarded, not the code text.
    EXPECT_EQ(listener_->OnJournalMessage(code, u16string_t(u"t1"), u16string_t(u"t2"),
                                          u16string_t(u"code text")),
              oxa::kOk);
  }
  EXPECT_EQ(listener_->OnTaskResult(5, u16string_t(u"done")), oxa::kOk);
  EXPECT_EQ(events_.events,
            (std::vector<std::string>{"component bad \xC3\xA9", "fs bad \xC3\xA9", "network net 28",
                                      "source http://example.invalid/upd 1", "file 0 a.bin",
                                      "file 1 a.bin", "progress 1 10 50 -3", "progress 5 10 50 -3",
                                      "progress 0 10 50 -3", "progress 0 10 50 -3",
                                      "journal 12 t1|t2", "journal 17 t1|t2", "journal 107 t1|t2",
                                      "journal 108 t1|t2", "journal 110 t1|t2", "journal 112 t1|t2",
                                      "journal 117 t1|t2", "journal 120 t1|t2", "task 5 done"}));

  bool several = false;
  EXPECT_EQ(listener_->AllowMultipleConnections(&several), oxa::kOk);
  EXPECT_TRUE(several);
}

// The date of the accepted primary index becomes the bases' only when the
// run ends well (installed or up to date), before the service core hears the
// outcome; a refusal, a failure or a partial installation leaves the installed
// date, and the date never goes back or to 0, unless it is well ahead of the
// clock and a release was installed.
TEST_F(UpdateListenerTest, IndexDateIsRecordedOnlyWhenTheRunEndsWell) {
  const int64_t kInstalled = 132537600000000000, kLater = 133000000000000000;
  int64_t reported = -1;
  // Copies the archive's date at the moment the outcome is heard, which proves the date is written
  // before OnUpdateFinished is called.
  struct DateEvents : RecordingEvents {
    int64_t* date;
    int64_t* reported;
    void OnUpdateFinished(int32_t outcome) override {
      *reported = *date;
      RecordingEvents::OnUpdateFinished(outcome);
    }
  } events;
  events.date = &date_;
  events.reported = &reported;
  listener_->SetEventsListener(&events);
  struct Case {
    int64_t heard;
    int32_t outcome;
    int64_t recorded;
  } cases[] = {{kLater, -3, kInstalled},
               {kLater, -5, kInstalled},
               {kLater, -6, kInstalled},
               {kLater, 2, kInstalled},
               {kLater, zemsdk::kUpdateNotAllInstalled, kInstalled},
               {0, 0, kInstalled},
               {kInstalled - 1, 0, kInstalled},
               {kInstalled, 1, kInstalled},
               {kLater, 0, kLater},
               {kLater + 1, 1, kLater + 1}};
  // Traced: outcomes 0 and 1 are the only ones that record, and only a heard date later than
  // kInstalled wins; heard 0, kInstalled - 1 and kInstalled itself all keep kInstalled.
  for (const Case& c : cases) {
    // Each case starts from kInstalled; OnIndexDate alone never changes the date, only the end of
    // the run does.
    date_ = kInstalled;
    reported = -1;
    EXPECT_EQ(listener_->OnIndexDate(c.heard, u16string_t(u"x")), oxa::kOk);
    EXPECT_EQ(date_, kInstalled) << c.heard << " " << c.outcome;
    EXPECT_EQ(End(c.outcome), oxa::kOk);
    EXPECT_EQ(date_, c.recorded) << c.heard << " " << c.outcome;
    EXPECT_EQ(reported, c.recorded) << c.heard << " " << c.outcome;
  }
  // A recorded date well ahead of the clock (2100) gives way to the release
  // installed now, and to nothing else.
  const int64_t kAhead = 157469184000000000;
  // With kAhead recorded, only outcome 0 replaces it, even with the earlier kLater; outcome 1
  // keeps kAhead, as do a failure and a heard date of 0.
  const Case ahead[] = {
      {kLater, 0, kLater}, {kLater, 1, kAhead}, {kLater, -3, kAhead}, {0, 0, kAhead}};
  for (const Case& c : ahead) {
    date_ = kAhead;
    EXPECT_EQ(listener_->OnIndexDate(c.heard, u16string_t(u"x")), oxa::kOk);
    EXPECT_EQ(End(c.outcome), oxa::kOk);
    EXPECT_EQ(date_, c.recorded) << c.heard << " " << c.outcome;
  }
  // Records that cannot be saved keep the installed date.
  date_ = kInstalled;
  // RegisterFiles now answers 6, so End(0) returns kErrUnspecifiedError and the date is not
  // written.
  archive_->failWith = 6;
  EXPECT_EQ(listener_->OnIndexDate(kLater, u16string_t(u"x")), oxa::kOk);
  EXPECT_EQ(End(0), oxa::kErrUnspecifiedError);
  EXPECT_EQ(date_, kInstalled);
}

TEST_F(UpdateListenerTest, FacesAndIds) {
  struct Case {
    oxa::iid_t iid;
    bool offered;
  } cases[] = {{0, true},           {0x997745FAu, true}, {0xDBDF932Bu, true}, {0x956BCFF0u, true},
               {0x00FBB8A1u, true}, {0x4C8DB859u, true}, {0x4E8E1431u, true}, {0xFA26C0FAu, true},
               {0x6F05423Eu, true}, {0xBA5FAFC2u, true}, {0x9F408A8Bu, true}, {0x9E8E23E9u, true},
               {0x8ED2BD54u, false}};
  // Each id is asked for through QueryInterface; all but the last are offered.
  for (const Case& c : cases) {
    oxa::intrusive_ptr<oxa::IObject> face;
    EXPECT_EQ(listener_->QueryInterface(c.iid, face.Ref()) == oxa::kOk, c.offered) << c.iid;
  }
  oxa::intrusive_ptr<updater::IVorkelnResultObserver> result;
  // Id 0 is answered with the result observer face itself, the same pointer End casts to.
  ASSERT_EQ(listener_->QueryInterface(0, result.Ref()), oxa::kOk);
  EXPECT_EQ(result.get(), static_cast<updater::IVorkelnResultObserver*>(listener_.get()));

  oxa::intrusive_ptr<oxa::Object<zemsdk::RecoveryListener, oxa::LocatorObjectFactory>> recovery;
  ASSERT_EQ(zemsdk::CreateRecoveryListener(locator_.get(), recovery), oxa::kOk);
  oxa::intrusive_ptr<oxa::IObject> face;
  // The recovery listener offers the state observer but not the error observer, and it only
  // collects the installed file names it is told about.
  EXPECT_EQ(recovery->QueryInterface(updater::IUpdateErrorObserver::kIid, face.Ref()),
            oxa::kErrInterfaceNotSupported);
  EXPECT_EQ(recovery->QueryInterface(updater::IUpdateStateObserver::kIid, face.Ref()), oxa::kOk);
  EXPECT_EQ(recovery->OnFileInstalled(u16string_t(u"b/one.dat"), true), oxa::kOk);
  EXPECT_EQ(recovery->OnDownloadStarted(u16string_t(u"ignored")), oxa::kOk);
  EXPECT_EQ(recovery->RestoredFiles(), std::vector<std::string>{"b/one.dat"});
}

TEST_F(UpdateListenerTest, InstalledComponentIsAppliedAndRecorded) {
  // one.dat is reported twice and index.xml once; only index.xml is left for the end of the run,
  // since the component below covers one.dat.
  ASSERT_EQ(Installed(u"/u/b/one.dat"), oxa::kOk);
  ASSERT_EQ(Installed(u"/u/b/index.xml"), oxa::kOk);
  ASSERT_EQ(Installed(u"/u/b/one.dat"), oxa::kOk);
  // The folder comes from the first file; "/" is not doubled.
  EXPECT_EQ(listener_->OnComponentInstalled(
                Component(u"SCRIPT", {File(u"/u/b/", u"one.dat"), File(u"/u/b", u"two.dat"),
                                      File(u"", u"x"), File(u"/u/only", u"")})),
            oxa::kOk);
  EXPECT_EQ(Script::calls, std::vector<std::string>{"installed /u/b/"});
  // Traced path joining: /u/b with two.dat gains a slash, an empty path leaves x alone and an
  // empty name leaves /u/only, all registered under an empty tag for SCRIPT.
  ASSERT_EQ(recorded_.size(), 1u);
  EXPECT_EQ(recorded_[0].first, "");
  EXPECT_EQ(recorded_[0].second,
            (std::vector<std::string>{"/u/b/one.dat", "/u/b/two.dat", "x", "/u/only"}));
  // The applier's success is reported as applied with result 0.
  EXPECT_EQ(events_.events, std::vector<std::string>{"applied SCRIPT 0"});

  // The tagged component's files carry its id; removal is not reported.
  EXPECT_EQ(listener_->OnComponentRemoved(Component(u"CDBMA", {File(u"/u/d", u"db")})), oxa::kOk);
  ASSERT_EQ(recorded_.size(), 2u);
  // The tagged component's path /u/d gains the slash before db.
  EXPECT_EQ(recorded_[1], (std::pair<std::string, std::vector<std::string>>{"CDBMA", {"/u/d/db"}}));
  EXPECT_EQ(events_.events.size(), 1u);

  // The run ends well: what is left (the index) is recorded as such.
  EXPECT_EQ(End(0), oxa::kOk);
  ASSERT_EQ(recorded_.size(), 3u);
  // The leftover index file is registered under the tag index when the run ends well, and finished
  // 0 is reported after that.
  EXPECT_EQ(recorded_[2],
            (std::pair<std::string, std::vector<std::string>>{"index", {"/u/b/index.xml"}}));
  EXPECT_EQ(events_.events.back(), "finished 0");
}

TEST_F(UpdateListenerTest, ComponentWithoutFoldersLivesInTheBasesFolder) {
  EXPECT_EQ(listener_->OnComponentInstalled(
                Component(u"SCRIPT", {File(u"", u"one.dat"), File(u"", u"two.dat")})),
            oxa::kOk);
  // With no path in any file, the applier gets the archive's bases folder and each name is joined
  // to it.
  EXPECT_EQ(Script::calls, std::vector<std::string>{"installed /u/bases/"});
  ASSERT_EQ(recorded_.size(), 1u);
  EXPECT_EQ(recorded_[0].second,
            (std::vector<std::string>{"/u/bases/one.dat", "/u/bases/two.dat"}));
}

TEST_F(UpdateListenerTest, ApplierFailures) {
  struct Case {
    oxa::result_t answer;
    oxa::result_t expected;
  } cases[] = {{oxa::kErrBasesCorrupted, oxa::kErrBasesCorrupted},
               {oxa::kErrOutOfSpace, oxa::kErrOutOfSpace},
               {oxa::kErrUnspecifiedError, oxa::kErrUnspecifiedError}};
  for (const Case& c : cases) {
    // Each applier code is returned as is from OnComponentInstalled.
    Script::answer = c.answer;
    EXPECT_EQ(listener_->OnComponentInstalled(Component(u"SCRIPT", {File(u"/f", u"a")})),
              c.expected);
  }
  EXPECT_TRUE(recorded_.empty());  // nothing applied, nothing recorded
  // An applier that ran out of space turns the final outcome into -102.
  EXPECT_EQ(End(0), oxa::kOk);
  EXPECT_EQ(events_.events.back(), "finished -102");

  // The archive's failure to record.
  Script::answer = oxa::kOk;
  archive_->failWith = 6;
  // Even with the applier answering kOk, a failed RegisterFiles makes the call return
  // kErrUnspecifiedError.
  EXPECT_EQ(listener_->OnComponentInstalled(Component(u"SCRIPT", {File(u"/f", u"a")})),
            oxa::kErrUnspecifiedError);
  EXPECT_EQ(listener_->OnComponentInstalled(Component(u"THROWS", {File(u"/f", u"a")})),
            oxa::kErrUnspecifiedError);
  // A component with no files has no folder to derive and is refused as an invalid argument.
  EXPECT_EQ(listener_->OnComponentInstalled(Component(u"SCRIPT", {})), oxa::kErrInvalidArgument);
}

TEST_F(UpdateListenerTest, ComponentsWithoutApplier) {
  Handler handler;
  // Neither an applier nor an extra component: refused, nothing reported.
  EXPECT_EQ(listener_->OnComponentInstalled(Component(u"OTHER", {File(u"/o", u"f")})),
            oxa::kErrUnspecifiedError);
  // Marked as an extra component, OTHER is routed to the external handler; with no handler set the
  // call answers kErrBasesCorrupted.
  listener_->SetExtraComponents({"OTHER"});
  EXPECT_EQ(listener_->OnComponentInstalled(Component(u"OTHER", {File(u"/o", u"f")})),
            oxa::kErrBasesCorrupted);  // no handler
  listener_->SetComponentHandler(&handler);
  EXPECT_EQ(listener_->OnComponentInstalled(Component(u"OTHER", {File(u"/o", u"f")})), oxa::kOk);
  EXPECT_EQ(listener_->OnComponentRemoved(Component(u"OTHER", {File(u"/o", u"f")})), oxa::kOk);
  // Any nonzero handler answer, here 3, is turned into kErrBasesCorrupted.
  handler.answer = 3;
  EXPECT_EQ(listener_->OnComponentInstalled(Component(u"OTHER", {File(u"/o", u"f")})),
            oxa::kErrBasesCorrupted);
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"OTHER /o 1", "OTHER /o 0", "OTHER /o 1"}));
  // Extra components bypass both the events listener and the archive.
  EXPECT_TRUE(events_.events.empty());
  EXPECT_TRUE(recorded_.empty());
}

TEST_F(UpdateListenerTest, OutcomesOfTheRun) {
  struct Case {
    int32_t outcome;
    bool recordsIndex;
    std::string reported;
  } cases[] = {{1, true, "finished 1"},
               {2, false, "finished 2"},
               {-5, false, "finished -5"},
               {zemsdk::kUpdateNotAllInstalled, false, "finished -11"}};
  for (const Case& c : cases) {
    recorded_.clear();
    // Each case installs the index file again and ends the run; of these four only outcome 1
    // registers it, while every outcome is reported as is, kUpdateNotAllInstalled as -11.
    ASSERT_EQ(Installed(u"/u/index.xml"), oxa::kOk);
    EXPECT_EQ(End(c.outcome), oxa::kOk) << c.outcome;
    EXPECT_EQ(!recorded_.empty(), c.recordsIndex) << c.outcome;
    EXPECT_EQ(events_.events.back(), c.reported);
  }
  // The archive's failure to record the index files is the answer.
  archive_->failWith = 6;
  // A failed RegisterFiles becomes End's answer, yet the outcome 0 is still reported to the events
  // listener.
  EXPECT_EQ(End(0), oxa::kErrUnspecifiedError);
  EXPECT_EQ(events_.events.back(), "finished 0");
}

// A cancel from another thread while the run asks (TSan): the cancel
// question turns false and the run ends with -101 whatever its outcome.
TEST_F(UpdateListenerTest, CancelFromAnotherThread) {
  EXPECT_TRUE(listener_->ShouldContinue());
  // Cancel runs concurrently with the ShouldContinue and OnProgress calls, so a thread sanitizer
  // run checks access to the cancel state for races.
  std::thread canceller([&] { listener_->Cancel(); });
  for (int i = 0; i < 100; ++i) {
    static_cast<void>(listener_->ShouldContinue());
    EXPECT_EQ(listener_->OnProgress({1, 0, i, 0}, u16string_t()), oxa::kOk);
  }
  canceller.join();
  EXPECT_FALSE(listener_->ShouldContinue());
  // After the cancel, End answers kErrOperationCancelled and reports -101 in place of the outcome
  // 0.
  EXPECT_EQ(End(0), oxa::kErrOperationCancelled);
  EXPECT_EQ(events_.events.back(), "finished -101");
}

TEST(UpdateListener, NeedsTheAppliersHolder) {
  fakes::FrameworkLocator locator;
  oxa::intrusive_ptr<oxa::Object<zemsdk::UpdateListener, oxa::LocatorObjectFactory>> listener;
  ASSERT_EQ(zemsdk::CreateUpdateListener(locator.get(), listener), oxa::kOk);
  // Without the appliers holder registered, FetchAppliersHolder throws a runtime_error whose
  // message quotes the failed lookup expression.
  try {
    listener->FetchAppliersHolder();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "oxa::GetInterface(GetServiceLocator(), m_appliersProvider.Ref())"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
