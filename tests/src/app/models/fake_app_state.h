// Test doubles of the app-state ports: service-side values held in memory,
// every call recorded, clocks set by the test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app_state_ports.h"

namespace fakes {

// The journal counts event times in 100-ns ticks since 1601-01-01.
constexpr uint64_t kTicksTo1970 = 116444736000000000ull;

class FakeIssueQueries : public gui::IIssueQueries {
 public:
  bool firstScanCompleted = true;
  bool basesCorrupted = false;
  bool basesTooOld = false;
  bool lastScanDelayed = false;
  std::vector<int> commands;  // app-state command numbers, in order

  bool IsFirstScanCompleted() override { return Log(34, firstScanCompleted); }
  bool AreBasesCorrupted() override { return Log(35, basesCorrupted); }
  bool AreBasesTooOld() override { return Log(36, basesTooOld); }
  bool IsLastScanDelayed() override { return Log(37, lastScanDelayed); }

 private:
  bool Log(int command, bool answer) {
    commands.push_back(command);
    return answer;
  }
};

// The service's settings for the password: what survives a GUI restart.
class FakePasswordStore : public gui::IPasswordStore {
 public:
  std::string digest;
  bool adminRights = false;
  uint64_t wallStart = 0;
  int64_t bootStart = 0;
  int32_t attempts = 0;
  int resets = 0;

  void SetPassword(const std::string& value) override { digest = value; }
  std::string GetPasswordHash() override { return digest; }
  void SetAdminRightsGranted(bool granted) override { adminRights = granted; }
  void SetBruteForceProtectionStartDate(uint64_t ms) override { wallStart = ms; }
  uint64_t GetBruteForceProtectionStartDate() override { return wallStart; }
  void SetBruteForceMonotonic(int64_t ms) override { bootStart = ms; }
  uint64_t GetBruteForceMonotonic() override { return static_cast<uint64_t>(bootStart); }
  void SetPasswordValidationFailedAttempts(int32_t value) override { attempts = value; }
  int32_t GetPasswordValidationFailedAttempts() override { return attempts; }
  void ResetBruteForceProtection() override {
    ++resets;
    attempts = 0;
    wallStart = 0;
    bootStart = 0;
  }
};

class RecordingJournalRequests : public gui::IJournalRequests {
 public:
  std::vector<std::pair<int64_t, int64_t>> fetches;  // (position, count)
  int countRequests = 0;

  void FetchJournalEvents(int64_t position, int64_t count) override {
    fetches.emplace_back(position, count);
  }
  void RequestJournalRowsCount() override { ++countRequests; }
};

// The service's journal behind the recorded requests, newest first: a page
// as the service reads it (from a third of the count before the asked row,
// as many rows as its window holds, the window started again further down
// until it holds the asked row), a count as its size, and a read that
// failed as the service answers it.
struct ServedJournal {
  static constexpr uint64_t kReadFailed = ~uint64_t{0};
  std::vector<zemsdk::journal::Event> rows;
  size_t window = 120;  // rows a page holds

  void AnswerPage(gui::JournalEvents& events, std::pair<int64_t, int64_t> fetch) const {
    const uint64_t position = static_cast<uint64_t>(fetch.first);
    const uint64_t third = static_cast<uint64_t>(fetch.second) / 3;
    uint64_t start = position > third ? position - third : 0;
    while (start + window <= position && start + window < rows.size()) start += window;
    const uint64_t from = std::min<uint64_t>(start, rows.size());
    const uint64_t to = std::min<uint64_t>(from + window, rows.size());
    Q_EMIT events.EventJournalEventsFetched(
        std::vector<zemsdk::journal::Event>(rows.begin() + static_cast<std::ptrdiff_t>(from),
                                            rows.begin() + static_cast<std::ptrdiff_t>(to)),
        start);
  }
  static void AnswerFailedPage(gui::JournalEvents& events) {
    Q_EMIT events.EventJournalEventsFetched({}, kReadFailed);
  }
  void AnswerCount(gui::JournalEvents& events) const { Q_EMIT events.EventJournalRowsCount(rows.size()); }
};

class FakeClock : public gui::IClock {
 public:
  uint64_t wall = 1'800'000'000'000ull;
  int64_t boot = 5'000'000;

  uint64_t WallMs() override { return wall; }
  int64_t BootMs() override { return boot; }
  void Advance(int64_t ms) {
    wall += static_cast<uint64_t>(ms);
    boot += ms;
  }
};

// The service's update-source and schedule settings, held as the service
// would hand them back; every command recorded with its integer arguments.
class FakeSettingsCommands : public gui::ISettingsCommands {
 public:
  std::string rawSource;
  std::string customSource;
  int32_t radioIndex = 0;
  int32_t scanIndex = 4;
  int32_t updateIndex = 4;
  int32_t dayOfWeek[2] = {0, 0};
  int32_t dayOfMonth[2] = {0, 0};
  int32_t time[2] = {5 * 256, 5 * 256};
  int32_t batteryLevel = -1;
  bool whenCharging = false;
  // Each entry: the app-state command number, then its integer arguments.
  std::vector<std::vector<int32_t>> calls;

  void SetUpdateSource(const std::string& source, const std::string& custom) override {
    Log({0});
    rawSource = source;
    customSource = custom;
  }
  std::pair<std::string, std::string> GetUpdateSource() override {
    Log({1});
    return {rawSource, customSource};
  }
  void SetUpdateSourceRadioUiIndex(int32_t index) override { radioIndex = Log({2, index}); }
  int32_t GetUpdateSourceRadioUiIndex() override { return Answer(3, radioIndex); }
  void SetSelectedScheduledScanUiIndex(int32_t index) override { scanIndex = Log({4, index}); }
  int32_t GetSelectedScheduledScanUiIndex() override { return Answer(5, scanIndex); }
  void SetSelectedScheduledUpdateUiIndex(int32_t index) override { updateIndex = Log({6, index}); }
  int32_t GetSelectedScheduledUpdateUiIndex() override { return Answer(7, updateIndex); }
  void SetScheduleDayOfWeek(int32_t action, int32_t day) override { dayOfWeek[action] = Log({8, action, day}); }
  int32_t GetScheduleDayOfWeek(int32_t action) override { return Answer(9, dayOfWeek[action], action); }
  void SetScheduleDayOfMonth(int32_t action, int32_t day) override { dayOfMonth[action] = Log({10, action, day}); }
  int32_t GetScheduleDayOfMonth(int32_t action) override { return Answer(11, dayOfMonth[action], action); }
  void SetScheduleTime(int32_t action, int32_t local) override { time[action] = Log({12, action, local}); }
  int32_t GetScheduleTime(int32_t action) override { return Answer(13, time[action], action); }
  void SetScheduledScanBatteryLevel(int32_t level) override { batteryLevel = Log({14, level}); }
  int32_t GetScheduledScanBatteryLevel() override { return Answer(15, batteryLevel); }
  void SetScheduledScanWhenCharging(bool value) override { whenCharging = Log({16, value}) != 0; }
  bool GetScheduledScanWhenCharging() override { return Answer(17, whenCharging) != 0; }

 private:
  // Records the call and gives back its last argument.
  int32_t Log(std::vector<int32_t> call) {
    calls.push_back(std::move(call));
    return calls.back().back();
  }
  int32_t Answer(int32_t command, int32_t value) {
    calls.push_back({command});
    return value;
  }
  int32_t Answer(int32_t command, int32_t value, int32_t action) {
    calls.push_back({command, action});
    return value;
  }
};

// The wizard's flags as the service keeps them.
class FakeWizardCommands : public gui::IWizardCommands {
 public:
  bool passwordSet = false;
  bool eulaAccepted = false;
  bool wizardCompleted = false;
  int uninstalls = 0;
  std::vector<int> commands;  // app-state command numbers, in order

  bool IsPasswordSet() override { return Log(20, passwordSet); }
  void SetEulaAccepted() override { eulaAccepted = Log(30, true); }
  bool IsEulaAccepted() override { return Log(31, eulaAccepted); }
  void SetWizardCompleted() override { wizardCompleted = Log(32, true); }
  bool IsWizardCompleted() override { return Log(33, wizardCompleted); }
  void Uninstall() override { uninstalls += Log(38, true) ? 1 : 0; }

 private:
  bool Log(int command, bool answer) {
    commands.push_back(command);
    return answer;
  }
};

// Every port a fake, installed for the life of the object.
struct FakeAppState {
  std::shared_ptr<FakeIssueQueries> issues = std::make_shared<FakeIssueQueries>();
  std::shared_ptr<FakePasswordStore> password = std::make_shared<FakePasswordStore>();
  std::shared_ptr<RecordingJournalRequests> journal = std::make_shared<RecordingJournalRequests>();
  std::shared_ptr<gui::JournalEvents> journalEvents = std::make_shared<gui::JournalEvents>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeSettingsCommands> settings = std::make_shared<FakeSettingsCommands>();
  std::shared_ptr<FakeWizardCommands> wizard = std::make_shared<FakeWizardCommands>();
  // Whether the service can be asked; the change is signalled queued.
  std::shared_ptr<gui::ServiceAvailability> availability =
      std::make_shared<gui::ServiceAvailability>();

  FakeAppState() {
    gui::InstallAppStatePorts(
        {issues, password, journal, journalEvents, clock, settings, wizard, availability});
  }
  ~FakeAppState() { gui::InstallAppStatePorts({}); }
  FakeAppState(const FakeAppState&) = delete;
  FakeAppState& operator=(const FakeAppState&) = delete;
};

}  // namespace fakes
