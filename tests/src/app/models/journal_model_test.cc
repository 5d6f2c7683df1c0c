#include "journal_model.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QPointer>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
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

// A row newer than every row of `journal`, a second after its newest.
Event NewRow(const std::vector<Event>& journal, int type = 8) {
  Event event = JournalEvent(0, type);
  if (!journal.empty()) event.start = journal.front().start + 10'000'000ull;
  return event;
}

class JournalModelTest : public qt_test::QtWarningsTest {
 protected:
  // Answers the next page request not answered yet from journal_; false
  // when none waits.
  bool AnswerNext() {
    if (answered_ >= app_.journal->fetches.size()) return false;
    served_.rows = journal_;
    served_.AnswerPage(*app_.journalEvents, app_.journal->fetches[answered_++]);
    return true;
  }
  // Answers a count asked and not answered yet; false when none waits.
  bool AnswerCount() {
    if (counted_ >= app_.journal->countRequests) return false;
    ++counted_;
    Q_EMIT app_.journalEvents->EventJournalRowsCount(journal_.size());
    return true;
  }
  // Answers every page and count until nothing is asked; the pages answered.
  int Serve() {
    int pages = 0;
    for (int answers = 0; answers < 1000; ++answers) {
      if (AnswerNext()) {
        ++pages;
      } else if (!AnswerCount()) {
        break;
      }
    }
    return pages;
  }
  // A row the service journals and tells of; the queue handled after it.
  void Arrive(const Event& event) {
    journal_.insert(journal_.begin(), event);
    Tell(event);
  }
  void Tell(const Event& event) {
    Q_EMIT app_.journalEvents->EventJournalNew(event);
    QCoreApplication::processEvents();
  }
  // Waits for the count asked a moment after rows came.
  bool CountAsked() {
    return QTest::qWaitFor([&] { return app_.journal->countRequests > counted_; }, 10000);
  }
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
  fakes::ServedJournal served_;
  std::vector<Event> journal_;
  size_t answered_ = 0;
  int counted_ = 0;
};

// The model reads the journal from its newest row, each page asked for
// where the last ended, until a page ends before the asked row; then it
// checks the count, once. A page of a single row (one larger than the
// service's window) is no different.
TEST_F(JournalModelTest, APassReadsEveryRowNewestFirstThenChecksTheCount) {
  struct Case {
    size_t window;
    std::vector<int64_t> positions;
  } cases[] = {{120, {0, 120, 224, 300}}, {1, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    answered_ = app_.journal->fetches.size();
    counted_ = app_.journal->countRequests;
    journal_ = Journal(300);
    served_.window = c.window;
    JournalModel model;
    EXPECT_EQ(app_.journal->countRequests, counted_);
    EXPECT_EQ(app_.journal->fetches.size(), answered_ + 1);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    ASSERT_TRUE(AnswerNext());
    EXPECT_EQ(model.rowCount(), static_cast<int>(std::min<size_t>(c.window, 300)));
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(inserted[0][1].toInt(), 0);
    const int pages = Serve();
    EXPECT_EQ(Mismatch(model), "");
    if (!c.positions.empty()) {
      std::vector<int64_t> positions;
      for (size_t i = app_.journal->fetches.size() - c.positions.size(); i < app_.journal->fetches.size(); ++i)
        positions.push_back(app_.journal->fetches[i].first);
      EXPECT_EQ(positions, c.positions);
    } else {
      EXPECT_EQ(pages, 300) << "a page a row after the first, and the end";
    }
    EXPECT_EQ(app_.journal->countRequests, counted_) << "one count, answered";
    EXPECT_EQ(model.index(80, 0).data(JournalModel::StartRole).toDateTime(),
              QDateTime::fromMSecsSinceEpoch((1'800'000'000ll - 80) * 1000, Qt::UTC));
    // The count adds up: nothing more is asked.
    QTest::qWait(50);
    EXPECT_EQ(Serve(), 0);
  }
}

// The page opened while rows arrive, one between two answers (its notice
// before the page that holds the row, or after it): the newest row is on
// top as soon as its notice is in, the count is never asked twice at once,
// and when the rows stop every row is there once. The pages read are those
// of the journal, not a pass per row. (The page held nothing while rows
// came: each count that changed dropped the page on its way and started
// from the newest row again.)
TEST_F(JournalModelTest, RowsArrivingWhileThePageOpensShowAtOnceNoneLostOrDoubled) {
  journal_ = Journal(2500);
  JournalFilterProxyModel proxy;
  for (int type = 0; type < JournalFilterProxyModel::kFlagCount; ++type) proxy.SetFlag(type, true);
  int pages = 0;
  for (int i = 0; i < 500; ++i) {
    const Event row = NewRow(journal_, 8 + i % 2);
    if (i % 2 == 0) {
      Arrive(row);
      pages += AnswerNext();
    } else {
      journal_.insert(journal_.begin(), row);
      pages += AnswerNext();
      Tell(row);
    }
    AnswerCount();
    // On top once the model's next batch of notices is in.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Mismatch(proxy, 1).empty(); }, 10000))
        << Mismatch(proxy, 1) << " after row " << i;
    ASSERT_LE(app_.journal->countRequests - counted_, 1) << "one count at a time";
  }
  pages += Serve();
  EXPECT_EQ(Mismatch(proxy), "");
  EXPECT_EQ(Mismatch(*proxy.sourceModel()), "");
  // 3,000 rows of 120 a page, overlapping by a third of 50: about 29.
  EXPECT_LE(pages, 40);
}

// Rows that arrive at a page holding the whole journal come with their
// notices: no page is read again, only the count, one at a time, once the
// rows are in.
TEST_F(JournalModelTest, ArrivingRowsReadNoPageAgain) {
  journal_ = Journal(2000);
  JournalModel model;
  Serve();
  ASSERT_EQ(Mismatch(model), "");
  const size_t fetches = app_.journal->fetches.size();
  const int counts = app_.journal->countRequests;
  QElapsedTimer arriving;
  arriving.start();
  for (int i = 0; i < 300; ++i) {
    Arrive(NewRow(journal_, 2 + i % 3));
    EXPECT_TRUE(QTest::qWaitFor([&] { return Mismatch(model, 1).empty(); }, 10000))
        << "the new row on top with the next batch: " << Mismatch(model, 1);
    AnswerCount();
  }
  const qint64 ms = arriving.elapsed();
  ASSERT_TRUE(CountAsked());
  Serve();
  EXPECT_EQ(Mismatch(model), "");
  EXPECT_EQ(app_.journal->fetches.size(), fetches) << "no page read again";
  // A count half a second after the first of the rows that came meanwhile.
  EXPECT_LE(app_.journal->countRequests - counts, 2 + ms / 500) << "in " << ms << " ms";
}

// A batch measured far past its budget (the GUI stopped in the background
// in the middle of it) is followed by the next after a short rest, not by
// nine times its length.
TEST_F(JournalModelTest, ABatchStoppedMidwayHoldsTheNextBackLittle) {
  journal_ = Journal(50);
  JournalModel model;
  Serve();
  ASSERT_EQ(Mismatch(model), "");
  bool stalled = false;
  QObject::connect(&model, &QAbstractItemModel::rowsInserted, &model, [&] {
    if (!std::exchange(stalled, true)) QThread::msleep(1500);
  });
  // More notices than one batch's first group takes.
  for (int i = 0; i < 600; ++i) {
    const Event row = NewRow(journal_, 8);
    journal_.insert(journal_.begin(), row);
    Q_EMIT app_.journalEvents->EventJournalNew(row);
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return stalled; }, 10000));
  // The stalled batch is over: the rest come within a few seconds (rested
  // for nine times the stall, they would take 13.5 s).
  EXPECT_TRUE(QTest::qWaitFor([&] { return Mismatch(model).empty(); }, 6000)) << Mismatch(model);
}

// Notices that come together are put in place together, each where its time
// puts it: rows above the newest held and one dated among them (a deletion's
// row is dated at its line).
TEST_F(JournalModelTest, RowsToldTogetherGoInTheirPlaces) {
  journal_ = Journal(50);
  JournalModel model;
  Serve();
  ASSERT_EQ(Mismatch(model), "");
  const uint64_t newest = journal_.front().start;
  Event within = JournalEvent(10, 8);
  within.start += 5'000'000;  // between rows 9 and 10
  Event above = JournalEvent(0, 2);
  above.start = newest + 10'000'000ull;
  Event top = JournalEvent(0, 3);
  top.start = newest + 20'000'000ull;
  journal_.insert(journal_.begin() + 10, within);
  journal_.insert(journal_.begin(), above);
  journal_.insert(journal_.begin(), top);
  for (const Event& event : {above, within, top}) Q_EMIT app_.journalEvents->EventJournalNew(event);
  QCoreApplication::processEvents();
  EXPECT_EQ(Mismatch(model), "");
  Serve();
  EXPECT_EQ(Mismatch(model), "");
}

// The journal changed in ways no notice tells, then a row is told of: the
// count does not add up to the rows held, again when asked once more, and a
// pass mends the rows. (The count alone was compared: one row gone and one
// come left the gone one listed and the new one missing.)
TEST_F(JournalModelTest, RowsGoneOrComeUntoldAreMendedWhenTheCountsDoNotAddUp) {
  struct Case {
    const char* name;
    std::function<void(std::vector<Event>&)> untold;
    bool written;  // the row told of is in the journal
  } cases[] = {
      {"the oldest deleted", [](std::vector<Event>& j) { j.pop_back(); }, true},
      {"forty of the oldest deleted", [](std::vector<Event>& j) { j.resize(j.size() - 40); }, true},
      {"a row written untold", [](std::vector<Event>& j) { j.insert(j.begin(), NewRow(j, 1)); }, true},
      {"the told row never written", [](std::vector<Event>&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answered_ = app_.journal->fetches.size();
    counted_ = app_.journal->countRequests;
    journal_ = Journal(300);
    JournalModel model;
    Serve();
    ASSERT_EQ(Mismatch(model), "");
    c.untold(journal_);
    const Event row = NewRow(journal_);
    if (c.written) journal_.insert(journal_.begin(), row);
    Q_EMIT app_.journalEvents->EventJournalNew(row);
    ASSERT_TRUE(CountAsked());
    const size_t fetches = app_.journal->fetches.size();
    AnswerCount();
    EXPECT_EQ(app_.journal->fetches.size(), fetches) << "a count that does not add up is asked again";
    AnswerCount();
    EXPECT_GT(app_.journal->fetches.size(), fetches) << "then the journal is read again";
    Serve();
    EXPECT_EQ(Mismatch(model), "");
  }
}

// A read the service answers as failed: the page says so, the read is made
// again a moment later, and the rows come once it succeeds. (A failed page
// was asked for again at once, for ever; a failed count was taken for the
// journal's size.)
TEST_F(JournalModelTest, AFailedReadIsShownAndMadeAgain) {
  journal_ = Journal(300);
  JournalFilterProxyModel proxy;
  for (int type = 0; type < JournalFilterProxyModel::kFlagCount; ++type) proxy.SetFlag(type, true);
  QSignalSpy shown(&proxy, &JournalFilterProxyModel::readFailedChanged);
  ASSERT_TRUE(AnswerNext());
  ASSERT_EQ(app_.journal->fetches.size(), 2u);
  const auto asked = app_.journal->fetches.back();
  ++answered_;
  served_.AnswerFailedPage(*app_.journalEvents);
  EXPECT_TRUE(proxy.readFailed());
  EXPECT_TRUE(proxy.property("readFailed").toBool());
  EXPECT_EQ(shown.count(), 1);
  EXPECT_EQ(app_.journal->fetches.size(), 2u) << "not at once";
  ASSERT_TRUE(QTest::qWaitFor([&] { return app_.journal->fetches.size() == 3; }, 10000));
  EXPECT_EQ(app_.journal->fetches.back(), asked);
  ASSERT_TRUE(AnswerNext());
  EXPECT_FALSE(proxy.readFailed());
  Serve();
  EXPECT_EQ(Mismatch(proxy), "");

  // A count that failed.
  Arrive(NewRow(journal_));
  ASSERT_TRUE(CountAsked());
  ++counted_;
  Q_EMIT app_.journalEvents->EventJournalRowsCount(fakes::ServedJournal::kReadFailed);
  EXPECT_TRUE(proxy.readFailed());
  EXPECT_TRUE(QTest::qWaitFor([&] { return proxy.rowCount() == 301; }, 10000)) << "the rows stay";
  ASSERT_TRUE(CountAsked());
  AnswerCount();
  EXPECT_FALSE(proxy.readFailed());
  EXPECT_EQ(Serve(), 0);
  EXPECT_EQ(Mismatch(proxy), "");
}

// Answers that do not come in time: the page and the count are asked for
// again, and an answer that comes late is merged all the same, nothing
// doubled. (A page that never came stopped the page for good.)
TEST_F(JournalModelTest, AnAnswerNotComeInTimeIsAskedForAgain) {
  struct Limit {
    Limit() { JournalModel::SetAnswerLimit(std::chrono::milliseconds(300)); }
    ~Limit() { JournalModel::SetAnswerLimit(std::chrono::milliseconds(30000)); }
  } limit;
  journal_ = Journal(300);
  JournalModel model;
  ASSERT_TRUE(QTest::qWaitFor([&] { return app_.journal->fetches.size() == 2; }, 10000));
  EXPECT_EQ(app_.journal->fetches[0], app_.journal->fetches[1]);
  answered_ = 1;
  ASSERT_TRUE(AnswerNext());  // the second
  answered_ = 0;
  ASSERT_TRUE(AnswerNext());  // the first, late
  answered_ = 2;
  while (AnswerNext()) {
  }
  EXPECT_EQ(Mismatch(model), "");
  // The count the pass asks for, not answered either.
  const int counts = app_.journal->countRequests;
  ASSERT_TRUE(QTest::qWaitFor([&] { return app_.journal->countRequests > counts; }, 10000));
  counted_ = app_.journal->countRequests - 1;
  AnswerCount();
  EXPECT_EQ(Serve(), 0);
  EXPECT_EQ(Mismatch(model), "");
}

// Rows arriving while the page is open, and a service restart with rows
// written meanwhile: once the pages asked for are answered the rows are the
// journal's, newest first, and no row ever reads without its event.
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
    counted_ = app_.journal->countRequests;
    JournalFilterProxyModel proxy;
    for (int type = 0; type < JournalFilterProxyModel::kFlagCount; ++type) proxy.SetFlag(type, true);
    journal_ = Journal(2000);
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
    const Event newest = journal_.front();
    c.change(journal_);
    if (c.restart) {
      const size_t asked = app_.journal->fetches.size();
      app_.availability->SetAvailable(true);
      ASSERT_TRUE(QTest::qWaitFor([&] { return app_.journal->fetches.size() > asked; }, 5000));
      Q_EMIT app_.journalEvents->JournalStarted();
    } else {
      // Told of the rows above the newest held.
      for (size_t at = 0; journal_[at].start > newest.start; ++at)
        Q_EMIT app_.journalEvents->EventJournalNew(journal_[at]);
      ASSERT_TRUE(CountAsked());
    }
    check();
    // The view reads the top rows as the pages come.
    for (int answers = 0; answers < 100 && (AnswerNext() || AnswerCount() || AnswerCount()); ++answers) {
      for (int row = 0; row < 20 && row < proxy.rowCount(); ++row) static_cast<void>(Type(proxy, row));
      check();
    }
    EXPECT_FALSE(emptyRow);
    EXPECT_EQ(Mismatch(proxy, 20), "") << "the newest rows first";
    EXPECT_EQ(Mismatch(proxy), "");
    EXPECT_EQ(Mismatch(*proxy.sourceModel()), "");
  }
}

// A pass asked for while a page is on its way (the service started meanwhile):
// that page is merged, and the pass starts over from the newest row after it.
TEST_F(JournalModelTest, APageOnItsWayIsMergedWhenThePassStartsOver) {
  JournalModel model;
  journal_ = Journal(300);
  ASSERT_TRUE(AnswerNext());
  Q_EMIT app_.journalEvents->JournalStarted();
  EXPECT_EQ(app_.journal->fetches.size(), 2u) << "one request at a time";
  ASSERT_TRUE(AnswerNext());
  EXPECT_EQ(model.rowCount(), 224) << "merged";
  Serve();
  EXPECT_EQ(app_.journal->fetches,
            (std::vector<Fetch>{{0, 50}, {120, 50}, {0, 50}, {120, 50}, {224, 50}, {300, 50}}));
  EXPECT_EQ(Mismatch(model), "");
}

// A page asked for while the service was away went nowhere: once it is back
// the journal is read again.
TEST_F(JournalModelTest, RequestsLostWhileTheServiceWasAwayAreMadeAgain) {
  JournalModel model;
  journal_ = Journal(300);
  ASSERT_TRUE(AnswerNext());
  app_.availability->SetAvailable(false);
  answered_ = app_.journal->fetches.size();  // never answered
  app_.availability->SetAvailable(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return app_.journal->fetches.size() > answered_; }, 5000));
  EXPECT_EQ(app_.journal->fetches.back(), (Fetch{0, 50}));
  Serve();
  EXPECT_EQ(Mismatch(model), "");
}

// The restarted service journals its start and the previous stop only once
// its SDK is up, telling no observer: its start-up report reads the journal
// again.
TEST_F(JournalModelTest, TheServicesStartUpReadsTheJournalAgain) {
  JournalModel model;
  journal_ = Journal(10);
  Serve();
  app_.availability->SetAvailable(false);
  app_.availability->SetAvailable(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return app_.journal->fetches.size() > answered_; }, 5000));
  Serve();  // before the start was journalled
  journal_.insert(journal_.begin(), NewRow(journal_, 0));
  journal_.insert(journal_.begin(), NewRow(journal_, 1));
  Q_EMIT app_.journalEvents->JournalStarted();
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
  Serve();
  const QModelIndex row = model.index(1, 0);
  EXPECT_EQ(row.data(259).toInt(), 1);
  EXPECT_TRUE(row.data(260).toBool());
  EXPECT_FALSE(row.data(261).isValid());
  EXPECT_FALSE(row.data(Qt::DisplayRole).isValid());
  EXPECT_FALSE(model.data(QModelIndex(), 257).isValid());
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
  Q_EMIT app_.journalEvents->JournalStarted();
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
    for (const auto& [type, second] : typeAndSecond) {
      Event event = JournalEvent(0, type);
      event.start += static_cast<uint64_t>(second) * 10'000'000ull;
      journal_.push_back(event);
    }
    Serve();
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
  served_.window = 50;
  Serve();
  EXPECT_EQ(app_.journal->fetches,
            (std::vector<Fetch>{{0, 50}, {50, 50}, {84, 50}, {118, 50}, {130, 50}}));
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
