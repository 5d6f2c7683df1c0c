// Typed-data stream: the serialized form of a typed-data tree (magic 0xADAD,
// version 1, CRC-32 blocks of 1020 bytes, node records) and the stream
// components that put the 6-byte "XJsw" wrapper header in front of it inside
// registry images.
//
// The reader and the writer work through one caller-provided buffer and
// never hold the whole stream. The reader bounds nesting at
// TD_STREAM_MAX_DEPTH levels, checks every count and length against the
// bytes left before allocating and frees any partial tree on failure; both
// report only success or failure, with the byte count telling how far they
// got.
//
// Thread rules: a reader, writer or stream chain is used by one thread at a
// time. Registries are reference-counted atomically; their component tables
// are not locked, so components are added before a registry is shared.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "crypto/qsv/typed_data/td_tree.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TD_STREAM_MAGIC 0xADADu
#define TD_STREAM_VERSION 1u
#define TD_STREAM_BLOCK_SIZE 1020u
// Node records nested deeper than this are refused by the reader and the
// writer alike.
#define TD_STREAM_MAX_DEPTH 256u

// Fills `buffer` (up to `size` bytes), stores the bytes delivered in
// `filled` and returns non-zero on success.
typedef int (*TD_RefillFn)(void* buffer, size_t size, size_t* filled, void* user);
// Takes `size` bytes, stores how many it accepted in `accepted` and returns
// non-zero on success. The stream writer requires all of them accepted.
typedef int (*TD_FlushFn)(const void* data, size_t size, size_t* accepted, void* user);

typedef struct TD_ReaderDesc {
  TD_RefillFn refill;  // null: the buffer holds the whole stream
  void* user;
} TD_ReaderDesc;

typedef struct TD_WriterDesc {
  const uint32_t* include;  // zero-terminated ids a property must be among, or null
  const uint32_t* exclude;  // zero-terminated ids a property must not be among, or null
  int withSiblings;         // also write the node's following siblings
  TD_FlushFn flush;         // null: the stream must fit the buffer
  void* user;
} TD_WriterDesc;

// Rebuilds a tree from a stream. Without a refill callback `buffer` holds
// the whole stream (and is only read); with one it starts empty and is
// refilled whenever it is used up. Null on a bad header, invalid flags, an
// unknown type, a CRC mismatch, missing bytes, a nesting or size beyond the
// limits, a repeated id, or memory; the bytes consumed are stored in every
// case. A stream whose root was written with siblings yields the first of a
// chain of roots; each root of the chain is freed on its own.
TD_Node* TD_Deserialize(const TD_ReaderDesc* reader, void* buffer, size_t bufferSize,
                        size_t* consumed);

// Writes the node found by `path` from `node` (and, as the descriptor asks,
// its following siblings; with no descriptor they are written). With a null
// buffer only the exact size is counted. A full buffer goes to the flush
// callback, and the remainder at the end. 0 when a value cannot be
// represented (texts of 0xFFFF bytes or more, blocks over 0xFFFF bytes,
// arrays of 0x10000 elements or more, addresses over 32 bits, a property
// with the end-of-properties id), when nesting passes TD_STREAM_MAX_DEPTH,
// or when the stream does not fit or is not accepted. `written` receives the
// bytes produced (counted) in every case.
int TD_Serialize(TD_Node* node, const uint32_t* path, const TD_WriterDesc* writer, void* buffer,
                 size_t bufferSize, size_t* written);

// ---- Stream components and the "XJsw" wrapper ------------------------------
#define TD_STREAM_WRAPPER_MAGIC "XJsw"
#define TD_STREAM_KIND_PLAIN 0u
#define TD_STREAM_KIND_PLAIN_ALT 3u
#define TD_STREAM_END ((size_t)-1)  // write-entry length that ends a stream

typedef struct TD_StreamRegistry TD_StreamRegistry;
typedef struct TD_StreamComponent TD_StreamComponent;

// Raw bytes after the registry image header: fills up to `size` bytes,
// `got` 0 at the end of the data; non-zero on success.
typedef struct TD_StreamSource {
  int (*read)(void* buffer, size_t size, size_t* got, void* user);
  void* user;
} TD_StreamSource;

// Receives the wrapped bytes; must accept all of them.
typedef struct TD_StreamSink {
  int (*write)(const void* data, size_t size, size_t* accepted, void* user);
  void* user;
} TD_StreamSink;

// A decoder of one stream kind. Operations in this order; `state` is a
// per-stream slot (null at first) that Close receives at the end.
typedef struct TD_StreamComponentOps {
  void (*AddRef)(TD_StreamComponent* self);
  void (*Release)(TD_StreamComponent* self);
  // Fills `buffer` with decoded bytes pulled from `source`; `filled` 0 at
  // the end. Non-zero on success.
  int (*Read)(TD_StreamComponent* self, void** state, const TD_StreamSource* source, void* buffer,
              size_t size, size_t* filled);
  void (*Close)(TD_StreamComponent* self, void* state);
} TD_StreamComponentOps;

struct TD_StreamComponent {
  const TD_StreamComponentOps* ops;
};

// Installs the registries' own allocation pair (once per process, the same
// pair again succeeds). Registries and chains cannot be made without it.
int TD_StreamSetAllocator(TD_AllocateFn allocate, TD_FreeFn release);
// A new registry holding one reference, or null without memory.
TD_StreamRegistry* TD_StreamRegistryCreate(void);
// Drops one reference; the last releases the components and frees the
// registry. A null registry (the process-wide default) is left alone.
void TD_StreamRegistryRelease(TD_StreamRegistry* registry);
// Adds (and references) a component for stream kind `id`, placed before
// those added earlier. 0 for a null registry or component, or a chain.
int TD_StreamRegistryAdd(TD_StreamRegistry* registry, int32_t id, TD_StreamComponent* component);
// A reading chain over `source` (null registry: the default one) and, in
// `entry`, the refill callback for TD_Deserialize. The entry reads the
// wrapper header, passes plain kinds (0 and 3) through and hands other kinds
// to the registry's component of that kind; without one the read fails.
// Release the chain with TD_StreamRegistryRelease when done.
TD_StreamRegistry* TD_StreamOpenReader(TD_StreamRegistry* registry, const TD_StreamSource* source,
                                       TD_ReaderDesc* entry);
// A writing chain over `sink` and, in `entry`, the flush callback for
// TD_Serialize (filters and sibling flag left for the caller). The entry
// writes the wrapper header (kind 0) before the first bytes; a call with
// no data and the length TD_STREAM_END ends the stream.
TD_StreamRegistry* TD_StreamOpenWriter(TD_StreamRegistry* registry, const TD_StreamSink* sink,
                                       TD_WriterDesc* entry);

#ifdef __cplusplus
}
#endif
