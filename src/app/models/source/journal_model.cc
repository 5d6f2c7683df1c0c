#include "journal_model.h"

#include <QElapsedTimer>
#include <QQmlEngine>
#include <QtQml>
#include <algorithm>

#include "app_state_ports.h"
#include "service/core/sdk_manager.h"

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

using zemsdk::journal::Event;
// The service's answer to a read it could not make.
constexpr uint64_t kReadFailed = service::ISdkManager::IJournalEventsObserver::kReadFailed;
// An answer not come by then is taken as lost (the service answers every
// read it gets, failed or not).
std::chrono::milliseconds g_answerLimit{30000};
// Rows come in bursts (a scan's detections): the count is asked once they
// are in, not for each.
constexpr int kCountDelayMs = 500;
// The time a batch of notices may take before the rest wait for the next
// (input and rendering come between two batches): as long as the GUI's
// thread spent on the rest since the batch before (a frame that renders
// slowly does not slow the rows down to a few a frame), within these.
constexpr qint64 kShortestBatchMs = 8;
constexpr qint64 kLongestBatchMs = 50;
// Notices put in place together inside a batch, the batch's time looked at
// after each such group.
constexpr size_t kNoticesAtOnce = 256;
// The pause after a batch before the next, for each ms the batch took.
constexpr qint64 kRestPerBatchMs = 9;
// Pauses before a read that failed is made again: doubled each time it
// fails again.
constexpr int kFirstRetryMs = 1000;
constexpr int kLastRetryMs = 64000;

bool SameEvent(const Event& a, const Event& b) {
  return a.type == b.type && a.start == b.start && a.initiator == b.initiator &&
         a.isSuccess == b.isSuccess && a.extendedInfo.size() == b.extendedInfo.size() &&
         std::equal(a.extendedInfo.begin(), a.extendedInfo.end(), b.extendedInfo.begin());
}

int AnswerLimitMs() { return static_cast<int>(std::min<int64_t>(g_answerLimit.count(), INT32_MAX)); }

}  // namespace

void JournalModel::SetAnswerLimit(std::chrono::milliseconds limit) { g_answerLimit = limit; }

JournalModel::JournalModel(QObject* parent) : QAbstractListModel(parent) {
  gui::RegisterJournalMetaTypes();
  for (QTimer* timer : {&pageLimit_, &countLimit_, &countDelay_, &retry_}) timer->setSingleShot(true);
  connect(&pageLimit_, &QTimer::timeout, this, [this] {
    // Taken as lost: asked again, and an answer of the first merged all the
    // same when it comes.
    pass_.awaited = 0;
    RequestPage();
  });
  connect(&countLimit_, &QTimer::timeout, this, [this] {
    countAwaited_ = false;  // taken as lost
    AskCount();
  });
  connect(&countDelay_, &QTimer::timeout, this, &JournalModel::AskCount);
  batchRest_.setSingleShot(true);
  connect(&batchRest_, &QTimer::timeout, this, &JournalModel::TakeNotices);
  connect(&retry_, &QTimer::timeout, this, [this] {
    if (pageFailed_ && pass_.running && pass_.awaited == 0) RequestPage();
    if (countFailed_ && !countAwaited_) AskCount();
    pageFailed_ = countFailed_ = false;
  });
  connect(this, &JournalModel::RowsCount, this, &JournalModel::OnRowsCountHandle);
  gui::JournalEvents& events = gui::JournalNotifications();
  connect(&events, &gui::JournalEvents::EventJournalRowsCount, this, &JournalModel::OnRowsCount);
  connect(&events, &gui::JournalEvents::EventJournalNew, this, &JournalModel::OnNewEvent);
  // The restarted service journals its start and the previous run's stop
  // once its SDK is up, telling no observer.
  connect(&events, &gui::JournalEvents::JournalStarted, this, [this] { StartPass(); });
  connect(&events, &gui::JournalEvents::EventJournalEventsFetched, this,
          &JournalModel::OnEventsFetched);
  connect(&gui::Availability(), &gui::ServiceAvailability::availableChanged, this,
          &JournalModel::OnServiceAvailabilityChanged);
  StartPass();
}

void JournalModel::OnServiceAvailabilityChanged() {
  // Nothing asked is answered while the service is away; once it is back
  // the journal is read again (its run may have written rows unannounced).
  for (QTimer* timer : {&pageLimit_, &countLimit_, &countDelay_, &retry_}) timer->stop();
  pass_.awaited = 0;
  countAwaited_ = countWanted_ = suspect_ = false;
  pageFailed_ = countFailed_ = false;
  retryMs_ = 0;
  if (!gui::Availability().available()) return;
  pass_.running = false;
  StartPass();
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
  const Row& row = rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case TypeRole:
      return static_cast<int>(row.raw.type);
    case StartRole:
      return JournalTimeToDateTime(row.raw.start);
    case InitiatorRole:
      return static_cast<int>(row.raw.initiator);
    case SuccessRole:
      return row.raw.isSuccess;
    case ExtendedInfoRole:
      // Read from the event when a view first shows the row: of thousands
      // of rows arriving only those shown are.
      if (!row.event) row.event = MakeQtEvent(row.raw);
      return row.event->extendedInfo();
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

size_t JournalModel::PlaceOf(uint64_t start) const {
  return static_cast<size_t>(
      std::partition_point(rows_.begin(), rows_.end(), [&](const Row& row) { return row.raw.start > start; }) -
      rows_.begin());
}

int64_t JournalModel::Find(const Event& event, size_t from, size_t to) const {
  for (size_t at = std::max(from, PlaceOf(event.start)); at < to && rows_[at].raw.start == event.start; ++at) {
    if (SameEvent(rows_[at].raw, event)) return static_cast<int64_t>(at);
  }
  return -1;
}

void JournalModel::OnNewEvent(Event event) {
  waiting_.push_back(std::move(event));
  if (takeAsked_) return;
  takeAsked_ = true;
  AskTake();
}

void JournalModel::AskTake() {
  const qint64 wait = betweenBatches_.isValid() ? restMs_ - betweenBatches_.elapsed() : 0;
  if (wait > 0) {
    batchRest_.start(static_cast<int>(wait));
    return;
  }
  // Queued behind the notices already on the GUI thread's queue: they come
  // into this batch, and input read meanwhile is handled first.
  QMetaObject::invokeMethod(this, &JournalModel::TakeNotices, Qt::QueuedConnection);
}

void JournalModel::TakeNotices() {
  takeAsked_ = false;
  const qint64 budgetMs = betweenBatches_.isValid() ? std::clamp(betweenBatches_.elapsed(),
                                                                 kShortestBatchMs, kLongestBatchMs)
                                                    : kLongestBatchMs;
  QElapsedTimer batch;
  batch.start();
  do {
    PutInPlace(kNoticesAtOnce);
  } while (!waiting_.empty() && batch.elapsed() < budgetMs);
  // Each insertion costs the sorting proxy a walk over all its rows: while
  // rows keep coming, batches take at most a tenth of the thread's time.
  // A batch measured longer than its budget (the process stopped in the
  // background meanwhile) rests no longer than one within it.
  restMs_ = kRestPerBatchMs * std::min(batch.elapsed(), kLongestBatchMs);
  betweenBatches_.start();
  if (!waiting_.empty()) {
    takeAsked_ = true;
    AskTake();
  }
}

void JournalModel::PutInPlace(size_t most) {
  // The rows to put in, each with the place among the rows held it goes
  // above and its order of arrival.
  struct Come {
    size_t at;
    size_t order;
    Row row;
  };
  std::vector<Come> come;
  for (size_t taken = 0;
       taken < most && !waiting_.empty() && rows_.size() + come.size() < INT32_MAX; ++taken) {
    Event event = std::move(waiting_.front());
    waiting_.pop_front();
    ++notices_;
    WantCount();
    // A page may have brought it first (or a notice before it: below).
    if (Find(event, 0, rows_.size()) >= 0) continue;
    // Above the rows of its time: the journal puts the later written first.
    const size_t at = PlaceOf(event.start);
    come.push_back({at, come.size(), MakeRow(std::move(event), notices_)});
  }
  // Where each would have gone had it been put in alone: newest first, the
  // later told first among those of one time, all above the held rows of
  // their time.
  std::sort(come.begin(), come.end(), [](const Come& a, const Come& b) {
    if (a.row.raw.start != b.row.raw.start) return a.row.raw.start > b.row.raw.start;
    return a.order > b.order;
  });
  // A row told of twice is held once, where it was told of first.
  for (size_t group = 0, end = 0; group < come.size(); group = end) {
    for (end = group + 1; end < come.size() && come[end].row.raw.start == come[group].row.raw.start;
         ++end) {
    }
    for (size_t i = group; i < end; ++i) {
      for (size_t earlier = i + 1; earlier < end; ++earlier) {
        if (SameEvent(come[earlier].row.raw, come[i].row.raw)) {
          come[i].at = SIZE_MAX;
          break;
        }
      }
    }
  }
  come.erase(
      std::remove_if(come.begin(), come.end(), [](const Come& c) { return c.at == SIZE_MAX; }),
      come.end());
  if (pass_.running) {
    pass_.told += static_cast<uint64_t>(std::count_if(
        come.begin(), come.end(), [&](const Come& c) { return c.at < pass_.joined; }));
  }
  // Each block of rows that lie together by one insertion, top down.
  size_t above = 0;  // rows put in above the block
  std::vector<Row> block;
  for (size_t i = 0; i < come.size();) {
    const size_t at = come[i].at;
    for (; i < come.size() && come[i].at == at; ++i) block.push_back(std::move(come[i].row));
    const size_t n = block.size();
    InsertRows(at + above, block);
    above += n;
  }
}

void JournalModel::InsertRows(size_t at, std::vector<Row>& rows) {
  if (rows.empty()) return;
  const int first = static_cast<int>(at);
  beginInsertRows(QModelIndex(), first, first + static_cast<int>(rows.size()) - 1);
  rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(rows.begin()),
               std::make_move_iterator(rows.end()));
  endInsertRows();
  if (pass_.running && at < pass_.joined) pass_.joined += rows.size();
  rows.clear();
}

void JournalModel::RemoveRow(size_t at) {
  const int row = static_cast<int>(at);
  beginRemoveRows(QModelIndex(), row, row);
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(at));
  endRemoveRows();
  if (pass_.running && at < pass_.joined) --pass_.joined;
}

void JournalModel::WantCount() {
  // A pass under way asks once it is through.
  if (pass_.running) return;
  if (countAwaited_) {
    countWanted_ = true;
  } else if (!countDelay_.isActive()) {
    countDelay_.start(kCountDelayMs);
  }
}

void JournalModel::AskCount() {
  countDelay_.stop();
  if (countAwaited_) {
    countWanted_ = true;
    return;
  }
  countAwaited_ = true;
  countWanted_ = false;
  countNotice_ = notices_;
  countLimit_.start(AnswerLimitMs());
  gui::JournalRequests().RequestJournalRowsCount();
}

void JournalModel::OnRowsCount(uint64_t rowsCount) { Q_EMIT RowsCount(rowsCount); }

void JournalModel::OnRowsCountHandle(uint64_t rowsCount) {
  if (!countAwaited_) return;  // the answer of a request given up on, asked again since
  countAwaited_ = false;
  countLimit_.stop();
  if (rowsCount == kReadFailed) {
    countFailed_ = true;
    RetryLater();
    return;
  }
  // Notices still waiting to be put in place are rows coming too.
  const bool quiet = countNotice_ == notices_ && waiting_.empty();
  if (countWanted_ || !quiet) WantCount();
  // A pass under way asks once it is through.
  if (pass_.running) return;
  if (failed_ && !pageFailed_) SetFailed(false);
  if (rowsCount == rows_.size()) {
    suspect_ = false;
    checkMs_ = 0;
    return;
  }
  if (!quiet) {
    // Rows that came while it was on its way may be in it or not: the
    // count asked once they are in tells.
    suspect_ = false;
    return;
  }
  // Nothing came meanwhile, yet the rows held are not the journal's: a
  // notice may still be on its way, so the count is asked once more, and
  // only a second count that does not add up starts a pass. When the
  // counts still do not add up after such a pass, the next waits, longer
  // each time, so that a journal that never adds up (a row no message can
  // carry) is not read again and again.
  if (!suspect_) {
    suspect_ = true;
    if (checkMs_ == 0) {
      AskCount();
    } else {
      countDelay_.start(checkMs_);
    }
    return;
  }
  suspect_ = false;
  checkMs_ = checkMs_ == 0 ? kFirstRetryMs : std::min(checkMs_ * 2, kLastRetryMs);
  StartPass();
}

void JournalModel::StartPass() {
  if (pass_.running) {
    pass_.again = true;
    return;
  }
  pass_ = Pass();
  pass_.running = true;
  RequestPage();
}

void JournalModel::RequestPage() {
  if (!pass_.running) return;
  pass_.wanted = false;
  const uint64_t position = pass_.joined + pass_.shift;
  pass_.asked = position > pass_.reach ? position - pass_.reach : 0;
  pass_.askedNotice = notices_;
  pass_.told = 0;
  ++pass_.awaited;
  pageLimit_.start(AnswerLimitMs());
  gui::JournalRequests().FetchJournalEvents(static_cast<int64_t>(pass_.asked),
                                            static_cast<int64_t>(kPageSize));
}

void JournalModel::OnEventsFetched(std::vector<Event> events, uint64_t actualPosition) {
  if (!pass_.running) return;
  if (pass_.awaited > 0) --pass_.awaited;
  if (actualPosition == kReadFailed && events.empty()) {
    // Failed: made again later, unless another answer is still to come.
    if (pass_.awaited == 0) {
      pageLimit_.stop();
      pageFailed_ = true;
      RetryLater();
    }
    return;
  }
  // The page of the request made last starts a third of a page before the
  // asked row, or later when the service's window filled before that row;
  // an earlier request given up on may still answer, and is merged too.
  const uint64_t third = kPageSize / 3;
  const bool asked =
      actualPosition <= pass_.asked && actualPosition >= (pass_.asked > third ? pass_.asked - third : 0);
  // Rows told of after the request may be missing from the page; they stay.
  const uint64_t freshAfter = pass_.askedNotice;
  const uint64_t count = events.size();
  // A page that starts at the asked row has no rows read before to join
  // with: it goes where the rows read end.
  const bool follows = asked && actualPosition == pass_.asked && pass_.reach == 0;
  const Joined joined = MergePage(events, actualPosition, freshAfter, follows);
  if (asked) {
    pageLimit_.stop();
    retryMs_ = 0;
    if (failed_) SetFailed(false);
    if (joined.first < 0 && actualPosition > 0) {
      // The page does not join the rows read so far (it lacks rows that
      // came at the top, or the journal ends before it): asked again from
      // further back.
      pass_.reach = std::max<uint64_t>(pass_.reach * 2, kPageSize);
    } else if (actualPosition + count <= pass_.asked + pass_.told) {
      // Nothing from the asked row on (but as many rows as came at the top
      // meanwhile, which move the journal's positions down): the journal
      // ends with this page. Unless rows came, those held below are gone.
      FinishPass(joined.first < 0 ? 0 : static_cast<size_t>(joined.end), freshAfter, pass_.told == 0);
      return;
    } else if (pass_.again) {
      pass_.again = false;
      pass_.joined = pass_.shift = pass_.reach = 0;
    } else {
      // The journal holds rows above those read that no notice told of yet:
      // its positions run ahead of the rows held by as many.
      const uint64_t first = static_cast<uint64_t>(joined.first);
      pass_.shift = actualPosition > first ? actualPosition - first : 0;
      pass_.joined = static_cast<uint64_t>(joined.end);
      pass_.reach = 0;
    }
    pass_.wanted = true;
  }
  // One request at a time: the next once no other answer is to come (the
  // one made last keeps its time limit meanwhile).
  if (pass_.wanted && pass_.awaited == 0) RequestPage();
}

JournalModel::Joined JournalModel::MergePage(std::vector<Event>& events, uint64_t position,
                                             uint64_t freshAfter, bool follows) {
  if (events.empty()) return {};
  // A page from the top joins at the top; any other where its first row was
  // read before, or, starting at the asked row, where the rows read end.
  const size_t joined = std::min<size_t>(pass_.joined, rows_.size());
  size_t r = 0;
  if (position > 0) {
    const int64_t found = Find(events.front(), 0, joined);
    if (found < 0 && !follows) return {};
    r = found < 0 ? joined : static_cast<size_t>(found);
  }
  Joined result;
  result.first = static_cast<int64_t>(r);
  // Both run newest first: each event is the next row held, a new one
  // (inserted above it), or older than it (the row held is gone, unless it
  // was told of after the page was asked for).
  std::vector<Row> batch;
  const auto flush = [&] {
    const size_t n = batch.size();
    InsertRows(r, batch);
    r += n;
  };
  for (size_t i = 0; i < events.size() && rows_.size() + batch.size() < INT32_MAX;) {
    Event& event = events[i];
    if (r >= rows_.size()) {
      batch.push_back(MakeRow(std::move(event), 0));
      ++i;
      continue;
    }
    // The rows batched go in above the held one; it is not touched before.
    const Event& held = rows_[r].raw;
    if (SameEvent(held, event)) {
      flush();
      ++r;
      ++i;
      continue;
    }
    bool insert = event.start > held.start;
    if (event.start == held.start) {
      // Rows of one time in the journal's order: the held one is further
      // down the page, or gone.
      for (size_t k = i + 1; k < events.size() && events[k].start == event.start && !insert; ++k)
        insert = SameEvent(events[k], held);
    }
    if (insert) {
      batch.push_back(MakeRow(std::move(event), 0));
      ++i;
      continue;
    }
    flush();
    if (rows_[r].notice > freshAfter) {
      ++r;
    } else {
      RemoveRow(r);
    }
  }
  flush();
  result.end = static_cast<int64_t>(r);
  return result;
}

void JournalModel::FinishPass(size_t end, uint64_t freshAfter, bool removeBelow) {
  // With rows come meanwhile the page may have ended short of the journal
  // (a window of a few large rows): the rows below stay, and the count
  // tells whether they are the journal's.
  for (size_t at = rows_.size(); removeBelow && at > end; --at) {
    if (rows_[at - 1].notice <= freshAfter) RemoveRow(at - 1);
  }
  const bool again = pass_.again;
  pass_.running = false;
  if (again) {
    StartPass();
  } else {
    AskCount();
  }
}

void JournalModel::SetFailed(bool failed) {
  if (failed_ == failed) return;
  failed_ = failed;
  Q_EMIT readFailedChanged();
}

void JournalModel::RetryLater() {
  SetFailed(true);
  retryMs_ = retryMs_ == 0 ? kFirstRetryMs : std::min(retryMs_ * 2, kLastRetryMs);
  retry_.start(retryMs_);
}

JournalModel::Row JournalModel::MakeRow(Event event, uint64_t notice) {
  Row row;
  row.raw = std::move(event);
  row.notice = notice;
  return row;
}

// JournalFilterProxyModel

JournalFilterProxyModel::JournalFilterProxyModel(QObject* parent) : QSortFilterProxyModel(parent) {
  flags_[0] = true;
  flags_[1] = true;
  auto* model = new JournalModel(this);
  setSourceModel(model);
  connect(model, &JournalModel::readFailedChanged, this, &JournalFilterProxyModel::readFailedChanged);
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

bool JournalFilterProxyModel::readFailed() const {
  const auto* model = static_cast<const JournalModel*>(sourceModel());
  return model != nullptr && model->readFailed();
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
