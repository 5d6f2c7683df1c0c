// The shell's served object and its root: the answers of the command table
// (canned lines, scaled answers, initiator codes), errors when the SDK did
// not start, the forwarding of notifications to the shell's observer, and
// the root over a real connection, driven by the raw-protocol client too.
#include "service/ipc/vorkeln_sdk_manager_dispatcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "dispatcher_test_support.h"
#include "fakes/shell_command.h"
#include "fakes/test_tree.h"
#include "service/ipc/records.h"
#include "service/ipc/vorkeln_api.h"
#include "shell_test_support.h"
#include "test_paths.h"

namespace {

using namespace service;
using namespace service_testing;
using namespace zemsdk::ipc;
using namespace zemsdk::ipc::testing_support;
using Log = RecordingObject::Log;

// Renders the expected reply for a status code followed by a nested vector of strings, in the same
// text form RunCommand gives back: Lines(0, {"a", "b"}) yields "i:0,V[" + S("a") + "," + S("b") +
// "]", and an empty list yields "i:0,V[]".
std::string Lines(int32_t code, const std::vector<std::string>& lines) {
  std::string text = "i:" + std::to_string(code) + ",V[";
  for (size_t k = 0; k < lines.size(); ++k) text += (k ? "," : "") + S(lines[k]);
  return text + "]";
}

// Fill builders add a command's arguments to the request array, so that each case below lists its
// arguments in one expression.
Fill Int(int32_t value) {
  return [value](IObjectArray& a) { a.AddInt32(value); };
}
Fill Text(const std::string& value) {
  return [value](IObjectArray& a) { a.AddString(value); };
}
// Adds the initiator as an int32 and the scan roots as one nested vector of strings, which matches
// the "iV" signature of entry 6.
Fill Scan(int32_t initiator, std::vector<std::string> roots) {
  return [=](IObjectArray& a) {
    a.AddInt32(initiator);
    auto nested = CreateObjectArray();
    for (const auto& root : roots) nested->AddString(root);
    a.AddVector(std::move(nested));
  };
}

using VorkelnDispatcherTest = shell_testing::ShellFixture;

// Runs each entry of the command table directly, with no connection, after start-up. Each case
// checks the entry's signature, its flags and its rendered reply.
TEST_F(VorkelnDispatcherTest, CommandTableAnswers) {
  auto facade = MakeFacade();
  StartUp();
  VorkelnSdkManagerDispatcher dispatcher(facade);
  // Canned results of the fake. Case 16 expects verifyResult (-21) as its reply, and case 17
  // expects verificationCode (4) as its status, with verificationText as its last line.
  manager_->verifyResult = -21;
  manager_->verificationCode = 4;
  manager_->verificationText = "qsv ok";
  // These lists are the expected reply lines of entries 2, 3 and 10.
  const std::vector<std::string> components = {"1.3.0.33", "WUBAUR", "QSVCRL", "Updater"};
  const std::vector<std::string> product = {
      "Full product name: Tessaline for Vovuru 1.3.0.33",
      "Product version: 1.3.0.33",
      "Patch letter: ",
      "App: VYLAUR 1.3.0.33",
      "Arch: [arm]",
      "SysArch: [arm]",
      "OS: Vovuru",
      "Lang: [ru-ru]",
      "ComponentID: WUBAUR, QSVCRL, Updater",
      "Target: 7"};
  const std::vector<std::string> bases = {
      "Status: bases found", "Latest update: 2019-12-24 15:29:37", "Bases size: 100500",
      "Bases records: 100501", "Bases number of threats: 100502"};
  struct Case {
    int32_t index;
    const char* signature;
    uint32_t flags;
    Fill args;
    std::string reply;
  };
  // Entry 6 answers 254 for initiators 0 and 2 and 0 for initiator 1. Entry 7 scales its argument
  // by 100505: 3 gives 301515 and -1 gives -100505.
  const std::vector<Case> cases = {
      {2, "", 1, {}, Lines(0, components)},
      {3, "", 1, {}, Lines(0, product)},
      {4, "i", 1, Int(77), "i:0"},
      {5, "S", 1, Text("http://127.0.0.1/u"), "i:0"},
      {6, "iV", 1, Scan(0, {"/os"}), "i:254"},
      {6, "iV", 1, Scan(2, {"/sched"}), "i:254"},
      {6, "iV", 1, Scan(1, {"/a", "/b"}), "i:0"},
      {7, "i", 1, Int(3), "i:301515"},
      {7, "i", 1, Int(-1), "i:-100505"},
      {8, "i", 1, Int(2), "i:201012"},
      {9, "i", 1, Int(5), "i:0"},
      {10, "i", 1, Int(0), Lines(0, bases)},
      {11, "i", 1, Int(30000), "i:-1279667296"},  // the 32-bit product wraps
      {12, "", 4, {}, "none"},
      {13, "", 4, {}, "none"},
      {14, "S", 4, Text(dir_.path() + "/made"), "none"},
      {15, "", 4, {}, "none"},
      {16, "S", 1, Text("/f.apk"), "i:-21"},
      {17, "b", 1, [](IObjectArray& a) { a.AddBool(true); },
       Lines(4, {"Status: verify QSV results", "qsv ok"})},
  };
  // The cases are checked in order against one dispatcher, so the calls they make pile up in
  // manager_->Calls() for the checks further down.
  for (const Case& c : cases) {
    const MethodEntry* entry = dispatcher.GetEntry(c.index);
    ASSERT_NE(entry, nullptr) << c.index;
    EXPECT_STREQ(c.signature, entry->signature) << c.index;
    EXPECT_EQ(c.flags, entry->flags) << c.index;
    EXPECT_EQ(c.reply, RunCommand(dispatcher, c.index, c.args)) << c.index;
  }
  // Entries 0 and 1 are the subscribe and unsubscribe commands, so they are not in the table
  // above; only their flags are checked here.
  EXPECT_EQ(13u, dispatcher.GetEntry(0)->flags);
  EXPECT_EQ(13u, dispatcher.GetEntry(1)->flags);
  EXPECT_EQ("no entry", RunCommand(dispatcher, 18));
  EXPECT_EQ("no entry", RunCommand(dispatcher, -1));

  const auto calls = manager_->Calls();
  // The fake records how each call arrived: a scan carries its roots and "observer", and an update
  // carries "listener".
  for (const char* expected : {"StartUpdate 1 listener", "StartScan 1 [/a /b] observer", "StopScan",
                               "StopUpdate", "VerifyFileSignature /f.apk",
                               "GetVerificationResult 1"})
    EXPECT_NE(std::find(calls.begin(), calls.end(), expected), calls.end()) << expected;
  // The scans started with initiators 0 and 2 were answered without reaching the manager.
  for (const auto& call : calls) EXPECT_EQ(std::string::npos, call.find("/sched")) << call;
  // Entry 14 created the directory named by its argument.
  EXPECT_EQ(0, ::access((dir_.path() + "/made").c_str(), F_OK));
}

// No StartUp() is called here, so the facade waits only 20 ms for the SDK. Every command that
// needs the SDK then answers kSdkNotReady, in the shape that command normally uses.
TEST_F(VorkelnDispatcherTest, CommandsNeedingTheSdkAnswerAnErrorWhenItDidNotStart) {
  auto facade = MakeFacade(std::chrono::milliseconds(20));
  VorkelnSdkManagerDispatcher dispatcher(facade);
  const int32_t e = VorkelnSdkManagerDispatcher::kSdkNotReady;
  const std::string late = "Error: The SDK has not started in time";
  EXPECT_EQ(Lines(e, {late}), RunCommand(dispatcher, 2));
  EXPECT_EQ(Lines(e, {late}), RunCommand(dispatcher, 3));
  EXPECT_EQ("i:" + std::to_string(e), RunCommand(dispatcher, 5, Text("x")));
  EXPECT_EQ("i:" + std::to_string(e), RunCommand(dispatcher, 6, Scan(1, {"/a"})));
  EXPECT_EQ("i:" + std::to_string(e), RunCommand(dispatcher, 16, Text("/f")));
  EXPECT_EQ(Lines(e, {"Status: verify QSV results", late}),
            RunCommand(dispatcher, 17, [](IObjectArray& a) { a.AddBool(false); }));
  // What needs no SDK still answers.
  EXPECT_EQ("i:301515", RunCommand(dispatcher, 7, Int(3)));
  EXPECT_EQ("i:254", RunCommand(dispatcher, 6, Scan(2, {"/a"})));
  // None of the refused commands reached the manager as a Start or Verif call.
  for (const auto& call : manager_->Calls()) {
    EXPECT_NE(0u, call.rfind("Start", 0)) << call;
    EXPECT_NE(0u, call.rfind("Verif", 0)) << call;
  }
}

// A handler that throws answers its command's failure, never an empty reply.
TEST_F(VorkelnDispatcherTest, FailingCommandsAnswerTheirError) {
  auto facade = MakeFacade();
  StartUp();
  VorkelnSdkManagerDispatcher dispatcher(facade);
  // With verifyThrows set, the fake throws from the verification call. Clearing it on the next
  // line shows that the dispatcher still works after a failure.
  manager_->verifyThrows = "no signature handler";
  const int32_t e = VorkelnSdkManagerDispatcher::kCommandFailed;
  EXPECT_EQ("i:" + std::to_string(e), RunCommand(dispatcher, 16, Text("/f")));
  EXPECT_EQ(Lines(e, {"Status: verify QSV results", "Error: no signature handler"}),
            RunCommand(dispatcher, 17, [](IObjectArray& a) { a.AddBool(true); }));
  manager_->verifyThrows.clear();
  EXPECT_EQ("i:0", RunCommand(dispatcher, 16, Text("/f")));
}

// Only a subscribed handle receives posts. The first post is the init result, sent because
// start-up has already happened.
TEST_F(VorkelnDispatcherTest, NotificationsAreForwardedBetweenSubscribeAndUnsubscribe) {
  auto facade = MakeFacade();
  StartUp();
  auto dispatcher = std::make_unique<VorkelnSdkManagerDispatcher>(facade);
  auto log = std::make_shared<Log>();
  EXPECT_EQ("none", RunCommand(*dispatcher, 0, [&](IObjectArray& a) {
              a.AddObject(std::make_unique<RecordingObject>(log));
            }));
  EXPECT_EQ(1u, manager_->StatusObserverCount());

  ISdkManager::InitResult init;
  auto expectInit = CreateObjectArray();
  expectInit->AddInt32(0);
  PackInitResult(init, *expectInit);
  ISdkManager::ScanReport report;
  report.threatsFound = 2;
  auto expectReport = CreateObjectArray();
  expectReport->AddInt32(3);
  PackScanReport(report, *expectReport);

  // OnThreatDetected, OnTaskDelayed and OnStayOfflineReminder produce no posts, so only 6 of the
  // 13 expected posts come from the manager. The other 7 come from the facade callbacks below.
  manager_->Notify([&](ISdkManager::IStatusObserver* o) {
    o->OnScanStarted(AppTaskInfo::User);
    o->OnScanProgress(40);
    o->OnScanFinished(report);
    o->OnThreatDetected({});
    o->OnUpdateStarted(AppTaskInfo::Schedule, 1, "http://u");
    o->OnUpdateProgress(70);
    o->OnTaskDelayed("scan", 1, 10);
    o->OnStayOfflineReminder();
  });
  scanner::ScanEvent event;
  event.kind = scanner::ObjectDone;
  event.result = 3;
  event.objectName = "a.zip//eicar";
  event.isArchive = true;
  event.errorCode = 0;
  event.detect.virusName = "EICAR";
  facade->OnScanEvent(event);
  // progress is built here but sent after OnUpdateFinished, so the update-finished post (posts[7])
  // comes before the progress post (posts[8]).
  zemsdk::UpdateProgress progress{2, -1, 55, 7};
  facade->OnUpdateFinished(1);
  facade->OnProgress(progress);
  facade->OnSourceSelected("src", true);
  facade->OnFileEvent(6, "f");
  facade->OnJournalEvent(-2, "t1", "t2");
  facade->OnTaskResult(-3, "ignored");
  // OnNetworkError produces no post, and neither does the text passed to OnTaskResult.
  facade->OnNetworkError("not forwarded", 1);

  const std::vector<std::string> posts = log->Posts();
  ASSERT_EQ(13u, posts.size());
  EXPECT_EQ(Render(*expectInit), posts[0]);  // subscribing after start-up
  EXPECT_EQ("i:1,i:1", posts[1]);
  EXPECT_EQ("i:5,i:40", posts[2]);
  EXPECT_EQ(Render(*expectReport), posts[3]);
  EXPECT_EQ("i:6,i:2,i:1," + S("http://u"), posts[4]);
  EXPECT_EQ("i:8,i:70", posts[5]);
  // The scanner event: index, the calling thread's kernel id, then the event.
  const std::string tid = "i:" + std::to_string(static_cast<int32_t>(::gettid()));
  EXPECT_EQ("i:2," + tid + ",i:" + std::to_string(scanner::ObjectDone) + ",i:3," +
                S("a.zip//eicar") + ",b:1,i:0," + S("EICAR"),
            posts[6]);
  EXPECT_EQ("i:9,i:1", posts[7]);
  // The -1 field arrives as l:4294967295, that is, as an unsigned 32-bit value widened to 64 bits.
  // The -2 and -3 below likewise become 4294967294 and 4294967293.
  EXPECT_EQ("i:10,i:2,l:4294967295,l:55,l:7", posts[8]);
  EXPECT_EQ("i:11," + S("src") + ",b:1", posts[9]);
  EXPECT_EQ("i:12,i:6," + S("f"), posts[10]);
  EXPECT_EQ("i:13,l:4294967294," + S("t1") + "," + S("t2"), posts[11]);
  EXPECT_EQ("i:14,l:4294967293", posts[12]);
  EXPECT_EQ(0, log->destroyed);

  // Unsubscribing removes the registration and destroys the handle. A later OnUpdateFinished adds
  // no post.
  EXPECT_EQ("none", RunCommand(*dispatcher, 1));
  EXPECT_EQ(0u, manager_->StatusObserverCount());
  EXPECT_EQ(1, log->destroyed);
  facade->OnUpdateFinished(0);
  EXPECT_EQ(13u, log->Posts().size());
  dispatcher.reset();
}

// Two dispatchers share one facade, and the facade keeps only the latest subscription.
TEST_F(VorkelnDispatcherTest, AnObjectGoingEndsOnlyItsOwnRegistration) {
  auto facade = MakeFacade();
  StartUp();
  auto first = std::make_unique<VorkelnSdkManagerDispatcher>(facade);
  auto second = std::make_unique<VorkelnSdkManagerDispatcher>(facade);
  auto log1 = std::make_shared<Log>();
  auto log2 = std::make_shared<Log>();
  RunCommand(*first, 0,
             [&](IObjectArray& a) { a.AddObject(std::make_unique<RecordingObject>(log1)); });
  RunCommand(*second, 0,
             [&](IObjectArray& a) { a.AddObject(std::make_unique<RecordingObject>(log2)); });
  EXPECT_EQ(1u, manager_->StatusObserverCount());  // the later one replaced the first
  // Destroying the replaced dispatcher leaves the second one's registration in place, and that
  // dispatcher still receives OnUpdateFinished.
  first.reset();
  EXPECT_EQ(1u, manager_->StatusObserverCount());
  facade->OnUpdateFinished(5);
  EXPECT_EQ("i:9,i:5", log2->Posts().back());
  second.reset();
  EXPECT_EQ(0u, manager_->StatusObserverCount());
}

// Serves the shell root over a real socket under dir_, with the SDK already started.
class VorkelnApiTest : public shell_testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    facade_ = MakeFacade();
    StartUp();
    std::vector<std::unique_ptr<IDispatcherFactory>> factories;
    factories.push_back(MakeVorkelnDispatcherFactory(facade_));
    host_ = std::make_unique<ServerHost>(dir_ / "s", std::move(factories));
  }
  // Resets the host before the facade and before the base teardown, so the served objects end
  // first.
  void TearDown() override {
    host_.reset();
    facade_.reset();
    ShellFixture::TearDown();
  }
  std::shared_ptr<VorkelnSdkManager> facade_;
  std::unique_ptr<ServerHost> host_;
};

// Method 0 of the root hands out one shell object, and any other index replies with an empty
// array.
TEST_F(VorkelnApiTest, RootHandsOutShellObjectsToTokenHolders) {
  ClientHost shell(dir_ / "s", host_->tokens->Issue());
  ASSERT_TRUE(shell.Start());
  auto root = shell.client->BindRoot(kVorkelnApiName);
  ASSERT_NE(root, nullptr);
  auto reply = root->CallChecked(MakeObjectArray(0));
  ASSERT_NE(reply, nullptr);
  ASSERT_EQ(1u, reply->GetCount());
  std::unique_ptr<IObject> object = reply->TakeObject(0);
  ASSERT_NE(object, nullptr);
  // Another index creates nothing.
  reply = root->CallChecked(MakeObjectArray(1));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(0u, reply->GetCount());

  // Over the connection, entry 7 scales its argument in the same way: 4 * 100505 = 402020.
  auto args = MakeObjectArray(7);
  args->AddInt32(4);
  reply = object->CallChecked(std::move(args));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ("i:402020", Render(*reply));
  // A post of a call-only command is dropped unrun.
  args = MakeObjectArray(6);
  Scan(1, {"/posted"})(*args);
  EXPECT_TRUE(object->Post(std::move(args)));
  args = MakeObjectArray(6);
  Scan(1, {"/called"})(*args);
  // The scan was posted before this call, so it has been handled by the time the call returns, yet
  // "/posted" never reaches the manager.
  reply = object->CallChecked(std::move(args));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ("i:0", Render(*reply));
  for (const auto& call : manager_->Calls()) EXPECT_EQ(std::string::npos, call.find("/posted"));

  // A wrong token reaches no root.
  ClientHost stranger(dir_ / "s", "not-a-token");
  EXPECT_FALSE(stranger.Start());
}

// Runs the raw-protocol script in its "shell" mode with an issued token, then waits for the scan
// of /a and /b that it asks for. "/x" must never reach the manager.
TEST_F(VorkelnApiTest, RawClientSeesThePartsAnswers) {
  const auto result = fakes::RunShell(std::string("python3 ") + VYL_IPC_RAW + " shell " +
                                          fakes::ShellQuote(dir_ / "s") + " " +
                                          fakes::ShellQuote(host_->tokens->Issue()),
                                      false);
  EXPECT_EQ(0, result.status) << result.output;
  EXPECT_TRUE(manager_->WaitFor("StartScan 1 [/a /b] observer"));
  for (const auto& call : manager_->Calls()) EXPECT_EQ(std::string::npos, call.find("/x")) << call;
  // In "refused" mode the script is given a token that was never issued. Exit status 0 is what the
  // test expects.
  const auto refused = fakes::RunShell(std::string("python3 ") + VYL_IPC_RAW + " refused " +
                                           fakes::ShellQuote(dir_ / "s") + " 0123456789abcdef",
                                       false);
  EXPECT_EQ(0, refused.status) << refused.output;
}

}  // namespace
