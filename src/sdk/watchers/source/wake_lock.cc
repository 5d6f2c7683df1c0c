/*
 * Turns the holder count into MCE CPU keep-alive sessions on a private system-bus connection.
 * Acquire, Release and Adjust only change holders_ under mutex_ and signal changed_.
 * KeepAliveThread sleeps on that condition until the count and the session state disagree or the
 * session's period runs out. It then drops the lock to start, renew or stop the session over
 * D-Bus, and retries a failed call after kRetryWait.
 */
#include "zemsdk/watchers/wake_lock.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <chrono>

#include "dbus_release.h"

using zemsdk::VylReleaseDbusConnection;
using zemsdk::VylReleaseDbusMessage;

namespace wake_lock {
namespace {

constexpr char kMce[] = "com.nokia.mce";
constexpr char kMceRequestPath[] = "/com/nokia/mce/request";
constexpr char kMceRequestInterface[] = "com.nokia.mce.request";
constexpr int kReplyTimeoutMs = 1000;
constexpr std::chrono::seconds kRetryWait(2);
// MCE announcing no usable period.
constexpr int32_t kDefaultPeriodSeconds = 60;

DBusConnection* ConnectSystemBus() {
  // A private connection: the keep-alive thread alone reads it.
  DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, nullptr);
  // With exit-on-disconnect off, a lost bus does not end the process.
  if (connection != nullptr) dbus_connection_set_exit_on_disconnect(connection, FALSE);
  return connection;
}

void CloseConnection(DBusConnection* connection) {
  if (connection == nullptr) return;
  // A private connection must be closed before its last reference is dropped.
  dbus_connection_close(connection);
  VylReleaseDbusConnection(connection);
}

// Calls `method` with one string argument; true when the reply's first
// argument has `type` (copied into `out`).
bool CallWithString(DBusConnection* connection, const char* destination, const char* path,
                    const char* interface, const char* method, const std::string& argument,
                    int type, void* out) {
  DBusMessage* call = dbus_message_new_method_call(destination, path, interface, method);
  if (call == nullptr) return false;
  const char* text = argument.c_str();
  bool ok = dbus_message_append_args(call, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
  DBusMessage* reply = nullptr;
  if (ok) {
    reply = dbus_connection_send_with_reply_and_block(connection, call, kReplyTimeoutMs, nullptr);
  }
  // Blocks for at most kReplyTimeoutMs; a failed append, a timeout or an error reply all give
  // false.
  ok = reply != nullptr && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
  if (ok) {
    DBusMessageIter it;
    ok = dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == type;
    // For a string, `out` receives a pointer into the reply, which is released below, so callers
    // may use it only for the result.
    if (ok) dbus_message_iter_get_basic(&it, out);
  }
  if (reply != nullptr) VylReleaseDbusMessage(reply);
  VylReleaseDbusMessage(call);
  return ok;
}

}  // namespace

IWakeLock& DBusWakeLockImpl::Instance() {
  // A function-local static, so concurrent first calls construct it once; it is destroyed at
  // process exit.
  static DBusWakeLockImpl instance;
  return instance;
}

// connection_ is set before the thread starts and may be nullptr, in which case CheckConnection
// reconnects later.
DBusWakeLockImpl::DBusWakeLockImpl() : connection_(ConnectSystemBus()) {
  // Without a bus the thread keeps trying, like an absent MCE.
  thread_ = std::thread(&DBusWakeLockImpl::KeepAliveThread, this);
}

DBusWakeLockImpl::~DBusWakeLockImpl() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  changed_.notify_all();
  thread_.join();
  CloseConnection(connection_);
}

void DBusWakeLockImpl::Acquire(const std::string& name) { Adjust(1, name); }

void DBusWakeLockImpl::Release(const std::string& name) { Adjust(-1, name); }

void DBusWakeLockImpl::Adjust(int32_t delta, const std::string&) {
  if (delta == 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Summed in 64 bits and clamped. For example, holders 1 with delta -3 gives 0, and a huge
    // delta stops at INT32_MAX instead of wrapping. The name is ignored.
    const int64_t sum = static_cast<int64_t>(holders_) + delta;
    holders_ = static_cast<int32_t>(std::clamp<int64_t>(sum, 0, INT32_MAX));
  }
  changed_.notify_all();
}

bool DBusWakeLockImpl::CheckConnection() {
  // A missing or dropped connection is replaced by a new private one; returns false while the bus
  // cannot be reached.
  if (connection_ != nullptr && dbus_connection_get_is_connected(connection_)) return true;
  CloseConnection(connection_);
  connection_ = ConnectSystemBus();
  return connection_ != nullptr;
}

bool DBusWakeLockImpl::IsMceRunning() {
  if (!CheckConnection()) return false;
  const char* owner = nullptr;
  // Asks the bus daemon who owns the MCE name; an unowned name comes back as an error reply, which
  // gives false.
  return CallWithString(connection_, DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                        "GetNameOwner", kMce, DBUS_TYPE_STRING, &owner);
}

bool DBusWakeLockImpl::StartKeepAlive(const std::string& name, int32_t& periodSeconds) {
  if (!IsMceRunning()) return false;
  dbus_int32_t period = 0;
  if (!CallWithString(connection_, kMce, kMceRequestPath, kMceRequestInterface,
                      "req_cpu_keepalive_period", name, DBUS_TYPE_INT32, &period)) {
    return false;
  }
  // A period under one second falls back to 60 seconds, which is also how long the thread waits
  // before renewing.
  periodSeconds = period < 1 ? kDefaultPeriodSeconds : period;
  dbus_bool_t started = FALSE;
  return CallWithString(connection_, kMce, kMceRequestPath, kMceRequestInterface,
                        "req_cpu_keepalive_start", name, DBUS_TYPE_BOOLEAN, &started) &&
         started;
}

bool DBusWakeLockImpl::StopKeepAlive(const std::string& name) {
  if (!IsMceRunning()) return false;
  dbus_bool_t stopped = FALSE;
  return CallWithString(connection_, kMce, kMceRequestPath, kMceRequestInterface,
                        "req_cpu_keepalive_stop", name, DBUS_TYPE_BOOLEAN, &stopped) &&
         stopped;
}

void DBusWakeLockImpl::KeepAliveThread() {
  using Clock = std::chrono::steady_clock;
  // active: a session is believed open. retry: the last call failed. number: the current session's
  // suffix. timed and wait: the pending timeout.
  bool active = false;
  bool retry = false;
  uint32_t number = 0;
  bool timed = false;  // a timed step is pending
  std::chrono::seconds wait(0);
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_) {
    if (retry) {
      // Holder changes do not cut a retry short.
      const Clock::time_point until = Clock::now() + wait;
      changed_.wait_until(lock, until, [this] { return !running_; });
    } else {
      auto settled = [&] { return !running_ || (active == (holders_ > 0)); };
      auto changedState = [&] { return !running_ || active != (holders_ > 0); };
      // While holders and session agree, it sleeps until they disagree or, with a timed step,
      // until the period ends; otherwise it acts at once.
      if (settled()) {
        if (timed) {
          changed_.wait_until(lock, Clock::now() + wait, changedState);
        } else {
          changed_.wait(lock, changedState);
        }
      }
    }
    if (!running_) break;
    // With no holders and no session, any pending retry or timeout is dropped.
    if (holders_ == 0 && !active) {
      retry = false;  // nothing left to retry
      timed = false;
    } else {
      const bool start = holders_ > 0;
      // A fresh session takes the next suffix, while a renewal or a stop reuses the current one.
      // For example, from number 3 with no session, suffix 4 is started, and number becomes 4 only
      // on success.
      const uint32_t used = start && !active ? number + 1 : number;
      const std::string name = "quorvnta_staying_alive_" + std::to_string(used);
      // The blocking D-Bus calls run unlocked, so Adjust never waits on them.
      lock.unlock();
      int32_t period = 0;
      const bool ok = start ? StartKeepAlive(name, period) : StopKeepAlive(name);
      lock.lock();
      retry = !ok;
      if (!ok) {
        // A failed start clears active, so the next attempt opens a new session under the next
        // suffix; a failed stop keeps active and retries the stop.
        active = !start && active;  // a failed renewal leaves no keep-alive to renew
        timed = true;
        wait = kRetryWait;
      } else if (start) {
        active = true;
        number = used;
        timed = true;
        // When this period runs out, the session is renewed by calling start again under the same
        // name.
        wait = std::chrono::seconds(period);
      } else {
        active = false;
        timed = false;
      }
    }
  }
}

}  // namespace wake_lock
