// What the device-aware scheduler learns from the device: battery level,
// charger state, wall-clock changes and its armed wake-up. The scheduler owns
// the watchers and is the only listener of each.
#pragma once

#include <cstdint>
#include <string>

namespace zemsdk {

class ISystemEventsWatcher {
 public:
  virtual ~ISystemEventsWatcher() = default;
  // Prepares the watcher; false when it cannot work.
  virtual bool Start() = 0;
  // Starts the watcher's own activity after a successful Start.
  virtual void Run() = 0;
  virtual void Stop() = 0;
};

class IDbusEventListener {
 public:
  virtual void OnTimer() = 0;
  virtual void OnBatteryLevelChanged(int32_t percent) = 0;
  // 0 charger on, 1 off.
  virtual void OnChargerStateChanged(int32_t state) = 0;

 protected:
  ~IDbusEventListener() = default;
};

class ITimeChangedListener {
 public:
  virtual void OnTimeChanged() = 0;

 protected:
  ~ITimeChangedListener() = default;
};

// Battery, charger and the one armed wake-up.
class IPowerWatcher : public ISystemEventsWatcher {
 public:
  // Percent; 100 when it cannot be asked.
  virtual int32_t QueryBatteryLevel() = 0;
  // 0 on, 1 off; on when it cannot be asked.
  virtual int32_t QueryChargerState() = 0;
  // Replaces the armed wake-up with one in floor(ms / 1000) seconds (as an
  // unsigned 32-bit count); OnTimer follows once. Throws std::exception when
  // it cannot be armed.
  virtual void ArmWakeup(uint64_t msUntilNextRun) = 0;
};

// "on" gives 0, "off" 1 (true); other texts give false and leave `state`.
bool ParseChargerState(const std::string& text, int32_t& state);

}  // namespace zemsdk
