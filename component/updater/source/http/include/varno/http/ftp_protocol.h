// VARNO::FtpProtocol: fetches files from ftp sources reached without a proxy.
// It keeps one control connection per server between files, logs in with the
// source's credentials or anonymously, switches to binary type and opens one
// data connection per file: passive first (EPSV, then PASV) when configured,
// else or as fallback active (EPRT, then PORT). In active mode only a data
// connection from the control connection's peer is accepted.
//
// Journal, context and resolver are borrowed. One thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "varno/base/progress.h"
#include "varno/http/address.h"
#include "varno/http/download_target.h"
#include "varno/http/journal.h"
#include "varno/http/socket.h"

namespace VARNO {

enum FtpMode : int32_t { kFtpActive = 0, kFtpPassive = 1, kFtpPassive2 = 2 };

// One parsed control-connection reply.
struct FtpReply {
  int32_t code = 0;
  std::string text;  // lines joined with "\n"
};

// Takes one complete reply off the front of `buffer`. 1: a reply was taken;
// 0: more bytes are needed; -1: malformed (28).
int TakeFtpReply(std::string& buffer, FtpReply& reply);
// 550: 6, 530: 31, other codes above 399: 28, else 0.
[[nodiscard]] UpdateResult FtpCodeToResult(int32_t code) noexcept;
// Port of a 229 reply text; -1 when it names none.
int32_t ParseEpsvPort(const std::string& text);
// Port of a 227 reply text; -1 when malformed.
int32_t ParsePasvPort(const std::string& text);

class FtpProtocol {
 public:
  FtpProtocol(int64_t timeoutSeconds, int32_t mode, JournalInterface* journal, IDownloadContext* context,
              IHostResolver* resolver);
  ~FtpProtocol();
  FtpProtocol(const FtpProtocol&) = delete;
  FtpProtocol& operator=(const FtpProtocol&) = delete;

  [[nodiscard]] UpdateResult setAddress(const Address& address);
  // `path`: address path, folder and file name, written as in an address:
  // the names sent are its %-escapes decoded (DecodeFtpPath).
  [[nodiscard]] UpdateResult getFile(const NoCaseString& path, IDownloadTarget& target);
  void quit();

  int32_t mode() const noexcept { return mode_; }
  bool extendedCommands() const noexcept { return extendedCommands_ != 0; }
  bool sessionOpen() const noexcept { return sessionOpen_ != 0; }

 private:
  [[nodiscard]] UpdateResult sendCommand(const char* command, const std::string& argument);
  [[nodiscard]] UpdateResult readReply(FtpReply& reply);
  [[nodiscard]] UpdateResult readReplySkippingStray(FtpReply& reply);
  [[nodiscard]] UpdateResult readTransferEnd();
  [[nodiscard]] UpdateResult ensureSession();
  [[nodiscard]] UpdateResult openSession();
  [[nodiscard]] UpdateResult login();
  [[nodiscard]] UpdateResult passiveEpsv(bool& done);
  [[nodiscard]] UpdateResult passive();
  [[nodiscard]] UpdateResult openListener(SockAddr& bound);
  [[nodiscard]] UpdateResult active();
  [[nodiscard]] UpdateResult acceptData();
  [[nodiscard]] UpdateResult receiveFile(const NoCaseString& path, IDownloadTarget& target);

  std::string replyBuffer_;
  int32_t sessionOpen_ = 0;
  Address address_;
  SockAddr peerAddress_;
  int32_t extendedCommands_ = 1;
  Socket control_;
  Socket data_;
  Socket listener_;
  int64_t timeout_;
  int32_t mode_;
  IDownloadContext* context_;
  JournalInterface* journal_;
  IHostResolver* resolver_;
  std::vector<uint8_t> dataBuffer_;
};

}  // namespace VARNO
