// The three kinds of object handle of a connection: a proxy of the peer's
// object, an own object passed to the peer, and the reply channel of a
// request. Each keeps its connection state alive.
#pragma once

#include <atomic>
#include <memory>

#include "remote_client.h"

namespace zemsdk {
namespace ipc {

class BaseObject : public IObject {
 public:
  BaseObject(ObjectRef ref, std::shared_ptr<IpcRemoteClientImpl> client)
      : ref_(ref), client_(std::move(client)) {}
  ObjectRef ref() const { return ref_; }
  const IpcRemoteClientImpl* client() const { return client_.get(); }

 protected:
  const ObjectRef ref_;
  const std::shared_ptr<IpcRemoteClientImpl> client_;
};

class ProxyImpl final : public BaseObject {
 public:
  using BaseObject::BaseObject;
  ~ProxyImpl() override;
  std::unique_ptr<IObjectArray> Call(std::unique_ptr<IObjectArray> args) override;
  std::unique_ptr<IObjectArray> CallChecked(std::unique_ptr<IObjectArray> args) override;
  bool Post(std::unique_ptr<IObjectArray> args) override;

 private:
  std::unique_ptr<IObjectArray> CallImpl(std::unique_ptr<IObjectArray> args, bool checked);
};

class LocalObjectImpl final : public BaseObject {
 public:
  using BaseObject::BaseObject;
  ~LocalObjectImpl() override;
  std::unique_ptr<IObjectArray> Call(std::unique_ptr<IObjectArray> args) override;
  std::unique_ptr<IObjectArray> CallChecked(std::unique_ptr<IObjectArray> args) override;
  bool Post(std::unique_ptr<IObjectArray> args) override;
};

class ProxyReplyImpl final : public BaseObject {
 public:
  ProxyReplyImpl(ObjectRef ref, std::shared_ptr<IpcRemoteClientImpl> client, uint32_t sequence)
      : BaseObject(ref, std::move(client)), sequence_(sequence) {}
  ~ProxyReplyImpl() override;
  std::unique_ptr<IObjectArray> Call(std::unique_ptr<IObjectArray> args) override;
  std::unique_ptr<IObjectArray> CallChecked(std::unique_ptr<IObjectArray> args) override;
  bool Post(std::unique_ptr<IObjectArray> args) override;

 private:
  const uint32_t sequence_;
  std::atomic<bool> replied_{false};
};

}  // namespace ipc
}  // namespace zemsdk
