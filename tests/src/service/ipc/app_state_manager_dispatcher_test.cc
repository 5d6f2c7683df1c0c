// The app-state object's commands over a fresh settings store: defaults,
// writes and reads back, time-of-day shifts at two fixed zones, the
// requests handed to the SDK manager, and call-only commands posted through
// a real connection.
#include "service/ipc/app_state_manager_dispatcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dispatcher_test_support.h"
#include "fakes/exec_wrapper.h"
#include "fakes/fake_sdk_manager.h"
#include "fakes/framework_services.h"
#include "fakes/scoped_time_zone.h"
#include "fakes/shell_command.h"
#include "fakes/settings_temp_dir.h"
#include "fakes/temp_dir.h"
#include "service/core/paths.h"
#include "service/core/settings.h"
#include "test_paths.h"
#include "zemsdk/utils/arch.h"

namespace app_state_manager_dispatcher_test {
namespace {

using namespace service;
using namespace service_testing;
namespace keys = service::settings;

// Each test gets its own temporary settings folder, a store opened on it, and a dispatcher over a
// fake SDK manager that logs calls.
class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Paths are set before the store and dispatcher are made, so both use the temporary folder.
    SetServicePaths(dir_.path(), dir_.path() + "/settings");
    store_ = OpenSettingsStore();
    object_ = std::make_unique<AppStateManagerDispatcher>(manager_);
  }
  // Runs one command by index directly, with no connection involved.
  std::string Do(int32_t index, const Fill& fill = {}) { return RunCommand(*object_, index, fill); }
  template <class Write>
  void Store(Write&& write) {
    keys::ChangeSet changes;
    write(changes);
    changes.Commit(store_);
  }

  fakes::SettingsTempDir dir_;
  std::shared_ptr<hux::Preferences> store_;
  std::shared_ptr<fakes::FakeSdkManager> manager_ = std::make_shared<fakes::FakeSdkManager>();
  std::unique_ptr<AppStateManagerDispatcher> object_;
};

// Fills that append int32 arguments after the command index.
Fill Int(int32_t a) {
  return [=](IObjectArray& x) { x.AddInt32(a); };
}
Fill Ints(int32_t a, int32_t b) {
  return [=](IObjectArray& x) {
    x.AddInt32(a);
    x.AddInt32(b);
  };
}

// What every reading command answers on a fresh store (at UTC+3).
TEST_F(AppStateTest, FreshStoreAnswersDefaults) {
  fakes::ScopedTimeZone zone("Etc/GMT-3");
  const struct {
    int32_t index;
    Fill args;
    std::string reply;
  } cases[] = {
      {1, {}, S("") + "," + S("")},
      {3, {}, "i:0"},
      {5, {}, "i:4"},  // Daily is choice 4
      {7, {}, "i:4"},
      {9, Int(0), "i:0"},  // Monday, from the stored 1
      {9, Int(1), "i:0"},
      {11, Int(0), "i:0"},
      {11, Int(1), "i:0"},
      {13, Int(0), "i:2048"},  // 05:00 UTC is 08:00 here
      {13, Int(1), "i:2048"},
      {15, {}, "i:-1"},
      {17, {}, "b:0"},
      {19, {}, S("")},
      {20, {}, "b:0"},
      {22, {}, "b:0"},
      {24, {}, "l:0"},
      {26, {}, "l:0"},
      {28, {}, "i:0"},
      {31, {}, "b:0"},
      {33, {}, "b:0"},
      {34, {}, "b:0"},
      {35, {}, "b:0"},
      {36, {}, "b:1"},  // no update yet: too old
      {37, {}, "b:0"},
  };
  // SCOPED_TRACE tags each failure with the command index, since all cases share one loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(c.reply, Do(c.index, c.args));
  }
}

// Each setter stores what its getter and the store then read back.
TEST_F(AppStateTest, WritesReadBack) {
  const struct {
    const char* name;
    int32_t set;
    Fill args;
    int32_t get;
    Fill getArgs;
    std::string reply;
  } cases[] = {
      // The address stored is the service's normalisation of the typed
      // text, whatever the client sent as its own.
      {"update source",
       0,
       [](IObjectArray& x) {
         x.AddString("U.example");
         x.AddString("custom");
       },
       1,
       {},
       S("U.example") + "," + S("http://u.example/")},
      {"radio index unchecked", 2, Int(-9), 3, {}, "i:-9"},
      {"scan choice 2", 4, Int(2), 5, {}, "i:2"},
      {"update choice 6", 6, Int(6), 7, {}, "i:6"},
      {"scan choice 7 ignored", 4, Int(7), 5, {}, "i:4"},
      {"scan choice -1 ignored", 4, Int(-1), 5, {}, "i:4"},
      {"sunday", 8, Ints(0, 6), 9, Int(0), "i:6"},
      {"friday of updates", 8, Ints(1, 4), 9, Int(1), "i:4"},
      {"day 7 ignored", 8, Ints(0, 7), 9, Int(0), "i:0"},
      {"day of month unchecked", 10, Ints(1, 40), 11, Int(1), "i:40"},
      {"battery unchecked", 14, Int(101), 15, {}, "i:101"},
      {"when charging", 16, [](IObjectArray& x) { x.AddBool(true); }, 17, {}, "b:1"},
      {"password", 18, [](IObjectArray& x) { x.AddString("hash"); }, 19, {}, S("hash")},
      {"password set", 18, [](IObjectArray& x) { x.AddString("hash"); }, 20, {}, "b:1"},
      {"admin", 21, [](IObjectArray& x) { x.AddBool(true); }, 22, {}, "b:1"},
      {"brute force date", 23, [](IObjectArray& x) { x.AddInt64(-2); }, 24, {}, "l:-2"},
      {"brute force monotonic",
       25,
       [](IObjectArray& x) { x.AddInt64(1234567890123); },
       26,
       {},
       "l:1234567890123"},
      {"failed attempts", 27, Int(3), 28, {}, "i:3"},
      {"wizard", 32, {}, 33, {}, "b:1"},
      {"action 2 stores nothing", 10, Ints(2, 9), 11, Int(0), "i:0"},
  };
  // Each case gets a fresh folder and dispatcher, so the ignored cases read the defaults 4 or 0
  // rather than an earlier case's value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::SettingsTempDir dir;
    SetServicePaths(dir.path(), dir.path() + "/settings");
    AppStateManagerDispatcher fresh(manager_);
    // Setters return no array, which RunCommand renders as "none".
    EXPECT_EQ("none", RunCommand(fresh, c.set, c.args));
    EXPECT_EQ(c.reply, RunCommand(fresh, c.get, c.getArgs));
  }
}

TEST_F(AppStateTest, StoredValuesAndTheirEncodings) {
  Do(4, Int(2));
  // Choice 2 is stored as EverySixHours, not as 2, so the store holds the schedule value and the
  // getter maps it back to a choice.
  EXPECT_EQ(keys::EverySixHours, keys::GetInt(*store_, keys::kScanSchedule, -1));
  // Days run Monday 0 to Sunday 6 in the commands, but the store keeps Sunday as 0 and Monday as
  // 1.
  Do(8, Ints(0, 6));
  EXPECT_EQ(0, keys::GetInt(*store_, keys::kScanScheduleDayOfWeek, -1));
  Do(8, Ints(0, 0));
  EXPECT_EQ(1, keys::GetInt(*store_, keys::kScanScheduleDayOfWeek, -1));
  // An empty typed address selects source 0 whatever the second string holds; a non-empty one
  // selects 1 even when the second is empty.
  Do(0, [](IObjectArray& x) {
    x.AddString("");
    x.AddString("ignored");
  });
  EXPECT_EQ(0, keys::GetInt(*store_, keys::kUpdateSource, -1));
  Do(0, [](IObjectArray& x) {
    x.AddString("s");
    x.AddString("");
  });
  EXPECT_EQ(1, keys::GetInt(*store_, keys::kUpdateSource, -1));
  // A schedule that is no choice reads as choice 0.
  Store([](keys::ChangeSet& c) { keys::SetInt(c, keys::kScanSchedule, keys::EveryTwoMinutes); });
  // EveryTwoMinutes has no choice index, so the getter falls back to 0.
  EXPECT_EQ("i:0", Do(5));
  // Reset writes the 32-bit int 0 into all three keys.
  Do(23, [](IObjectArray& x) { x.AddInt64(5); });
  Do(25, [](IObjectArray& x) { x.AddInt64(6); });
  Do(27, Int(7));
  Do(29);
  for (const char* key : {keys::kPasswordValidationFailedCount, keys::kBruteForceMonotonicStart,
                          keys::kBruteForceDatetimeStart}) {
    EXPECT_EQ(0, keys::GetInt(*store_, key, -1)) << key;
  }
  // The 64-bit getters still read 0 after the reset wrote 32-bit zeros.
  EXPECT_EQ("l:0", Do(24));
  EXPECT_EQ("l:0", Do(26));
  EXPECT_EQ("i:0", Do(28));
}

// The synchronous commits are in the file when the command returns: another
// process reads them at once.
TEST_F(AppStateTest, SyncCommandsWriteTheFileAtOnce) {
  Do(27, Int(4));
  // A separate process run through the exec wrapper prints the value stored under the key, so this
  // passes only if command 27 wrote the file before returning.
  const fakes::CommandResult r =
      fakes::RunShell(fakes::ExecWrapperPrefix() + VYL_SETTINGS_CHILD + " '" + GetSettingsFolder() +
                      "' get " + keys::kPasswordValidationFailedCount);
  EXPECT_EQ("4\n", r.output);
}

TEST_F(AppStateTest, TimesOfDayAtTwoZones) {
  {
    fakes::ScopedTimeZone zone("Etc/GMT-3");  // UTC+3
    // Times travel as hour * 256 + minute: 08:30 local, 2078, at UTC+3 is stored as 05:30 UTC,
    // 1310.
    Do(12, Ints(0, 8 * 256 + 30));
    EXPECT_EQ(5 * 256 + 30, keys::GetInt(*store_, keys::kScanScheduleTime, -1));
    // 01:15 local at UTC+3 is 22:15 UTC of the day before; the hour wraps within 0 to 23.
    Do(12, Ints(1, 1 * 256 + 15));
    EXPECT_EQ(22 * 256 + 15, keys::GetInt(*store_, keys::kUpdateScheduleTime, -1));
    // Reading the update time back gives 1 * 256 + 15 = 271, the local 01:15 again.
    EXPECT_EQ("i:271", Do(13, Int(1)));
  }
  {
    fakes::ScopedTimeZone zone("Etc/GMT+5");  // UTC-5
    Store([](keys::ChangeSet& c) { keys::SetInt(c, keys::kScanScheduleTime, 2 * 256); });
    // Stored 02:00 UTC at UTC-5 is 21:00 local the day before: 21 * 256 = 5376.
    EXPECT_EQ("i:5376", Do(13, Int(0)));
    // 21:05 local at UTC-5 wraps forward to 02:05 UTC.
    Do(12, Ints(0, 21 * 256 + 5));
    EXPECT_EQ(2 * 256 + 5, keys::GetInt(*store_, keys::kScanScheduleTime, -1));
  }
  fakes::ScopedTimeZone zone("UTC");
  // At UTC both conversions return their input; 777 is 3 * 256 + 9, that is 03:09.
  EXPECT_EQ(777, ScheduleTimeToLocal(777));
  EXPECT_EQ(777, ScheduleTimeToUtc(777));
}

TEST_F(AppStateTest, BasesAgeAndDelayedScan) {
  // Milliseconds, with day as 86400000; the ages straddle the limit: 13 days old is fresh, 15 days
  // old is too old, and a date in the future counts as fresh.
  const uint64_t now = static_cast<uint64_t>(zemsdk::utils::GetTimeMilliseconds());
  const uint64_t day = 86400000;
  const struct {
    uint64_t last;
    const char* reply;
  } ages[] = {{now - 13 * day, "b:0"}, {now - 15 * day, "b:1"}, {now + day, "b:0"}};
  for (const auto& a : ages) {
    Store([&](keys::ChangeSet& c) { keys::SetInt64(c, keys::kLastUpdateDateTime, a.last); });
    EXPECT_EQ(a.reply, Do(36)) << a.last;
  }
  Store([](keys::ChangeSet& c) {
    keys::SetInt64(c, keys::kLastScanDateTime, 100);
    keys::SetInt64(c, keys::kLastDelayedScanDateTime, 200);
  });
  // A delayed scan later than the last scan (200 after 100) reads true; once the last scan is
  // later (300) it reads false.
  EXPECT_EQ("b:1", Do(37));
  Store([](keys::ChangeSet& c) { keys::SetInt64(c, keys::kLastScanDateTime, 300); });
  EXPECT_EQ("b:0", Do(37));
}

TEST_F(AppStateTest, EulaTwiceInitsOnce) {
  // Accepting returns no array and sets what command 31 reads; the second acceptance does not call
  // Init again.
  EXPECT_EQ("none", Do(30));
  EXPECT_EQ("b:1", Do(31));
  EXPECT_EQ("none", Do(30));
  EXPECT_EQ(std::vector<std::string>{"Init"}, manager_->Calls());
  EXPECT_EQ(1, keys::GetInt(*store_, keys::kEulaAcceptedVersion, 0));
}

TEST_F(AppStateTest, RequestsGoToTheSdkManager) {
  // Journal requests reply with an empty array, rendered as the empty string, unlike a setter's
  // none.
  EXPECT_EQ("", Do(39, [](IObjectArray& x) {
              x.AddInt64(-1);  // the same bits as the largest unsigned position
              x.AddInt64(20);
            }));
  EXPECT_EQ("", Do(40));
  EXPECT_EQ("", Do(41, [](IObjectArray& x) {
              auto types = zemsdk::ipc::CreateObjectArray();
              types->AddInt64(2);
              // Only the low 32 bits of each type reach the manager, so this one arrives as 8.
              types->AddInt64((int64_t{1} << 32) + 8);  // low 32 bits kept
              x.AddVector(std::move(types));
            }));
  // An empty list still asks, with no types, while a missing list asks nothing, as the expected
  // log shows.
  EXPECT_EQ("", Do(41, [](IObjectArray& x) { x.AddVector(zemsdk::ipc::CreateObjectArray()); }));
  EXPECT_EQ("", Do(41));  // no list: nothing asked
  // Command 38 replies none and leaves no entry in the manager's call log.
  EXPECT_EQ("none", Do(38));
  // Whoever asks, over whatever connection (here none): the manager's answer.
  EXPECT_EQ("b:1", Do(42));
  const std::vector<std::string> expected = {
      "FetchJournalEvents 18446744073709551615 20", "RequestJournalRowsCount",
      "RequestLastJournalEvent 2 8", "RequestLastJournalEvent", "LockFile"};
  // The log follows the command order, since each request is handed over while its command runs
  // when called directly.
  EXPECT_EQ(expected, manager_->Calls());
}

TEST_F(AppStateTest, TableBoundsAndFlags) {
  // Indices outside 0 to 42 have no entry.
  EXPECT_EQ(nullptr, object_->GetEntry(43));
  EXPECT_EQ(nullptr, object_->GetEntry(-1));
  const std::set<int32_t> setters = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 21, 23, 25, 27, 29, 30, 32};
  // Among the first 38 commands the setters carry flags 13 and the readers 9; command 38, the
  // journal requests and the lock command have their own values.
  for (int32_t k = 0; k < 38; ++k)
    EXPECT_EQ(setters.count(k) ? 13u : 9u, object_->GetEntry(k)->flags) << k;
  EXPECT_EQ(5u, object_->GetEntry(38)->flags);
  for (int32_t k : {39, 40, 41}) EXPECT_EQ(0u, object_->GetEntry(k)->flags) << k;
  EXPECT_EQ(9u, object_->GetEntry(42)->flags);
}

// Through a real connection: a posted call-only command does not run; the
// same command called does.
TEST_F(AppStateTest, PostedCallOnlyCommandDoesNotRun) {
  using namespace zemsdk::ipc;
  using namespace zemsdk::ipc::testing_support;
  fakes::FrameworkLocator locator;
  auto manager = std::make_shared<fakes::FakeSdkManager>(locator.get());
  std::vector<std::unique_ptr<IDispatcherFactory>> factories;
  factories.push_back(std::make_unique<LambdaFactory>(
      "AppState", [manager] { return std::make_unique<AppStateManagerDispatcher>(manager); }));
  // A real server with one AppState factory, and a client admitted with a token the server issued.
  ServerHost host(dir_ / "s", std::move(factories));
  ClientHost gui(dir_ / "s", host.tokens->Issue());
  ASSERT_TRUE(gui.Start());
  auto object = gui.client->BindRoot("AppState");
  ASSERT_NE(object, nullptr);
  auto set = [](int32_t level) {
    // MakeObjectArray puts the command index first, 14 for the battery setter; the level follows.
    auto args = MakeObjectArray(14);
    args->AddInt32(level);
    return args;
  };
  // Post reports delivery, yet the call-only setter does not run for a post, so the level stays
  // unset.
  EXPECT_TRUE(object->Post(set(55)));
  // Since this call is answered after the post was handled, -1 shows the post was dropped rather
  // than still pending.
  auto reply = object->CallChecked(MakeObjectArray(15));  // answered after the post was handled
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ("i:-1", Render(*reply));
  // Over a connection the setter's reply is an empty array with count 0, where RunCommand would
  // render none.
  reply = object->CallChecked(set(55));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(0u, reply->GetCount());
  reply = object->CallChecked(MakeObjectArray(15));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ("i:55", Render(*reply));
  // Posted journal requests run on the pool.
  auto fetch = MakeObjectArray(39);
  // Command 39 takes a position and a count, as in the direct request test.
  fetch->AddInt64(0);
  fetch->AddInt64(10);
  EXPECT_TRUE(object->Post(std::move(fetch)));
  // WaitFor blocks until the fake logs the call, since a posted request completes on the pool
  // after Post returns.
  EXPECT_TRUE(manager->WaitFor("FetchJournalEvents 0 10"));
}

// The UI lock is the service process's own: every connection that asks is
// told the manager's answer, a second one as the first and the first again
// after it; none is refused because another asked first.
TEST_F(AppStateTest, UiLockIsTheManagersAnswerToEveryConnection) {
  using namespace zemsdk::ipc;
  using namespace zemsdk::ipc::testing_support;
  fakes::FrameworkLocator locator;
  auto manager = std::make_shared<fakes::FakeSdkManager>(locator.get());
  std::vector<std::unique_ptr<IDispatcherFactory>> factories;
  factories.push_back(std::make_unique<LambdaFactory>(
      "AppState", [manager] { return std::make_unique<AppStateManagerDispatcher>(manager); }));
  ServerHost host(dir_ / "s", std::move(factories));
  ClientHost first(dir_ / "s", host.tokens->Issue());
  ClientHost second(dir_ / "s", host.tokens->Issue());
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  auto one = first.client->BindRoot("AppState");
  auto two = second.client->BindRoot("AppState");
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  // Each answer is checked over three asks alternating between connections, so one connection
  // asking never changes what the other is told.
  for (int32_t answer : {1, 0}) {
    manager->lockResult = answer;
    for (IObject* asker : {one.get(), two.get(), one.get()}) {
      auto reply = asker->CallChecked(MakeObjectArray(42));
      ASSERT_NE(reply, nullptr);
      EXPECT_EQ("b:" + std::to_string(answer), Render(*reply));
    }
  }
  // Two answers times three asks give six LockFile calls: every ask reaches the manager and none
  // is answered from an earlier result.
  EXPECT_EQ(std::vector<std::string>(6, "LockFile"), manager->Calls());
}

}  // namespace
}  // namespace app_state_manager_dispatcher_test
