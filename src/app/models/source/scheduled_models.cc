/*
 * Exposes the scheduled scan and scheduled update settings as properties. Each getter asks the
 * settings service through Service() and caches the answer in a member. Each setter sends a value
 * to the service and emits the property's change signal only when the value differs from that
 * cache. Scan and update members differ only in the action code, kScan or kUpdate, passed to the
 * shared day-of-week, day-of-month and time calls; the schedule index uses separate calls for each
 * action. A setter compares against the last value a getter read or a setter sent, so reading
 * before writing keeps that comparison current.
 */
#include "scheduled_models.h"

#include <QtQml>

#include "app_state_ports.h"

namespace {

gui::ISettingsCommands& Service() { return gui::SettingsCommands(); }

// Caches what the service answered.
template <typename T>
T Read(T& field, T answer) {
  // Each getter overwrites the cache with the fresh answer, so the next setter compares against
  // what the service last reported.
  field = answer;
  return answer;
}

// Stores and sends `value` when it differs from the cache; true when sent.
template <typename T, typename Send>
bool Write(T& field, T value, Send send) {
  // A value equal to the cache sends nothing and the caller emits no signal; e.g. setting the time
  // to 600 right after a read of 600 is a no-op.
  if (field == value) return false;
  // The cache takes the new value before the send, so it already holds that value while the
  // service call runs.
  field = value;
  send(value);
  return true;
}

constexpr int kScan = Schedule::ScanAction;
constexpr int kUpdate = Schedule::UpdateAction;

}  // namespace

int ScheduledScanModel::scanScheduleIndex() {
  return Read(scheduleIndex_, static_cast<int>(Service().GetSelectedScheduledScanUiIndex()));
}
void ScheduledScanModel::setScanScheduleIndex(int index) {
  if (Write(scheduleIndex_, index, [](int v) { Service().SetSelectedScheduledScanUiIndex(v); })) {
    Q_EMIT scanScheduleIndexChanged();
  }
}

int ScheduledScanModel::scanDayOfWeekIndex() {
  return Read(dayOfWeek_, static_cast<int>(Service().GetScheduleDayOfWeek(kScan)));
}
void ScheduledScanModel::setScanDayOfWeekIndex(int day) {
  if (Write(dayOfWeek_, day, [](int v) { Service().SetScheduleDayOfWeek(kScan, v); })) {
    Q_EMIT scanDayOfWeekIndexChanged();
  }
}

int ScheduledScanModel::scanDayOfMonthIndex() {
  return Read(dayOfMonth_, static_cast<int>(Service().GetScheduleDayOfMonth(kScan)));
}
void ScheduledScanModel::setScanDayOfMonthIndex(int day) {
  if (Write(dayOfMonth_, day, [](int v) { Service().SetScheduleDayOfMonth(kScan, v); })) {
    Q_EMIT scanDayOfMonthIndexChanged();
  }
}

int ScheduledScanModel::scanTime() { return Read(time_, static_cast<int>(Service().GetScheduleTime(kScan))); }
void ScheduledScanModel::setScanTime(int localTime) {
  if (Write(time_, localTime, [](int v) { Service().SetScheduleTime(kScan, v); })) Q_EMIT scanTimeChanged();
}

bool ScheduledScanModel::checkBatteryLevel() {
  // Any level above zero reads as checking enabled; an answer of 0 reads as false.
  return Read(checkBatteryLevel_, Service().GetScheduledScanBatteryLevel() > 0);
}
void ScheduledScanModel::setCheckBatteryLevel(bool check) {
  if (Write(checkBatteryLevel_, check, [](bool v) {
        // The flag becomes one of two fixed levels, so a different level the service held before
        // is replaced on any write that changes the flag.
        Service().SetScheduledScanBatteryLevel(v ? Schedule::kBatteryLevel : Schedule::kNoBatteryLevel);
      })) {
    Q_EMIT whenCheckBatteryLevelChanged();
  }
}

bool ScheduledScanModel::whenCharging() { return Read(whenCharging_, Service().GetScheduledScanWhenCharging()); }
void ScheduledScanModel::setWhenCharging(bool whenCharging) {
  if (Write(whenCharging_, whenCharging, [](bool v) { Service().SetScheduledScanWhenCharging(v); })) {
    Q_EMIT whenChargingChanged();
  }
}

int ScheduledUpdateModel::updateScheduleIndex() {
  return Read(scheduleIndex_, static_cast<int>(Service().GetSelectedScheduledUpdateUiIndex()));
}
void ScheduledUpdateModel::setUpdateScheduleIndex(int index) {
  if (Write(scheduleIndex_, index, [](int v) { Service().SetSelectedScheduledUpdateUiIndex(v); })) {
    Q_EMIT updateScheduleIndexChanged();
  }
}

int ScheduledUpdateModel::updateDayOfWeekIndex() {
  return Read(dayOfWeek_, static_cast<int>(Service().GetScheduleDayOfWeek(kUpdate)));
}
void ScheduledUpdateModel::setUpdateDayOfWeekIndex(int day) {
  if (Write(dayOfWeek_, day, [](int v) { Service().SetScheduleDayOfWeek(kUpdate, v); })) {
    Q_EMIT updateDayOfWeekIndexChanged();
  }
}

int ScheduledUpdateModel::updateDayOfMonthIndex() {
  return Read(dayOfMonth_, static_cast<int>(Service().GetScheduleDayOfMonth(kUpdate)));
}
void ScheduledUpdateModel::setUpdateDayOfMonthIndex(int day) {
  if (Write(dayOfMonth_, day, [](int v) { Service().SetScheduleDayOfMonth(kUpdate, v); })) {
    Q_EMIT updateDayOfMonthIndexChanged();
  }
}

int ScheduledUpdateModel::updateTime() { return Read(time_, static_cast<int>(Service().GetScheduleTime(kUpdate))); }
void ScheduledUpdateModel::setUpdateTime(int localTime) {
  if (Write(time_, localTime, [](int v) { Service().SetScheduleTime(kUpdate, v); })) Q_EMIT updateTimeChanged();
}
