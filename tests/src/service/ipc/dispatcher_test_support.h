// Shared pieces of the served objects' tests: running one command of a
// table directly, and a client's observer object that records what is
// posted to it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc_test_support.h"
#include "zemsdk/ipc/dispatcher.h"

namespace service_testing {

using zemsdk::ipc::IObject;
using zemsdk::ipc::IObjectArray;
using Fill = std::function<void(IObjectArray&)>;

// Runs command `index` with the elements `fill` appends after the index;
// "none" when the handler returned no array, else the raw client's rendering.
inline std::string RunCommand(const zemsdk::ipc::IDispatcher& dispatcher, int32_t index,
                              const Fill& fill = {}) {
  const zemsdk::ipc::MethodEntry* entry = dispatcher.GetEntry(index);
  if (entry == nullptr) return "no entry";
  auto args = zemsdk::ipc::MakeObjectArray(index);
  if (fill) fill(*args);
  std::unique_ptr<IObjectArray> reply = entry->handler(*args);
  return reply ? zemsdk::ipc::testing_support::Render(*reply) : "none";
}

// Records every array posted to it as the raw client renders it. `log` is
// shared so that a test can read it after the handle was destroyed.
class RecordingObject final : public IObject {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<std::string> posts;
    int destroyed = 0;
    std::vector<std::string> Posts() {
      std::lock_guard<std::mutex> lock(mutex);
      return posts;
    }
  };
  explicit RecordingObject(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  ~RecordingObject() override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    ++log_->destroyed;
  }
  std::unique_ptr<IObjectArray> Call(std::unique_ptr<IObjectArray>) override { return nullptr; }
  std::unique_ptr<IObjectArray> CallChecked(std::unique_ptr<IObjectArray>) override {
    return nullptr;
  }
  bool Post(std::unique_ptr<IObjectArray> args) override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->posts.push_back(zemsdk::ipc::testing_support::Render(*args));
    return true;
  }

 private:
  std::shared_ptr<Log> log_;
};

// Rendering helpers matching the raw client's: "S:" + hex of the text.
inline std::string S(const std::string& text) {
  return "S:" + zemsdk::ipc::testing_support::Hex(text);
}

}  // namespace service_testing
