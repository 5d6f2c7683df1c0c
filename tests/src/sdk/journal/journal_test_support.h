// Helpers of the journal tests: a temporary folder, a locator with the
// framework services and a thread manager, a journal made through its
// factory, a callback that records answers, and the command-line references
// (the independent decryptor and the sqlite3 shell).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/framework_services.h"
#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "journal_impl.h"
#include "oxa/threadpool/thread_manager.h"
#include "test_paths.h"
#include "zemsdk/journal/journal.h"

namespace journal_test {

using namespace std::chrono_literals;
using zemsdk::journal::Event;
using zemsdk::journal::JournalImpl;

using fakes::CommandResult;
using fakes::RunShell;
using fakes::TempDir;

// Plain copy of an encrypted database made by the encrypted-SQLite tests'
// independent decryptor; returns the copy's path.
inline std::string Decrypt(const std::string& db, const std::string& password, const std::string& outDir) {
  std::filesystem::create_directories(outDir);
  const CommandResult r = RunShell("python3 " + std::string(VYL_SOURCE_DIR) + "/tests/tools/decrypt_db.py '" +
                                   db + "' '" + password + "' '" + outDir + "'");
  EXPECT_EQ(0, r.status) << r.output;
  return outDir + "/" + std::filesystem::path(db).filename().string();
}

// Rows of `sql` run by the sqlite3 shell, one line per row, columns split by '|'.
inline std::vector<std::string> Sqlite3Rows(const std::string& db, const std::string& sql) {
  const CommandResult r = RunShell("sqlite3 -batch -separator '|' '" + db + "' \"" + sql + "\"");
  EXPECT_EQ(0, r.status) << r.output;
  std::vector<std::string> rows;
  size_t at = 0;
  while (at < r.output.size()) {
    size_t end = r.output.find('\n', at);
    if (end == std::string::npos) end = r.output.size();
    rows.push_back(r.output.substr(at, end - at));
    at = end + 1;
  }
  return rows;
}

inline std::string Hex(const zemsdk::journal::ByteVector& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline zemsdk::journal::ByteVector Bytes(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  return zemsdk::journal::ByteVector(p, p + text.size());
}

inline Event MakeEvent(uint32_t type, uint64_t start, int32_t initiator, bool ok, const std::string& info) {
  Event e;
  e.type = static_cast<app::journal::event_type::Enum>(type);
  e.start = start;
  e.initiator = initiator;
  e.isSuccess = ok;
  e.extendedInfo = Bytes(info);
  return e;
}

// The row the sqlite3 shell prints for `SELECT type,start,initiator,isSuccess,
// hex(extendedInfo),typeof(extendedInfo)`.
inline std::string RowText(const Event& e) {
  return std::to_string(static_cast<uint32_t>(e.type)) + "|" + std::to_string(e.start) + "|" +
         std::to_string(e.initiator) + "|" + (e.isSuccess ? "1" : "0") + "|" + Hex(e.extendedInfo) + "|" +
         (e.extendedInfo.empty() ? "null" : "blob");
}
constexpr char kRowColumns[] = "type,start,initiator,isSuccess,hex(extendedInfo),typeof(extendedInfo)";

// Records the answers of one reader request; a framework object whose
// counter uses sequentially consistent operations (released on pool threads).
class RecordingCallback final : public zemsdk::journal::IJournalReaderCallback,
                                public zemsdk::journal::IJournalShrinkCallback {
 public:
  uint32_t AddRef() noexcept override { return static_cast<uint32_t>(m_refs.fetch_add(1) + 1); }
  uint32_t Release() noexcept override {
    const int32_t n = m_refs.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return static_cast<uint32_t>(n);
  }
  [[nodiscard]] oxa::result_t QueryInterface(oxa::iid_t, void** out) noexcept override {
    *out = nullptr;
    return oxa::kErrInterfaceNotSupported;
  }

  void OnAllEvents(const std::vector<Event>& events) override { Done([&] { m_events = events; }); }
  void OnEventsFetched(const std::vector<Event>& events, uint64_t position) override {
    Done([&] {
      m_events = events;
      m_position = position;
    });
  }
  void OnRowsCount(uint64_t count) override { Done([&] { m_count = count; }); }
  void OnLastEvent(const Event& event) override { Done([&] { m_events = {event}; }); }
  void OnShrinkCompleted() override { Done([] {}); }

  // True once `n` answers arrived.
  bool Wait(int n = 1, std::chrono::milliseconds limit = 20s) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, limit, [&] { return m_calls >= n; });
  }
  int calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  uint64_t position() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_position;
  }
  uint64_t count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
  }

 private:
  ~RecordingCallback() = default;
  template <class F>
  void Done(F f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    f();
    ++m_calls;
    m_cv.notify_all();
  }
  std::atomic<int32_t> m_refs{0};
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_calls = 0;
  std::vector<Event> m_events;
  uint64_t m_position = 0;
  uint64_t m_count = 0;
};

inline oxa::intrusive_ptr<RecordingCallback> NewCallback() { return oxa::intrusive_ptr<RecordingCallback>(new RecordingCallback()); }

// A locator with the framework services and a thread manager, and journals
// created through the class factory.
class JournalEnv {
 public:
  // The locator's framework services include a thread manager; without
  // threads, every service offering the thread-pool factory is removed.
  explicit JournalEnv(bool withThreads = true) {
    if (withThreads) return;
    fakes::TestServiceLocator* locator = m_locator.locator();
    for (uint32_t id = 1; id < locator->NextServiceId(); ++id) {
      oxa::intrusive_ptr<oxa::IObject> found;
      if (locator->GetInterface(oxa::IThreadPoolFactory::kIid, id, found.Ref()) == oxa::kOk) {
        found.reset();
        EXPECT_EQ(oxa::kOk, locator->UnregisterService(id));
      }
    }
  }

  // A new journal (not constructed yet).
  oxa::intrusive_ptr<zemsdk::journal::IJournalConstruct> NewJournal() {
    oxa::intrusive_ptr<oxa::IObjectFactory> factory;
    EXPECT_EQ(oxa::kOk, zemsdk::journal::MakeJournalFactory(m_locator.get(), factory.Ref()));
    oxa::intrusive_ptr<zemsdk::journal::IJournalConstruct> journal;
    EXPECT_EQ(oxa::kOk, factory->CreateInstance(m_locator.get(), zemsdk::journal::IJournalConstruct::kIid,
                                                journal.Ref()));
    return journal;
  }

  fakes::RecordingTracer* tracer() const { return m_locator.tracer(); }
  oxa::IServiceLocator* locator() const { return m_locator.get(); }

 private:
  fakes::FrameworkLocator m_locator;
};

inline zemsdk::journal::JournalParams Params(const std::string& path, const std::string& password) {
  zemsdk::journal::JournalParams p;
  p.databasePath = path.c_str();
  p.password = password.c_str();
  return p;
}

inline JournalImpl* Impl(const oxa::intrusive_ptr<zemsdk::journal::IJournalConstruct>& journal) {
  return static_cast<JournalImpl*>(journal.get());
}
template <class I>
oxa::intrusive_ptr<I> As(const oxa::intrusive_ptr<zemsdk::journal::IJournalConstruct>& journal) {
  return oxa::QueryInterfaceT<I>(journal.get());
}

}  // namespace journal_test
