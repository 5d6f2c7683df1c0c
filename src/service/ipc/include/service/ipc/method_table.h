// The served objects' common frame: a fixed table of commands by index, each
// bound to a member of the object, and the held handle of a client's
// observer object that notifications are posted to.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "zemsdk/ipc/dispatcher.h"
#include "zemsdk/noncopyable.h"

namespace service {

using zemsdk::ipc::IObject;
using zemsdk::ipc::IObjectArray;
using zemsdk::ipc::MethodEntry;

// Flag sets of the commands.
constexpr uint32_t kCallInlineNoResult =
    zemsdk::ipc::kCallOnly | zemsdk::ipc::kNoResult | zemsdk::ipc::kInline;          // 13
constexpr uint32_t kCallInline = zemsdk::ipc::kCallOnly | zemsdk::ipc::kInline;      // 9
constexpr uint32_t kCallNoResult = zemsdk::ipc::kCallOnly | zemsdk::ipc::kNoResult;  // 5
constexpr uint32_t kCallPool = zemsdk::ipc::kCallOnly;                               // 1
constexpr uint32_t kNoResultPool = zemsdk::ipc::kNoResult;                           // 4
constexpr uint32_t kAnyPool = 0;

class MethodTableDispatcher : public zemsdk::ipc::IDispatcher, zemsdk::noncopyable {
 public:
  const MethodEntry* GetEntry(int32_t index) const override {
    return index >= 0 && static_cast<size_t>(index) < entries_.size() ? &entries_[index] : nullptr;
  }

 protected:
  MethodTableDispatcher(oxa::IServiceLocator* locator, size_t size)
      : IDispatcher(locator), entries_(size) {}

  // REQUIRES: `index` < the table's size; `self` (this object) outlives the
  // table. A std::exception from the handler becomes FailureReply's answer.
  template <class Self>
  void Bind(int32_t index, Self* self,
            std::unique_ptr<IObjectArray> (Self::*handler)(const IObjectArray&),
            const char* signature, uint32_t flags) {
    MethodTableDispatcher* table = this;
    entries_[index] = {[table, self, handler, index](const IObjectArray& args) {
                         try {
                           return (self->*handler)(args);
                         } catch (const std::exception& error) {
                           return table->FailureReply(index, error);
                         }
                       },
                       signature, flags};
  }

  // The answer of command `index` whose handler threw `error`, called inside
  // the handler's catch. By default the exception goes on to the framework,
  // which answers empty (or ends the connection of an inline command).
  virtual std::unique_ptr<IObjectArray> FailureReply(int32_t index,
                                                     const std::exception& error) const {
    static_cast<void>(index);
    static_cast<void>(error);
    throw;
  }

 private:
  std::vector<MethodEntry> entries_;
};

// A client's observer object. Replacing the handle and posting through it
// may overlap: a post works on its own share, so a replaced handle goes (and
// its release is sent) once the last post through it has returned.
class RemoteObserver {
 public:
  // Takes `handle` (may be null) and drops the one held before.
  void Reset(std::unique_ptr<IObject> handle = nullptr) {
    std::shared_ptr<IObject> old;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      old = std::move(handle_);
      handle_ = std::move(handle);
    }
  }
  bool IsHeld() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handle_ != nullptr;
  }
  // Posts a new array holding `index` and what `fill` appends; nothing when
  // no handle is held. Whether the post reached the client is not looked at;
  // false when it could not even be sent (a message over the wire's bound).
  template <class Fill>
  bool Post(int32_t index, Fill&& fill) const {
    std::shared_ptr<IObject> handle;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handle = handle_;
    }
    if (!handle) return true;
    std::unique_ptr<IObjectArray> args = zemsdk::ipc::CreateObjectArray();
    args->AddInt32(index);
    fill(*args);
    try {
      static_cast<void>(handle->Post(std::move(args)));
    } catch (const std::exception&) {
      // A notification never fails its sender.
      return false;
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<IObject> handle_;
};

}  // namespace service
