#include "journal_model.h"

#include <QQmlEngine>
#include <QtQml>
#include <algorithm>

#include "app_state_ports.h"

namespace {

// The eleven change signals, indexed by event type.
template <typename T>
using ChangedSignal = void (T::*)();

template <typename T>
constexpr std::array<ChangedSignal<T>, 11> ChangedSignals() {
  return {&T::filterEventType0Changed, &T::filterEventType1Changed, &T::filterEventType2Changed,
          &T::filterEventType3Changed, &T::filterEventType4Changed, &T::filterEventType5Changed,
          &T::filterEventType6Changed, &T::filterEventType7Changed, &T::filterEventType8Changed,
          &T::filterEventType9Changed, &T::filterEventType10Changed};
}

}  // namespace

// JournalModel

namespace {

bool SameEvent(const zemsdk::journal::Event& a, const zemsdk::journal::Event& b) {
  return a.type == b.type && a.start == b.start && a.initiator == b.initiator &&
         a.isSuccess == b.isSuccess && a.extendedInfo.size() == b.extendedInfo.size() &&
         std::equal(a.extendedInfo.begin(), a.extendedInfo.end(), b.extendedInfo.begin());
}

}  // namespace

JournalModel::JournalModel(QObject* parent) : QAbstractListModel(parent) {
  gui::RegisterJournalMetaTypes();
  connect(this, &JournalModel::RowsCount, this, &JournalModel::OnRowsCountHandle);
  gui::JournalEvents& events = gui::JournalNotifications();
  connect(&events, &gui::JournalEvents::EventJournalRowsCount, this, &JournalModel::OnRowsCount);
  connect(&events, &gui::JournalEvents::EventJournalNew, this, &JournalModel::OnNewEvent);
  // A count asked for while the restarted service was still starting misses
  // the lifecycle events it journals once its SDK is up.
  connect(&events, &gui::JournalEvents::JournalStarted, this,
          [] { gui::JournalRequests().RequestJournalRowsCount(); });
  connect(&events, &gui::JournalEvents::EventJournalEventsFetched, this,
          &JournalModel::OnEventsFetched);
  connect(&gui::Availability(), &gui::ServiceAvailability::availableChanged, this,
          &JournalModel::OnServiceAvailabilityChanged);
  gui::JournalRequests().RequestJournalRowsCount();
}

void JournalModel::OnServiceAvailabilityChanged() {
  if (!gui::Availability().available()) return;
  // A page asked for meanwhile went nowhere: a pass under way starts again.
  inFlight_ = false;
  restart_ = false;
  if (loading_) StartPass();
  gui::JournalRequests().RequestJournalRowsCount();
}

JournalModel::~JournalModel() = default;

int JournalModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  return static_cast<int>(rows_.size());
}

QHash<int, QByteArray> JournalModel::roleNames() const {
  return {{TypeRole, "type"},
          {StartRole, "start"},
          {InitiatorRole, "initiator"},
          {SuccessRole, "success"},
          {ExtendedInfoRole, "extendedInfo"}};
}

QVariant JournalModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return QVariant();
  const QtEvent& event = *rows_[static_cast<size_t>(index.row())].event;
  switch (role) {
    case TypeRole:
      return event.type();
    case StartRole:
      return event.start();
    case InitiatorRole:
      return event.initiator();
    case SuccessRole:
      return event.success();
    case ExtendedInfoRole:
      return event.extendedInfo();
    default:
      return QVariant();
  }
}

QVariant JournalModel::DetailsAt(int row) const {
  if (row < 0 || row >= rowCount()) return QVariant();
  std::unique_ptr<QObject> details = MakeEventDetails(rows_[static_cast<size_t>(row)].raw);
  if (!details) return QVariant();
  QQmlEngine::setObjectOwnership(details.get(), QQmlEngine::JavaScriptOwnership);
  return EventDetailsVariant(details.release());
}

void JournalModel::OnNewEvent(zemsdk::journal::Event) {
  gui::JournalRequests().RequestJournalRowsCount();
}

void JournalModel::OnRowsCount(uint64_t rowsCount) { Q_EMIT RowsCount(rowsCount); }

void JournalModel::OnRowsCountHandle(uint64_t rowsCount) {
  // A QAbstractListModel counts rows in int.
  const uint64_t count = std::min<uint64_t>(rowsCount, static_cast<uint64_t>(INT32_MAX));
  const bool changed = count != target_;
  target_ = count;
  // Rows written or deleted anywhere (the order is by start time) moved
  // those held: the journal is read again from its newest row.
  if (loading_ ? changed : count != rows_.size()) StartPass();
}

void JournalModel::StartPass() {
  loading_ = true;
  // The answer on its way belongs to the pass it was asked for: it is
  // dropped, then this pass asks.
  if (inFlight_) {
    restart_ = true;
    return;
  }
  merged_ = 0;
  RequestPage();
}

void JournalModel::RequestPage() {
  inFlight_ = true;
  gui::JournalRequests().FetchJournalEvents(static_cast<int64_t>(merged_),
                                            static_cast<int64_t>(kPageSize));
}

void JournalModel::OnEventsFetched(std::vector<zemsdk::journal::Event> events,
                                   uint64_t actualPosition) {
  if (!loading_ || !inFlight_) return;
  inFlight_ = false;
  if (restart_) {
    restart_ = false;
    merged_ = 0;
    RequestPage();
    return;
  }
  if (actualPosition > merged_) {  // not the page asked for
    RequestPage();
    return;
  }
  const uint64_t skip = merged_ - actualPosition;
  // An answer with nothing from the asked position on: the journal ends
  // there. Short of its count, it was cut since (or the answer was of an
  // earlier request): the count, asked again, tells.
  if (events.size() <= skip) {
    if (merged_ < target_) gui::JournalRequests().RequestJournalRowsCount();
    FinishPass();
    return;
  }
  Merge(events, static_cast<size_t>(skip));
  if (merged_ >= target_) {
    FinishPass();
  } else {
    RequestPage();
  }
}

void JournalModel::Merge(std::vector<zemsdk::journal::Event>& events, size_t from) {
  // rows_[0, merged_) hold the journal's first merged_ events; the rows from
  // merged_ on are those of the previous pass not met yet. Both run newest
  // first, so each event is either the next held one, new (inserted above
  // it) or comes after it (the held one is gone).
  std::vector<Row> batch;
  const auto flush = [&] {
    if (batch.empty()) return;
    const int first = static_cast<int>(merged_);
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(batch.size()) - 1);
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(merged_),
                 std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    merged_ += batch.size();
    endInsertRows();
    batch.clear();
  };
  for (size_t i = from; i < events.size() && merged_ + batch.size() < INT32_MAX; ++i) {
    zemsdk::journal::Event& event = events[i];
    for (;;) {
      if (merged_ >= rows_.size()) {
        batch.push_back(MakeRow(std::move(event)));
        break;
      }
      const zemsdk::journal::Event& held = rows_[merged_].raw;
      if (SameEvent(held, event)) {
        flush();
        ++merged_;
        break;
      }
      if (event.start >= held.start) {
        batch.push_back(MakeRow(std::move(event)));
        break;
      }
      flush();
      const int gone = static_cast<int>(merged_);
      beginRemoveRows(QModelIndex(), gone, gone);
      rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(merged_));
      endRemoveRows();
    }
  }
  flush();
}

void JournalModel::FinishPass() {
  loading_ = false;
  if (merged_ < rows_.size()) {
    beginRemoveRows(QModelIndex(), static_cast<int>(merged_), static_cast<int>(rows_.size()) - 1);
    rows_.resize(merged_);
    endRemoveRows();
  }
}

JournalModel::Row JournalModel::MakeRow(zemsdk::journal::Event event) {
  Row row;
  row.event = MakeQtEvent(event);
  row.raw = std::move(event);
  return row;
}

// JournalFilterProxyModel

JournalFilterProxyModel::JournalFilterProxyModel(QObject* parent) : QSortFilterProxyModel(parent) {
  flags_[0] = true;
  flags_[1] = true;
  setSourceModel(new JournalModel(this));
  setSortRole(JournalModel::StartRole);
  sort(0, Qt::DescendingOrder);
}

JournalFilterProxyModel::~JournalFilterProxyModel() {
  QAbstractItemModel* model = sourceModel();
  setSourceModel(nullptr);
  delete model;
}

QVariant JournalFilterProxyModel::detailsAt(int row) const {
  const QModelIndex source = mapToSource(index(row, 0));
  if (!source.isValid()) return QVariant();
  return static_cast<const JournalModel*>(sourceModel())->DetailsAt(source.row());
}

void JournalFilterProxyModel::setRestrictToOndemand(bool value) {
  restrictToOndemand_ = value;
  Q_EMIT restrictToOndemandChanged();
  invalidateFilter();
}

void JournalFilterProxyModel::SetFlag(int type, bool value) {
  flags_[static_cast<size_t>(type)] = value;
  Q_EMIT(this->*ChangedSignals<JournalFilterProxyModel>()[static_cast<size_t>(type)])();
  invalidateFilter();
}

bool JournalFilterProxyModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
  const int type =
      sourceModel()->index(sourceRow, 0, sourceParent).data(JournalModel::TypeRole).toInt();
  if (restrictToOndemand_) return type == Journal::OnDemandScan || type == Journal::OnDemandUpdate;
  if (static_cast<unsigned>(type) < static_cast<unsigned>(kFlagCount)) return Flag(type);
  return true;
}

bool JournalFilterProxyModel::lessThan(const QModelIndex& left, const QModelIndex& right) const {
  const QDateTime leftStart = left.data(JournalModel::StartRole).toDateTime();
  const QDateTime rightStart = right.data(JournalModel::StartRole).toDateTime();
  // Times equal to the millisecond keep the service's order, which is exact
  // and puts the later written row first: a run's stop dated at its last
  // row stays above that row.
  if (leftStart == rightStart) return left.row() > right.row();
  return leftStart < rightStart;
}

// JournalFilterConfig

JournalFilterConfig::JournalFilterConfig(QObject* parent) : QObject(parent) {}

void JournalFilterConfig::SetFlag(int type, bool value) {
  bool& flag = flags_[static_cast<size_t>(type)];
  if (flag == value) return;
  flag = value;
  Q_EMIT(this->*ChangedSignals<JournalFilterConfig>()[static_cast<size_t>(type)])();
}

void JournalFilterConfig::SetAllFlags() {
  for (int type = 0; type < kFlagCount; ++type) SetFlag(type, true);
}

std::shared_ptr<JournalFilterConfig> CreateGlobalJournalFilterConfig() {
  static const std::shared_ptr<JournalFilterConfig> shared = [] {
    auto config = std::make_shared<JournalFilterConfig>();
    config->SetAllFlags();
    return config;
  }();
  return shared;
}

QObject* CreateGlobalJournalFilterConfigSingleton(QQmlEngine*, QJSEngine*) {
  JournalFilterConfig* config = CreateGlobalJournalFilterConfig().get();
  QQmlEngine::setObjectOwnership(config, QQmlEngine::CppOwnership);
  return config;
}
