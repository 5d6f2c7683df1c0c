/*
 * Keeps one process-wide set of ports through which the GUI models reach the service, replaced
 * whole by InstallAppStatePorts. Each required-port accessor passes its port to RequirePort with
 * its group and name. Availability and Clock fall back to built-in objects when nothing is
 * installed. ServiceAvailability can be told of changes off the GUI thread and turns a burst of
 * them into one queued signal.
 */
#include "app_state_ports.h"

#include <sys/time.h>
#include <time.h>

#include <QMetaType>

#include "port_require.h"

namespace gui {
namespace {

AppStatePorts& InstalledAppStatePorts() {
  // Function-local static, built on first use, so accessors called before any install see a
  // default-constructed set.
  static AppStatePorts ports;
  return ports;
}

class SystemClock : public IClock {
 public:
  uint64_t WallMs() override {
    timeval now{};
    // A failed call yields 0. Example: 2 s and 1500 µs give 2000 + 1 = 2001 ms.
    if (gettimeofday(&now, nullptr) != 0) return 0;
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_usec) / 1000u;
  }
  int64_t BootMs() override {
    timespec now{};
    // CLOCK_BOOTTIME keeps counting while the system is suspended; a failed call yields 0.
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  }
};

}  // namespace

void InstallAppStatePorts(AppStatePorts ports) { InstalledAppStatePorts() = std::move(ports); }

IIssueQueries& IssueQueries() {
  return RequirePort(InstalledAppStatePorts().issues, "app-state", "issues");
}
IPasswordStore& PasswordStore() {
  return RequirePort(InstalledAppStatePorts().password, "app-state", "password");
}
IJournalRequests& JournalRequests() {
  return RequirePort(InstalledAppStatePorts().journal, "app-state", "journal");
}
JournalEvents& JournalNotifications() {
  return RequirePort(InstalledAppStatePorts().journalEvents, "app-state", "journalEvents");
}
ISettingsCommands& SettingsCommands() {
  return RequirePort(InstalledAppStatePorts().settings, "app-state", "settings");
}
IWizardCommands& WizardCommands() {
  return RequirePort(InstalledAppStatePorts().wizard, "app-state", "wizard");
}

ServiceAvailability::ServiceAvailability(QObject* parent) : QObject(parent) {
  // Queued: QML reads the property on the GUI thread only. Changes that come
  // before the queued call runs make one signal, read with the latest value.
  QObject::connect(
      this, &ServiceAvailability::changePosted, this,
      [this] {
        // Cleared before emitting, so any change made from here on posts a fresh signal.
        notifyPending_ = false;
        Q_EMIT availableChanged();
      },
      Qt::QueuedConnection);
}

void ServiceAvailability::SetAvailable(bool available) {
  // exchange returns the old value: setting the value it already has posts nothing.
  if (available_.exchange(available) == available) return;
  // Only the first change since the last delivered signal posts one; later changes ride on it.
  if (notifyPending_.exchange(true)) return;
  Q_EMIT changePosted();
}

ServiceAvailability& Availability() {
  static ServiceAvailability always;
  const std::shared_ptr<ServiceAvailability>& installed = InstalledAppStatePorts().availability;
  return installed ? *installed : always;
}

IClock& Clock() {
  static SystemClock system;
  return InstalledAppStatePorts().clock ? *InstalledAppStatePorts().clock : system;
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
