// The further ways a transport fetches a file: a transport the product
// supplies for a source, a management server reached through a service
// object of the configuration, and a local or mounted file path. Each turns
// its outcome into an update result code. One thread at a time.
#pragma once

#include <cstdint>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/threads/runnable.h"
#include "varno/base/nocase_string.h"
#include "varno/base/progress.h"
#include "varno/base/result_codes.h"
#include "varno/http/download_target.h"
#include "varno/transport/service_download.h"

namespace VARNO {

// The run's credit for file system steps (taken before, given back after).
class ICredit {
 public:
  virtual ~ICredit() = default;
  virtual int32_t acquire() = 0;
  virtual int32_t release() = 0;
};

// Taking and giving back do nothing.
class NullCredit : public ICredit {
 public:
  int32_t acquire() override { return 0; }
  int32_t release() override { return 0; }
  static NullCredit& instance();
};

// Management-server result codes.
enum : uint32_t {
  kMsServerBusy = 0xA0430003u,
  kMsPhysical = 0xA0430004u,
  kMsAgentPhysical = 0xA0430005u,
  kMsMasterPhysical = 0xA0430006u,
  kMsInvalidTransport = 0xA0430002u,
  kMsReceiveError = 0xA0430010u,
  kMsLastPiece = 0x20430001u,
  kMsRetry = 0x80000221u,
  kMsNoSuchFile = 0x80010102u,
};

// The service a management-server transport talks to (product side).
class IManagementService : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x6a41c0e2u;
  [[nodiscard]] virtual oxa::result_t Connect() = 0;
  [[nodiscard]] virtual oxa::result_t ConnectToMaster() = 0;
  // Up to `size` bytes of `path` from `offset`; kMsLastPiece with the last.
  [[nodiscard]] virtual oxa::result_t ReadFilePiece(const char16_t* path, uint64_t offset, uint8_t* buffer,
                                                    uint32_t size, uint32_t* read) = 0;
  virtual void Disconnect() = 0;

 protected:
  ~IManagementService() = default;
};

class IManagementServiceProvider : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x6a41c0e3u;
  [[nodiscard]] virtual oxa::result_t CreateService(IManagementService** service) = 0;

 protected:
  ~IManagementServiceProvider() = default;
};

class CustomTransportHolder {
 public:
  CustomTransportHolder(ITransportsProvider& provider, ICredit& credit) : provider_(provider), credit_(credit) {}
  void set(oxa::intrusive_ptr<ICustomTransport> transport) { transport_ = std::move(transport); }
  void release() { transport_ = nullptr; }
  bool held() const noexcept { return static_cast<bool>(transport_); }
  // Throws std::bad_alloc when the path cannot be converted.
  [[nodiscard]] UpdateResult download(const NoCaseString& path, oxa::IIO& io);

 private:
  ITransportsProvider& provider_;
  ICredit& credit_;
  oxa::intrusive_ptr<ICustomTransport> transport_;
};

class ManagementServerTransport {
 public:
  // `provider` may be null or fail: every download then gives 28. `credit` is
  // taken as by the other transports but not used: no step here is paced.
  ManagementServerTransport(oxa::IObject* provider, int64_t timeoutSeconds, IDownloadContext& context,
                            ICredit& credit);
  virtual ~ManagementServerTransport() { disconnect(); }
  ManagementServerTransport(const ManagementServerTransport&) = delete;
  ManagementServerTransport& operator=(const ManagementServerTransport&) = delete;

  [[nodiscard]] UpdateResult connect(bool master);
  [[nodiscard]] UpdateResult getFile(const NoCaseString& fileName, IDownloadTarget& target,
                                     const NoCaseString& folder, bool master);
  void disconnect();
  bool connected() const noexcept { return connected_; }

 protected:
  // One second between attempts while the server is busy; tests shorten it.
  virtual void waitBusy();

 private:
  oxa::intrusive_ptr<IManagementService> service_;
  oxa::intrusive_ptr<oxa::IShutdown> shutdown_;
  bool connected_ = false;
  IDownloadContext& context_;
  int64_t timeout_;
};

class LocalFileTransport {
 public:
  LocalFileTransport(IDownloadContext& context, ICredit& credit) : context_(context), credit_(credit) {}
  // Copies `path` into `target`, continuing after the bytes it holds.
  [[nodiscard]] UpdateResult download(const NoCaseString& path, IDownloadTarget& target);

 private:
  [[nodiscard]] UpdateResult copy(const NoCaseString& path, IDownloadTarget& target);

  IDownloadContext& context_;
  ICredit& credit_;
};

}  // namespace VARNO
