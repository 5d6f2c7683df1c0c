// The token service and client on a private session bus, with the fake
// account manager telling who calls.
#include "zemsdk/dbus/dbus_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bus_token_process.h"
#include "fake_token_service.h"
#include "fakes/test_tree.h"
#include "platform_control.h"
#include "session_traffic.h"
#include "test_paths.h"

namespace zemsdk {
namespace {

using fakes::Control;
using fakes::RunShell;
using fakes::ShellOutput;

constexpr char kAlphabet[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!@#$%^&*()_+-=";

// The service owns its name once its main loop has reached it; the object is
// exported before the name is requested.
std::unique_ptr<IDBusService> StartService(bool anonymous) {
  std::unique_ptr<IDBusService> service = CreateDBusService(anonymous);
  EXPECT_EQ(RunShell("gdbus wait --session --timeout 30 com.quorvanta.vyl").status, 0);
  return service;
}

// Every case starts from the fakes' initial state, also when one process runs
// them all.
class DBusService : public testing::Test {
 protected:
  void SetUp() override { Control("Reset"); }
};

fakes::CommandResult GetTokenWithGdbus() {
  return RunShell(
      "gdbus call --session --dest com.quorvanta.vyl --object-path /com/quorvanta/vyl "
      "--method com.quorvanta.vyl.GetToken");
}

// tests/tools/bus_token.py with `args`: another executable on the bus.
std::vector<std::string> BusToken(std::vector<std::string> args) {
  args.insert(args.begin(), {"python3", BUS_TOKEN});
  return args;
}

TEST_F(DBusService, ExportsItsInterfaceAndRefusesOtherExecutables) {
  auto service = StartService(false);
  EXPECT_FALSE(service->IsAnonymous());
  const std::string introspection = ShellOutput(
      "gdbus introspect --session --dest com.quorvanta.vyl --object-path /com/quorvanta/vyl");
  EXPECT_NE(introspection.find("interface com.quorvanta.vyl {"), std::string::npos)
      << introspection;
  EXPECT_NE(introspection.find("GetToken(out s response);"), std::string::npos) << introspection;

  const std::string gdbus = ShellOutput("readlink -f \"$(command -v gdbus)\" | tr -d '\\n'");
  const fakes::CommandResult refused = GetTokenWithGdbus();
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.output.find("org.freedesktop.DBus.Error.AccessDenied: access denied for " +
                                gdbus + "\n"),
            std::string::npos)
      << refused.output;
}

TEST_F(DBusService, TheProductsOwnExecutableGetsOneTimeTokens) {
  auto service = StartService(false);
  Control("ClearCalls");
  auto client = CreateDBusClient();
  const std::string first = client->GetToken();
  const std::string second = client->GetToken();
  EXPECT_EQ(first.size(), 16u);
  EXPECT_NE(first, second);
  EXPECT_NE(Control("Calls").find("am IdentifyByBusName"), std::string::npos);
  EXPECT_TRUE(service->ConsumeToken(second));
  EXPECT_TRUE(service->ConsumeToken(first));
  EXPECT_FALSE(service->ConsumeToken(first));
  EXPECT_FALSE(service->ConsumeToken(second));
}

// The account manager names the caller's path, and a path can be faked: in
// a mount namespace of its own a process covers this executable's folder
// with a tmpfs and runs python there under this executable's name. The
// account manager then names this executable, yet the caller runs another
// file and gets no token.
TEST_F(DBusService, AnotherProgramUnderTheServicesPathGetsNoToken) {
  auto service = StartService(false);
  const std::string self = ShellOutput("readlink /proc/" + std::to_string(getpid()) +
                                       "/exe | tr -d '\\n'");
  const std::string folder = self.substr(0, self.rfind('/'));
  const std::string script = "mount -t tmpfs -o mode=0755 none " + fakes::ShellQuote(folder) +
                             " && cp /usr/bin/python3 " + fakes::ShellQuote(self) +
                             " && PYTHONHOME=/usr exec " + fakes::ShellQuote(self) + " " +
                             BUS_TOKEN + " --tokens 1";
  Control("ClearCalls");
  BusTokenProcess impostor({"unshare", "--mount", "--propagation", "private", "sh", "-c", script});
  const std::vector<std::string> line = impostor.Line();
  ASSERT_EQ(2u, line.size()) << ::testing::PrintToString(line);
  EXPECT_EQ("?org.freedesktop.DBus.Error.AccessDenied", line[1]);
  EXPECT_NE(Control("Calls").find("am IdentifyByBusName"), std::string::npos);
  EXPECT_EQ(0, impostor.Close());
  // This process, running the file itself, is still served.
  EXPECT_EQ(16u, CreateDBusClient()->GetToken().size());
}

TEST_F(DBusService, AnonymousModeServesEveryCallerWithoutAskingTheAccountManager) {
  auto service = StartService(true);
  EXPECT_TRUE(service->IsAnonymous());
  Control("ClearCalls");
  // Its connection stays open while the tokens are used.
  BusTokenProcess caller(BusToken({"--tokens", "2"}));
  const std::vector<std::string> line = caller.Line();
  ASSERT_EQ(3u, line.size());
  const std::string first = line[1];
  const std::string second = line[2];
  for (const std::string& token : {first, second}) {
    ASSERT_EQ(token.size(), 16u) << token;
    EXPECT_EQ(token.find_first_not_of(kAlphabet), std::string::npos) << token;
  }
  EXPECT_NE(first, second);
  EXPECT_EQ(Control("Calls"), "(@as [],)\n");
  EXPECT_TRUE(service->ConsumeToken(first));
  EXPECT_FALSE(service->ConsumeToken(first));
  EXPECT_TRUE(service->ConsumeToken(second));
  EXPECT_EQ(0, caller.Close());
}

TEST_F(DBusService, WithoutTheAccountManagerNoTokenIsGiven) {
  Control("SetPresent", "am false");
  auto service = StartService(false);
  const fakes::CommandResult reply = GetTokenWithGdbus();
  EXPECT_NE(reply.status, 0);
  EXPECT_NE(reply.output.find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos)
      << reply.output;
  auto client = CreateDBusClient();
  EXPECT_THROW(client->GetToken(), std::runtime_error);
  Control("SetPresent", "am true");
  // The account manager is found again once it is back.
  EXPECT_EQ(client->GetToken().size(), 16u);
}

// Whether `name` has an owner on the session bus now.
bool HasOwner(const std::string& name) {
  const fakes::CommandResult r =
      fakes::BusCall("session", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                     "org.freedesktop.DBus.NameHasOwner", "'" + name + "'");
  return r.output != "(false,)\n";
}

// Waits until `name` has left the bus, then has the service answer a request
// of this process: the bus tells the service of the departure before it
// passes on the request, so once that is answered the service has seen it.
std::string TokenAfterTheDepartureOf(const std::string& name) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (HasOwner(name) && std::chrono::steady_clock::now() < end) {
  }
  EXPECT_FALSE(HasOwner(name));
  return CreateDBusClient()->GetToken();
}

// Reads `connections` lines of bus_token.py asked for 8 tokens a connection:
// the tokens given; `last` is the last connection's name.
std::vector<std::string> FloodTokens(BusTokenProcess& flood, int connections, std::string& last) {
  std::vector<std::string> tokens;
  for (int i = 0; i < connections; ++i) {
    const std::vector<std::string> line = flood.Line();
    EXPECT_EQ(9u, line.size()) << i;
    if (line.empty()) break;
    last = line[0];
    for (size_t k = 1; k < line.size(); ++k) {
      // A process's own oldest tokens give way; it is never refused.
      EXPECT_NE('?', line[k][0]) << line[k];
      tokens.push_back(line[k]);
    }
  }
  return tokens;
}

// One process asking 8 tokens on each of many bus connections holds no more
// than its own few, whether it keeps the connections open or opens them one
// after another (the bus lets one user hold only some hundreds at a time):
// the GUI's client still gets its token.
TEST_F(DBusService, OneProcessOnManyBusNamesCannotKeepOthersFromTokens) {
  auto service = StartService(true);
  std::string last;
  {
    BusTokenProcess held(BusToken({"--connections", "200", "--tokens", "8"}));
    const std::vector<std::string> tokens = FloodTokens(held, 200, last);
    ASSERT_EQ(1600u, tokens.size());
    int accepted = 0;
    for (const std::string& token : tokens) accepted += service->ConsumeToken(token) ? 1 : 0;
    EXPECT_EQ(8, accepted);
    EXPECT_EQ(0, held.Close());
  }
  // More connections than a store bounded per bus name (4,096 in all, 8 a
  // name) could hold the tokens of.
  BusTokenProcess flood(BusToken({"--connections", "520", "--tokens", "8", "--close"}));
  const std::vector<std::string> tokens = FloodTokens(flood, 520, last);
  EXPECT_EQ(0, flood.Close());
  std::string mine;
  EXPECT_NO_THROW(mine = TokenAfterTheDepartureOf(last));
  // Every connection has left: none of its tokens is good.
  int accepted = 0;
  for (const std::string& token : tokens) accepted += service->ConsumeToken(token) ? 1 : 0;
  EXPECT_EQ(0, accepted);
  EXPECT_TRUE(service->ConsumeToken(mine));
}

TEST_F(DBusService, TokensOfANameThatLeftTheBusAreGone) {
  auto service = StartService(true);
  BusTokenProcess stays(BusToken({"--tokens", "1"}));
  const std::vector<std::string> kept = stays.Line();
  BusTokenProcess left(BusToken({"--tokens", "2", "--close"}));
  const std::vector<std::string> gone = left.Line();
  ASSERT_EQ(2u, kept.size());
  ASSERT_EQ(3u, gone.size());
  EXPECT_EQ(0, left.Close());
  const std::string mine = TokenAfterTheDepartureOf(gone[0]);
  EXPECT_FALSE(service->ConsumeToken(gone[1]));
  EXPECT_FALSE(service->ConsumeToken(gone[2]));
  EXPECT_TRUE(service->ConsumeToken(kept[1]));
  EXPECT_TRUE(service->ConsumeToken(mine));
  EXPECT_EQ(0, stays.Close());
}

// Asks `crowd` for its figures ("ASKED ISSUED REFUSED") until it has asked
// at least `asked` tokens.
std::vector<std::string> FiguresOnceAsked(BusTokenProcess& crowd, long asked) {
  std::vector<std::string> figures;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  do {
    figures = crowd.Ask();
    if (figures.size() == 3 && std::atol(figures[0].c_str()) >= asked) return figures;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  ADD_FAILURE() << "the crowd asked no " << asked
                << " tokens: " << ::testing::PrintToString(figures);
  return figures;
}

// This process runs the service's executable, as the product's GUI does:
// its 8 tokens stay good while 140 processes of its user, more than the
// user's share holds, keep asking; none of theirs takes its room.
TEST_F(DBusService, TheProductsExecutableHasRoomOthersCannotTake) {
  auto service = StartService(true);
  BusTokenProcess crowd(BusToken({"--fresh", "140", "--tokens", "8", "--every", "0.3"}));
  const std::vector<std::string> ready = crowd.Line();
  ASSERT_EQ(4u, ready.size());
  ASSERT_EQ("1120", ready[1]);
  auto client = CreateDBusClient();
  std::vector<std::string> mine;
  for (int i = 0; i < 8; ++i) EXPECT_NO_THROW(mine.push_back(client->GetToken())) << i;
  // As many again: each of them asks 8 more on average.
  FiguresOnceAsked(crowd, 2 * 1120);
  for (const std::string& token : mine) EXPECT_TRUE(service->ConsumeToken(token)) << token;
  EXPECT_EQ(0, crowd.Close());
}

// Two children take tokens, hand their bus connections to their parent and
// exit: asked on those connections, the service gives no more, since who
// holds them cannot be told.
TEST_F(DBusService, AConnectionWhoseProcessEndedGetsNoToken) {
  auto service = StartService(true);
  BusTokenProcess orphans(BusToken({"--orphans", "2", "--tokens", "2", "--every", "0.05"}));
  EXPECT_EQ(orphans.Line(), (std::vector<std::string>{"ready", "4", "4", "0"}));
  const std::vector<std::string> figures = FiguresOnceAsked(orphans, 10);
  ASSERT_EQ(3u, figures.size());
  EXPECT_EQ("4", figures[1]) << "only the children's own";
  EXPECT_EQ(std::atol(figures[0].c_str()) - 4, std::atol(figures[2].c_str()));
  EXPECT_EQ(0, orphans.Close());
}

TEST(DBusClient, UsesTheFirst16CharactersAndRefusesShorterReplies) {
  struct Case {
    std::string reply, token;
  };
  const Case cases[] = {
      {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOP"},
      {"0123456789abcdef", "0123456789abcdef"},
      {"0123456789abcde", ""},
      {"", ""},
  };
  auto client = CreateDBusClient();
  for (const Case& c : cases) {
    fakes::FakeTokenService service(c.reply);
    if (c.token.empty()) {
      try {
        client->GetToken();
        ADD_FAILURE() << "no error for " << c.reply;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "vyl d-bus service request failed");
      }
    } else {
      EXPECT_EQ(client->GetToken(), c.token);
    }
  }
  // Nobody owns the name now.
  EXPECT_THROW(client->GetToken(), std::runtime_error);
}

// A token costs one call and its answer on the bus, also when nobody owns the
// name: no proxy set up around it, no request to start the service.
TEST(DBusClient, ATokenIsOneCallAndItsAnswer) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  // The monitor's filter runs on GDBus's worker thread, handed its data
  // through GLib's own (uninstrumented) locks: every access would look like a
  // race. It counts messages; the AddressSanitizer build runs it.
  GTEST_SKIP() << "counts bus messages; runs in the AddressSanitizer build";
#endif
#endif
  const std::vector<std::string> each = {"call GetToken", "return"};
  fakes::SessionTraffic traffic;  // the connection the client will share
  auto client = CreateDBusClient();
  {
    fakes::FakeTokenService service("0123456789abcdef");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client->GetToken(), "0123456789abcdef");
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), each.begin(), each.end());
  EXPECT_EQ(expected, traffic.Take(std::chrono::seconds(30)));
  EXPECT_THROW(client->GetToken(), std::runtime_error);
  EXPECT_EQ((std::vector<std::string>{"call GetToken",
                                      "error org.freedesktop.DBus.Error.NameHasNoOwner"}),
            traffic.Take(std::chrono::seconds(30)));
}

TEST(DBusClientDeathTest, WithoutASessionBusTheConnectFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session_bus", 1);
        try {
          CreateDBusClient()->GetToken();
        } catch (const std::runtime_error& e) {
          std::fprintf(stderr, "%s\n", e.what());
          std::exit(0);
        }
        std::exit(1);
      },
      testing::ExitedWithCode(0), "vyl d-bus service connect failed");
}

}  // namespace
}  // namespace zemsdk
