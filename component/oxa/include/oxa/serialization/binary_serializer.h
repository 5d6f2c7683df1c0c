// The descriptor-driven binary serializer: described records written to and
// read from memory buffers and outside streams in the compact positional
// layout (see oxa/serialization/binary_stream_format.h for its primitives),
// the form in which other subsystems keep their state files.
//
// Layout of a record: header (or stream header, or none, per the format
// word), the type id as a varint, then the members in walk order, each by
// its value cell tag; nested records carry a u32 length field (unless 0x8),
// records by pointer a presence byte and their type id, containers a varint
// count, type-erased values their type code and the version-3 bytes of the
// held value. Reading is lenient: a record whose data runs out before its
// last members counts as read, the missing members keeping their values.
//
// A serializer keeps no state between calls; calls with distinct data may
// run at once. Error objects belong to the caller that receives them.
#pragma once

#include <cstdint>

#include "oxa/io.h"
#include "oxa/metainfo/metainfo_registry.h"
#include "oxa/object.h"
#include "oxa/serialization/storage.h"

namespace oxa {

constexpr clsid_t kBinarySerializerClassId = 0x7BBEDF0Du;
constexpr clsid_t kBinarySerializerFactoryClassId = 0xA5FD79B7u;
constexpr clsid_t kBinarySerializerFactory2ClassId = 0x4F75655Bu;
constexpr clsid_t kBinarySerializerFactory3ClassId = 0x387255CDu;

// The format word (in) and the header version found by reading (out).
struct BinarySerializerFormat {
  uint32_t format;
  uint32_t headerVersion;
};

// A caller's output buffer [begin, end) (both may be null); on success the
// written bytes.
struct BinaryOutputRange {
  uint8_t* begin;
  uint8_t* end;
};

// The input [begin, end); on return `end` is begin + the bytes consumed.
struct BinaryInputRange {
  const uint8_t* begin;
  const uint8_t* end;
};

class IBinarySerializer : public IObject {
 public:
  static constexpr iid_t kIid = 0x239FC1DBu;

  // SerializeObject of (data, type) with the format word 0.
  [[nodiscard]] virtual result_t Serialize(const void* data, const SerObjDescriptor* type, IAllocator* allocator,
                                           uint8_t** buffer, uint32_t* size) = 0;
  // Writes into *buffer (capacity *size), grown through `allocator` when one
  // is given; on success *buffer is the (possibly new) buffer, which then
  // belongs to the caller, and *size the bytes written. With format bit
  // 0x100 and no room: kErrBufferTooSmall with *size the full size needed.
  // REQUIRES: buffer != nullptr, size != nullptr.
  [[nodiscard]] virtual result_t SerializeObject(const SerObjectRef* object, IAllocator* allocator,
                                                 uint8_t** buffer, uint32_t* size, uint32_t format) = 0;
  // Reads one record of [data, data + size) into *record (created when null).
  [[nodiscard]] virtual result_t Deserialize(const uint8_t* data, uint32_t size, void** record,
                                             const SerObjDescriptor* type) = 0;
  // Reads one record; a null holder object is created and handed back with
  // its descriptor and allocator (one reference).
  [[nodiscard]] virtual result_t DeserializeObject(const uint8_t* begin, const uint8_t* end, SerObjectRef* holder,
                                                   uint32_t* consumed, uint32_t format) = 0;

 protected:
  ~IBinarySerializer() = default;
};

class IBinarySerializer2 : public IObject {
 public:
  static constexpr iid_t kIid = 0x08C25A9Cu;

  [[nodiscard]] virtual result_t SerializeEx(const SerObjectRef* object, IAllocator* allocator,
                                             BinarySerializerFormat* format, BinaryOutputRange* range,
                                             IErrorInfo** error) = 0;
  // The number of bytes SerializeEx would write; allocates nothing.
  [[nodiscard]] virtual result_t GetSerializedSize(const SerObjectRef* object, BinarySerializerFormat* format,
                                                   uint32_t* size, IErrorInfo** error) = 0;
  // Format bit 0x10000: members of the top-level record are read strictly.
  [[nodiscard]] virtual result_t DeserializeEx(SerObjectRef* holder, BinarySerializerFormat* format,
                                               BinaryInputRange* input, IErrorInfo** error) = 0;

 protected:
  ~IBinarySerializer2() = default;
};

// The outside stream of the stream operations is an oxa::IIO handed out
// by a host object under this id.
constexpr iid_t kBinaryStreamIid = 0xB7AD6385u;

class IBinaryStreamHost : public IObject {
 public:
  static constexpr iid_t kIid = 0x5C1E0B74u;

  // 0 when the host can hand out `iid`.
  [[nodiscard]] virtual result_t IsSupported(iid_t iid) = 0;
  // The counted interface `iid` of the host's stream.
  [[nodiscard]] virtual result_t GetStream(iid_t iid, void** out) = 0;

 protected:
  ~IBinaryStreamHost() = default;
};

namespace detail {

class IBinarySerializer4 : public IObject {
 public:
  static constexpr iid_t kIid = 0xDF1379A5u;

  // SerializeEx into the host's stream at its position. Bytes go out in
  // blocks as they are made (held back only while a length field before
  // them is open): no seek, so pipes serve; no size limit but the format's.
  [[nodiscard]] virtual result_t SerializeToStream(const SerObjectRef* object, BinarySerializerFormat* format,
                                                   IBinaryStreamHost* host, IErrorInfo** error) = 0;
  // DeserializeEx from the host's stream at its position, through a window
  // of the bytes being decoded; on success the stream is left just after
  // the bytes consumed (a stream that cannot seek back keeps a read-ahead
  // block consumed). A stream answering kErrNotSupported for its size or
  // position (a pipe) is read until it ends.
  [[nodiscard]] virtual result_t DeserializeFromStream(SerObjectRef* holder, BinarySerializerFormat* format,
                                                       IBinaryStreamHost* host, IErrorInfo** error) = 0;

 protected:
  ~IBinarySerializer4() = default;
};

}  // namespace detail

class IBinarySerializerErrorContext : public IObject {
 public:
  static constexpr iid_t kIid = 0x8A6B996Du;

  // Bytes written or consumed when the call failed.
  [[nodiscard]] virtual result_t GetOffset(uint32_t* offset) = 0;
  [[nodiscard]] virtual result_t GetDetails(StorageSerializerErrorDetails* details) = 0;
  // 1 ("False") with a null *next at the end of the chain.
  [[nodiscard]] virtual result_t GetNext(IBinarySerializerErrorContext** next) = 0;

 protected:
  ~IBinarySerializerErrorContext() = default;
};

class IBinarySerializerFactory : public IObject {
 public:
  static constexpr iid_t kIid = 0xED899BA4u;
  [[nodiscard]] virtual result_t CreateSerializer(IStructMetaInfoRegistry* meta_info, uint32_t format_version,
                                                  bool use_meta_info, IBinarySerializer2** out) = 0;

 protected:
  ~IBinarySerializerFactory() = default;
};

class IBinarySerializerFactory2 : public IObject {
 public:
  static constexpr iid_t kIid = 0xCB835067u;
  [[nodiscard]] virtual result_t CreateSerializerWithExtension(IObject* extension, IBinarySerializer** out) = 0;
  [[nodiscard]] virtual result_t CreateSerializerEx(IStructMetaInfoRegistry* meta_info, uint32_t format_version,
                                                    bool use_meta_info, IObject* extension,
                                                    IBinarySerializer2** out) = 0;

 protected:
  ~IBinarySerializerFactory2() = default;
};

}  // namespace oxa

namespace services {

// A binary serializer over the locator's allocator and tracer, answering
// `iid` (its three faces). A format version above 1 or a missing service
// answers the code of the translated exception, traced through the locator
// with `failure_text` (null: "Exception during object construction: ").
[[nodiscard]] oxa::result_t CreateBinarySerializer(oxa::IServiceLocator* locator, oxa::IStructMetaInfoRegistry* meta_info,
                                                   uint32_t format_version, bool use_meta_info, oxa::IObject* extension,
                                                   oxa::iid_t iid, void** out,
                                                   const char* failure_text = nullptr) noexcept;
// The factory objects; `locator` is the one new serializers are made with.
[[nodiscard]] oxa::result_t CreateBinarySerializerFactory(oxa::IServiceLocator* locator,
                                                          oxa::IBinarySerializerFactory** out) noexcept;
[[nodiscard]] oxa::result_t CreateBinarySerializerFactory2(oxa::IServiceLocator* locator,
                                                           oxa::IBinarySerializerFactory2** out) noexcept;

}  // namespace services
