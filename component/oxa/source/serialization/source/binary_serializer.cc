// The descriptor-driven binary serializer: the record walk over the compact
// byte layout, its error objects and factories.
#include "oxa/serialization/binary_serializer.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "binary_codec_context.h"
#include "serializer_error.h"
#include "oxa/any.h"
#include "oxa/auto_object.h"
#include "oxa/exceptions.h"
#include "oxa/memory_io/memory_io.h"
#include "oxa/object/factory.h"
#include "oxa/object/service_strategy.h"
#include "oxa/rtl/error_handling.h"
#include "oxa/serialization/binary_serializer3.h"
#include "oxa/serialization/binary_stream_format.h"
#include "oxa/serialization/serializer_base.h"
#include "oxa/serialization/type_program_construct.h"
#include "oxa/text/convert.h"

namespace services {

using oxa::MemberDescriptor;
using oxa::PropertyValue;
using oxa::SerObjDescriptor;
using oxa::SerObjectRef;
using oxa::binary::BinaryReader;
using oxa::types::string_t;
using oxa::types::u16string_t;
namespace fmt = oxa::binary;

namespace {

// Source tags for the check exceptions thrown below; the stream, frame and custom-view checks use
// kCodecSource.
constexpr char kSourceFile[] = "serialization/source/binary_serializer";
constexpr char kCodecSource[] = "serialization/source/binary_codec_context";
// Trace prefix MakeSerializer uses when construction throws and the caller gave no text of its
// own.
constexpr char kConstructionFailed[] = "Exception during object construction: ";

// Nested levels a call follows before it fails with kErrUnspecifiedError: records
// may describe themselves (a record holding records of its own type), so
// hostile input or a cyclic graph could otherwise nest without end.
constexpr uint32_t kMaxNesting = 100;

// The most of a stream a custom handler is shown at once.
constexpr uint64_t kCustomView = 16u << 20;

// Member kinds PutCharRange accepts: the first writes char data with the narrow string writer, the
// second writes char16_t data with the wide one, and any other kind fails.
constexpr uint32_t kKindNarrowRange = 66;
constexpr uint32_t kKindWideRange = 67;

// The medium of one call, shared by all its levels.
struct CallState {
  // Format flags of the call, passed to every level.
  uint32_t format = 0;
  // Set only for writes; `in` is set only for reads.
  detail::BinaryCodecContext* out = nullptr;
  BinaryReader* in = nullptr;
  bool stream_mode() const noexcept { return (format & fmt::kFormatStream) != 0; }
};

// One object level: whether it is framed by a length field, and while it is
// read, where it ends.
struct LevelState {
  // Shared by every level of one call.
  CallState* call;
  // Whether this level has a length field in front of it.
  bool frame;
  // The top level is 0; PutNested and GetNested add one per by-value or by-pointer record.
  uint32_t depth = 0;
  // Set by the first WriteMembers on the level, so inlined records written in the same level do
  // not add a second field.
  bool framed = false;
  // 0 when the level is not being read, 1 in its outermost ReadMembers, and higher while inlined
  // records of the same level are read.
  uint32_t active = 0;  // ReadMembers calls on this level (inlined records nest)
  // Absolute reader position where this level's bytes stop. EndReadMembers moves the reader there.
  uint64_t end = 0;
};

// ctx.node always holds the LevelState of the level being walked, and every Put/Get callback
// reaches the call's medium through it.
LevelState* Level(SerializerContext& ctx) noexcept { return static_cast<LevelState*>(ctx.node); }

// Container kinds whose elements are records reached through WriteObjectMember and
// ReadObjectMember rather than the plain value writers; inlined records are not among them.
bool IsRecordContainer(uint32_t flags) noexcept {
  const uint32_t kind = flags & oxa::kMemberContainerKindMask;
  return kind == oxa::kMemberRecordByValue || kind == oxa::kMemberRecordByPointerId ||
         kind == oxa::kMemberRecordByPointerType;
}

}  // namespace

namespace detail {

// The bytes of an outside stream for a reader: reads as they come; skips
// by seeking, or by reading and dropping when the stream cannot seek.
class StreamByteSource final : public oxa::binary::ByteSource {
 public:
  // A skip of 2.5 GiB takes seeks of 1 GiB, 1 GiB and 0.5 GiB.
  static constexpr uint64_t kSeekStep = 0x40000000u;

  explicit StreamByteSource(oxa::IIO* stream) noexcept : stream_(stream) {}
  result_t Read(uint8_t* out, uint32_t size, uint32_t* got) noexcept override {
    *got = 0;
    // *got is cleared first, so a stream that fails without touching it reports nothing read.
    return stream_->Read(out, size, got);
  }
  result_t Skip(uint64_t size, uint64_t* skipped) noexcept override {
    *skipped = 0;
    // A zero skip does no I/O at all.
    if (size == 0) return oxa::kOk;
    // Seeks go in steps a stream's 32-bit seek offsets can take.
    while (seekable_ && *skipped < size) {
      const uint64_t step = size - *skipped > kSeekStep ? kSeekStep : size - *skipped;
      if (oxa::Failed(stream_->Seek(oxa::kSeekCurrent, static_cast<int64_t>(step), nullptr))) {
        if (*skipped != 0) return oxa::kErrUnexpected;  // a stream that stopped seeking half-way
        seekable_ = false;  // a pipe: read and drop
        break;
      }
      *skipped += step;
    }
    // Bytes that are read and dropped pass through this 4 KiB block.
    uint8_t sink[4096];
    while (*skipped < size) {
      const uint64_t left = size - *skipped;
      uint32_t got = 0;
      const result_t r = stream_->Read(sink, left < sizeof(sink) ? static_cast<uint32_t>(left) : sizeof(sink), &got);
      if (oxa::Failed(r)) return r;
      // At the end of the stream, kOk is returned with *skipped short of `size`; the caller learns
      // the shortfall from *skipped.
      if (got == 0) break;
      *skipped += got;
    }
    return oxa::kOk;
  }

 private:
  oxa::IIO* stream_;
  // Once a seek fails at the first step, every later skip reads and drops without trying to seek
  // again.
  bool seekable_ = true;
};

// An oxa::IIO over the rest of a reader's input that delivers the version-3
// header first, so that an embedded value reads like a whole stream.
class ReadContextIOForRtti : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public oxa::object::Ifaces<oxa::IIO> {
 public:
  // The reader's remaining count is taken at construction, so GetSize stays fixed while bytes are
  // consumed.
  explicit ReadContextIOForRtti(BinaryReader* reader) noexcept : reader_(reader), left_at_start_(reader->left()) {}

  [[nodiscard]] oxa::result_t Read(uint8_t* buffer, uint32_t size,
                                   uint32_t* read) noexcept override {
    *read = 0;
    // The header may be handed out across several calls when `size` is small; the reader's bytes
    // follow only after all four.
    while (size != 0 && header_sent_ < 4) {
      *buffer++ = kHeader[header_sent_++];
      --size;
      ++*read;
    }
    // Then as many reader bytes as are both asked for and left. With none left, *read counts only
    // header bytes, and 0 marks the end.
    const uint32_t n = size < reader_->left() ? size : static_cast<uint32_t>(reader_->left());
    if (n != 0 && oxa::Succeeded(reader_->ReadBytes(buffer, n))) {
      *read += n;
      consumed_ += n;
    }
    return oxa::kOk;
  }
  [[nodiscard]] oxa::result_t Write(const uint8_t*, uint32_t, uint32_t* written) noexcept override {
    *written = 0;
    return oxa::kErrNotSupported;
  }
  // The view only reads forward: writes, seeks and resizing are refused.
  [[nodiscard]] oxa::result_t Seek(int32_t, int64_t, uint64_t*) noexcept override {
    return oxa::kErrNotSupported;
  }
  [[nodiscard]] oxa::result_t GetPosition(uint64_t* position) noexcept override {
    *position = header_sent_ + consumed_;
    return oxa::kOk;
  }
  [[nodiscard]] oxa::result_t GetSize(uint64_t* size) noexcept override {
    *size = uint64_t{left_at_start_} + 4;
    return oxa::kOk;
  }
  [[nodiscard]] oxa::result_t SetSize(uint64_t) noexcept override { return oxa::kErrNotSupported; }
  [[nodiscard]] oxa::result_t Flush() noexcept override { return oxa::kOk; }

 protected:
  ~ReadContextIOForRtti() = default;

 private:
  // Four bytes handed out before the reader's input; GetSize and GetPosition count them.
  static constexpr uint8_t kHeader[4] = {0x01, 0x00, 0x08, 0x00};
  BinaryReader* reader_;
  uint64_t left_at_start_;
  uint32_t header_sent_ = 0;
  uint64_t consumed_ = 0;
};

}  // namespace detail

// Texts that PickErrorMessage chooses from by result code for GetDescription.
const detail::ErrorMessage kBinaryErrorMessages[] = {
    {oxa::kErrInvalidArgument, "Invalid descriptor or buffer pointer passed"},
    {oxa::kErrUnspecifiedError, "Serializer can't deserialize specified object with specified descriptor"},
};

// One error of a chain: what failed where, and how far the call got.
class BinarySerializerError
    : public oxa::ObjectRootEx<oxa::AllocatorTracerLocatorStrategy>,
      public oxa::object::Ifaces<oxa::IErrorInfo, oxa::IBinarySerializerErrorContext> {
 public:
  // Made through LocatorObjectFactory in OnMemberError, one for each failed member.
  explicit BinarySerializerError(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}

  // Returns the code stored by Set.
  result_t GetResult(result_t* result) noexcept override {
    if (result == nullptr) return oxa::kErrInvalidArgument;
    *result = record_.code;
    return oxa::kOk;
  }

  result_t GetDescription(u16string_t* description) noexcept override {
    if (description == nullptr) return oxa::kErrInvalidArgument;
    const oxa::ResultCodeText message = detail::PickErrorMessage(record_.code, kBinaryErrorMessages);
    // The description covers the whole chain, starting with this error's text.
    return detail::DescribeErrorChain<oxa::IBinarySerializerErrorContext>(this, message.text, message.length, description);
  }

  // The offset is the same for every error in the chain, because SetOffsets stamps them all once
  // the call has ended.
  result_t GetOffset(uint32_t* offset) noexcept override {
    if (offset == nullptr) return oxa::kErrInvalidArgument;
    *offset = offset_;
    return oxa::kOk;
  }

  result_t GetDetails(oxa::StorageSerializerErrorDetails* details) noexcept override {
    return record_.GetDetails(details);
  }

  // kFalse marks the end of the chain; otherwise the caller receives an added reference to the
  // next error.
  result_t GetNext(oxa::IBinarySerializerErrorContext** next) noexcept override {
    if (next == nullptr) return oxa::kErrInvalidArgument;
    *next = next_.get();
    if (*next == nullptr) return oxa::kFalse;
    (*next)->AddRef();
    return oxa::kOk;
  }

  void Set(result_t code, const SerObjDescriptor* type, const MemberDescriptor* member, int32_t element_index) {
    record_.Set(code, type, member, element_index);
  }
  void SetOffsets(uint32_t offset) noexcept {
    // Where the call stopped is known only at its end, so one offset is given to every error.
    for (BinarySerializerError* e = this; e != nullptr; e = e->next_error()) e->offset_ = offset;
  }
  // The chain keeps the order in which errors occurred; the tail's intrusive next_ holds the added
  // error.
  void Append(BinarySerializerError* error) {
    BinarySerializerError* last = this;
    while (last->next_error() != nullptr) last = last->next_error();
    last->next_ = static_cast<oxa::IBinarySerializerErrorContext*>(error);
  }

 protected:
  ~BinarySerializerError() = default;

 private:
  // The cast holds because Append links only BinarySerializerError objects.
  BinarySerializerError* next_error() const noexcept { return static_cast<BinarySerializerError*>(next_.get()); }

  detail::SerializerErrorRecord record_;
  uint32_t offset_ = 0;
  oxa::intrusive_ptr<oxa::IBinarySerializerErrorContext> next_;
};

class BinarySerializer : public oxa::ObjectRootEx<oxa::AllocatorTracerLocatorStrategy>,
                         public oxa::object::Ifaces<oxa::IBinarySerializer, oxa::IBinarySerializer2,
                                                    oxa::detail::IBinarySerializer4>,
                         public SerializerBase {
 public:
  BinarySerializer(oxa::IServiceLocator* locator, oxa::IStructMetaInfoRegistry* meta_info, uint32_t format_version,
                   bool use_meta_info, oxa::IObject* extension)
      : ObjectRootEx(locator), SerializerBase(locator, meta_info, use_meta_info, extension) {
    // Only format versions 0 and 1 are accepted; the exception is turned into a traced result by
    // MakeSerializer.
    if (format_version > 1) throw oxa::CheckFailedException(kSourceFile, 103);
  }

  // --- oxa::IBinarySerializer ---
  result_t Serialize(const void* data, const SerObjDescriptor* type, oxa::IAllocator* allocator, uint8_t** buffer,
                     uint32_t* size) noexcept override {
    // The legacy call has no allocator of its own in the object reference, and its format flags
    // are 0.
    const SerObjectRef object{const_cast<void*>(data), type, nullptr};
    return SerializeObject(&object, allocator, buffer, size, 0);
  }

  result_t SerializeObject(const SerObjectRef* object, oxa::IAllocator* allocator, uint8_t** buffer, uint32_t* size,
                           uint32_t format) noexcept override {
    try {
      // On entry *buffer and *size give the caller's buffer and its capacity. A null buffer makes
      // the context allocate from the start.
      if (buffer == nullptr || size == nullptr) throw oxa::CheckFailedException(kSourceFile, 115);
      OXA_CHECK(object != nullptr && object->object != nullptr && object->descriptor != nullptr);
      // With kFormatCountSize, a write that does not fit and cannot grow counts instead of
      // failing.
      detail::BinaryCodecContext out(*buffer, *size, allocator, (format & fmt::kFormatCountSize) != 0);
      const result_t r = Write(object, format, &out, nullptr);
      if (oxa::Failed(r)) return r;
      *size = static_cast<uint32_t>(out.size());
      if (out.counting()) return oxa::kErrBufferTooSmall;
      *buffer = out.Release();
      return oxa::kOk;
    } catch (...) {
      return oxa::TraceExceptionChain(GetTracer(), nullptr);
    }
  }

  result_t Deserialize(const uint8_t* data, uint32_t size, void** record,
                       const SerObjDescriptor* type) noexcept override {
    try {
      if (data == nullptr) throw oxa::CheckFailedException(kSourceFile, 147);
      OXA_CHECK(record != nullptr);
      // *record may be null, and the walk then creates the record.
      SerObjectRef holder{*record, type, nullptr};
      uint32_t consumed = 0;
      // The input is bounded to data..data+size.
      const result_t r = DeserializeObject(data, data + size, &holder, &consumed, 0);
      if (oxa::Succeeded(r)) {
        *record = holder.object;
        // Read sets holder.allocator and adds a reference only when it created the record; when
        // *record was given, holder.allocator stays null and nothing is released.
        if (holder.allocator != nullptr && *record != nullptr) {
          // The caller takes the record; the holder's reference goes.
          holder.allocator->Release();
        }
      }
      return r;
    } catch (...) {
      return oxa::TraceExceptionChain(GetTracer(), nullptr);
    }
  }

  result_t DeserializeObject(const uint8_t* begin, const uint8_t* end, SerObjectRef* holder, uint32_t* consumed,
                             uint32_t format) noexcept override {
    try {
      OXA_CHECK(holder != nullptr && begin != nullptr && end >= begin);
      BinaryReader in(begin, static_cast<size_t>(end - begin));
      uint16_t version = 0;
      // The strict flag is masked off, so these entry points always read leniently.
      const result_t r = Read(holder, format & ~fmt::kFormatStrict, &in, nullptr, &version);
      // The consumed count is reported even when the read fails, telling how far it got.
      if (consumed != nullptr) *consumed = static_cast<uint32_t>(in.position());
      return r;
    } catch (...) {
      return oxa::TraceExceptionChain(GetTracer(), nullptr);
    }
  }

  // --- oxa::IBinarySerializer2 ---
  result_t SerializeEx(const SerObjectRef* object, oxa::IAllocator* allocator, oxa::BinarySerializerFormat* format,
                       oxa::BinaryOutputRange* range, oxa::IErrorInfo** error) noexcept override {
    oxa::IErrorInfo* chain = nullptr;
    result_t r;
    uint32_t offset = 0;
    try {
      OXA_CHECK(object != nullptr && object->object != nullptr && object->descriptor != nullptr && format != nullptr &&
                range != nullptr);
      uint8_t* buffer = range->begin;
      // An empty or inverted range gives capacity 0, and the context then gets no buffer and
      // allocates on its first write.
      const uint32_t capacity = buffer != nullptr && range->end > buffer
                                    ? static_cast<uint32_t>(range->end - buffer)
                                    : 0;
      // Counting is not allowed here: a buffer that is too small with a null allocator fails with
      // kErrBufferTooSmall.
      detail::BinaryCodecContext out(capacity != 0 ? buffer : nullptr, capacity, allocator, false);
      r = Write(object, format->format, &out, error != nullptr ? &chain : nullptr);
      // The bytes written when the walk stopped become the offset of every chained error.
      offset = static_cast<uint32_t>(out.size());
      if (oxa::Succeeded(r)) {
        range->begin = out.Release();
        // On success the range spans exactly the output, whether in the caller's buffer or in a
        // new block.
        range->end = range->begin + out.size();
      }
    } catch (...) {
      r = oxa::TraceExceptionChain(GetTracer(), nullptr);
    }
    return HandOutChain(r, chain, offset, error);
  }

  result_t GetSerializedSize(const SerObjectRef* object, oxa::BinarySerializerFormat* format, uint32_t* size,
                             oxa::IErrorInfo** error) noexcept override {
    oxa::IErrorInfo* chain = nullptr;
    result_t r;
    uint32_t offset = 0;
    try {
      OXA_CHECK(object != nullptr && object->object != nullptr && object->descriptor != nullptr && format != nullptr &&
                size != nullptr);
      // No buffer, no allocator, counting allowed: the first Grow switches to counting, so nothing
      // is copied and only the size is tracked.
      detail::BinaryCodecContext out(nullptr, 0, nullptr, true);
      r = Write(object, format->format, &out, error != nullptr ? &chain : nullptr);
      offset = static_cast<uint32_t>(out.size());
      if (oxa::Succeeded(r)) *size = static_cast<uint32_t>(out.size());
    } catch (...) {
      r = oxa::TraceExceptionChain(GetTracer(), nullptr);
    }
    return HandOutChain(r, chain, offset, error);
  }

  result_t DeserializeEx(SerObjectRef* holder, oxa::BinarySerializerFormat* format, oxa::BinaryInputRange* input,
                         oxa::IErrorInfo** error) noexcept override {
    oxa::IErrorInfo* chain = nullptr;
    result_t r;
    uint32_t offset = 0;
    try {
      OXA_CHECK(holder != nullptr && format != nullptr && input != nullptr && input->begin != nullptr &&
                input->end >= input->begin);
      BinaryReader in(input->begin, static_cast<size_t>(input->end - input->begin));
      uint16_t version = 0;
      r = Read(holder, format->format, &in, error != nullptr ? &chain : nullptr, &version);
      // The header version is reported even when the body fails to read.
      format->headerVersion = version;
      offset = static_cast<uint32_t>(in.position());
      // The end is narrowed to the bytes consumed, so the caller sees where the next value would
      // start.
      input->end = input->begin + in.position();
    } catch (...) {
      r = oxa::TraceExceptionChain(GetTracer(), nullptr);
    }
    return HandOutChain(r, chain, offset, error);
  }

  // --- oxa::detail::IBinarySerializer4 ---
  // Bytes go to the stream as they are made, held back only while a length
  // field before them waits for its value; no seek is needed.
  result_t SerializeToStream(const SerObjectRef* object, oxa::BinarySerializerFormat* format,
                             oxa::IBinaryStreamHost* host, oxa::IErrorInfo** error) noexcept override {
    oxa::IErrorInfo* chain = nullptr;
    result_t r;
    uint32_t offset = 0;
    try {
      OXA_CHECK(object != nullptr && object->object != nullptr && object->descriptor != nullptr && format != nullptr &&
                host != nullptr);
      oxa::intrusive_ptr<oxa::IIO> stream;
      r = host->GetStream(oxa::kBinaryStreamIid, stream.Ref());
      // These returns happen before any error could be chained, so HandOutChain has nothing to do.
      if (oxa::Failed(r)) return r;
      if (!stream) return oxa::kErrInterfaceNotSupported;
      // The held-back bytes grow with the serializer's own allocator.
      detail::BinaryCodecContext out(stream.get(), allocator());
      // The host pointer is passed as the walk's transform argument.
      r = Write(object, format->format, &out, error != nullptr ? &chain : nullptr, reinterpret_cast<uintptr_t>(host));
      // The bytes still held back go out only on success.
      if (oxa::Succeeded(r)) r = out.Flush();
      // The offset is clamped to 32 bits, since a stream can pass 4 GiB.
      offset = static_cast<uint32_t>(out.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : out.size());
    } catch (...) {
      r = oxa::TraceExceptionChain(GetTracer(), nullptr);
    }
    return HandOutChain(r, chain, offset, error);
  }

  // Reads through a window over the stream: only the record's bytes (and a
  // block read ahead, given back by a seek where the stream can) are read.
  result_t DeserializeFromStream(SerObjectRef* holder, oxa::BinarySerializerFormat* format,
                                 oxa::IBinaryStreamHost* host, oxa::IErrorInfo** error) noexcept override {
    oxa::IErrorInfo* chain = nullptr;
    result_t r;
    uint32_t offset = 0;
    try {
      OXA_CHECK(holder != nullptr && format != nullptr && host != nullptr);
      r = host->IsSupported(oxa::kBinaryStreamIid);
      // Only exactly kOk counts as supported; another success code such as kFalse becomes
      // kErrInterfaceNotSupported.
      if (r != oxa::kOk) return oxa::Failed(r) ? r : oxa::kErrInterfaceNotSupported;
      oxa::intrusive_ptr<oxa::IIO> stream;
      r = host->GetStream(oxa::kBinaryStreamIid, stream.Ref());
      if (oxa::Failed(r)) return r;
      if (!stream) return oxa::kErrInterfaceNotSupported;
      uint64_t size = 0;
      uint64_t position = 0;
      // A stream that cannot tell its size or position (kErrNotSupported, a
      // pipe) is read until it ends.
      r = stream->GetSize(&size);
      if (r == oxa::kErrNotSupported) {
        // An unknown size leaves the reader effectively unbounded, so it reads until the stream
        // ends.
        size = UINT64_MAX;
      } else if (oxa::Failed(r)) {
        throw oxa::CheckResultFailedException(kCodecSource, 295, r);
      }
      r = stream->GetPosition(&position);
      if (r == oxa::kErrNotSupported) {
        position = 0;
      } else if (oxa::Failed(r)) {
        throw oxa::CheckResultFailedException(kCodecSource, 301, r);
      }
      detail::StreamByteSource source(stream.get());
      // With size 1000 and position 200, the reader is bounded to 800 bytes; a position at or past
      // the size leaves 0.
      BinaryReader in(&source, size > position ? size - position : 0);
      uint16_t version = 0;
      r = Read(holder, format->format, &in, error != nullptr ? &chain : nullptr, &version,
               reinterpret_cast<uintptr_t>(host));
      format->headerVersion = version;
      offset = static_cast<uint32_t>(in.position() > 0xFFFFFFFFu ? 0xFFFFFFFFu : in.position());
      // The stream is left just after the bytes consumed; a stream that
      // cannot seek (a pipe) keeps what was read ahead consumed.
      if (in.read_ahead() != 0) {
        // read_ahead counts the bytes pulled beyond those consumed. Seeking back by that many
        // leaves the next value readable.
        const result_t back = stream->Seek(oxa::kSeekCurrent, -static_cast<int64_t>(in.read_ahead()), nullptr);
        // A stream that cannot seek is not an error: the read-ahead bytes are simply gone from it.
        if (oxa::Failed(back) && back != oxa::kErrNotSupported) {
          throw oxa::CheckResultFailedException(kCodecSource, 407, back);
        }
      }
    } catch (...) {
      r = oxa::TraceExceptionChain(GetTracer(), nullptr);
    }
    return HandOutChain(r, chain, offset, error);
  }

  // --- The walk's medium ---
  result_t PutValue(SerializerContext& ctx, const char*, int32_t, PropertyValue* value,
                    const MemberDescriptor*) override {
    CallState& call = *Level(ctx)->call;
    fmt::BinarySink& out = *call.out;
    // The reference flag is masked off so one case serves both stored and referenced values. A
    // referenced value points at the member's own storage.
    const uint32_t tag = value->tag() & ~static_cast<uint32_t>(PropertyValue::kReference);
    const void* ref = value->IsReference() ? value->reference() : nullptr;
    switch (tag) {
      case PropertyValue::kBool: {
        // A referenced bool is written as its stored byte; GetValue turns any nonzero byte back
        // into 1.
        const uint8_t b = ref != nullptr ? *static_cast<const uint8_t*>(ref) : (value->Get<bool>() ? 1 : 0);
        return fmt::WriteByte(out, b);
      }
      // 8- and 16-bit values have a fixed width. 32- and 64-bit values are written as varints of
      // the unsigned bit pattern, so int32 -1 goes out as the varint of 4294967295.
      case PropertyValue::kInt8: return fmt::WriteByte(out, static_cast<uint8_t>(value->Get<int8_t>()));
      case PropertyValue::kUInt8: return fmt::WriteByte(out, value->Get<uint8_t>());
      case PropertyValue::kInt16: return fmt::WriteU16(out, static_cast<uint16_t>(value->Get<int16_t>()));
      case PropertyValue::kUInt16: return fmt::WriteU16(out, value->Get<uint16_t>());
      case PropertyValue::kInt32: return fmt::WriteVarUInt(out, static_cast<uint32_t>(value->Get<int32_t>()));
      case PropertyValue::kUInt32: return fmt::WriteVarUInt(out, value->Get<uint32_t>());
      case PropertyValue::kInt64: return fmt::WriteVarUInt(out, static_cast<uint64_t>(value->Get<int64_t>()));
      case PropertyValue::kUInt64: return fmt::WriteVarUInt(out, value->Get<uint64_t>());
      case PropertyValue::kDouble: {
        const double d = value->Get<double>();
        uint64_t bits;
        // The double's bit pattern goes out as a 64-bit varint.
        std::memcpy(&bits, &d, 8);
        return fmt::WriteVarUInt(out, bits);
      }
      case PropertyValue::kDateTime:
        return fmt::WriteVarUInt(out, static_cast<uint64_t>(value->Get<oxa::PropertyDateTime>().ticks));
      case PropertyValue::kString8: {
        const string_t& s = ref != nullptr ? *static_cast<const string_t*>(ref) : value->string8();
        // Stream mode is passed to the string writers.
        return fmt::WriteNarrowString(out, s.data(), s.size(), call.stream_mode());
      }
      case PropertyValue::kString16: {
        const u16string_t& s = ref != nullptr ? *static_cast<const u16string_t*>(ref) : value->string16();
        return fmt::WriteWideString(out, s.data(), s.size(), call.stream_mode());
      }
      case PropertyValue::kByteBlock: {
        const oxa::PropertyByteBlock b = value->Get<oxa::PropertyByteBlock>();
        // A byte block is a varint length followed by the raw bytes; an empty one writes only the
        // length 0.
        result_t r = fmt::WriteVarUInt(out, b.size);
        if (oxa::Succeeded(r) && b.size != 0) r = out.Append(b.data, b.size);
        return r;
      }
      case PropertyValue::kByteVector: {
        const oxa::PropertyByteVector& v =
            ref != nullptr ? *static_cast<const oxa::PropertyByteVector*>(ref) : value->byte_vector();
        result_t r = fmt::WriteVarUInt(out, v.size());
        if (oxa::Succeeded(r) && v.size() != 0) r = out.Append(v.data(), v.size());
        return r;
      }
      default:
        return oxa::kOk;  // objects and described objects travel as levels
    }
  }

  result_t GetValue(SerializerContext& ctx, const char*, int32_t, PropertyValue* value,
                    const MemberDescriptor*) override {
    CallState& call = *Level(ctx)->call;
    BinaryReader& in = *call.in;
    const uint32_t tag = value->tag() & ~static_cast<uint32_t>(PropertyValue::kReference);
    void* ref = value->IsReference() ? value->reference() : nullptr;
    // store copies exactly sizeof(v) bytes into referenced storage, or replaces the value itself.
    auto store = [&](auto v) {
      if (ref != nullptr) {
        std::memcpy(ref, &v, sizeof(v));
      } else {
        *value = PropertyValue(v);
      }
    };
    result_t r = oxa::kOk;
    switch (tag) {
      case PropertyValue::kBool: {
        uint8_t b = 0;
        r = in.ReadByte(&b);
        if (oxa::Succeeded(r)) {
          // Any nonzero byte reads back as true.
          if (ref != nullptr) {
            *static_cast<uint8_t*>(ref) = b != 0 ? 1 : 0;
          } else {
            *value = PropertyValue(b != 0);
          }
        }
        return r;
      }
      case PropertyValue::kInt8:
      case PropertyValue::kUInt8: {
        uint8_t b = 0;
        r = in.ReadByte(&b);
        // 8-bit values are read as a byte and reinterpreted as signed for kInt8.
        if (oxa::Succeeded(r)) tag == PropertyValue::kInt8 ? store(static_cast<int8_t>(b)) : store(b);
        return r;
      }
      case PropertyValue::kInt16:
      case PropertyValue::kUInt16: {
        uint16_t u = 0;
        r = in.ReadU16(&u);
        if (oxa::Succeeded(r)) tag == PropertyValue::kInt16 ? store(static_cast<int16_t>(u)) : store(u);
        return r;
      }
      case PropertyValue::kInt32:
      case PropertyValue::kUInt32: {
        uint32_t u = 0;
        r = in.ReadVarUInt32(&u);
        // Signed 32-bit values come back by casting the unsigned varint, undoing the cast in
        // PutValue.
        if (oxa::Succeeded(r)) tag == PropertyValue::kInt32 ? store(static_cast<int32_t>(u)) : store(u);
        return r;
      }
      case PropertyValue::kInt64:
      case PropertyValue::kUInt64:
      case PropertyValue::kDouble:
      case PropertyValue::kDateTime: {
        uint64_t u = 0;
        // 64-bit integers, doubles and date-times all share one varint read and differ only in how
        // the bits are stored.
        r = in.ReadVarUInt64(&u);
        if (oxa::Failed(r)) return r;
        if (tag == PropertyValue::kInt64) {
          store(static_cast<int64_t>(u));
        } else if (tag == PropertyValue::kUInt64) {
          store(u);
        } else if (tag == PropertyValue::kDouble) {
          double d;
          std::memcpy(&d, &u, 8);
          store(d);
        } else {
          store(oxa::PropertyDateTime{static_cast<int64_t>(u)});
        }
        return r;
      }
      case PropertyValue::kString8: {
        // Referenced strings are read straight into the member's storage.
        if (ref != nullptr) return in.ReadNarrowString(static_cast<string_t*>(ref), call.stream_mode());
        string_t s;
        r = in.ReadNarrowString(&s, call.stream_mode());
        if (oxa::Succeeded(r)) value->Assign(s);
        return r;
      }
      case PropertyValue::kString16: {
        if (ref != nullptr) return in.ReadWideString(static_cast<u16string_t*>(ref), call.stream_mode());
        u16string_t s;
        r = in.ReadWideString(&s, call.stream_mode());
        if (oxa::Succeeded(r)) value->Assign(s);
        return r;
      }
      case PropertyValue::kByteBlock: {
        auto* block = ref != nullptr ? static_cast<oxa::PropertyByteBlock*>(ref) : nullptr;
        // The block brings its own buffer: local.data has room for local.size bytes.
        oxa::PropertyByteBlock local = block != nullptr ? *block : value->Get<oxa::PropertyByteBlock>();
        uint32_t length = 0;
        r = in.ReadVarUInt32(&length);
        if (oxa::Failed(r)) return r;
        // A length over the buffer's room or over the input left fails before any byte is copied.
        // With room 16 and length 20, only the length varint is consumed.
        if (length > local.size || length > in.left()) return oxa::kErrUnspecifiedError;
        r = in.ReadBytes(const_cast<uint8_t*>(local.data), length);
        if (oxa::Failed(r)) return r;
        // The block's size shrinks to the bytes actually read.
        local.size = length;
        if (block != nullptr) {
          *block = local;
        } else {
          *value = PropertyValue(local);
        }
        return r;
      }
      case PropertyValue::kByteVector: {
        if (ref != nullptr) return in.ReadByteVector(static_cast<oxa::PropertyByteVector*>(ref));
        oxa::PropertyByteVector v;
        r = in.ReadByteVector(&v);
        if (oxa::Succeeded(r)) *value = PropertyValue(v);
        return r;
      }
      default:
        // Other tags read nothing; nested records arrive through GetNested.
        return oxa::kOk;
    }
  }

  result_t PutNested(SerializerContext& ctx, const char*, oxa::type_id_t, const void* data,
                     const SerObjDescriptor* type, uint8_t write_key_members, int32_t mode) override {
    CallState& call = *Level(ctx)->call;
    // A record behind a pointer starts with a presence byte. Only a present record adds its type
    // id, so a null pointer costs one byte.
    if (mode == kNestedByPointer) {
      result_t r = fmt::WriteByte(*call.out, data != nullptr ? 1 : 0);
      if (oxa::Failed(r) || data == nullptr) return r;
      // A present record without a descriptor cannot be written.
      if (type == nullptr) return oxa::kErrMetaInformationNotFound;
      r = fmt::WriteVarUInt(*call.out, type->type_id);
      if (oxa::Failed(r)) return r;
    }
    // The new level is framed unless the format has no length fields, and it sits one level
    // deeper.
    LevelState level{&call, (call.format & fmt::kFormatNoLength) == 0, Level(ctx)->depth + 1};
    // The depth check comes after the presence byte and type id are already written.
    if (level.depth > kMaxNesting) return oxa::kErrUnspecifiedError;
    SerializerContext c = ctx.Child(&level, type);
    // Nested levels never read or write strictly; writeKeyMembers comes from the caller.
    c.strict = 0;
    c.writeKeyMembers = write_key_members;
    // This dispatches to the override below, which writes the level's length field.
    return WriteMembers(c, type, data);
  }

  result_t GetNested(SerializerContext& ctx, const char*, oxa::type_id_t, void** data, const SerObjDescriptor** type,
                     const MemberDescriptor*, uint8_t write_key_members, int32_t mode) override {
    CallState& call = *Level(ctx)->call;
    if (mode == kNestedByPointer) {
      uint8_t present = 0;
      result_t r = call.in->ReadByte(&present);
      if (oxa::Failed(r)) return r;
      // Absent: the pointer becomes null and nothing more is read.
      if (present == 0) {
        *data = nullptr;
        return oxa::kOk;
      }
      uint32_t id = 0;
      r = call.in->ReadVarUInt32(&id);
      if (oxa::Failed(r)) return r;
      // An expected type must match the stored id. An unknown id with no expected type leaves
      // *type null, and ReadMembers then skips a framed level and reports
      // kErrMetaInformationNotFound.
      if (*type != nullptr) {
        if ((*type)->type_id != id) return oxa::kErrNotMatched;
      } else if (oxa::Failed(FindType(id, type))) {
        *type = nullptr;  // unknown: the level is skipped when it is framed
      }
    }
    LevelState level{&call, (call.format & fmt::kFormatNoLength) == 0, Level(ctx)->depth + 1};
    // The record's by-value records exist whether or not their bytes are
    // there, and writing it back nests them: read it only where they fit.
    if (level.depth + ByValueDepth(*type, kMaxNesting) > kMaxNesting) return oxa::kErrUnspecifiedError;
    SerializerContext c = ctx.Child(&level, *type);
    c.strict = 0;
    c.writeKeyMembers = write_key_members;
    return ReadMembers(c, *type, data, nullptr);
  }

  // The levels that the by-value records inside a record of `type` take
  // (inlined records add none); `budget` ends cyclic descriptions.
  uint32_t ByValueDepth(const SerObjDescriptor* type, uint32_t budget) {
    // A null type or a spent budget adds nothing, which ends self-describing types after `budget`
    // steps.
    if (type == nullptr || budget == 0) return 0;
    uint32_t deepest = 0;
    for (const MemberDescriptor* m = type->fields; m != nullptr && !m->IsEnd(); ++m) {
      // A member with its own serializer writes its value itself, nesting nothing
      // (the IP value types describe themselves this way).
      if (m->custom_handler != nullptr) continue;
      const uint32_t kind = MemberFlags(m) & oxa::kMemberContainerKindMask;
      if (kind != oxa::kMemberRecordByValue && kind != oxa::kMemberRecordInlined) continue;
      const SerObjDescriptor* inner = nullptr;
      // A member whose type cannot be resolved is left out of the count.
      if (oxa::Failed(MemberType(m, &inner))) continue;
      // A by-value member adds one level and an inlined one adds none, but both count what lies
      // inside them. If A holds B by value, B inlines C, and C holds D by value, A gives 1 + 0 + 1
      // = 2.
      const uint32_t below = (kind == oxa::kMemberRecordByValue ? 1u : 0u) + ByValueDepth(inner, budget - 1);
      if (below > deepest) deepest = below;
    }
    return deepest;
  }

  result_t PutContainer(SerializerContext& ctx, const char*, uint32_t, const void* data,
                        const MemberDescriptor* member) override {
    CallState& call = *Level(ctx)->call;
    oxa::SerVectorHelper* helper = MemberContainerHelper(member);
    if (helper == nullptr) return oxa::kErrInvalidType;
    uint32_t n = 0;
    result_t r = helper->GetSize(data, &n);
    if (oxa::Failed(r)) return r;
    // The element count comes first, as a varint.
    r = fmt::WriteVarUInt(*call.out, n);
    if (oxa::Failed(r)) return r;
    const uint32_t flags = MemberFlags(member);
    MemberDescriptor item = *member;
    // The element descriptor drops the vector flags and the helper, so each element is written as
    // a single member.
    item.flags = flags & ~(oxa::kMemberVector | oxa::kMemberVectorAlt | oxa::kMemberFlagExtended);
    item.helper = nullptr;
    const SerObjDescriptor* type = nullptr;
    // By-value records go through PutNested, so each element gets its own level and, unless
    // disabled, its own length field.
    const bool by_value = (flags & oxa::kMemberContainerKindMask) == oxa::kMemberRecordByValue;
    if (by_value) {
      r = MemberType(member, &type);
      if (oxa::Failed(r)) return r;
    }
    for (uint32_t i = 0; i < n; ++i) {
      // The element index lets member errors name the element; it is reset to -1 only when every
      // element succeeds.
      ctx.elementIndex = static_cast<int32_t>(i);
      void* element = nullptr;
      r = helper->GetElement(const_cast<void*>(data), i, &element);
      if (oxa::Failed(r)) return r;
      if (element == nullptr) return oxa::kErrUnexpected;
      if (by_value) {
        r = PutNested(ctx, member->name, type->type_id, element, type, 1, kNestedByValue);
      } else if (IsRecordContainer(flags)) {
        r = WriteObjectMember(ctx, element, &item);
      } else {
        r = WriteMemberValue(ctx, element, &item);
      }
      if (oxa::Failed(r)) return r;
    }
    ctx.elementIndex = -1;
    return oxa::kOk;
  }

  result_t GetContainer(SerializerContext& ctx, const char*, uint32_t, void* data,
                        const MemberDescriptor* member) override {
    CallState& call = *Level(ctx)->call;
    oxa::SerVectorHelper* helper = MemberContainerHelper(member);
    if (helper == nullptr) return oxa::kErrInvalidType;
    uint64_t count64 = 0;
    result_t r = call.in->ReadVarUInt64(&count64);
    if (oxa::Failed(r)) return r;
    const uint32_t n = static_cast<uint32_t>(count64);
    // The count is compared with the bytes left before Resize, so a count of a million against 100
    // remaining bytes fails without allocating.
    if (n > call.in->left()) return oxa::kErrOutOfSpace;  // before anything is allocated
    r = helper->Resize(data, n);
    if (oxa::Failed(r)) return r;
    const uint32_t flags = MemberFlags(member);
    MemberDescriptor item = *member;
    item.flags = flags & ~(oxa::kMemberVector | oxa::kMemberVectorAlt | oxa::kMemberFlagExtended);
    item.helper = nullptr;
    const SerObjDescriptor* type = nullptr;
    const bool by_value = (flags & oxa::kMemberContainerKindMask) == oxa::kMemberRecordByValue;
    if (by_value) {
      r = MemberType(member, &type);
      if (oxa::Failed(r)) return r;
    }
    uint32_t read = 0;
    for (; read < n; ++read) {
      ctx.elementIndex = static_cast<int32_t>(read);
      void* element = nullptr;
      r = helper->GetElement(data, read, &element);
      if (oxa::Failed(r)) break;
      if (element == nullptr) {
        r = oxa::kErrUnexpected;
        break;
      }
      if (by_value) {
        void* p = element;
        const SerObjDescriptor* t = type;
        // Copies are passed, so GetNested cannot repoint the element or change its type.
        r = GetNested(ctx, member->name, type->type_id, &p, &t, member, 1, kNestedByValue);
      } else if (IsRecordContainer(flags)) {
        r = ReadObjectMember(ctx, element, &item);
        // In lenient mode, an element of an unknown type is passed over and the loop goes on.
        if (r == oxa::kErrMetaInformationNotFound && !ctx.strict) r = oxa::kOk;
      } else {
        r = ReadMemberValue(ctx, element, &item);
      }
      if (oxa::Failed(r)) break;
    }
    // After an early stop, the container keeps only the elements read; the Resize result is
    // ignored.
    if (read < n) static_cast<void>(helper->Resize(data, read));  // keep only the items read
    if (oxa::Failed(r)) return r;
    ctx.elementIndex = -1;
    return oxa::kOk;
  }

  result_t PutCustom(SerializerContext& ctx, const void* data, const MemberDescriptor* member) override {
    CallState& call = *Level(ctx)->call;
    oxa::FieldSerializer* handler = member->custom_handler;
    oxa::types::vector_t<uint8_t> bytes;
    result_t r;
    // Versioned handlers of a version above 1 are given the service locator as well.
    if ((member->flags & oxa::kMemberCustomVersioned) != 0 && handler->GetVersion() > 1) {
      r = static_cast<oxa::FieldSerializer2*>(handler)->WriteBinaryWithContext(locator(), data, &bytes);
    } else {
      r = handler->WriteBinary(data, &bytes);
    }
    if (oxa::Failed(r)) return r;
    // The handler's bytes are appended as they are, with no length in front.
    return bytes.empty() ? oxa::kOk : call.out->Append(bytes.data(), bytes.size());
  }

  result_t GetCustom(SerializerContext& ctx, void* data, const MemberDescriptor* member) override {
    BinaryReader& in = *Level(ctx)->call->in;
    oxa::FieldSerializer* handler = member->custom_handler;
    // The handler sees the rest of the input in memory; over a stream, as
    // much of it as a view holds.
    const result_t viewed = in.View(kCustomView);
    // A failing view is thrown as a check failure, not returned.
    if (oxa::Failed(viewed)) throw oxa::CheckResultFailedException(kCodecSource, 376, viewed);
    const uint8_t* begin = in.current();
    const uint64_t have = in.in_memory();
    // The handler is shown at most 4 GiB - 1 of what is in memory.
    const uint32_t size = have > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(have);
    if ((member->flags & oxa::kMemberCustomVersioned) != 0 && handler->GetVersion() > 1) {
      oxa::FieldByteRange range{begin, begin + size};
      const result_t r = static_cast<oxa::FieldSerializer2*>(handler)->ReadBinaryWithContext(locator(), data, &range);
      // The handler's cursor tells how many bytes it consumed. The reader skips that many only
      // when the cursor lies within the range shown.
      if (range.cursor >= begin && range.cursor <= begin + size) {
        static_cast<void>(in.Skip(static_cast<uint64_t>(range.cursor - begin)));
      }
      return r;
    }
    return handler->ReadBinary(data, begin, size);
  }

  result_t EndReadMembers(SerializerContext& ctx, result_t code) override {
    LevelState* level = Level(ctx);
    // Only the level's outermost ReadMembers call adjusts the result and the position.
    if (level->active != 1) return code;  // an inlined record: its level decides
    // Input that runs out inside a level ends it early but successfully: the members not yet read
    // keep their values.
    if (code == oxa::kErrOutOfSpace) code = oxa::kOk;
    if (oxa::Succeeded(code) && (level->call->format & fmt::kFormatNoLength) == 0) {
      // Unless the call has no length fields, the reader moves to level->end. That is the end of
      // the framed level, or for an unframed level the reader's bound when the level started, so
      // unknown trailing members are passed over.
      const result_t moved = level->call->in->SkipTo(level->end);
      if (oxa::Failed(moved)) throw oxa::CheckResultFailedException(kCodecSource, 366, moved);
    }
    return code;
  }

  result_t WriteMembers(SerializerContext& ctx, const SerObjDescriptor* type, const void* data) override {
    LevelState* level = Level(ctx);
    // Only the first WriteMembers of a framed level writes a field; unframed levels and inlined
    // records go straight to the walk.
    if (!level->frame || level->framed) return SerializerBase::WriteMembers(ctx, type, data);
    level->framed = true;
    detail::BinaryCodecContext& out = *level->call->out;
    const uint64_t at = out.size();
    // The frame opens before the placeholder, so over a stream the placeholder and everything
    // after it are held back until it is patched.
    out.BeginFrame();
    result_t r = fmt::WriteU32(out, 0);
    if (oxa::Succeeded(r)) r = SerializerBase::WriteMembers(ctx, type, data);
    if (oxa::Failed(r)) {
      // The frame is closed even on failure, to keep the open count balanced; any flush result is
      // dropped.
      static_cast<void>(out.EndFrame());
      return r;
    }
    // A relative length counts the bytes after the field, an absolute one the whole output so far.
    // With the field at 10 and the output at 50, these are 36 and 50.
    const uint64_t span = (level->call->format & fmt::kFormatAbsoluteLength) != 0 ? out.size() : out.size() - (at + 4);
    // The field is 32 bits: larger levels (or ends) cannot be told.
    if (span > 0xFFFFFFFFu) {
      static_cast<void>(out.EndFrame());
      return oxa::kErrBufferTooSmall;
    }
    const uint32_t field = static_cast<uint32_t>(span);
    // The field is stored little-endian.
    const uint8_t bytes[4] = {static_cast<uint8_t>(field), static_cast<uint8_t>(field >> 8),
                              static_cast<uint8_t>(field >> 16), static_cast<uint8_t>(field >> 24)};
    // The patch goes to an absolute offset; over a stream those bytes are still held because the
    // frame was open.
    r = out.WriteAt(at, bytes, 4);
    const result_t ended = out.EndFrame();
    // A patch failure takes precedence over a flush failure.
    return oxa::Failed(r) ? r : ended;
  }

  result_t ReadMembers(SerializerContext& ctx, const SerObjDescriptor* type, void** data, uint32_t* count) override {
    LevelState* level = Level(ctx);
    // An inlined record shares its enclosing level: no field is read, and the bound stays as it
    // is.
    if (level->active != 0) {  // an inlined record in this level
      ++level->active;
      const result_t r = SerializerBase::ReadMembers(ctx, type, data, count);
      --level->active;
      return r;
    }
    BinaryReader& in = *level->call->in;
    // The outer bound is saved so it can be restored once this level is done.
    const uint64_t saved_end = in.end();
    if (level->frame) {
      uint32_t field = 0;
      result_t r = in.ReadU32(&field);
      if (oxa::Failed(r)) return r;
      // With field 30 read and the reader at 14, a relative field ends the level at 44; an
      // absolute field ends it at 30.
      const uint64_t end = (level->call->format & fmt::kFormatAbsoluteLength) != 0
                               ? uint64_t{field}
                               : uint64_t{in.position()} + field;
      // A level must lie within the enclosing bound and cannot end behind the reader.
      if (end > saved_end || end < in.position()) return oxa::kErrOutOfSpace;
      // An unknown type skips the whole framed level. Lenient callers such as GetContainer turn
      // the result into success.
      if (type == nullptr) {
        const result_t moved = in.SkipTo(end);
        if (oxa::Failed(moved)) throw oxa::CheckResultFailedException(kCodecSource, 366, moved);
        return oxa::kErrMetaInformationNotFound;
      }
      level->end = end;
      // The reader is bounded to the level, so this level's members stop at its end.
      in.set_end(level->end);
    } else {
      // Without a length field there is no way to pass over a record of an unknown type.
      if (type == nullptr) return oxa::kErrUnexpected;
      level->end = saved_end;
    }
    // active 1 marks the outermost call, which EndReadMembers checks.
    level->active = 1;
    const result_t r = SerializerBase::ReadMembers(ctx, type, data, count);
    level->active = 0;
    in.set_end(saved_end);
    return r;
  }

  result_t PutCharRange(SerializerContext& ctx, const void* begin, uint32_t length,
                        const MemberDescriptor* member) override {
    CallState& call = *Level(ctx)->call;
    if (member->kind == kKindNarrowRange) {
      return fmt::WriteNarrowString(*call.out, static_cast<const char*>(begin), length, call.stream_mode());
    }
    if (member->kind == kKindWideRange) {
      return fmt::WriteWideString(*call.out, static_cast<const char16_t*>(begin), length, call.stream_mode());
    }
    return oxa::kErrInvalidArgument;
  }

  // This layout has no reader for character ranges.
  result_t GetCharRange(SerializerContext&, void*, const MemberDescriptor*) override { return oxa::kErrNotSupported; }

  result_t PutFloat(SerializerContext& ctx, const float* value, const MemberDescriptor*) override {
    uint32_t bits;
    std::memcpy(&bits, value, 4);
    // A float's bit pattern is written as a 32-bit varint, and GetFloat reverses it.
    return fmt::WriteVarUInt(*Level(ctx)->call->out, bits);
  }

  result_t GetFloat(SerializerContext& ctx, float* value, const MemberDescriptor*) override {
    uint32_t bits = 0;
    const result_t r = Level(ctx)->call->in->ReadVarUInt32(&bits);
    if (oxa::Succeeded(r)) std::memcpy(value, &bits, 4);
    return r;
  }

  result_t PutTypedValue(SerializerContext& ctx, const void* data, const MemberDescriptor*) override {
    const auto* any = static_cast<const oxa::any_t*>(data);
    oxa::AutoObject<BinarySerializer3> v3(GetTracer(), 0u, nullptr);
    oxa::types::byte_vector_t bytes;
    oxa::AutoObject<oxa::memory_io::MemIOReadWrite> io(&bytes);
    // The value is written with the version-3 writer into memory. Its first four bytes are dropped
    // here; on reading, ReadContextIOForRtti supplies four header bytes again.
    const result_t r = v3.Serialize(any->description(), any->data(), &io);
    if (oxa::Failed(r)) return r;
    // Output of four bytes or fewer adds nothing.
    if (bytes.size() <= 4) return oxa::kOk;
    return Level(ctx)->call->out->Append(bytes.data() + 4, bytes.size() - 4);
  }

  // The version 3 writer refuses before it writes (op 11, unknown kinds).
  result_t CheckTypedValue(SerializerContext&, const void* data, const MemberDescriptor*) override {
    const auto* any = static_cast<const oxa::any_t*>(data);
    return BinarySerializer3::Check(any->description(), any->data());
  }

  // A record of an unknown type inside a type-erased member is passed over
  // by its length field, so that the members after it still read.
  result_t SkipUnknownNested(SerializerContext& ctx, const char* name, oxa::type_id_t type_id,
                             const MemberDescriptor* member) override {
    void* none = nullptr;
    const SerObjDescriptor* unknown = nullptr;
    // With no type, only the framed level is skipped. The result is always a failure, so the
    // caller sees the record as not found.
    const result_t r = GetNested(ctx, name, type_id, &none, &unknown, member, 1, kNestedByValue);
    return oxa::Failed(r) ? r : oxa::kErrMetaInformationNotFound;
  }

  // Reads the held value of a prepared any_t (see ReadAny).
  result_t GetTypedValue(SerializerContext& ctx, void* data, const MemberDescriptor*) override {
    auto* any = static_cast<oxa::any_t*>(data);
    oxa::AutoObject<BinarySerializer3> v3(GetTracer(), 0u, type_info());
    // The version-3 reader consumes directly from this call's reader, with the header prepended.
    oxa::AutoObject<detail::ReadContextIOForRtti> io(Level(ctx)->call->in);
    const result_t r = v3.Deserialize(&io, any->description(), any->data());
    // The version-3 reader runs out with "buffer too small"; this layout
    // calls that "out of space", which ends a record early but cleanly.
    return r == oxa::kErrBufferTooSmall ? oxa::kErrOutOfSpace : r;
  }

  void OnMemberError(SerializerContext& ctx, const SerObjDescriptor* type, const MemberDescriptor* member,
                     result_t code) override {
    // Errors are collected only when the caller asked for a chain.
    if (ctx.errorChain == nullptr) return;
    oxa::Object<BinarySerializerError, oxa::LocatorObjectFactory>* error = nullptr;
    if (oxa::Failed(oxa::LocatorObjectFactory::CreateObject<BinarySerializerError>(GetServiceLocator(), &error))) {
      return;
    }
    // held adopts the new error, so it is released if Set throws.
    oxa::intrusive_ptr<oxa::IErrorInfo> held(static_cast<oxa::IErrorInfo*>(error), false);
    try {
      error->Set(code, type, member, ctx.elementIndex);
    } catch (...) {
      return;
    }
    // The first error heads the chain; later errors are linked at its tail.
    if (*ctx.errorChain == nullptr) {
      *ctx.errorChain = held.Detach();
    } else {
      static_cast<BinarySerializerError*>(*ctx.errorChain)->Append(error);
    }
  }

 protected:
  ~BinarySerializer() = default;

 private:
  // `argument`: the transform argument of the walk (the stream host of a
  // streaming call).
  result_t Write(const SerObjectRef* object, uint32_t format, detail::BinaryCodecContext* out,
                 oxa::IErrorInfo** chain, uintptr_t argument = 0) {
    CallState call;
    call.format = format;
    call.out = out;
    // Only an absolute-length format frames the top record. Nested levels are framed unless
    // kFormatNoLength is set.
    LevelState top{&call, (format & fmt::kFormatAbsoluteLength) != 0 && (format & fmt::kFormatNoLength) == 0};
    SerializerContext ctx;
    ctx.type = object->descriptor;
    ctx.node = &top;
    ctx.errorChain = chain;
    ctx.transformArgument = argument;
    // The header comes before any record byte.
    result_t r = fmt::WriteHeader(*out, format);
    if (oxa::Failed(r)) return r;
    return SerializeRecord(ctx, object->object, object->descriptor);
  }

  result_t Read(SerObjectRef* holder, uint32_t format, BinaryReader* in, oxa::IErrorInfo** chain,
                uint16_t* version, uintptr_t argument = 0) {
    CallState call;
    call.format = format;
    call.in = in;
    LevelState top{&call, (format & fmt::kFormatAbsoluteLength) != 0 && (format & fmt::kFormatNoLength) == 0};
    SerializerContext ctx;
    ctx.type = holder->descriptor;
    ctx.node = &top;
    ctx.errorChain = chain;
    // Strict reading applies to the top level only; PutNested and GetNested clear it for nested
    // levels.
    ctx.strict = (format & fmt::kFormatStrict) != 0;
    ctx.transformArgument = argument;
    // The header yields the version that the Ex entry points report back.
    result_t r = in->ReadHeader(format, version);
    if (oxa::Failed(r)) return r;
    void* data = holder->object;
    const SerObjDescriptor* type = holder->descriptor;
    r = DeserializeRecord(ctx, &data, &type);
    // When the walk created the record, the holder takes it along with an allocator reference. The
    // serializer's own allocator is used when the caller gave none.
    if (oxa::Succeeded(r) && holder->object == nullptr && data != nullptr) {
      holder->object = data;
      holder->descriptor = type;
      if (holder->allocator == nullptr) holder->allocator = allocator();
      holder->allocator->AddRef();
    }
    return r;
  }

  result_t HandOutChain(result_t r, oxa::IErrorInfo* chain, uint32_t offset, oxa::IErrorInfo** error) {
    // Offsets are stamped only now, once the call's stopping point is known.
    if (chain != nullptr) static_cast<BinarySerializerError*>(chain)->SetOffsets(offset);
    // The chain reaches the caller only when the call failed and the caller asked for it;
    // otherwise it is released, even if errors were recorded.
    if (oxa::Failed(r) && error != nullptr) {
      *error = chain;
    } else if (chain != nullptr) {
      chain->Release();
    }
    return r;
  }
};

namespace {

result_t MakeSerializer(oxa::IServiceLocator* locator, oxa::IStructMetaInfoRegistry* meta_info,
                        uint32_t format_version, bool use_meta_info, oxa::IObject* extension, oxa::iid_t iid,
                        void** out, const char* failure_text = nullptr) noexcept {
  // Without a locator, failures could not be traced, so the arguments are checked first.
  if (out == nullptr || locator == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  try {
    oxa::intrusive_ptr<oxa::Object<BinarySerializer>> s(
        new oxa::Object<BinarySerializer>(locator, meta_info, format_version, use_meta_info, extension));
    // Exceptions, including an unsupported format version thrown by the constructor, become a
    // traced result below.
    return s->QueryInterface(iid, out);
  } catch (...) {
    return oxa::TraceCurrentException(locator, failure_text != nullptr ? failure_text : kConstructionFailed);
  }
}

class BinarySerializerFactory : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                                public oxa::object::Ifaces<oxa::IBinarySerializerFactory> {
 public:
  explicit BinarySerializerFactory(oxa::IServiceLocator* locator) : locator_(locator) {}
  result_t CreateSerializer(oxa::IStructMetaInfoRegistry* meta_info, uint32_t format_version, bool use_meta_info,
                            oxa::IBinarySerializer2** out) noexcept override {
    // This factory gives serializers no extension object.
    return MakeSerializer(locator_.get(), meta_info, format_version, use_meta_info, nullptr,
                          oxa::IBinarySerializer2::kIid, reinterpret_cast<void**>(out));
  }

 protected:
  ~BinarySerializerFactory() = default;

 private:
  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
};

class BinarySerializerFactory2 : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                                 public oxa::object::Ifaces<oxa::IBinarySerializerFactory2> {
 public:
  explicit BinarySerializerFactory2(oxa::IServiceLocator* locator) : locator_(locator) {}
  result_t CreateSerializerWithExtension(oxa::IObject* extension, oxa::IBinarySerializer** out) noexcept override {
    // Serializers with an extension use no registry, format version 0 and meta info.
    return MakeSerializer(locator_.get(), nullptr, 0, true, extension, oxa::IBinarySerializer::kIid,
                          reinterpret_cast<void**>(out));
  }
  result_t CreateSerializerEx(oxa::IStructMetaInfoRegistry* meta_info, uint32_t format_version, bool use_meta_info,
                              oxa::IObject* extension, oxa::IBinarySerializer2** out) noexcept override {
    return MakeSerializer(locator_.get(), meta_info, format_version, use_meta_info, extension,
                          oxa::IBinarySerializer2::kIid, reinterpret_cast<void**>(out));
  }

 protected:
  ~BinarySerializerFactory2() = default;

 private:
  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
};

}  // namespace

result_t CreateBinarySerializer(oxa::IServiceLocator* locator, oxa::IStructMetaInfoRegistry* meta_info,
                                uint32_t format_version, bool use_meta_info, oxa::IObject* extension, oxa::iid_t iid,
                                void** out, const char* failure_text) noexcept {
  // The exported creator; failure_text replaces the default trace prefix.
  return MakeSerializer(locator, meta_info, format_version, use_meta_info, extension, iid, out, failure_text);
}

result_t CreateBinarySerializerFactory(oxa::IServiceLocator* locator, oxa::IBinarySerializerFactory** out) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  try {
    *out = oxa::MakeObject<BinarySerializerFactory>(locator).Detach();
  } catch (...) {
    // Any exception while building the factory is reported as out of memory.
    return oxa::kErrOutOfMemory;
  }
  return oxa::kOk;
}

result_t CreateBinarySerializerFactory2(oxa::IServiceLocator* locator, oxa::IBinarySerializerFactory2** out) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  try {
    *out = oxa::MakeObject<BinarySerializerFactory2>(locator).Detach();
  } catch (...) {
    return oxa::kErrOutOfMemory;
  }
  return oxa::kOk;
}

}  // namespace services
