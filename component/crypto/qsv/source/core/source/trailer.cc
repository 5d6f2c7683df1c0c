// Trailer check, decoding and the streaming scan for the last valid trailer.
#include "crypto/qsv_core/trailer.h"

#include <zlib.h>

#include <cstring>

#include "internal.h"

namespace {

constexpr uint8_t kMagic[4] = {0x0D, 0x0A, 0x3D, 0x21};
constexpr uint32_t kStreamBlock = 1u << 20;

struct Header {
  uint32_t flags;
  uint32_t bodyLength;  // L, after decoding
  uint32_t crc;
};

// Decodes the 16 header characters to exactly 12 bytes with version 1.
bool DecodeHeader(const uint8_t* text, Header* out) {
  char chars[17];
  std::memcpy(chars, text, 16);
  chars[16] = 0;
  if (QSV_Base64_DecodedSizeBound(chars) != 13) return false;
  uint8_t raw[13];
  if (QSV_Base64_Decode(chars, raw) != 12 || raw[0] != 1) return false;
  out->flags = raw[1];
  out->bodyLength = raw[3] | (raw[4] << 8) | (static_cast<uint32_t>(raw[5]) << 16);
  out->crc = raw[6] | (raw[7] << 8) | (raw[8] << 16) | (static_cast<uint32_t>(raw[9]) << 24);
  return true;
}

uint64_t StoredLength(const Header& h) {
  uint64_t l = h.bodyLength;
  return (h.flags & 1) ? 4 * ((l + 2) / 3) : l;
}

uint32_t Crc32(const uint8_t* bytes, uint32_t length) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), bytes, length));
}

}  // namespace

uint32_t QSV_Trailer_FindMagic(const uint8_t* bytes, uint32_t length, uint32_t* position) {
  if (bytes == nullptr || length == 0) return 0;
  for (uint32_t i = 0; i < length; ++i) {
    if (bytes[i] != kMagic[0]) continue;
    uint32_t left = length - i;
    uint32_t n = left < 4 ? left : 4;
    if (std::memcmp(bytes + i, kMagic, n) != 0) continue;
    if (n == 4 || i + n == length) {
      if (position != nullptr) *position = i;
      return n;
    }
  }
  return 0;
}

namespace {

// The trailer check up to the CRC: 0 means only the CRC-32 of the stored
// body is left to compare with h->crc; 2 and negatives as QSV_Trailer_Check.
int32_t CheckShape(const uint8_t* bytes, uint32_t available, Header* h, uint64_t* stored,
                   uint32_t* total) {
  if (bytes == nullptr || available < kQsvTrailerOverhead) return QSV_E_BAD_ARGUMENT;
  if (std::memcmp(bytes, kMagic, 4) != 0 || !DecodeHeader(bytes + 4, h) || h->bodyLength == 0)
    return QSV_E_SIGNATURE;
  *stored = StoredLength(*h);
  uint64_t whole = *stored + kQsvTrailerOverhead;
  if (total != nullptr) *total = static_cast<uint32_t>(whole);
  if (whole > available) return 2;
  if (bytes[20 + *stored] != '%' || bytes[21 + *stored] != '%') return QSV_E_SIGNATURE;
  return QSV_OK;
}

}  // namespace

int32_t QSV_Trailer_Check(const uint8_t* bytes, uint32_t available, uint32_t* total) {
  Header h;
  uint64_t stored = 0;
  const int32_t rc = CheckShape(bytes, available, &h, &stored, total);
  if (rc != QSV_OK) return rc;
  return Crc32(bytes + 20, static_cast<uint32_t>(stored)) == h.crc ? QSV_OK : QSV_E_SIGNATURE;
}

int32_t QSV_DecodeTrailer(const uint8_t* trailer, uint32_t length, QSV_Buffer* body) {
  if (!QSV_IsInitialized()) return QSV_E_NOT_INITIALIZED;
  if (trailer == nullptr || body == nullptr || length < 23 ||
      std::memcmp(trailer, kMagic, 4) != 0 || trailer[length - 2] != '%' ||
      trailer[length - 1] != '%')
    return QSV_E_BAD_ARGUMENT;
  Header h;
  if (!DecodeHeader(trailer + 4, &h)) return QSV_E_MALFORMED;
  uint64_t stored = StoredLength(h);
  if (stored + kQsvTrailerOverhead != length) return QSV_E_MALFORMED;
  const uint8_t* s = trailer + 20;
  if (Crc32(s, static_cast<uint32_t>(stored)) != h.crc) return QSV_E_MALFORMED;
  if (!(h.flags & 1)) return QSV_Buffer_Copy(s, h.bodyLength, body);

  auto* text = static_cast<char*>(QSV_Platform_Alloc(stored + 1));
  if (text == nullptr) return QSV_E_NO_MEMORY;
  std::memcpy(text, s, stored);
  text[stored] = 0;
  int32_t code = QSV_OK;
  uint8_t* decoded = nullptr;
  uint32_t bound = QSV_Base64_DecodedSizeBound(text);
  if (bound > static_cast<uint64_t>(h.bodyLength) + 3) code = QSV_E_MALFORMED;
  if (code == QSV_OK) {
    decoded = static_cast<uint8_t*>(QSV_Platform_Alloc(bound));
    if (decoded == nullptr) code = QSV_E_NO_MEMORY;
  }
  if (code == QSV_OK && QSV_Base64_Decode(text, decoded) != h.bodyLength) code = QSV_E_MALFORMED;
  if (code == QSV_OK) code = QSV_Buffer_Copy(decoded, h.bodyLength, body);
  QSV_Platform_Free(decoded);
  QSV_Platform_Free(text);
  return code;
}

namespace {

// The scan's working state. The window holds the content from the candidate
// trailer's first byte on; candidates are examined by offset inside it, so
// rejecting one costs neither a copy nor a CRC over its whole body: the
// window keeps a CRC-32 checkpoint every kCrcStep bytes, from which the CRC
// of any range follows in a few steps (zlib's crc32_combine). Every content byte is copied into
// the window, searched and hashed at most once (compaction moves a byte only
// when as many bytes before it are dropped), so the scan stays linear however
// many overlapping fake trailers the content holds.
class Scanner {
 public:
  Scanner(QSV_Hasher* hasher, uint8_t* signedDigest) : hasher_(hasher), signed_(signedDigest) {}
  ~Scanner() {
    QSV_Platform_Free(window_);
    QSV_Platform_Free(checkpoints_);
    QSV_Buffer_Free(&trailer_);
  }

  [[nodiscard]] int32_t Block(const uint8_t* block, uint32_t length, uint64_t blockOffset);
  [[nodiscard]] int32_t End();

  bool found() const { return found_; }
  QSV_Buffer TakeTrailer() {
    QSV_Buffer t = trailer_;
    trailer_ = QSV_Buffer{};
    return t;
  }
  uint64_t trailerOffset() const { return trailerOffset_; }

 private:
  static constexpr uint32_t kCrcStep = 64;

  [[nodiscard]] int32_t Feed(uint32_t from, uint32_t to) {
    if (hasher_ == nullptr || to == from) return QSV_OK;
    return hasher_->ops->updateDigest(hasher_, window_ + from, to - from);
  }
  uint32_t used() const { return end_ - start_; }
  [[nodiscard]] int32_t Reserve(uint32_t more);
  void Rebase();
  void Extend(uint32_t last);
  [[nodiscard]] int32_t Append(const uint8_t* bytes, uint32_t n);
  uint32_t CrcBefore(uint32_t at) const;
  [[nodiscard]] int32_t Check(uint32_t at, uint32_t* total) const;
  [[nodiscard]] int32_t Accept(uint32_t at, uint32_t length);
  [[nodiscard]] int32_t MoveTo(uint32_t from);
  [[nodiscard]] int32_t Examine();

  QSV_Hasher* hasher_;
  uint8_t* signed_;
  uint8_t* window_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t* checkpoints_ = nullptr;  // CRC of window_[0, k * kCrcStep)
  uint32_t crc_ = 0;                 // CRC of window_[0, end_)
  uint32_t start_ = 0;               // the candidate's first byte
  uint32_t end_ = 0;
  uint64_t windowOffset_ = 0;  // content offset of window_[0]
  bool collecting_ = false;
  uint64_t need_ = kQsvTrailerOverhead;
  bool found_ = false;
  QSV_Buffer trailer_;
  uint64_t trailerOffset_ = 0;
};

// Room for `more` bytes after end_: drops the bytes before the candidate
// when they are at least as many as those kept, else grows with the data
// actually collected (never straight to an announced size).
int32_t Scanner::Reserve(uint32_t more) {
  const uint64_t wanted = static_cast<uint64_t>(end_) + more;
  if (wanted <= capacity_) return QSV_OK;
  const uint64_t live = static_cast<uint64_t>(used()) + more;
  if (live <= capacity_ && start_ >= used()) {
    std::memmove(window_, window_ + start_, used());
    Rebase();
    return QSV_OK;
  }
  uint64_t grown = capacity_ < 64 ? 64 : static_cast<uint64_t>(capacity_) * 2;
  // Twice what the candidate needs at most: without room to spare, every
  // candidate after a rejected one would copy the window again.
  if (grown > 2 * need_) grown = 2 * need_;
  if (grown < live) grown = live;
  if (grown > 0xFFFFFFFFu) return QSV_E_NO_MEMORY;
  auto* bigger = static_cast<uint8_t*>(QSV_Platform_Alloc(static_cast<size_t>(grown)));
  auto* marks = static_cast<uint32_t*>(
      QSV_Platform_Alloc(sizeof(uint32_t) * static_cast<size_t>(grown / kCrcStep + 1)));
  if (bigger == nullptr || marks == nullptr) {
    QSV_Platform_Free(bigger);
    QSV_Platform_Free(marks);
    return QSV_E_NO_MEMORY;
  }
  if (used() != 0) std::memcpy(bigger, window_ + start_, used());
  QSV_Platform_Free(window_);
  QSV_Platform_Free(checkpoints_);
  window_ = bigger;
  checkpoints_ = marks;
  capacity_ = static_cast<uint32_t>(grown);
  Rebase();
  return QSV_OK;
}

// The candidate now starts at window_[0]: offsets and checkpoints follow.
void Scanner::Rebase() {
  const uint32_t kept = used();
  windowOffset_ += start_;
  start_ = 0;
  end_ = 0;
  crc_ = 0;
  checkpoints_[0] = crc_;
  Extend(kept);  // the kept bytes, now at the front
}

// Takes window_[end_, last) into the window and its checkpoints.
void Scanner::Extend(uint32_t last) {
  while (end_ < last) {
    const uint32_t step = kCrcStep - end_ % kCrcStep;
    const uint32_t n = last - end_ < step ? last - end_ : step;
    crc_ = static_cast<uint32_t>(crc32(crc_, window_ + end_, n));
    end_ += n;
    if (end_ % kCrcStep == 0) checkpoints_[end_ / kCrcStep] = crc_;
  }
}

int32_t Scanner::Append(const uint8_t* bytes, uint32_t n) {
  int32_t code = Reserve(n);
  if (code != QSV_OK) return code;
  std::memcpy(window_ + end_, bytes, n);
  Extend(end_ + n);
  return QSV_OK;
}

// CRC of window_[0, at).
uint32_t Scanner::CrcBefore(uint32_t at) const {
  const uint32_t mark = at / kCrcStep;
  return static_cast<uint32_t>(
      crc32(checkpoints_[mark], window_ + mark * kCrcStep, at - mark * kCrcStep));
}

// The trailer check at window_[at]; the CRC of the stored body comes from the
// checkpoints: crc(A B) = crc(A) shifted over |B| bytes, xor crc(B).
int32_t Scanner::Check(uint32_t at, uint32_t* total) const {
  Header h;
  uint64_t stored = 0;
  const int32_t rc = CheckShape(window_ + at, end_ - at, &h, &stored, total);
  if (rc != QSV_OK) return rc;
  const uint32_t from = at + 20, to = from + static_cast<uint32_t>(stored);
  const uint32_t before = CrcBefore(from);
  const uint32_t body =
      CrcBefore(to) ^ static_cast<uint32_t>(crc32_combine(before, 0, static_cast<z_off_t>(stored)));
  return body == h.crc ? QSV_OK : QSV_E_SIGNATURE;
}

// Records the valid trailer at window_[at]; every byte before it has been
// hashed already, so the running digest is the signed part's.
int32_t Scanner::Accept(uint32_t at, uint32_t length) {
  int32_t code = QSV_OK;
  if (hasher_ != nullptr && signed_ != nullptr) {
    QSV_Buffer snapshot;
    code = QSV_DigestSnapshot(hasher_, &snapshot);
    if (code == QSV_OK) {
      std::memcpy(signed_, snapshot.data, snapshot.length);
      QSV_Buffer_Free(&snapshot);
    }
  }
  if (code != QSV_OK) return code;
  QSV_Buffer copy;
  code = QSV_Buffer_Copy(window_ + at, length, &copy);
  if (code != QSV_OK) return code;
  QSV_Buffer_Free(&trailer_);
  trailer_ = copy;
  trailerOffset_ = windowOffset_ + at;
  found_ = true;
  // The trailer bytes become content for whatever comes after.
  return Feed(at, at + length);
}

// Bytes from `from` on (all before it are hashed) hold no trailer up to the
// next magic: hash them and make that magic the candidate, or drop them all.
int32_t Scanner::MoveTo(uint32_t from) {
  uint32_t at = 0;
  if (from < end_ && QSV_Trailer_FindMagic(window_ + from, end_ - from, &at) != 0) {
    int32_t code = Feed(from, from + at);
    if (code != QSV_OK) return code;
    start_ = from + at;
    need_ = kQsvTrailerOverhead;
    return QSV_OK;
  }
  int32_t code = Feed(from, end_);
  collecting_ = false;
  start_ = end_;
  return code;
}

// The candidate holds at least need_ bytes: decide what it is.
int32_t Scanner::Examine() {
  uint32_t total = 0;
  const int32_t rc = Check(start_, &total);
  if (rc == 2) {
    need_ = total;
    return QSV_OK;
  }
  if (rc == QSV_OK) {
    int32_t code = Accept(start_, total);
    if (code != QSV_OK) return code;
    return MoveTo(start_ + total);
  }
  // Not a trailer: its first byte is content; look again from the second.
  int32_t code = Feed(start_, start_ + 1);
  if (code != QSV_OK) return code;
  return MoveTo(start_ + 1);
}

int32_t Scanner::Block(const uint8_t* block, uint32_t length, uint64_t blockOffset) {
  uint32_t pos = 0;
  for (;;) {
    if (!collecting_) {
      uint32_t at = 0;
      if (pos >= length || QSV_Trailer_FindMagic(block + pos, length - pos, &at) == 0) {
        if (pos < length && hasher_ != nullptr) {
          int32_t code = hasher_->ops->updateDigest(hasher_, block + pos, length - pos);
          if (code != QSV_OK) return code;
        }
        return QSV_OK;
      }
      if (at != 0 && hasher_ != nullptr) {
        int32_t code = hasher_->ops->updateDigest(hasher_, block + pos, at);
        if (code != QSV_OK) return code;
      }
      pos += at;
      // The window restarts empty at this byte.
      start_ = end_ = 0;
      crc_ = 0;
      if (checkpoints_ != nullptr) checkpoints_[0] = crc_;
      windowOffset_ = blockOffset + pos;
      collecting_ = true;
      need_ = kQsvTrailerOverhead;
    }
    if (used() < need_) {
      if (pos == length) return QSV_OK;
      const uint64_t want = need_ - used();
      const uint32_t n = want < length - pos ? static_cast<uint32_t>(want) : length - pos;
      int32_t code = Append(block + pos, n);
      if (code != QSV_OK) return code;
      pos += n;
      if (used() < need_) return QSV_OK;
    }
    int32_t code = Examine();
    if (code != QSV_OK) return code;
  }
}

// End of data: a candidate that announced more than was left is searched at
// every position for complete trailers; the rest is content.
int32_t Scanner::End() {
  if (!collecting_) return QSV_OK;
  uint32_t hashed = start_;
  if (used() >= kQsvTrailerOverhead) {
    for (uint32_t i = start_; i + kQsvTrailerOverhead < end_;) {
      uint32_t total = 0;
      if (Check(i, &total) != QSV_OK) {
        ++i;
        continue;
      }
      int32_t code = Feed(hashed, i);
      if (code != QSV_OK) return code;
      code = Accept(i, total);
      if (code != QSV_OK) return code;
      i += total;
      hashed = i;
    }
  }
  collecting_ = false;
  return Feed(hashed, end_);
}

}  // namespace

int32_t QSV_Trailer_Scan(QSV_ReadFn read, void* context, uint32_t blockSize, bool wantTrailer,
                         QSV_TrailerScan* result, QSV_Hasher* hasher, uint8_t* signedDigest,
                         uint8_t* wholeDigest) {
  if (read == nullptr || context == nullptr || blockSize == 0 || result == nullptr)
    return QSV_E_BAD_ARGUMENT;
  bool anyDigest = signedDigest != nullptr || wholeDigest != nullptr;
  if (hasher != nullptr ? !anyDigest : (anyDigest || !wantTrailer)) return QSV_E_BAD_ARGUMENT;

  auto* block = static_cast<uint8_t*>(QSV_Platform_Alloc(blockSize));
  if (block == nullptr) return QSV_E_NO_MEMORY;
  uint8_t* signedScratch = nullptr;
  if (hasher != nullptr) {
    signedScratch = static_cast<uint8_t*>(QSV_Platform_Alloc(hasher->ops->digestSize(hasher)));
    if (signedScratch == nullptr) {
      QSV_Platform_Free(block);
      return QSV_E_NO_MEMORY;
    }
  }
  int32_t code = QSV_OK;
  uint64_t offset = 0;
  {
    Scanner scanner(hasher, signedScratch);
    for (;;) {
      uint32_t count = 0;
      if (read(context, offset, block, blockSize, &count) != 0 || count > blockSize) {
        code = QSV_E_READ_CALLBACK;
        break;
      }
      if (count == 0) {
        code = scanner.End();
        break;
      }
      code = scanner.Block(block, count, offset);
      if (code != QSV_OK) break;
      offset += count;
    }
    if (code == QSV_OK && wholeDigest != nullptr)
      code = hasher->ops->finishDigest(hasher, wholeDigest);
    if (code == QSV_OK) {
      result->total = offset;
      if (scanner.found()) {
        if (signedDigest != nullptr)
          std::memcpy(signedDigest, signedScratch, hasher->ops->digestSize(hasher));
        result->trailer = scanner.TakeTrailer();
        result->trailerOffset = scanner.trailerOffset();
        code = 0;
      } else {
        code = 1;
      }
    }
  }
  QSV_Platform_Free(signedScratch);
  QSV_Platform_Free(block);
  return code;
}

int32_t QSV_FindTrailerInBuffer(const uint8_t* buffer, uint64_t size, const uint8_t** trailer,
                                uint32_t* length) {
  if (!QSV_IsInitialized()) return QSV_E_NOT_INITIALIZED;
  if (buffer == nullptr || size == 0 || trailer == nullptr || length == nullptr)
    return QSV_E_BAD_ARGUMENT;
  QSV_PeReadFilter* filter = nullptr;
  QSV_ReadFn read = nullptr;
  int32_t code = QSV_PeReadFilter_CreateBuffer(buffer, size, &filter, &read, nullptr);
  if (code != QSV_OK) return code;
  uint32_t block = size < kStreamBlock ? static_cast<uint32_t>(size) : kStreamBlock;
  QSV_TrailerScan scan;
  code = QSV_Trailer_Scan(read, filter, block, true, &scan, nullptr, nullptr, nullptr);
  QSV_PeReadFilter_Free(filter);
  if (code == 0) {
    if (scan.trailerOffset > size || scan.trailer.length > size - scan.trailerOffset) {
      code = QSV_E_NOT_FOUND;
    } else {
      *trailer = buffer + scan.trailerOffset;
      *length = scan.trailer.length;
    }
  }
  QSV_Buffer_Free(&scan.trailer);
  return code;
}

int32_t QSV_FindTrailerInStream(QSV_ReadFn read, void* context, QSV_Buffer* trailer,
                                uint64_t* offset) {
  if (!QSV_IsInitialized()) return QSV_E_NOT_INITIALIZED;
  if (read == nullptr || context == nullptr || trailer == nullptr || offset == nullptr)
    return QSV_E_BAD_ARGUMENT;
  QSV_TrailerScan scan;
  int32_t code =
      QSV_Trailer_Scan(read, context, kStreamBlock, true, &scan, nullptr, nullptr, nullptr);
  if (code == 0) {
    *trailer = scan.trailer;
    *offset = scan.trailerOffset;
  }
  return code;
}

int32_t QSV_HashContent(QSV_ReadFn read, void* context, uintptr_t nonZero, uint32_t algorithm,
                        uint8_t* digest, uint32_t digestLength) {
  if (!QSV_IsInitialized()) return QSV_E_NOT_INITIALIZED;
  if (read == nullptr || context == nullptr || nonZero == 0 || digest == nullptr ||
      QSV_GetDigestSize(algorithm) == 0 || digestLength != QSV_GetDigestSize(algorithm))
    return QSV_E_BAD_ARGUMENT;
  QSV_PeReadFilter* filter = nullptr;
  QSV_ReadFn filtered = nullptr;
  int32_t code = QSV_PeReadFilter_CreateCallback(read, context, &filter, &filtered, nullptr);
  if (code != QSV_OK) return code;
  QSV_Hasher* hasher = nullptr;
  code = QSV_Internal_NewPlainHasher(algorithm, &hasher);
  if (code == QSV_OK) {
    QSV_TrailerScan scan;
    code = QSV_Trailer_Scan(filtered, filter, kStreamBlock, false, &scan, hasher, nullptr, digest);
    QSV_Buffer_Free(&scan.trailer);
    if (code == 1) code = QSV_OK;
  }
  QSV_Hasher_Free(hasher);
  QSV_PeReadFilter_Free(filter);
  return code;
}
