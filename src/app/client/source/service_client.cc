// The client: the connection holder plus the app-state commands, each an
// argument array sent to the app-state object with up to five attempts (the
// journal requests once, one-way).
#include <unistd.h>

#include <exception>
#include <functional>
#include <stdexcept>

#include "ipc_data_holder.h"

namespace vyl_vovuru {
namespace {

using service::settings::ScheduleAction;
using zemsdk::ipc::IObject;
using zemsdk::ipc::IObjectArray;
using Args = std::unique_ptr<IObjectArray>;

// Send's attempt count, and its pause between attempts in microseconds (usleep's unit), so 500 is
// half a millisecond.
constexpr int kCommandAttempts = 5;
constexpr useconds_t kCommandAttemptPause = 500;

// Each command is an array whose first element is its index on the app-state object; the overloads
// append one or two int32 values. Example: Command(8, action, day) gives [8, action, day].
Args Command(int32_t index) { return zemsdk::ipc::MakeObjectArray(index); }

Args Command(int32_t index, int32_t value) {
  Args args = Command(index);
  args->AddInt32(value);
  return args;
}

Args Command(int32_t index, int32_t first, int32_t second) {
  Args args = Command(index, first);
  args->AddInt32(second);
  return args;
}

// Serves both interfaces from one object: GetAppStateManager returns this, so the manager lives
// exactly as long as the client.
class ServiceClientImpl final : public IServiceClient,
                                public IAppStateManager,
                                zemsdk::noncopyable {
 public:
  ServiceClientImpl(oxa::IServiceLocator* locator, ConnectionSettings settings)
      : holder_(locator, std::move(settings)) {}

  // Connects, binds and makes the start-up call; may throw std::exception.
  bool Connect() override { return holder_.ConnectAndInit(); }
  // Null until a Connect has created the proxy, which is then kept across reconnects.
  std::shared_ptr<service::ISdkManager> GetSdkManager() override { return holder_.GetSdkManager(); }
  IAppStateManager* GetAppStateManager() override { return this; }

  void SetUpdateSource(const std::string& source, const std::string& customSource) override {
    // Setters discard the reply, but the fifth failed attempt still throws.
    static_cast<void>(Send([&] {
      Args args = Command(0);
      args->AddString(source);
      args->AddString(customSource);
      return args;
    }));
  }
  void GetUpdateSource(std::string& source, std::string& customSource) override {
    Args reply = Send([&] { return Command(1); });
    // On a missing reply the outputs are left unchanged.
    if (!reply) return;
    source = reply->GetString(0);
    customSource = reply->GetString(1);
  }
  void SetUpdateSourceRadioUiIndex(int index) override { SendInt(2, index); }
  int GetUpdateSourceRadioUiIndex() override { return GetIntValueFromService(3); }
  void SetSelectedScheduledScanUiIndex(int index) override { SendInt(4, index); }
  int GetSelectedScheduledScanUiIndex() override { return GetIntValueFromService(5); }
  void SetSelectedScheduledUpdateUiIndex(int index) override { SendInt(6, index); }
  int GetSelectedScheduledUpdateUiIndex() override { return GetIntValueFromService(7); }
  // Schedule commands carry the action as their first int32, so one command index serves every
  // action.
  void SetScheduleDayOfWeek(ScheduleAction action, int day) override {
    SendIntValueToServiceForAction(8, action, day);
  }
  int GetScheduleDayOfWeek(ScheduleAction action) override {
    return GetIntValueFromServiceForAction(9, action);
  }
  void SetScheduleDayOfMonth(ScheduleAction action, int day) override {
    SendIntValueToServiceForAction(10, action, day);
  }
  int GetScheduleDayOfMonth(ScheduleAction action) override {
    return GetIntValueFromServiceForAction(11, action);
  }
  void SetScheduleTime(ScheduleAction action, int time) override {
    SendIntValueToServiceForAction(12, action, time);
  }
  int GetScheduleTime(ScheduleAction action) override {
    return GetIntValueFromServiceForAction(13, action);
  }
  void SetScheduledScanBatteryLevel(int level) override { SendInt(14, level); }
  int GetScheduledScanBatteryLevel() override { return GetIntValueFromService(15); }
  void SetScheduledScanWhenCharging(bool whenCharging) override { SendBool(16, whenCharging); }
  bool GetScheduledScanWhenCharging() override { return GetBooleanValueFromService(17); }
  void SetPassword(const std::string& password) override {
    static_cast<void>(Send([&] {
      Args args = Command(18);
      args->AddString(password);
      return args;
    }));
  }
  std::string GetPasswordHash() override { return GetStringValueFromService(19); }
  bool IsPasswordSet() override { return GetBooleanValueFromService(20); }
  void SetAdminRightsGranted(bool granted) override { SendBool(21, granted); }
  bool GetAdminRightsGranted() override { return GetBooleanValueFromService(22); }
  void SetBruteForceProtectionStartDate(unsigned long long date) override {
    // Sent as an int64 bit pattern: a value above INT64_MAX goes out negative, and
    // GetBruteForceProtectionStartDate casts it back to the same unsigned value.
    SendInt64(23, static_cast<int64_t>(date));
  }
  uint64_t GetBruteForceProtectionStartDate() override { return GetULongValueFromService(24); }
  void SetBruteForceMonotonic(long long monotonic) override {
    // Signed on the way out but read back as uint64_t: -1 comes back as 18446744073709551615.
    SendInt64(25, static_cast<int64_t>(monotonic));
  }
  uint64_t GetBruteForceMonotonic() override { return GetULongValueFromService(26); }
  void SetPasswordValidationFailedAttempts(int attempts) override { SendInt(27, attempts); }
  int GetPasswordValidationFailedAttempts() override { return GetIntValueFromService(28); }
  void ResetBruteForceProtection() override {
    static_cast<void>(Send([&] { return Command(29); }));
  }
  void SetEulaAccepted() override {
    static_cast<void>(Send([&] { return Command(30); }));
  }
  bool IsEulaAccepted() override { return GetBooleanValueFromService(31); }
  void SetWizardCompleted() override {
    static_cast<void>(Send([&] { return Command(32); }));
  }
  bool IsWizardCompleted() override { return GetBooleanValueFromService(33); }
  bool IsFirstScanCompleted() override { return GetBooleanValueFromService(34); }
  bool AreBasesCorrupted() override { return GetBooleanValueFromService(35); }
  bool AreBasesTooOld() override { return GetBooleanValueFromService(36); }
  bool IsLastScanDelayed() override { return GetBooleanValueFromService(37); }
  void Uninstall() override {
    static_cast<void>(Send([&] { return Command(38); }));
  }
  // Journal requests are posted once, without retry or reply; with no app-state object nothing is
  // sent.
  void FetchJournalEvents(int64_t position, int64_t count) override {
    Args args = Command(39);
    args->AddInt64(position);
    args->AddInt64(count);
    PostOnce(std::move(args));
  }
  void RequestJournalRowsCount() override { PostOnce(Command(40)); }
  // The types go as a nested vector of int64. Example: type -1 is sent as 4294967295, not -1.
  void RequestLastJournalEvent(const std::vector<int32_t>& types) override {
    Args args = Command(41);
    Args inner = zemsdk::ipc::CreateObjectArray();
    // Each type's 32-bit value zero-extended.
    for (int32_t type : types) inner->AddInt64(static_cast<int64_t>(static_cast<uint32_t>(type)));
    args->AddVector(std::move(inner));
    PostOnce(std::move(args));
  }
  bool LockFile() override { return GetBooleanValueFromService(42); }

  // Getters fall back to 0, false, 0 or an empty string on a missing reply; a failed fifth attempt
  // still throws.
  int32_t GetIntValueFromService(int32_t command) {
    Args reply = Send([&] { return Command(command); });
    return reply ? reply->GetInt32(0) : 0;
  }
  bool GetBooleanValueFromService(int32_t command) {
    Args reply = Send([&] { return Command(command); });
    return reply && reply->GetBool(0);
  }
  uint64_t GetULongValueFromService(int32_t command) {
    Args reply = Send([&] { return Command(command); });
    return reply ? static_cast<uint64_t>(reply->GetInt64(0)) : 0;
  }
  std::string GetStringValueFromService(int32_t command) {
    Args reply = Send([&] { return Command(command); });
    return reply ? reply->GetString(0) : std::string();
  }
  int32_t GetIntValueFromServiceForAction(int32_t command, ScheduleAction action) {
    Args reply = Send([&] { return Command(command, action); });
    return reply ? reply->GetInt32(0) : 0;
  }
  void SendIntValueToServiceForAction(int32_t command, ScheduleAction action, int32_t value) {
    static_cast<void>(Send([&] { return Command(command, action, value); }));
  }

 private:
  void SendInt(int32_t command, int32_t value) {
    static_cast<void>(Send([&] { return Command(command, value); }));
  }
  void SendBool(int32_t command, bool value) {
    static_cast<void>(Send([&] {
      Args args = Command(command);
      args->AddBool(value);
      return args;
    }));
  }
  void SendInt64(int32_t command, int64_t value) {
    static_cast<void>(Send([&] {
      Args args = Command(command);
      args->AddInt64(value);
      return args;
    }));
  }

  // Up to five attempts with the same command (a call consumes its array,
  // so `build` makes one per attempt); null when the call came back
  // without a reply. Throws a plain std::exception after the fifth failure.
  Args Send(const std::function<Args()>& build) {
    for (int attempt = 1;; ++attempt) {
      try {
        // Fetched again on each attempt, so a retry after a reconnect goes to the new app-state
        // object.
        std::shared_ptr<IObject> target = holder_.AppStateObject();
        if (!target) throw std::runtime_error("Connection lost");
        // Any std::exception from the call or from build counts as a failed attempt and is caught
        // below.
        Args reply = target->CallChecked(build());
        // Woken because the lost connection could not be restored: a failure,
        // not an answer.
        if (!reply && holder_.IsDisconnected()) throw std::runtime_error("Connection lost");
        return reply;
      } catch (const std::exception&) {
        // The fifth failure throws a plain std::exception, so the original message is dropped.
        if (attempt == kCommandAttempts) throw std::exception();
      }
      // Reached only after the first four failures, so a command that keeps failing spends about 2
      // ms (4 × 500 µs) in pauses before it throws.
      usleep(kCommandAttemptPause);
    }
  }

  // With no app-state object the request is dropped; the Post result is ignored in both cases.
  void PostOnce(Args args) {
    std::shared_ptr<IObject> target = holder_.AppStateObject();
    if (target) static_cast<void>(target->Post(std::move(args)));
  }

  // Owns the connection: destroying the client stops it, ends any reconnect and joins the listener
  // threads.
  IpcDataHolder holder_;
};

}  // namespace

// The client starts unconnected: before Connect succeeds, each command fails its five attempts and
// throws, and journal posts are dropped.
std::unique_ptr<IServiceClient> CreateServiceClient(oxa::IServiceLocator* locator,
                                                    ConnectionSettings settings) {
  return std::make_unique<ServiceClientImpl>(locator, std::move(settings));
}

}  // namespace vyl_vovuru
