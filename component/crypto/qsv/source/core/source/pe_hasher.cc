// The PE-aware hasher: a state machine over the stream position that finds
// the header checksum and the certificate-table entry of a PE image as the
// bytes go by and digests the image with those bytes zeroed. Until the image
// is confirmed, a second context digests the raw bytes, which is the answer
// for anything that turns out not to be a well-formed PE header.
#include <cstring>

#include "byte_order.h"
#include "crypto/qsv_core/hasher.h"
#include "internal.h"

namespace {

// States 2 to 7 each wait for one header field at a known offset. `kImage` means the header has
// been confirmed. `kPlain` means the input is not a PE header and only the raw digest counts.
// `kFailed` holds until a reset.
enum State : uint32_t {
  kFailed = 0,
  kStart = 1,
  kDosHeader = 2,
  kSignature = 3,
  kFileHeader = 4,
  kMagic = 5,
  kDirectoryCount = 6,
  kOptionalHeader = 7,
  kImage = 8,
  kPlain = 100,
};

// A span of stream bytes that the primary digest sees as zeros.
struct Range {
  uint64_t start;
  uint32_t length;
};

// `base` must stay the first member for `AsPe`. `position` counts every byte consumed so far.
// `kind` is 1 for PE32 and 2 for PE32+, set when the magic is read. The offsets are absolute
// stream positions worked out from earlier fields.
struct PeHasher {
  QSV_Hasher base;
  uint32_t algorithm;
  QSV_Hasher* primary;    // excluded ranges zeroed
  QSV_Hasher* secondary;  // raw data
  uint32_t current;       // 1 primary current, 2 secondary only, 3 primary only
  uint64_t position;
  uint32_t state;
  Range ranges[3];
  uint32_t rangeCount;
  uint64_t rangeTotal;
  uint32_t kind;
  uint8_t dosHeader[64];
  uint8_t signature[4];
  uint8_t fileHeader[20];
  uint8_t magic[2];
  uint8_t directoryCount[4];
  uint64_t peHeaderOffset, fileHeaderOffset, optionalHeaderOffset, checksumOffset;
  uint64_t directoryCountOffset, directoriesOffset, optionalHeaderEnd, certificateEntryOffset;
};

PeHasher* AsPe(QSV_Hasher* h) { return reinterpret_cast<PeHasher*>(h); }
const PeHasher* AsPe(const QSV_Hasher* h) { return reinterpret_cast<const PeHasher*>(h); }

using crypto::qsv::detail::Le16;
using crypto::qsv::detail::Le32;

// Ranges are added in ascending start order: the checksum comes before the certificate entry.
// `FeedZeroed` depends on that order, since it walks the ranges once. Each range is recorded while
// the stream position is still before it.
void AddRange(PeHasher* h, uint64_t start, uint32_t length) {
  if (h->rangeCount < 3) h->ranges[h->rangeCount++] = Range{start, length};
  h->rangeTotal += length;
}

// Feeds n bytes at stream position pos to the primary, excluded bytes as zeros.
[[nodiscard]] int32_t FeedZeroed(PeHasher* h, uint64_t pos, const uint8_t* bytes, uint32_t n) {
  static const uint8_t kZeros[256] = {};
  QSV_Hasher* p = h->primary;
  uint64_t end = pos + n;
  uint64_t at = pos;
  for (uint32_t i = 0; i < h->rangeCount && at < end; ++i) {
    uint64_t rs = h->ranges[i].start;
    uint64_t re = rs + h->ranges[i].length;
    if (re <= at || rs >= end) continue;
    if (rs > at) {
      if (p->ops->updateDigest(p, bytes + (at - pos), static_cast<uint32_t>(rs - at)) != 0)
        return QSV_E_WRONG_STATE;
      at = rs;
    }
    uint64_t zeroEnd = re < end ? re : end;
    while (at < zeroEnd) {
      uint64_t piece = zeroEnd - at < 256 ? zeroEnd - at : 256;
      if (p->ops->updateDigest(p, kZeros, static_cast<uint32_t>(piece)) != 0)
        return QSV_E_WRONG_STATE;
      at += piece;
    }
  }
  if (at < end && p->ops->updateDigest(p, bytes + (at - pos), static_cast<uint32_t>(end - at)) != 0)
    return QSV_E_WRONG_STATE;
  return QSV_OK;
}

// The primary starts as a copy of the secondary, so it has already digested every raw byte before
// the first excluded range. Once it exists, this does nothing.
[[nodiscard]] int32_t ClonePrimary(PeHasher* h) {
  if (h->primary != nullptr) return QSV_OK;
  if (h->secondary->ops->cloneHasher(h->secondary, &h->primary) != QSV_OK) return QSV_E_WRONG_STATE;
  h->current = 1;
  return QSV_OK;
}

[[nodiscard]] int32_t FeedRaw(QSV_Hasher* hasher, const uint8_t* bytes, uint32_t n) {
  if (n == 0) return QSV_OK;
  return hasher->ops->updateDigest(hasher, bytes, n) == 0 ? QSV_OK : QSV_E_WRONG_STATE;
}

// Routes n bytes at the current position to the contexts the state asks for.
[[nodiscard]] int32_t Route(PeHasher* h, const uint8_t* bytes, uint32_t n) {
  // In `kPlain` only the raw digest is fed and the primary is left behind. In `kImage` only the
  // primary is fed, so from then on the secondary no longer matches the stream.
  if (n == 0) return QSV_OK;
  if (h->state == kPlain) return FeedRaw(h->secondary, bytes, n);
  if (h->state == kImage) {
    if (ClonePrimary(h) != QSV_OK) return QSV_E_WRONG_STATE;
    h->current = 3;
    return FeedZeroed(h, h->position, bytes, n);
  }
  // Header states: raw bytes to the secondary; the primary begins as a copy
  // of the secondary when the first excluded range is reached.
  uint32_t split = n;
  // Until the primary exists, only the bytes before the nearest range that starts in this chunk go
  // to the secondary alone. Example: position 150, n 100, range start 216: split is 66, so 66
  // bytes go raw, then the primary is cloned and the last 34 bytes go raw to the secondary and
  // zeroed to the primary.
  if (h->primary == nullptr) {
    for (uint32_t i = 0; i < h->rangeCount; ++i) {
      uint64_t rs = h->ranges[i].start;
      if (rs >= h->position && rs - h->position < split)
        split = static_cast<uint32_t>(rs - h->position);
    }
  } else {
    // Once the primary exists, every header byte goes to both contexts.
    split = 0;
  }
  if (FeedRaw(h->secondary, bytes, split) != QSV_OK) return QSV_E_WRONG_STATE;
  if (split == n) return QSV_OK;
  if (ClonePrimary(h) != QSV_OK) return QSV_E_WRONG_STATE;
  if (FeedRaw(h->secondary, bytes + split, n - split) != QSV_OK) return QSV_E_WRONG_STATE;
  return FeedZeroed(h, h->position + split, bytes + split, n - split);
}

// Collects header bytes [start, start+size) into out as they pass. Returns
// how many bytes of the chunk to consume now and whether the field is complete.
uint32_t Collect(PeHasher* h, const uint8_t* bytes, uint32_t n, uint64_t start, uint32_t size,
                 uint8_t* out, bool* complete) {
  *complete = false;
  if (h->position < start) {
    uint64_t gap = start - h->position;
    return gap < n ? static_cast<uint32_t>(gap) : n;
  }
  uint64_t into = h->position - start;
  uint32_t take = static_cast<uint32_t>(size - into) < n ? static_cast<uint32_t>(size - into) : n;
  std::memcpy(out + into, bytes, take);
  *complete = into + take == size;
  return take;
}

// Advances the parser once a header field is complete.
void OnField(PeHasher* h) {
  switch (h->state) {
    case kDosHeader: {
      // Checks, in order: the DOS signature; that the word at 24 is 0 or at least 64; and that the
      // header offset at 60 is at least 64 and a multiple of 4. That last rule keeps the PE header
      // after the 64 DOS bytes already collected.
      uint32_t at24 = Le16(h->dosHeader + 24);
      uint64_t p = Le32(h->dosHeader + 60);
      if (Le16(h->dosHeader) != 0x5A4D || (at24 >= 1 && at24 <= 63) || p < 64 || p % 4 != 0) {
        h->state = kPlain;
        return;
      }
      h->peHeaderOffset = p;
      h->state = kSignature;
      return;
    }
    case kSignature:
      if (Le32(h->signature) != 0x00004550) {
        h->state = kPlain;
        return;
      }
      h->fileHeaderOffset = h->peHeaderOffset + 4;
      h->state = kFileHeader;
      return;
    case kFileHeader: {
      // The optional header size is at offset 16 of the file header. A size of zero means there is
      // no optional header, so the image is treated as plain.
      uint32_t optionalSize = Le16(h->fileHeader + 16);
      if (optionalSize == 0) {
        h->state = kPlain;
        return;
      }
      // The optional header starts after the 4-byte signature and the 20-byte file header.
      h->optionalHeaderOffset = h->peHeaderOffset + 24;
      h->optionalHeaderEnd = h->optionalHeaderOffset + optionalSize;
      h->state = kMagic;
      return;
    }
    case kMagic: {
      uint64_t o = h->optionalHeaderOffset;
      uint32_t magic = Le16(h->magic);
      // 0x10B is PE32 and 0x20B is PE32+. Their directory counts sit at 92 and 108, their
      // directory tables at 96 and 112, and the checksum is at 64 in both.
      if (magic == 0x10B) {
        h->directoryCountOffset = o + 92;
        h->directoriesOffset = o + 96;
        h->kind = 1;
      } else if (magic == 0x20B) {
        h->directoryCountOffset = o + 108;
        h->directoriesOffset = o + 112;
        h->kind = 2;
      } else {
        h->state = kPlain;
        return;
      }
      h->checksumOffset = o + 64;
      AddRange(h, h->checksumOffset, 4);
      h->state = kDirectoryCount;
      return;
    }
    case kDirectoryCount: {
      uint64_t count = Le32(h->directoryCount);
      // The directory table must end exactly at the end of the optional header. Example, PE32 with
      // 16 entries: 96 + 128 = 224, which must equal the optional header size.
      if (h->directoriesOffset + 8 * count != h->optionalHeaderEnd) {
        h->state = kPlain;
        return;
      }
      // The certificate table is the fifth directory entry, 8 bytes at `directoriesOffset + 4 *
      // 8`, so it exists only when there are more than four entries.
      if (count > 4) {
        h->certificateEntryOffset = h->directoriesOffset + 32;
        AddRange(h, h->certificateEntryOffset, 8);
      }
      h->state = kOptionalHeader;
      return;
    }
    default:
      return;
  }
}

// A new or reset hasher must start at position 0. Each loop pass consumes a slice that ends at a
// field boundary while in header states, so `OnField` only sees complete fields. In `kImage` and
// `kPlain`, the default leaves `take` as the whole remainder.
[[nodiscard]] int32_t PeUpdate(QSV_Hasher* base, const uint8_t* bytes, uint32_t length) {
  PeHasher* h = AsPe(base);
  if (h->state == kFailed) return QSV_E_WRONG_STATE;
  if (h->state == kStart) {
    if (h->position != 0) {
      h->state = kFailed;
      return QSV_E_WRONG_STATE;
    }
    h->state = kDosHeader;
  }
  while (length != 0) {
    uint32_t take = length;
    bool complete = false;
    switch (h->state) {
      case kDosHeader:
        take = Collect(h, bytes, length, 0, 64, h->dosHeader, &complete);
        break;
      case kSignature:
        take = Collect(h, bytes, length, h->peHeaderOffset, 4, h->signature, &complete);
        break;
      case kFileHeader:
        take = Collect(h, bytes, length, h->fileHeaderOffset, 20, h->fileHeader, &complete);
        break;
      case kMagic:
        take = Collect(h, bytes, length, h->optionalHeaderOffset, 2, h->magic, &complete);
        break;
      case kDirectoryCount:
        take = Collect(h, bytes, length, h->directoryCountOffset, 4, h->directoryCount, &complete);
        break;
      case kOptionalHeader:
        if (h->position < h->optionalHeaderEnd) {
          uint64_t left = h->optionalHeaderEnd - h->position;
          take = left < length ? static_cast<uint32_t>(left) : length;
        } else {
          // Already past the header end: nothing is consumed, and the check at the bottom of the
          // loop switches to `kImage`.
          take = 0;
        }
        break;
      default:
        break;
    }
    // Any routing failure makes the hasher unusable until it is reset.
    if (Route(h, bytes, take) != QSV_OK) {
      h->state = kFailed;
      return QSV_E_WRONG_STATE;
    }
    h->position += take;
    bytes += take;
    length -= take;
    // `OnField` runs after `position` has moved past the field, because offsets of later fields
    // are measured from here on.
    if (complete) OnField(h);
    // When the directory table ends the optional header, the header is confirmed. From then on,
    // bytes go only to the primary.
    if (h->state == kOptionalHeader && h->position >= h->optionalHeaderEnd) h->state = kImage;
  }
  return QSV_OK;
}

[[nodiscard]] int32_t PeFinish(QSV_Hasher* base, uint8_t* out) {
  PeHasher* h = AsPe(base);
  uint32_t state = h->state;
  // The state is marked failed before finishing, so reuse requires a reset through `Begin`.
  h->state = kFailed;
  if (state == kFailed) return QSV_E_WRONG_STATE;
  if (state == kImage) {
    if (ClonePrimary(h) != QSV_OK) return QSV_E_WRONG_STATE;
    return h->primary->ops->finishDigest(h->primary, out) == QSV_OK ? QSV_OK : QSV_E_WRONG_STATE;
  }
  // A stream that ended in a header state or turned out plain gets the raw digest, and `kind` goes
  // back to 0.
  h->kind = 0;
  return h->secondary->ops->finishDigest(h->secondary, out) == QSV_OK ? QSV_OK : QSV_E_WRONG_STATE;
}

// `current` and `kind` go back to their starting values, and all recorded ranges are dropped.
void ResetParser(PeHasher* h) {
  h->current = 2;
  h->position = 0;
  h->state = kStart;
  h->rangeCount = 0;
  h->rangeTotal = 0;
  h->kind = 0;
}

// The primary is dropped and rebuilt lazily later. `parameter` goes to the secondary's reset, and
// the parser restarts only if that reset succeeds.
[[nodiscard]] int32_t PeReset(QSV_Hasher* base, uintptr_t parameter) {
  PeHasher* h = AsPe(base);
  QSV_Hasher_Free(h->primary);
  h->primary = nullptr;
  int32_t code = h->secondary->ops->resetDigest(h->secondary, parameter);
  if (code != QSV_OK) return code;
  ResetParser(h);
  return QSV_OK;
}

uint32_t PeAlgorithm(const QSV_Hasher* h) { return AsPe(h)->algorithm; }
uint32_t PeDigestSize(const QSV_Hasher* h) { return QSV_GetDigestSize(AsPe(h)->algorithm); }

void PeFree(QSV_Hasher* base) {
  PeHasher* h = AsPe(base);
  QSV_Hasher_Free(h->primary);
  QSV_Hasher_Free(h->secondary);
  QSV_Platform_Free(h);
}

[[nodiscard]] int32_t PeClone(const QSV_Hasher* base, QSV_Hasher** out);

const QSV_HasherOps kPeOps = {PeAlgorithm, PeDigestSize, PeUpdate, PeFinish,
                              PeReset,     PeClone,      PeFree};

// `memcpy` copies the parser state and field buffers. The context pointers are nulled first, so on
// partial failure `PeFree` frees only the new clones and never the source's.
[[nodiscard]] int32_t PeClone(const QSV_Hasher* base, QSV_Hasher** out) {
  const PeHasher* from = AsPe(base);
  auto* h = static_cast<PeHasher*>(QSV_Platform_Alloc(sizeof(PeHasher)));
  if (h == nullptr) return QSV_E_NO_MEMORY;
  std::memcpy(h, from, sizeof(PeHasher));
  h->primary = nullptr;
  h->secondary = nullptr;
  int32_t code = from->secondary->ops->cloneHasher(from->secondary, &h->secondary);
  if (code == QSV_OK && from->primary != nullptr)
    code = from->primary->ops->cloneHasher(from->primary, &h->primary);
  if (code != QSV_OK) {
    PeFree(&h->base);
    return code;
  }
  *out = &h->base;
  return QSV_OK;
}

}  // namespace

// The record is zeroed so that offsets and the primary start empty. Only the secondary is created
// here; the primary appears once the first excluded range is reached.
int32_t QSV_PeHasher_Create(uint32_t algorithm, QSV_Hasher** out) {
  if (!QSV_IsInitialized()) return QSV_E_NOT_INITIALIZED;
  if (QSV_GetDigestSize(algorithm) == 0 || out == nullptr) return QSV_E_BAD_ARGUMENT;
  auto* h = static_cast<PeHasher*>(QSV_Platform_Alloc(sizeof(PeHasher)));
  if (h == nullptr) return QSV_E_NO_MEMORY;
  std::memset(h, 0, sizeof(PeHasher));
  h->base.ops = &kPeOps;
  h->base.begun = true;
  h->algorithm = algorithm;
  int32_t code = QSV_Internal_NewPlainHasher(algorithm, &h->secondary);
  if (code != QSV_OK) {
    QSV_Platform_Free(h);
    return code;
  }
  ResetParser(h);
  *out = &h->base;
  return QSV_OK;
}

// The ops pointer is compared, so any other hasher answers 0. A PE hasher answers 1 or 2 once its
// magic is read, and 0 after a finish that returned the raw digest.
uint32_t QSV_PeHasher_GetImageKind(const QSV_Hasher* hasher) {
  return hasher != nullptr && hasher->ops == &kPeOps ? AsPe(hasher)->kind : 0;
}
