// Stream-component registries and the chains that read and write the
// 6-byte "XJsw" wrapper header in front of a typed-data stream.
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>

#include "crypto/qsv/typed_data/td_stream.h"
#include "td_internal.h"

// Serves both as a registry of stream components and, with isChain set, as a chain: the per-stream
// state behind one reader or writer, which copies the registry's table when it is opened.
struct TD_StreamRegistry {
  struct Slot {
    int32_t id;
    TD_StreamComponent* component;
  };

  // Starts at 1; TD_StreamRegistryRelease frees the object when the count falls from 1 to 0.
  std::atomic<int32_t> references{1};
  Slot* table = nullptr;  // ends with the id -1
  // Set only on the static default registry, which Release and Add both refuse to touch.
  bool isDefault = false;
  // A chain: one stream being read or written.
  bool isChain = false;
  TD_StreamSource source{};
  TD_StreamSink sink{};
  // Set once the 6-byte wrapper header has been read or written, whether or not that succeeded.
  bool headerDone = false;
  bool ended = false;
  // Sticky: once set, every later read or write call returns 0.
  bool failed = false;
  TD_StreamComponent* decoder = nullptr;
  // Passed to the decoder by address so that its Read can create state on first use; Release hands
  // it to Close.
  void* decoderState = nullptr;
};

namespace crypto::qsv::typed_data {
namespace {

constexpr int32_t kEndOfTable = -1;
constexpr size_t kHeaderSize = 6;

std::mutex g_streamInstallMutex;
AllocationPair g_streamPair;

void* StreamAllocate(size_t size) { return g_streamPair.Allocate(size); }
void StreamFree(void* block) { g_streamPair.Free(block); }

// Counts the slots in front of the -1 terminator; a null table counts as 0.
size_t TableSize(const TD_StreamRegistry* r) {
  size_t n = 0;
  if (r->table != nullptr)
    while (r->table[n].id != kEndOfTable) ++n;
  return n;
}

// The plain stream kind: bytes after the wrapper header pass through.
void NoReference(TD_StreamComponent*) {}
int PlainRead(TD_StreamComponent*, void**, const TD_StreamSource* source, void* buffer,
              size_t size, size_t* filled) {
  return source->read(buffer, size, filled, source->user);
}
const TD_StreamComponentOps kPlainOps = {NoReference, NoReference, PlainRead, nullptr};
TD_StreamComponent g_plainComponent = {&kPlainOps};

// Allocates slots + 1 table entries so the terminator always fits; on a failed table allocation
// the half-built object is destroyed and freed again.
TD_StreamRegistry* NewRegistry(size_t slots) {
  void* memory = StreamAllocate(sizeof(TD_StreamRegistry));
  if (memory == nullptr) return nullptr;
  auto* r = new (memory) TD_StreamRegistry();
  r->table = static_cast<TD_StreamRegistry::Slot*>(
      StreamAllocate((slots + 1) * sizeof(TD_StreamRegistry::Slot)));
  if (r->table == nullptr) {
    r->~TD_StreamRegistry();
    StreamFree(memory);
    return nullptr;
  }
  r->table[0] = {kEndOfTable, nullptr};
  return r;
}

// A static registry with an empty table, so a chain opened without a registry holds only the plain
// component; call_once sets it up once, even under concurrent first calls.
TD_StreamRegistry& DefaultRegistry() {
  static TD_StreamRegistry::Slot emptyTable[1] = {{kEndOfTable, nullptr}};
  static TD_StreamRegistry registry;
  static std::once_flag once;
  std::call_once(once, [] {
    registry.table = emptyTable;
    registry.isDefault = true;
  });
  return registry;
}

// A chain holding the registry's components, ordered for reading: the
// plain component under id 0 first when the registry has none of its own.
TD_StreamRegistry* NewChain(TD_StreamRegistry* registry) {
  TD_StreamRegistry* from = registry != nullptr ? registry : &DefaultRegistry();
  const size_t n = TableSize(from);
  bool hasPlain = false;
  // A component the caller registered under id 0 takes the place of the built-in plain one.
  for (size_t i = 0; i < n; ++i) hasPlain = hasPlain || from->table[i].id == 0;
  // n + 1 entries leave room for the plain component that may go in front.
  TD_StreamRegistry* chain = NewRegistry(n + 1);
  if (chain == nullptr) return nullptr;
  chain->isChain = true;
  size_t k = 0;
  if (!hasPlain) chain->table[k++] = {0, &g_plainComponent};
  for (size_t i = 0; i < n; ++i) {
    TD_StreamComponent* c = from->table[i].component;
    // Each copied component gets a reference so that releasing the chain balances it; the plain
    // component's reference functions do nothing.
    c->ops->AddRef(c);
    chain->table[k++] = from->table[i];
  }
  chain->table[k] = {kEndOfTable, nullptr};
  return chain;
}

// Returns the first match. TD_StreamRegistryAdd puts new entries in front, so a later component
// registered under an id already in use shadows the earlier one.
TD_StreamComponent* FindComponent(const TD_StreamRegistry* chain, int32_t id) {
  for (size_t i = 0; chain->table[i].id != kEndOfTable; ++i)
    if (chain->table[i].id == id) return chain->table[i].component;
  return nullptr;
}

bool ReadFully(const TD_StreamSource& source, uint8_t* out, size_t n) {
  while (n != 0) {
    size_t got = 0;
    // A zero-byte read counts as failure, so a source that ends before n bytes fails here rather
    // than looping forever.
    if (!source.read(out, n, &got, source.user) || got == 0 || got > n) return false;
    out += got;
    n -= got;
  }
  return true;
}

bool SinkAll(const TD_StreamSink& sink, const void* data, size_t size) {
  size_t accepted = 0;
  // A sink that accepts only part of the data counts as failed.
  return sink.write(data, size, &accepted, sink.user) && accepted == size;
}

int ReadEntry(void* buffer, size_t size, size_t* filled, void* user) {
  *filled = 0;
  auto* chain = static_cast<TD_StreamRegistry*>(user);
  if (chain->failed) return 0;
  if (!chain->headerDone) {
    uint8_t header[kHeaderSize];
    uint16_t kind = 0;
    // The kind is copied in host byte order. A wrong magic, a short read or a kind with no
    // component leaves decoder null, and the chain fails below.
    if (ReadFully(chain->source, header, sizeof(header)) &&
        memcmp(header, TD_STREAM_WRAPPER_MAGIC, 4) == 0) {
      memcpy(&kind, header + 4, 2);
      // The alternate plain kind shares id 0 with the plain kind.
      const int32_t id = kind == TD_STREAM_KIND_PLAIN_ALT ? 0 : kind;
      chain->decoder = FindComponent(chain, id);
    }
    chain->headerDone = true;
    if (chain->decoder == nullptr) {
      chain->failed = true;
      return 0;
    }
  }
  size_t got = 0;
  TD_StreamComponent* d = chain->decoder;
  // A decoder that reports more bytes than the buffer holds is treated as failing.
  if (!d->ops->Read(d, &chain->decoderState, &chain->source, buffer, size, &got) || got > size) {
    chain->failed = true;
    return 0;
  }
  *filled = got;
  return 1;
}

int WriteEntry(const void* data, size_t size, size_t* accepted, void* user) {
  *accepted = 0;
  auto* chain = static_cast<TD_StreamRegistry*>(user);
  if (chain->failed || chain->ended) return 0;
  if (!chain->headerDone) {
    uint8_t header[kHeaderSize];
    // The writer always stamps the plain kind, whatever components the chain holds.
    const uint16_t kind = TD_STREAM_KIND_PLAIN;
    memcpy(header, TD_STREAM_WRAPPER_MAGIC, 4);
    memcpy(header + 4, &kind, 2);
    if (!SinkAll(chain->sink, header, sizeof(header))) {
      chain->failed = true;
      return 0;
    }
    chain->headerDone = true;
  }
  // The header goes out before this check, so a stream ended with no data still carries it. Any
  // write after the end mark is refused.
  if (data == nullptr && size == TD_STREAM_END) {
    chain->ended = true;
    return 1;
  }
  // An empty write succeeds even with a null pointer.
  if (size != 0 && (data == nullptr || !SinkAll(chain->sink, data, size))) {
    chain->failed = true;
    return 0;
  }
  *accepted = size;
  return 1;
}

}  // namespace
}  // namespace crypto::qsv::typed_data

using namespace crypto::qsv::typed_data;

extern "C" {

int TD_StreamSetAllocator(TD_AllocateFn allocate, TD_FreeFn release) {
  // The mutex serializes concurrent installs of the allocator pair.
  std::lock_guard<std::mutex> guard(g_streamInstallMutex);
  return g_streamPair.Install(allocate, release);
}

TD_StreamRegistry* TD_StreamRegistryCreate(void) { return NewRegistry(0); }

void TD_StreamRegistryRelease(TD_StreamRegistry* registry) {
  if (registry == nullptr || registry->isDefault) return;
  // fetch_sub returns the prior count, so only the call that drops the last reference goes on to
  // free.
  if (registry->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (registry->decoder != nullptr && registry->decoder->ops->Close != nullptr)
    registry->decoder->ops->Close(registry->decoder, registry->decoderState);
  for (size_t i = 0; registry->table[i].id != kEndOfTable; ++i) {
    TD_StreamComponent* c = registry->table[i].component;
    c->ops->Release(c);
  }
  StreamFree(registry->table);
  registry->~TD_StreamRegistry();
  StreamFree(registry);
}

int TD_StreamRegistryAdd(TD_StreamRegistry* registry, int32_t id, TD_StreamComponent* component) {
  // A chain's table is a fixed copy, so chains refuse additions. Id -1 would read as the table
  // terminator.
  if (registry == nullptr || registry->isDefault || registry->isChain || component == nullptr ||
      component->ops == nullptr || id == kEndOfTable)
    return 0;
  const size_t n = TableSize(registry);
  auto* table = static_cast<TD_StreamRegistry::Slot*>(
      StreamAllocate((n + 2) * sizeof(TD_StreamRegistry::Slot)));
  if (table == nullptr) return 0;
  component->ops->AddRef(component);
  table[0] = {id, component};
  // Copies the old terminator as well. For example, adding id 7 to the table [3, -1] gives [7, 3,
  // -1].
  memcpy(table + 1, registry->table, (n + 1) * sizeof(TD_StreamRegistry::Slot));
  StreamFree(registry->table);
  registry->table = table;
  return 1;
}

// The returned chain stays the caller's to release. entry's refill callback reads through it, so
// the chain must outlive any use of entry.
TD_StreamRegistry* TD_StreamOpenReader(TD_StreamRegistry* registry, const TD_StreamSource* source,
                                       TD_ReaderDesc* entry) {
  if (source == nullptr || source->read == nullptr || entry == nullptr) return nullptr;
  TD_StreamRegistry* chain = NewChain(registry);
  if (chain == nullptr) return nullptr;
  chain->source = *source;
  entry->refill = ReadEntry;
  entry->user = chain;
  return chain;
}

TD_StreamRegistry* TD_StreamOpenWriter(TD_StreamRegistry* registry, const TD_StreamSink* sink,
                                       TD_WriterDesc* entry) {
  if (sink == nullptr || sink->write == nullptr || entry == nullptr) return nullptr;
  TD_StreamRegistry* chain = NewChain(registry);
  if (chain == nullptr) return nullptr;
  chain->sink = *sink;
  // The first flush call writes the wrapper header; TD_STREAM_END with null data marks the end.
  entry->flush = WriteEntry;
  entry->user = chain;
  return chain;
}

}  // extern "C"
