// Progress tree and download progress of an update run.
//
// Every node counts its own done and total units; a child room contributes
// a share of its parent's units in proportion to its own completion (its
// weight times done / total), and the root tells its notifier after every
// change. DownloadProgress is the root a run reports to: it turns the
// root's notifications into whole percentages that never go down and counts
// transferred bytes and transfer time for the download speed.
//
// A node owns its child rooms (destroyed with it). Not thread-safe: the
// parallel download workers report through their own context.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "oxa/object.h"
#include "varno/base/nocase_string.h"

namespace VARNO {

class Credentials;     // configuration of a run
struct ProxySettings;  // proxy of a transport

class IProgress {
 public:
  virtual ~IProgress() = default;

  class IRoom;
};

class IProgress::IRoom : public IProgress {
 public:
  virtual void advance(int32_t delta) = 0;
  virtual uint32_t current() const = 0;
  virtual void setTotal(uint32_t total) = 0;
  virtual uint32_t total() const = 0;
  // A new child contributing `weight` units; owned by this node.
  virtual IRoom* createRoom(uint32_t weight) = 0;
  virtual void setWeight(uint32_t weight) = 0;
  virtual uint32_t weight() const = 0;
};

class ProgressRoom;

class Progress : public IProgress::IRoom {
 public:
  class INotif {
   public:
    virtual void notify(uint32_t done, uint32_t total) = 0;

   protected:
    ~INotif() = default;
  };

  // A root; without a notifier, notifications go nowhere.
  explicit Progress(INotif* notifier = nullptr, uint32_t total = 0);
  ~Progress() override;
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void advance(int32_t delta) override;
  uint32_t current() const override { return done_; }
  void setTotal(uint32_t total) override;
  uint32_t total() const override { return total_; }
  IRoom* createRoom(uint32_t weight) override;
  void setWeight(uint32_t weight) override;
  uint32_t weight() const override { return weight_; }

 protected:
  struct Entry {
    uint32_t contribution = 0;
    Progress* parent = nullptr;
    std::unique_ptr<ProgressRoom> room;
  };

  void propagate();

 private:
  friend class ProgressRoom;

  std::list<Entry> children_;
  uint32_t total_ = 0;
  uint32_t childWeights_ = 0;
  uint32_t done_ = 0;
  uint32_t weight_ = 0;
  Entry* entry_ = nullptr;
  INotif* notifier_;
};

class ProgressRoom : public Progress {
 public:
  explicit ProgressRoom(uint32_t total) : Progress(nullptr, total) {}
};

// What a transfer reports while it runs.
class IDownloadContext {
 public:
  virtual ~IDownloadContext() = default;
  virtual void transferStarted() = 0;
  virtual void transferStopped() = 0;
  virtual bool requestProxyCredentials(const NoCaseString& host, uint16_t port, Credentials& credentials) = 0;
  virtual int32_t resolveProxy(const NoCaseString& url, std::vector<ProxySettings>& proxies) = 0;
  // The object to shut down when the run is cancelled during a connection;
  // null releases the previous one.
  virtual void registerShutdownHandler(oxa::IObject* handler) = 0;
  virtual bool isCancelled() = 0;
  virtual void bytesTransferred(uint32_t bytes) = 0;
  virtual void bytesTransferred(uint32_t bytes, uint64_t microseconds) = 0;
};

class IDownloadTimeAccumulator {
 public:
  virtual void addTime(uint64_t microseconds) = 0;

 protected:
  ~IDownloadTimeAccumulator() = default;
};

class DownloadProgress : public IDownloadContext,
                         public IDownloadTimeAccumulator,
                         public Progress,
                         public Progress::INotif {
 public:
  DownloadProgress() : Progress(this) {}

  void transferStarted() override;
  void transferStopped() override;
  bool requestProxyCredentials(const NoCaseString&, uint16_t, Credentials&) override { return false; }
  int32_t resolveProxy(const NoCaseString&, std::vector<ProxySettings>&) override { return 0; }
  void registerShutdownHandler(oxa::IObject*) override {}
  bool isCancelled() override { return false; }
  void bytesTransferred(uint32_t bytes) override { bytes_ += bytes; }
  void bytesTransferred(uint32_t bytes, uint64_t microseconds) override {
    bytes_ += bytes;
    accumulated_ += microseconds;
  }

  // The overall percentage rose to `percent`; the product overrides it.
  virtual void onPercent([[maybe_unused]] uint32_t percent) {}
  void notify(uint32_t done, uint32_t total) override;
  void addTime(uint64_t microseconds) override { accumulated_ += microseconds; }

  // Bytes per second; 0 before any time or byte was counted.
  double downloadSpeed() const;
  uint64_t totalBytes() const { return bytes_; }

 protected:
  // Microseconds of a monotonic clock: a wall-clock step never makes a
  // transfer look longer or negative.
  virtual uint64_t now() const;

 private:
  uint64_t start_ = 0;
  uint64_t accumulated_ = 0;
  uint32_t lastPercent_ = 0;
  uint64_t bytes_ = 0;
};

class EmptyDownloadProgress : public DownloadProgress {};

}  // namespace VARNO
