// The real executable as the service ("vyl -d") while crowds of local
// processes of the GUI's user keep asking its D-Bus token service for tokens
// (tests/tools/bus_token.py): the GUI's client, the product's Connect with
// its own settings, still gets its token and gets in on its first attempt,
// and the service goes on serving the clients it has.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bus_token_process.h"
#include "client_scenarios.h"
#include "fakes/framework_services.h"
#include "fakes/temp_dir.h"
#include "platform_control.h"
#include "service_process.h"
#include "test_paths.h"

namespace service_tokens_test {
namespace {

using namespace client_testing;
using service_process::Read;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A crowd's figures since it started ("[ready] ASKED ISSUED REFUSED").
struct Crowd {
  long asked = -1, issued = -1, refused = -1;
};

Crowd Figures(const std::vector<std::string>& words) {
  Crowd crowd;
  const size_t at = !words.empty() && words[0] == "ready" ? 1 : 0;
  if (words.size() != at + 3) return crowd;
  crowd.asked = std::atol(words[at].c_str());
  crowd.issued = std::atol(words[at + 1].c_str());
  crowd.refused = std::atol(words[at + 2].c_str());
  return crowd;
}

// Whatever a sanitizer reported in the service's standard error.
std::string SanitizerReport(const std::string& errors) {
  const std::string text = Read(errors);
  for (const char* mark : {"runtime error", "AddressSanitizer", "LeakSanitizer"}) {
    const size_t at = text.find(mark);
    if (at != std::string::npos) return text.substr(at > 200 ? at - 200 : 0, 4000);
  }
  return "";
}

class ServiceTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_process::ClearServiceState());
    ASSERT_TRUE(service_process::InstallTestBases(dir_.path()));
    ASSERT_EQ(0, fakes::RunShell("mkdir -p " + sample_).status);
    std::ofstream(sample_ + "/clean.txt") << "a clean file\n";
    ASSERT_TRUE(service_process::Provision(sample_, "Daily"));
    fakes::Control("SetNetworkState", "offline");
  }

  // With the service up and a GUI connected, `crowd` (bus_token.py's
  // arguments) starts and has asked its first tokens; then 20 fresh GUI
  // clients connect one after another while it goes on. Each must get in on
  // its first attempt: the client asks for a token before each connect, so
  // its token requests count its attempts. The service then still answers
  // the GUI connected before, stops in order and reported nothing.
  void ExpectTheGuiGetsInPast(const std::vector<std::string>& crowdArgs) {
    constexpr int kTries = 20;
    const auto began = steady_clock::now();
    const std::string errors = dir_ / "service.err";
    service_process::Service service({"-d"}, errors);
    ASSERT_FALSE(service.Token().empty());
    ClientSession existing(gui_.get(), vyl_vovuru::ConnectionSettings{});
    ASSERT_TRUE(existing.Connect());

    std::vector<std::string> args = {"python3", BUS_TOKEN};
    args.insert(args.end(), crowdArgs.begin(), crowdArgs.end());
    BusTokenProcess crowd(args);
    const std::vector<std::string> ready = crowd.Line();
    ASSERT_FALSE(ready.empty());
    ASSERT_EQ("ready", ready[0]) << ::testing::PrintToString(ready);
    const Crowd atReady = Figures(ready);
    const Crowd before = Figures(crowd.Ask());

    int firstAttempts = 0;
    milliseconds slowest(0);
    std::vector<int> attempts;
    for (int i = 0; i < kTries; ++i) {
      auto requests = std::make_shared<std::atomic<int>>(0);
      vyl_vovuru::ConnectionSettings settings;
      settings.tokenClient = [requests] {
        // The product's token client; it keeps its bus connection, and so
        // its token, while the framework holds it.
        std::shared_ptr<zemsdk::IDBusClient> bus = zemsdk::CreateDBusClient();
        return std::make_unique<ScriptedTokenClient>([bus](int) { return bus->GetToken(); },
                                                     requests);
      };
      ClientSession gui(gui_.get(), std::move(settings));
      const auto start = steady_clock::now();
      const bool connected = gui.Connect();
      slowest =
          std::max(slowest, std::chrono::duration_cast<milliseconds>(steady_clock::now() - start));
      attempts.push_back(connected ? requests->load() : 0);
      if (connected && requests->load() == 1) ++firstAttempts;
    }
    const Crowd after = Figures(crowd.Ask());
    EXPECT_EQ(kTries, firstAttempts)
        << "attempts (0: not connected): " << ::testing::PrintToString(attempts);
    EXPECT_GT(after.asked, before.asked) << "the crowd went on asking";

    EXPECT_EQ(service::ISdkManager::SdkState::Idle, existing.sdk->GetState());
    existing.End();
    EXPECT_EQ(0, crowd.Close());
    EXPECT_TRUE(service.Terminate(milliseconds(30000)));
    EXPECT_EQ("", SanitizerReport(errors));
    std::printf(
        "GUI client in on its first attempt: %d of %d, slowest connect %lld ms; the crowd asked "
        "%ld tokens to start (%ld issued, %ld refused) and %ld while the GUI connected (%ld "
        "issued, %ld refused); %.1f s in all\n",
        firstAttempts, kTries, static_cast<long long>(slowest.count()), atReady.asked,
        atReady.issued, atReady.refused, after.asked - before.asked, after.issued - before.issued,
        after.refused - before.refused,
        std::chrono::duration<double>(steady_clock::now() - began).count());
  }

  fakes::TempDir dir_;
  const std::string sample_ = dir_ / "sample";
  fakes::FrameworkLocator gui_;  // the GUI's locator: notifications run on its pool
};

// 150 processes of the GUI's user, each on a bus connection of its own,
// keep 8 tokens fresh (one asked again every 0.6 s): more than the user's
// share of 1,024 holds.
TEST_F(ServiceTokens, TheGuiGetsInPastProcessesOfItsUserKeepingTokensFresh) {
  ExpectTheGuiGetsInPast({"--fresh", "150", "--tokens", "8", "--every", "0.6"});
}

// One process holds the bus connections of 130 children that took 8 tokens
// each and exited, and asks again on each every 0.6 s: the bus names only
// the children, so per-process bounds would not hold it.
TEST_F(ServiceTokens, TheGuiGetsInPastTheConnectionsOfExitedChildren) {
  ExpectTheGuiGetsInPast({"--orphans", "130", "--tokens", "8", "--every", "0.6"});
}

}  // namespace
}  // namespace service_tokens_test
