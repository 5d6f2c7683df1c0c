// The service's signals. SIGTERM stops the service, SIGHUP re-applies the
// provisioning file, and the crash signals (SIGABRT, SIGILL, SIGFPE, SIGSEGV,
// SIGBUS) append one line naming what the crashing thread did ("Scan",
// "BasesLoading", "Unknown") to the crash-marker file before the process
// dies by the signal.
//
// The asynchronous handler only relays the signal as a 12-byte datagram
// (pthread_self, kernel thread id, signal; host byte order) to a worker
// thread over the relay socket and waits for the worker's one-byte answer;
// the worker does the work. SIGTERM and SIGHUP stay blocked on the worker,
// so a handler never waits for an answer only its own thread could give; a
// crash on the worker writes its line itself. Every wait for an answer is
// bounded.
//
// One per process, built on the first Instance, never removed.
#pragma once

#include <string>
#include <thread>

namespace service {

constexpr char kSignalRelaySocketName[] = "/.vyl_service.socket";
// The worker thread's name, for diagnostics.
constexpr char kSignalWorkerName[] = "vyl-signals";

struct SignalPaths {
  std::string dataFolder;        // made when missing; holds the relay socket
  std::string markerFile;        // the crash-marker file
  std::string provisioningFile;  // read on SIGHUP; empty: its fixed place
};

class SignalHandler {
 public:
  // Built at the fixed data folder on first use. std::runtime_error (the
  // failed call and errno) when it cannot be built, the relay socket's bind
  // included; a later call tries again.
  static SignalHandler& Instance();
  // Returns when the worker has ended (SIGTERM, a recognised crash, a
  // socket failure, or the process's exit).
  static void Wait();

  ~SignalHandler();
  SignalHandler(const SignalHandler&) = delete;
  SignalHandler& operator=(const SignalHandler&) = delete;

 private:
  explicit SignalHandler(const SignalPaths& paths);
  // Builds the handler at `paths` unless it was built.
  static SignalHandler& Install(const SignalPaths& paths);
  static SignalHandler*& Built();
  void WorkThread(int socket);
  // Takes one datagram, acts on it (while `running`; afterwards only a crash
  // is written down) and answers its sender. While running: whether the
  // worker goes on; afterwards: whether a datagram was there.
  bool Answer(int socket, bool running);
  // The worker's action for one relayed signal; true: it keeps running.
  bool HandleSignal(int signal, int threadId);

  SignalPaths paths_;
  std::string relayPath_;
  int stopPipe_[2] = {-1, -1};
  std::thread worker_;
};

// Gives the calling thread its own alternate signal stack, once; freed when
// the thread ends. Every thread the service starts calls it first.
void UseAlternateSignalStack();

// Re-applies the provisioning file at `path` (its fixed place when empty)
// to the settings store; nothing unless the whole file was read and its
// signature verified, nothing before the service paths are set.
void ReloadAppConfig(const std::string& path = std::string());

}  // namespace service
