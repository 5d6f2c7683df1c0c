// The SDK manager object: its commands, the notifications it forwards (and
// those it drops), subscription and teardown, and over a real connection the
// start-up notification ahead of the subscription's reply, a scan's
// notifications as the GUI decodes them and a journal row larger than a
// message arriving cut.
#include "service/ipc/sdk_manager_dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/journal/extended_info.h"
#include "dispatcher_test_support.h"
#include "fakes/fake_sdk_manager.h"
#include "fakes/framework_services.h"
#include "fakes/temp_dir.h"
#include "service/ipc/records.h"

namespace sdk_manager_dispatcher_test {
namespace {

using namespace service;
using namespace service_testing;
using Log = RecordingObject::Log;

Fill Object(const std::shared_ptr<Log>& log) {
  return [log](IObjectArray& a) { a.AddObject(std::make_unique<RecordingObject>(log)); };
}
Fill JournalList(const std::shared_ptr<Log>& log) {
  return [log](IObjectArray& a) {
    auto list = zemsdk::ipc::CreateObjectArray();
    if (log) list->AddObject(std::make_unique<RecordingObject>(log));
    a.AddVector(std::move(list));
  };
}

zemsdk::journal::Event Event(uint32_t type, const std::string& info) {
  zemsdk::journal::Event event;
  event.type = static_cast<app::journal::event_type::Enum>(type);
  event.start = 7;
  event.initiator = 1;
  event.isSuccess = true;
  event.extendedInfo.append(reinterpret_cast<const unsigned char*>(info.data()),
                            static_cast<uint32_t>(info.size()));
  return event;
}

class SdkManagerObjectTest : public ::testing::Test {
 protected:
  std::string Do(int32_t index, const Fill& fill = {}) { return RunCommand(*object_, index, fill); }
  std::shared_ptr<fakes::FakeSdkManager> manager_ = std::make_shared<fakes::FakeSdkManager>();
  std::unique_ptr<SdkManagerDispatcher> object_ = std::make_unique<SdkManagerDispatcher>(manager_);
};

TEST_F(SdkManagerObjectTest, ForwardsStatusNotificationsAsLaidOut) {
  auto log = std::make_shared<Log>();
  EXPECT_EQ("none", Do(0, Object(log)));
  ASSERT_EQ(1u, manager_->StatusObserverCount());
  ISdkManager::ScanReport report{1, 5, 3, 2, 1, {"/d"}, true};
  ISdkManager::ThreatInfo threat;
  threat.fileName = "/f";
  threat.errorCode = 4;
  threat.initiator = 1;
  threat.detect.virusName = "V";
  manager_->Notify([&](ISdkManager::IStatusObserver* o) {
    o->OnScanStarted(AppTaskInfo::User);
    o->OnScanProgress(100);
    o->OnScanFinished(report);
    o->OnThreatProcessed(threat);
    o->OnThreatDetected(threat);  // dropped
    o->OnUpdateStarted(AppTaskInfo::Schedule, 1, "http://m");
    o->OnUpdateFinished({2, -5, 99});
    o->OnUpdateProgress(42);
    o->OnTaskDelayed("Scan", 3, 15);
    o->OnStayOfflineReminder();  // dropped
  });
  const std::vector<std::string> expected = {
      "i:1,i:1",
      "i:4,i:100",
      "i:2,i:1,l:5,i:3,i:2,i:1,i:1," + S("/d") + ",b:1,i:0",  // no kept files
      "i:3,i:0," + S("/f") + ",i:0," + S("") + ",b:0,l:0,i:4,i:1," + S("V") + "," + S("") +
          ",i:0,i:0,i:0",
      "i:5,i:2,i:1," + S("http://m"),
      "i:6,i:2,i:-5,l:99",
      "i:7,i:42",
      "i:8," + S("Scan") + ",i:3,i:15",
  };
  EXPECT_EQ(expected, log->Posts());
}

TEST_F(SdkManagerObjectTest, SubscribingTwiceReplacesTheHandle) {
  auto first = std::make_shared<Log>(), second = std::make_shared<Log>();
  ISdkManager::InitResult init;
  init.sdk.code = 9;
  manager_->FinishStartUp(init);
  Do(0, Object(first));
  Do(0, Object(second));
  EXPECT_EQ(1, first->destroyed);
  EXPECT_EQ(1u, manager_->StatusObserverCount());
  // Each subscription after start-up got the start-up result at once.
  ASSERT_EQ(1u, first->Posts().size());
  EXPECT_EQ(0u, first->Posts()[0].find("i:0,b:1,i:9,"));
  manager_->Notify([](ISdkManager::IStatusObserver* o) { o->OnUpdateProgress(1); });
  EXPECT_EQ(1u, first->Posts().size());
  EXPECT_EQ(2u, second->Posts().size());
  Do(1);
  EXPECT_EQ(0u, manager_->StatusObserverCount());
  EXPECT_EQ(1, second->destroyed);
  object_->OnUpdateProgress(2);  // a pass that began before: dropped
  EXPECT_EQ(2u, second->Posts().size());
  // No object in the request: nothing registered.
  Do(0);
  EXPECT_EQ(0u, manager_->StatusObserverCount());
}

TEST_F(SdkManagerObjectTest, JournalObserverForwardingAndTeardown) {
  auto log = std::make_shared<Log>();
  object_->OnRowsCount(1);  // no handle: no traffic
  Do(2, JournalList(log));
  EXPECT_TRUE(manager_->IsJournalObserver(object_.get()));
  object_->OnNewEvent(Event(2, "{}"));
  object_->OnEventsFetched({}, 4);
  object_->OnEventsFetched({Event(8, ""), Event(3, "x")}, 10);
  object_->OnRowsCount(~uint64_t{0});
  object_->OnLastEvent(Event(0, ""));
  const std::vector<std::string> expected = {
      "i:0,i:2,l:7,i:1,b:1,a:7b7d",
      "i:1,l:4,l:0",
      "i:1,l:10,l:2,i:8,l:7,i:1,b:1,a:,i:3,l:7,i:1,b:1,a:78",
      "i:2,l:-1",
      "i:3,i:0,l:7,i:1,b:1,a:",
  };
  EXPECT_EQ(expected, log->Posts());
  // An empty list clears the registration and the handle.
  Do(2, JournalList(nullptr));
  EXPECT_EQ(0u, manager_->JournalObserverCount());
  EXPECT_EQ(1, log->destroyed);
  object_->OnRowsCount(3);
  EXPECT_EQ(expected.size(), log->Posts().size());

  // Teardown ends this object's registrations, and only its own.
  Do(0, Object(std::make_shared<Log>()));
  Do(2, JournalList(std::make_shared<Log>()));
  SdkManagerDispatcher other(manager_);
  RunCommand(other, 2, JournalList(std::make_shared<Log>()));
  EXPECT_EQ(2u, manager_->JournalObserverCount());  // each client keeps its own
  object_.reset();
  EXPECT_EQ(0u, manager_->StatusObserverCount());
  EXPECT_EQ(1u, manager_->JournalObserverCount());
  EXPECT_TRUE(manager_->IsJournalObserver(&other));
}

TEST_F(SdkManagerObjectTest, CommandsReachTheManager) {
  manager_->taskPending = true;
  manager_->state = ISdkManager::SdkState::Scanning;
  manager_->lastScanReport = {2, 11, 1, 1, 0, {}, false};
  EXPECT_EQ("b:1", Do(3, [](IObjectArray& a) { a.AddInt32(1); }));
  EXPECT_EQ("b:1", Do(3));  // no element: task type 0
  EXPECT_EQ("none", Do(4, [](IObjectArray& a) { a.AddInt32(2); }));
  EXPECT_EQ("none", Do(5));
  EXPECT_EQ("i:2,l:11,i:1,i:1,i:0,i:0,b:0,i:0", Do(6));  // no kept files
  EXPECT_EQ("none", Do(7, [](IObjectArray& a) { a.AddInt32(1); }));
  EXPECT_EQ("none", Do(8));
  EXPECT_EQ("i:4", Do(9));
  const std::vector<std::string> expected = {"IsTaskPending 1",      "IsTaskPending 0",
                                             "StartScan 2 [/] null", "StopScan",
                                             "StartUpdate 1 null",   "StopUpdate"};
  EXPECT_EQ(expected, manager_->Calls());
  EXPECT_EQ("no entry", Do(10));
  EXPECT_EQ("no entry", Do(-1));
  const uint32_t flags[] = {13, 13, 13, 9, 4, 4, 1, 4, 4, 1};
  for (int32_t k = 0; k < 10; ++k) EXPECT_EQ(flags[k], object_->GetEntry(k)->flags) << k;
}

// Subscription changes on one thread while notifications are forwarded on
// others (TSan checks the handle's guard).
TEST_F(SdkManagerObjectTest, HandleReplacementOverlapsForwarding) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> notifiers;
  for (int t = 0; t < 3; ++t) {
    notifiers.emplace_back([&] {
      while (!stop) {
        object_->OnScanProgress(5);
        object_->OnRowsCount(1);
      }
    });
  }
  for (int k = 0; k < 300; ++k) {
    auto log = std::make_shared<Log>();
    Do(0, Object(log));
    Do(2, JournalList(log));
    Do(k % 2 ? 1 : 0, Object(log));
    Do(2, JournalList(nullptr));
  }
  stop = true;
  for (auto& t : notifiers) t.join();
}

// A GUI's observer object on the far side of a real connection.
class GuiObserver final : public zemsdk::ipc::IDispatcher {
 public:
  GuiObserver(oxa::IServiceLocator* locator, std::shared_ptr<Log> log)
      : IDispatcher(locator), log_(std::move(log)) {
    entry_.handler = [this](const IObjectArray& args) {
      std::lock_guard<std::mutex> lock(log_->mutex);
      log_->posts.push_back(zemsdk::ipc::testing_support::Render(args));
      if (args.GetInt32(0) == 2) {  // a scan report: decode it as the GUI does
        ISdkManager::ScanReport report;
        UnpackScanReport(args, 1, report);
        decoded = report;
      }
      return std::unique_ptr<IObjectArray>();
    };
    entry_.flags = zemsdk::ipc::kInline;
  }
  const zemsdk::ipc::MethodEntry* GetEntry(int32_t) const override { return &entry_; }
  ISdkManager::ScanReport decoded;

 private:
  std::shared_ptr<Log> log_;
  zemsdk::ipc::MethodEntry entry_;
};

// The SDK manager object served over a real connection to a GUI's client.
class SdkManagerObjectConnection : public ::testing::Test {
 protected:
  // The GUI connected, the object bound as "Sdk".
  void Connect() {
    using namespace zemsdk::ipc::testing_support;
    std::vector<std::unique_ptr<zemsdk::ipc::IDispatcherFactory>> factories;
    factories.push_back(std::make_unique<LambdaFactory>(
        "Sdk", [manager = manager_] { return std::make_unique<SdkManagerDispatcher>(manager); }));
    host_ = std::make_unique<ServerHost>(dir_ / "s", std::move(factories));
    gui_ = std::make_unique<ClientHost>(dir_ / "s", host_->tokens->Issue());
    ASSERT_TRUE(gui_->Start());
    sdk_ = gui_->client->BindRoot("Sdk");
    ASSERT_NE(sdk_, nullptr);
  }

  fakes::TempDir dir_;
  fakes::FrameworkLocator locator_;
  std::shared_ptr<fakes::FakeSdkManager> manager_ = std::make_shared<fakes::FakeSdkManager>(locator_.get());
  std::unique_ptr<zemsdk::ipc::testing_support::ServerHost> host_;
  std::unique_ptr<zemsdk::ipc::testing_support::ClientHost> gui_;
  std::unique_ptr<zemsdk::ipc::IObject> sdk_;
};

TEST_F(SdkManagerObjectConnection, StartUpResultPrecedesTheReplyAndScansDecode) {
  using namespace zemsdk::ipc;
  using namespace zemsdk::ipc::testing_support;
  ISdkManager::InitResult init;
  init.antivirus = {-1, "no bases", "x"};
  manager_->FinishStartUp(init);
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto& gui = *gui_;
  auto& sdk = sdk_;
  auto& manager = manager_;
  auto log = std::make_shared<Log>();
  auto observer = std::make_unique<GuiObserver>(locator_.get(), log);
  GuiObserver* observerView = observer.get();
  auto subscribe = MakeObjectArray(0);
  subscribe->AddObject(gui.client->CreateLocalObject(std::move(observer)));
  auto reply = sdk->CallChecked(std::move(subscribe));
  ASSERT_NE(reply, nullptr);
  // Delivered (and handled on the receive thread) before the reply.
  const std::vector<std::string> first = log->Posts();
  ASSERT_EQ(1u, first.size());
  EXPECT_EQ("i:0,b:1,i:0," + S("") + "," + S("") + ",i:-1," + S("no bases") + "," + S("x") +
                ",i:0," + S("") + "," + S(""),
            first[0]);
  // A scan started by a post, its notifications as the GUI decodes them.
  auto start = MakeObjectArray(4);
  start->AddInt32(AppTaskInfo::User);
  EXPECT_TRUE(sdk->Post(std::move(start)));
  ASSERT_TRUE(manager->WaitFor("StartScan 1 [/] null"));
  const ISdkManager::ScanReport sent{1, 132, 10, 9, 1, {"/a", "/b"}, true};
  manager->Notify([&](ISdkManager::IStatusObserver* o) {
    o->OnScanStarted(AppTaskInfo::User);
    o->OnScanProgress(50);
    o->OnScanFinished(sent);
  });
  // A call after the posts returns once they were handled.
  reply = sdk->CallChecked(MakeObjectArray(9));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ("i:3", Render(*reply));
  const std::vector<std::string> all = log->Posts();
  ASSERT_EQ(4u, all.size());
  EXPECT_EQ("i:1,i:1", all[1]);
  EXPECT_EQ("i:4,i:50", all[2]);
  std::lock_guard<std::mutex> lock(log->mutex);
  EXPECT_EQ(sent.startTime, observerView->decoded.startTime);
  EXPECT_EQ(sent.deletedFiles, observerView->decoded.deletedFiles);
  EXPECT_EQ(sent.threatsFound, observerView->decoded.threatsFound);
  EXPECT_TRUE(observerView->decoded.success);
}

// A scan's report larger than one message (1,600 deletions in 4,000-byte
// paths) reaches the GUI cut, as the scan's end and as the last report asked
// for: its lists from the first path while they fit, what they leave out
// counted, every other field whole.
TEST_F(SdkManagerObjectConnection, AScanReportNoMessageCarriesArrivesCut) {
  using namespace zemsdk::ipc;
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto log = std::make_shared<Log>();
  auto observer = std::make_unique<GuiObserver>(locator_.get(), log);
  GuiObserver* gui = observer.get();
  auto subscribe = MakeObjectArray(0);
  subscribe->AddObject(gui_->client->CreateLocalObject(std::move(observer)));
  ASSERT_NE(sdk_->CallChecked(std::move(subscribe)), nullptr);

  ISdkManager::ScanReport sent{1, 132, 3000, 2900, 1603, {}, false};
  for (int i = 0; i < 1600; ++i) {
    sent.deletedFiles.push_back("/home/user/" + std::to_string(i) + "/" + std::string(3980, 'd'));
  }
  sent.keptFiles = {"/media/sdcard/a.exe", "/media/sdcard/b.exe", "/media/sdcard/c.exe"};
  manager_->lastScanReport = sent;
  manager_->Notify([&](ISdkManager::IStatusObserver* o) { o->OnScanFinished(sent); });
  auto reply = sdk_->CallChecked(MakeObjectArray(6));  // the last report
  ASSERT_NE(reply, nullptr);
  ISdkManager::ScanReport asked;
  UnpackScanReport(*reply, 0, asked);
  std::lock_guard<std::mutex> lock(log->mutex);
  for (const ISdkManager::ScanReport* got : {&gui->decoded, &asked}) {
    SCOPED_TRACE(got == &asked ? "asked" : "told");
    EXPECT_EQ(sent.startTime, got->startTime);
    EXPECT_EQ(sent.filesScanned, got->filesScanned);
    EXPECT_EQ(sent.threatsFound, got->threatsFound);
    EXPECT_FALSE(got->success);
    // As many paths as the room takes: one is about 4,000 bytes.
    EXPECT_GT(got->deletedFiles.size(), (kJournalEventRoom - 0x10000) / 4000);
    ASSERT_LT(got->deletedFiles.size(), sent.deletedFiles.size());
    EXPECT_TRUE(
        std::equal(got->deletedFiles.begin(), got->deletedFiles.end(), sent.deletedFiles.begin()));
    EXPECT_EQ(sent.deletedFiles.size(), got->deletedFiles.size() + got->deletedFilesLeftOut);
    EXPECT_EQ(sent.keptFiles.size(), got->keptFiles.size() + got->keptFilesLeftOut);
  }
}

// A GUI's journal observer on the far side of a real connection: each post's
// command, position and events, decoded as the GUI does.
class GuiJournalObserver final : public zemsdk::ipc::IDispatcher {
 public:
  struct Post {
    int32_t command = -1;
    int64_t position = 0;
    std::vector<zemsdk::journal::Event> events;
  };
  explicit GuiJournalObserver(oxa::IServiceLocator* locator) : IDispatcher(locator) {
    entry_.handler = [this](const IObjectArray& args) {
      Post post;
      post.command = args.GetInt32(0);
      uint32_t at = 1;
      int64_t count = 1;
      if (post.command == 1) {
        post.position = args.GetInt64(1);
        count = args.GetInt64(2);
        at = 3;
      }
      for (int64_t k = 0; k < count && at < args.GetCount(); ++k) {
        zemsdk::journal::Event event;
        at = UnpackJournalEvent(args, at, event);
        post.events.push_back(std::move(event));
      }
      std::lock_guard<std::mutex> lock(mutex_);
      posts_.push_back(std::move(post));
      return std::unique_ptr<IObjectArray>();
    };
    entry_.flags = zemsdk::ipc::kInline;
  }
  const zemsdk::ipc::MethodEntry* GetEntry(int32_t) const override { return &entry_; }
  std::vector<Post> Posts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return posts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Post> posts_;
  zemsdk::ipc::MethodEntry entry_;
};

// A row larger than one message (a scan of 6 MiB, its list of deleted files
// in 4,000-byte paths) reaches the GUI on a page, as a new row's notice and
// as the last event asked for: cut to its room, its deleted files listed
// from the first and the rest counted, every other field whole. A row of
// another kind that large comes without its details. Never as a read that
// failed, and the next page as it is.
TEST_F(SdkManagerObjectConnection, ARowNoMessageCarriesArrivesCut) {
  using namespace zemsdk::ipc;
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto observer = std::make_unique<GuiJournalObserver>(locator_.get());
  GuiJournalObserver* gui = observer.get();
  auto subscribe = MakeObjectArray(2);
  auto list = CreateObjectArray();
  list->AddObject(gui_->client->CreateLocalObject(std::move(observer)));
  subscribe->AddVector(std::move(list));
  ASSERT_NE(sdk_->CallChecked(std::move(subscribe)), nullptr);
  ISdkManager::IJournalEventsObserver* journal = manager_->JournalObserver();
  ASSERT_NE(journal, nullptr);

  app::journal::ScanReportEvent report;
  report.reportTimestamp = 133000000000000000ull;
  report.filesScanned = 2000;
  report.threatsFound = 1203;
  for (int i = 0; i < 1200; ++i) {
    report.deletedFiles.push_back("/home/user/" + std::to_string(i) + "/" + std::string(3980, 'd'));
  }
  report.keptFiles = {"/media/sdcard/a.exe", "/media/sdcard/b.exe", "/media/sdcard/c.exe"};
  zemsdk::journal::Event big;
  big.type = static_cast<app::journal::event_type::Enum>(2);
  big.start = 133000000000000000ull;
  big.initiator = 1;
  big.isSuccess = false;
  big.extendedInfo = app::journal::SerializeScanReportExtendedInfo(report);
  ASSERT_GT(big.extendedInfo.size(), 6u << 20);
  journal->OnEventsFetched({big}, 40);
  journal->OnNewEvent(big);
  journal->OnLastEvent(big);
  journal->OnEventsFetched({Event(8, std::string(6 << 20, 'x'))}, 41);
  journal->OnEventsFetched({Event(2, "{}")}, 42);
  // A call after the posts returns once they were handled.
  ASSERT_NE(sdk_->CallChecked(MakeObjectArray(9)), nullptr);

  const std::vector<GuiJournalObserver::Post> posts = gui->Posts();
  ASSERT_EQ(5u, posts.size());
  const int32_t commands[] = {1, 0, 3, 1, 1};
  const int64_t positions[] = {40, 0, 0, 41, 42};
  for (size_t k = 0; k < posts.size(); ++k) {
    EXPECT_EQ(commands[k], posts[k].command) << k;
    EXPECT_EQ(positions[k], posts[k].position) << k;
    ASSERT_EQ(1u, posts[k].events.size()) << k;
  }
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const zemsdk::journal::Event& event = posts[k].events[0];
    EXPECT_EQ(big.type, event.type);
    EXPECT_EQ(big.start, event.start);
    EXPECT_EQ(big.initiator, event.initiator);
    EXPECT_EQ(big.isSuccess, event.isSuccess);
    EXPECT_LE(event.extendedInfo.size(), kJournalEventRoom);
    const auto cut = app::journal::ParseScanReportExtendedInfo(event.extendedInfo);
    EXPECT_EQ(report.filesScanned, cut.filesScanned);
    EXPECT_EQ(report.threatsFound, cut.threatsFound);
    EXPECT_EQ(report.reportTimestamp, cut.reportTimestamp);
    // As many paths as the room takes: a path's line is about 5,330 bytes.
    EXPECT_GT(cut.deletedFiles.size(), (kJournalEventRoom - 0x10000) / 5400);
    ASSERT_LT(cut.deletedFiles.size(), report.deletedFiles.size());
    EXPECT_TRUE(
        std::equal(cut.deletedFiles.begin(), cut.deletedFiles.end(), report.deletedFiles.begin()));
    EXPECT_EQ(report.deletedFiles.size(), cut.deletedFiles.size() + cut.deletedFilesLeftOut);
    EXPECT_EQ(report.keptFiles, cut.keptFiles);
    EXPECT_EQ(0u, cut.keptFilesLeftOut);
  }
  EXPECT_EQ(0u, posts[3].events[0].extendedInfo.size());
  EXPECT_EQ(8u, static_cast<uint32_t>(posts[3].events[0].type));
  EXPECT_EQ("{}", std::string(posts[4].events[0].extendedInfo.begin(),
                              posts[4].events[0].extendedInfo.end()));
}

}  // namespace
}  // namespace sdk_manager_dispatcher_test
