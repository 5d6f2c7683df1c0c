// Helpers of the client tests against real servers on loopback (the servers
// themselves come from fakes/servers_env.h): file bodies and recording
// doubles of the journal, download context and targets.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/servers_env.h"
#include "varno/http/download_target.h"
#include "varno/http/journal.h"
#include "varno/index/configuration.h"
#include "varno/base/progress.h"

namespace httptest {

using fakes::FreePort;

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Deterministic bytes (all 256 values) for file bodies.
inline std::string PatternBytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xFF);
  }
  return out;
}

struct JournalEntry {
  int32_t code;
  std::string text1, text2;
};

class RecordingJournal : public VARNO::JournalInterface {
 public:
  void publishMessage(VARNO::UpdateResult code, const VARNO::NoCaseString& a, const VARNO::NoCaseString& b) override {
    std::lock_guard<std::mutex> lock(mutex_);
    entries.push_back({code, a.str(), b.str()});
  }
  bool has(int32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : entries)
      if (e.code == code) return true;
    return false;
  }
  std::vector<JournalEntry> entries;

 private:
  std::mutex mutex_;
};

// Download context: counts bytes, optionally cancels once `cancelAfter`
// bytes have gone by, and answers credential requests from a list.
class TestContext : public VARNO::DownloadProgress {
 public:
  bool isCancelled() override { return cancelNow.load() || (cancelAfter >= 0 && bytes.load() > cancelAfter); }
  void bytesTransferred(uint32_t n) override { bytes += n; }
  void bytesTransferred(uint32_t n, uint64_t) override { bytes += n; }
  bool requestProxyCredentials(const VARNO::NoCaseString& host, uint16_t port,
                               VARNO::Credentials& credentials) override {
    ++credentialRequests;
    askedHost = host.str();
    askedPort = port;
    if (supplied.empty()) return false;
    credentials = supplied.front();
    supplied.erase(supplied.begin());
    return true;
  }
  std::atomic<int64_t> bytes{0};
  int64_t cancelAfter = -1;
  std::atomic<bool> cancelNow{false};
  int credentialRequests = 0;
  std::string askedHost;
  uint16_t askedPort = 0;
  std::vector<VARNO::Credentials> supplied;
};

// A target that already holds `held` bytes and resumes after them.
class StringTarget : public VARNO::IDownloadTarget {
 public:
  explicit StringTarget(std::string held = std::string()) : data(std::move(held)), resume(data.size()) {}
  uint32_t resumeOffset() override { return static_cast<uint32_t>(resume); }
  uint32_t size() override { return static_cast<uint32_t>(data.size()); }
  [[nodiscard]] VARNO::UpdateResult write(const uint8_t* p, size_t n) override {
    data.append(reinterpret_cast<const char*>(p), n);
    return VARNO::kUpdOk;
  }
  std::string data;
  size_t resume;
};

inline VARNO::Credentials MakeCredentials(const std::string& user, const std::string& password) {
  return VARNO::Credentials(VARNO::NoCaseString(user),
                            VARNO::ProtectedPassword::fromPlainText(VARNO::NoCaseString(password), nullptr));
}

}  // namespace httptest
