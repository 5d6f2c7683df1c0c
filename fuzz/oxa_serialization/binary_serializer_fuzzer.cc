// The descriptor-driven binary reader over outside bytes. The first input
// byte picks the format word; the rest is read as a record with nested
// levels, containers, records by pointer, type-erased values and strings.
// With the first byte's high bit set, a self-describing record is read
// instead. A read that succeeds must write back to bytes that read again and write
// to the same bytes.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "binary_test_records.h"
#include "fakes/framework_services.h"
#include "oxa/serialization/binary_serializer.h"

namespace {

using namespace binary_records;

// A record that holds a record of its own type, for nesting without end.
struct Node {
  oxa::SerObjectHolder next{nullptr, nullptr, nullptr};
  Inner payload;
  ~Node() { ReleaseHolder(next); }
};
oxa::SerObjDescriptorImpl<Node> g_node_helper;
const MemberDescriptor kNodeFields[] = {
    {0x0B, "next", 0x00030000u, offsetof(Node, next), sizeof(Node::next), nullptr, nullptr, nullptr, 0},
    {kInnerId, "payload", 0x00010000u, offsetof(Node, payload), sizeof(Inner), nullptr, nullptr, nullptr, 0},
    kEnd};
const SerObjDescriptor kNodeType{0x0B, "Node", sizeof(Node), kNodeFields, &g_node_helper};

struct Setup {
  fakes::FrameworkLocator locator;
  oxa::intrusive_ptr<oxa::IBinarySerializer2> serializer;
  oxa::intrusive_ptr<oxa::IAllocator> allocator;
  Setup() {
    oxa::intrusive_ptr<oxa::IStructMetaInfoRegistry> registry;
    if (oxa::Failed(locator.get()->GetInterface(oxa::IStructMetaInfoRegistry::kIid, 0, registry.Ref()))) std::abort();
    for (const SerObjDescriptor* t : kAllTypes) static_cast<void>(registry->Register(t));
    static_cast<void>(registry->Register(&kNodeType));
    if (oxa::Failed(services::CreateBinarySerializer(locator.get(), nullptr, 0, true, nullptr,
                                                     oxa::IBinarySerializer2::kIid, serializer.Ref()))) {
      std::abort();
    }
    if (oxa::Failed(locator.get()->GetInterface(oxa::IAllocator::kIid, 0, allocator.Ref()))) std::abort();
  }
};

constexpr uint32_t kFormats[] = {0, 0x8, 0x10, 0x18, 0x100000, 0x100010, 0x200000, 0x10000, 0x1224};

std::vector<uint8_t> Write(Setup& s, Rec* r, uint32_t format) {
  oxa::SerObjectRef ref{r, &kRecType, nullptr};
  oxa::BinarySerializerFormat f{format, 0};
  oxa::BinaryOutputRange range{nullptr, nullptr};
  if (oxa::Failed(s.serializer->SerializeEx(&ref, s.allocator.get(), &f, &range, nullptr))) std::abort();
  std::vector<uint8_t> out(range.begin, range.end);
  s.allocator->Free(range.begin);
  uint32_t size = 0;
  if (oxa::Failed(s.serializer->GetSerializedSize(&ref, &f, &size, nullptr)) || size != out.size()) std::abort();
  if ((format & 0x200000) != 0) out.erase(out.begin(), out.begin() + 12);  // the caller skips the stream header
  return out;
}

[[nodiscard]] oxa::result_t Read(Setup& s, const uint8_t* data, size_t size, Rec* r,
                                 uint32_t format, size_t* consumed = nullptr) {
  static const uint8_t kNothing = 0;
  oxa::SerObjectRef ref{r, &kRecType, nullptr};
  oxa::BinarySerializerFormat f{format, 0};
  oxa::BinaryInputRange range{size != 0 ? data : &kNothing, nullptr};
  range.end = range.begin + size;
  oxa::IErrorInfo* error = nullptr;
  const oxa::result_t result = s.serializer->DeserializeEx(&ref, &f, &range, &error);
  if (consumed != nullptr) *consumed = static_cast<size_t>(range.end - range.begin);
  if (error != nullptr) {
    oxa::types::u16string_t text;
    static_cast<void>(error->GetDescription(&text));
    error->Release();
  }
  return result;
}

// The input as an outside stream that hands out at most 7 bytes per read,
// so the stream reader refills its window at every turn.
class TrickleIO final : public oxa::IIO {
 public:
  TrickleIO(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  [[nodiscard]] oxa::result_t QueryInterface(oxa::iid_t, void** out) noexcept override {
    *out = nullptr;
    return oxa::kErrInterfaceNotSupported;
  }
  [[nodiscard]] oxa::result_t Read(uint8_t* b, uint32_t n, uint32_t* got) noexcept override {
    const size_t left = size_ - position_;
    *got = static_cast<uint32_t>(std::min<size_t>({n, left, 7}));
    if (*got != 0) std::memcpy(b, data_ + position_, *got);
    position_ += *got;
    return oxa::kOk;
  }
  [[nodiscard]] oxa::result_t Write(const uint8_t*, uint32_t, uint32_t* put) noexcept override {
    *put = 0;
    return oxa::kErrNotSupported;
  }
  [[nodiscard]] oxa::result_t Seek(int32_t origin, int64_t offset, uint64_t* p) noexcept override {
    const int64_t base = origin == oxa::kSeekBegin ? 0 : origin == oxa::kSeekCurrent ? static_cast<int64_t>(position_)
                                                                                      : static_cast<int64_t>(size_);
    if (offset < -base || static_cast<uint64_t>(base + offset) > size_) return oxa::kErrInvalidArgument;
    position_ = static_cast<size_t>(base + offset);
    if (p != nullptr) *p = position_;
    return oxa::kOk;
  }
  [[nodiscard]] oxa::result_t GetPosition(uint64_t* p) noexcept override {
    *p = position_;
    return oxa::kOk;
  }
  [[nodiscard]] oxa::result_t GetSize(uint64_t* s) noexcept override {
    *s = size_;
    return oxa::kOk;
  }
  [[nodiscard]] oxa::result_t SetSize(uint64_t) noexcept override { return oxa::kErrNotSupported; }
  [[nodiscard]] oxa::result_t Flush() noexcept override { return oxa::kOk; }
  size_t position() const { return position_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};


// The stream reader must agree with the memory reader: same answer, same
// bytes consumed, and on success a record that writes the same bytes.
void CompareWithStream(Setup& s, const uint8_t* data, size_t size, uint32_t format, oxa::result_t memory_result,
                       size_t memory_consumed, Rec* memory_record) {
  oxa::intrusive_ptr<oxa::detail::IBinarySerializer4> streams;
  if (oxa::Failed(s.serializer->QueryInterface(oxa::detail::IBinarySerializer4::kIid, streams.Ref()))) std::abort();
  TrickleIO io(data, size);
  serialization_test::StreamHost host(&io);
  Rec record;
  oxa::SerObjectRef ref{&record, &kRecType, nullptr};
  oxa::BinarySerializerFormat f{format, 0};
  const oxa::result_t r = streams->DeserializeFromStream(&ref, &f, &host, nullptr);
  if (r != memory_result) std::abort();
  if (oxa::Succeeded(r)) {
    if (io.position() != memory_consumed) std::abort();
    if (Write(s, &record, format) != Write(s, memory_record, format)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = new Setup();
  if (size == 0) return 0;
  const uint32_t format = kFormats[(data[0] & 0x7F) % (sizeof(kFormats) / sizeof(kFormats[0]))];
  if ((data[0] & 0x80) != 0) {  // the self-describing record: only the read
    Node node;
    oxa::SerObjectRef ref{&node, &kNodeType, nullptr};
    oxa::BinarySerializerFormat f{format, 0};
    static const uint8_t kNothing = 0;
    oxa::BinaryInputRange range{size > 1 ? data + 1 : &kNothing, nullptr};
    range.end = range.begin + (size - 1);
    static_cast<void>(setup->serializer->DeserializeEx(&ref, &f, &range, nullptr));
    return 0;
  }
  Rec record;
  size_t consumed = 0;
  const oxa::result_t read = Read(*setup, data + 1, size - 1, &record, format, &consumed);
  CompareWithStream(*setup, data + 1, size - 1, format, read, consumed, &record);
  if (oxa::Succeeded(read)) {
    const std::vector<uint8_t> first = Write(*setup, &record, format);
    Rec again;
    if (oxa::Failed(Read(*setup, first.data(), first.size(), &again, format))) std::abort();
    if (Write(*setup, &again, format) != first) std::abort();
  }
  return 0;
}
