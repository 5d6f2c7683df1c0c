// Object hashing, the hash around an embedded signature block, and the
// library operations over signature blocks and verification.
#include <algorithm>
#include <cstdlib>
#include <functional>

#include "nolt_internal.h"

namespace nolt {
namespace {

// Bytes after a block that still leave the data signed: a final line break.
bool IsPadding(uint8_t b) { return b == '\r' || b == '\n'; }

struct Source {
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  NOLT_Reader reader = nullptr;
  void* caller = nullptr;
};

// Fills s from the object's values: the buffer pointer at id 0 and the size are required, while
// the reader and caller are optional. It returns false when a required value is missing, the
// buffer is null or the size is zero. Callers can therefore treat false as an object with no
// usable bytes.
bool SourceOf(TD_Node* object, Source* s) {
  void* buffer = nullptr;
  void* reader = nullptr;
  if (!GetPointer(object, 0, &buffer) || !GetU32(object, kSizeId, &s->size)) return false;
  s->buffer = static_cast<uint8_t*>(buffer);
  if (GetPointer(object, kReaderId, &reader)) {
    // The reader is stored as a data pointer, and the round trip through uintptr_t turns it back
    // into a function pointer.
    s->reader = reinterpret_cast<NOLT_Reader>(reinterpret_cast<uintptr_t>(reader));
  }
  // The caller pointer is optional: when it is absent it stays null, and the reader is handed
  // null.
  static_cast<void>(GetPointer(object, kCallerId, &s->caller));
  return s->buffer != nullptr && s->size != 0;
}

using Sink = std::function<NOLT_RESULT(const uint8_t*, uint32_t)>;

// Delivers every byte of the source: through the reader into its buffer, or
// the buffer itself. The reader is closed whenever it was opened.
[[nodiscard]] NOLT_RESULT ReadAll(const Source& s, const Sink& sink) {
  // Without a reader, the whole buffer goes to the sink in one call and nothing is opened or
  // closed.
  if (s.reader == nullptr) return sink(s.buffer, s.size);
  // A failed open returns at once, so a close is only ever sent after a successful open.
  if (s.reader(s.caller, s.buffer, s.size, NOLT_READ_OPEN) < 0) return NOLT_E_CALLBACK_READ;
  NOLT_RESULT result = NOLT_OK;
  for (;;) {
    const int32_t n = s.reader(s.caller, s.buffer, s.size, NOLT_READ_DATA);
    // A count of zero marks the end of the data.
    if (n == 0) break;
    // A count beyond the buffer would make us read memory the reader never filled.
    if (n < 0 || static_cast<uint32_t>(n) > s.size) {
      result = NOLT_E_CALLBACK_READ;
      break;
    }
    // The sink sees each chunk before the next read overwrites the buffer, so a sink must copy
    // anything it keeps.
    result = sink(s.buffer, static_cast<uint32_t>(n));
    if (result != NOLT_OK) break;
  }
  // Close runs after a normal end, a bad count or a sink error alike. Its own result is ignored,
  // so the first error is the one returned.
  static_cast<void>(s.reader(s.caller, s.buffer, s.size, NOLT_READ_CLOSE));
  return result;
}

// Releases the hash object on every return path of its owner, including early error returns after
// createHashObject succeeded.
struct HashHolder {
  NoltHashObject* h = nullptr;
  ~HashHolder() {
    if (h != nullptr) h->releaseHash(h);
  }
};

// Mixes the object's hash addenda into `hash`, in the order added.
[[nodiscard]] NOLT_RESULT MixAddenda(TD_Node* context, const NoltContextMethods* m, TD_Node* object,
                                     Bytes* hash) {
  for (TD_Value* v = TD_GetFirstValue(object, nullptr); v != nullptr; v = TD_GetNextValue(v)) {
    // Only values whose id, with the top bit and the low 16 bits masked off, equals kAddendumBase
    // are treated as addenda.
    if ((TD_GetValueId(v) & 0x7FFF0000u) != kAddendumBase) continue;
    // The first read's result sizes the buffer and the second read fills it. An empty addendum is
    // still chained in.
    Bytes addendum(TD_GetValue(v, nullptr, 0));
    if (!addendum.empty()) TD_GetValue(v, addendum.data(), static_cast<uint32_t>(addendum.size()));
    HashHolder holder;
    NOLT_RESULT r = m->createHashObject(context, &holder.h);
    if (r != NOLT_OK) return r;
    // chainFrom seeds the new hash with the current digest, which must be exactly as long as the
    // new hash's output.
    if (holder.h->hashSize(holder.h) != hash->size()) return NOLT_E_CRYPTO_LIBRARY;
    r = holder.h->chainFrom(holder.h, hash->data(), static_cast<uint32_t>(hash->size()));
    if (r == NOLT_OK) r = holder.h->addData(holder.h, addendum.data(), addendum.size());
    // The digest overwrites hash in place, so each addendum chains on the previous result. With h0
    // and addenda A then B, h1 = digest(seed h0, A) and h2 = digest(seed h1, B), so reordering the
    // values changes the result.
    if (r == NOLT_OK) r = holder.h->finalDigest(holder.h, hash->data());
    if (r != NOLT_OK) return r;
  }
  return NOLT_OK;
}

// Streams bytes through the hash while watching for signature blocks; keeps
// at most one block of look-ahead.
class BlockScanner {
 public:
  // need_ starts at the codec's block length, so no check is ever tried on fewer bytes.
  BlockScanner(const NoltSignatureCodec* codec, NoltHashObject* hash)
      : codec_(codec), hash_(hash), need_(codec->blockLength) {}

  // Bytes outside the look-ahead are hashed at once. With nothing held, bytes up to the next
  // marker, or up to a marker tail at the chunk's end, are absorbed and the rest starts the
  // look-ahead. With bytes held, new bytes are appended only up to need_, so a check always sees
  // data starting at a marker. After the first hash error, further bytes are ignored.
  [[nodiscard]] NOLT_RESULT Feed(const uint8_t* data, uint32_t length) {
    while (length > 0 && result_ == NOLT_OK) {
      if (ahead_.empty()) {
        uint32_t start = 0;
        // With neither a marker nor a marker tail, the whole chunk is ordinary data.
        if (codec_->findMarker(data, length, &start) == 0) {
          Absorb(data, length);
          return result_;
        }
        Absorb(data, start);
        data += start;
        length -= start;
      }
      const uint32_t take =
          std::min<uint32_t>(length, need_ - static_cast<uint32_t>(ahead_.size()));
      // The bytes are copied because a reader reuses its buffer for the next chunk.
      ahead_.insert(ahead_.end(), data, data + take);
      data += take;
      length -= take;
      Examine(false);
    }
    return result_;
  }

  // Must be called once after the last Feed. Without it, the held look-ahead bytes would never
  // reach the hash and a block at the very end would not be tried.
  [[nodiscard]] NOLT_RESULT Finish() {
    Examine(true);
    Absorb(ahead_.data(), static_cast<uint32_t>(ahead_.size()));
    ahead_.clear();
    return result_;
  }

  // A block counts only if nothing but padding followed the last block taken; a later block
  // replaces an earlier one.
  bool found() const { return found_ && !trailing_; }
  const Bytes& digest() const { return digest_; }
  const Bytes& block() const { return block_; }
  // The number of bytes hashed before the block, counted across all chunks.
  uint64_t offset() const { return offset_; }

 private:
  // Checks the look-ahead while it is long enough; at the end of the data
  // every remaining marker is tried.
  void Examine(bool at_end) {
    while (result_ == NOLT_OK && !ahead_.empty() &&
           (ahead_.size() >= need_ || (at_end && ahead_.size() >= codec_->blockLength))) {
      uint32_t length = 0;
      const NOLT_RESULT r =
          codec_->checkBlock(ahead_.data(), static_cast<uint32_t>(ahead_.size()), &length);
      // Mid-stream the codec may ask for more bytes, and length then becomes the look-ahead size
      // to wait for before checking again. At the end, the same answer is treated as a failed
      // check.
      if (r == NOLT_E_NEED_MORE_DATA && !at_end) {
        need_ = length;
        return;
      }
      if (r == NOLT_OK) {
        TakeBlock(length);
      } else {
        // A failed check passes only the candidate's first byte on as ordinary data and resyncs at
        // the next marker, so a marker inside the rejected bytes is still tried.
        Skip(1);
      }
      // Each decided check restores the default wait.
      need_ = codec_->blockLength;
    }
  }

  // Snapshots the digest of everything hashed so far, which is the hash around the block, while
  // the hash keeps running. The block itself goes through Add rather than Absorb, so it never
  // counts as trailing data. For example, with 100 bytes before a block, offset_ is 100 and
  // digest_ covers exactly those 100 bytes.
  void TakeBlock(uint32_t length) {
    digest_.assign(hash_->hashSize(hash_), 0);
    result_ = hash_->snapshotDigest(hash_, digest_.data());
    block_.assign(ahead_.begin(), ahead_.begin() + length);
    offset_ = absorbed_;
    found_ = true;
    trailing_ = false;
    Add(ahead_.data(), length);
    ahead_.erase(ahead_.begin(), ahead_.begin() + length);
    // Absorbs the bytes after the block up to any next marker, which sets trailing_ unless they
    // are all padding.
    Skip(0);
  }

  // Absorbs `count` bytes of the look-ahead, then up to its next marker start.
  void Skip(uint32_t count) {
    Absorb(ahead_.data(), count);
    ahead_.erase(ahead_.begin(), ahead_.begin() + count);
    uint32_t start = 0;
    // With no marker and no tail, the whole remainder is ordinary data and the look-ahead ends
    // empty.
    if (codec_->findMarker(ahead_.data(), static_cast<uint32_t>(ahead_.size()), &start) == 0) {
      start = static_cast<uint32_t>(ahead_.size());
    }
    Absorb(ahead_.data(), start);
    ahead_.erase(ahead_.begin(), ahead_.begin() + start);
  }

  // Hashes ordinary data; anything but padding after a block unsigns the data.
  void Absorb(const uint8_t* data, uint32_t length) {
    // Only bytes after a taken block are inspected, and the loop stops at the first non-padding
    // byte.
    for (uint32_t i = 0; found_ && !trailing_ && i < length; ++i) {
      if (!IsPadding(data[i])) trailing_ = true;
    }
    Add(data, length);
  }

  // Every hashed byte passes through here, so absorbed_ tracks the stream position. After the
  // first error, nothing more is added.
  void Add(const uint8_t* data, uint32_t length) {
    if (length == 0 || result_ != NOLT_OK) return;
    result_ = hash_->addData(hash_, data, length);
    absorbed_ += length;
  }

  const NoltSignatureCodec* codec_;
  NoltHashObject* hash_;
  // Look-ahead length to gather before the next check.
  uint32_t need_;
  // Held bytes that start at a possible marker and have not been hashed yet.
  Bytes ahead_;
  NOLT_RESULT result_ = NOLT_OK;
  // Set once any block has been taken.
  bool found_ = false;
  // Set when non-padding data follows the latest block taken; reset by each new block.
  bool trailing_ = false;
  Bytes digest_;
  Bytes block_;
  uint64_t offset_ = 0;
  // Count of bytes handed to the hash so far.
  uint64_t absorbed_ = 0;
};

// Result of one pass over a source. digest is the hash around the block, or the hash of all bytes
// when no block was accepted.
struct Around {
  Bytes digest;
  Bytes block;  // empty: no block
  uint64_t offset = 0;
  Bytes whole;  // the digest of every byte, when the pass gave it (else empty)
};

// Without a reader, the whole buffer is in memory: the codec finds the last block directly and
// only the bytes before it are hashed. With a reader, BlockScanner hashes every byte once while
// streaming and snapshots the digest around the block. Either way, a block followed by anything
// but padding counts as no block.
[[nodiscard]] NOLT_RESULT ComputeAround(TD_Node* context, const NoltContextMethods* m,
                                        const Source& s, Around* out) {
  HashHolder holder;
  NOLT_RESULT r = m->createHashObject(context, &holder.h);
  if (r != NOLT_OK) return r;
  // The results are stored as 32-byte properties, so any other hash size is refused.
  if (holder.h->hashSize(holder.h) != 32) return NOLT_E_OBJECT_HASH;
  const NoltSignatureCodec* codec = m->getCodec();
  out->digest.assign(32, 0);
  if (s.reader == nullptr) {
    uint32_t start = 0, length = 0;
    bool found = codec->findLastBlock(s.buffer, s.size, &start, &length) == NOLT_OK;
    // Only \r and \n may follow the block. For example, a block at 10 of length 20 in a 33-byte
    // buffer allows only line breaks in bytes 30 to 32.
    for (uint32_t i = start + length; found && i < s.size; ++i) {
      if (!IsPadding(s.buffer[i])) found = false;
    }
    // Bytes from the block on are not hashed in this path, so whole is set only when no block was
    // accepted, because digest then covers every byte.
    const uint32_t hashed = found ? start : s.size;
    r = holder.h->addData(holder.h, s.buffer, hashed);
    if (r == NOLT_OK) r = holder.h->finalDigest(holder.h, out->digest.data());
    if (r == NOLT_OK && found) {
      out->block.assign(s.buffer + start, s.buffer + start + length);
      out->offset = start;
    }
    if (r == NOLT_OK && !found) out->whole = out->digest;
    return r;
  }
  BlockScanner scanner(codec, holder.h);
  r = ReadAll(s, [&](const uint8_t* d, uint32_t n) { return scanner.Feed(d, n); });
  if (r == NOLT_OK) r = scanner.Finish();
  if (r != NOLT_OK) return r;
  // The scanner fed every byte to the hash and took the digest around the
  // block as a snapshot on the way.
  Bytes whole(32, 0);
  // finalDigest after the snapshot gives the digest of every byte, the block included.
  r = holder.h->finalDigest(holder.h, whole.data());
  if (r != NOLT_OK) return r;
  out->whole = whole;
  if (scanner.found()) {
    out->digest = scanner.digest();
    out->block = scanner.block();
    out->offset = scanner.offset();
  } else {
    // Without an accepted block, the digest around the block is simply the digest of every byte.
    out->digest = std::move(whole);
  }
  return NOLT_OK;
}

// Plain hash of every byte of the source, embedded blocks included, at the context hash's own
// size.
[[nodiscard]] NOLT_RESULT DigestOf(TD_Node* context, const NoltContextMethods* m, const Source& s,
                                   Bytes* digest) {
  HashHolder holder;
  NOLT_RESULT r = m->createHashObject(context, &holder.h);
  if (r != NOLT_OK) return r;
  r = ReadAll(s, [&](const uint8_t* d, uint32_t n) { return holder.h->addData(holder.h, d, n); });
  if (r != NOLT_OK) return r;
  digest->assign(holder.h->hashSize(holder.h), 0);
  return holder.h->finalDigest(holder.h, digest->data());
}

// Hashes the bytes of (buffer, size, reader, caller) around its last block.
[[nodiscard]] NOLT_RESULT AroundOfSource(TD_Node* context, const void* buffer, uint32_t size,
                                         NOLT_Reader reader, void* caller, Around* out) {
  // A null buffer or zero size is refused before hashing, matching what SourceOf demands of
  // objects.
  const NoltContextMethods* m = MethodsOf(context);
  if (m == nullptr || buffer == nullptr || size == 0) return NOLT_E_INVALID_PARAMETER;
  Source s;
  s.buffer = static_cast<uint8_t*>(const_cast<void*>(buffer));
  s.size = size;
  s.reader = reader;
  s.caller = caller;
  return ComputeAround(context, m, s, out);
}

}  // namespace

// Hashes around the block once, then tries each key against each signature parsed from the block,
// returning OK on the first match. Otherwise it returns the result of the last attempt, which is
// signature-not-valid when no key was usable.
NOLT_RESULT VerifyWithKeys(TD_Node* context, const NoltContextMethods* m, TD_Node* object,
                           TD_Node* keys) {
  const uint32_t kind = KindOf(TD_GetId(object, nullptr));
  // File objects are refused with an open-file error before any hashing.
  if (kind == NOLT_OBJECT_FILE || kind == NOLT_OBJECT_FILE_BUFFER) return NOLT_E_OPEN_FILE;
  if (kind != NOLT_OBJECT_READER && kind != NOLT_OBJECT_BUFFER) return NOLT_E_SIGNATURE_NOT_VALID;
  Bytes digest, block;
  uint64_t offset = 0;
  NOLT_RESULT r = HashAroundBlock(context, object, &digest, &block, &offset);
  if (r != NOLT_OK) return r;
  NOLT_RESULT last = NOLT_E_SIGNATURE_NOT_VALID;
  for (TD_Node* key = keys == nullptr ? nullptr : TD_GetFirstChild(keys, nullptr, 0);
       key != nullptr; key = TD_GetNextSibling(key, nullptr)) {
    Bytes key_bytes;
    // Key children without a block at id 0 are skipped and leave the last result unchanged.
    if (!GetBlock(key, 0, &key_bytes)) continue;
    TD_Node* signatures = nullptr;
    // A fresh list is made for each key because the block is parsed again per key. It is freed
    // before the next key or the return.
    if (NOLT_ParList_Create(&signatures) != NOLT_OK) return NOLT_E_NO_MEMORY;
    last = m->getCodec()->parseBlock(block.data(), static_cast<uint32_t>(block.size()), signatures);
    if (last == NOLT_OK) {
      // A parsed block with no readable signature ends as signature-not-valid.
      last = NOLT_E_SIGNATURE_NOT_VALID;
      for (TD_Node* s = NOLT_ParList_GetFirstObject(signatures); s != nullptr;
           s = NOLT_ParList_GetNextObject(signatures, s)) {
        Bytes sig;
        if (!GetBlock(s, 0, &sig)) continue;
        last = m->verifySignature(context, sig.data(), static_cast<uint32_t>(sig.size()),
                                  digest.data(), static_cast<uint32_t>(digest.size()),
                                  key_bytes.data(), static_cast<uint32_t>(key_bytes.size()));
        if (last == NOLT_OK) break;
      }
    }
    static_cast<void>(NOLT_ParList_Free(signatures));
    if (last == NOLT_OK) return NOLT_OK;
  }
  return last;
}


// Collects all bytes into out and stops with registry-invalid once they would exceed limit.
// Read-callback failures are reported as registry read errors. Because a chunk is appended only
// when it fits, out never exceeds limit and limit - out->size() cannot wrap. For example, with
// limit 10 and chunks of 6 and 6, the second is refused since 6 > 4.
NOLT_RESULT ReadObjectBytes(TD_Node* object, uint32_t limit, Bytes* out) {
  Source s;
  if (!SourceOf(object, &s)) return NOLT_E_INVALID_BUFFER;
  out->clear();
  const NOLT_RESULT r = ReadAll(s, [&](const uint8_t* d, uint32_t n) {
    if (n > limit - out->size()) return NOLT_E_REGISTRY_INVALID;
    out->insert(out->end(), d, d + n);
    return NOLT_OK;
  });
  return r == NOLT_E_CALLBACK_READ ? NOLT_E_REGISTRY_READ : r;
}

// Answers from the cached properties when a 32-byte signed hash and the block property are both
// present; an empty cached block means an earlier pass found none. Otherwise it computes the hash
// and mixes in addenda only when a block was found. It then caches the digest, the block and, with
// a block, its offset, even when the answer is signature-not-found.
NOLT_RESULT HashAroundBlock(TD_Node* context, TD_Node* object, Bytes* digest, Bytes* block,
                            uint64_t* offset) {
  const NoltContextMethods* m = MethodsOf(context);
  if (m == nullptr) return NOLT_E_NO_METHODS;
  Bytes cached_block;
  if (GetBlock(object, m->signedHashPropertyId, digest) && digest->size() == 32 &&
      GetBlock(object, m->signatureBlockPropertyId, &cached_block)) {
    if (cached_block.empty()) return NOLT_E_SIGNATURE_NOT_FOUND;
    *block = cached_block;
    Bytes off;
    *offset = 0;
    // The offset is kept as the 8 raw bytes of a uint64_t in host byte order. A missing or
    // wrong-size value leaves it at 0.
    if (GetBlock(object, m->signatureOffsetPropertyId, &off) && off.size() == 8) {
      std::memcpy(offset, off.data(), 8);
    }
    return NOLT_OK;
  }
  Source s;
  if (!SourceOf(object, &s)) return NOLT_E_INVALID_PARAMETER;
  Around around;
  NOLT_RESULT r = ComputeAround(context, m, s, &around);
  if (r == NOLT_OK && !around.block.empty()) r = MixAddenda(context, m, object, &around.digest);
  if (r != NOLT_OK) return r;
  const uint64_t off = around.offset;
  if (!SetBlock(object, m->signedHashPropertyId, around.digest.data(), 32) ||
      !SetBlock(object, m->signatureBlockPropertyId, around.block.data(),
                static_cast<uint32_t>(around.block.size())) ||
      (!around.block.empty() && !SetBlock(object, m->signatureOffsetPropertyId, &off, 8))) {
    return NOLT_E_UNKNOWN;
  }
  *digest = around.digest;
  *block = around.block;
  *offset = off;
  // Without a block, digest still receives the hash of all bytes.
  return around.block.empty() ? NOLT_E_SIGNATURE_NOT_FOUND : NOLT_OK;
}

// A cached hash property is returned first. Data objects use their id-0 value as the hash, reader
// objects hash all their bytes, and buffer objects use the hash around their block. Addenda are
// then mixed in, for buffers inside HashAroundBlock, and the result is cached in the hash
// property.
NOLT_RESULT ObjectHash(TD_Node* context, TD_Node* object, Bytes* hash) {
  const NoltContextMethods* m = MethodsOf(context);
  if (m == nullptr) return NOLT_E_NO_METHODS;
  if (GetBlock(object, m->hashPropertyId, hash)) return NOLT_OK;
  NOLT_RESULT r = NOLT_OK;
  switch (KindOf(TD_GetId(object, nullptr))) {
    case NOLT_OBJECT_DATA:
      if (!GetBlock(object, 0, hash) || hash->empty()) return NOLT_E_HASH_NOT_FOUND;
      break;
    case NOLT_OBJECT_READER: {
      Source s;
      if (!SourceOf(object, &s)) return NOLT_E_HASH_NOT_FOUND;
      // One pass gives both this hash and the one around a signature block.
      // Without a block the latter is kept as HashAroundBlock keeps it, so a
      // signature check that follows reads the bytes no more.
      Around around;
      Bytes known;
      // Falls back to a second, plain read when a signed hash is already cached, or when the
      // combined pass failed or gave no 32-byte whole digest.
      if (GetBlock(object, m->signedHashPropertyId, &known) ||
          ComputeAround(context, m, s, &around) != NOLT_OK || around.whole.size() != 32) {
        r = DigestOf(context, m, s, hash);
        break;
      }
      *hash = around.whole;
      // With a block, the around-digest still lacks its addenda, so it is left for HashAroundBlock
      // to compute and cache.
      if (around.block.empty() &&
          (!SetBlock(object, m->signedHashPropertyId, around.digest.data(), 32) ||
           !SetBlock(object, m->signatureBlockPropertyId, nullptr, 0))) {
        return NOLT_E_UNKNOWN;
      }
      break;
    }
    case NOLT_OBJECT_BUFFER: {
      Bytes block;
      uint64_t offset = 0;
      // The addenda are already in the hash around the block.
      r = HashAroundBlock(context, object, hash, &block, &offset);
      // A buffer object without a block ends here with signature-not-found.
      if (r != NOLT_OK) return r;
      return SetBlock(object, m->hashPropertyId, hash->data(), static_cast<uint32_t>(hash->size()))
                 ? NOLT_OK
                 : NOLT_E_UNKNOWN;
    }
    default:
      return NOLT_E_HASH_NOT_FOUND;
  }
  if (r == NOLT_OK) r = MixAddenda(context, m, object, hash);
  if (r != NOLT_OK) return r;
  return SetBlock(object, m->hashPropertyId, hash->data(), static_cast<uint32_t>(hash->size()))
             ? NOLT_OK
             : NOLT_E_UNKNOWN;
}

}  // namespace nolt

using namespace nolt;

extern "C" {

// Hands out the hash of the first object child of list that yields one. Children that are not
// objects, or whose hash is missing or of an invalid type, are skipped, and any other error stops
// the walk. With no hashed object the call succeeds with a null hash and length 0. The result is
// recorded on the list.
NOLT_RESULT NOLT_CalcObjectHashes(NOLT_Context* context, NOLT_ParList* list, uint8_t** hash,
                                  uint32_t* length) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  if (context == nullptr || hash == nullptr || length == nullptr) {
    return Record(list, NOLT_E_INVALID_PARAMETER);
  }
  *hash = nullptr;
  *length = 0;
  if (MethodsOf(context) == nullptr) return Record(list, NOLT_E_NO_METHODS);
  // Without a list there is nowhere to record, so the error is returned directly.
  if (list == nullptr) return NOLT_E_INVALID_PARAMETER;
  for (TD_Node* o = TD_GetFirstChild(list, nullptr, 0); o != nullptr;
       o = TD_GetNextSibling(o, nullptr)) {
    if (!IsObjectId(TD_GetId(o, nullptr))) continue;
    Bytes h;
    const NOLT_RESULT r = ObjectHash(context, o, &h);
    if (r == NOLT_E_INVALID_OBJECT_TYPE || r == NOLT_E_HASH_NOT_FOUND) continue;
    if (r != NOLT_OK) return Record(list, r);
    return Record(list, HandOut(h, hash, length) ? NOLT_OK : NOLT_E_NO_MEMORY);
  }
  return Record(list, NOLT_OK);
}

// Reads every byte of the first reader-kind object in list and appends suffix, handing the caller
// a single malloc'd buffer.
NOLT_RESULT NOLT_ParList_ReadObjectAppend(NOLT_Context* context, NOLT_ParList* list,
                                          const void* suffix, uint32_t suffix_length,
                                          uint8_t** data, uint32_t* length) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  if (context == nullptr || list == nullptr || data == nullptr || length == nullptr ||
      (suffix == nullptr && suffix_length != 0)) {
    return Record(list, NOLT_E_INVALID_PARAMETER);
  }
  TD_Node* object = nullptr;
  for (TD_Node* c = TD_GetFirstChild(list, nullptr, 0); c != nullptr && object == nullptr;
       c = TD_GetNextSibling(c, nullptr)) {
    const uint32_t id = TD_GetId(c, nullptr);
    if (IsObjectId(id) && KindOf(id) == NOLT_OBJECT_READER) object = c;
  }
  Source s;
  if (object == nullptr || !SourceOf(object, &s)) return Record(list, NOLT_E_INVALID_PARAMETER);
  Bytes all;
  NOLT_RESULT r = ReadAll(s, [&](const uint8_t* d, uint32_t n) {
    // Sizes are summed in 64 bits so that the final length, suffix included, must fit in uint32_t.
    // For example, UINT32_MAX - 10 bytes read plus a 16-byte suffix is refused.
    if (all.size() + n + static_cast<uint64_t>(suffix_length) > UINT32_MAX) return NOLT_E_UNKNOWN;
    all.insert(all.end(), d, d + n);
    return NOLT_OK;
  });
  if (r != NOLT_OK) return Record(list, r);
  const auto* sfx = static_cast<const uint8_t*>(suffix);
  all.insert(all.end(), sfx, sfx + suffix_length);
  return Record(list, HandOut(all, data, length) ? NOLT_OK : NOLT_E_UNKNOWN);
}

// Delegates to the codec of the context's kind, which reports the last block in data.
NOLT_RESULT NOLT_FindSignatureBlock(NOLT_Context* context, const void* data, uint32_t length,
                                    uint32_t* start, uint32_t* block_length) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  const NoltContextMethods* m = MethodsOf(context);
  if (m == nullptr) return NOLT_E_INVALID_PARAMETER;
  return m->getCodec()->findLastBlock(static_cast<const uint8_t*>(data), length, start,
                                      block_length);
}

// The block always has the codec's fixed blockLength.
NOLT_RESULT NOLT_MakeSignatureBlock(NOLT_Context* context, const void* signature, uint32_t length,
                                    uint8_t** block, uint32_t* block_length) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  const NoltContextMethods* m = MethodsOf(context);
  if (m == nullptr || block == nullptr || block_length == nullptr) {
    return NOLT_E_INVALID_PARAMETER;
  }
  const NoltSignatureCodec* codec = m->getCodec();
  Bytes out(codec->blockLength);
  const NOLT_RESULT r = codec->makeBlock(static_cast<const uint8_t*>(signature), length, out.data(),
                                         codec->blockLength);
  if (r != NOLT_OK) return r;
  return HandOut(out, block, block_length) ? NOLT_OK : NOLT_E_NO_MEMORY;
}

// Only the block's first signature is returned, at the codec's fixed signatureLength.
NOLT_RESULT NOLT_ReadSignatureBlock(NOLT_Context* context, const void* block, uint32_t length,
                                    uint8_t** signature, uint32_t* signature_length) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  const NoltContextMethods* m = MethodsOf(context);
  if (m == nullptr || signature == nullptr || signature_length == nullptr) {
    return NOLT_E_INVALID_PARAMETER;
  }
  const NoltSignatureCodec* codec = m->getCodec();
  Bytes out(codec->signatureLength);
  const NOLT_RESULT r = codec->readFirstSignature(static_cast<const uint8_t*>(block), length,
                                                  out.data(), codec->signatureLength);
  if (r != NOLT_OK) return r;
  return HandOut(out, signature, signature_length) ? NOLT_OK : NOLT_E_NO_MEMORY;
}

// The codec adds each signature found in the block to list.
NOLT_RESULT NOLT_ParseSignatureBlock(NOLT_Context* context, const void* block, uint32_t length,
                                     NOLT_ParList* list) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  const NoltContextMethods* m = MethodsOf(context);
  if (m == nullptr) return NOLT_E_INVALID_PARAMETER;
  return m->getCodec()->parseBlock(static_cast<const uint8_t*>(block), length, list);
}

NOLT_RESULT NOLT_MakeMultiSignatureBlock(NOLT_Context* context, NOLT_ParList* list, uint8_t** block,
                                         uint32_t* block_length) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  const NoltContextMethods* m = MethodsOf(context);
  if (m == nullptr) return NOLT_E_INVALID_PARAMETER;
  return m->getCodec()->makeMultiBlock(list, block, block_length);
}

// Runs the same pass as hashing, which is a full read when a reader is given. It hands out the
// last block only if nothing but padding follows it, and offset is the number of bytes before the
// block.
NOLT_RESULT NOLT_ExtractSignature(NOLT_Context* context, const void* buffer, uint32_t buffer_size,
                                  NOLT_Reader reader, void* caller, uint8_t** block,
                                  uint32_t* block_length, uint64_t* offset) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  if (block == nullptr || block_length == nullptr || offset == nullptr) {
    return NOLT_E_INVALID_PARAMETER;
  }
  Around around;
  const NOLT_RESULT r = AroundOfSource(context, buffer, buffer_size, reader, caller, &around);
  if (r != NOLT_OK) return r;
  if (around.block.empty()) return NOLT_E_SIGNATURE_NOT_FOUND;
  *offset = around.offset;
  return HandOut(around.block, block, block_length) ? NOLT_OK : NOLT_E_NO_MEMORY;
}

// Digest of every byte, embedded blocks included, as a malloc'd buffer.
NOLT_RESULT NOLT_CalcHash(NOLT_Context* context, const void* buffer, uint32_t buffer_size,
                          NOLT_Reader reader, void* caller, uint8_t** digest, uint32_t* size) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  const NoltContextMethods* m = MethodsOf(context);
  if (m == nullptr || digest == nullptr || size == nullptr || buffer == nullptr ||
      buffer_size == 0) {
    return NOLT_E_INVALID_PARAMETER;
  }
  Source s;
  s.buffer = static_cast<uint8_t*>(const_cast<void*>(buffer));
  s.size = buffer_size;
  s.reader = reader;
  s.caller = caller;
  Bytes h;
  const NOLT_RESULT r = DigestOf(context, m, s, &h);
  if (r != NOLT_OK) return r;
  return HandOut(h, digest, size) ? NOLT_OK : NOLT_E_NO_MEMORY;
}

// Size query: with a null digest or *size of 0, it only reports the 32 bytes needed. Otherwise
// *size is the capacity on input and the digest length on output, and the temporary buffer from
// NOLT_CalcHash is freed after the copy.
NOLT_RESULT NOLT_CalcHashSized(NOLT_Context* context, const void* buffer, uint32_t buffer_size,
                               NOLT_Reader reader, void* caller, uint8_t* digest, uint32_t* size) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  if (size == nullptr) return NOLT_E_INVALID_PARAMETER;
  if (digest == nullptr || *size == 0) {
    *size = 32;
    return NOLT_OK;
  }
  if (*size < 32) return NOLT_E_INVALID_PARAMETER;
  uint8_t* h = nullptr;
  uint32_t n = 0;
  const NOLT_RESULT r = NOLT_CalcHash(context, buffer, buffer_size, reader, caller, &h, &n);
  if (r != NOLT_OK) return r;
  std::memcpy(digest, h, n);
  *size = n;
  std::free(h);
  return NOLT_OK;
}

// The lengths must be the codec's signature length, a 32-byte hash and a 64-byte key; otherwise
// the result is invalid-buffer and the verifier is not called. Either way, the result is stored as
// the context's status.
NOLT_RESULT NOLT_VerifyHashSignature(NOLT_Context* context, const void* signature,
                                     uint32_t signature_length, const void* hash,
                                     uint32_t hash_length, const void* key, uint32_t key_length) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  const NoltContextMethods* m = MethodsOf(context);
  if (m == nullptr || signature == nullptr || hash == nullptr || key == nullptr) {
    return NOLT_E_INVALID_PARAMETER;
  }
  NOLT_RESULT r = NOLT_E_INVALID_BUFFER;
  if (signature_length == m->getCodec()->signatureLength && hash_length == 32 && key_length == 64) {
    r = m->verifySignature(context, static_cast<const uint8_t*>(signature), signature_length,
                           static_cast<const uint8_t*>(hash), hash_length,
                           static_cast<const uint8_t*>(key), key_length);
  }
  static_cast<void>(SetU32(context, kStatusId, r));
  return r;
}

// C entry point for VerifyWithKeys after the initialisation and argument checks.
NOLT_RESULT NOLT_VerifyObjectSignature(NOLT_Context* context, NOLT_Object* object, TD_Node* keys) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  const NoltContextMethods* m = MethodsOf(context);
  if (m == nullptr || object == nullptr) return NOLT_E_INVALID_PARAMETER;
  return VerifyWithKeys(context, m, object, keys);
}

}  // extern "C"
