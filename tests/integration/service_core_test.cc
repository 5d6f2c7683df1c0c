// The service core at its fixed paths (inside scripts/isolated-run): the
// folder layout and the settings file, the provisioning file at its place,
// and the journal manager with the real journal, the heartbeat file in the
// data folder and the event log stand-in's file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "journal_test_support.h"
#include "service/core/app_config.h"
#include "service/core/journal_manager.h"
#include "service/core/paths.h"
#include "service/core/settings.h"
#include "service/core/time_stamp.h"

namespace service_core_test {
namespace {

using namespace service;
using journal_test::Decrypt;
using journal_test::Sqlite3Rows;

constexpr char kPassword[] = "dev-journal";

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

TEST(ServiceCoreFixedPaths, LayoutSettingsAndProvisioning) {
  SetServicePaths(kAppDataFolder, kSettingsFolder);
  EXPECT_EQ(0711u, ModeOf(kAppDataFolder));
  EXPECT_EQ(0700u, ModeOf(kSettingsFolder));
  EXPECT_EQ(std::string(kSettingsFolder) + "/vylst.dat", GetSettingsFilePath());

  const fakes::CommandResult signing = fakes::RunShell(
      "python3 " VYL_SOURCE_DIR
      "/tests/fixtures/sdk_config/make_signed_config.py --key " VYL_SOURCE_DIR
      "/tests/fixtures/publisher_development_keys/config_signing_development_private_key.pem"
      " --json '{\"vyl_scheduled_scan\": {\"period\": \"Weekly\"}, \"vyl_anon_ipc_access\": true}' "
      "--out " +
      std::string(kProvisioningFilePath));
  ASSERT_EQ(0, signing.status) << signing.output;
  const auto config = CreateAppConfig();
  ASSERT_TRUE(config->IsLoaded());
  const auto store = OpenSettingsStore();
  settings::ChangeSet changes;
  config->Apply(changes);
  changes.Commit(store);
  EXPECT_EQ(settings::Weekly,
            settings::GetInt(*store, settings::kScanSchedule, settings::kDefaultSchedule));
  EXPECT_TRUE(settings::GetBool(*store, settings::kAnonymousIpc, false));
  EXPECT_EQ(0600u, ModeOf(GetSettingsFilePath()));
}

// Opens the journal with the test's password (the SDK object uses the
// stored one) and offers it through the locator, as the SDK's locator does.
class JournalHost : public IJournalHost {
 public:
  explicit JournalHost(fakes::TestServiceLocator* locator) : locator_(locator) {}
  oxa::intrusive_ptr<oxa::IServiceLocator> GetServiceLocator() override { return locator_; }
  oxa::result_t OpenJournal(const zemsdk::journal::JournalParams& params) override {
    oxa::intrusive_ptr<oxa::IObjectFactory> factory;
    EXPECT_EQ(oxa::kOk, zemsdk::journal::MakeJournalFactory(locator_, factory.Ref()));
    oxa::intrusive_ptr<zemsdk::journal::IJournalConstruct> journal;
    EXPECT_EQ(oxa::kOk, factory->CreateInstance(locator_, zemsdk::journal::IJournalConstruct::kIid,
                                                journal.Ref()));
    zemsdk::journal::JournalParams withPassword = params;
    withPassword.password.assign(kPassword, sizeof(kPassword) - 1);
    const oxa::result_t result = journal->Construct(withPassword);
    EXPECT_EQ(oxa::kOk, locator_->RegisterService(locator_->NextServiceId(), journal.get()));
    return result;
  }

 private:
  fakes::TestServiceLocator* locator_;
};

// A run that stopped 2 hours ago: its stop is journalled one second after its
// last heartbeat, then this run's start; the platform log gets the four
// records; the heartbeat is fresh afterwards.
TEST(ServiceCoreFixedPaths, JournalManagerRecordsThePreviousRunsStop) {
  ASSERT_EQ(0, ::mkdir(kAppDataFolder, 0750));
  ASSERT_EQ(0, ::mkdir(kDataFolder, 0700));
  const std::string stampPath = std::string(kDataFolder) + "/.timestamp";
  const int32_t stale = static_cast<int32_t>(::time(nullptr)) - 7200;
  {
    std::ofstream out(stampPath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&stale), sizeof(stale));
  }
  const char* logFile = getenv("PLATFORM_EVENT_LOG_FILE");
  ASSERT_NE(nullptr, logFile);
  const time_t before = ::time(nullptr);
  {
    // The manager goes first, then the journal with the locator, which
    // writes what is queued.
    fakes::FrameworkLocator env;
    JournalHost host(env.locator());
    JournalManager manager;
    ASSERT_EQ(oxa::kOk, manager.Start(host, 0, kDataFolder));
  }
  const time_t after = ::time(nullptr);
  // The last heartbeat was written as the manager went.
  const fakes::CommandResult od = fakes::RunShell("od -An -td4 " + stampPath + "; date +%s");
  int64_t stamp = 0;
  int64_t now = 0;
  ASSERT_EQ(2, std::sscanf(od.output.c_str(), "%ld %ld", &stamp, &now)) << od.output;
  EXPECT_LE(std::labs(stamp - now), 1);
  EXPECT_EQ(0600u, ModeOf(stampPath));
  const std::string plain = Decrypt(std::string(kDataFolder) + "/journal.db", kPassword,
                                    std::string(getenv("VYL_ISOLATED_RUN")) + "/plain");
  const auto rows =
      Sqlite3Rows(plain, "SELECT type, start, initiator, isSuccess FROM events ORDER BY id");
  const std::string stop =
      std::to_string((static_cast<uint64_t>(stale) + 1) * 10000000ull + 116444736000000000ull);
  ASSERT_EQ(4u, rows.size());
  EXPECT_EQ("6|" + stop + "|0|1", rows[0]);
  EXPECT_EQ("7|" + stop + "|0|1", rows[1]);
  for (int i = 2; i < 4; ++i) {
    const uint64_t start = std::stoull(rows[i].substr(2));
    EXPECT_GE(start, static_cast<uint64_t>(before) * 10000000ull + 116444736000000000ull);
    EXPECT_LT(start, static_cast<uint64_t>(after + 1) * 10000000ull + 116444736000000000ull);
  }
  EXPECT_EQ('1', rows[2][0]);
  EXPECT_EQ('0', rows[3][0]);

  std::ifstream log(logFile);
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  EXPECT_EQ((std::vector<std::string>{"1 60 ", "2 55 ", "1 59 ", "1 54 "}), lines);
}

}  // namespace
}  // namespace service_core_test
