// The loop is one per process: each case runs in a process of its own (CTest
// runs every case separately; the exit case forks a fresh one).
#include "zemsdk/dbus/main_loop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/exec_wrapper.h"
#include "fakes/temp_dir.h"

namespace zemsdk {
namespace {

// Records who was called, in which order and on which thread.
struct Calls {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<int, std::thread::id>> calls;

  bool WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return calls.size() >= count; });
  }
};

class Listener : public GlobalDefaultMainLoop::IDBusListener {
 public:
  Listener(Calls& calls, int id) : calls_(calls), id_(id) {}
  void OnMainLoopStarted() override {
    std::lock_guard<std::mutex> lock(calls_.mutex);
    calls_.calls.emplace_back(id_, std::this_thread::get_id());
    calls_.changed.notify_all();
  }

 private:
  Calls& calls_;
  int id_;
};

// A "system bus" that accepts the connection and never answers: the loop
// thread waits in its connect until the test hangs up.
class SilentBus {
 public:
  explicit SilentBus(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener_, 4) != 0) {
      ADD_FAILURE() << "cannot listen on " << path;
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
  }
  ~SilentBus() { HangUp(); }

  bool WaitForClient() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return false;
    client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return client_ >= 0;
  }

  void HangUp() {
    if (client_ >= 0) close(client_);
    if (listener_ >= 0) close(listener_);
    client_ = listener_ = -1;
  }

 private:
  int listener_ = -1;
  int client_ = -1;
};

TEST(GlobalDefaultMainLoop, ListenersWaitForTheLoopAndRunInOrderWithoutASystemBus) {
  fakes::TempDir dir;
  SilentBus bus(dir.path() + "/system_bus");
  Calls calls;
  Listener first(calls, 1), second(calls, 2), third(calls, 3), late(calls, 4);

  GlobalDefaultMainLoop::AddListener(&first);
  ASSERT_TRUE(bus.WaitForClient());
  // The loop thread is connecting: nothing has started yet.
  EXPECT_FALSE(GlobalDefaultMainLoop::IsStarted());
  GlobalDefaultMainLoop::AddListener(&second);
  GlobalDefaultMainLoop::AddListener(&third);
  EXPECT_TRUE(calls.calls.empty());

  bus.HangUp();
  ASSERT_TRUE(calls.WaitFor(3));
  EXPECT_TRUE(GlobalDefaultMainLoop::IsStarted());
  EXPECT_FALSE(GlobalDefaultMainLoop::HasSystemBus());
  const std::thread::id loop_thread = calls.calls[0].second;
  EXPECT_NE(loop_thread, std::this_thread::get_id());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls.calls[i].first, i + 1);
    EXPECT_EQ(calls.calls[i].second, loop_thread);
  }

  // Once the loop runs, a new listener is called at once, on its own thread.
  GlobalDefaultMainLoop::AddListener(&late);
  ASSERT_EQ(calls.calls.size(), 4u);
  EXPECT_EQ(calls.calls[3].second, std::this_thread::get_id());

  // Tasks run on the loop thread, also when one asks for another from there.
  std::thread::id outer, inner;
  GlobalDefaultMainLoop::Invoke([&] {
    outer = std::this_thread::get_id();
    GlobalDefaultMainLoop::Invoke([&] { inner = std::this_thread::get_id(); });
  });
  EXPECT_EQ(outer, loop_thread);
  EXPECT_EQ(inner, loop_thread);
}

TEST(GlobalDefaultMainLoopDeathTest, ProcessExitEndsTheLoopThreadPromptly) {
  fakes::UseThreadsafeDeathTests();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus", 1);
        GlobalDefaultMainLoop::AddListener(nullptr);
        GlobalDefaultMainLoop::Invoke([] {});  // returns once the loop runs tasks
        std::exit(GlobalDefaultMainLoop::HasSystemBus() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "cannot connect to the D-Bus system bus");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace zemsdk
