// Received bytes on a connection state (frames, control messages, requests
// to a served root) and the argument decoder on its own. Only the decoder's
// documented std::logic_error may come out; whatever decodes must encode and
// decode again to the same bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "object_array_impl.h"
#include "remote_client.h"
#include "socket.h"

namespace {

using namespace zemsdk::ipc;

class InlineRoot final : public IDispatcher {
 public:
  InlineRoot() : IDispatcher(nullptr) {
    entry_.handler = [](const IObjectArray& args) {
      auto copy = CreateObjectArray();
      copy->AddInt32(args.GetInt32(1));
      return copy;
    };
    entry_.flags = kInline;
  }
  const MethodEntry* GetEntry(int32_t index) const override {
    return index == 0 ? &entry_ : nullptr;
  }

 private:
  MethodEntry entry_;
};

class Framework final : public IpcBaseFrameworkImpl {
 public:
  Framework() : IpcBaseFrameworkImpl("") {}
  std::shared_ptr<IpcRemoteClientImpl> GetClientShared(IpcRemoteClientImpl*) override {
    return nullptr;
  }
  std::unique_ptr<IDispatcher> CreateRootDispatcher(const char* name) override {
    return std::strcmp(name, "Root") == 0 ? std::make_unique<InlineRoot>() : nullptr;
  }
};

void CheckRoundTrip(const uint8_t* data, size_t size) {
  std::unique_ptr<ObjectArrayImpl> array;
  try {
    array = ObjectArrayImpl::Deserialize(nullptr, data, uint32_t(size));
  } catch (const std::logic_error&) {
    return;
  }
  std::vector<uint8_t> first(array->GetSerializedSize());
  array->Serialize(nullptr, first.data());
  auto again = ObjectArrayImpl::Deserialize(nullptr, first.data(), uint32_t(first.size()));
  std::vector<uint8_t> second(again->GetSerializedSize());
  again->Serialize(nullptr, second.data());
  if (first != second) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  CheckRoundTrip(data, size);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  ::close(pair[1]);  // replies meet a closed peer and fail quietly
  auto connection = std::make_unique<SocketConnectionImpl>();
  static_cast<void>(connection->Attach(pair[0], true));
  Framework framework;
  auto client = std::make_shared<IpcRemoteClientImpl>();
  static_cast<void>(client->Attach(std::move(connection), &framework));
  try {
    // Two halves: a frame split across reads must make no difference.
    const uint32_t half = uint32_t(size / 2);
    if (client->OnData(data, half))
      static_cast<void>(client->OnData(data + half, uint32_t(size - half)));
  } catch (const std::logic_error&) {
  }
  client->Stop();
  return 0;
}
