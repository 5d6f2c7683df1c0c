/*
 * Serves a second command set over the same IPC layer. It binds eighteen commands: some are passed
 * to VorkelnSdkManager, and others are answered from fixed text and numbers held in this file.
 * Information commands reply with a code and a nested list of text lines built by MakeLinesReply;
 * the rest reply with one status value or nothing. FailureReply maps a command index and an
 * exception to that command's failure reply. After a client subscribes with command 0, the
 * manager's callbacks, shell events included, are posted to its observer under a numbering of
 * their own.
 */
#include "service/ipc/vorkeln_sdk_manager_dispatcher.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "service/ipc/records.h"

namespace service {

namespace {

using zemsdk::ipc::CreateObjectArray;
using zemsdk::ipc::MakeObjectArray;
using Reply = std::unique_ptr<IObjectArray>;

constexpr char kProductName[] = "Tessaline for Vovuru";
constexpr char kBasesDate[] = "2019-12-24 15:29:37";

// The product of a 32-bit multiplication, wrapping as the device does.
int32_t Scaled(int32_t n, uint32_t factor) {
  // Multiplies as unsigned so the result wraps instead of overflowing a signed value: Scaled(-1,
  // f) yields -f, and a product past INT32_MAX comes out negative.
  return static_cast<int32_t>(static_cast<uint32_t>(n) * factor);
}

// Widens through uint32 so negative values arrive as large positives: -1 becomes 4294967295, not
// -1.
int64_t ZeroExtended(int32_t value) { return static_cast<int64_t>(static_cast<uint32_t>(value)); }

std::string Join(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  // Puts no separator before the first item: {"a", "b"} with ", " gives "a, b", and an empty list
  // gives an empty string.
  for (size_t i = 0; i < items.size(); ++i) text += (i ? separator : "") + items[i];
  return text;
}

// The lines of a failed information command, with the reason last.
std::vector<std::string> FailureLines(int32_t index, const std::string& reason) {
  std::vector<std::string> lines;
  // Command 17's failure list starts with the same status line as its success reply.
  if (index == 17) lines.push_back("Status: verify QSV results");
  lines.push_back("Error: " + reason);
  return lines;
}

}  // namespace

void AppendNumber(std::string& text, int value) { text += std::to_string(value); }

void PackShellScanEvent(const scanner::ScanEvent& event, IObjectArray& array) {
  // The first element is the kernel id of the thread packing the event, read with the Linux gettid
  // system call; it is not a field of the event.
  array.AddInt32(static_cast<int32_t>(::syscall(SYS_gettid)));
  array.AddInt32(event.kind);
  array.AddInt32(event.result);
  array.AddString(event.objectName);
  array.AddBool(event.isArchive);
  array.AddInt32(event.errorCode);
  array.AddString(event.detect.virusName);
}

VorkelnSdkManagerDispatcher::VorkelnSdkManagerDispatcher(std::shared_ptr<VorkelnSdkManager> manager)
    : MethodTableDispatcher(manager->GetServiceLocator(), kCommandCount),
      manager_(std::move(manager)) {
  using D = VorkelnSdkManagerDispatcher;
  // These are the command numbers clients send. FailureReply groups the same numbers, so a change
  // here must be matched there.
  Bind(0, this, &D::Subscribe, "o", kCallInlineNoResult);
  Bind(1, this, &D::Unsubscribe, "", kCallInlineNoResult);
  Bind(2, this, &D::GetComponentList, "", kCallPool);
  Bind(3, this, &D::GetProductInfo, "", kCallPool);
  Bind(4, this, &D::ZeroAnswerA, "i", kCallPool);
  Bind(5, this, &D::SetCustomUpdateSource, "S", kCallPool);
  Bind(6, this, &D::StartScan, "iV", kCallPool);
  Bind(7, this, &D::ScaledAnswerA, "i", kCallPool);
  Bind(8, this, &D::ScaledAnswerB, "i", kCallPool);
  Bind(9, this, &D::ZeroAnswerB, "i", kCallPool);
  Bind(10, this, &D::GetBasesStatus, "i", kCallPool);
  Bind(11, this, &D::ScaledAnswerC, "i", kCallPool);
  Bind(12, this, &D::StopScan, "", kNoResultPool);
  Bind(13, this, &D::StopUpdate, "", kNoResultPool);
  Bind(14, this, &D::CreateEmptyFile, "S", kNoResultPool);
  Bind(15, this, &D::IgnoreRequest, "", kNoResultPool);
  Bind(16, this, &D::VerifyFileSignature, "S", kCallPool);
  Bind(17, this, &D::VerifyQsvResults, "b", kCallPool);
}

VorkelnSdkManagerDispatcher::~VorkelnSdkManagerDispatcher() {
  // The manager is cleared first so it stops calling before the remote handle is dropped.
  manager_->ClearStatusObserver(this);
  remoteObserver_.Reset();
}

Reply VorkelnSdkManagerDispatcher::MakeLinesReply(int32_t code,
                                                  const std::vector<std::string>& lines) {
  // Reply layout: the code, then one nested list holding each line as a string.
  Reply reply = CreateObjectArray();
  reply->AddInt32(code);
  Reply nested = CreateObjectArray();
  for (const std::string& line : lines) nested->AddString(line);
  reply->AddVector(std::move(nested));
  return reply;
}

Reply VorkelnSdkManagerDispatcher::Subscribe(const IObjectArray& args) {
  std::unique_ptr<IObject> object = const_cast<IObjectArray&>(args).TakeObject(1);
  if (!object) return nullptr;  // nothing to post to: not registered
  remoteObserver_.Reset(std::move(object));
  manager_->SetStatusObserver(this);
  return nullptr;
}

Reply VorkelnSdkManagerDispatcher::Unsubscribe(const IObjectArray&) {
  manager_->ClearStatusObserver(this);
  remoteObserver_.Reset();
  return nullptr;
}

Reply VorkelnSdkManagerDispatcher::GetComponentList(const IObjectArray&) {
  // The version comes first, then each component id, moved in.
  std::vector<std::string> lines{manager_->GetProductVersion()};
  for (std::string& id : manager_->GetComponentIds()) lines.push_back(std::move(id));
  return MakeLinesReply(0, lines);
}

Reply VorkelnSdkManagerDispatcher::GetProductInfo(const IObjectArray&) {
  const std::string version = manager_->GetProductVersion();
  const std::string& arch = manager_->GetArchitecture();
  // The architecture appears twice, as Arch and SysArch; the patch letter and the language are
  // fixed text.
  const std::vector<std::string> lines{
      "Full product name: " + std::string(kProductName) + " " + version,
      "Product version: " + version,
      "Patch letter: ",
      "App: " + manager_->GetApplicationId() + " " + version,
      "Arch: [" + arch + "]",
      "SysArch: [" + arch + "]",
      "OS: " + manager_->GetOsName(),
      "Lang: [ru-ru]",
      "ComponentID: " + Join(manager_->GetComponentIds(), ", "),
      "Target: " + manager_->GetTarget(),
  };
  return MakeLinesReply(0, lines);
}

// Ignores its argument and answers 0.
Reply VorkelnSdkManagerDispatcher::ZeroAnswerA(const IObjectArray&) { return MakeObjectArray(0); }

Reply VorkelnSdkManagerDispatcher::SetCustomUpdateSource(const IObjectArray& args) {
  const std::string source = args.GetString(1);
  // Answers 0 once the manager call returns.
  manager_->SetCustomUpdateSource(source);
  return MakeObjectArray(0);
}

Reply VorkelnSdkManagerDispatcher::StartScan(const IObjectArray& args) {
  // Only a user-initiated scan is accepted; any other initiator is answered with 254 and no scan
  // starts.
  if (args.GetInt32(1) != AppTaskInfo::User) return MakeObjectArray(254);
  std::vector<std::string> roots;
  // A missing or non-list second argument leaves roots empty, and the scan is still started.
  if (const IObjectArray* nested = args.GetVector(2)) {
    for (uint32_t i = 0; i < nested->GetCount(); ++i) roots.push_back(nested->GetString(i));
  }
  manager_->StartScan(AppTaskInfo::User, roots);
  return MakeObjectArray(0);
}

Reply VorkelnSdkManagerDispatcher::ScaledAnswerA(const IObjectArray& args) {
  return MakeObjectArray(Scaled(args.GetInt32(1), 100505));
}

Reply VorkelnSdkManagerDispatcher::ScaledAnswerB(const IObjectArray& args) {
  return MakeObjectArray(Scaled(args.GetInt32(1), 100506));
}

Reply VorkelnSdkManagerDispatcher::ZeroAnswerB(const IObjectArray&) { return MakeObjectArray(0); }

// Answers only with fixed values: the argument is ignored and the manager is not asked.
Reply VorkelnSdkManagerDispatcher::GetBasesStatus(const IObjectArray&) {
  std::string size = "Bases size: ";
  std::string records = "Bases records: ";
  std::string threats = "Bases number of threats: ";
  AppendNumber(size, 100500);
  AppendNumber(records, 100501);
  AppendNumber(threats, 100502);
  return MakeLinesReply(0, {"Status: bases found", std::string("Latest update: ") + kBasesDate,
                            size, records, threats});
}

Reply VorkelnSdkManagerDispatcher::ScaledAnswerC(const IObjectArray& args) {
  return MakeObjectArray(Scaled(args.GetInt32(1), 100510));
}

Reply VorkelnSdkManagerDispatcher::StopScan(const IObjectArray&) {
  manager_->StopScan();
  return nullptr;
}

Reply VorkelnSdkManagerDispatcher::StopUpdate(const IObjectArray&) {
  manager_->StopUpdate();
  return nullptr;
}

Reply VorkelnSdkManagerDispatcher::CreateEmptyFile(const IObjectArray& args) {
  // The manager's result is dropped, since this command has no reply.
  static_cast<void>(manager_->CreateEmptyFile(args.GetString(1)));
  return nullptr;
}

Reply VorkelnSdkManagerDispatcher::IgnoreRequest(const IObjectArray&) {
  manager_->IgnoreRequest();
  return nullptr;
}

Reply VorkelnSdkManagerDispatcher::VerifyFileSignature(const IObjectArray& args) {
  const std::string path = args.GetString(1);
  return MakeObjectArray(manager_->VerifyFileSignature(path));
}

Reply VorkelnSdkManagerDispatcher::VerifyQsvResults(const IObjectArray& args) {
  const bool value = args.GetBool(1);
  std::string text;
  // The manager fills text and returns the code; the reply carries that code with the status line
  // and the text.
  const int32_t code = manager_->GetVerificationResult(value, text);
  return MakeLinesReply(code, {"Status: verify QSV results", text});
}

// Every command that answers something answers its failure too: the
// information commands (2, 3, 10, 17) with a lines reply, the others with a
// status; those without a reply (0, 1, 12 to 15) answer empty.
Reply VorkelnSdkManagerDispatcher::FailureReply(int32_t index, const std::exception& error) const {
  // An SdkNotReadyError, or a type derived from it, gives kSdkNotReady; any other exception gives
  // kCommandFailed. Indices 4 to 9, 11 and 16 take the default single-code reply. For index 17
  // with reason x, the lines are the status line and then "Error: x"; for 2, 3 or 10 the only line
  // is "Error: x".
  const int32_t code =
      dynamic_cast<const SdkNotReadyError*>(&error) != nullptr ? kSdkNotReady : kCommandFailed;
  switch (index) {
    case 0:
    case 1:
    case 12:
    case 13:
    case 14:
    case 15:
      return nullptr;
    case 2:
    case 3:
    case 10:
    case 17:
      return MakeLinesReply(code, FailureLines(index, error.what()));
    default:
      return MakeObjectArray(code);
  }
}

// --- notifications -------------------------------------------------------

void VorkelnSdkManagerDispatcher::OnInitResult(const ISdkManager::InitResult* result) {
  if (result == nullptr) return;
  // These codes differ from SdkManagerDispatcher's for the same events: 1 scan started, 3 scan
  // finished, 4 threat, 5 scan progress, 6 to 8 update events, and 2 and 9 to 14 shell events.
  remoteObserver_.Post(0, [&](IObjectArray& a) { PackInitResult(*result, a); });
}

void VorkelnSdkManagerDispatcher::OnScanStarted(AppTaskInfo::EventInitiator initiator) {
  remoteObserver_.Post(1, [&](IObjectArray& a) { a.AddInt32(initiator); });
}

void VorkelnSdkManagerDispatcher::OnScanProgress(unsigned int percent) {
  remoteObserver_.Post(5, [&](IObjectArray& a) { a.AddInt32(static_cast<int32_t>(percent)); });
}

void VorkelnSdkManagerDispatcher::OnScanFinished(const ISdkManager::ScanReport& report) {
  remoteObserver_.Post(3, [&](IObjectArray& a) { PackScanReport(report, a); });
}

void VorkelnSdkManagerDispatcher::OnThreatProcessed(const ISdkManager::ThreatInfo& threat) {
  remoteObserver_.Post(4, [&](IObjectArray& a) { PackThreatInfo(threat, a); });
}

void VorkelnSdkManagerDispatcher::OnUpdateStarted(AppTaskInfo::EventInitiator initiator,
                                                  int32_t updateSource,
                                                  const std::string& sourceAddress) {
  remoteObserver_.Post(6, [&](IObjectArray& a) {
    a.AddInt32(initiator);
    a.AddInt32(updateSource);
    a.AddString(sourceAddress);
  });
}

void VorkelnSdkManagerDispatcher::OnUpdateFinished(const ISdkManager::UpdateReport& report) {
  remoteObserver_.Post(7, [&](IObjectArray& a) { PackUpdateReport(report, a); });
}

void VorkelnSdkManagerDispatcher::OnUpdateProgress(int32_t percent) {
  remoteObserver_.Post(8, [&](IObjectArray& a) { a.AddInt32(percent); });
}

void VorkelnSdkManagerDispatcher::OnShellScanEvent(const scanner::ScanEvent& event) {
  remoteObserver_.Post(2, [&](IObjectArray& a) { PackShellScanEvent(event, a); });
}

void VorkelnSdkManagerDispatcher::OnShellUpdateFinished(int32_t outcome) {
  remoteObserver_.Post(9, [&](IObjectArray& a) { a.AddInt32(outcome); });
}

void VorkelnSdkManagerDispatcher::OnShellUpdateProgress(const zemsdk::UpdateProgress& progress) {
  remoteObserver_.Post(10, [&](IObjectArray& a) {
    a.AddInt32(progress.stage);
    // The three values are zero-extended, so none of them is negative on the wire.
    a.AddInt64(ZeroExtended(progress.value1));
    a.AddInt64(ZeroExtended(progress.value2));
    a.AddInt64(ZeroExtended(progress.value3));
  });
}

void VorkelnSdkManagerDispatcher::OnShellSourceSelected(const std::string& source, bool flag) {
  remoteObserver_.Post(11, [&](IObjectArray& a) {
    a.AddString(source);
    a.AddBool(flag);
  });
}

void VorkelnSdkManagerDispatcher::OnShellFileEvent(int32_t kind, const std::string& file) {
  remoteObserver_.Post(12, [&](IObjectArray& a) {
    a.AddInt32(kind);
    a.AddString(file);
  });
}

void VorkelnSdkManagerDispatcher::OnShellJournalEvent(int32_t code, const std::string& text,
                                                      const std::string& text2) {
  remoteObserver_.Post(13, [&](IObjectArray& a) {
    // The code goes as an int64 through ZeroExtended, so -1 arrives as 4294967295.
    a.AddInt64(ZeroExtended(code));
    a.AddString(text);
    a.AddString(text2);
  });
}

void VorkelnSdkManagerDispatcher::OnShellTaskResult(int32_t code) {
  remoteObserver_.Post(14, [&](IObjectArray& a) { a.AddInt64(ZeroExtended(code)); });
}

}  // namespace service
