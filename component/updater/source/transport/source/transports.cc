/*
 * Moves update files from three kinds of source into download targets: a custom transport handed
 * an IO object, a management server read piece by piece, and a local file copied in blocks. The
 * server and local paths check the IDownloadContext's cancellation flag between pieces and report
 * each written chunk through bytesTransferred. Scope guards pair transferStarted with
 * transferStopped and credit acquire with release, so every early return leaves both balanced. Two
 * switch tables turn server status codes into UpdateResult values, one for connecting and one for
 * piece reads. getFile connects on demand, and disconnect acts only while connected.
 */
#include "varno/transport/transports.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <typeinfo>

#include "oxa/text/convert.h"
#include "varno/base/local_file.h"
#include "varno/base/log.h"

namespace VARNO {
namespace {

// Gives the credit back however the step ends.
class CreditStep {
 public:
  // Acquire and release results are discarded; the guard only promises that each acquire is
  // matched by one release, even on an early return.
  explicit CreditStep(ICredit& credit) : credit_(credit) { static_cast<void>(credit_.acquire()); }
  ~CreditStep() { static_cast<void>(credit_.release()); }
  CreditStep(const CreditStep&) = delete;
  CreditStep& operator=(const CreditStep&) = delete;

 private:
  ICredit& credit_;
};

class TransferBracket {
 public:
  explicit TransferBracket(IDownloadContext& context) : context_(context) { context_.transferStarted(); }
  ~TransferBracket() { context_.transferStopped(); }
  TransferBracket(const TransferBracket&) = delete;
  TransferBracket& operator=(const TransferBracket&) = delete;

 private:
  IDownloadContext& context_;
};

// Zero means connected; any code not listed falls to kUpdAdminUnknown rather than failing
// silently.
[[nodiscard]] UpdateResult ConnectResult(uint32_t code) {
  switch (code) {
    case 0: return kUpdOk;
    case kMsPhysical: return kUpdAdminPhysical;
    case kMsAgentPhysical: return kUpdAgentPhysical;
    case kMsMasterPhysical: return kUpdMasterPhysical;
    case kMsInvalidTransport: return kUpdAdminInvalidTransportId;
    case 0x80000051u: return kUpdCancelled;
    default: return kUpdAdminUnknown;
  }
}

// Called only for codes with the top bit set; unlisted codes become kUpdAdminReceiveUnknown.
[[nodiscard]] UpdateResult PieceFailure(uint32_t code) {
  switch (code) {
    case kMsNoSuchFile: return kUpdFileNotOnSource;
    case kMsInvalidTransport: return kUpdAdminInvalidTransportId;
    case kMsReceiveError: return kUpdAdminReceiveError;
    case 0x80000046u: return kUpdOk;
    default: return kUpdAdminReceiveUnknown;
  }
}

}  // namespace

// One shared instance, built on the first call and returned by reference to every caller.
NullCredit& NullCredit::instance() {
  static NullCredit credit;
  return credit;
}

UpdateResult CustomTransportHolder::download(const NoCaseString& path, oxa::IIO& io) {
  static_cast<void>(provider_);
  static_cast<void>(credit_);
  // Without a transport nothing can be fetched, so the provider and credit members are left
  // untouched.
  if (!transport_) return kUpdLogicError;
  // The path is already 8-bit UTF-8 text; a conversion that fails for
  // another reason than memory is a bad cast.
  if (path.size() > UINT32_MAX) throw std::bad_cast();
  const oxa::result_t rc = transport_->DownloadFile(path.data(), static_cast<uint32_t>(path.size()), &io);
  // This one status is reported as a missing file before the generic HTTP mapping handles every
  // other code.
  if (static_cast<uint32_t>(rc) == 0x8000004Cu) return kUpdFileNotOnSource;
  return HttpClientResultToCoreError(rc);
}

ManagementServerTransport::ManagementServerTransport(oxa::IObject* provider, int64_t timeoutSeconds,
                                                     IDownloadContext& context, ICredit& /*credit*/)
    : context_(context), timeout_(timeoutSeconds) {
  // Any failure below leaves service_ empty, which later makes connect return kUpdDownloadError;
  // the credit argument is not kept.
  if (provider == nullptr) return;
  oxa::intrusive_ptr<IManagementServiceProvider> factory;
  if (oxa::Failed(provider->QueryInterface(IManagementServiceProvider::kIid, factory.Ref())))
    return;
  oxa::intrusive_ptr<IManagementService> service;
  if (oxa::Failed(factory->CreateService(service.Ref())) || !service) return;
  service_ = service;
  // The result is ignored, so shutdown_ may stay null and be registered as a null handler in
  // connect.
  static_cast<void>(service_->QueryInterface(oxa::IShutdown::kIid, shutdown_.Ref()));
}

void ManagementServerTransport::waitBusy() {
  // Only the busy server is waited for; cancellation is checked before and
  // after every attempt.
  struct timespec second = {1, 0};
  // nanosleep writes the unslept remainder back into second, so a signal resumes the wait rather
  // than restarting the full second; any other error ends the wait early.
  while (nanosleep(&second, &second) != 0 && errno == EINTR) {
  }
}

UpdateResult ManagementServerTransport::connect(bool master) {
  if (!service_) return kUpdDownloadError;
  // A second connect is a no-op until disconnect clears the flag.
  if (connected_) return kUpdOk;
  // The shutdown handler is registered only for the connect attempt; the Unregister guard clears
  // it on every return path.
  context_.registerShutdownHandler(shutdown_.get());
  struct Unregister {
    IDownloadContext& context;
    ~Unregister() { context.registerShutdownHandler(nullptr); }
  } unregister{context_};
  // Milliseconds, drained by 1000 per busy reply: with timeout_ 3 the budget goes 3000, 2000,
  // 1000, 0, so the third busy answer returns kUpdAdminBusy.
  int64_t budget = timeout_ * 1000;
  for (;;) {
    if (context_.isCancelled()) return kUpdCancelled;
    const uint32_t code = static_cast<uint32_t>(master ? service_->ConnectToMaster() : service_->Connect());
    if (code == kMsServerBusy) {
      waitBusy();
      budget -= 1000;
      if (budget == 0) return kUpdAdminBusy;
      continue;
    }
    const UpdateResult result = ConnectResult(code);
    if (result == kUpdOk) connected_ = true;
    return result;
  }
}

UpdateResult ManagementServerTransport::getFile(const NoCaseString& fileName, IDownloadTarget& target,
                                                const NoCaseString& folder, bool master) {
  NoCaseString path = folder;
  // Only one leading separator is dropped: folder "/upd/" and file "a.bin" give "upd/a.bin".
  if (!path.empty() && (path[0] == '\\' || path[0] == '/')) path = NoCaseString(path.data() + 1, path.size() - 1);
  path += fileName;
  const UpdateResult connected = connect(master);
  if (connected != kUpdOk) return connected;
  oxa::types::u16string_t widePath;
  uint64_t offset = 0;
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    if (context_.isCancelled()) return kUpdCancelled;
    uint32_t read = 0;
    uint32_t code = 0;
    {
      // The bracket covers conversion and read, so the context sees a start and stop for every
      // piece, even when conversion fails.
      TransferBracket bracket(context_);
      widePath = oxa::types::u16string_t();
      if (oxa::Failed(oxa::text::AppendUtf8AsUtf16(path.data(), path.data() + path.size(), widePath, 0)))
        return kUpdLogicError;
      code = static_cast<uint32_t>(service_->ReadFilePiece(widePath.data(), offset, buffer.data(),
                                                           static_cast<uint32_t>(buffer.size()), &read));
    }
    // A retry repeats the same offset; the cancellation check at the loop top still runs first.
    if (code == kMsRetry) continue;
    if (static_cast<int32_t>(code) < 0) return PieceFailure(code);
    // A count larger than the buffer would make write read past it, so it is refused.
    if (read > buffer.size()) return kUpdAdminReceiveUnknown;
    const UpdateResult written = target.write(buffer.data(), read);
    // Results that isSuccess accepts count as written, unlike the local copy, which accepts only
    // kUpdOk.
    if (written != kUpdOk && !isSuccess(written)) return written;
    context_.bytesTransferred(read);
    // The last piece is written and counted before returning; other success codes advance the
    // offset by the bytes read.
    if (code == kMsLastPiece) return kUpdOk;
    offset += read;
  }
}

void ManagementServerTransport::disconnect() {
  if (!connected_) return;
  service_->Disconnect();
  connected_ = false;
}

UpdateResult LocalFileTransport::download(const NoCaseString& path, IDownloadTarget& target) {
  TransferBracket bracket(context_);
  return copy(path, target);
}

UpdateResult LocalFileTransport::copy(const NoCaseString& path, IDownloadTarget& target) {
  Log log;
  LocalFile file(path, log);
  uint32_t offset = 0;
  uint64_t size = 0;
  StdioFile stream;
  {
    // The credit is held around file access only, never around target.write.
    CreditStep step(credit_);
    offset = target.resumeOffset();
    size = file.size();
    const UpdateResult opened = file.open("rb", stream);
    if (opened == kUpdNoSuchFile) return kUpdFileNotOnSource;
    if (opened != kUpdOk && !isSuccess(opened)) return kUpdDownloadError;
  }
  // The stream is freshly opened, so seeking from the current position resumes at the target's
  // offset from the file start.
  if (offset != 0) {
    CreditStep step(credit_);
    if (fseeko(stream.get(), static_cast<off_t>(offset), SEEK_CUR) != 0) return ErrnoToResult(errno);
  }
  std::vector<uint8_t> buffer(102400);
  uint64_t position = offset;
  // size is taken before reading: with size 250000 and offset 0 the 102400-byte buffer reads
  // 102400, 102400 and 45200 bytes.
  while (position < size) {
    if (context_.isCancelled()) return kUpdCancelled;
    size_t n = 0;
    {
      CreditStep step(credit_);
      n = std::fread(buffer.data(), 1, buffer.size(), stream.get());
      // A zero read before size is reached ends the copy: kUpdDownloadError if the stream reports
      // an error, otherwise kUpdOk.
      if (n == 0) return std::ferror(stream.get()) ? kUpdDownloadError : kUpdOk;
    }
    const UpdateResult written = target.write(buffer.data(), n);
    if (written != kUpdOk) return written;
    context_.bytesTransferred(static_cast<uint32_t>(n));
    position += n;
  }
  return kUpdOk;
}

}  // namespace VARNO
