// Round trips over the real server and client frameworks in one process: a
// server host thread, the client's receive thread and the calling thread.
//
//   bench_sdk_ipc sizes          frame sizes (header included) of the runs below
//   bench_sdk_ipc inline N       N calls of a method run on the poll thread
//   bench_sdk_ipc pool N         N calls of a method run on the thread pool
//   bench_sdk_ipc echo N         N echoes of the largest frame the wire takes
//
// Each run prints one line "<name> count=N seconds=S" after a short warm-up;
// run_bench.sh sets the figures beside the bare socket floors.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/framework_services.h"
#include "fakes/temp_dir.h"
#include "ipc_test_support.h"
#include "wire.h"

namespace zemsdk {
namespace ipc {
namespace {

using namespace testing_support;

std::unique_ptr<IObjectArray> Sum(const IObjectArray& a) {
  return MakeObjectArray(a.GetInt32(1) + a.GetInt32(2));
}

std::unique_ptr<IObjectArray> Echo(const IObjectArray& a) {
  auto result = CreateObjectArray();
  result->AddBytes(a.GetBytes(1));
  return result;
}

// A bytes element that fills the payload up to the wire's limit.
size_t LargestBytes() {
  auto probe = MakeObjectArray(int32_t(2));
  probe->AddBytes(std::vector<uint8_t>());
  const size_t empty = BuildFrame(Header{}, {}, probe.get(), nullptr).size() - kHeaderSize;
  return kMaxPayload - empty;
}

std::unique_ptr<IObjectArray> SmallArgs(int32_t method) {
  auto args = MakeObjectArray(method);
  args->AddInt32(40);
  args->AddInt32(2);
  return args;
}

std::unique_ptr<IObjectArray> EchoArgs(const std::vector<uint8_t>& bytes) {
  auto args = MakeObjectArray(int32_t(2));
  args->AddBytes(bytes);
  return args;
}

int PrintSizes() {
  const auto small = SmallArgs(0);
  const auto small_reply = MakeObjectArray(int32_t(42));
  const std::vector<uint8_t> bytes(LargestBytes());
  const auto large = EchoArgs(bytes);
  auto large_reply = CreateObjectArray();
  large_reply->AddBytes(bytes);
  auto size = [](const IObjectArray& a) { return BuildFrame(Header{}, {}, &a, nullptr).size(); };
  std::printf("small %zu %zu\nlarge %zu %zu\n", size(*small), size(*small_reply), size(*large),
              size(*large_reply));
  return 0;
}

int Run(const std::string& what, int count) {
  fakes::TempDir dir;
  fakes::FrameworkLocator locator;
  const std::string path = dir / "s";
  const std::map<int32_t, MethodEntry> methods{
      {0, {Sum, "ii", kInline}}, {1, {Sum, "ii", 0}}, {2, {Echo, "a", kInline}}};
  std::vector<std::unique_ptr<IDispatcherFactory>> factories;
  factories.push_back(std::make_unique<LambdaFactory>(
      "Bench", [&] { return std::make_unique<TableDispatcher>(locator.get(), methods); }));
  ServerHost host(path, std::move(factories));
  auto client =
      CreateIpcClientFramework(path, std::make_unique<FakeTokenClient>(host.tokens->Issue()));
  int status = 1;
  std::thread receiver;
  if (client->Connect()) {
    receiver = std::thread([&] { client->Run(); });
    auto root = client->BindRoot("Bench");
    const bool echo = what == "echo";
    const int32_t method = what == "inline" ? 0 : 1;
    const std::vector<uint8_t> bytes(echo ? LargestBytes() : 0, 0x5a);
    auto once = [&] {
      auto result = root->Call(echo ? EchoArgs(bytes) : SmallArgs(method));
      return result &&
             (echo ? result->GetBytes(0).size() == bytes.size() : result->GetInt32(0) == 42);
    };
    bool ok = root != nullptr;
    for (int k = 0; ok && k < (echo ? 3 : 200); ++k) ok = once();
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; ok && k < count; ++k) ok = once();
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    if (ok) {
      std::printf("%s count=%d seconds=%.6f\n", what.c_str(), count, seconds.count());
      status = 0;
    } else {
      std::fprintf(stderr, "%s: a call failed\n", what.c_str());
    }
  } else {
    std::fprintf(stderr, "could not connect to %s\n", path.c_str());
  }
  client->Stop();
  if (receiver.joinable()) receiver.join();
  host.Shutdown();
  return status;
}

}  // namespace
}  // namespace ipc
}  // namespace zemsdk

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "sizes") return zemsdk::ipc::PrintSizes();
  if ((what == "inline" || what == "pool" || what == "echo") && argc > 2) {
    const int count = std::atoi(argv[2]);
    if (count > 0) return zemsdk::ipc::Run(what, count);
  }
  std::fprintf(stderr, "usage: %s sizes | inline N | pool N | echo N\n", argv[0]);
  return 2;
}
