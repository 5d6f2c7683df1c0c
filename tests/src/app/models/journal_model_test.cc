#include "journal_model.h"

#include <gtest/gtest.h>

#include <QPointer>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/journal/extended_info.h"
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

// The journal of `size` events, event i of type i % 11.
std::vector<Event> Journal(uint64_t size) {
  std::vector<Event> journal;
  for (uint64_t i = 0; i < size; ++i) journal.push_back(JournalEvent(i, static_cast<int>(i % 11)));
  return journal;
}

class JournalModelTest : public qt_test::QtWarningsTest {
 protected:
  // The service's answer to the next page request not answered yet, as the
  // service reads it from journal_: from a third of the count before the
  // asked row on, as many rows as its window holds. False when none waits.
  bool AnswerNext(size_t window = 120) {
    if (answered_ >= app_.journal->fetches.size()) return false;
    const Fetch fetch = app_.journal->fetches[answered_++];
    const uint64_t third = static_cast<uint64_t>(fetch.second) / 3;
    const uint64_t position = static_cast<uint64_t>(fetch.first);
    const uint64_t start = std::min<uint64_t>(position > third ? position - third : 0,
                                              journal_.size());
    const uint64_t end = std::min<uint64_t>(start + window, journal_.size());
    std::vector<Event> page(journal_.begin() + static_cast<std::ptrdiff_t>(start),
                            journal_.begin() + static_cast<std::ptrdiff_t>(end));
    Q_EMIT app_.journalEvents->EventJournalEventsFetched(page, start);
    return true;
  }
  // Answers every request until none is left; the number answered.
  int Serve() {
    int answers = 0;
    while (answers < 1000 && AnswerNext()) ++answers;
    return answers;
  }
  void Count() { Q_EMIT app_.journalEvents->EventJournalRowsCount(journal_.size()); }
  QVariant Type(QAbstractItemModel& model, int row) {
    return model.index(row, 0).data(JournalModel::TypeRole);
  }
  // The rows' start times and types against journal_'s, row by row; empty
  // when they match.
  std::string Mismatch(QAbstractItemModel& model, int rows = -1) {
    if (rows < 0) {
      rows = static_cast<int>(journal_.size());
      if (model.rowCount() != rows) {
        return "rows " + std::to_string(model.rowCount()) + " of " + std::to_string(rows);
      }
    }
    for (int row = 0; row < rows; ++row) {
      const Event& event = journal_[static_cast<size_t>(row)];
      const QModelIndex index = model.index(row, 0);
      if (index.data(JournalModel::StartRole).toDateTime() != JournalTimeToDateTime(event.start) ||
          index.data(JournalModel::TypeRole) != QVariant(static_cast<int>(event.type))) {
        return "row " + std::to_string(row) + ": " +
               index.data(JournalModel::StartRole).toDateTime().toString().toStdString() + " type " +
               index.data(JournalModel::TypeRole).toString().toStdString();
      }
    }
    return {};
  }

  fakes::FakeAppState app_;
  std::vector<Event> journal_;
  size_t answered_ = 0;
};

// The count brings a pass over the journal, newest row first, each page
// asked for from where the last answer ended; only whole rows are served.
TEST_F(JournalModelTest, TheCountBringsEveryRowNewestFirst) {
  JournalModel model;
  EXPECT_EQ(app_.journal->countRequests, 1);
  EXPECT_EQ(model.rowCount(), 0);
  journal_ = Journal(300);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  Count();
  EXPECT_EQ(model.rowCount(), 0);
  EXPECT_EQ(app_.journal->fetches, (std::vector<Fetch>{{0, 50}}));
  ASSERT_TRUE(AnswerNext());
  EXPECT_EQ(model.rowCount(), 120);
  EXPECT_EQ(Mismatch(model, 120), "");
  ASSERT_EQ(inserted.count(), 1);
  EXPECT_EQ(inserted[0][1].toInt(), 0);
  EXPECT_EQ(inserted[0][2].toInt(), 119);
  EXPECT_EQ(Serve(), 2);
  EXPECT_EQ(app_.journal->fetches, (std::vector<Fetch>{{0, 50}, {120, 50}, {224, 50}}));
  EXPECT_EQ(Mismatch(model), "");
  EXPECT_EQ(model.index(80, 0).data(JournalModel::StartRole).toDateTime(),
            QDateTime::fromMSecsSinceEpoch((1'800'000'000ll - 80) * 1000, Qt::UTC));
  // The same count again asks for nothing.
  Count();
  EXPECT_EQ(Serve(), 0);
}

// Rows arriving while the page is open, and a service restart with rows
// written meanwhile: once the pages asked for are answered the rows are the
// journal's, newest first, and no row ever reads without its event. (The
// held rows were dropped at a larger count, the sorting proxy put the empty
// ones last, and the newest page was never asked for again.)
TEST_F(JournalModelTest, RowsThatArriveOrAServiceRestartKeepTheNewestFirst) {
  // `count` rows newer than the newest, a second apart.
  const auto atTop = [](std::vector<Event>& journal, int count) {
    const uint64_t newest = journal.front().start;
    for (int i = 1; i <= count; ++i) {
      Event event = JournalEvent(0, 2 + i % 3);
      event.start = newest + static_cast<uint64_t>(i) * 10'000'000ull;
      journal.insert(journal.begin(), event);
    }
  };
  struct Case {
    const char* name;
    bool restart;
    std::function<void(std::vector<Event>&)> change;
  } cases[] = {
      {"one new row", false, [&](std::vector<Event>& j) { atTop(j, 1); }},
      {"a run dated at its start, below newer rows", false,
       [&](std::vector<Event>& j) {
         atTop(j, 3);
         Event scan = JournalEvent(700, 2);
         scan.start += 5'000'000;  // between rows 699 and 700
         j.insert(j.begin() + 703, scan);
       }},
      {"the oldest deleted, rows new", false,
       [&](std::vector<Event>& j) {
         j.resize(j.size() - 40);
         atTop(j, 2);
       }},
      {"restart: a killed run's rows, its stop and the new start", true,
       [&](std::vector<Event>& j) {
         atTop(j, 70);
         Event stop = j.front();
         stop.type = static_cast<app::journal::event_type::Enum>(6);
         j.insert(j.begin(), stop);  // dated at the newest row, written later
         atTop(j, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answered_ = app_.journal->fetches.size();
    JournalFilterProxyModel proxy;
    for (int type = 0; type < JournalFilterProxyModel::kFlagCount; ++type) proxy.SetFlag(type, true);
    journal_ = Journal(2000);
    Count();
    Serve();
    ASSERT_EQ(Mismatch(proxy), "");
    // No row of the proxy reads without its event while the pages come.
    bool emptyRow = false;
    const auto check = [&] {
      for (int row = 0; row < proxy.rowCount(); ++row) {
        emptyRow = emptyRow || !proxy.index(row, 0).data(JournalModel::StartRole).toDateTime().isValid();
      }
    };
    if (c.restart) app_.availability->SetAvailable(false);
    c.change(journal_);
    if (c.restart) {
      const int asked = app_.journal->countRequests;
      app_.availability->SetAvailable(true);
      ASSERT_TRUE(QTest::qWaitFor([&] { return app_.journal->countRequests > asked; }, 5000));
      Q_EMIT app_.journalEvents->JournalStarted();
    } else {
      Q_EMIT app_.journalEvents->EventJournalNew(journal_.front());
    }
    Count();
    check();
    // The view reads the top rows as the pages come.
    for (int answers = 0; answers < 100 && AnswerNext(); ++answers) {
      for (int row = 0; row < 20 && row < proxy.rowCount(); ++row) static_cast<void>(Type(proxy, row));
      check();
    }
    EXPECT_FALSE(emptyRow);
    EXPECT_EQ(Mismatch(proxy, 20), "") << "the newest rows first";
    EXPECT_EQ(Mismatch(proxy), "");
    EXPECT_EQ(Mismatch(*proxy.sourceModel()), "");
  }
}

// A count that changes while a page is on its way: that answer is of the
// old journal, dropped, and the pass starts again from the newest row.
TEST_F(JournalModelTest, ACountDuringAPassStartsItAgain) {
  JournalModel model;
  journal_ = Journal(300);
  Count();
  ASSERT_TRUE(AnswerNext());
  journal_.insert(journal_.begin() + 10, JournalEvent(10, 9));
  Count();
  EXPECT_EQ(app_.journal->fetches.size(), 2u) << "one request at a time";
  Serve();
  EXPECT_EQ(app_.journal->fetches,
            (std::vector<Fetch>{{0, 50}, {120, 50}, {0, 50}, {120, 50}, {224, 50}}));
  EXPECT_EQ(Mismatch(model), "");
}

// A journal cut after it was counted (the oldest rows deleted) ends the
// pass where its rows end, and the count is asked again.
TEST_F(JournalModelTest, AJournalShorterThanItsCountEndsThePassAndAsksAgain) {
  JournalModel model;
  journal_ = Journal(300);
  Count();
  Serve();
  journal_ = Journal(140);
  Q_EMIT app_.journalEvents->EventJournalRowsCount(301);
  Serve();
  EXPECT_EQ(Mismatch(model), "");
  EXPECT_EQ(app_.journal->countRequests, 2);
  Count();
  EXPECT_EQ(Serve(), 0);
}

// A page asked for while the service was away went nowhere: once it is back
// the pass asks again, and the count is asked again.
TEST_F(JournalModelTest, RequestsLostWhileTheServiceWasAwayAreMadeAgain) {
  JournalModel model;
  journal_ = Journal(300);
  Count();
  ASSERT_TRUE(AnswerNext());
  app_.availability->SetAvailable(false);
  answered_ = app_.journal->fetches.size();  // never answered
  app_.availability->SetAvailable(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return app_.journal->countRequests == 2; }, 5000));
  EXPECT_EQ(app_.journal->fetches.back(), (Fetch{0, 50}));
  Serve();
  EXPECT_EQ(Mismatch(model), "");
}

// The restarted service journals its start and the previous stop only once
// its SDK is up, telling no observer: a count asked for when it came back
// may predate them, so its start-up report asks again.
TEST_F(JournalModelTest, TheServicesStartUpAsksForTheCountAgain) {
  JournalModel model;
  journal_ = Journal(10);
  Count();
  Serve();
  app_.availability->SetAvailable(false);
  app_.availability->SetAvailable(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return app_.journal->countRequests == 2; }, 5000));
  Count();  // before the start was journalled
  EXPECT_EQ(Serve(), 0);
  Q_EMIT app_.journalEvents->JournalStarted();
  ASSERT_TRUE(QTest::qWaitFor([&] { return app_.journal->countRequests == 3; }, 5000));
  journal_ = Journal(12);
  Count();
  Serve();
  EXPECT_EQ(model.rowCount(), 12);
  EXPECT_EQ(Mismatch(model), "");
}

TEST_F(JournalModelTest, RolesAndTheirNames) {
  JournalModel model;
  const auto names = model.roleNames();
  EXPECT_EQ(names.value(257), "type");
  EXPECT_EQ(names.value(258), "start");
  EXPECT_EQ(names.value(259), "initiator");
  EXPECT_EQ(names.value(260), "success");
  EXPECT_EQ(names.value(261), "extendedInfo");
  journal_ = {JournalEvent(0, 7), JournalEvent(1, 7)};
  Count();
  Serve();
  const QModelIndex row = model.index(1, 0);
  EXPECT_EQ(row.data(259).toInt(), 1);
  EXPECT_TRUE(row.data(260).toBool());
  EXPECT_FALSE(row.data(261).isValid());
  EXPECT_FALSE(row.data(Qt::DisplayRole).isValid());
  EXPECT_FALSE(model.data(QModelIndex(), 257).isValid());
}

TEST_F(JournalModelTest, ANewEventAsksForTheCount) {
  JournalModel model;
  journal_ = Journal(10);
  Count();
  Serve();
  journal_.insert(journal_.begin(), JournalEvent(0, 2));
  Q_EMIT app_.journalEvents->EventJournalNew(journal_.front());
  EXPECT_EQ(app_.journal->countRequests, 2);
  EXPECT_EQ(model.rowCount(), 10);  // the new row comes with the count
  Count();
  Serve();
  EXPECT_EQ(Mismatch(model), "");
}

// The details a page shows are its own: rows removed or replaced later
// leave them whole.
TEST_F(JournalModelTest, DetailsOfARowOutliveIt) {
  JournalFilterProxyModel proxy;
  for (int type = 0; type < JournalFilterProxyModel::kFlagCount; ++type) proxy.SetFlag(type, true);
  Event scan = JournalEvent(0, 2);
  app::journal::ScanReportEvent report;
  report.filesScanned = 42;
  scan.extendedInfo = app::journal::SerializeScanReportExtendedInfo(report);
  journal_ = {scan, JournalEvent(1, 0)};
  Count();
  Serve();
  const QVariant details = proxy.detailsAt(0);
  QPointer<QObject> object = details.value<QObject*>();
  ASSERT_FALSE(object.isNull());
  EXPECT_EQ(object->property("filesScanned").toULongLong(), 42u);
  EXPECT_NE(object, proxy.index(0, 0).data(JournalModel::ExtendedInfoRole).value<QObject*>());
  EXPECT_EQ(QQmlEngine::objectOwnership(object), QQmlEngine::JavaScriptOwnership);
  EXPECT_FALSE(proxy.detailsAt(1).isValid());
  EXPECT_FALSE(proxy.detailsAt(2).isValid());
  journal_ = {JournalEvent(0, 4)};
  Count();
  Serve();
  ASSERT_EQ(Mismatch(proxy), "");
  ASSERT_FALSE(object.isNull());
  EXPECT_EQ(object->property("filesScanned").toULongLong(), 42u);
  delete object.data();  // no engine collects it here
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
    // The count asked for the first page: the answer.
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

// Pages of 50 rows, groups of four events sharing a time across the pages'
// edges: the proxy shows them in the service's order.
TEST_F(JournalProxyTest, EqualTimesAcrossPagesKeepTheServicesOrder) {
  JournalFilterProxyModel proxy;
  for (int type = 0; type < JournalFilterProxyModel::kFlagCount; ++type) proxy.SetFlag(type, true);
  constexpr int kRows = 130;
  const auto typeAt = [](int row) { return 5 + row % 4; };  // ascending within a time
  for (int row = 0; row < kRows; ++row) {
    journal_.push_back(JournalEvent(static_cast<uint64_t>(row / 4), typeAt(row)));
  }
  Count();
  while (AnswerNext(50)) {
  }
  EXPECT_EQ(app_.journal->fetches, (std::vector<Fetch>{{0, 50}, {50, 50}, {84, 50}, {118, 50}}));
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
