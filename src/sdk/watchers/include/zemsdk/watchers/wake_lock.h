// The process-wide counted CPU wake lock. Any number of holders acquire and
// release it; one background thread keeps a single MCE keep-alive open exactly
// while the count is above zero, renewing it every period that MCE announces.
//
// Thread safety: Acquire, Release and Adjust may be called from any thread and
// never block on D-Bus; the bus connection is used by the keep-alive thread
// only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct DBusConnection;

namespace wake_lock {

class IWakeLock {
 public:
  IWakeLock() = default;
  IWakeLock(const IWakeLock&) = delete;
  IWakeLock& operator=(const IWakeLock&) = delete;
  virtual ~IWakeLock() = default;
  // `name` says who holds the lock.
  virtual void Acquire(const std::string& name) = 0;
  virtual void Release(const std::string& name) = 0;
  // Adds `delta` holders; the count never drops below 0.
  virtual void Adjust(int32_t delta, const std::string& name) = 0;
};

class DBusWakeLockImpl : public IWakeLock {
 public:
  // The process's one instance, built on first use.
  static IWakeLock& Instance();

  DBusWakeLockImpl();
  // An open keep-alive is left to expire with its period.
  ~DBusWakeLockImpl() override;

  void Acquire(const std::string& name) override;
  void Release(const std::string& name) override;
  void Adjust(int32_t delta, const std::string& name) override;

 private:
  void KeepAliveThread();
  bool IsMceRunning();
  bool StartKeepAlive(const std::string& name, int32_t& periodSeconds);
  bool StopKeepAlive(const std::string& name);
  bool CheckConnection();

  std::mutex mutex_;
  std::condition_variable changed_;
  DBusConnection* connection_ = nullptr;  // keep-alive thread only, after construction
  bool running_ = true;
  int32_t holders_ = 0;
  std::thread thread_;
};

}  // namespace wake_lock
