// Registry images and trees: reading and writing the "XJrg" image, attribute
// filters, key selection and the type list of a context.
#include <algorithm>
#include <cstdlib>

#include "crypto/qsv/typed_data/td_stream.h"
#include "nolt_registry_internal.h"

namespace nolt {
namespace {

// Every image starts with these four bytes, then a little-endian word holding the format version,
// the type and the additional flag; the typed-data stream follows.
constexpr uint8_t kMagic[4] = {'X', 'J', 'r', 'g'};
constexpr size_t kReadBufferSize = 16 * 1024;
constexpr size_t kWriteBufferSize = 16 * 1024;

// Little-endian: bytes 03 12 00 80 load as 0x80001203.
uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Read cursor over the image body; `data` advances and `left` shrinks as ReadMemory hands out
// bytes.
struct MemorySource {
  const uint8_t* data;
  size_t left;
};

// Hands out min(size, left) bytes and still returns 1 once the image is used up, so the reader
// sees a count of 0 at the end.
int ReadMemory(void* buffer, size_t size, size_t* got, void* user) {
  auto* m = static_cast<MemorySource*>(user);
  const size_t n = std::min(size, m->left);
  if (n > 0) std::memcpy(buffer, m->data, n);
  m->data += n;
  m->left -= n;
  *got = n;
  return 1;
}

// Appends every byte offered to the image vector and reports all of them accepted.
int WriteVector(const void* data, size_t size, size_t* accepted, void* user) {
  auto* out = static_cast<Bytes*>(user);
  const auto* p = static_cast<const uint8_t*>(data);
  out->insert(out->end(), p, p + size);
  *accepted = size;
  return 1;
}

// The value bytes of a record (scalars in their stored width).
Bytes ValueBytes(const TD_Value* v) {
  // The first call, with no buffer, gives the value's length; if the second call copies a
  // different count, the result is empty, so an unreadable value compares like an empty one.
  Bytes b(TD_GetValue(v, nullptr, 0));
  if (!b.empty() && TD_GetValue(v, b.data(), static_cast<uint32_t>(b.size())) != b.size()) {
    b.clear();
  }
  return b;
}

// Numbers of group-1 attributes compare by value whatever their width.
uint64_t AsNumber(const Bytes& b) {
  uint64_t n = 0;
  // Builds the number from the last byte down, so bytes {34 12} and {34 12 00 00} both give
  // 0x1234.
  for (size_t i = b.size(); i-- > 0;) n = n << 8 | b[i];
  return b.size() > 8 ? ~0ull : n;
}

bool SameAttribute(uint32_t group, const TD_Value* a, const TD_Value* b) {
  const Bytes x = ValueBytes(a), y = ValueBytes(b);
  // Group 1 compares numerically, so widths may differ; a value wider than 8 bytes never matches.
  // Other groups need identical bytes.
  if (group == 1) return x.size() <= 8 && y.size() <= 8 && AsNumber(x) == AsNumber(y);
  return x == y;
}

bool CopyProperty(TD_Node* to, const TD_Value* from) {
  // Adds an empty property with the source's id, then copies into it; on a failed copy it removes
  // that property, so no empty attribute is left behind.
  TD_Value* v = TD_AddValue(to, nullptr, TD_GetValueId(from), nullptr, 0);
  if (v == nullptr) return false;
  if (TD_CopyValue(v, from) == 1) return true;
  TD_RemoveValueRecord(to, nullptr, v);
  return false;
}

// Attribute properties of a node (groups 1 to 3), in order.
std::vector<const TD_Value*> Attributes(TD_Node* node) {
  std::vector<const TD_Value*> out;
  for (TD_Value* v = TD_GetNextValue(TD_GetFirstValue(node, nullptr)); v != nullptr;
       v = TD_GetNextValue(v)) {
    if (IsAttributeId(TD_GetValueId(v))) out.push_back(v);
  }
  return out;
}

// Compares position by position: the same attributes in a different order, or one extra, make the
// nodes differ.
bool SameAttributes(TD_Node* a, TD_Node* b) {
  const auto x = Attributes(a), y = Attributes(b);
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    const uint32_t id = TD_GetValueId(x[i]) & TD_ID_MASK;
    if (id != (TD_GetValueId(y[i]) & TD_ID_MASK) || !SameAttribute(GroupOf(id), x[i], y[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

NOLT_RESULT ReadRegistryImage(const NoltContextMethods* m, const uint8_t* image, size_t length,
                              uint32_t want_type, RegistryHeader* header, TD_Node** tree) {
  // A null or empty image is a buffer error, while a nonempty image shorter than the 8-byte header
  // is a read error.
  if (image == nullptr || length == 0) return NOLT_E_INVALID_BUFFER;
  if (length < kRegistryHeaderSize) return NOLT_E_REGISTRY_READ;
  if (std::memcmp(image, kMagic, 4) != 0) return NOLT_E_REGISTRY_INVALID;
  const uint32_t word = LoadU32(image + 4);
  RegistryHeader h;
  // Word 0x80001203 splits into version 0x03, type 0x12 and the additional flag set.
  h.version = word & 0xFFu;
  h.type = (word >> 8) & 0x7FFFFFu;
  h.additional = (word & 0x80000000u) != 0;
  if (h.version != m->getFormatVersion()) return NOLT_E_REGISTRY_VERSION;
  if (want_type != 0 && h.type != want_type) return NOLT_E_REGISTRY_OBJECT_TYPE;
  if (header != nullptr) *header = h;
  // Without `tree` only the header is checked and returned, and the stream is never opened.
  if (tree == nullptr) return NOLT_OK;
  *tree = nullptr;
  // The stream allocator is set again on every call, before the reader chain is opened.
  static_cast<void>(TD_StreamSetAllocator(std::malloc, std::free));
  MemorySource memory{image + kRegistryHeaderSize, length - kRegistryHeaderSize};
  TD_StreamSource source{ReadMemory, &memory};
  TD_ReaderDesc entry{};
  TD_StreamRegistry* chain = TD_StreamOpenReader(nullptr, &source, &entry);
  if (chain == nullptr) return NOLT_E_NO_MEMORY;
  auto* buffer = static_cast<uint8_t*>(std::malloc(kReadBufferSize));
  if (buffer == nullptr) {
    TD_StreamRegistryRelease(chain);
    return NOLT_E_NO_MEMORY;
  }
  size_t consumed = 0;
  // The deserializer works through the 16 KiB scratch buffer; the buffer and the chain are
  // released before the result is checked, so no failure path leaks them.
  TD_Node* root = TD_Deserialize(&entry, buffer, kReadBufferSize, &consumed);
  std::free(buffer);
  TD_StreamRegistryRelease(chain);
  if (root == nullptr) return NOLT_E_DATA_PROCESSING;
  // A stream written with siblings reads as a chain of roots; only the first
  // is the registry.
  for (TD_Node* extra = TD_GetNextSibling(root, nullptr); extra != nullptr;
       extra = TD_GetNextSibling(root, nullptr)) {
    // The loop asks `root` for its next sibling again after each free instead of stepping on from
    // the freed node.
    TD_FreeNode(extra, nullptr);
  }
  bool ok = true;
  // The header's flag and type are put into the tree so that WriteRegistryImage, which reads the
  // flag from the root, writes them back. A type already stored in the tree is kept over the
  // header's.
  if (h.additional && TD_FindValue(root, nullptr, kAdditionalId) == nullptr) {
    ok = TD_AddValue(root, nullptr, kAdditionalId, nullptr, 0) != nullptr;
  }
  if (ok && TD_FindValue(root, nullptr, kRegistryTypeId) == nullptr) {
    ok = TD_AddValue(root, nullptr, kRegistryTypeId, TD_BY_VALUE(h.type), 0) != nullptr;
  }
  if (!ok) {
    TD_FreeNode(root, nullptr);
    return NOLT_E_NO_MEMORY;
  }
  *tree = root;
  return NOLT_OK;
}

NOLT_RESULT WriteRegistryImage(const NoltContextMethods* m, TD_Node* root, uint32_t type,
                               Bytes* image) {
  // The type is cut to 23 bits at bit 8; with version 3, type 0x12 and the additional property on
  // the root, the word is 0x80001203.
  uint32_t word = m->getFormatVersion() | ((type << 8) & 0x7FFFFF00u);
  if (TD_FindValue(root, nullptr, kAdditionalId) != nullptr) word |= 0x80000000u;
  image->assign(kMagic, kMagic + 4);
  for (int i = 0; i < 4; ++i) image->push_back(static_cast<uint8_t>(word >> (8 * i)));
  static_cast<void>(TD_StreamSetAllocator(std::malloc, std::free));
  TD_StreamSink sink{WriteVector, image};
  TD_WriterDesc entry{};
  TD_StreamRegistry* chain = TD_StreamOpenWriter(nullptr, &sink, &entry);
  if (chain == nullptr) return NOLT_E_REGISTRY_TO_MEMORY;
  // Set after the writer is opened, so that only the root and its subtree are written, not the
  // root's siblings.
  entry.withSiblings = 0;
  auto* buffer = static_cast<uint8_t*>(std::malloc(kWriteBufferSize));
  size_t written = 0, accepted = 0;
  // The short-circuit skips serializing when the buffer could not be allocated; the END flush
  // pushes whatever the stream still holds into `image`.
  const bool ok = buffer != nullptr &&
                  TD_Serialize(root, nullptr, &entry, buffer, kWriteBufferSize, &written) == 1 &&
                  entry.flush(nullptr, TD_STREAM_END, &accepted, entry.user) == 1;
  std::free(buffer);
  TD_StreamRegistryRelease(chain);
  return ok ? NOLT_OK : NOLT_E_REGISTRY_TO_MEMORY;
}

bool MatchesFilter(TD_Node* filter, TD_Node* node) {
  if (filter == nullptr) return true;
  for (TD_Node* a = TD_GetFirstChild(filter, nullptr, 0); a != nullptr;
       a = TD_GetNextSibling(a, nullptr)) {
    // Only children of groups 1 to 3 that IsObjectId rejects act as conditions; a node lacking the
    // property passes that condition.
    const uint32_t aid = TD_GetId(a, nullptr) & TD_ID_MASK;
    if (IsObjectId(aid) || !IsAttributeId(aid)) continue;
    for (TD_Value* v = TD_GetNextValue(TD_GetFirstValue(node, nullptr)); v != nullptr;
         v = TD_GetNextValue(v)) {
      const uint32_t vid = TD_GetValueId(v) & TD_ID_MASK;
      // A property matches a condition when its group byte and its low 16 bits are equal; the bits
      // in between are ignored.
      if (GroupOf(vid) != GroupOf(aid) || (vid & 0xFFFFu) != (aid & 0xFFFFu)) continue;
      if (!SameAttribute(GroupOf(aid), TD_GetFirstValue(a, nullptr), v)) return false;
      break;  // only the first such property counts
    }
  }
  return true;
}

bool IsKey(TD_Node* node) {
  // Blocks with the array flag are not keys, nor are blocks without a registry type value.
  return TD_ID_TYPE(TD_GetId(node, nullptr)) == TD_TYPE_BLOCK &&
         (TD_GetId(node, nullptr) & TD_ARRAY_FLAG) == 0 &&
         TD_FindValue(node, nullptr, kRegistryTypeId) != nullptr;
}

int SelectKeys(TD_Node* registry, uint32_t usage, TD_Node* filter, TD_Node* out) {
  // New indexes count up from the highest key index in `out`: one pass,
  // however many keys an image holds; the digit search only once that ends.
  std::vector<uint16_t> used;
  uint32_t next = 1;
  for (TD_Node* k = TD_GetFirstChild(out, nullptr, 0); k != nullptr;
       k = TD_GetNextSibling(k, nullptr)) {
    const uint32_t id = TD_GetId(k, nullptr) & TD_ID_MASK;
    // The mask drops the top bit and the low 16 bits, so any index under kKeyBase counts.
    if ((id & 0x7FFF0000u) != kKeyBase) continue;
    used.push_back(IndexOf(id));
    // If `out` already holds keys with indexes 2 and 5, `next` becomes 6 and the first copy gets
    // index 6.
    next = std::max<uint32_t>(next, IndexOf(id) + 1u);
  }
  int count = 0;
  for (TD_Node* k = TD_GetFirstChild(registry, nullptr, 0); k != nullptr;
       k = TD_GetNextSibling(k, nullptr)) {
    uint32_t type = 0;
    // Keys whose type GetU32 cannot read are skipped rather than failing the selection.
    if (!IsKey(k) || !GetU32(k, kRegistryTypeId, &type)) continue;
    if ((usage != 0 && type != usage) || !MatchesFilter(filter, k)) continue;
    uint16_t index = 0;
    Bytes key;
    if (next <= 0xFFFFu) {
      index = static_cast<uint16_t>(next++);
    } else if (!FreeIndex(used, &index)) {
      // On failure the copies made so far stay in `out`; NewKeyList frees the whole list in that
      // case.
      return -1;
    }
    used.push_back(index);
    if (!GetBlock(k, 0, &key)) return -1;
    TD_Node* copy = TD_CreateNode(out, nullptr, kKeyBase + index, key.data(),
                                  static_cast<uint32_t>(key.size()));
    if (copy == nullptr) return -1;
    for (TD_Value* v = TD_GetNextValue(TD_GetFirstValue(k, nullptr)); v != nullptr;
         v = TD_GetNextValue(v)) {
      const uint32_t id = TD_GetValueId(v) & TD_ID_MASK;
      // Only the registry type and the attributes go with the key bytes; other properties of the
      // source key are dropped.
      if ((id == kRegistryTypeId || IsAttributeId(id)) && !CopyProperty(copy, v)) return -1;
    }
    ++count;
  }
  return count;
}

TD_Node* NewKeyList(TD_Node* registry, uint32_t usage, TD_Node* filter) {
  TD_Node* list = TD_CreateNode(nullptr, nullptr, kListRootId, nullptr, 0);
  // A null registry gives an empty list, not null; null comes only from a failed creation or
  // selection.
  if (list != nullptr && registry != nullptr && SelectKeys(registry, usage, filter, list) < 0) {
    TD_FreeNode(list, nullptr);
    return nullptr;
  }
  return list;
}

std::vector<TD_Node*> ChildrenOf(TD_Node* node) {
  std::vector<TD_Node*> out;
  for (TD_Node* c = node == nullptr ? nullptr : TD_GetFirstChild(node, nullptr, 0); c != nullptr;
       c = TD_GetNextSibling(c, nullptr)) {
    out.push_back(c);
  }
  return out;
}

TD_Node* SetNode(TD_Node* context, uint8_t group) {
  for (TD_Node* c = TD_GetFirstChild(context, nullptr, 0); c != nullptr;
       c = TD_GetNextSibling(c, nullptr)) {
    // GroupOf looks only at bits 16 to 23 of the child's id.
    if (GroupOf(TD_GetId(c, nullptr)) == group) return c;
  }
  return nullptr;
}

TD_Node* TypedNode(TD_Node* context, uint32_t type) {
  for (TD_Node* c = TD_GetFirstChild(context, nullptr, 0); c != nullptr;
       c = TD_GetNextSibling(c, nullptr)) {
    uint32_t t = 0;
    // The first typed-group child whose registry type equals `type`; later ones with the same type
    // are never returned.
    if (GroupOf(TD_GetId(c, nullptr)) == kTypedGroup && GetU32(c, kRegistryTypeId, &t) &&
        t == type) {
      return c;
    }
  }
  return nullptr;
}

std::vector<uint32_t> TypesFor(TD_Node* context, TD_Node* filter, uint32_t requested) {
  std::vector<uint32_t> types;
  for (TD_Node* c = TD_GetFirstChild(context, nullptr, 0); c != nullptr;
       c = TD_GetNextSibling(c, nullptr)) {
    if (GroupOf(TD_GetId(c, nullptr)) != kTypeListGroup) continue;
    for (TD_Node* e = TD_GetFirstChild(c, nullptr, 0); e != nullptr;
         e = TD_GetNextSibling(e, nullptr)) {
      uint32_t t = 0;
      // The first value of an entry must read as exactly 4 bytes to give its type; other entries
      // are skipped.
      if (TD_GetValue(TD_GetFirstValue(e, nullptr), &t, 4) != 4) continue;
      if ((requested != 0 && t != requested) || !MatchesFilter(filter, e)) continue;
      // A linear search keeps each type once, in the order first seen across all type-list nodes.
      if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
    }
  }
  return types;
}

NOLT_RESULT ExtendTypeList(TD_Node* context, TD_Node* registry) {
  for (TD_Node* k = TD_GetFirstChild(registry, nullptr, 0); k != nullptr;
       k = TD_GetNextSibling(k, nullptr)) {
    uint32_t usage = 0;
    // Keys with usage 0, or whose usage cannot be read, add nothing to the type list.
    if (!IsKey(k) || !GetU32(k, kRegistryTypeId, &usage) || usage == 0) continue;
    bool known = false;
    TD_Node* room = nullptr;
    for (TD_Node* c = TD_GetFirstChild(context, nullptr, 0); c != nullptr && !known;
         c = TD_GetNextSibling(c, nullptr)) {
      if (GroupOf(TD_GetId(c, nullptr)) != kTypeListGroup) continue;
      uint16_t free_index = 0;
      // Remembers the first type-list node that still has a free entry index, while the search for
      // an equal entry goes on.
      if (room == nullptr && FreeChildIndex(c, kTypeEntryBase, &free_index)) room = c;
      for (TD_Node* e = TD_GetFirstChild(c, nullptr, 0); e != nullptr && !known;
           e = TD_GetNextSibling(e, nullptr)) {
        uint32_t t = 0;
        // An entry is already known only if its usage is equal and its attributes match the key's
        // in count, order, id and value.
        known = TD_GetValue(TD_GetFirstValue(e, nullptr), &t, 4) == 4 && t == usage &&
                SameAttributes(e, k);
      }
    }
    if (known) continue;
    if (room == nullptr) {
      uint16_t index = 0;
      // When no type-list node has room, a new one is made directly under the context at a free
      // index.
      if (!FreeChildIndex(context, TD_MAKE_ID(1, kTypeListGroup << 16), &index)) {
        return NOLT_E_DATA_PROCESSING;
      }
      room = TD_CreateNode(context, nullptr, TD_MAKE_ID(1, (kTypeListGroup << 16) | index),
                           nullptr, 0);
      if (room == nullptr) return NOLT_E_NO_MEMORY;
    }
    uint16_t index = 0;
    if (!FreeChildIndex(room, kTypeEntryBase, &index)) return NOLT_E_DATA_PROCESSING;
    TD_Node* entry = TD_CreateNode(room, nullptr, kTypeEntryBase + index, TD_BY_VALUE(usage), 0);
    if (entry == nullptr) return NOLT_E_NO_MEMORY;
    for (const TD_Value* v : Attributes(k)) {
      // If a copy fails, the entries made for earlier keys stay in the type list.
      if (!CopyProperty(entry, v)) return NOLT_E_NO_MEMORY;
    }
  }
  return NOLT_OK;
}

}  // namespace nolt
