// The observed and statistics layers against a recording observer: the
// journal fan-out, progress phases, the cancellation rule, received files,
// the outcome of a run and its server statistics, and messages from several
// workers at once.
#include "updater/tasks/observed_callbacks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tasks_test_locator.h"

namespace {

using oxa::types::u16string_t;
using updater::StatisticsUpdaterCallbacks;
using VARNO::NoCaseString;

// Narrows each UTF-16 unit to one char so records compare as readable text; non-ASCII would be
// cut.
std::string N(const u16string_t& s) { return std::string(s.begin(), s.end()); }

// Implements every observer face at once. Most callbacks become a line in events through Note,
// while journal messages, outcomes, received files and component records each get their own list.
// Tests can then compare ordered strings per face.
class Recorder
    : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
      public oxa::object::Ifaces<updater::IUpdateStateObserver, updater::IUpdateErrorObserver,
                                 updater::IUpdateJournalObserver, updater::IUpdateProgressObserver,
                                 updater::ICancelObserver, updater::IVorkelnResultObserver,
                                 updater::IReceivedFilesObserver,
                                 updater::IReceivedComponentsObserver> {
 public:
  oxa::result_t OnSourceSelected(const updater::UpdaterSettings::Source& s) noexcept override {
    return Note("source " + N(s.url));
  }
  oxa::result_t OnStateReserved() noexcept override { return oxa::kOk; }
  oxa::result_t OnDownloadStarted(const u16string_t& t) noexcept override {
    return Note("download " + N(t));
  }
  oxa::result_t OnFileDownloaded(const u16string_t& t) noexcept override {
    return Note("downloaded " + N(t));
  }
  oxa::result_t OnFileInstalled(const u16string_t& t, bool isNew) noexcept override {
    return Note("installed " + N(t) + (isNew ? " new" : ""));
  }
  oxa::result_t OnComponentError(const u16string_t& t) noexcept override {
    return Note("component error " + N(t));
  }
  oxa::result_t OnNetworkError(const u16string_t& t, int32_t code) noexcept override {
    return Note("network error " + N(t) + " " + std::to_string(code));
  }
  oxa::result_t OnFileSystemError(const u16string_t& t) noexcept override {
    return Note("fs error " + N(t));
  }
  oxa::result_t OnJournalMessage(int32_t code, const u16string_t& a, const u16string_t& b,
                                 const u16string_t& text) noexcept override {
    ++messages;  // not atomic: the layer serialises messages
    // Each journal entry reads "code|first|second|text". The answer comes from journalAnswer, so a
    // test can cancel the run through the journal face.
    journal.push_back(std::to_string(code) + "|" + N(a) + "|" + N(b) + "|" + N(text));
    return journalAnswer;
  }
  oxa::result_t OnTaskResult(int32_t, const u16string_t&) noexcept override { return oxa::kOk; }
  oxa::result_t OnProgress(const updater::UpdateProgress& p, const u16string_t&) noexcept override {
    return Note("progress " + std::to_string(p.stage) + " " + std::to_string(p.value1));
  }
  bool ShouldContinue() noexcept override {
    // The questions are counted so a test can prove the layer stops asking once it knows the run
    // is cancelled.
    ++cancelAsked;
    return keepGoing.load();
  }
  oxa::result_t OnResult(const int32_t* outcome) noexcept override {
    // The outcome arrives by pointer; its value is stored.
    outcomes.push_back(*outcome);
    return oxa::kOk;
  }
  oxa::result_t OnFilesReceived(const std::vector<updater::FileInfo>& files) noexcept override {
    for (const auto& f : files) received.push_back(N(f.filename));
    return oxa::kOk;
  }
  oxa::result_t OnComponentsReceived(
      const std::vector<updater::UpdateInfo>& infos) noexcept override {
    for (const auto& i : infos) {
      components.push_back(N(i.component) + ":" + std::to_string(i.files.size()));
    }
    return oxa::kOk;
  }

  // notes counts even when record is false. The threaded tests switch recording off so that the
  // plain vector is not written from several threads, yet they can still see that progress
  // arrived.
  oxa::result_t Note(const std::string& text) {
    ++notes;
    if (record) events.push_back(text);
    return oxa::kOk;
  }

  bool record = true;
  std::vector<std::string> events;
  std::vector<std::string> journal;
  std::vector<int32_t> outcomes;
  std::vector<std::string> received;
  std::vector<std::string> components;
  int messages = 0;
  // These three are atomic because worker threads in the concurrency tests read and write them.
  std::atomic<int> notes{0};
  std::atomic<int> cancelAsked{0};
  std::atomic<bool> keepGoing{true};
  oxa::result_t journalAnswer = oxa::kOk;
};

class ObservedCallbacksTest : public ::testing::Test {
 protected:
  // Only the state-observer face is passed in. The tests expect the journal, progress, cancel,
  // result and file faces to be reached as well, since their records fill up.
  std::unique_ptr<StatisticsUpdaterCallbacks> Make() {
    return std::make_unique<StatisticsUpdaterCallbacks>(
        locator_.get(), updater::UpdaterSettings(), updater::ExtendedTaskSettings(),
        static_cast<updater::IUpdateStateObserver*>(recorder_.get()), 0, 0);
  }

  tasks_test::TaskLocator locator_;
  oxa::intrusive_ptr<oxa::Object<Recorder>> recorder_ = oxa::MakeObject<Recorder>();
};

TEST_F(ObservedCallbacksTest, JournalMessagesFanOutToTheObserverFaces) {
  auto callbacks = Make();
  // Each message code is paired with the one non-progress event it must raise; the journal
  // receives every code in any case.
  struct Case {
    int32_t code;
    const char* event;  // "" for none besides the journal
  } cases[] = {
      {100, "source http://a/"},  {103, "download f"},        {104, "downloaded f"},
      {105, "installed f new"},   {107, "installed f"},       {3, "fs error f"},
      {28, "network error f 28"}, {117, "component error f"}, {120, ""},
  };
  for (const Case& c : cases) {
    recorder_->events.clear();
    callbacks->publishMessage(c.code, c.code == 100 ? "http://a/" : "f", "second");
    std::vector<std::string> want;
    if (*c.event != 0) want.push_back(c.event);
    std::vector<std::string> got;
    for (const auto& e : recorder_->events) {
      // Progress notes are filtered out because a code may also change the phase. The test checks
      // only the face-specific event.
      if (e.rfind("progress", 0) != 0) got.push_back(e);
    }
    EXPECT_EQ(got, want) << c.code;
  }
  ASSERT_EQ(recorder_->journal.size(), std::size(cases));
  // Code 120 alone drops its second text. Its entry starts "120|f|" and contains no "second",
  // while code 100's entry keeps "|second|".
  EXPECT_EQ(recorder_->journal.back().substr(0, 6), "120|f|") << "120 loses its second text";
  EXPECT_EQ(recorder_->journal.back().find("second"), std::string::npos);
  EXPECT_NE(recorder_->journal[0].find("|second|"), std::string::npos);
}

TEST_F(ObservedCallbacksTest, ProgressPhaseIsSentWhenItChanges) {
  auto callbacks = Make();
  // Seven messages give four progress notes, with stages rising from 1 to 4 and value 0. The
  // repeated 118 sends nothing the second time, and a code whose phase is already current sends
  // nothing.
  for (int32_t code : {118, 118, 103, 104, 103, 112, 108}) callbacks->publishMessage(code, "", "");
  std::vector<std::string> progress;
  for (const auto& e : recorder_->events) {
    if (e.rfind("progress", 0) == 0) progress.push_back(e);
  }
  EXPECT_EQ(progress, (std::vector<std::string>{"progress 1 0", "progress 2 0", "progress 3 0",
                                                "progress 4 0"}));
}

TEST_F(ObservedCallbacksTest, CancelObserverStopsTheRunOnce) {
  auto callbacks = Make();
  EXPECT_FALSE(callbacks->isCancelled());
  recorder_->keepGoing = false;
  // The first call asked and got "keep going". The second call asks, is told to stop, and
  // remembers it. The third call does not ask again, so cancelAsked ends at 2 and stopCount at 1.
  EXPECT_TRUE(callbacks->isCancelled());
  EXPECT_TRUE(callbacks->isCancelled());
  EXPECT_EQ(callbacks->stopCount(), 1);
  EXPECT_EQ(recorder_->cancelAsked.load(), 2) << "not asked once cancelled";

  auto other = Make();
  recorder_->keepGoing = true;
  // An observer answer of kErrCancelledByObserver to a journal message cancels the run. Two such
  // answers still count as one stop.
  recorder_->journalAnswer = updater::kErrCancelledByObserver;
  other->publishMessage(110, "", "");
  other->publishMessage(110, "", "");
  EXPECT_TRUE(other->isCancelled()) << "any observer answer can cancel";
  EXPECT_EQ(other->stopCount(), 1);
}

TEST_F(ObservedCallbacksTest, OutcomeFollowsTheFlags) {
  using F = StatisticsUpdaterCallbacks;
  struct Case {
    std::vector<F::Flag> flags;
    int32_t code;
    // Outcome is static and takes only the flag array and the core code. For example, code 10
    // gives 1 with no flags and 2 with kRefused. Codes 11, 12 and 37 give -11 unless kCheckFailed
    // is set, which gives -4. kInstallProblem together with kCheckFailed gives -6.
    int32_t outcome;
  } cases[] = {
      {{}, 0, 0},
      {{}, 10, 1},
      {{F::kRefused}, 10, 2},
      {{F::kNothingToInstall}, 0, 1},
      {{}, 22, -5},
      {{F::kDownloadProblem}, 28, -5},
      {{F::kDownloadProblem}, 0, 0},
      {{F::kCheckFailed}, 0, -4},
      {{F::kInstallProblem, F::kCheckFailed}, 0, -6},
      {{F::kSourceProblem, F::kInstallProblem}, 0, -10},
      {{}, 27, -3},
      // Not every component installed: never a success.
      {{}, 11, -11},
      {{F::kRefused}, 11, -11},
      {{}, 12, -11},
      {{}, 37, -11},
      {{F::kCheckFailed}, 12, -4},
  };
  for (const Case& c : cases) {
    // All flags start false; the listed ones are set by their enum value used as the index.
    std::array<bool, F::kFlagCount> flags{};
    for (F::Flag f : c.flags) flags[f] = true;
    EXPECT_EQ(F::Outcome(flags, c.code), c.outcome) << c.code;
  }
}

TEST_F(ObservedCallbacksTest, MessagesSetTheFlagsAndTheServerRecord) {
  {
    auto callbacks = Make();
    callbacks->publishMessage(100, "http://a/", "type");
    // A "downloaded" message with no "download started" before it changes nothing. Selecting a
    // source alone also adds no source record yet.
    callbacks->publishMessage(104, "f", "");  // no start: nothing counted
    EXPECT_EQ(callbacks->quality().stat().sources.size() +
                  callbacks->quality().current().info.numDownloadedFiles,
              0u);
    callbacks->publishMessage(103, "f", "");
    callbacks->publishMessage(104, "f", "");
    // The matching start and end count one file, and the start marker is reset to 0 afterwards.
    EXPECT_EQ(callbacks->quality().current().info.numDownloadedFiles, 1);
    EXPECT_EQ(callbacks->quality().current().downloadStart, 0u);
    callbacks->publishMessage(30, "", "");
    // Code 30 stores 10060 as the server record's error code and marks a download problem.
    EXPECT_EQ(callbacks->quality().current().info.errorCode, 10060);
    EXPECT_TRUE(callbacks->outcomeFlags()[StatisticsUpdaterCallbacks::kDownloadProblem]);
    callbacks->publishMessage(6, "", "");
    EXPECT_TRUE(callbacks->outcomeFlags()[StatisticsUpdaterCallbacks::kSourceProblem])
        << "a missing file before the index is the source's problem";
    // With the download and source flags set, code 0 becomes outcome -10, and it is sent to the
    // observer exactly once.
    callbacks->updateCompleted(0);
    EXPECT_EQ(recorder_->outcomes, std::vector<int32_t>{-10});
  }
  recorder_->outcomes.clear();
  { auto silent = Make(); }
  // Destroying callbacks that never got updateCompleted still reports an outcome: -3, the same
  // value Outcome gives for code 27.
  EXPECT_EQ(recorder_->outcomes, std::vector<int32_t>{-3}) << "no result: the logic error's";
}

TEST_F(ObservedCallbacksTest, ReceivedBytesAddUpAndStopAtTheRecordsMaximum) {
  auto callbacks = Make();
  const int32_t& received = callbacks->quality().current().info.bytesReceived;
  callbacks->bytesTransferred(1000);
  callbacks->bytesTransferred(24, 5);
  // Sums add whatever the second argument is: 1000 + 24 = 1024.
  EXPECT_EQ(received, 1024);
  // Over 2 GiB from one server: the signed count must not wrap (or overflow).
  callbacks->bytesTransferred(0xFFFFFFF0u);
  // Adding 0xFFFFFFF0 and then 0x7FFFFFFF saturates at the int32 maximum instead of wrapping
  // negative.
  callbacks->bytesTransferred(0x7FFFFFFFu, 1);
  EXPECT_EQ(received, std::numeric_limits<int32_t>::max());
}

TEST_F(ObservedCallbacksTest, ReceivedFilesReachTheirFaces) {
  auto callbacks = Make();
  VARNO::FileList files;
  VARNO::FileInfo a("a.bin", "bases/", VARNO::base, false);
  a.componentIds = {"AVS"};
  VARNO::FileInfo b("b.bin", "bases/", VARNO::base, false);
  b.componentIds = {"AVS", "Core"};
  VARNO::FileInfo index("i.xml", "bases/", VARNO::index, false);
  index.componentIds = {"Core"};
  files.push_back(a);
  files.push_back(b);
  files.push_back(index);
  // Every file, including the index, reaches OnFilesReceived. Component records count only
  // non-index files: b counts toward both "AVS" and "Core", giving AVS:2 and Core:1.
  callbacks->SaveRollbackInfo(files, false, 0, "");
  EXPECT_EQ(recorder_->received, (std::vector<std::string>{"a.bin", "b.bin", "i.xml"}));
  EXPECT_EQ(recorder_->components, (std::vector<std::string>{"AVS:2", "Core:1"}))
      << "index files are left out of the component records";
}

TEST_F(ObservedCallbacksTest, MessagesFromWorkersReachTheObserverOneAtATime) {
  auto callbacks = Make();
  recorder_->record = false;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    // Four workers each send 200 messages, 800 in all. Because messages is a plain int, reaching
    // exactly 800 relies on the layer handing messages to the observer one at a time.
    workers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) callbacks->publishMessage(110, "w", "");
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(recorder_->messages, 800);
}

TEST_F(ObservedCallbacksTest, CancelFromAnotherThreadStopsWorkersOnce) {
  auto callbacks = Make();
  recorder_->record = false;
  std::atomic<int> sawCancel{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      // Bounded: the cancel comes at the 50th round of the first worker.
      for (int i = 0; i < 1000000; ++i) {
        // Progress is reported each round, so the observer is reached while the cancel flag flips.
        callbacks->onPercent(static_cast<uint32_t>(i % 100));
        if (callbacks->isCancelled()) {
          ++sawCancel;
          return;
        }
        // Only worker 0 flips the flag, after its 50th round. Each worker returns on its first
        // true from isCancelled, so all four stop long before the bound.
        if (t == 0 && i == 50) recorder_->keepGoing = false;  // the user's cancel
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(sawCancel.load(), 4) << "every worker sees the cancel";
  // One stop is counted in total, however many threads saw the cancel.
  EXPECT_EQ(callbacks->stopCount(), 1);
  EXPECT_GT(recorder_->notes.load(), 0) << "progress reached the observer meanwhile";
}

}  // namespace
