/*
 * Serves the app-state object's 43 commands, bound by index in the constructor, mostly as getters
 * and setters over the settings store opened at construction. Handlers turn the GUI's forms into
 * the stored ones: selection indices into schedule values, Monday-first weekdays into Sunday-first
 * ones, and local schedule times into UTC. Every write goes through a ChangeSet built by a lambda
 * and then committed. A setter given a value outside its accepted range returns before writing
 * anything. The journal commands only forward a request to the shared SDK manager and answer an
 * empty array; the results come back through journal observer callbacks, sent to the connection's
 * observer from the JournalRoute when one is set.
 */
#include "service/ipc/app_state_manager_dispatcher.h"

#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/core/settings.h"
#include "service/core/update_source.h"
#include "zemsdk/utils/arch.h"

namespace service {

namespace {

using zemsdk::ipc::CreateObjectArray;
using zemsdk::ipc::MakeObjectArray;

// The GUI's list of schedule choices, by selection index.
constexpr settings::Schedule kScheduleChoices[] = {
    settings::Never, settings::Hourly, settings::EverySixHours, settings::EveryTwelveHours,
    settings::Daily, settings::Weekly, settings::EveryMonth};
// Derived from the array, so it stays 7 as long as the seven choices above stay; both the setter's
// bound check and the getter's search use it.
constexpr uint32_t kScheduleChoiceCount = sizeof(kScheduleChoices) / sizeof(kScheduleChoices[0]);

constexpr uint64_t kBasesMaxAgeMs = 1209599999;  // 14 days less a millisecond

// The key of a per-action setting; null for an action that is neither.
const char* ActionKey(int32_t action, const char* scanKey, const char* updateKey) {
  if (action == settings::ScanAction) return scanKey;
  if (action == settings::UpdateAction) return updateKey;
  return nullptr;
}

// Local minus UTC at this moment, in whole hours truncated toward zero.
int32_t LocalOffsetHours() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  std::tm utc{};
  if (::localtime_r(&now, &local) == nullptr)
    throw std::runtime_error("could not convert calendar time to local time");
  if (::gmtime_r(&now, &utc) == nullptr)
    throw std::runtime_error("could not convert calendar time to UTC time");
  const long long seconds = static_cast<long long>(::timegm(&local)) - ::timegm(&utc);
  return static_cast<int32_t>(seconds / 3600);
}

// Moves the hour held in the bits from 8 upward by `hours`, wrapped into 0..23, and keeps the low
// byte unchanged. For example, 14*256+30 shifted by +3 gives 17*256+30. An hour of 1 shifted by -3
// gives ((1-3)%24+24)%24 = 22, because the added 24 lifts the negative remainder that C++ %
// leaves.
int32_t ShiftHours(int32_t time, int32_t hours) {
  if (hours == 0) return time;
  const int32_t hour = (((time >> 8) + hours) % 24 + 24) % 24;
  return (time & 0xFF) + hour * 256;
}

// Builds one ChangeSet from `write` and hands it to the ChangeSet's CommitAsync, so every key the
// lambda sets goes in one change.
template <class Write>
void CommitAsync(const std::shared_ptr<hux::Preferences>& store, Write&& write) {
  settings::ChangeSet changes;
  write(changes);
  changes.CommitAsync(store);
}

// The same as CommitAsync except that it calls the ChangeSet's Commit. The admin-rights and
// brute-force setters use it.
template <class Write>
void CommitNow(const std::shared_ptr<hux::Preferences>& store, Write&& write) {
  settings::ChangeSet changes;
  write(changes);
  changes.Commit(store);
}

}  // namespace

// Both conversions read the zone offset again on each call, so they throw whenever
// LocalOffsetHours does. A stored UTC time read back after a daylight-saving change can show a
// different local hour.
int32_t ScheduleTimeToLocal(int32_t utcTime) { return ShiftHours(utcTime, LocalOffsetHours()); }

int32_t ScheduleTimeToUtc(int32_t localTime) { return ShiftHours(localTime, -LocalOffsetHours()); }

// The table is sized by kCommandCount before the Bind calls fill entries 0 to 42. Each handler
// reads its own parameters from position 1 onward, in the order its signature string gives. The
// getters and setters run inline. Uninstall runs on the pool without a result, and the three
// journal requests may run on any thread.
AppStateManagerDispatcher::AppStateManagerDispatcher(std::shared_ptr<ISdkManager> manager,
                                                     std::shared_ptr<JournalRoute> route)
    : MethodTableDispatcher(manager->GetServiceLocator(), kCommandCount),
      manager_(std::move(manager)),
      route_(std::move(route)),
      store_(OpenSettingsStore()) {
  using D = AppStateManagerDispatcher;
  Bind(0, this, &D::SetUpdateSource, "SS", kCallInlineNoResult);
  Bind(1, this, &D::GetUpdateSource, "", kCallInline);
  Bind(2, this, &D::SetUpdateSourceRadioUiIndex, "i", kCallInlineNoResult);
  Bind(3, this, &D::GetUpdateSourceRadioUiIndex, "", kCallInline);
  Bind(4, this, &D::SetSelectedScheduledScanUiIndex, "i", kCallInlineNoResult);
  Bind(5, this, &D::GetSelectedScheduledScanUiIndex, "", kCallInline);
  Bind(6, this, &D::SetSelectedScheduledUpdateUiIndex, "i", kCallInlineNoResult);
  Bind(7, this, &D::GetSelectedScheduledUpdateUiIndex, "", kCallInline);
  Bind(8, this, &D::SetScheduleDayOfWeek, "ii", kCallInlineNoResult);
  Bind(9, this, &D::GetScheduleDayOfWeek, "i", kCallInline);
  Bind(10, this, &D::SetScheduleDayOfMonth, "ii", kCallInlineNoResult);
  Bind(11, this, &D::GetScheduleDayOfMonth, "i", kCallInline);
  Bind(12, this, &D::SetScheduleTime, "ii", kCallInlineNoResult);
  Bind(13, this, &D::GetScheduleTime, "i", kCallInline);
  Bind(14, this, &D::SetScheduledScanBatteryLevel, "i", kCallInlineNoResult);
  Bind(15, this, &D::GetScheduledScanBatteryLevel, "", kCallInline);
  Bind(16, this, &D::SetScheduledScanWhenCharging, "b", kCallInlineNoResult);
  Bind(17, this, &D::GetScheduledScanWhenCharging, "", kCallInline);
  Bind(18, this, &D::SetPassword, "S", kCallInlineNoResult);
  Bind(19, this, &D::GetPasswordHash, "", kCallInline);
  Bind(20, this, &D::IsPasswordSet, "", kCallInline);
  Bind(21, this, &D::SetAdminRightsGranted, "b", kCallInlineNoResult);
  Bind(22, this, &D::GetAdminRightsGranted, "", kCallInline);
  Bind(23, this, &D::SetBruteForceProtectionStartDate, "l", kCallInlineNoResult);
  Bind(24, this, &D::GetBruteForceProtectionStartDate, "", kCallInline);
  Bind(25, this, &D::SetBruteForceMonotonic, "l", kCallInlineNoResult);
  Bind(26, this, &D::GetBruteForceMonotonic, "", kCallInline);
  Bind(27, this, &D::SetPasswordValidationFailedAttempts, "i", kCallInlineNoResult);
  Bind(28, this, &D::GetPasswordValidationFailedAttempts, "", kCallInline);
  Bind(29, this, &D::ResetBruteForceProtection, "", kCallInlineNoResult);
  Bind(30, this, &D::SetEulaAccepted, "", kCallInlineNoResult);
  Bind(31, this, &D::IsEulaAccepted, "", kCallInline);
  Bind(32, this, &D::SetWizardCompleted, "", kCallInlineNoResult);
  Bind(33, this, &D::IsWizardCompleted, "", kCallInline);
  Bind(34, this, &D::IsFirstScanCompleted, "", kCallInline);
  Bind(35, this, &D::AreBasesCorrupted, "", kCallInline);
  Bind(36, this, &D::AreBasesTooOld, "", kCallInline);
  Bind(37, this, &D::IsLastScanDelayed, "", kCallInline);
  Bind(38, this, &D::Uninstall, "", kCallNoResult);
  Bind(39, this, &D::FetchJournalEvents, "ll", kAnyPool);
  Bind(40, this, &D::RequestJournalRowsCount, "", kAnyPool);
  Bind(41, this, &D::RequestLastJournalEvent, "V", kAnyPool);
  Bind(42, this, &D::LockFile, "", kCallInline);
}

using Reply = std::unique_ptr<IObjectArray>;

// An empty text is always taken, because the normalisation check only applies to a non-empty one.
// It sets the selected source to 0, while a non-empty text that passes sets it to 1, and the same
// commit stores both strings.
Reply AppStateManagerDispatcher::SetUpdateSource(const IObjectArray& args) {
  // The address stored is the service's own normalisation of the typed
  // text, the one the next update uses: the client's second string is only
  // what it expects that to be. A text the normalisation refuses changes
  // nothing.
  const std::string& source = args.GetString(1);
  const NormalisedUpdateSource custom = NormaliseUpdateSource(source);
  if (!source.empty() && custom.problem != UpdateSourceProblem::kNone) return nullptr;
  CommitAsync(store_, [&](settings::ChangeSet& c) {
    settings::SetString(c, settings::kUpdateCustomSourceRaw, source);
    settings::SetString(c, settings::kUpdateCustomSource, custom.address);
    settings::SetInt(c, settings::kUpdateSource, source.empty() ? 0 : 1);
  });
  return nullptr;
}

Reply AppStateManagerDispatcher::GetUpdateSource(const IObjectArray&) {
  Reply reply = CreateObjectArray();
  reply->AddString(settings::GetString(*store_, settings::kUpdateCustomSourceRaw, std::string()));
  reply->AddString(settings::GetString(*store_, settings::kUpdateCustomSource, std::string()));
  return reply;
}

// The index is stored as given, with no range check, under the same key that SetUpdateSource also
// writes.
Reply AppStateManagerDispatcher::SetUpdateSourceRadioUiIndex(const IObjectArray& args) {
  CommitAsync(store_, [&](settings::ChangeSet& c) {
    settings::SetInt(c, settings::kUpdateSource, args.GetInt32(1));
  });
  return nullptr;
}

Reply AppStateManagerDispatcher::GetUpdateSourceRadioUiIndex(const IObjectArray&) {
  return MakeObjectArray(
      settings::GetInt(*store_, settings::kUpdateSource, settings::kDefaultUpdateSource));
}

// The cast to unsigned lets one bound check reject negative input as well: -1 becomes 4294967295,
// which is not below 7, so nothing is written.
Reply AppStateManagerDispatcher::SetScheduleIndex(const IObjectArray& args, const char* key) {
  const uint32_t index = static_cast<uint32_t>(args.GetInt32(1));
  if (index >= kScheduleChoiceCount) return nullptr;
  CommitAsync(store_,
              [&](settings::ChangeSet& c) { settings::SetInt(c, key, kScheduleChoices[index]); });
  return nullptr;
}

// A stored schedule that matches none of the choices, for example a value written by something
// else, answers index 0 instead of failing.
Reply AppStateManagerDispatcher::GetScheduleIndex(const char* key) {
  const int32_t schedule = settings::GetInt(*store_, key, settings::kDefaultSchedule);
  int32_t index = 0;
  for (uint32_t k = 0; k < kScheduleChoiceCount; ++k) {
    if (kScheduleChoices[k] == schedule) {
      index = static_cast<int32_t>(k);
      break;
    }
  }
  return MakeObjectArray(index);
}

Reply AppStateManagerDispatcher::SetSelectedScheduledScanUiIndex(const IObjectArray& args) {
  return SetScheduleIndex(args, settings::kScanSchedule);
}

Reply AppStateManagerDispatcher::GetSelectedScheduledScanUiIndex(const IObjectArray&) {
  return GetScheduleIndex(settings::kScanSchedule);
}

Reply AppStateManagerDispatcher::SetSelectedScheduledUpdateUiIndex(const IObjectArray& args) {
  return SetScheduleIndex(args, settings::kUpdateSchedule);
}

Reply AppStateManagerDispatcher::GetSelectedScheduledUpdateUiIndex(const IObjectArray&) {
  return GetScheduleIndex(settings::kUpdateSchedule);
}

// The day must be 0..6 and the action must be scan or update, or nothing is written. GUI 6
// (Sunday) is stored as 0 and GUI 0 (Monday) as 1.
Reply AppStateManagerDispatcher::SetScheduleDayOfWeek(const IObjectArray& args) {
  const char* key = ActionKey(args.GetInt32(1), settings::kScanScheduleDayOfWeek,
                              settings::kUpdateScheduleDayOfWeek);
  const int32_t day = args.GetInt32(2);
  if (key == nullptr || day < 0 || day > 6) return nullptr;
  // The GUI counts from Monday 0, the store from Sunday 0.
  CommitAsync(store_,
              [&](settings::ChangeSet& c) { settings::SetInt(c, key, day == 6 ? 0 : day + 1); });
  return nullptr;
}

// This is the inverse mapping of the setter: stored 0 answers 6 and stored 3 answers 2. An unknown
// action answers nullptr, which gives no result array.
Reply AppStateManagerDispatcher::GetScheduleDayOfWeek(const IObjectArray& args) {
  const char* key = ActionKey(args.GetInt32(1), settings::kScanScheduleDayOfWeek,
                              settings::kUpdateScheduleDayOfWeek);
  if (key == nullptr) return nullptr;
  const int32_t stored = settings::GetInt(*store_, key, settings::kDefaultScheduleDayOfWeek);
  return MakeObjectArray(stored == 0 ? 6 : stored - 1);
}

Reply AppStateManagerDispatcher::SetScheduleDayOfMonth(const IObjectArray& args) {
  const char* key = ActionKey(args.GetInt32(1), settings::kScanScheduleDayOfMonth,
                              settings::kUpdateScheduleDayOfMonth);
  if (key == nullptr) return nullptr;
  CommitAsync(store_, [&](settings::ChangeSet& c) { settings::SetInt(c, key, args.GetInt32(2)); });
  return nullptr;
}

Reply AppStateManagerDispatcher::GetScheduleDayOfMonth(const IObjectArray& args) {
  const char* key = ActionKey(args.GetInt32(1), settings::kScanScheduleDayOfMonth,
                              settings::kUpdateScheduleDayOfMonth);
  if (key == nullptr) return nullptr;
  return MakeObjectArray(settings::GetInt(*store_, key, settings::kDefaultScheduleDayOfMonth));
}

// The GUI sends a local time, and it is stored in UTC. If the zone offset cannot be read, nothing
// is stored and the inline command still returns normally.
Reply AppStateManagerDispatcher::SetScheduleTime(const IObjectArray& args) {
  const char* key =
      ActionKey(args.GetInt32(1), settings::kScanScheduleTime, settings::kUpdateScheduleTime);
  if (key == nullptr) return nullptr;
  int32_t utc = 0;
  try {
    utc = ScheduleTimeToUtc(args.GetInt32(2));
  } catch (const std::exception&) {
    return nullptr;
  }
  CommitAsync(store_, [&](settings::ChangeSet& c) { settings::SetInt(c, key, utc); });
  return nullptr;
}

// The exception is caught here because an exception escaping an inline command would, by default,
// end the connection. A failed conversion answers an empty array instead.
Reply AppStateManagerDispatcher::GetScheduleTime(const IObjectArray& args) {
  const char* key =
      ActionKey(args.GetInt32(1), settings::kScanScheduleTime, settings::kUpdateScheduleTime);
  if (key == nullptr) return nullptr;
  try {
    return MakeObjectArray(
        ScheduleTimeToLocal(settings::GetInt(*store_, key, settings::kDefaultScheduleTime)));
  } catch (const std::exception&) {
    return CreateObjectArray();
  }
}

// With no stored value, the getter falls back to kNoBatteryCondition.
Reply AppStateManagerDispatcher::SetScheduledScanBatteryLevel(const IObjectArray& args) {
  CommitAsync(store_, [&](settings::ChangeSet& c) {
    settings::SetInt(c, settings::kScanScheduleBatteryLevel, args.GetInt32(1));
  });
  return nullptr;
}

Reply AppStateManagerDispatcher::GetScheduledScanBatteryLevel(const IObjectArray&) {
  return MakeObjectArray(settings::GetInt(*store_, settings::kScanScheduleBatteryLevel,
                                          settings::kNoBatteryCondition));
}

Reply AppStateManagerDispatcher::SetScheduledScanWhenCharging(const IObjectArray& args) {
  CommitAsync(store_, [&](settings::ChangeSet& c) {
    settings::SetBool(c, settings::kScanScheduleWhenCharging, args.GetBool(1));
  });
  return nullptr;
}

Reply AppStateManagerDispatcher::GetScheduledScanWhenCharging(const IObjectArray&) {
  return MakeObjectArray(settings::GetBool(*store_, settings::kScanScheduleWhenCharging, false));
}

// The string is stored as received, and command 19 returns that same stored string.
Reply AppStateManagerDispatcher::SetPassword(const IObjectArray& args) {
  CommitAsync(store_, [&](settings::ChangeSet& c) {
    settings::SetString(c, settings::kPassword, args.GetString(1));
  });
  return nullptr;
}

Reply AppStateManagerDispatcher::GetPasswordHash(const IObjectArray&) {
  Reply reply = CreateObjectArray();
  reply->AddString(settings::GetString(*store_, settings::kPassword, std::string()));
  return reply;
}

// True only when the stored string is non-empty, so setting an empty password counts as having
// none.
Reply AppStateManagerDispatcher::IsPasswordSet(const IObjectArray&) {
  return MakeObjectArray(!settings::GetString(*store_, settings::kPassword, std::string()).empty());
}

Reply AppStateManagerDispatcher::SetAdminRightsGranted(const IObjectArray& args) {
  CommitNow(store_, [&](settings::ChangeSet& c) {
    settings::SetBool(c, settings::kIsAdminRightsGranted, args.GetBool(1));
  });
  return nullptr;
}

Reply AppStateManagerDispatcher::GetAdminRightsGranted(const IObjectArray&) {
  return MakeObjectArray(settings::GetBool(*store_, settings::kIsAdminRightsGranted, false));
}

// The value travels as int64 and is stored as unsigned. The getter casts it back, so the bit
// pattern makes the round trip unchanged, even for negative input.
Reply AppStateManagerDispatcher::SetBruteForceProtectionStartDate(const IObjectArray& args) {
  CommitNow(store_, [&](settings::ChangeSet& c) {
    settings::SetInt64(c, settings::kBruteForceDatetimeStart,
                       static_cast<uint64_t>(args.GetInt64(1)));
  });
  return nullptr;
}

Reply AppStateManagerDispatcher::GetBruteForceProtectionStartDate(const IObjectArray&) {
  return MakeObjectArray(
      static_cast<int64_t>(settings::GetUInt64(*store_, settings::kBruteForceDatetimeStart, 0)));
}

Reply AppStateManagerDispatcher::SetBruteForceMonotonic(const IObjectArray& args) {
  CommitNow(store_, [&](settings::ChangeSet& c) {
    settings::SetSignedInt64(c, settings::kBruteForceMonotonicStart, args.GetInt64(1));
  });
  return nullptr;
}

Reply AppStateManagerDispatcher::GetBruteForceMonotonic(const IObjectArray&) {
  return MakeObjectArray(settings::GetInt64(*store_, settings::kBruteForceMonotonicStart, 0));
}

Reply AppStateManagerDispatcher::SetPasswordValidationFailedAttempts(const IObjectArray& args) {
  CommitNow(store_, [&](settings::ChangeSet& c) {
    settings::SetInt(c, settings::kPasswordValidationFailedCount, args.GetInt32(1));
  });
  return nullptr;
}

Reply AppStateManagerDispatcher::GetPasswordValidationFailedAttempts(const IObjectArray&) {
  return MakeObjectArray(settings::GetInt(*store_, settings::kPasswordValidationFailedCount, 0));
}

// All three brute-force values go back to 0 in one asynchronous change, unlike their setters,
// which commit at once.
Reply AppStateManagerDispatcher::ResetBruteForceProtection(const IObjectArray&) {
  CommitAsync(store_, [](settings::ChangeSet& c) {
    settings::SetInt(c, settings::kPasswordValidationFailedCount, 0);
    settings::SetInt(c, settings::kBruteForceMonotonicStart, 0);
    settings::SetInt(c, settings::kBruteForceDatetimeStart, 0);
  });
  return nullptr;
}

// Only the first acceptance records it and starts the SDK manager's Init. Later calls return
// before either step, so Init is not started twice by this command.
Reply AppStateManagerDispatcher::SetEulaAccepted(const IObjectArray&) {
  if (service::IsEulaAccepted(store_)) return nullptr;
  AcceptEula(store_);
  manager_->Init();
  return nullptr;
}

Reply AppStateManagerDispatcher::IsEulaAccepted(const IObjectArray&) {
  return MakeObjectArray(service::IsEulaAccepted(store_));
}

// When the flag is already set, the command skips the write entirely.
Reply AppStateManagerDispatcher::SetWizardCompleted(const IObjectArray&) {
  if (settings::GetBool(*store_, settings::kFrwCompleted, false)) return nullptr;
  CommitAsync(store_,
              [](settings::ChangeSet& c) { settings::SetBool(c, settings::kFrwCompleted, true); });
  return nullptr;
}

Reply AppStateManagerDispatcher::IsWizardCompleted(const IObjectArray&) {
  return MakeObjectArray(settings::GetBool(*store_, settings::kFrwCompleted, false));
}

Reply AppStateManagerDispatcher::IsFirstScanCompleted(const IObjectArray&) {
  return MakeObjectArray(settings::GetBool(*store_, settings::kFirstScanCompleted, false));
}

Reply AppStateManagerDispatcher::AreBasesCorrupted(const IObjectArray&) {
  return MakeObjectArray(settings::GetBool(*store_, settings::kLastUpdateWasCorrupted, false));
}

// A last-update time later than now counts as not too old, because the unsigned subtraction is
// only done when now >= last. With no update recorded, last is 0, so the bases count as too old.
Reply AppStateManagerDispatcher::AreBasesTooOld(const IObjectArray&) {
  const uint64_t last = settings::GetUInt64(*store_, settings::kLastUpdateDateTime, 0);
  const uint64_t now = static_cast<uint64_t>(zemsdk::utils::GetTimeMilliseconds());
  return MakeObjectArray(now >= last && now - last > kBasesMaxAgeMs);
}

// True only when a delayed scan was recorded after the last scan. With both values unset (0 and
// 0), the answer is false.
Reply AppStateManagerDispatcher::IsLastScanDelayed(const IObjectArray&) {
  return MakeObjectArray(settings::GetUInt64(*store_, settings::kLastScanDateTime, 0) <
                         settings::GetUInt64(*store_, settings::kLastDelayedScanDateTime, 0));
}

Reply AppStateManagerDispatcher::Uninstall(const IObjectArray&) { return nullptr; }

// The connection's journal observer, if it has one; otherwise the answer
// goes to every journal observer, as it did when there was only one.
JournalRoute::Observer* AppStateManagerDispatcher::JournalTarget() const {
  return route_ ? route_->Get() : nullptr;
}

// The events arrive later through OnEventsFetched of the chosen observer; the empty array only
// ends the call. Start and count are passed on after an unsigned cast, with no check on them.
Reply AppStateManagerDispatcher::FetchJournalEvents(const IObjectArray& args) {
  const auto start = static_cast<uint64_t>(args.GetInt64(1));
  const auto count = static_cast<uint64_t>(args.GetInt64(2));
  if (JournalRoute::Observer* to = JournalTarget()) {
    manager_->FetchJournalEventsFor(to, start, count);
  } else {
    manager_->FetchJournalEvents(start, count);
  }
  return CreateObjectArray();
}

// The count arrives through OnRowsCount; the route decides whether one observer receives it or all
// of them do.
Reply AppStateManagerDispatcher::RequestJournalRowsCount(const IObjectArray&) {
  if (JournalRoute::Observer* to = JournalTarget()) {
    manager_->RequestJournalRowsCountFor(to);
  } else {
    manager_->RequestJournalRowsCount();
  }
  return CreateObjectArray();
}

// Each type is read as int64 and truncated to 32 bits. A list that is present but empty still
// sends a request, with no types in it.
Reply AppStateManagerDispatcher::RequestLastJournalEvent(const IObjectArray& args) {
  const IObjectArray* list = args.GetVector(1);
  if (list == nullptr) return CreateObjectArray();  // nothing to ask for
  std::vector<uint32_t> types;
  for (uint32_t k = 0; k < list->GetCount(); ++k)
    types.push_back(static_cast<uint32_t>(list->GetInt64(k)));
  if (JournalRoute::Observer* to = JournalTarget()) {
    manager_->RequestLastJournalEventFor(to, types);
  } else {
    manager_->RequestLastJournalEvent(types);
  }
  return CreateObjectArray();
}

// The reply is a bool taken from the manager's answer: any non-zero value is sent as true.
Reply AppStateManagerDispatcher::LockFile(const IObjectArray&) {
  // The lock is this process's own, taken at the first request and held for
  // its life: every client is told 1 while this service holds it, 0 only
  // while another process (a second service) does. Which GUIs run is the
  // device launcher's business.
  return MakeObjectArray(manager_->LockFile() != 0);
}

}  // namespace service
