// VARNO::CallbackInterface: everything the updater core asks of the product
// (configuration, folders, %Name% values, decisions on files and components,
// rollback and recovery lists, notifications), with the defaults the core
// relies on when the task layer does not override an operation. The folder
// operations are non-virtual and name every folder of the working area.
//
// The object lives for the whole task; the core calls it from the run's
// thread, except what parallel download workers call on theirs.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "oxa/io.h"
#include "varno/base/async_runner.h"
#include "varno/base/log.h"
#include "varno/base/nocase_string.h"
#include "varno/base/result_codes.h"
#include "varno/http/journal.h"
#include "varno/http/socket.h"
#include "varno/index/configuration.h"
#include "varno/index/file_info.h"
#include "varno/index/index_reader.h"
#include "varno/run/file_context.h"
#include "varno/sources/anti_blocking.h"
#include "varno/sources/sources.h"
#include "varno/transport/transports.h"

namespace VARNO {

class PassContext;
class IStorageManager;

// A cached copy of a downloaded file: written by the download, read and
// finished by the installation.
class ICachedFileSource : public IFileReader, public IFileWriter {
 public:
  // A read-only stream over the copy; null when it cannot be opened.
  virtual oxa::intrusive_ptr<oxa::IIO> openForReading() const = 0;
  [[nodiscard]] virtual UpdateResult finish() = 0;
};

class IShareCredentialsProvider {
 public:
  virtual ~IShareCredentialsProvider() = default;
  // The credentials of the network share a configured source names.
  virtual bool getShareCredentials([[maybe_unused]] const Source& source,
                                   [[maybe_unused]] Credentials& credentials) {
    return false;
  }
};

class ICacheController {
 public:
  virtual ~ICacheController() = default;
  virtual std::shared_ptr<ICachedFileSource> getFileCache(FileInfo& file, Log& log) = 0;
  virtual void notifyCaches() {}
  virtual void clearCaches() {}
};

// The journal of a run: events and texts, and the components left out.
class RunJournal : public JournalInterface {
 public:
  virtual void componentsNotUpdated(const std::vector<NoCaseString>& componentIds,
                                    UpdateResult reason, int32_t frameworkCode) {
    (void)componentIds;
    (void)reason;
    (void)frameworkCode;
  }
  // Final results of the passes and runs.
  virtual void updateCompleted([[maybe_unused]] UpdateResult result) {}
  virtual void retranslationCompleted([[maybe_unused]] UpdateResult result) {}
  virtual void rollbackCompleted([[maybe_unused]] UpdateResult result) {}
  virtual void sourceSelected([[maybe_unused]] const NoCaseString& url,
                              [[maybe_unused]] bool withProxies) {}
  // An index read from its local copy or downloaded, with its dates.
  virtual void indexProcessed([[maybe_unused]] const std::vector<NoCaseString>& componentIds,
                              [[maybe_unused]] const NoCaseString& newDate,
                              [[maybe_unused]] const NoCaseString& localDate) {}
};

struct StatusRecord {
  int32_t first = 0;
  int32_t second = 0;
};

struct ClientIdentity {
  NoCaseString identity;
  NoCaseString second;
  NoCaseString third;
};

// The defaults below ignore their arguments.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

class CallbackInterface : public IHostResolver,
                          public IShareCredentialsProvider,
                          public ThreadAsyncRunner,
                          public ICacheController,
                          public IEnvironmentString,
                          public IInternetChecker,
                          public IIndexCallbacks {
 public:
  // What the product can use to have a local file's signature checked.
  class ILocalIndexSignatureChecker {
   public:
    virtual ~ILocalIndexSignatureChecker() = default;
    virtual bool checkSignature(const FileInfo& file) = 0;
  };

  CallbackInterface() = default;
  ~CallbackInterface() override = default;
  CallbackInterface(const CallbackInterface&) = delete;
  CallbackInterface& operator=(const CallbackInterface&) = delete;

  bool resolve(const Address& address, SockAddrList& out) override;
  const UpdaterConfiguration& configuration() override = 0;
  virtual void rollbackSucceeded(const FileList& restored, uint8_t passKind,
                                 const NoCaseString& indexDate) {}
  virtual void recoverySucceeded(const FileList& restored, uint8_t passKind,
                                 const NoCaseString& indexDate) {}
  virtual bool rollbackFinished(uint8_t passKind) = 0;
  virtual bool readRollbackFiles(FileList& out, uint8_t passKind) = 0;
  virtual bool recoveryCheckpoint(uint8_t passKind) { return false; }
  virtual bool readRecoveryFiles(FileList& out, uint8_t passKind) { return false; }
  virtual void publishStatus(const StatusRecord& status) {}
  virtual FileInfo primaryIndex(uint8_t passKind) = 0;
  virtual FileInfo secondSiteListFile() = 0;
  virtual FileInfo firstSiteListFile() = 0;
  virtual bool checkComponentFile(const FileInfo& file, uint8_t passKind) { return false; }
  virtual bool rejectDuplicateFiles(const NoCaseString& category, uint8_t passKind) {
    return false;
  }
  virtual UpdateResult checkFilesToDownload(FileList& files, const FileList& localFiles,
                                            ILocalIndexSignatureChecker& checker, bool& done,
                                            uint8_t passKind) {
    return checkFilesToDownloadEx(files, localFiles, checker, done, passKind, NoCaseString());
  }
  virtual UpdateResult checkFilesToDownloadEx(FileList& files, const FileList& localFiles,
                                              ILocalIndexSignatureChecker& checker, bool& done,
                                              uint8_t passKind, const NoCaseString& text) {
    return kUpdOk;
  }
  virtual bool CheckComponents(const FileList& files, uint8_t passKind) { return true; }
  // The check before installation over the pass's own list: the product may
  // unmark the files of a component it refuses, which the pass then leaves
  // out. False stops the pass (39).
  virtual bool CheckComponents(FileList& files, uint8_t passKind) {
    return CheckComponents(static_cast<const FileList&>(files), passKind);
  }
  // False when the record could not be made durable: the pass then keeps no
  // rollback and says so.
  [[nodiscard]] virtual bool SaveRollbackInfo(const FileList& files, bool noInvalidLocalFile,
                                              uint8_t passKind, const NoCaseString& indexDate) = 0;
  virtual bool SaveRecoveryInfo(const FileList& files, bool flag, uint8_t passKind,
                                const NoCaseString& indexDate) {
    return true;
  }
  virtual void restoreVerificationFailed(const FileList& verified, int32_t zero,
                                         const NoCaseString& indexDate) {}
  virtual void componentsInstalled(const std::map<NoCaseString, FileList, NoCaseLess>& byCategory,
                                   bool flag) {}
  virtual void updateFilesDownloaded(PassContext& context) {}
  virtual bool acceptMissingIndex(const FileInfo& index) { return false; }
  virtual bool checkFileCustomActions(const FileInfo& file) { return true; }
  // value: 0 good, 1 mismatch, 2 missing.
  virtual bool acceptFileCheckResult(const FileInfo& file, int32_t value,
                                     oxa::IObject* dataStorage) {
    return value == 0;
  }
  virtual bool acceptIndex(const NoCaseString& sourceIndexDate, const FileInfo& updatePrimary,
                           const FileInfo& retranslationPrimary) {
    return true;
  }
  virtual void indexDateInstalled(const NoCaseString& indexDate) {}
  virtual void componentInstalled(const FileList& files) {}
  virtual void componentReverted(const FileList& files) {}
  virtual int32_t applyComponent(const NoCaseString& componentId, const FileList& files,
                                 bool failed, bool revert) = 0;
  virtual void lockComponentForUpdate(const NoCaseString& componentId) {}
  virtual void unlockComponent(const NoCaseString& componentId) {}
  virtual bool checkComponentState(const NoCaseString& componentId, int32_t value) { return false; }
  virtual NoCaseString rollbackFolder(uint8_t passKind);
  virtual NoCaseString rollbackTemporaryFolder(uint8_t passKind);
  virtual NoCaseString recoveryFolder(uint8_t passKind);
  virtual NoCaseString recoveryTemporaryFolder(uint8_t passKind);
  virtual ICredit* credit() { return nullptr; }
  virtual ClientIdentity clientIdentity();
  virtual void storageManagerChanged(IStorageManager* manager) {}
  // The record's cached copy, made on first use and kept in the record.
  std::shared_ptr<ICachedFileSource> getFileCache(FileInfo& file, Log& log) override;
  virtual void runFinishedKeepTemporary() {}
  virtual void runFinishedClearTemporary() {}
  bool environmentVariable(const NoCaseString& name, NoCaseString& value) override { return false; }
  virtual bool checkRunCondition() { return true; }

  bool getEnvironmentString(const NoCaseString& name, NoCaseString& value) override {
    return false;
  }
  bool isInternetAvailable() override { return true; }

  // Folders, expanded through environmentVariable and canonized; the cached
  // ones are computed once per object. An expansion that would climb above
  // its start gives an empty folder.
  NoCaseString productFolder(uint8_t passKind);
  NoCaseString baseFolder();
  NoCaseString retranslationProductFolder();
  NoCaseString workFolder();
  NoCaseString temporaryFolder();
  NoCaseString rollbackFolderIfKept(uint8_t passKind);
  NoCaseString recoveryFolderIfKept(uint8_t passKind);

 private:
  NoCaseString expandFolder(NoCaseString text);
  const NoCaseString& cached(NoCaseString& slot, const NoCaseString& text);

  std::mutex cacheMutex_;
  NoCaseString updateProductFolder_;
  NoCaseString baseFolder_;
  NoCaseString retranslationProductFolder_;
  NoCaseString workFolder_;
  NoCaseString temporaryFolder_;
};

#pragma GCC diagnostic pop

// root + tail as a canonical folder; "" when the tail would climb out of the
// root or either cannot be had.
NoCaseString JoinBeneath(const NoCaseString& root, NoCaseString tail);

// Product folder of the kind plus, for retranslation, the file's relative
// URL path, for update the file's local path.
NoCaseString GetFileLocalFolder(CallbackInterface& callbacks, const FileInfo& file,
                                uint8_t passKind);
// The temporary folder plus the file's relative URL path; when the first
// configured source is a local trusted folder, that folder instead, so files
// are used where they lie. `sources` may be null.
NoCaseString GetFileTemporaryFolder(CallbackInterface& callbacks, const FileInfo& file,
                                    const SourceList* sources = nullptr);

}  // namespace VARNO
