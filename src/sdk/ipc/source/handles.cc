/*
 * Implements the calls of the three handle kinds on top of the connection. A proxy turns each call
 * into a pending call, a request carrying that call's sequence, and a wait for the result under
 * the same sequence. Its Post sends a request with sequence 0, and destroying it sends a release.
 * A local object gives its handle back when destroyed, and its call methods throw. A reply handle
 * sends at most one successful reply for its request, guarded by an atomic flag, and sends an
 * empty reply on destruction if none went out.
 */
#include "handles.h"

#include <stdexcept>

namespace zemsdk {
namespace ipc {

// Tells the peer this proxied reference is dropped; the send's result is ignored.
ProxyImpl::~ProxyImpl() {
  static_cast<void>(client_->SendRelease(ref_));  // a lost connection released everything already
}

std::unique_ptr<IObjectArray> ProxyImpl::CallImpl(std::unique_ptr<IObjectArray> args,
                                                  bool checked) {
  // Taken before sending, so the request can carry it and a reply naming it has a pending entry to
  // land in.
  const uint32_t sequence = client_->NewPendingCall();
  bool sent = false;
  try {
    sent = client_->SendRequest(ref_, sequence, args.get());
  } catch (...) {
    static_cast<void>(client_->TakePendingResult(sequence, false));  // nothing will answer
    throw;
  }
  // A send that returned false ends the call: the pending entry is dropped, then Call returns null
  // and CallChecked throws.
  if (!sent) {
    static_cast<void>(client_->TakePendingResult(sequence, false));  // nothing will answer
    if (checked) throw std::runtime_error("Connection lost");
    return nullptr;
  }
  // Hands back whatever TakePendingResult yields for this sequence.
  return client_->TakePendingResult(sequence, true);
}

std::unique_ptr<IObjectArray> ProxyImpl::Call(std::unique_ptr<IObjectArray> args) {
  return CallImpl(std::move(args), false);
}
std::unique_ptr<IObjectArray> ProxyImpl::CallChecked(std::unique_ptr<IObjectArray> args) {
  return CallImpl(std::move(args), true);
}
// One-way: no pending entry is made and sequence 0 is sent, so nothing here waits for an answer.
bool ProxyImpl::Post(std::unique_ptr<IObjectArray> args) {
  return client_->SendRequest(ref_, 0, args.get());
}

// Gives this object's handle id back to the connection when the handle is destroyed.
LocalObjectImpl::~LocalObjectImpl() {
  const_cast<IpcRemoteClientImpl*>(client_.get())->ReleaseLocalHandle(ref_.id);
}
std::unique_ptr<IObjectArray> LocalObjectImpl::Call(std::unique_ptr<IObjectArray>) {
  throw std::runtime_error("Method unsupported for local objects");
}
std::unique_ptr<IObjectArray> LocalObjectImpl::CallChecked(std::unique_ptr<IObjectArray>) {
  throw std::runtime_error("Method unsupported for local objects");
}
bool LocalObjectImpl::Post(std::unique_ptr<IObjectArray>) {
  throw std::runtime_error("Method unsupported for local objects");
}

ProxyReplyImpl::~ProxyReplyImpl() {
  // The caller's wait always ends, whatever the handler did.
  if (!replied_.load()) static_cast<void>(Post(nullptr));
}
std::unique_ptr<IObjectArray> ProxyReplyImpl::Call(std::unique_ptr<IObjectArray> args) {
  static_cast<void>(Post(std::move(args)));  // Call has no way to say; CallChecked does
  return nullptr;
}
std::unique_ptr<IObjectArray> ProxyReplyImpl::CallChecked(std::unique_ptr<IObjectArray> args) {
  if (!Post(std::move(args))) throw std::runtime_error("Connection lost");
  return nullptr;
}
bool ProxyReplyImpl::Post(std::unique_ptr<IObjectArray> args) {
  // The exchange lets exactly one caller through to send; concurrent or later replies get false.
  if (replied_.exchange(true)) return false;
  bool sent = false;
  try {
    sent = client_->SendReply(sequence_, args.get());
  } catch (...) {
    // A failed send clears the flag again, so a later Post or the destructor can still reply.
    replied_.store(false);
    throw;
  }
  if (!sent) {
    replied_.store(false);
    return false;
  }
  return true;
}

}  // namespace ipc
}  // namespace zemsdk
