// File-system events on watched paths (inotify), told to registered listeners.
// Events are read on one thread and delivered on another, so a listener never
// delays the reading of the kernel's queue nor runs under the watcher's locks.
//
// Thread safety: every member may be called from any thread, listeners
// included. Listeners are not owned and must stay alive until removed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace watcher_files {

class Listener {
 public:
  virtual ~Listener() = default;
  // `path`: the watched path, joined with the event's name when it has one.
  virtual void OnFileEvent(const std::string& path, uint32_t mask) = 0;
};

class IWatcherFiles {
 public:
  virtual ~IWatcherFiles() = default;
  // False when the path is watched already or the kernel refuses it.
  virtual bool AddWatch(const std::string& path, uint32_t mask) = 0;
  virtual void RemoveWatch(const std::string& path) = 0;
  // False for null and for a listener already present.
  virtual bool AddListener(Listener* listener) = 0;
  virtual void RemoveListener(Listener* listener) = 0;
};

// Throws std::system_error when inotify or the stop pipe cannot be made.
std::unique_ptr<IWatcherFiles> CreateWatcherFiles();

class WatcherFilesImpl : public IWatcherFiles {
 public:
  WatcherFilesImpl();
  ~WatcherFilesImpl() override;
  WatcherFilesImpl(const WatcherFilesImpl&) = delete;
  WatcherFilesImpl& operator=(const WatcherFilesImpl&) = delete;

  bool AddWatch(const std::string& path, uint32_t mask) override;
  void RemoveWatch(const std::string& path) override;
  bool AddListener(Listener* listener) override;
  void RemoveListener(Listener* listener) override;

 private:
  struct Event {
    uint32_t mask;
    std::string path;
  };

  void ReadLoop(int pipeRead);
  // Reads and converts one buffer of the kernel's queue; false on a failure
  // that ends the reader.
  bool ReadEvents(std::vector<Event>& batch);
  void DispatchLoop();

  int inotifyFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::thread readerThread_;
  std::mutex watchMutex_;
  std::map<std::string, int32_t> pathToWatch_;
  std::map<int32_t, std::string> watchToPath_;
  std::mutex listenerMutex_;
  std::condition_variable batchReady_;
  std::set<Listener*> listeners_;
  std::thread dispatchThread_;
  bool stopping_ = false;
  std::vector<Event> pending_;
};

}  // namespace watcher_files
