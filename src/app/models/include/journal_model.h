// The journal page's models. JournalModel mirrors the service's journal
// (newest first) as rows of events it has received; it never holds a row
// without its event. A row the service journals comes with its new-event
// notice. The notices are put in place in order, in batches: a batch
// takes those received (a scan can queue thousands at once), each block of
// rows that lie together goes in by one insertion, and a batch stops after
// 8 to 50 ms of work (no longer than the GUI's thread spent on the rest
// since the batch before) and the next waits nine times as long as it
// took, so that input and frames come between two batches. A row's
// details are read from its event when a view first asks for them. A pass
// reads the journal page by page from its newest row when the model
// starts, when the service is back, and when the service's count does not
// add up to the rows held (rows the clean-up deleted, rows no notice
// told): each page is merged into the rows
// held, matched by their events (a row met again stays, a new one is put in
// its place, one the journal no longer holds is removed), so a notice and a
// page that hold the same row give one row, and a page that comes while
// rows arrive is merged, never dropped. Besides the pass only the count is
// asked, one at a time, a moment after rows came. A request not answered in
// time is made again; a read the service answers as failed is made again
// later, and the page says meanwhile that the journal could not be read.
// JournalFilterProxyModel owns a JournalModel, hides event types by eleven
// flags (or shows only on-demand scans and updates) and sorts newest first.
// JournalFilterConfig holds the filter page's eleven flags; one shared
// instance outlives the pages.
//
// GUI thread only. The journal requests and notifications come from the
// installed app-state ports (app_state_ports.h).
#pragma once

#include <QAbstractListModel>
#include <QElapsedTimer>
#include <QSortFilterProxyModel>
#include <QTimer>
#include <QVariant>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "journal_events.h"
#include "zemsdk/journal/event.h"

class QQmlEngine;
class QJSEngine;

class JournalModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(bool readFailed READ readFailed NOTIFY readFailedChanged)
 public:
  enum Role { TypeRole = 257, StartRole, InitiatorRole, SuccessRole, ExtendedInfoRole };
  static constexpr uint64_t kPageSize = 50;
  // How long an answer is waited for before its request is made again
  // (30 s); for tests. Takes effect at the next request.
  static void SetAnswerLimit(std::chrono::milliseconds limit);

  // Connects to the journal notifications and starts a pass.
  explicit JournalModel(QObject* parent = nullptr);
  ~JournalModel() override;

  Q_INVOKABLE int rowCount(const QModelIndex& parent) const override;
  Q_INVOKABLE int rowCount() const { return rowCount(QModelIndex()); }
  Q_INVOKABLE QVariant data(const QModelIndex& index, int role) const override;
  Q_INVOKABLE QHash<int, QByteArray> roleNames() const override;
  // A new copy of the row's extended information, owned by QML's garbage
  // collector (not by the row, which a later pass may remove); invalid for a
  // row without details.
  QVariant DetailsAt(int row) const;
  // The last read of the journal failed: some rows may be missing.
  bool readFailed() const { return failed_; }

 Q_SIGNALS:
  // The service's count, as it is answered.
  void RowsCount(uint64_t rowsCount);
  void readFailedChanged();

 private Q_SLOTS:
  // Back from an outage: whatever was asked meanwhile went nowhere.
  void OnServiceAvailabilityChanged();
  // Queues the notice; TakeNotices puts it in place.
  void OnNewEvent(zemsdk::journal::Event event);
  void OnEventsFetched(std::vector<zemsdk::journal::Event> events, uint64_t actualPosition);
  void OnRowsCount(uint64_t rowsCount);
  void OnRowsCountHandle(uint64_t rowsCount);

 private:
  struct Row {
    zemsdk::journal::Event raw;  // as the service sent it: compared, read, and copied for QML
    // Its extended information for QML, made when first asked for.
    mutable std::unique_ptr<QtEvent> event;
    // The notice that brought the row (notices are numbered from 1); 0 for
    // a row a page brought.
    uint64_t notice = 0;
  };
  // Where a pass stands.
  struct Pass {
    bool running = false;
    bool again = false;      // asked for meanwhile: starts over after the answer on its way
    uint64_t joined = 0;     // rows_[0, joined) are the rows read so far, in the journal's order
    uint64_t shift = 0;      // rows the journal holds above them that no notice told of yet
    uint64_t reach = 0;      // how far before their end the next page is asked, after one that did not join
    uint64_t asked = 0;      // the journal's position asked for
    uint64_t askedNotice = 0;  // notices_ when it was asked
    uint64_t told = 0;       // rows told of since, put among those read
    int awaited = 0;         // answers still expected
    bool wanted = false;     // the next page, once no answer is awaited
  };
  // Where a merged page lies among the rows: the index of its first and
  // after its last row; -1 when it did not join the rows read so far.
  struct Joined {
    int64_t first = -1;
    int64_t end = -1;
  };

  static Row MakeRow(zemsdk::journal::Event event, uint64_t notice);
  // Puts the oldest notices received in place, as many as a batch's time
  // allows (at least one); asks to be called again while notices wait.
  void TakeNotices();
  // Queues TakeNotices, after the rest the last batch asked for.
  void AskTake();
  // Puts the `most` oldest notices received in place as if each was put in
  // on its own, with one insertion for each block of rows that lie together.
  void PutInPlace(size_t most);
  // Reads the journal from its newest row (after the answer on its way).
  void StartPass();
  void RequestPage();
  // Merges a page that starts at the journal's `position` (`follows`: at
  // the row after those read so far).
  Joined MergePage(std::vector<zemsdk::journal::Event>& events, uint64_t position, uint64_t freshAfter,
                   bool follows);
  // The journal ends with the row above `end`: with `removeBelow`, the
  // rows from there on are gone (but for those told of after `freshAfter`).
  void FinishPass(size_t end, uint64_t freshAfter, bool removeBelow);
  void InsertRows(size_t at, std::vector<Row>& rows);
  void RemoveRow(size_t at);
  // Index of the first row not newer than `start`.
  size_t PlaceOf(uint64_t start) const;
  // Index of the row holding `event` in [from, to), or -1.
  int64_t Find(const zemsdk::journal::Event& event, size_t from, size_t to) const;
  // Asks for the count a moment from now (rows may still be coming).
  void WantCount();
  void AskCount();
  void SetFailed(bool failed);
  // A read failed: made again after a pause that grows while reads fail.
  void RetryLater();

  std::deque<Row> rows_;
  // Notices received and not put in place yet: for the rest of the model
  // they are still on their way.
  std::deque<zemsdk::journal::Event> waiting_;
  bool takeAsked_ = false;        // a call of TakeNotices is queued
  QElapsedTimer betweenBatches_;  // since the last batch ended
  qint64 restMs_ = 0;             // the pause the last batch asked for before the next
  QTimer batchRest_;
  uint64_t notices_ = 0;  // new-event notices put in place (or found held)
  Pass pass_;
  bool countAwaited_ = false;
  bool countWanted_ = false;  // rows came while the count was on its way
  uint64_t countNotice_ = 0;  // notices_ when the count was asked
  bool suspect_ = false;      // a count that did not add up with nothing arriving
  int checkMs_ = 0;           // pause before a pass the counts start, after one that did not mend them
  bool failed_ = false;
  bool pageFailed_ = false;   // what a retry makes again
  bool countFailed_ = false;
  int retryMs_ = 0;
  QTimer pageLimit_;
  QTimer countLimit_;
  QTimer countDelay_;
  QTimer retry_;
};

class JournalFilterProxyModel : public QSortFilterProxyModel {
  Q_OBJECT
  Q_PROPERTY(bool restrictToOndemand READ restrictToOndemand WRITE setRestrictToOndemand NOTIFY restrictToOndemandChanged)
  Q_PROPERTY(bool filterEventType0 READ filterEventType0 WRITE setFilterEventType0 NOTIFY filterEventType0Changed)
  Q_PROPERTY(bool filterEventType1 READ filterEventType1 WRITE setFilterEventType1 NOTIFY filterEventType1Changed)
  Q_PROPERTY(bool filterEventType2 READ filterEventType2 WRITE setFilterEventType2 NOTIFY filterEventType2Changed)
  Q_PROPERTY(bool filterEventType3 READ filterEventType3 WRITE setFilterEventType3 NOTIFY filterEventType3Changed)
  Q_PROPERTY(bool filterEventType4 READ filterEventType4 WRITE setFilterEventType4 NOTIFY filterEventType4Changed)
  Q_PROPERTY(bool filterEventType5 READ filterEventType5 WRITE setFilterEventType5 NOTIFY filterEventType5Changed)
  Q_PROPERTY(bool filterEventType6 READ filterEventType6 WRITE setFilterEventType6 NOTIFY filterEventType6Changed)
  Q_PROPERTY(bool filterEventType7 READ filterEventType7 WRITE setFilterEventType7 NOTIFY filterEventType7Changed)
  Q_PROPERTY(bool filterEventType8 READ filterEventType8 WRITE setFilterEventType8 NOTIFY filterEventType8Changed)
  Q_PROPERTY(bool filterEventType9 READ filterEventType9 WRITE setFilterEventType9 NOTIFY filterEventType9Changed)
  Q_PROPERTY(bool filterEventType10 READ filterEventType10 WRITE setFilterEventType10 NOTIFY filterEventType10Changed)
  Q_PROPERTY(bool readFailed READ readFailed NOTIFY readFailedChanged)
 public:
  static constexpr int kFlagCount = 11;

  // Shows event types 0 and 1 only until the flags are set; sorted by start
  // time, newest first, events of one time in the service's order.
  explicit JournalFilterProxyModel(QObject* parent = nullptr);
  ~JournalFilterProxyModel() override;

  // The extended information of the event shown at `row`, as a copy QML
  // owns: a details page keeps it whatever the rows do meanwhile.
  Q_INVOKABLE QVariant detailsAt(int row) const;
  // The journal model's readFailed.
  bool readFailed() const;

  bool restrictToOndemand() const { return restrictToOndemand_; }
  // Setters store, signal and re-filter, also when the value is unchanged.
  void setRestrictToOndemand(bool value);
  bool Flag(int type) const { return flags_[static_cast<size_t>(type)]; }
  void SetFlag(int type, bool value);

#define VYL_JOURNAL_FLAG_ACCESSORS(n)                                 \
  bool filterEventType##n() const { return Flag(n); }                 \
  void setFilterEventType##n(bool value) { SetFlag(n, value); }
  VYL_JOURNAL_FLAG_ACCESSORS(0)
  VYL_JOURNAL_FLAG_ACCESSORS(1)
  VYL_JOURNAL_FLAG_ACCESSORS(2)
  VYL_JOURNAL_FLAG_ACCESSORS(3)
  VYL_JOURNAL_FLAG_ACCESSORS(4)
  VYL_JOURNAL_FLAG_ACCESSORS(5)
  VYL_JOURNAL_FLAG_ACCESSORS(6)
  VYL_JOURNAL_FLAG_ACCESSORS(7)
  VYL_JOURNAL_FLAG_ACCESSORS(8)
  VYL_JOURNAL_FLAG_ACCESSORS(9)
  VYL_JOURNAL_FLAG_ACCESSORS(10)

 Q_SIGNALS:
  void restrictToOndemandChanged();
  void filterEventType0Changed();
  void filterEventType1Changed();
  void filterEventType2Changed();
  void filterEventType3Changed();
  void filterEventType4Changed();
  void filterEventType5Changed();
  void filterEventType6Changed();
  void filterEventType7Changed();
  void filterEventType8Changed();
  void filterEventType9Changed();
  void filterEventType10Changed();
  void readFailedChanged();

 protected:
  bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

 private:
  bool restrictToOndemand_ = false;
  std::array<bool, kFlagCount> flags_{};
};

class JournalFilterConfig : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool filterEventType0 READ filterEventType0 WRITE setFilterEventType0 NOTIFY filterEventType0Changed)
  Q_PROPERTY(bool filterEventType1 READ filterEventType1 WRITE setFilterEventType1 NOTIFY filterEventType1Changed)
  Q_PROPERTY(bool filterEventType2 READ filterEventType2 WRITE setFilterEventType2 NOTIFY filterEventType2Changed)
  Q_PROPERTY(bool filterEventType3 READ filterEventType3 WRITE setFilterEventType3 NOTIFY filterEventType3Changed)
  Q_PROPERTY(bool filterEventType4 READ filterEventType4 WRITE setFilterEventType4 NOTIFY filterEventType4Changed)
  Q_PROPERTY(bool filterEventType5 READ filterEventType5 WRITE setFilterEventType5 NOTIFY filterEventType5Changed)
  Q_PROPERTY(bool filterEventType6 READ filterEventType6 WRITE setFilterEventType6 NOTIFY filterEventType6Changed)
  Q_PROPERTY(bool filterEventType7 READ filterEventType7 WRITE setFilterEventType7 NOTIFY filterEventType7Changed)
  Q_PROPERTY(bool filterEventType8 READ filterEventType8 WRITE setFilterEventType8 NOTIFY filterEventType8Changed)
  Q_PROPERTY(bool filterEventType9 READ filterEventType9 WRITE setFilterEventType9 NOTIFY filterEventType9Changed)
  Q_PROPERTY(bool filterEventType10 READ filterEventType10 WRITE setFilterEventType10 NOTIFY filterEventType10Changed)
 public:
  static constexpr int kFlagCount = 11;

  explicit JournalFilterConfig(QObject* parent = nullptr);

  bool Flag(int type) const { return flags_[static_cast<size_t>(type)]; }
  // Stores and signals only a changed value.
  void SetFlag(int type, bool value);
  // Shows every type again (what start-up and leaving the foreground do).
  void SetAllFlags();

  VYL_JOURNAL_FLAG_ACCESSORS(0)
  VYL_JOURNAL_FLAG_ACCESSORS(1)
  VYL_JOURNAL_FLAG_ACCESSORS(2)
  VYL_JOURNAL_FLAG_ACCESSORS(3)
  VYL_JOURNAL_FLAG_ACCESSORS(4)
  VYL_JOURNAL_FLAG_ACCESSORS(5)
  VYL_JOURNAL_FLAG_ACCESSORS(6)
  VYL_JOURNAL_FLAG_ACCESSORS(7)
  VYL_JOURNAL_FLAG_ACCESSORS(8)
  VYL_JOURNAL_FLAG_ACCESSORS(9)
  VYL_JOURNAL_FLAG_ACCESSORS(10)
#undef VYL_JOURNAL_FLAG_ACCESSORS

 Q_SIGNALS:
  void filterEventType0Changed();
  void filterEventType1Changed();
  void filterEventType2Changed();
  void filterEventType3Changed();
  void filterEventType4Changed();
  void filterEventType5Changed();
  void filterEventType6Changed();
  void filterEventType7Changed();
  void filterEventType8Changed();
  void filterEventType9Changed();
  void filterEventType10Changed();

 private:
  std::array<bool, kFlagCount> flags_{};
};

// The shared configuration, created on first call (thread-safe) with every
// flag set and no parent; destroyed at process exit.
std::shared_ptr<JournalFilterConfig> CreateGlobalJournalFilterConfig();

// QML singleton provider: the shared configuration, owned by the application.
QObject* CreateGlobalJournalFilterConfigSingleton(QQmlEngine* engine, QJSEngine* scriptEngine);
