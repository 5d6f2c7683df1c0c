// The token service and client on a private session bus, with the fake
// account manager telling who calls.
#include "zemsdk/dbus/dbus_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "fake_token_service.h"
#include "platform_control.h"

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

// The token of a gdbus reply "('...',)".
std::string TokenOf(const fakes::CommandResult& reply) {
  const std::string& out = reply.output;
  if (reply.status != 0 || out.compare(0, 2, "('") != 0 || out.size() < 6) {
    ADD_FAILURE() << "no token in: " << out;
    return std::string();
  }
  return out.substr(2, out.size() - 6);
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

TEST_F(DBusService, AnonymousModeServesEveryCallerWithoutAskingTheAccountManager) {
  auto service = StartService(true);
  EXPECT_TRUE(service->IsAnonymous());
  Control("ClearCalls");
  const std::string first = TokenOf(GetTokenWithGdbus());
  const std::string second = TokenOf(GetTokenWithGdbus());
  for (const std::string& token : {first, second}) {
    ASSERT_EQ(token.size(), 16u) << token;
    EXPECT_EQ(token.find_first_not_of(kAlphabet), std::string::npos) << token;
  }
  EXPECT_NE(first, second);
  EXPECT_EQ(Control("Calls"), "(@as [],)\n");
  EXPECT_TRUE(service->ConsumeToken(first));
  EXPECT_FALSE(service->ConsumeToken(first));
  EXPECT_TRUE(service->ConsumeToken(second));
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
