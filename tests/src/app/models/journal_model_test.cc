#include "journal_model.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <utility>
#include <vector>

#include "fake_app_state.h"
#include "qt_test_support.h"

namespace {

using zemsdk::journal::Event;
using Fetch = std::pair<int64_t, int64_t>;


// The journal as the service holds it, newest first: event i starts i
// seconds before the newest.
Event JournalEvent(uint64_t position, int type) {
  Event event;
  event.type = static_cast<app::journal::event_type::Enum>(type);
  event.start = fakes::kTicksTo1970 + (1'800'000'000ull - position) * 10'000'000ull;
  event.initiator = 1;
  event.isSuccess = true;
  return event;
}

class JournalModelTest : public qt_test::QtWarningsTest {
 protected:
  // The service's answer to a page request.
  void AnswerPage(int64_t position, int64_t count, uint64_t size, int type = 0) {
    std::vector<Event> page;
    for (int64_t i = position; i < position + count && static_cast<uint64_t>(i) < size; ++i) {
      page.push_back(JournalEvent(static_cast<uint64_t>(i), type));
    }
    Q_EMIT app_.journalEvents->EventJournalEventsFetched(page, static_cast<uint64_t>(position));
  }
  QVariant Type(QAbstractItemModel& model, int row) {
    return model.index(row, 0).data(JournalModel::TypeRole);
  }

  fakes::FakeAppState app_;
};

TEST_F(JournalModelTest, RowsFollowTheServicesCountAndPagesLoadOnDemand) {
  JournalModel model;
  EXPECT_EQ(app_.journal->countRequests, 1);
  EXPECT_EQ(model.rowCount(), 0);

  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  Q_EMIT app_.journalEvents->EventJournalRowsCount(120);
  EXPECT_EQ(model.rowCount(), 120);
  ASSERT_EQ(inserted.count(), 1);
  EXPECT_EQ(inserted[0][1].toInt(), 0);
  EXPECT_EQ(inserted[0][2].toInt(), 119);

  // Row 0 is not loaded: the answer is invalid and page 0..49 is asked for.
  EXPECT_FALSE(Type(model, 0).isValid());
  EXPECT_EQ(app_.journal->fetches, (std::vector<Fetch>{{0, 50}}));
  AnswerPage(0, 50, 120, 8);
  EXPECT_EQ(Type(model, 0).toInt(), 8);
  EXPECT_EQ(Type(model, 49).toInt(), 8);

  // Row 75 asks for the page that starts at it; the rows of the first page
  // still answer, the rows no page brought ask again.
  EXPECT_FALSE(Type(model, 75).isValid());
  EXPECT_EQ(app_.journal->fetches.back(), (Fetch{75, 50}));
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  AnswerPage(75, 50, 120, 4);
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].toModelIndex().row(), 75);
  EXPECT_EQ(changed[0][1].toModelIndex().row(), 119);
  EXPECT_EQ(Type(model, 119).toInt(), 4);
  EXPECT_EQ(model.index(80, 0).data(JournalModel::StartRole).toDateTime(),
            QDateTime::fromMSecsSinceEpoch((1'800'000'000ll - 80) * 1000, Qt::UTC));
  EXPECT_EQ(Type(model, 0).toInt(), 8);
  EXPECT_EQ(Type(model, 49).toInt(), 8);
  EXPECT_FALSE(Type(model, 74).isValid());
  EXPECT_EQ(app_.journal->fetches, (std::vector<Fetch>{{0, 50}, {75, 50}, {74, 50}}));
  EXPECT_EQ(model.rowCount(), 120);
}

TEST_F(JournalModelTest, TwoMissesBeforeTheAnswerSendOneRequest) {
  JournalModel model;
  Q_EMIT app_.journalEvents->EventJournalRowsCount(120);
  EXPECT_FALSE(Type(model, 3).isValid());
  EXPECT_FALSE(Type(model, 90).isValid());
  EXPECT_EQ(app_.journal->fetches, (std::vector<Fetch>{{3, 50}}));
  AnswerPage(3, 50, 120);
  EXPECT_FALSE(Type(model, 90).isValid());
  EXPECT_EQ(app_.journal->fetches, (std::vector<Fetch>{{3, 50}, {90, 50}}));
}

// A page asked for while the service was away went nowhere: once it is back
// the count is asked again, and a missing row asks for its page again.
TEST_F(JournalModelTest, RequestsLostWhileTheServiceWasAwayAreMadeAgain) {
  JournalModel model;
  Q_EMIT app_.journalEvents->EventJournalRowsCount(120);
  app_.availability->SetAvailable(false);
  EXPECT_FALSE(Type(model, 3).isValid());   // asked for, never answered
  EXPECT_FALSE(Type(model, 90).isValid());  // waits for that answer
  EXPECT_EQ(app_.journal->fetches, (std::vector<Fetch>{{3, 50}}));
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  app_.availability->SetAvailable(true);
  ASSERT_TRUE(changed.wait(5000));
  EXPECT_EQ(app_.journal->countRequests, 2);
  EXPECT_FALSE(Type(model, 90).isValid());
  EXPECT_EQ(app_.journal->fetches, (std::vector<Fetch>{{3, 50}, {90, 50}}));
}

// The restarted service journals its start and the previous stop only once
// its SDK is up, telling no observer: a count asked for when it came back
// may predate them, so its start-up report asks again.
TEST_F(JournalModelTest, TheServicesStartUpAsksForTheCountAgain) {
  JournalModel model;
  Q_EMIT app_.journalEvents->EventJournalRowsCount(10);
  app_.availability->SetAvailable(false);
  app_.availability->SetAvailable(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return app_.journal->countRequests == 2; }, 5000));
  Q_EMIT app_.journalEvents->EventJournalRowsCount(10);  // before the start was journalled
  Q_EMIT app_.journalEvents->JournalStarted();
  ASSERT_TRUE(QTest::qWaitFor([&] { return app_.journal->countRequests == 3; }, 5000));
  Q_EMIT app_.journalEvents->EventJournalRowsCount(12);
  EXPECT_EQ(model.rowCount(), 12);
}

TEST_F(JournalModelTest, RolesAndTheirNames) {
  JournalModel model;
  const auto names = model.roleNames();
  EXPECT_EQ(names.value(257), "type");
  EXPECT_EQ(names.value(258), "start");
  EXPECT_EQ(names.value(259), "initiator");
  EXPECT_EQ(names.value(260), "success");
  EXPECT_EQ(names.value(261), "extendedInfo");
  Q_EMIT app_.journalEvents->EventJournalRowsCount(2);
  AnswerPage(0, 50, 2, 7);
  const QModelIndex row = model.index(1, 0);
  EXPECT_EQ(row.data(259).toInt(), 1);
  EXPECT_TRUE(row.data(260).toBool());
  EXPECT_FALSE(row.data(261).isValid());
  EXPECT_FALSE(row.data(Qt::DisplayRole).isValid());
  EXPECT_FALSE(model.data(QModelIndex(), 257).isValid());
  EXPECT_TRUE(app_.journal->fetches.empty());  // loaded rows ask for nothing
}

TEST_F(JournalModelTest, ANewEventAsksForTheCountAndRowsAreNeverRemoved) {
  JournalModel model;
  Q_EMIT app_.journalEvents->EventJournalRowsCount(10);
  Q_EMIT app_.journalEvents->EventJournalNew(JournalEvent(0, 2));
  EXPECT_EQ(app_.journal->countRequests, 2);
  EXPECT_EQ(model.rowCount(), 10);  // the new row comes with the count
  Q_EMIT app_.journalEvents->EventJournalRowsCount(11);
  EXPECT_EQ(model.rowCount(), 11);
  Q_EMIT app_.journalEvents->EventJournalRowsCount(4);
  EXPECT_EQ(model.rowCount(), 11);
}

TEST_F(JournalModelTest, APageBeyondTheRowsTouchesOnlyExistingRows) {
  JournalModel model;
  Q_EMIT app_.journalEvents->EventJournalRowsCount(5);
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  AnswerPage(3, 50, 20, 9);  // the service's journal grew meanwhile
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][1].toModelIndex().row(), 4);
  EXPECT_EQ(Type(model, 4).toInt(), 9);
  // More events shift the held rows: they are dropped, the view is told, and
  // the next read asks again.
  Q_EMIT app_.journalEvents->EventJournalRowsCount(8);
  ASSERT_EQ(changed.count(), 2);
  EXPECT_EQ(changed[1][0].toModelIndex().row(), 3);
  EXPECT_EQ(changed[1][1].toModelIndex().row(), 4);
  EXPECT_FALSE(Type(model, 4).isValid());
  EXPECT_FALSE(Type(model, 6).isValid());
  EXPECT_EQ(app_.journal->fetches, (std::vector<Fetch>{{4, 50}}));
}

class JournalProxyTest : public JournalModelTest {
 protected:
  // A proxy over a journal of `types.size()` events, all loaded; events with
  // equal `seconds` share a start time.
  void Load(JournalFilterProxyModel& proxy, const std::vector<std::pair<int, int>>& typeAndSecond) {
    Q_EMIT app_.journalEvents->EventJournalRowsCount(typeAndSecond.size());
    std::vector<Event> page;
    for (const auto& [type, second] : typeAndSecond) {
      Event event = JournalEvent(0, type);
      event.start += static_cast<uint64_t>(second) * 10'000'000ull;
      page.push_back(event);
    }
    // Filtering reads rows and may ask for the page: answer it.
    Q_EMIT app_.journalEvents->EventJournalEventsFetched(page, 0);
    ASSERT_EQ(proxy.sourceModel()->rowCount(), static_cast<int>(typeAndSecond.size()));
  }
  std::vector<int> Types(JournalFilterProxyModel& proxy) {
    std::vector<int> types;
    for (int row = 0; row < proxy.rowCount(); ++row) types.push_back(Type(proxy, row).toInt());
    return types;
  }
};

TEST_F(JournalProxyTest, AFreshProxyShowsTypesZeroAndOneNewestFirst) {
  JournalFilterProxyModel proxy;
  Load(proxy, {{2, 5}, {1, 1}, {0, 9}, {8, 7}, {1, 3}});
  EXPECT_EQ(Types(proxy), (std::vector<int>{0, 1, 1}));
  EXPECT_EQ(proxy.index(0, 0).data(JournalModel::StartRole).toDateTime(),
            proxy.sourceModel()->index(2, 0).data(JournalModel::StartRole).toDateTime());
  EXPECT_GT(proxy.index(1, 0).data(JournalModel::StartRole).toDateTime(),
            proxy.index(2, 0).data(JournalModel::StartRole).toDateTime());
}

TEST_F(JournalProxyTest, FlagsAndTheOnDemandRestrictionFilter) {
  JournalFilterProxyModel proxy;
  Load(proxy, {{0, 10}, {2, 9}, {3, 8}, {4, 7}, {5, 6}, {8, 5}, {10, 4}, {11, 3}, {-1, 2}});
  struct Case {
    std::vector<int> flagsOn;
    bool onDemand;
    std::vector<int> shown;
  } cases[] = {
      {{}, false, {11, -1}},  // types outside 0..10 always pass the flags
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false, {0, 2, 3, 4, 5, 8, 10, 11, -1}},
      {{3, 8}, false, {3, 8, 11, -1}},
      {{3, 5}, true, {2, 4}},
      {{}, true, {2, 4}},
  };
  for (const Case& c : cases) {
    for (int type = 0; type < JournalFilterProxyModel::kFlagCount; ++type) {
      const bool on = std::find(c.flagsOn.begin(), c.flagsOn.end(), type) != c.flagsOn.end();
      ASSERT_TRUE(proxy.setProperty(("filterEventType" + std::to_string(type)).c_str(), on));
    }
    proxy.setProperty("restrictToOndemand", c.onDemand);
    EXPECT_EQ(Types(proxy), c.shown);
  }
}

// Events of one time keep the service's order (the later written first): a
// killed run's stop, dated at its last detection, stays above it, whatever
// the types and the filters.
TEST_F(JournalProxyTest, EqualStartTimesKeepTheServicesOrder) {
  JournalFilterProxyModel proxy;
  // As journalled after a kill: the new run's start, then the killed run's
  // stop (dated at its last row) above that run's interrupted scan and its
  // detections of the same time, then an older one.
  Load(proxy, {{0, 5}, {1, 5}, {7, 3}, {6, 3}, {2, 3}, {8, 3}, {8, 3}, {9, 3}, {8, 2}});
  struct Case {
    std::vector<int> flagsOn;
    std::vector<int> shown;
  } cases[] = {
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {0, 1, 7, 6, 2, 8, 8, 9, 8}},
      {{7, 8}, {7, 8, 8, 8}},
      {{2, 8, 9}, {2, 8, 8, 9, 8}},
      {{0, 1}, {0, 1}},
  };
  for (const Case& c : cases) {
    for (int type = 0; type < JournalFilterProxyModel::kFlagCount; ++type) {
      const bool on = std::find(c.flagsOn.begin(), c.flagsOn.end(), type) != c.flagsOn.end();
      proxy.SetFlag(type, on);
    }
    EXPECT_EQ(Types(proxy), c.shown);
  }
}

// The journal page reads the proxy row by row and the service answers each
// page asked for: every row is read once, newest first. (Rows of an earlier
// page that read invalid made the proxy sort each new page above them.)
TEST_F(JournalProxyTest, ScrollingThroughPagesKeepsTheNewestFirst) {
  JournalFilterProxyModel proxy;
  for (int type = 0; type < JournalFilterProxyModel::kFlagCount; ++type) proxy.SetFlag(type, true);
  constexpr int kRows = 160;
  Q_EMIT app_.journalEvents->EventJournalRowsCount(kRows);
  size_t answered = 0;
  for (int row = 0; row < proxy.rowCount();) {
    if (proxy.index(row, 0).data(JournalModel::StartRole).toDateTime().isValid()) {
      ++row;
      continue;
    }
    ASSERT_GT(app_.journal->fetches.size(), answered) << "row " << row << " asked for nothing";
    ASSERT_LT(answered, 8u) << "row " << row << " is never served";
    const Fetch fetch = app_.journal->fetches[answered++];
    AnswerPage(fetch.first, fetch.second, kRows);
  }
  EXPECT_EQ(app_.journal->fetches, (std::vector<Fetch>{{0, 50}, {50, 50}, {100, 50}, {150, 50}}));
  ASSERT_EQ(proxy.rowCount(), kRows);
  for (int row = 0; row < kRows; ++row) {
    EXPECT_EQ(proxy.index(row, 0).data(JournalModel::StartRole).toDateTime(),
              QDateTime::fromMSecsSinceEpoch((1'800'000'000ll - row) * 1000, Qt::UTC))
        << row;
  }
}

// Pages loaded one after the other, groups of four events sharing a time
// across the pages' edges: the proxy shows them in the service's order.
TEST_F(JournalProxyTest, EqualTimesAcrossPagesKeepTheServicesOrder) {
  JournalFilterProxyModel proxy;
  for (int type = 0; type < JournalFilterProxyModel::kFlagCount; ++type) proxy.SetFlag(type, true);
  constexpr int kRows = 130;
  const auto typeAt = [](int row) { return 5 + row % 4; };  // ascending within a time
  Q_EMIT app_.journalEvents->EventJournalRowsCount(kRows);
  size_t answered = 0;
  for (int row = 0; row < proxy.rowCount();) {
    if (proxy.index(row, 0).data(JournalModel::StartRole).toDateTime().isValid()) {
      ++row;
      continue;
    }
    ASSERT_GT(app_.journal->fetches.size(), answered) << "row " << row << " asked for nothing";
    ASSERT_LT(answered, 8u) << "row " << row << " is never served";
    const Fetch fetch = app_.journal->fetches[answered++];
    std::vector<Event> page;
    for (int64_t i = fetch.first; i < fetch.first + fetch.second && i < kRows; ++i) {
      page.push_back(JournalEvent(static_cast<uint64_t>(i / 4), typeAt(static_cast<int>(i))));
    }
    Q_EMIT app_.journalEvents->EventJournalEventsFetched(page, static_cast<uint64_t>(fetch.first));
  }
  ASSERT_EQ(proxy.rowCount(), kRows);
  std::vector<int> expected;
  for (int row = 0; row < kRows; ++row) expected.push_back(typeAt(row));
  EXPECT_EQ(Types(proxy), expected);
}

TEST_F(JournalProxyTest, ProxySettersAlwaysSignalConfigSettersOnlyOnChange) {
  JournalFilterProxyModel proxy;
  QSignalSpy proxyFlag(&proxy, SIGNAL(filterEventType4Changed()));
  QSignalSpy proxyRestrict(&proxy, SIGNAL(restrictToOndemandChanged()));
  proxy.setFilterEventType4(false);
  proxy.setFilterEventType4(false);
  proxy.setRestrictToOndemand(false);
  EXPECT_EQ(proxyFlag.count(), 2);
  EXPECT_EQ(proxyRestrict.count(), 1);

  JournalFilterConfig config;
  QSignalSpy configFlag(&config, SIGNAL(filterEventType10Changed()));
  QSignalSpy otherFlag(&config, SIGNAL(filterEventType9Changed()));
  config.setFilterEventType10(false);  // already false
  EXPECT_EQ(configFlag.count(), 0);
  config.setProperty("filterEventType10", true);
  config.setFilterEventType10(true);
  EXPECT_EQ(configFlag.count(), 1);
  EXPECT_TRUE(config.filterEventType10());
  config.SetAllFlags();
  EXPECT_EQ(configFlag.count(), 1);
  EXPECT_EQ(otherFlag.count(), 1);
}

TEST_F(JournalProxyTest, TheSharedConfigurationStartsWithEveryFlagSet) {
  const auto shared = CreateGlobalJournalFilterConfig();
  EXPECT_EQ(shared, CreateGlobalJournalFilterConfig());
  for (int type = 0; type < JournalFilterConfig::kFlagCount; ++type) EXPECT_TRUE(shared->Flag(type));
  EXPECT_EQ(shared->parent(), nullptr);
}

}  // namespace
