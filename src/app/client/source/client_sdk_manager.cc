/*
 * Client-side proxy of the service's SDK manager. It holds the remote object got by a bind on the
 * root object, and the client framework, both guarded by bindMutex_. Each SDK call becomes an
 * argument array that starts with a method index and is sent either as a blocking Call or as a
 * one-way Post. Status and journal observers are served by local dispatcher objects that the
 * framework creates and that are registered with the remote. After Bind replaces an existing
 * remote, RestoreRegistrations must be called to register them again on the new connection; until
 * a first Bind, calls return their no-reply defaults.
 */
#include "vyl_vovuru/client_sdk_manager.h"

#include <stdexcept>

#include "service/ipc/records.h"

namespace vyl_vovuru {

using zemsdk::ipc::IObject;
using zemsdk::ipc::IObjectArray;

// The remote starts empty, so every method below returns its no-reply result until Bind succeeds.
ClientSdkManagerImpl::ClientSdkManagerImpl(
    oxa::IServiceLocator* locator, std::shared_ptr<zemsdk::ipc::IIpcClientFramework> framework)
    : locator_(locator), framework_(std::move(framework)) {}

// No unregistration is sent: the service drops the dispatchers with the
// connection.
ClientSdkManagerImpl::~ClientSdkManagerImpl() {
  // The remote is moved into this local, which outlives the lock scope, so its release goes out
  // after bindMutex_ is unlocked; the framework is dropped while the lock is held.
  std::shared_ptr<IObject> remote;
  {
    std::lock_guard<std::mutex> lock(bindMutex_);
    remote.swap(remote_);
    framework_.reset();
  }
}

void ClientSdkManagerImpl::SetFramework(
    std::shared_ptr<zemsdk::ipc::IIpcClientFramework> framework) {
  // Declared before the lock, so the replaced framework is destroyed after bindMutex_ is released
  // (locals are destroyed in reverse order).
  std::shared_ptr<zemsdk::ipc::IIpcClientFramework> old;
  std::lock_guard<std::mutex> lock(bindMutex_);
  old.swap(framework_);
  framework_ = std::move(framework);
}

// Returns a shared copy, so a caller can use the remote outside the lock and it survives a
// concurrent rebind until the caller drops it.
std::shared_ptr<IObject> ClientSdkManagerImpl::Remote() const {
  std::lock_guard<std::mutex> lock(bindMutex_);
  return remote_;
}

std::shared_ptr<zemsdk::ipc::IIpcClientFramework> ClientSdkManagerImpl::Framework() const {
  std::lock_guard<std::mutex> lock(bindMutex_);
  return framework_;
}

namespace {

// The method index, then the int32 arguments of `args` (the only kind these
// requests carry; objects are appended by their own senders).
std::unique_ptr<IObjectArray> Request(int32_t index, const IObjectArray* args) {
  auto request = zemsdk::ipc::MakeObjectArray(index);
  // Only int32 elements are copied, by position; a null args gives the index alone. Example: index
  // 4 with args [2] gives the request [4, 2].
  for (uint32_t k = 0; args != nullptr && k < args->GetCount(); ++k)
    request->AddInt32(args->GetInt32(k));
  return request;
}

}  // namespace

// Null when nothing is bound, otherwise whatever Call returns, which may itself be null; args is
// only read and is freed on return.
std::unique_ptr<IObjectArray> ClientSdkManagerImpl::CallMethod(int32_t index,
                                                               std::unique_ptr<IObjectArray> args) {
  std::shared_ptr<IObject> remote = Remote();
  if (!remote) return nullptr;
  return remote->Call(Request(index, args.get()));
}

// Same request as CallMethod, sent one-way; with no remote it is not sent at all.
void ClientSdkManagerImpl::PostMethod(int32_t index, std::unique_ptr<IObjectArray> args) {
  std::shared_ptr<IObject> remote = Remote();
  if (!remote) return;
  static_cast<void>(remote->Post(Request(index, args.get())));  // a lost post is not reported
}

bool ClientSdkManagerImpl::Bind(IObject& root) {
  // Method 0 on the root returns the SDK manager object at position 0 of the reply; any failure
  // returns false and leaves the previous remote in place.
  std::unique_ptr<IObjectArray> reply = root.Call(zemsdk::ipc::MakeObjectArray(int32_t{0}));
  if (!reply) return false;
  std::shared_ptr<IObject> object = reply->TakeObject(0);
  if (!object) return false;
  std::shared_ptr<IObject> previous;
  {
    std::lock_guard<std::mutex> lock(bindMutex_);
    // The old remote is swapped out under the lock and released after it, so its release is not
    // sent while bindMutex_ is held.
    previous = std::move(remote_);
    remote_ = std::move(object);
  }
  // A rebind: the registrations in force are repeated by RestoreRegistrations.
  if (previous) restorePending_.store(true);
  previous.reset();  // sends its release on the old connection, if any
  return true;
}

void ClientSdkManagerImpl::RestoreRegistrations() {
  // exchange reads and clears the flag in one step, so of two concurrent callers only one repeats
  // the registrations.
  if (!restorePending_.exchange(false)) return;
  // The status dispatcher is registered again only while observers have it registered, and the
  // journal dispatcher only while an observer is set.
  if (registered_.load()) RegisterStatusDispatcher();
  if (IJournalEventsObserver* journal = JournalObserver()) SetJournalObserver(journal);
}

// Sends method 0 with a new local SdkObserverDispatcher appended as an object; the dispatcher
// keeps only a weak reference (empty unless this manager is owned by a shared_ptr), so
// notifications after the manager is gone are dropped.
void ClientSdkManagerImpl::RegisterStatusDispatcher() {
  std::shared_ptr<IObject> remote = Remote();
  std::shared_ptr<zemsdk::ipc::IIpcClientFramework> framework = Framework();
  if (!remote || !framework) return;
  auto request = zemsdk::ipc::MakeObjectArray(int32_t{0});
  request->AddObject(framework->CreateLocalObject(
      std::make_unique<SdkObserverDispatcher>(locator_.get(), weak_from_this())));
  static_cast<void>(remote->Call(std::move(request)));
}

ClientSdkManagerImpl::IJournalEventsObserver* ClientSdkManagerImpl::JournalObserver() const {
  std::lock_guard<std::mutex> lock(journalMutex_);
  return journal_;
}

// Takes journalMutex_, the same lock under which SetJournalObserver waits for calls on other
// threads.
void ClientSdkManagerImpl::EndJournalCall() const {
  std::lock_guard<std::mutex> lock(journalMutex_);
  journalCalls_.End(this);
}

void ClientSdkManagerImpl::SetJournalObserver(IJournalEventsObserver* observer) {
  {
    // A call still running on another thread may be on the observer replaced
    // here; it ends first. One on this thread (a replacement from inside a
    // notification) is not waited for.
    std::unique_lock<std::mutex> lock(journalMutex_);
    journal_ = observer;
    journalCalls_.WaitForOthers(lock, this);
  }
  std::shared_ptr<IObject> remote = Remote();
  std::shared_ptr<zemsdk::ipc::IIpcClientFramework> framework = Framework();
  if (!remote || !framework) return;
  // Method 2 carries a vector holding one new JournalObserverDispatcher when an observer is set,
  // and an empty vector when observer is null.
  auto request = zemsdk::ipc::MakeObjectArray(int32_t{2});
  std::unique_ptr<IObjectArray> inner = zemsdk::ipc::CreateObjectArray();
  if (observer != nullptr) {
    inner->AddObject(framework->CreateLocalObject(
        std::make_unique<JournalObserverDispatcher>(locator_.get(), weak_from_this())));
  }
  request->AddVector(std::move(inner));
  static_cast<void>(remote->Call(std::move(request)));
}

void ClientSdkManagerImpl::AddStatusObserver(IStatusObserver* observer) {
  // Only the first observer triggers a registration; registered_ is set whether or not a remote
  // was bound, and RestoreRegistrations reads it after a rebind.
  if (!registered_.load()) {
    RegisterStatusDispatcher();
    registered_.store(true);
  }
  SdkManagerBase::AddStatusObserver(observer);
}

void ClientSdkManagerImpl::RemoveStatusObserver(IStatusObserver* observer) {
  SdkManagerBase::RemoveStatusObserver(observer);
  // Once the last observer is gone, method 1 is called and registered_ cleared, so the next
  // AddStatusObserver registers a new dispatcher.
  if (SnapshotObservers()->empty() && registered_.load()) {
    static_cast<void>(CallMethod(1));
    registered_.store(false);
  }
}

bool ClientSdkManagerImpl::StartScan(service::AppTaskInfo::EventInitiator initiator,
                                     const std::vector<std::string>&, scanner::IScannerObserver*) {
  // Posts method 4 with the initiator only; the paths and scanner observer are ignored and the
  // result is always false, since a post gives no answer.
  PostMethod(4, zemsdk::ipc::MakeObjectArray(int32_t{initiator}));
  return false;
}

void ClientSdkManagerImpl::StopScan() { PostMethod(5); }

bool ClientSdkManagerImpl::IsTaskPending(service::AppTaskInfo::TaskType type) {
  // Method 3 with the task type; false when there is no reply.
  std::unique_ptr<IObjectArray> reply = CallMethod(3, zemsdk::ipc::MakeObjectArray(int32_t{type}));
  return reply && reply->GetBool(0);
}

ClientSdkManagerImpl::ScanReport ClientSdkManagerImpl::GetLastScanReport() {
  ScanReport report;
  // Method 6; the report is unpacked from position 0 of the reply and the unpacker's return value
  // is discarded.
  std::unique_ptr<IObjectArray> reply = CallMethod(6);
  if (!reply) {
    report.success = false;  // nothing known is not a successful scan
    return report;
  }
  static_cast<void>(service::UnpackScanReport(*reply, 0, report));
  return report;
}

oxa::IServiceLocator* ClientSdkManagerImpl::GetServiceLocator() { return locator_.get(); }

bool ClientSdkManagerImpl::StartUpdate(service::AppTaskInfo::EventInitiator initiator,
                                       zemsdk::IUpdateEventsListener*) {
  PostMethod(7, zemsdk::ipc::MakeObjectArray(int32_t{initiator}));
  return false;
}

void ClientSdkManagerImpl::StopUpdate() { PostMethod(8); }

ClientSdkManagerImpl::SdkState ClientSdkManagerImpl::GetState() {
  std::unique_ptr<IObjectArray> reply = CallMethod(9);
  // Method 9; Init for a missing or empty reply, otherwise the first int32 cast as is to SdkState.
  if (!reply || reply->GetCount() == 0) return SdkState::Init;
  return static_cast<SdkState>(reply->GetInt32(0));
}

// Not forwarded to the service; always -1.
int32_t ClientSdkManagerImpl::VerifyFileSignature(const std::string&) { return -1; }

int32_t ClientSdkManagerImpl::GetVerificationResult(int32_t, std::string& text) {
  // Not forwarded to the service: a fixed text and -1.
  text = "TDB";
  return -1;
}

// Called from SdkObserverDispatcher::OnInitResult; the stored result is replaced before
// SetInitialised, so it is in place by the time initialisation is marked.
void ClientSdkManagerImpl::StoreInitResult(const InitResult& result) {
  EditInitResult([&](InitResult& stored) { stored = result; });
  SetInitialised();
}

}  // namespace vyl_vovuru
