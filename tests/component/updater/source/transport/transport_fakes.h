// Doubles for the transport tests: a scripted framework HTTP client, a
// recording transports provider, a management service with busy and error
// injection, a product transport and a journal that keeps every record.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "varno/transport/transport.h"

namespace transporttest {

namespace hc = network_services::http_client;
using VARNO::NoCaseString;

// One journal call flattened to plain values. Kinds that carry no code or size store 0, and ==
// compares every field, so an expected list must match exactly.
struct Record {
  std::string kind;  // "event", "downloaded", "missing"
  int32_t code;
  std::string text1, text2;
  uint32_t size;
  bool operator==(const Record& o) const {
    return kind == o.kind && code == o.code && text1 == o.text1 && text2 == o.text2 && size == o.size;
  }
};

// Lets gtest print readable records when a comparison fails.
inline std::ostream& operator<<(std::ostream& out, const Record& r) {
  return out << r.kind << "(" << r.code << ", '" << r.text1 << "', '" << r.text2 << "', " << r.size << ")";
}

// Appends are guarded by a mutex so that records can be added and read from different threads.
// records() returns a copy taken under the lock, and withCode filters that copy down to events
// with one code.
class Journal : public VARNO::JournalInterface {
 public:
  void publishMessage(VARNO::UpdateResult code, const NoCaseString& a, const NoCaseString& b) override {
    add({"event", code, a.str(), b.str(), 0});
  }
  void fileDownloaded(const NoCaseString& path, uint32_t size) override { add({"downloaded", 0, path.str(), "", size}); }
  void fileMissing(const NoCaseString& path) override { add({"missing", 0, path.str(), "", 0}); }
  std::vector<Record> records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  std::vector<Record> withCode(int32_t code) {
    std::vector<Record> out;
    for (const Record& r : records())
      if (r.kind == "event" && r.code == code) out.push_back(r);
    return out;
  }

 private:
  void add(Record r) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(std::move(r));
  }
  std::mutex mutex_;
  std::vector<Record> records_;
};

// Tests set cancel to stop a download. bytes sums both bytesTransferred overloads, while
// timedReports counts only the two-argument one. Handlers are kept as raw pointers and are not
// owned.
class Context : public VARNO::DownloadProgress {
 public:
  bool isCancelled() override { return cancel.load(); }
  void bytesTransferred(uint32_t n) override { bytes += n; }
  void bytesTransferred(uint32_t n, uint64_t) override {
    bytes += n;
    ++timedReports;
  }
  void registerShutdownHandler(oxa::IObject* handler) override { handlers.push_back(handler); }
  std::atomic<bool> cancel{false};
  std::atomic<uint64_t> bytes{0};
  int timedReports = 0;
  std::vector<oxa::IObject*> handlers;
};

// A request whose outcome the test scripts: finishes after `waits` waits
// with `result` (negative) or `status`, having received `sizes` bytes by
// each wait.
class ScriptedRequest : public oxa::object::Ifaces<hc::IRequest> {
 public:
  // WaitFor reports a timeout until it has been called `waits` times. sizes[i] becomes the
  // received size at the (i+1)th wait, and later waits keep the last size.
  struct Script {
    int waits = 1;
    oxa::result_t result = 0;
    uint16_t status = 200;
    std::vector<uint64_t> sizes;
    bool finishesWhenCancelled = true;
  };
  ScriptedRequest(Script script, hc::IRequestCallback* callback) : script_(std::move(script)), callback_(callback) {}
  // The timeout argument is ignored. For example, with waits 3 and sizes {10, 20}: wait 1 sets
  // size 10 and times out, wait 2 sets 20 and times out, and wait 3 keeps 20, finishes and returns
  // 0.
  [[nodiscard]] oxa::result_t WaitFor(uint32_t) override {
    ++waited_;
    if (waited_ <= script_.sizes.size()) size_ = script_.sizes[waited_ - 1];
    if (static_cast<int>(waited_) < script_.waits) return hc::kErrWaitTimeout;
    finish(script_.result, script_.status);
    return 0;
  }
  uint64_t GetReceivedSize() override { return size_; }
  // Cancel only sets the flag. Completion comes from WaitCompletion with kErrOperationCancelled,
  // unless the request has already finished.
  void Cancel() override { cancelled = true; }
  void WaitCompletion() override { finish(oxa::kErrOperationCancelled, 0); }
  bool cancelled = false;

 private:
  // Lives on finish's stack with fixed reference counts, and answers every interface query with
  // itself. The callback must not keep it past OnComplete.
  class Response : public hc::IResponse {
   public:
    explicit Response(uint16_t s) : s_(s) {}
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    [[nodiscard]] oxa::result_t QueryInterface(oxa::iid_t, void** out) override {
      *out = this;
      return 0;
    }
    uint16_t GetStatus() override { return s_; }

   private:
    uint16_t s_;
  };
  // finished_ makes OnComplete happen at most once. A failed result passes a null response instead
  // of the status.
  void finish(oxa::result_t result, uint16_t status) {
    if (finished_) return;
    finished_ = true;
    Response response(status);
    callback_->OnComplete(result, oxa::Failed(result) ? nullptr : &response);
  }
  Script script_;
  hc::IRequestCallback* callback_;
  size_t waited_ = 0;
  uint64_t size_ = 0;
  bool finished_ = false;
};

class ScriptedClient : public oxa::object::Ifaces<hc::IClient> {
 public:
  // The URL, bounded by length, and the options are recorded even when sendResult fails. On
  // success each request gets a copy of the current script and is kept in `last` for inspection,
  // and the caller receives its own reference through Detach.
  [[nodiscard]] oxa::result_t SendRequest(const char* url, uint32_t length,
                                          const hc::RequestOptions& options,
                                          hc::IRequestCallback* callback, oxa::IIO*,
                                          hc::IRequest** request) override {
    urls.emplace_back(url, length);
    lastOptions = options;
    if (oxa::Failed(sendResult)) return sendResult;
    last = oxa::MakeObject<ScriptedRequest>(script, callback);
    *request = oxa::intrusive_ptr<hc::IRequest>(last.get()).Detach();
    return 0;
  }
  ScriptedRequest::Script script;
  oxa::result_t sendResult = 0;
  std::vector<std::string> urls;
  hc::RequestOptions lastOptions;
  oxa::intrusive_ptr<oxa::Object<ScriptedRequest>> last;
};

class CustomTransport : public oxa::object::Ifaces<VARNO::ICustomTransport> {
 public:
  // The path is recorded first. A failing answer returns before anything is written; otherwise the
  // whole body goes out in one Write, whose result is returned.
  [[nodiscard]] oxa::result_t DownloadFile(const char* path, uint32_t length,
                                           oxa::IIO* io) override {
    paths.emplace_back(path, length);
    if (oxa::Failed(answer)) return answer;
    uint32_t written = 0;
    return io->Write(reinterpret_cast<const uint8_t*>(body.data()), static_cast<uint32_t>(body.size()), &written);
  }
  oxa::result_t answer = 0;
  std::string body = "custom body";
  std::vector<std::string> paths;
};

// Each call logs its argument before returning the scripted failure. On failure `out` is left
// untouched; otherwise it receives client or custom, which stay null unless the test sets them.
class Provider : public VARNO::ITransportsProvider {
 public:
  [[nodiscard]] VARNO::UpdateResult GetHttpClient(uint32_t kind,
                                                  oxa::intrusive_ptr<hc::IClient>& out) override {
    kinds.push_back(kind);
    if (clientResult != 0) return clientResult;
    out = client;
    return 0;
  }
  void SetConnectionLabel(const NoCaseString& label) override { labels.push_back(label.str()); }
  [[nodiscard]] VARNO::UpdateResult CreateCustomConnection(
      const VARNO::Source& source, oxa::intrusive_ptr<VARNO::ICustomTransport>& out) override {
    customAsked.push_back(source.url.str());
    if (customResult != 0) return customResult;
    out = custom;
    return 0;
  }
  oxa::intrusive_ptr<hc::IClient> client;
  VARNO::UpdateResult clientResult = 0;
  VARNO::UpdateResult customResult = 0;
  oxa::intrusive_ptr<VARNO::ICustomTransport> custom;
  std::vector<uint32_t> kinds;
  std::vector<std::string> labels;
  std::vector<std::string> customAsked;
};

// A management service: Connect answers from `connectAnswers` (the last one
// repeats); pieces come from `content` in `pieceSize` steps.
class ManagementService : public oxa::object::Ifaces<VARNO::IManagementService, oxa::IShutdown> {
 public:
  // Connect and ConnectToMaster draw from one shared answer sequence.
  [[nodiscard]] oxa::result_t Connect() override { return next(false); }
  [[nodiscard]] oxa::result_t ConnectToMaster() override { return next(true); }
  // Queued pieceAnswers are used up one per call, and a nonzero answer returns before any data is
  // read. For example, with content of 2500 bytes, pieceSize 1000 and size 4096: offsets 0 and
  // 1000 read 1000 bytes and return 0, and offset 2000 reads 500 and returns kMsLastPiece.
  [[nodiscard]] oxa::result_t ReadFilePiece(const char16_t* path, uint64_t offset, uint8_t* buffer,
                                            uint32_t size, uint32_t* read) override {
    paths.push_back(std::u16string(path));
    offsets.push_back(offset);
    *read = 0;
    if (!pieceAnswers.empty()) {
      const oxa::result_t a = pieceAnswers.front();
      pieceAnswers.pop_front();
      if (a != 0) return a;
    }
    if (missing) return oxa::MakeResult(VARNO::kMsNoSuchFile);
    const uint64_t left = content.size() - offset;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({left, size, pieceSize}));
    std::memcpy(buffer, content.data() + offset, n);
    *read = n;
    return offset + n >= content.size() ? oxa::MakeResult(VARNO::kMsLastPiece) : 0;
  }
  void Disconnect() override { ++disconnects; }
  [[nodiscard]] oxa::result_t Shutdown() noexcept override { return 0; }

  std::vector<uint32_t> connectAnswers{0};
  std::deque<oxa::result_t> pieceAnswers;
  std::string content;
  uint32_t pieceSize = 1000;
  bool missing = false;
  int connects = 0, masterConnects = 0, disconnects = 0;
  std::vector<std::u16string> paths;
  std::vector<uint64_t> offsets;

 private:
  // The index counts both kinds of call together and repeats the last answer once the list runs
  // out. With {5, 0}, the first call of either kind gets 5 and every later call gets 0.
  [[nodiscard]] oxa::result_t next(bool master) {
    (master ? masterConnects : connects)++;
    const size_t i = static_cast<size_t>(connects + masterConnects - 1);
    return oxa::MakeResult(connectAnswers[std::min(i, connectAnswers.size() - 1)]);
  }
};

class ManagementProvider : public oxa::object::Ifaces<VARNO::IManagementServiceProvider> {
 public:
  // Each call hands out the same service with an added reference, so tests can read its counters
  // afterwards.
  [[nodiscard]] oxa::result_t CreateService(VARNO::IManagementService** out) override {
    *out = oxa::intrusive_ptr<VARNO::IManagementService>(service.get()).Detach();
    return 0;
  }
  oxa::intrusive_ptr<oxa::Object<ManagementService>> service = oxa::MakeObject<ManagementService>();
};

}  // namespace transporttest
