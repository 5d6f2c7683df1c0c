// The GUI models' ports over a connected client: each port operation is the
// app-state command of its name on the service, and the journal answers
// become the models' Qt signals.
#include "vyl_vovuru/app_state_ports_adapter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QSignalSpy>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "service/core/settings.h"
#include "service/core/update_source.h"
#include "service_under_test.h"
#include "settings_controller.h"

namespace {

using namespace client_testing;

TEST(AppStatePortsAdapter, PortsReachTheService) {
  ServiceUnderTest service;
  service.Start();
  fakes::FrameworkLocator gui;
  auto client = vyl_vovuru::CreateServiceClient(gui.get(), service.ClientSettings());
  ASSERT_TRUE(client->Connect());
  gui::AppStatePorts ports;
  vyl_vovuru::FillAppStatePorts(client->GetAppStateManager(), ports);
  gui::InstallAppStatePorts(ports);

  gui::PasswordStore().SetPassword("digest");
  EXPECT_EQ("digest", client->GetAppStateManager()->GetPasswordHash());
  gui::PasswordStore().SetBruteForceProtectionStartDate(uint64_t{1} << 42);
  gui::PasswordStore().SetBruteForceMonotonic(int64_t{3} << 35);
  gui::PasswordStore().SetPasswordValidationFailedAttempts(2);
  EXPECT_EQ(uint64_t{1} << 42, gui::PasswordStore().GetBruteForceProtectionStartDate());
  EXPECT_EQ(uint64_t{3} << 35, gui::PasswordStore().GetBruteForceMonotonic());
  EXPECT_EQ(2, gui::PasswordStore().GetPasswordValidationFailedAttempts());
  gui::PasswordStore().ResetBruteForceProtection();
  EXPECT_EQ(0, gui::PasswordStore().GetPasswordValidationFailedAttempts());
  gui::PasswordStore().SetAdminRightsGranted(true);
  EXPECT_TRUE(client->GetAppStateManager()->GetAdminRightsGranted());
  EXPECT_FALSE(gui::IssueQueries().IsFirstScanCompleted());
  EXPECT_TRUE(gui::IssueQueries().AreBasesTooOld());
  EXPECT_FALSE(gui::IssueQueries().AreBasesCorrupted());
  EXPECT_FALSE(gui::IssueQueries().IsLastScanDelayed());
  gui::JournalRequests().FetchJournalEvents(4, 25);
  gui::JournalRequests().RequestJournalRowsCount();
  EXPECT_TRUE(service.Manager().WaitFor("FetchJournalEvents 4 25"));
  EXPECT_TRUE(service.Manager().WaitFor("RequestJournalRowsCount"));

  gui::ISettingsCommands& settings = gui::SettingsCommands();
  settings.SetUpdateSource("mirror.example", "http://mirror.example");
  EXPECT_EQ(std::make_pair(std::string("mirror.example"), std::string("http://mirror.example/")),
            settings.GetUpdateSource());
  settings.SetUpdateSourceRadioUiIndex(1);
  EXPECT_EQ(1, settings.GetUpdateSourceRadioUiIndex());
  settings.SetSelectedScheduledScanUiIndex(2);
  EXPECT_EQ(2, settings.GetSelectedScheduledScanUiIndex());
  settings.SetSelectedScheduledUpdateUiIndex(3);
  EXPECT_EQ(3, settings.GetSelectedScheduledUpdateUiIndex());
  // The two schedules are kept apart by their action.
  settings.SetScheduleDayOfWeek(0, 4);
  settings.SetScheduleDayOfWeek(1, 5);
  EXPECT_EQ(4, settings.GetScheduleDayOfWeek(0));
  EXPECT_EQ(5, settings.GetScheduleDayOfWeek(1));
  settings.SetScheduleDayOfMonth(1, 17);
  EXPECT_EQ(17, settings.GetScheduleDayOfMonth(1));
  settings.SetScheduleTime(0, 10 * 256 + 30);
  EXPECT_EQ(10 * 256 + 30, settings.GetScheduleTime(0));
  settings.SetScheduledScanBatteryLevel(30);
  EXPECT_EQ(30, settings.GetScheduledScanBatteryLevel());
  settings.SetScheduledScanWhenCharging(true);
  EXPECT_TRUE(settings.GetScheduledScanWhenCharging());

  gui::IWizardCommands& wizard = gui::WizardCommands();
  EXPECT_TRUE(wizard.IsPasswordSet());  // the digest set above
  wizard.SetEulaAccepted();
  EXPECT_TRUE(wizard.IsEulaAccepted());
  wizard.SetWizardCompleted();
  EXPECT_TRUE(wizard.IsWizardCompleted());
  gui::InstallAppStatePorts({});
}

// The settings page's check and the service's normalisation together, over
// the real dispatcher and settings store: the page accepts exactly what the
// service stores, "Saved:" shows the stored address, and that is the address
// the next update takes (the service normalises it once more at the start,
// and gets it back unchanged). What the page refuses, the service refuses
// too: sent anyway, it changes nothing.
TEST(AppStatePortsAdapter, PageCheckAndServiceNormalisationAgree) {
  ServiceUnderTest service;
  service.Start();
  fakes::FrameworkLocator gui;
  auto client = vyl_vovuru::CreateServiceClient(gui.get(), service.ClientSettings());
  ASSERT_TRUE(client->Connect());
  gui::AppStatePorts ports;
  vyl_vovuru::FillAppStatePorts(client->GetAppStateManager(), ports);
  gui::InstallAppStatePorts(ports);
  const std::shared_ptr<hux::Preferences> store = service::OpenSettingsStore();
  struct Case {
    const char* typed;
    const char* saved;  // "" when the page refuses it
  };
  const Case cases[] = {
      {"http://exa mple.org/", ""},
      {"exa mple.org", ""},
      {"http://exa\tmple.org/", ""},
      {"http://exa%20mple.org/", ""},
      {"http://example.org:99999/", ""},
      {"http://example.org/bases/?x", ""},
      {"http://example.org/a b/", ""},
      {"file:///var/lib/bases", ""},
      {"/var/lib/bases", ""},
      {"http://", ""},
      {"   ", ""},
      {"http://updates.example.org/bases/", "http://updates.example.org/bases/"},
      {"  updates.example.org/bases  ", "http://updates.example.org/bases/"},
      {"HTTPS://Mirror.Example.ORG", "https://mirror.example.org/"},
      {"ftp://user@mirror.example.org:2121/pub", "ftp://user@mirror.example.org:2121/pub/"},
      {"http://[::1]:8080/u", "http://[::1]:8080/u/"},
      {"127.0.0.1:8080/u", "http://127.0.0.1:8080/u/"},
      // Pasted white space of any kind is refused, as a plain space is; the
      // path's other non-ASCII goes as the UTF-8 escapes that are sent.
      {"http://example.org/a\u00a0b/", ""},
      {"http://example.org/a\u2028b/", ""},
      {"http://example.org/a\nb/", ""},
      {"http://b\u00fccher.example/", ""},
      {"http://example.org:8080/\u00fc/", "http://example.org:8080/%C3%BC/"},
      {"https://example.org:8443/\u00fc", "https://example.org:8443/%C3%BC/"},
      // The password is stored: the updater needs it.
      {"http://user:pw@example.org/auth", "http://user:pw@example.org/auth/"},
      // User information is accepted only as it will be sent.
      {"http://u:p%0a@example.org/auth/", ""},
      {"http://a@b@example.org/auth/", ""},
      {"http://us%3Aer:pw@example.org/auth/", ""},
      {"http://\u00fcser:pw@example.org/auth/", ""},
      {"http://example.org/auth/?v=2", ""},
      {"http://example.org/auth/#v2", ""},
      {"http://user:p%3Aw%40d@example.org/auth", "http://user:p%3Aw%40d@example.org/auth/"},
      {"http://u:p%FF@example.org/auth/", ""},
      {"http://u:p%E4@example.org/auth/", ""},
      {"http://u:p%C3%A4@example.org/auth/", "http://u:p%C3%A4@example.org/auth/"},
      {"http://u:p#w@example.org/auth/", ""},
      {"http://u:p/w@example.org/auth/", ""},
      {"http://u:p%23%2Fw@example.org/auth", "http://u:p%23%2Fw@example.org/auth/"},
      {"http://:p@example.org/auth/", ""},
      {"http://@example.org/auth/", ""},
      {"http://example.org/%zz/", ""},
      {"http://example.org/%25zz", "http://example.org/%25zz/"},
      {"http:\\\\example.org\\bases", ""},
      {"http://example.org/a\\b/", ""},
      {"ftp://example.org/a%2Fb/", ""},
      {"ftp://example.org/a%0A/", ""},
      {"ftp://example.org/\u00fc/a%20b", "ftp://example.org/%C3%BC/a%20b/"},
      {"http://example.org/a%2Fb/", "http://example.org/a%2Fb/"},
  };
  const std::string kBefore = "http://before.example.org/";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.typed + '"');
    gui::SettingsCommands().SetUpdateSource("before.example.org", kBefore);
    ASSERT_EQ(kBefore, gui::SettingsCommands().GetUpdateSource().second);
    SettingsController page;
    const QString typed = QString::fromUtf8(c.typed);
    const bool accepted = *c.saved != '\0';
    EXPECT_EQ(accepted, page.isUrlValid(typed));
    EXPECT_EQ(accepted, page.urlProblem(typed).isEmpty());
    EXPECT_EQ(accepted, page.canSave(typed));
    // Save, as the page's button would be pressed; the service also gets
    // the text the page refuses, straight through the port.
    EXPECT_EQ(accepted, page.updateCustomSourceSelected(typed));
    if (!accepted) gui::SettingsCommands().SetUpdateSource(c.typed, c.typed);
    const std::string stored =
        service::settings::GetString(*store, service::settings::kUpdateCustomSource, "");
    EXPECT_EQ(accepted ? std::string(c.saved) : kBefore, stored);
    EXPECT_EQ(QString::fromStdString(stored), page.updateCustomSourceAddress());  // "Saved: ..."
    EXPECT_EQ(stored, service::NormaliseUpdateSource(stored).address);  // what the update takes
  }
  gui::InstallAppStatePorts({});
}

// With the service gone every port gives an empty answer and throws nothing:
// an exception would leave through the GUI's event loop and end the GUI.
TEST(AppStatePortsAdapter, PortsAnswerEmptyWhileTheServiceIsAway) {
  ServiceUnderTest service;
  service.Start();
  fakes::FrameworkLocator gui;
  vyl_vovuru::ConnectionSettings settings = service.ClientSettings();
  settings.attempts = 1;
  settings.attemptPause = std::chrono::milliseconds(1);
  auto client = vyl_vovuru::CreateServiceClient(gui.get(), settings);
  ASSERT_TRUE(client->Connect());
  gui::AppStatePorts ports;
  vyl_vovuru::FillAppStatePorts(client->GetAppStateManager(), ports);
  gui::InstallAppStatePorts(ports);
  gui::PasswordStore().SetPassword("digest");
  gui::SettingsCommands().SetScheduledScanBatteryLevel(30);
  ASSERT_EQ("digest", gui::PasswordStore().GetPasswordHash());
  service.Stop();
  EXPECT_THROW(static_cast<void>(client->GetAppStateManager()->GetPasswordHash()), std::exception);

  gui::IPasswordStore& password = gui::PasswordStore();
  gui::ISettingsCommands& settingsPort = gui::SettingsCommands();
  gui::IWizardCommands& wizard = gui::WizardCommands();
  EXPECT_NO_THROW({
    EXPECT_EQ("", password.GetPasswordHash());
    password.SetPassword("other");
    password.SetAdminRightsGranted(true);
    password.SetPasswordValidationFailedAttempts(4);
    EXPECT_EQ(0, password.GetPasswordValidationFailedAttempts());
    password.SetBruteForceMonotonic(5);
    EXPECT_EQ(0u, password.GetBruteForceMonotonic());
    password.SetBruteForceProtectionStartDate(6);
    EXPECT_EQ(0u, password.GetBruteForceProtectionStartDate());
    password.ResetBruteForceProtection();
    EXPECT_FALSE(gui::IssueQueries().IsFirstScanCompleted());
    EXPECT_FALSE(gui::IssueQueries().AreBasesTooOld());
    EXPECT_FALSE(gui::IssueQueries().AreBasesCorrupted());
    EXPECT_FALSE(gui::IssueQueries().IsLastScanDelayed());
    gui::JournalRequests().FetchJournalEvents(0, 50);
    gui::JournalRequests().RequestJournalRowsCount();
    settingsPort.SetUpdateSource("a", "http://a");
    EXPECT_EQ(std::make_pair(std::string(), std::string()), settingsPort.GetUpdateSource());
    settingsPort.SetScheduledScanBatteryLevel(40);
    EXPECT_EQ(0, settingsPort.GetScheduledScanBatteryLevel());
    settingsPort.SetScheduleTime(0, 300);
    EXPECT_EQ(0, settingsPort.GetScheduleTime(0));
    EXPECT_FALSE(settingsPort.GetScheduledScanWhenCharging());
    EXPECT_FALSE(wizard.IsWizardCompleted());
    wizard.SetEulaAccepted();
    wizard.Uninstall();
  });
  gui::InstallAppStatePorts({});
}

// Settings saved up to the last moment: the service's folder goes with it all
// the same (the saves come after the commands, on a thread of their own).
TEST(AppStatePortsAdapter, TheServicesFolderGoesWithIt) {
  for (int round = 0; round < 5; ++round) {
    std::string folder;
    {
      ServiceUnderTest service;
      service.Start();
      folder = service.SocketPath().substr(0, service.SocketPath().rfind('/'));
      fakes::FrameworkLocator gui;
      auto client = vyl_vovuru::CreateServiceClient(gui.get(), service.ClientSettings());
      ASSERT_TRUE(client->Connect());
      for (int level = 1; level <= 40; ++level)
        client->GetAppStateManager()->SetScheduledScanBatteryLevel(level);
      EXPECT_EQ(40, client->GetAppStateManager()->GetScheduledScanBatteryLevel());
    }
    EXPECT_NE(0, ::access(folder.c_str(), F_OK)) << folder << " left behind";
  }
}

TEST(AppStatePortsAdapter, JournalAnswersBecomeSignals) {
  gui::RegisterJournalMetaTypes();
  auto events = std::make_shared<gui::JournalEvents>();
  vyl_vovuru::JournalEventsForwarder forwarder(events);
  QSignalSpy rows(events.get(), &gui::JournalEvents::EventJournalRowsCount);
  QSignalSpy fresh(events.get(), &gui::JournalEvents::EventJournalNew);
  QSignalSpy fetched(events.get(), &gui::JournalEvents::EventJournalEventsFetched);
  zemsdk::journal::Event event;
  event.type = app::journal::event_type::Enum{8};
  forwarder.OnRowsCount(uint64_t{1} << 33);
  forwarder.OnNewEvent(event);
  forwarder.OnEventsFetched({event, event}, 6);
  forwarder.OnLastEvent(event);
  ASSERT_EQ(1, rows.count());
  EXPECT_EQ(uint64_t{1} << 33, rows.at(0).at(0).value<uint64_t>());
  ASSERT_EQ(1, fresh.count());
  EXPECT_EQ(8u, static_cast<uint32_t>(fresh.at(0).at(0).value<zemsdk::journal::Event>().type));
  ASSERT_EQ(1, fetched.count());
  EXPECT_EQ(2u, fetched.at(0).at(0).value<std::vector<zemsdk::journal::Event>>().size());
  EXPECT_EQ(6u, fetched.at(0).at(1).value<uint64_t>());
}

}  // namespace
