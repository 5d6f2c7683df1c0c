// The service's end of the socket seen by the independent raw client
// (tests/tools/ipc_raw.py, another process): handshake, binding, every call
// mode, control messages, whole and byte-at-a-time sessions, and dropped
// connections that leave the service serving.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>

#include "fakes/framework_services.h"
#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "fakes/test_tree.h"
#include "ipc_test_support.h"
#include "test_paths.h"

namespace zemsdk {
namespace ipc {
namespace {

using namespace testing_support;

// Everything after the method index, copied through the wire format (the
// raw client passes no objects).
std::unique_ptr<IObjectArray> EchoRest(const IObjectArray& args) {
  std::vector<uint8_t> bytes(args.GetSerializedSize());
  args.Serialize(nullptr, bytes.data());
  return ObjectArrayImpl::Deserialize(nullptr, bytes.data() + 12, uint32_t(bytes.size() - 12));
}

// The "Echo" root ipc_raw.py expects; counters per bound instance.
std::unique_ptr<IDispatcher> MakeEcho(oxa::IServiceLocator* locator) {
  auto runs = std::make_shared<std::pair<std::atomic<int>, std::atomic<int>>>();
  std::map<int32_t, MethodEntry> table;
  table[0] = {EchoRest, "", kInline};
  table[1] = {[runs](const IObjectArray&) {
                ++runs->first;
                return MakeObjectArray(int32_t(101));
              },
              "", kCallOnly | kInline};
  table[2] = {[runs](const IObjectArray&) -> std::unique_ptr<IObjectArray> {
                ++runs->second;
                return nullptr;
              },
              "", kPostOnly | kInline};
  table[3] = {[runs](const IObjectArray&) {
                auto result = MakeObjectArray(int32_t(runs->first.load()));
                result->AddInt32(runs->second.load());
                return result;
              },
              "", kInline};
  table[4] = {[](const IObjectArray&) { return MakeObjectArray(int32_t(5)); }, "",
              kNoResult | kInline};
  table[5] = {EchoRest, "", 0};
  table[6] = {[](const IObjectArray&) -> std::unique_ptr<IObjectArray> {
                ADD_FAILURE() << "a method flagged call-only and post-only ran";
                return nullptr;
              },
              "", kCallOnly | kPostOnly | kInline};
  return std::make_unique<TableDispatcher>(locator, std::move(table));
}

TEST(IpcRawClient, SessionsAsTheWireFormatSays) {
  fakes::TempDir dir;
  fakes::FrameworkLocator locator;
  const std::string path = dir / "vyl.socket";
  std::vector<std::unique_ptr<IDispatcherFactory>> factories;
  oxa::IServiceLocator* l = locator.get();
  factories.push_back(std::make_unique<LambdaFactory>("Echo", [l] { return MakeEcho(l); }));
  const mode_t old = ::umask(077);
  ServerHost host(path, std::move(factories));
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  std::string command = std::string("python3 ") + VYL_IPC_RAW + " session " + path;
  for (int k = 0; k < 5; ++k) command += " " + fakes::ShellQuote(host.tokens->Issue());
  const fakes::CommandResult session = fakes::RunShell(command);
  EXPECT_EQ(session.status, 0) << session.output;

  const fakes::CommandResult refused = fakes::RunShell(std::string("python3 ") + VYL_IPC_RAW +
                                                       " refused " + path + " 0123456789abcdef");
  EXPECT_EQ(refused.status, 0) << refused.output;
}

}  // namespace
}  // namespace ipc
}  // namespace zemsdk
