// The GUI's end: connects with a one-time token, binds roots by name and
// runs its own receive loop.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "event.h"
#include "remote_client.h"
#include "socket.h"
#include "zemsdk/ipc/framework.h"

namespace zemsdk {
namespace utils {

bool ConnectUnixSocket(int& fd, const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("Too long socket path");
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd > 0) ::close(fd);
  fd = s;
  if (s == -1) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace utils

namespace ipc {
namespace {

void CloseFd(int& fd) {
  if (fd > 0) ::close(fd);
  fd = 0;
}

class IpcClientFrameworkImpl final : public IpcBaseFrameworkImpl, public IIpcClientFramework {
 public:
  IpcClientFrameworkImpl(const std::string& path, std::unique_ptr<IDBusClient> token_client)
      : IpcBaseFrameworkImpl(path), token_client_(std::move(token_client)) {}

  ~IpcClientFrameworkImpl() override {
    Stop();
    if (client_) {
      client_->Stop();  // also when Run never started: waiting calls end
      client_->GetConnection()->SetWakeFd(-1);
    }
    token_client_.reset();
    client_.reset();
    CloseFds();
  }

  std::shared_ptr<IpcRemoteClientImpl> GetClientShared(IpcRemoteClientImpl*) override {
    return client_;
  }

  std::unique_ptr<IDispatcher> CreateRootDispatcher(const char*) override {
    throw std::runtime_error("Unsupported operation");
  }

  bool Connect() override {
    // The token is asked for first, so that it follows the connect at once:
    // the service gives an unproven connection only a short while, and the
    // D-Bus round trip is not part of it.
    std::string token;
    try {
      token = token_client_ ? token_client_->GetToken() : std::string();
    } catch (const std::exception&) {
      return false;
    }
    int fd = -1;
    if (!utils::ConnectUnixSocket(fd, path_)) {
      if (fd > 0) ::close(fd);
      std::fill(token.begin(), token.end(), '\0');
      return false;
    }
    auto connection = std::make_unique<SocketConnectionImpl>();
    static_cast<void>(connection->Attach(fd, false));  // blocking until the handshake is done
    const bool sent =
        token.size() == kTokenLength &&
        connection->Send(reinterpret_cast<const uint8_t*>(token.data()), kTokenLength);
    std::fill(token.begin(), token.end(), '\0');
    if (!sent) return false;
    uint8_t answer = 0;
    uint32_t size = 1;
    if (!connection->Receive(&answer, size) || answer != 'Y') return false;
    if (!connection->SetNonBlocking()) return false;
    if (client_) client_->Stop();
    CloseFds();
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    wake_read_ = pipe_ends[0];
    wake_write_ = pipe_ends[1];
    output_wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (output_wake_ == -1) {
      output_wake_ = 0;
      return false;
    }
    connection->SetWakeFd(output_wake_);
    client_ = std::make_shared<IpcRemoteClientImpl>();
    static_cast<void>(client_->Attach(std::move(connection), this));  // always succeeds
    return true;
  }

  bool Run() override {
    if (!client_ || started_.exchange(true)) return false;
    IConnection* connection = client_->GetConnection();
    pollfd fds[3] = {
        {wake_read_, POLLIN, 0}, {output_wake_, POLLIN, 0}, {connection->GetHandle(), POLLIN, 0}};
    bool lost = false;
    uint8_t buffer[kReadChunk];
    for (;;) {
      fds[2].events = short(POLLIN | (connection->HasPendingOutput() ? POLLOUT : 0));
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        lost = true;
        break;
      }
      if (fds[0].revents) break;
      if (fds[1].revents) {
        uint64_t count;
        static_cast<void>(::read(output_wake_, &count, sizeof count));  // only clears the counter
      }
      const short events = fds[2].revents;
      fds[2].revents = 0;
      if ((events & POLLOUT) && !connection->FlushPending()) {
        lost = true;
        break;
      }
      if (events & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
        // Reads go on without a poll while they come back full or a frame
        // is still coming (see ConnectionManagerImpl::ReadConnection); a
        // bounded run, so a stop is still seen under a flood.
        ReadOutcome read = ReadOutcome::kFilled;
        auto more = [&] {
          return read == ReadOutcome::kFilled ||
                 (read == ReadOutcome::kDrained && client_->InFrame());
        };
        int reads = 0;
        for (; more() && reads < kReadsPerPoll; ++reads) {
          uint32_t size = sizeof buffer;
          uint8_t* space = client_->ReadSpace(buffer, size);
          try {
            read = ReadInto(*connection, space, size, buffer, uint32_t(sizeof buffer),
                            [this](const uint8_t* data, uint32_t length) {
                              return client_->OnData(data, length);
                            });
          } catch (...) {
            read = ReadOutcome::kRefused;
          }
        }
        // Nothing to read after a poll that saw no data: the socket failed.
        if (read == ReadOutcome::kRefused ||
            (read == ReadOutcome::kNothing &&
             (connection->IsClosed() || (reads == 1 && !(events & POLLIN))))) {
          lost = true;
          break;
        }
      }
    }
    IConnectionListener* listener = listener_.load();
    stopped_.Set();
    // The listener may destroy this framework: nothing of it is touched after.
    if (lost && listener) listener->OnConnectionLost();
    return false;
  }

  void Stop() override {
    if (wake_write_ <= 0) return;
    const uint8_t byte = 'c';
    // The byte stays in the pipe, so a loop that starts later ends at once.
    if (::write(wake_write_, &byte, 1) != 1) return;
    if (!started_.load()) return;
    stopped_.Wait();
    if (client_) client_->Stop();
  }

  std::unique_ptr<IObject> BindRoot(const char* name) override {
    return client_ ? client_->BindRoot(name) : nullptr;
  }

  std::unique_ptr<IObject> CreateLocalObject(std::unique_ptr<IDispatcher> dispatcher) override {
    if (!client_) throw std::runtime_error("Not connected");
    return client_->CreateLocalObject(std::move(dispatcher));
  }

  void SetConnectionListener(IConnectionListener* listener) override { listener_.store(listener); }

 private:
  static constexpr size_t kTokenLength = 16;
  static constexpr int kReadsPerPoll = 16;

  void CloseFds() {
    CloseFd(wake_read_);
    CloseFd(wake_write_);
    CloseFd(output_wake_);
  }

  int wake_read_ = 0;
  int wake_write_ = 0;
  int output_wake_ = 0;
  std::atomic<bool> started_{false};
  Event stopped_{false};
  std::shared_ptr<IpcRemoteClientImpl> client_;
  std::atomic<IConnectionListener*> listener_{nullptr};
  std::unique_ptr<IDBusClient> token_client_;
};

}  // namespace

std::unique_ptr<IIpcClientFramework> CreateIpcClientFramework(
    const std::string& socket_path, std::unique_ptr<IDBusClient> token_client) {
  return std::make_unique<IpcClientFrameworkImpl>(socket_path, std::move(token_client));
}

}  // namespace ipc
}  // namespace zemsdk
