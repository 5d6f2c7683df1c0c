/*
 * Reports battery-level and charger-state signals from MCE on the system bus to a listener,
 * answers direct queries for both, and schedules one-shot wake-ups for the listener through a
 * heartbeat Timer. The constructor registers with the global main loop, and Start and the
 * destructor both wait until the loop has called OnMainLoopStarted. Bus setup and teardown run on
 * the loop thread through Invoke, and signals reach OnSignal through a message filter on the
 * loop's shared connection. ArmWakeup, OnWakeup and Stop share the atomic wakeupId_, which holds
 * the pending timer entry or -1.
 */
#include "zemsdk/watchers/dbus_watcher.h"

#include <dbus/dbus.h>

#include <cstring>

#include "dbus_release.h"

namespace zemsdk {
namespace {

constexpr char kMce[] = "com.nokia.mce";
constexpr char kSignalPath[] = "/com/nokia/mce/signal";
constexpr char kSignalInterface[] = "com.nokia.mce.signal";
constexpr char kRequestPath[] = "/com/nokia/mce/request";
constexpr char kRequestInterface[] = "com.nokia.mce.request";
// The destructor removes exactly these strings, the same ones Start added.
constexpr char kBatteryRule[] =
    "type='signal',sender='com.nokia.mce',path='/com/nokia/mce/signal',"
    "interface='com.nokia.mce.signal',member='battery_level_ind'";
constexpr char kChargerRule[] =
    "type='signal',sender='com.nokia.mce',path='/com/nokia/mce/signal',"
    "interface='com.nokia.mce.signal',member='charger_state_ind'";

// Sees every message on the shared connection, so both paths return NOT_YET_HANDLED and leave the
// message to other filters. Only signals on the MCE signal path and interface whose first argument
// is an int32 or string reach OnSignal, which sorts out the member.
DBusHandlerResult FilterSignals(DBusConnection*, DBusMessage* message, void* data) {
  if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_SIGNAL ||
      !dbus_message_has_path(message, kSignalPath) ||
      !dbus_message_has_interface(message, kSignalInterface)) {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  DBusMessageIter it;
  if (dbus_message_iter_init(message, &it)) {
    const int type = dbus_message_iter_get_arg_type(&it);
    if (type == DBUS_TYPE_INT32 || type == DBUS_TYPE_STRING) {
      // For a string, the union holds a pointer into the message that is valid only during this
      // call.
      DBusBasicValue value;
      dbus_message_iter_get_basic(&it, &value);
      static_cast<DbusWatcherImpl*>(data)->OnSignal(
          dbus_message_get_member(message), type,
          type == DBUS_TYPE_INT32 ? static_cast<const void*>(&value.i32) : value.str);
    }
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// The first argument of an MCE request's reply, when it has `type`.
bool QueryMce(DBusConnection* connection, const char* method, int type, DBusBasicValue& out,
              std::string* text) {
  if (connection == nullptr) return false;
  DBusMessage* call = dbus_message_new_method_call(kMce, kRequestPath, kRequestInterface, method);
  if (call == nullptr) return false;
  // Blocks for up to the default reply timeout; with a nullptr error the details are discarded,
  // and any failure just yields false.
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(
      connection, call, DBUS_TIMEOUT_USE_DEFAULT, nullptr);
  VylReleaseDbusMessage(call);
  if (reply == nullptr) return false;
  DBusMessageIter it;
  const bool ok = dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
                  dbus_message_iter_init(reply, &it) &&
                  dbus_message_iter_get_arg_type(&it) == type;
  if (ok) {
    dbus_message_iter_get_basic(&it, &out);
    // Copied here because out.str points into the reply, which is released just below.
    if (text != nullptr) *text = out.str;
  }
  VylReleaseDbusMessage(reply);
  return ok;
}

}  // namespace

// "on" maps to 0 and "off" to 1; any other text returns false and leaves `state` as the caller set
// it.
bool ParseChargerState(const std::string& text, int32_t& state) {
  if (text == "on") {
    state = 0;
  } else if (text == "off") {
    state = 1;
  } else {
    return false;
  }
  return true;
}

DbusWatcherImpl::DbusWatcherImpl(IDbusEventListener* listener, wake_lock::IWakeLock& wakeLock,
                                 const std::string& iphbSocket)
    : listener_(listener), timer_(wakeLock, iphbSocket) {
  // Registered first so that the loop can call OnMainLoopStarted, which Start and the destructor
  // wait for.
  GlobalDefaultMainLoop::AddListener(this);
}

DbusWatcherImpl::~DbusWatcherImpl() {
  // Cancels any pending wake-up; timer_ itself is destroyed after this body, and its calls not yet
  // started are then dropped.
  Stop();
  {
    // The loop keeps this listener until it has called it.
    std::unique_lock<std::mutex> lock(loopMutex_);
    loopStarted_.wait(lock, [this] { return loopReady_; });
  }
  // A watcher that never started, or whose Start failed, has no filter or matches to undo.
  if (connection_ == nullptr) return;
  // On the loop thread, so that no signal is being delivered while it goes.
  GlobalDefaultMainLoop::Invoke([this] {
    dbus_connection_remove_filter(connection_, FilterSignals, this);
    dbus_bus_remove_match(connection_, kBatteryRule, nullptr);
    dbus_bus_remove_match(connection_, kChargerRule, nullptr);
    // Drops the reference to the shared connection that dbus_bus_get took in Start.
    VylReleaseDbusConnection(connection_);
  });
}

void DbusWatcherImpl::OnMainLoopStarted() {
  {
    std::lock_guard<std::mutex> lock(loopMutex_);
    loopReady_ = true;
  }
  loopStarted_.notify_one();
}

bool DbusWatcherImpl::Start() {
  {
    std::unique_lock<std::mutex> lock(loopMutex_);
    loopStarted_.wait(lock, [this] { return loopReady_; });
  }
  // A second Start after a success returns true without adding the rules again.
  if (connection_ != nullptr) return true;
  if (!GlobalDefaultMainLoop::HasSystemBus()) return false;
  bool ok = false;
  GlobalDefaultMainLoop::Invoke([this, &ok] {
    // The loop's shared connection: its signals are dispatched on the loop.
    DBusConnection* connection = dbus_bus_get(DBUS_BUS_SYSTEM, nullptr);
    if (connection == nullptr) return;
    // The connection is shared by the whole process, so a lost bus must not exit it.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    DBusError error;
    dbus_error_init(&error);
    dbus_bus_add_match(connection, kBatteryRule, &error);
    // The charger rule is tried only when the battery rule succeeded, so the one DBusError carries
    // the first failure.
    if (!dbus_error_is_set(&error)) dbus_bus_add_match(connection, kChargerRule, &error);
    if (dbus_error_is_set(&error) ||
        !dbus_connection_add_filter(connection, FilterSignals, this, nullptr)) {
      dbus_error_free(&error);
      // Undoes the setup and drops the reference; connection_ stays nullptr, so a later Start
      // tries again.
      dbus_bus_remove_match(connection, kBatteryRule, nullptr);
      VylReleaseDbusConnection(connection);
      return;
    }
    // connection_ is set only after every step succeeded, and the destructor and queries test it.
    connection_ = connection;
    ok = true;
  });
  return ok;
}

void DbusWatcherImpl::OnSignal(const char* member, int type, const void* value) {
  // Each member must arrive with the type it carries; a mismatched type or unknown charger text is
  // dropped silently.
  if (listener_ == nullptr || member == nullptr) return;
  if (std::strcmp(member, "battery_level_ind") == 0 && type == DBUS_TYPE_INT32) {
    listener_->OnBatteryLevelChanged(*static_cast<const int32_t*>(value));
    return;
  }
  int32_t state = 0;
  if (std::strcmp(member, "charger_state_ind") == 0 && type == DBUS_TYPE_STRING &&
      ParseChargerState(static_cast<const char*>(value), state)) {
    listener_->OnChargerStateChanged(state);
  }
}

int32_t DbusWatcherImpl::QueryBatteryLevel() {
  DBusBasicValue value;
  // A failed query or a reply without an int32 yields 100.
  if (!QueryMce(connection_, "get_battery_level", DBUS_TYPE_INT32, value, nullptr)) return 100;
  return value.i32;
}

int32_t DbusWatcherImpl::QueryChargerState() {
  DBusBasicValue value;
  std::string text;
  // 0, the "on" value, is returned when the query fails or the text is neither "on" nor "off".
  int32_t state = 0;
  if (QueryMce(connection_, "get_charger_state", DBUS_TYPE_STRING, value, &text)) {
    ParseChargerState(text, state);
  }
  return state;
}

void DbusWatcherImpl::ArmWakeup(uint64_t msUntilNextRun) {
  // Truncates to whole seconds. For example, 2500 ms arms a 2 s entry, and anything under 1000 ms
  // gives 0, which Timer::Add queues at once with id 0.
  const uint32_t seconds = static_cast<uint32_t>(msUntilNextRun / 1000);
  // The old id is taken out atomically, so OnWakeup's compare-exchange for it fails and only one
  // side cancels it.
  const int32_t old = wakeupId_.exchange(-1);
  if (old != -1) timer_.Cancel(old);
  // Stores -1 when the timer is stopping and 0 for an immediate call; Cancel ignores both.
  wakeupId_.store(timer_.Add(seconds, &DbusWatcherImpl::OnWakeup, this));
}

void DbusWatcherImpl::OnWakeup(int32_t id, void* data) {
  auto* watcher = static_cast<DbusWatcherImpl*>(data);
  // Clears wakeupId_ only if it still names this entry, so a newer entry armed meanwhile stays
  // armed. The listener's OnTimer runs in either case, on the timer's worker thread.
  if (id != -1) {
    int32_t expected = id;
    // The timer repeats its entries; the scheduler wants one call.
    if (watcher->wakeupId_.compare_exchange_strong(expected, -1)) watcher->timer_.Cancel(id);
  }
  if (watcher->listener_ != nullptr) watcher->listener_->OnTimer();
}

void DbusWatcherImpl::Stop() {
  const int32_t old = wakeupId_.exchange(-1);
  if (old != -1) timer_.Cancel(old);
}

}  // namespace zemsdk
