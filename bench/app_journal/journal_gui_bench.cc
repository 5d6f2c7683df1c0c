// The journal page's data path over the real service: the service's own
// encrypted journal of N events, served by `vyl -d`, read by JournalModel
// over the service client, beside the same pages read straight from the
// journal in-process. run_bench.sh runs the steps:
//
//   bench_app_journal fill DB N   writes N events into DB, keyed by the
//                                 password the service stores beside it
//   bench_app_journal gui N [proxy]  (beside the running service) times
//                                 every page request of the model until
//                                 its rows are in, scrolling through the
//                                 whole journal (then reading it again) on
//                                 two visits of the page, and reads
//                                 VmRSS/VmHWM with every row loaded;
//                                 with "proxy" the rows are read through the
//                                 journal page's filter proxy
//   bench_app_journal floor DB    the same pages from the journal object
//   bench_app_journal arrive N PID TREE ROWS
//                                 (beside the running service PID, whose
//                                 scan root is TREE) rows arriving: a scan
//                                 that deletes ROWS files of TREE, first with
//                                 no journal page, then with the journal
//                                 page's model open and loaded; the service's
//                                 and this process's CPU over each, and for
//                                 every arriving row the time from its
//                                 journalling (its start time) to the page
//                                 holding it, and the GUI thread's longest
//                                 stall and a 5 ms timer's lateness while
//                                 the rows arrive
//
// A page request is what the view triggers: data() of a row the model does
// not hold. It is timed until the model's dataChanged for the answer; the
// share spent in the model (the answer's arrival on the GUI thread to
// dataChanged) is printed beside it.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractItemModel>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/journal/extended_info.h"
#include "app_state_ports.h"
#include "hux/crypto/crypto_providers.h"
#include "hux/crypto/sqlite/sqlcrypto.h"
#include "journal_model.h"
#include "oxa/object/factory.h"
#include "page_callback.h"
#include "vyl_vovuru/app_state_ports_adapter.h"
#include "vyl_vovuru/service_client.h"
#include "zemsdk/journal/journal.h"
#include "zemsdk/locator/locator_factory.h"
#include "zemsdk/locator/service_locator.h"
#include "zemsdk/utils/random.h"

namespace {

using zemsdk::journal::Event;
constexpr uint64_t kTicksPerSecond = 10000000;
constexpr uint64_t kTicksTo1970 = 116444736000000000ull;
constexpr int kAnswerTimeoutMs = 60000;

void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// --- events -------------------------------------------------------------------

zemsdk::journal::ByteVector ExtendedInfo(uint32_t type, uint64_t i, uint64_t start, bool success) {
  namespace aj = app::journal;
  switch (type) {
    case 2:
    case 3: {
      aj::ScanReportEvent r;
      r.reportTimestamp = start;
      r.scanTimeTotal = (60 + i % 3000) * kTicksPerSecond;
      r.filesScanned = static_cast<uint32_t>(1000 + i % 50000);
      r.threatsFound = static_cast<uint32_t>(i % 5 == 0 ? 2 : 0);
      if (r.threatsFound != 0) {
        r.deletedFiles = {"/home/user/Downloads/archive-" + std::to_string(i) + ".zip",
                          "/home/user/Documents/eicar-" + std::to_string(i) + ".com"};
      }
      return aj::SerializeScanReportExtendedInfo(r);
    }
    case 4:
    case 5: {
      if (success) {
        aj::UpdateIndexEvent r;
        r.sourceUrl = "https://updates.example.net/vyl/bases/";
        r.indexTimestamp = start - 3600 * kTicksPerSecond;
        return aj::SerializeUpdateIndexExtendedInfo(r);
      }
      aj::UpdateResultEvent r;
      r.sourceType = aj::update_event::source_type::Enum{1};
      r.sourceUrl = "http://mirror.example.org/bases/";
      r.updateResult = 0x80000020u;
      return aj::SerializeUpdateResultExtendedInfo(r);
    }
    case 8: {
      aj::DetectEvent r;
      r.detectTimestamp = start;
      r.isArchive = i % 2 == 0;
      r.fileName = "/home/user/Downloads/sample-" + std::to_string(i) + ".apk";
      r.zemScanEvent = 2;
      r.zemResult = 1;
      r.objectName = r.fileName + "//classes.dex";
      r.fileSize = static_cast<uint32_t>(4096 + i % 100000);
      r.errorCode = success ? 0 : 5;
      r.detectCategories = "Trojan";
      r.detectRecId = static_cast<int32_t>(i % 70000);
      r.detectVirusName = "EICAR-Test-File";
      r.detectVerdictType = 1;
      r.detectVerdictDanger = 2;
      return aj::SerializeDetectExtendedInfo(r);
    }
    case 10: {
      aj::StayOfflineEvent r;
      r.lastSuccessfulUpdate = start - 8 * 24 * 3600 * kTicksPerSecond;
      return aj::SerializeStayOfflineExtendedInfo(r);
    }
    default:
      return {};
  }
}

// Event i (0 newest) of a device's journal: one a minute, mostly scheduled
// scans and updates, every kind the service writes.
Event MakeEvent(uint64_t i, uint64_t newest) {
  static constexpr uint32_t kTypes[] = {3, 5, 5, 2, 4, 8, 0, 1, 6, 7, 10, 3, 5, 8, 9, 2};
  const uint32_t type = kTypes[i % (sizeof kTypes / sizeof kTypes[0])];
  Event e;
  e.type = static_cast<app::journal::event_type::Enum>(type);
  e.start = newest - i * 60 * kTicksPerSecond;
  e.initiator = type == 3 || type == 5 ? 2 : type == 2 || type == 4 ? 1 : 0;
  e.isSuccess = i % 7 != 0;
  e.extendedInfo = ExtendedInfo(type, i, e.start, e.isSuccess);
  return e;
}

// --- the journal object in-process ----------------------------------------------

// The GUI process's locator (framework services only), shut down at the end.
class PlainLocator {
 public:
  PlainLocator() {
    oxa::intrusive_ptr<oxa::IObjectFactory> factory;
    Check(zemsdk_helpers::GetLocatorObjectFactory(nullptr, zemsdk_helpers::kPlainLocatorClassId,
                                                  factory.Ref()) == oxa::kOk,
          "locator factory");
    Check(factory->CreateInstance(nullptr, oxa::IServiceLocator::kIid, locator_.Ref()) == oxa::kOk,
          "locator");
  }
  ~PlainLocator() {
    // Best effort at exit: the process ends either way.
    static_cast<void>(zemsdk_helpers::ShutdownLocator(locator_.get()));
  }
  PlainLocator(const PlainLocator&) = delete;
  PlainLocator& operator=(const PlainLocator&) = delete;
  oxa::IServiceLocator* get() const { return locator_.get(); }

 private:
  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
};

// The journal the way the service opens it: the password stored beside
// the database (created on first use).
oxa::intrusive_ptr<zemsdk::journal::IJournalConstruct> OpenJournal(oxa::IServiceLocator* locator,
                                                                   const std::string& db) {
  oxa::intrusive_ptr<oxa::IObjectFactory> factory;
  oxa::intrusive_ptr<zemsdk::journal::IJournalConstruct> journal;
  Check(zemsdk::journal::MakeJournalFactory(locator, factory.Ref()) == oxa::kOk &&
            factory->CreateInstance(locator, zemsdk::journal::IJournalConstruct::kIid,
                                    journal.Ref()) == oxa::kOk,
        "journal object");
  const std::string password = zemsdk::utils::GetOrCreateStoredPassword(db + "-crypto");
  zemsdk::journal::JournalParams params;
  params.databasePath.assign(db.data(), db.size());
  params.password.assign(password.data(), password.size());
  Check(journal->Construct(params) == oxa::kOk, "journal open " + db);
  return journal;
}

// The journal writes one transaction per event (hundreds a second); the
// events go in here in one transaction through the same encrypted store.
int Fill(const std::string& db, uint64_t count) {
  {
    PlainLocator locator;
    OpenJournal(locator.get(), db).reset();  // creates the table
  }
  const std::string password = zemsdk::utils::GetOrCreateStoredPassword(db + "-crypto");
  sqlite3* conn = nullptr;
  Check(SqlCryptoOpen(db, password, hux::crypto::GetCryptoProvider(),
                      hux::crypto::GetPasswordBasedCryptoProvider(), hux::crypto::GetHmacProvider(),
                      &conn) == SQLITE_OK,
        "open " + db);
  sqlite3_stmt* insert = nullptr;
  Check(
      sqlite3_exec(conn, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
          sqlite3_prepare_v2(conn,
                             "INSERT INTO events (type, start, initiator, isSuccess, extendedInfo) "
                             "VALUES (?1, ?2, ?3, ?4, ?5)",
                             -1, &insert, nullptr) == SQLITE_OK,
      "prepare");
  // The newest an hour ago: the service's own start-up events come first.
  const uint64_t newest =
      static_cast<uint64_t>(std::time(nullptr) - 3600) * kTicksPerSecond + kTicksTo1970;
  uint64_t bytes = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const Event e = MakeEvent(i, newest);
    sqlite3_bind_int64(insert, 1, static_cast<int64_t>(e.type));
    sqlite3_bind_int64(insert, 2, static_cast<int64_t>(e.start));
    sqlite3_bind_int64(insert, 3, e.initiator);
    sqlite3_bind_int64(insert, 4, e.isSuccess ? 1 : 0);
    if (e.extendedInfo.empty()) {
      sqlite3_bind_null(insert, 5);
    } else {
      sqlite3_bind_blob(insert, 5, e.extendedInfo.data(), static_cast<int>(e.extendedInfo.size()),
                        SQLITE_TRANSIENT);
    }
    Check(sqlite3_step(insert) == SQLITE_DONE, "insert");
    sqlite3_reset(insert);
    bytes += e.extendedInfo.size();
  }
  sqlite3_finalize(insert);
  Check(sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
  sqlite3_close(conn);
  std::printf("filled %s: %llu events, %.0f bytes of extended information each on average\n",
              db.c_str(), static_cast<unsigned long long>(count),
              count != 0 ? static_cast<double>(bytes) / static_cast<double>(count) : 0.0);
  return 0;
}

// --- figures ----------------------------------------------------------------------

struct Pass {
  std::vector<double> pageMs;   // request to rows in the model (or callback)
  std::vector<double> modelMs;  // answer on the GUI thread to rows in the model
  uint64_t rows = 0;
  double seconds = 0;
};

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

void Print(const char* what, const Pass& p) {
  if (p.pageMs.empty()) {
    std::printf("%-22s no page requests, rows %llu; whole journal %.2f s\n", what,
                static_cast<unsigned long long>(p.rows), p.seconds);
    return;
  }
  std::printf(
      "%-22s pages %zu, rows %llu (%.0f a page); page ms: median %.1f, p90 %.1f, worst %.1f, "
      "first %.1f, last %.1f; whole journal %.2f s\n",
      what, p.pageMs.size(), static_cast<unsigned long long>(p.rows),
      static_cast<double>(p.rows) / static_cast<double>(p.pageMs.size()), Quantile(p.pageMs, 0.5),
      Quantile(p.pageMs, 0.9), Quantile(p.pageMs, 1.0), p.pageMs.front(), p.pageMs.back(),
      p.seconds);
  if (!p.modelMs.empty()) {
    std::printf(
        "%-22s   of which in the model (answer on the GUI thread to rows): median %.1f, "
        "worst %.1f ms\n",
        "", Quantile(p.modelMs, 0.5), Quantile(p.modelMs, 1.0));
  }
}

std::string Status(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) {
      const size_t at = line.find_first_not_of(" \t", std::string(key).size());
      return at == std::string::npos ? line : line.substr(at);
    }
  }
  return "?";
}

void PrintMemory(const char* when) {
  std::printf("memory %-34s VmRSS %s, VmHWM %s\n", when, Status("VmRSS:").c_str(),
              Status("VmHWM:").c_str());
}

// --- floor: the journal object's own pages ---------------------------------------

int Floor(const std::string& db) {
  PlainLocator locator;
  auto journal = OpenJournal(locator.get(), db);
  auto reader = oxa::QueryInterfaceT<zemsdk::journal::IJournalReader>(journal.get());
  bench_journal::PageCallback callback;
  for (const char* name : {"journal, first visit", "journal, second visit"}) {
    Pass pass;
    const auto begin = std::chrono::steady_clock::now();
    for (uint64_t row = 0;;) {
      const auto t0 = std::chrono::steady_clock::now();
      Check(reader->FetchEvents(row, JournalModel::kPageSize, &callback) == oxa::kOk, "fetch");
      const size_t rows = callback.Wait();
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      // Past the end the window holds the last rows again.
      const uint64_t end = callback.position() + rows;
      if (end <= row) break;
      pass.pageMs.push_back(ms);
      pass.rows += end - row;
      row = end;
    }
    pass.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    Print(name, pass);
  }
  journal.reset();
  return 0;
}

// --- the GUI's model over the service -----------------------------------------------

// Runs the GUI thread's loop until `done` holds or `ms` pass; `signal` of
// `sender` wakes it early.
template <typename Sender, typename Signal>
bool WaitFor(const Sender* sender, Signal signal, const std::function<bool()>& done, int ms) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!done()) {
    const qint64 left = ms - elapsed.elapsed();
    if (left <= 0) return false;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(sender, signal, &loop, &QEventLoop::quit);
    // Also a look every 50 ms: what `done` reads may change on another
    // signal (the model's rows, after the notices that woke it).
    timer.start(static_cast<int>(std::min<qint64>(left, 50)));
    loop.exec();
  }
  return true;
}

// The GUI's side of the service: its client connected, the app-state ports
// installed over it and its journal answers turned into the ports' signals,
// as start-up does; taken down at the end.
class ServiceSession {
 public:
  explicit ServiceSession(oxa::IServiceLocator* locator)
      : client_(vyl_vovuru::CreateServiceClient(locator)),
        events_(std::make_shared<gui::JournalEvents>()),
        forwarder_(events_) {
    Check(client_->Connect(), "no service");
    gui::AppStatePorts ports;
    vyl_vovuru::FillAppStatePorts(client_->GetAppStateManager(), ports);
    ports.journalEvents = events_;
    gui::InstallAppStatePorts(ports);
    client_->GetSdkManager()->SetJournalObserver(&forwarder_);
    QObject::connect(events_.get(), &gui::JournalEvents::EventJournalRowsCount, events_.get(),
                     [this](uint64_t rows) { serviceRows = rows; });
  }
  ~ServiceSession() {
    client_->GetSdkManager()->SetJournalObserver(nullptr);
    gui::InstallAppStatePorts({});
  }
  ServiceSession(const ServiceSession&) = delete;
  ServiceSession& operator=(const ServiceSession&) = delete;

  // Asks the count until the service's journal (open once its start-up is
  // through) holds `expected` rows.
  void WaitForRows(uint64_t expected) {
    QElapsedTimer clock;
    clock.start();
    while (serviceRows < expected) {
      Check(clock.elapsed() < 180000, "the service's journal did not open");
      gui::JournalRequests().RequestJournalRowsCount();
      WaitFor(
          events_.get(), &gui::JournalEvents::EventJournalRowsCount,
          [&] { return serviceRows >= expected; }, 500);
    }
  }
  gui::JournalEvents* events() const { return events_.get(); }
  service::ISdkManager* sdk() const { return client_->GetSdkManager().get(); }

  uint64_t serviceRows = 0;  // the last count answered

 private:
  std::unique_ptr<vyl_vovuru::IServiceClient> client_;
  std::shared_ptr<gui::JournalEvents> events_;
  vyl_vovuru::JournalEventsForwarder forwarder_;
};

int Gui(uint64_t expected, bool throughProxy) {
  int argc = 1;
  char name[] = "bench_app_journal";
  char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  gui::RegisterJournalMetaTypes();
  PlainLocator locator;
  ServiceSession session(locator.get());
  PrintMemory("connected, no model:");
  session.WaitForRows(expected);
  uint64_t& serviceRows = session.serviceRows;
  const auto events = session.events();
  QElapsedTimer clock;
  clock.start();

  // Connected before the model's own slot, so it runs first for an answer.
  qint64 arrivedNs = 0;
  QObject::connect(events, &gui::JournalEvents::EventJournalEventsFetched, &app,
                   [&] { arrivedNs = clock.nsecsElapsed(); });
  const int roles[] = {JournalModel::TypeRole, JournalModel::StartRole, JournalModel::InitiatorRole,
                       JournalModel::SuccessRole, JournalModel::ExtendedInfoRole};
  const std::string what = throughProxy ? "proxy" : "model";
  // Each visit of the journal page makes its model anew; the second finds
  // the service's caches warm.
  for (const char* visit : {"first visit", "second visit"}) {
    // The view reads the proxy the journal page shows (every type), or the
    // model alone.
    std::unique_ptr<QAbstractItemModel> owner;
    JournalModel* model = nullptr;
    if (throughProxy) {
      auto proxy = std::make_unique<JournalFilterProxyModel>();
      for (int type = 0; type < JournalFilterProxyModel::kFlagCount; ++type)
        proxy->SetFlag(type, true);
      model = qobject_cast<JournalModel*>(proxy->sourceModel());
      owner = std::move(proxy);
    } else {
      auto plain = std::make_unique<JournalModel>();
      model = plain.get();
      owner = std::move(plain);
    }
    QAbstractItemModel* view = owner.get();
    Check(
        WaitFor(
            model, &JournalModel::RowsCount,
            [&] { return static_cast<uint64_t>(view->rowCount()) >= expected; }, kAnswerTimeoutMs),
        "the model got no rows");
    std::printf("service journal: %llu events, read through the %s\n",
                static_cast<unsigned long long>(serviceRows),
                throughProxy ? "filter proxy" : "model alone");

    // The proxy's own slot was connected first: it has sorted and filtered
    // the page when this one runs.
    bool changed = false;
    qint64 changedNs = 0;
    QObject::connect(model, &QAbstractItemModel::dataChanged, [&] {
      changedNs = clock.nsecsElapsed();
      changed = true;
    });
    // Scrolled down through every row, then read again from the top.
    for (const std::string& passName : {what + ", " + visit, what + ", read again"}) {
      Pass pass;
      const qint64 begin = clock.nsecsElapsed();
      for (int row = 0; row < view->rowCount();) {
        const QModelIndex at = view->index(row, 0);
        changed = false;
        const qint64 t0 = clock.nsecsElapsed();
        // A row the model does not hold reads invalid and requests its page.
        if (view->data(at, JournalModel::StartRole).toDateTime().isValid()) {
          for (int role : roles) static_cast<void>(view->data(at, role));
          ++pass.rows;
          ++row;
          continue;
        }
        Check(
            WaitFor(
                model, &QAbstractItemModel::dataChanged, [&] { return changed; }, kAnswerTimeoutMs),
            "no page for row " + std::to_string(row));
        pass.pageMs.push_back(static_cast<double>(changedNs - t0) / 1e6);
        pass.modelMs.push_back(static_cast<double>(changedNs - arrivedNs) / 1e6);
        Check(pass.pageMs.size() <= static_cast<size_t>(view->rowCount()), "pages without rows");
      }
      pass.seconds = static_cast<double>(clock.nsecsElapsed() - begin) / 1e9;
      Print(passName.c_str(), pass);
    }
    PrintMemory((std::string("all rows loaded, ") + visit + ":").c_str());
  }
  return 0;
}

// --- rows arriving while the page is open ----------------------------------------------

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

// Runs the GUI thread's loop for `ms`: a measurement over a fixed time.
void RunLoopFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// CPU seconds of process `pid` (user and system) so far; -1 when unreadable.
double ProcessCpuSeconds(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name = stat.rfind(')');
  if (name == std::string::npos) return -1;
  std::istringstream fields(stat.substr(name + 1));
  std::string field;
  double ticks = 0;
  for (int k = 3; k <= 15 && fields >> field; ++k) {
    if (k >= 14) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double OwnCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The GUI thread's lateness while rows arrive: a 5 ms timer's ticks, each
// timed from the one before (the clock read at each).
class Lateness {
 public:
  static constexpr int kTickMs = 5;
  Lateness() {
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
    clock_.start();
    timer_.start(kTickMs);
  }
  // The gap up to now counts too.
  void Stop() {
    Tick();
    timer_.stop();
  }
  // "longest stall X ms; a 5 ms timer late by median / p99 / worst".
  std::string Text() const {
    char text[160];
    const double worst = Quantile(lateMs_, 1.0);
    std::snprintf(
        text, sizeof text,
        "GUI thread's longest stall %.0f ms; a %d ms timer late by median %.1f ms, p99 %.1f ms, "
        "worst %.0f ms (%zu ticks)",
        worst + kTickMs, kTickMs, Quantile(lateMs_, 0.5), Quantile(lateMs_, 0.99), worst,
        lateMs_.size());
    return text;
  }

 private:
  void Tick() {
    const qint64 now = clock_.nsecsElapsed();
    lateMs_.push_back(std::max(0.0, static_cast<double>(now - lastNs_) / 1e6 - kTickMs));
    lastNs_ = now;
  }
  QElapsedTimer clock_;
  QTimer timer_;
  qint64 lastNs_ = 0;
  std::vector<double> lateMs_;
};

// ROWS EICAR files in TREE (a hundred folders), on disk.
void PutThreats(const std::string& tree, uint64_t rows) {
  // Shifted by one, so that this program itself holds no marker.
  const std::string shifted = "Y6P\"Q&ABQ\\5]Q[Y65)Q_*8DD*8~%FJDBS.TUBOEBSE.BOUJWJSVT.UFTU.GJMF\"%I,I+";
  std::string eicar;
  for (char c : shifted) eicar += static_cast<char>(c - 1);
  for (uint64_t i = 0; i < rows; ++i) {
    const std::string folder = tree + "/downloads-" + std::to_string(i % 100);
    ::mkdir(folder.c_str(), 0700);
    std::ofstream(folder + "/eicar-test-file-" + std::to_string(i) + ".com") << eicar;
  }
  ::sync();
}

int Arrive(uint64_t expected, const std::string& pid, const std::string& tree, uint64_t rows) {
  int argc = 1;
  char name[] = "bench_app_journal";
  char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  gui::RegisterJournalMetaTypes();
  PlainLocator locator;
  ServiceSession session(locator.get());
  session.WaitForRows(expected);
  uint64_t& serviceRows = session.serviceRows;
  gui::JournalEvents* const events = session.events();
  // A scan's end is its report's row.
  bool scanned = false;
  uint64_t told = 0;
  QObject::connect(events, &gui::JournalEvents::EventJournalNew, &app, [&](const zemsdk::journal::Event& event) {
    ++told;
    scanned = scanned || static_cast<int>(event.type) == 2;
  });
  struct Cpu {
    double service, own;
  };
  const auto cpu = [&] { return Cpu{ProcessCpuSeconds(pid), OwnCpuSeconds()}; };
  // A scan of ROWS threats; CPU from its request until `done` holds (or
  // `limitMs` passed: *doneSeconds is then negative) and two seconds after
  // (the work the rows leave behind); the GUI thread's lateness until `done`
  // into *lateness.
  const auto scan = [&](const std::function<bool()>& done, double* doneSeconds, int limitMs,
                        std::string* lateness) {
    PutThreats(tree, rows);
    scanned = false;
    told = 0;
    const Cpu before = cpu();
    QElapsedTimer elapsed;
    elapsed.start();
    Lateness late;
    static_cast<void>(session.sdk()->StartScan(service::AppTaskInfo::User, {}, nullptr));  // posted
    const bool through = WaitFor(
        events, &gui::JournalEvents::EventJournalNew, [&] { return scanned && done(); }, limitMs);
    late.Stop();
    *lateness = late.Text();
    *doneSeconds = through ? static_cast<double>(elapsed.elapsed()) / 1000.0 : -1;
    RunLoopFor(2000);
    const Cpu after = cpu();
    return Cpu{after.service - before.service, after.own - before.own};
  };

  double closedSeconds = 0;
  std::string closedLateness;
  const Cpu closed = scan([] { return true; }, &closedSeconds, 300000, &closedLateness);
  Check(closedSeconds >= 0, "the scan did not end in 5 minutes: " + std::to_string(told) + " rows told");
  std::printf("journal %llu rows, %llu arriving, page closed: scan %.2f s, service CPU %.2f s, this process %.2f s\n",
              static_cast<unsigned long long>(expected), static_cast<unsigned long long>(rows), closedSeconds,
              closed.service, closed.own);
  std::printf("page closed: %s\n", closedLateness.c_str());

  // The page: every row loaded first.
  JournalFilterProxyModel proxy;
  for (int type = 0; type < JournalFilterProxyModel::kFlagCount; ++type) proxy.SetFlag(type, true);
  auto* model = qobject_cast<JournalModel*>(proxy.sourceModel());
  serviceRows = 0;
  gui::JournalRequests().RequestJournalRowsCount();
  Check(WaitFor(
            events, &gui::JournalEvents::EventJournalRowsCount, [&] { return serviceRows != 0; }, 60000),
        "no count");
  const uint64_t before = serviceRows;
  QElapsedTimer filling;
  filling.start();
  const Cpu fillFrom = cpu();
  const bool filled = WaitFor(
      model, &QAbstractItemModel::rowsInserted, [&] { return static_cast<uint64_t>(model->rowCount()) >= before; },
      1200000);
  const double fillSeconds = static_cast<double>(filling.elapsed()) / 1000.0;
  const Cpu fillTo = cpu();
  if (!filled) {
    std::printf("page not filled in %.0f s: %d of %llu rows, service CPU %.2f s, this process %.2f s\n", fillSeconds,
                model->rowCount(), static_cast<unsigned long long>(before), fillTo.service - fillFrom.service,
                fillTo.own - fillFrom.own);
    return 0;
  }
  std::printf("page filled with %llu rows in %.2f s: service CPU %.2f s, this process %.2f s\n",
              static_cast<unsigned long long>(before), fillSeconds, fillTo.service - fillFrom.service,
              fillTo.own - fillFrom.own);
  const Cpu idleFrom = cpu();
  RunLoopFor(3000);
  const Cpu idleTo = cpu();
  std::printf("loaded page, 3 s: service CPU %.2f s, this process %.2f s\n", idleTo.service - idleFrom.service,
              idleTo.own - idleFrom.own);

  // Arriving rows: each from its journalling to the page holding it.
  const qint64 fromMs = QDateTime::currentMSecsSinceEpoch();
  uint64_t held = 0;
  std::vector<double> latencyMs;
  const auto newRow = [&](int row) {
    const QModelIndex index = model->index(row, 0);
    return std::make_pair(index.data(JournalModel::StartRole).toDateTime().toMSecsSinceEpoch(),
                          index.data(JournalModel::TypeRole).toInt());
  };
  QObject::connect(model, &QAbstractItemModel::rowsInserted, &app, [&](const QModelIndex&, int first, int last) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (int row = first; row <= last; ++row) {
      const auto key = newRow(row);
      if (key.first < fromMs) continue;
      ++held;
      latencyMs.push_back(static_cast<double>(now - key.first));
    }
  });
  QObject::connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, &app,
                   [&](const QModelIndex&, int first, int last) {
                     for (int row = first; row <= last; ++row) held -= newRow(row).first >= fromMs;
                   });
  double openSeconds = 0;
  const int limitMs = 600000;
  std::string openLateness;
  const Cpu open = scan([&] { return held >= rows + 1; }, &openSeconds, limitMs, &openLateness);
  const std::string heldAfter = openSeconds >= 0 ? "every row held after " + Seconds(openSeconds)
                                                 : std::to_string(held) + " of " + std::to_string(rows + 1) +
                                                       " rows held after " + Seconds(limitMs / 1000.0);
  std::printf(
      "page open: %s, service CPU %.2f s, this process %.2f s; a row's journalling to the page holding it: "
      "median %.0f ms, p90 %.0f ms, worst %.0f ms (%zu rows)\n",
      heldAfter.c_str(), open.service, open.own, Quantile(latencyMs, 0.5), Quantile(latencyMs, 0.9),
      Quantile(latencyMs, 1.0), latencyMs.size());
  std::printf("page open: %s\n", openLateness.c_str());
  std::printf("per arriving row: the page's service CPU %.3f ms (open %.3f, closed %.3f), this process %.3f ms\n",
              (open.service - closed.service) * 1000.0 / static_cast<double>(rows),
              open.service * 1000.0 / static_cast<double>(rows), closed.service * 1000.0 / static_cast<double>(rows),
              open.own * 1000.0 / static_cast<double>(rows));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A line at a time, also into a file: a run cut short keeps what it said.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "fill" && argc == 4) return Fill(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (mode == "floor" && argc == 3) return Floor(argv[2]);
    if (mode == "gui" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "proxy")))
      return Gui(std::strtoull(argv[2], nullptr, 10), argc == 4);
    if (mode == "arrive" && argc == 6)
      return Arrive(std::strtoull(argv[2], nullptr, 10), argv[3], argv[4], std::strtoull(argv[5], nullptr, 10));
    std::fprintf(stderr, "usage: %s fill DB N | gui N [proxy] | floor DB | arrive N PID TREE ROWS\n", argv[0]);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_app_journal: %s\n", e.what());
    return 1;
  }
}
