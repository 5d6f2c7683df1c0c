// The journal page's models. JournalModel mirrors the service's journal
// (newest first) as rows of events it has received: it learns their number
// from the service and, whenever that number changes (rows written, or the
// oldest deleted; the service was back), reads the journal again from its
// newest row, page after page, merging each page into the rows it holds:
// rows it meets again stay, new ones are inserted where they belong, and
// those the journal no longer holds are removed. It never holds a row
// without its event.
// JournalFilterProxyModel owns a JournalModel, hides event types by eleven
// flags (or shows only on-demand scans and updates) and sorts newest first.
// JournalFilterConfig holds the filter page's eleven flags; one shared
// instance outlives the pages.
//
// GUI thread only. The journal requests and notifications come from the
// installed app-state ports (app_state_ports.h).
#pragma once

#include <QAbstractListModel>
#include <QSortFilterProxyModel>
#include <QVariant>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "journal_events.h"
#include "zemsdk/journal/event.h"

class QQmlEngine;
class QJSEngine;

class JournalModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { TypeRole = 257, StartRole, InitiatorRole, SuccessRole, ExtendedInfoRole };
  static constexpr uint64_t kPageSize = 50;

  // Connects to the journal notifications and asks the service for the
  // number of events.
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

 Q_SIGNALS:
  void RowsCount(uint64_t rowsCount);

 private Q_SLOTS:
  // Back from an outage: a page asked for meanwhile went nowhere.
  void OnServiceAvailabilityChanged();
  void OnNewEvent(zemsdk::journal::Event event);
  void OnEventsFetched(std::vector<zemsdk::journal::Event> events, uint64_t actualPosition);
  void OnRowsCount(uint64_t rowsCount);
  void OnRowsCountHandle(uint64_t rowsCount);

 private:
  struct Row {
    zemsdk::journal::Event raw;  // as the service sent it: compared, and copied for QML
    std::unique_ptr<QtEvent> event;
  };
  static Row MakeRow(zemsdk::journal::Event event);
  // Reads the journal again from its newest row (after the answer on its way).
  void StartPass();
  void RequestPage();
  void Merge(std::vector<zemsdk::journal::Event>& events, size_t from);
  // The journal ends at merged_: the held rows below are gone.
  void FinishPass();

  std::vector<Row> rows_;
  uint64_t target_ = 0;   // the service's last count
  uint64_t merged_ = 0;   // rows of this pass in place, at the top
  bool loading_ = false;  // a pass is under way
  bool inFlight_ = false; // one page request at a time
  bool restart_ = false;  // the answer on its way is of an abandoned pass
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
 public:
  static constexpr int kFlagCount = 11;

  // Shows event types 0 and 1 only until the flags are set; sorted by start
  // time, newest first, events of one time in the service's order.
  explicit JournalFilterProxyModel(QObject* parent = nullptr);
  ~JournalFilterProxyModel() override;

  // The extended information of the event shown at `row`, as a copy QML
  // owns: a details page keeps it whatever the rows do meanwhile.
  Q_INVOKABLE QVariant detailsAt(int row) const;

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
