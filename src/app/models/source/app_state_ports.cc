#include "app_state_ports.h"

#include <time.h>
#include <sys/time.h>

#include <QMetaType>
#include <stdexcept>

namespace gui {
namespace {

AppStatePorts& Installed() {
  static AppStatePorts ports;
  return ports;
}

template <typename T>
T& Require(const std::shared_ptr<T>& port, const char* name) {
  if (!port) throw std::logic_error(std::string("app-state port not installed: ") + name);
  return *port;
}

class SystemClock : public IClock {
 public:
  uint64_t WallMs() override {
    timeval now{};
    if (gettimeofday(&now, nullptr) != 0) return 0;
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_usec) / 1000u;
  }
  int64_t BootMs() override {
    timespec now{};
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  }
};

}  // namespace

void InstallAppStatePorts(AppStatePorts ports) { Installed() = std::move(ports); }

IIssueQueries& IssueQueries() { return Require(Installed().issues, "issues"); }
IPasswordStore& PasswordStore() { return Require(Installed().password, "password"); }
IJournalRequests& JournalRequests() { return Require(Installed().journal, "journal"); }
JournalEvents& JournalNotifications() { return Require(Installed().journalEvents, "journalEvents"); }
ISettingsCommands& SettingsCommands() { return Require(Installed().settings, "settings"); }
IWizardCommands& WizardCommands() { return Require(Installed().wizard, "wizard"); }

IClock& Clock() {
  static SystemClock system;
  return Installed().clock ? *Installed().clock : system;
}

void RegisterJournalMetaTypes() {
  qRegisterMetaType<zemsdk::journal::Event>("zemsdk::journal::Event");
  qRegisterMetaType<std::vector<zemsdk::journal::Event>>("std::vector<zemsdk::journal::Event>");
  qRegisterMetaType<uint64_t>("uint64_t");
  // Property types of the journal's detail objects.
  qRegisterMetaType<uint32_t>("uint32_t");
  qRegisterMetaType<size_t>("size_t");
}

}  // namespace gui
