// Test doubles of the app-state ports: service-side values held in memory,
// every call recorded, clocks set by the test.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app_state_ports.h"

namespace fakes {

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

// Every port a fake, installed for the life of the object.
struct FakeAppState {
  std::shared_ptr<FakeIssueQueries> issues = std::make_shared<FakeIssueQueries>();
  std::shared_ptr<FakePasswordStore> password = std::make_shared<FakePasswordStore>();
  std::shared_ptr<RecordingJournalRequests> journal = std::make_shared<RecordingJournalRequests>();
  std::shared_ptr<gui::JournalEvents> journalEvents = std::make_shared<gui::JournalEvents>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();

  FakeAppState() { gui::InstallAppStatePorts({issues, password, journal, journalEvents, clock}); }
  ~FakeAppState() { gui::InstallAppStatePorts({}); }
  FakeAppState(const FakeAppState&) = delete;
  FakeAppState& operator=(const FakeAppState&) = delete;
};

}  // namespace fakes
