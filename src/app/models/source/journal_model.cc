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
  connect(this, &JournalModel::OutOfRange, this, &JournalModel::OnOutOfRange);
  connect(&gui::Availability(), &gui::ServiceAvailability::availableChanged, this,
          &JournalModel::OnServiceAvailabilityChanged);
  gui::JournalRequests().RequestJournalRowsCount();
}

void JournalModel::OnServiceAvailabilityChanged() {
  if (!gui::Availability().available()) return;
  fetchPending_ = false;
  // The view reads its rows again and asks for those still missing.
  if (!rows_.empty()) Q_EMIT dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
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
  const auto& event = rows_[static_cast<size_t>(index.row())];
  if (!event) {
    // One page request at a time; the answer brings the rows.
    if (!fetchPending_.exchange(true)) Q_EMIT OutOfRange(static_cast<uint64_t>(index.row()));
    return QVariant();
  }
  switch (role) {
    case TypeRole:
      return event->type();
    case StartRole:
      return event->start();
    case InitiatorRole:
      return event->initiator();
    case SuccessRole:
      return event->success();
    case ExtendedInfoRole:
      return event->extendedInfo();
    default:
      return QVariant();
  }
}

void JournalModel::OnOutOfRange(uint64_t requiredPosition) {
  gui::JournalRequests().FetchJournalEvents(static_cast<int64_t>(requiredPosition),
                                            static_cast<int64_t>(kPageSize));
}

void JournalModel::OnNewEvent(zemsdk::journal::Event) {
  gui::JournalRequests().RequestJournalRowsCount();
}

void JournalModel::OnEventsFetched(std::vector<zemsdk::journal::Event> events,
                                   uint64_t actualPosition) {
  const uint64_t rows = rows_.size();
  for (uint64_t i = 0; i < events.size() && actualPosition < rows && i < rows - actualPosition;
       ++i) {
    rows_[actualPosition + i] = MakeQtEvent(events[i]);
  }
  if (!events.empty() && actualPosition < rows) {
    const uint64_t last = std::min<uint64_t>(actualPosition + events.size(), rows) - 1;
    Q_EMIT dataChanged(index(static_cast<int>(actualPosition)), index(static_cast<int>(last)));
  }
  fetchPending_ = false;
}

void JournalModel::OnRowsCount(uint64_t rowsCount) { Q_EMIT RowsCount(rowsCount); }

void JournalModel::OnRowsCountHandle(uint64_t rowsCount) {
  // A QAbstractListModel counts rows in int.
  const uint64_t target = std::min<uint64_t>(rowsCount, static_cast<uint64_t>(INT32_MAX));
  if (target <= rows_.size()) return;
  // The new events sit above the held ones, which no longer stand at their
  // rows: all are dropped, and the view's next reads ask for them again.
  int firstHeld = -1;
  int lastHeld = -1;
  for (size_t row = 0; row < rows_.size(); ++row) {
    if (!rows_[row]) continue;
    if (firstHeld < 0) firstHeld = static_cast<int>(row);
    lastHeld = static_cast<int>(row);
    rows_[row].reset();
  }
  if (firstHeld >= 0) Q_EMIT dataChanged(index(firstHeld), index(lastHeld));
  beginInsertRows(QModelIndex(), static_cast<int>(rows_.size()), static_cast<int>(target - 1));
  rows_.resize(target);
  endInsertRows();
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
