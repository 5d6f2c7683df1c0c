// The scan-schedule and update-schedule settings pages' models: each
// property is a cached view of one service setting. A read asks the service
// and caches the answer; a write that differs from the cache sends it and
// notifies, an equal one does nothing. The encodings (selection index, day
// numbers, local time as hour * 256 + minute) are the service's and pass
// through unchanged.
//
// GUI thread only; reads and effective writes are synchronous calls through
// the installed settings port (app_state_ports.h).
#pragma once

#include <QObject>

// The choices the schedule pages offer, as the service numbers them.
class Schedule {
  Q_GADGET
 public:
  // Selection index of a schedule.
  enum Choice { Never = 0, Hourly, EverySixHours, EveryTwelveHours, Daily, Weekly, EveryMonth };
  Q_ENUM(Choice)
  // Day of week index.
  enum Weekday { Monday = 0, Tuesday, Wednesday, Thursday, Friday, Saturday, Sunday };
  Q_ENUM(Weekday)
  // The schedule a day, time or battery setting belongs to.
  enum Action { ScanAction = 0, UpdateAction = 1 };

  // Battery level the scan schedule waits for when the check is on, percent.
  static constexpr int kBatteryLevel = 50;
  static constexpr int kNoBatteryLevel = -1;
};

class ScheduledScanModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(int scanScheduleIndex READ scanScheduleIndex WRITE setScanScheduleIndex NOTIFY scanScheduleIndexChanged)
  Q_PROPERTY(int scanDayOfWeekIndex READ scanDayOfWeekIndex WRITE setScanDayOfWeekIndex NOTIFY scanDayOfWeekIndexChanged)
  Q_PROPERTY(int scanDayOfMonthIndex READ scanDayOfMonthIndex WRITE setScanDayOfMonthIndex
                 NOTIFY scanDayOfMonthIndexChanged)
  Q_PROPERTY(int scanTime READ scanTime WRITE setScanTime NOTIFY scanTimeChanged)
  Q_PROPERTY(bool checkBatteryLevel READ checkBatteryLevel WRITE setCheckBatteryLevel
                 NOTIFY whenCheckBatteryLevelChanged)
  Q_PROPERTY(bool whenCharging READ whenCharging WRITE setWhenCharging NOTIFY whenChargingChanged)
 public:
  using QObject::QObject;

  int scanScheduleIndex();
  void setScanScheduleIndex(int index);
  int scanDayOfWeekIndex();
  void setScanDayOfWeekIndex(int day);
  int scanDayOfMonthIndex();
  void setScanDayOfMonthIndex(int day);
  int scanTime();
  void setScanTime(int localTime);
  // True when the service keeps a battery level above 0.
  bool checkBatteryLevel();
  // Sends Schedule::kBatteryLevel for true, kNoBatteryLevel for false.
  void setCheckBatteryLevel(bool check);
  bool whenCharging();
  void setWhenCharging(bool whenCharging);

 Q_SIGNALS:
  void scanScheduleIndexChanged();
  void scanDayOfWeekIndexChanged();
  void scanDayOfMonthIndexChanged();
  void scanTimeChanged();
  void whenCheckBatteryLevelChanged();
  void whenChargingChanged();

 private:
  int scheduleIndex_ = 0;
  int time_ = 0;
  int dayOfWeek_ = 0;
  int dayOfMonth_ = 0;
  bool checkBatteryLevel_ = false;
  bool whenCharging_ = false;
};

class ScheduledUpdateModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(int updateScheduleIndex READ updateScheduleIndex WRITE setUpdateScheduleIndex
                 NOTIFY updateScheduleIndexChanged)
  Q_PROPERTY(int updateDayOfWeekIndex READ updateDayOfWeekIndex WRITE setUpdateDayOfWeekIndex
                 NOTIFY updateDayOfWeekIndexChanged)
  Q_PROPERTY(int updateDayOfMonthIndex READ updateDayOfMonthIndex WRITE setUpdateDayOfMonthIndex
                 NOTIFY updateDayOfMonthIndexChanged)
  Q_PROPERTY(int updateTime READ updateTime WRITE setUpdateTime NOTIFY updateTimeChanged)
 public:
  using QObject::QObject;

  int updateScheduleIndex();
  void setUpdateScheduleIndex(int index);
  int updateDayOfWeekIndex();
  void setUpdateDayOfWeekIndex(int day);
  int updateDayOfMonthIndex();
  void setUpdateDayOfMonthIndex(int day);
  int updateTime();
  void setUpdateTime(int localTime);

 Q_SIGNALS:
  void updateScheduleIndexChanged();
  void updateDayOfWeekIndexChanged();
  void updateDayOfMonthIndexChanged();
  void updateTimeChanged();

 private:
  int scheduleIndex_ = 0;
  int time_ = 0;
  int dayOfWeek_ = 0;
  int dayOfMonth_ = 0;
};
