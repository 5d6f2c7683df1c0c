#include "scheduled_models.h"

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <memory>
#include <vector>

#include "fake_app_state.h"
#include "qml_types.h"
#include "qml_object.h"
#include "qt_test_support.h"

namespace {

using Calls = std::vector<std::vector<int32_t>>;

class ScheduledModelsTest : public qt_test::QtWarningsTest {
 protected:
  static std::unique_ptr<QSignalSpy> Spy(QObject& model, const char* signal) {
    return std::make_unique<QSignalSpy>(&model, (QByteArray("2") + signal + "()").constData());
  }

  fakes::FakeAppState app_;
};

// Each integer property reads its own command and writes its own, the
// day and time commands told apart by the schedule action.
TEST_F(ScheduledModelsTest, IntegerPropertiesReadAndWriteTheirCommands) {
  fakes::FakeSettingsCommands& s = *app_.settings;
  struct Case {
    bool scan;
    const char* property;
    const char* signal;
    int32_t* stored;
    Calls read;
    int32_t written;
    Calls write;
  };
  const Case cases[] = {
      {true, "scanScheduleIndex", "scanScheduleIndexChanged", &s.scanIndex, {{5}}, Schedule::Weekly, {{4, 5}}},
      {true, "scanDayOfWeekIndex", "scanDayOfWeekIndexChanged", &s.dayOfWeek[0], {{9, 0}}, Schedule::Sunday,
       {{8, 0, 6}}},
      {true, "scanDayOfMonthIndex", "scanDayOfMonthIndexChanged", &s.dayOfMonth[0], {{11, 0}}, 27, {{10, 0, 27}}},
      {true, "scanTime", "scanTimeChanged", &s.time[0], {{13, 0}}, 23 * 256 + 45, {{12, 0, 23 * 256 + 45}}},
      {false, "updateScheduleIndex", "updateScheduleIndexChanged", &s.updateIndex, {{7}}, Schedule::Never,
       {{6, 0}}},
      {false, "updateDayOfWeekIndex", "updateDayOfWeekIndexChanged", &s.dayOfWeek[1], {{9, 1}}, Schedule::Monday,
       {{8, 1, 0}}},
      {false, "updateDayOfMonthIndex", "updateDayOfMonthIndexChanged", &s.dayOfMonth[1], {{11, 1}}, 1,
       {{10, 1, 1}}},
      {false, "updateTime", "updateTimeChanged", &s.time[1], {{13, 1}}, 0 * 256 + 5, {{12, 1, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.property);
    std::unique_ptr<QObject> model;
    if (c.scan) {
      model = std::make_unique<ScheduledScanModel>();
    } else {
      model = std::make_unique<ScheduledUpdateModel>();
    }
    auto changed = Spy(*model, c.signal);
    ASSERT_TRUE(changed->isValid());
    *c.stored = 3;
    s.calls.clear();

    EXPECT_EQ(model->property(c.property).toInt(), 3);
    EXPECT_EQ(s.calls, c.read);
    EXPECT_EQ(changed->count(), 0);  // reads never notify

    s.calls.clear();
    ASSERT_TRUE(model->setProperty(c.property, c.written));
    EXPECT_EQ(s.calls, c.write);
    EXPECT_EQ(*c.stored, c.written);
    EXPECT_EQ(changed->count(), 1);

    s.calls.clear();
    model->setProperty(c.property, c.written);  // equal to the cache
    EXPECT_EQ(s.calls, Calls{});
    EXPECT_EQ(changed->count(), 1);
  }
}

TEST_F(ScheduledModelsTest, BatteryConditionIsALevelOfFiftyOrNone) {
  fakes::FakeSettingsCommands& s = *app_.settings;
  ScheduledScanModel model;
  struct Stored {
    int32_t level;
    bool check;
  };
  for (const Stored& stored : {Stored{50, true}, Stored{1, true}, Stored{0, false}, Stored{-1, false}}) {
    s.batteryLevel = stored.level;
    EXPECT_EQ(model.checkBatteryLevel(), stored.check) << stored.level;
  }

  QSignalSpy changed(&model, &ScheduledScanModel::whenCheckBatteryLevelChanged);
  s.calls.clear();
  model.setCheckBatteryLevel(true);
  model.setCheckBatteryLevel(true);
  model.setCheckBatteryLevel(false);
  EXPECT_EQ(s.calls, (Calls{{14, 50}, {14, -1}}));
  EXPECT_EQ(changed.count(), 2);
}

TEST_F(ScheduledModelsTest, ChargingConditionIsStoredAsIs) {
  fakes::FakeSettingsCommands& s = *app_.settings;
  ScheduledScanModel model;
  QSignalSpy changed(&model, &ScheduledScanModel::whenChargingChanged);
  s.whenCharging = true;
  EXPECT_TRUE(model.whenCharging());
  model.setWhenCharging(true);  // the cache already holds it
  EXPECT_EQ(changed.count(), 0);
  model.setWhenCharging(false);
  EXPECT_FALSE(s.whenCharging);
  EXPECT_EQ(s.calls, (Calls{{17}, {16, 0}}));
  EXPECT_EQ(changed.count(), 1);
}

TEST_F(ScheduledModelsTest, WritingTheFreshCacheValueSendsNothing) {
  fakes::FakeSettingsCommands& s = *app_.settings;
  s.scanIndex = 5;
  s.batteryLevel = 50;
  s.time[1] = 700;
  ScheduledScanModel scan;
  ScheduledUpdateModel update;
  scan.setScanScheduleIndex(0);
  scan.setCheckBatteryLevel(false);
  scan.setWhenCharging(false);
  update.setUpdateTime(0);
  EXPECT_EQ(s.calls, Calls{});
  EXPECT_EQ(s.scanIndex, 5);
  EXPECT_EQ(s.batteryLevel, 50);
}

TEST_F(ScheduledModelsTest, QmlPageBindsAndWritesTheSchedule) {
  RegisterQmlTypes();
  app_.settings->scanIndex = Schedule::Daily;
  app_.settings->time[0] = 5 * 256;
  QQmlEngine engine;
  QString errors;
  std::unique_ptr<QObject> root = fakes::CreateQmlObject(engine,
      "import QtQml 2.0\n"
      "import models.ScheduledScanModel 1.0\n"
      "import models.ScheduledUpdateModel 1.0 as U\n"
      "QtObject {\n"
      "  property ScheduledScanModel scan: ScheduledScanModel {}\n"
      "  property U.ScheduledUpdateModel update: U.ScheduledUpdateModel {}\n"
      "  property bool daily: scan.scanScheduleIndex === Schedule.Daily\n"
      "  property int hour: Math.floor(scan.scanTime / 256)\n"
      "  function choose() {\n"
      "    scan.scanScheduleIndex = Schedule.Weekly\n"
      "    scan.scanDayOfWeekIndex = Schedule.Friday\n"
      "    scan.scanTime = 21 * 256 + 30\n"
      "    scan.checkBatteryLevel = true\n"
      "    scan.whenCharging = true\n"
      "    update.updateScheduleIndex = U.Schedule.EveryMonth\n"
      "    update.updateDayOfMonthIndex = 15\n"
      "  }\n"
      "}\n",
      &errors);
  ASSERT_NE(root, nullptr) << errors.toStdString();
  EXPECT_TRUE(root->property("daily").toBool());
  EXPECT_EQ(root->property("hour").toInt(), 5);

  app_.settings->calls.clear();
  ASSERT_TRUE(QMetaObject::invokeMethod(root.get(), "choose"));
  // The bindings on the index and the time re-read them when notified.
  EXPECT_EQ(app_.settings->calls, (Calls{{4, 5}, {5}, {8, 0, 4}, {12, 0, 21 * 256 + 30}, {13, 0}, {14, 50},
                                         {16, 1}, {6, 6}, {10, 1, 15}}));
  EXPECT_FALSE(root->property("daily").toBool());
  EXPECT_EQ(root->property("hour").toInt(), 21);
}

}  // namespace
