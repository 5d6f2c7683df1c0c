#include "crypto_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hux/crypto/sqlite/codec_crypto.h"
#include "hux/crypto/sqlite/sqlite3_exception.h"
#include "page_util.h"

namespace hux {
namespace crypto {
namespace sqlite {
namespace {

constexpr sqlite3_int64 kWalHeaderSize = 32;
constexpr sqlite3_int64 kWalFrameHeaderSize = 24;
constexpr int kFileTypeMask = 0x0FFF00;
// Appended WAL frames are held back up to this many bytes (or one frame of
// a larger page) and written with one call: SQLite writes every frame as
// two small writes (header, page). SQLite's unix VFS takes at most
// 128 KiB - 1 bytes in one write (it masks the length to 17 bits), so no
// call may be larger; a frame is at most 65560 bytes.
constexpr std::size_t kWalBatchBound = 64 * 1024;
constexpr std::size_t kMaxBaseWrite = 64 * 1024;

struct CryptoFile;

// Where the codec of a connection's database is reached by its files: the
// main file owns the slot, its journal and WAL share it.
struct CodecSlot {
  std::mutex mutex;
  std::shared_ptr<CryptoCodec> codec;

  // The last page read from the WAL, plain and as stored. A checkpoint writes
  // that page to the database file next; under the same key and page IV its
  // encrypted image is the one already in the WAL. Guarded by the codec's
  // mutex.
  uint32_t lastWalPage = 0;
  uint64_t lastWalKeyGeneration = 0;
  Buffer lastWalPlain;
  Buffer lastWalCipher;

  // Set when the key provably does not fit the database (RefuseKey):
  // every page access then fails before SQLite could recover a WAL or roll
  // back a journal with pages it cannot read, and drop them.
  std::atomic<bool> keyRefused{false};

  // The connection's open WAL, so that the main file's shared-memory lock
  // calls can put its held-back frames in the file before the write lock
  // is released. Guarded by walMutex, which also guards the WAL's batch;
  // taken after the codec's mutex, never before it.
  std::mutex walMutex;
  CryptoFile* wal = nullptr;

  std::shared_ptr<CryptoCodec> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return codec;
  }
};

enum class Kind { kPlain, kMainDb, kJournal, kWal };

struct FileState {
  Kind kind = Kind::kPlain;
  std::shared_ptr<CodecSlot> slot;
  const char* registryKey = nullptr;
  // WAL: the frame header this connection wrote last; SQLite writes a
  // frame's page right after its header, under the WAL write lock. Reads take
  // the number from disk: a wrong page number changes only the IV, which
  // garbles the first block without failing the padding check.
  sqlite3_int64 lastHeaderFrame = -1;
  uint32_t lastHeaderPage = 0;
  // Journal: a record is written as its page number (4 bytes), its page,
  // then its checksum (4 bytes). lastNumberOffset is where the page number of
  // the record under way was written (-1: none); lastPageEnd where its page
  // ended, so that the checksum is not taken for the next page number.
  sqlite3_int64 lastNumberOffset = -1;
  uint32_t lastNumber = 0;
  sqlite3_int64 lastPageEnd = -1;
  // WAL: room for one frame, header and page.
  Buffer frame;
  // WAL: frames appended by this connection and not yet written, the bytes
  // of [batchStart, batchStart + batchSize). Header and page of a frame
  // arrive in two writes; a commit frame is written out as soon as its page
  // is in, so that a commit is in the file when SQLite counts it written.
  // Guarded by the slot's walMutex.
  std::unique_ptr<uint8_t[]> batch;
  std::size_t batchCapacity = 0;
  std::size_t batchSize = 0;
  sqlite3_int64 batchStart = 0;
  bool batchHasCommit = false;
  // End of the furthest frame this connection wrote since it last wrote
  // the WAL header. Only a frame header past it starts a new frame; one
  // before it rewrites a frame (checksums of a commit) and goes straight to
  // the file, since no page follows it.
  sqlite3_int64 walHighWater = 0;
  // A batch that could not be written is gone: from lostFrom on, the WAL
  // lacks frames SQLite believes written. Until SQLite stops counting them
  // (it ends the write transaction, or writes a frame at or before
  // lostFrom, or a new WAL header), frame writes and reads past lostFrom
  // fail with lostError, so that no commit can build on them.
  int lostError = SQLITE_OK;
  sqlite3_int64 lostFrom = 0;
};

// What SQLite allocates for a file of this VFS (szOsFile): this header, then
// the base VFS's file.
struct CryptoFile {
  sqlite3_file base;
  sqlite3_file* real;
  FileState* state;
};
constexpr std::size_t kCryptoFileSize = (sizeof(CryptoFile) + 7) & ~static_cast<std::size_t>(7);

// Main database files by the name pointer SQLite opened them with. The pager
// keeps the database, journal and WAL names in one allocation, and
// sqlite3_filename_database() maps a journal or WAL name back to exactly
// that pointer, which ties each journal and WAL to its own connection.
std::mutex g_filesMutex;
std::map<const char*, std::weak_ptr<CodecSlot>> g_mainFiles;

thread_local int g_mainDbAdmissions = 0;

sqlite3_vfs* BaseOf(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
CryptoFile* Cf(sqlite3_file* f) { return reinterpret_cast<CryptoFile*>(f); }

uint32_t Get32BigEndian(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

[[nodiscard]] int RealRead(CryptoFile* f, void* buf, int amount, sqlite3_int64 offset) {
  return f->real->pMethods->xRead(f->real, buf, amount, offset);
}

[[nodiscard]] int RealWrite(CryptoFile* f, const void* buf, int amount, sqlite3_int64 offset) {
  return f->real->pMethods->xWrite(f->real, buf, amount, offset);
}

bool ReadOk(int rc) { return rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ; }

// Page number stored big-endian in the 4 bytes at offset (journal record and
// WAL frame headers); 0 when they cannot be read.
uint32_t ReadPageNumber(CryptoFile* f, sqlite3_int64 offset) {
  uint8_t b[4] = {0, 0, 0, 0};
  if (offset < 0 || RealRead(f, b, 4, offset) != SQLITE_OK) return 0;
  return Get32BigEndian(b);
}

// Decrypts one page image in place. strict: a page that does not decrypt is
// an error; otherwise it is left as read, so that SQLite's own frame and
// record checksums reject it (torn or stale WAL frames, journal tails).
[[nodiscard]] int DecryptInPlace(CryptoCodec& codec, uint8_t* page, uint32_t pageNumber,
                                 bool strict) {
  if (CryptoCodecCallback(&codec, page, pageNumber, kCodecDecrypt) != nullptr) return SQLITE_OK;
  return strict ? codec.LastError() : SQLITE_OK;
}

// Encrypts one plain page and writes it at offset.
[[nodiscard]] int EncryptAndWrite(CryptoFile* f, CryptoCodec& codec, const uint8_t* page,
                                  uint32_t pageNumber, int operation, sqlite3_int64 offset) {
  void* out = CryptoCodecCallback(&codec, const_cast<uint8_t*>(page), pageNumber, operation);
  if (out == nullptr) return codec.LastError();
  return RealWrite(f, out, static_cast<int>(codec.PageSize()), offset);
}

// Writes part of a page region: reads and decrypts the region's current
// image (zeros past the end of the file), patches it and writes it whole.
[[nodiscard]] int PatchRegion(CryptoFile* f, CryptoCodec& codec, sqlite3_int64 regionStart,
                              uint32_t pageNumber, const uint8_t* data, sqlite3_int64 from,
                              sqlite3_int64 to, bool strict) {
  const uint32_t ps = codec.PageSize();
  Buffer page(ps, 0);
  int rc = RealRead(f, page.data(), static_cast<int>(ps), regionStart);
  if (!ReadOk(rc)) return rc;
  if (!IsZero(page.data(), ps)) {
    rc = DecryptInPlace(codec, page.data(), pageNumber, true);
    if (rc != SQLITE_OK) {
      if (strict) return rc;
      std::fill(page.begin(), page.end(), 0);
    }
  }
  std::memcpy(page.data() + (from - regionStart), data, static_cast<std::size_t>(to - from));
  return EncryptAndWrite(f, codec, page.data(), pageNumber, kCodecEncryptWrite, regionStart);
}

// ---- main database file: page k at k * pageSize ----

[[nodiscard]] int ReadMain(CryptoFile* f, CryptoCodec& codec, uint8_t* buf, int amount,
                           sqlite3_int64 offset) {
  const sqlite3_int64 ps = codec.PageSize();
  if (offset % ps == 0 && amount % ps == 0) {
    const int rc = RealRead(f, buf, amount, offset);
    if (!ReadOk(rc)) return rc;
    for (sqlite3_int64 at = 0; at < amount; at += ps) {
      const int drc =
          DecryptInPlace(codec, buf + at, static_cast<uint32_t>((offset + at) / ps + 1), true);
      if (drc != SQLITE_OK) return drc;
    }
    return rc;
  }
  // Part of a page (the pager's header reads): decrypt whole pages, copy out.
  Buffer page(static_cast<std::size_t>(ps), 0);
  int result = SQLITE_OK;
  const sqlite3_int64 end = offset + amount;
  for (sqlite3_int64 start = offset - offset % ps; start < end; start += ps) {
    std::fill(page.begin(), page.end(), 0);
    const int rc = RealRead(f, page.data(), static_cast<int>(ps), start);
    if (!ReadOk(rc)) return rc;
    if (rc == SQLITE_IOERR_SHORT_READ) result = rc;
    const int drc = DecryptInPlace(codec, page.data(), static_cast<uint32_t>(start / ps + 1), true);
    if (drc != SQLITE_OK) return drc;
    const sqlite3_int64 from = std::max(start, offset);
    const sqlite3_int64 to = std::min(start + ps, end);
    std::memcpy(buf + (from - offset), page.data() + (from - start),
                static_cast<std::size_t>(to - from));
  }
  return result;
}

[[nodiscard]] int WriteMain(CryptoFile* f, CryptoCodec& codec, const uint8_t* buf, int amount,
                            sqlite3_int64 offset) {
  const sqlite3_int64 ps = codec.PageSize();
  const sqlite3_int64 end = offset + amount;
  for (sqlite3_int64 start = offset - offset % ps; start < end; start += ps) {
    const uint32_t pageNumber = static_cast<uint32_t>(start / ps + 1);
    const sqlite3_int64 from = std::max(start, offset);
    const sqlite3_int64 to = std::min(start + ps, end);
    int rc;
    if (from == start && to == start + ps) {
      const uint8_t* page = buf + (start - offset);
      CodecSlot& slot = *f->state->slot;
      if (slot.lastWalPage == pageNumber && pageNumber != 0 && !codec.KeysDiffer() &&
          slot.lastWalKeyGeneration == codec.KeyGeneration() &&
          slot.lastWalPlain.size() == static_cast<std::size_t>(ps) &&
          std::memcmp(slot.lastWalPlain.data(), page, ps - codec.ReserveSize()) == 0) {
        rc = RealWrite(f, slot.lastWalCipher.data(), static_cast<int>(ps), start);
      } else {
        rc = EncryptAndWrite(f, codec, page, pageNumber, kCodecEncryptWrite, start);
      }
      slot.lastWalPage = 0;
    } else {
      rc = PatchRegion(f, codec, start, pageNumber, buf + (from - offset), from, to, true);
    }
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// ---- rollback journal: records of page number, page, checksum ----

[[nodiscard]] int ReadJournal(CryptoFile* f, CryptoCodec& codec, uint8_t* buf, int amount,
                              sqlite3_int64 offset) {
  const int rc = RealRead(f, buf, amount, offset);
  if (rc != SQLITE_OK || amount != static_cast<int>(codec.PageSize()) || offset < 4) return rc;
  return DecryptInPlace(codec, buf, ReadPageNumber(f, offset - 4), false);
}

[[nodiscard]] int WriteJournal(CryptoFile* f, CryptoCodec& codec, const uint8_t* buf, int amount,
                               sqlite3_int64 offset) {
  FileState& state = *f->state;
  // Only a page-sized write right after a record's page number is a page:
  // headers are padded to the sector size and may come in page-sized pieces.
  const bool isPage = amount == static_cast<int>(codec.PageSize()) && offset >= 4 &&
                      state.lastNumberOffset == offset - 4;
  const bool isNumber = amount == 4 && offset != state.lastPageEnd;
  const uint32_t pageNumber = state.lastNumber;
  state.lastNumberOffset = isNumber ? offset : -1;
  if (isNumber) state.lastNumber = Get32BigEndian(buf);
  state.lastPageEnd = isPage ? offset + amount : -1;
  if (!isPage) return RealWrite(f, buf, amount, offset);
  return EncryptAndWrite(f, codec, buf, pageNumber, kCodecEncryptJournal, offset);
}

// ---- WAL: 32-byte header, then frames of a 24-byte header and a page ----

struct WalRegion {
  sqlite3_int64 frame;
  sqlite3_int64 frameStart;
  sqlite3_int64 dataStart;
  sqlite3_int64 dataEnd;
};

WalRegion RegionAt(sqlite3_int64 offset, sqlite3_int64 ps) {
  const sqlite3_int64 frameSize = ps + kWalFrameHeaderSize;
  WalRegion r;
  r.frame = (offset - kWalHeaderSize) / frameSize;
  r.frameStart = kWalHeaderSize + r.frame * frameSize;
  r.dataStart = r.frameStart + kWalFrameHeaderSize;
  r.dataEnd = r.dataStart + ps;
  return r;
}

// Decrypts the page of one frame read for use, whose header is not in the
// buffer. Remembers it for a checkpoint that writes it to the database next.
// The frame is read whole, header included, in one call.
[[nodiscard]] int ReadWalPage(CryptoFile* f, CryptoCodec& codec, uint8_t* page,
                              const WalRegion& r) {
  const uint32_t ps = codec.PageSize();
  Buffer& frame = f->state->frame;
  frame.resize(ps + kWalFrameHeaderSize);
  const int result = RealRead(f, frame.data(), static_cast<int>(frame.size()), r.frameStart);
  if (!ReadOk(result)) return result;
  const uint32_t pageNumber = Get32BigEndian(frame.data());
  std::memcpy(page, frame.data() + kWalFrameHeaderSize, ps);
  CodecSlot& slot = *f->state->slot;
  slot.lastWalPage = 0;
  slot.lastWalCipher.assign(page, page + codec.PageSize());
  const int rc = DecryptInPlace(codec, page, pageNumber, true);
  if (rc != SQLITE_OK) return rc;
  slot.lastWalPlain.assign(page, page + codec.PageSize());
  slot.lastWalPage = pageNumber;
  slot.lastWalKeyGeneration = codec.KeyGeneration();
  return result;
}

[[nodiscard]] int ReadWal(CryptoFile* f, CryptoCodec& codec, uint8_t* buf, int amount,
                          sqlite3_int64 offset) {
  const sqlite3_int64 ps = codec.PageSize();
  if (amount == ps && offset >= kWalHeaderSize) {
    // A page read for use: it comes from a committed frame and must decrypt.
    const WalRegion r = RegionAt(offset, ps);
    if (r.dataStart == offset) return ReadWalPage(f, codec, buf, r);
  }
  const int result = RealRead(f, buf, amount, offset);
  if (!ReadOk(result)) return result;
  const sqlite3_int64 end = offset + amount;
  // Whole frames (recovery) may include torn or stale frames: what does not
  // decrypt stays as read and fails SQLite's frame checksum.
  sqlite3_int64 pos = std::max<sqlite3_int64>(offset, kWalHeaderSize);
  while (pos < end) {
    const WalRegion r = RegionAt(pos, ps);
    if (pos < r.dataStart) {
      pos = r.dataStart;
      continue;
    }
    uint32_t pageNumber;
    if (r.frameStart >= offset) {
      pageNumber = Get32BigEndian(buf + (r.frameStart - offset));
    } else {
      pageNumber = ReadPageNumber(f, r.frameStart);
    }
    const sqlite3_int64 from = pos;
    const sqlite3_int64 to = std::min(r.dataEnd, end);
    if (from == r.dataStart && to == r.dataEnd) {
      static_cast<void>(DecryptInPlace(codec, buf + (from - offset), pageNumber, false));
    } else {
      Buffer page(static_cast<std::size_t>(ps), 0);
      const int rc = RealRead(f, page.data(), static_cast<int>(ps), r.dataStart);
      if (!ReadOk(rc)) return rc;
      static_cast<void>(DecryptInPlace(codec, page.data(), pageNumber, false));
      std::memcpy(buf + (from - offset), page.data() + (from - r.dataStart),
                  static_cast<std::size_t>(to - from));
    }
    pos = r.dataEnd;
  }
  return result;
}

// ---- WAL batch: appended frames held back and written in one call ----

// Writes the held-back frames. Frames that could not be written are dropped
// and their loss remembered (FileState::lostError). REQUIRES: walMutex.
[[nodiscard]] int FlushWalBatch(CryptoFile* f) {
  FileState& s = *f->state;
  if (s.batchSize == 0) return SQLITE_OK;
  int rc = SQLITE_OK;
  for (std::size_t done = 0; done < s.batchSize && rc == SQLITE_OK;) {
    const std::size_t n = std::min(kMaxBaseWrite, s.batchSize - done);
    rc = RealWrite(f, s.batch.get() + done, static_cast<int>(n),
                   s.batchStart + static_cast<sqlite3_int64>(done));
    done += n;
  }
  if (rc != SQLITE_OK) {
    s.lostFrom = s.lostError == SQLITE_OK ? s.batchStart : std::min(s.lostFrom, s.batchStart);
    s.lostError = rc;
  }
  s.batchSize = 0;
  s.batchHasCommit = false;
  return rc;
}

// Puts a WAL's held-back frames in the file before an operation that may
// depend on them; other files hold none back.
[[nodiscard]] int FlushBefore(sqlite3_file* file) {
  CryptoFile* f = Cf(file);
  if (f->state == nullptr || f->state->kind != Kind::kWal) return SQLITE_OK;
  std::lock_guard<std::mutex> lock(f->state->slot->walMutex);
  return FlushWalBatch(f);
}

// Called on the connection's shared-memory lock calls, the points where
// another connection may come to read or write the WAL. endsWrite: the WAL
// write lock is being released; whatever is still held back then belongs
// to a transaction that did not commit, and SQLite counts no frame past its
// last commit any more.
[[nodiscard]] int FlushConnectionWal(CodecSlot& slot, bool endsWrite) {
  std::lock_guard<std::mutex> lock(slot.walMutex);
  if (slot.wal == nullptr) return SQLITE_OK;
  const int rc = FlushWalBatch(slot.wal);
  if (!endsWrite) return rc;
  slot.wal->state->lostError = SQLITE_OK;
  return SQLITE_OK;
}

// Whether a write while frames are lost makes SQLite forget them: a new WAL
// header, or a frame started at or before the first lost one (SQLite
// writes new frames only right after the last frame it counts).
bool ForgetsLostFrames(const FileState& s, int amount, sqlite3_int64 offset, sqlite3_int64 ps) {
  if (offset < kWalHeaderSize) return true;
  return amount == kWalFrameHeaderSize && RegionAt(offset, ps).frameStart == offset &&
         offset <= s.lostFrom;
}

// Appends one frame header or the page that follows it to the batch; a
// page is encrypted on the way in. Returns false when the write is not
// such an append (the caller writes it through). REQUIRES: walMutex.
bool AppendToBatch(CryptoFile* f, CryptoCodec& codec, const uint8_t* buf, int amount,
                   sqlite3_int64 offset, int* rc) {
  FileState& s = *f->state;
  const sqlite3_int64 ps = codec.PageSize();
  if (offset < kWalHeaderSize) return false;
  const WalRegion r = RegionAt(offset, ps);
  const bool follows =
      s.batchSize > 0 && offset == s.batchStart + static_cast<sqlite3_int64>(s.batchSize);
  const bool header = offset == r.frameStart && amount == kWalFrameHeaderSize &&
                      offset >= s.walHighWater && (follows || s.batchSize == 0);
  const bool page =
      offset == r.dataStart && amount == ps && follows && s.lastHeaderFrame == r.frame;
  if (!header && !page) return false;

  const std::size_t frameSize = static_cast<std::size_t>(ps + kWalFrameHeaderSize);
  if (header && s.batchSize + frameSize > s.batchCapacity) {
    *rc = FlushWalBatch(f);
    if (*rc != SQLITE_OK) return true;
    if (frameSize > s.batchCapacity) {
      const std::size_t capacity = std::max(kWalBatchBound, frameSize);
      s.batch.reset(new (std::nothrow) uint8_t[capacity]);
      s.batchCapacity = s.batch ? capacity : 0;
      if (!s.batch) {
        *rc = SQLITE_NOMEM;
        return true;
      }
    }
  }
  if (s.batchSize == 0) s.batchStart = offset;
  uint8_t* to = s.batch.get() + s.batchSize;
  s.walHighWater = std::max(s.walHighWater, offset + amount);
  if (header) {
    std::memcpy(to, buf, kWalFrameHeaderSize);
    s.batchSize += kWalFrameHeaderSize;
    s.lastHeaderFrame = r.frame;
    s.lastHeaderPage = Get32BigEndian(buf);
    // Bytes 4-7: the database size after a commit, zero in other frames.
    if (Get32BigEndian(buf + 4) != 0) s.batchHasCommit = true;
    *rc = SQLITE_OK;
    return true;
  }
  const void* cipher =
      CryptoCodecCallback(&codec, const_cast<uint8_t*>(buf), s.lastHeaderPage, kCodecEncryptWrite);
  if (cipher == nullptr) {
    *rc = codec.LastError();
    return true;
  }
  std::memcpy(to, cipher, static_cast<std::size_t>(ps));
  s.batchSize += static_cast<std::size_t>(ps);
  // A commit is in the file before SQLite takes it as written.
  *rc = s.batchHasCommit ? FlushWalBatch(f) : SQLITE_OK;
  return true;
}

[[nodiscard]] int WriteWal(CryptoFile* f, CryptoCodec& codec, const uint8_t* buf, int amount,
                           sqlite3_int64 offset) {
  const sqlite3_int64 ps = codec.PageSize();
  FileState& s = *f->state;
  std::lock_guard<std::mutex> lock(s.slot->walMutex);
  if (s.lostError != SQLITE_OK) {
    if (!ForgetsLostFrames(s, amount, offset, ps)) return s.lostError;
    s.lostError = SQLITE_OK;
  }
  int appended = SQLITE_OK;
  if (AppendToBatch(f, codec, buf, amount, offset, &appended)) return appended;
  // Anything else (the WAL header, a frame rewritten in place, a page in
  // pieces) goes to the file behind the frames before it.
  const int flushed = FlushWalBatch(f);
  if (flushed != SQLITE_OK) return flushed;

  const sqlite3_int64 end = offset + amount;
  if (offset < kWalHeaderSize) s.walHighWater = 0;
  s.walHighWater = std::max(s.walHighWater, end);
  sqlite3_int64 pos = offset;
  while (pos < end) {
    if (pos < kWalHeaderSize) {
      const sqlite3_int64 to = std::min(end, kWalHeaderSize);
      const int rc = RealWrite(f, buf + (pos - offset), static_cast<int>(to - pos), pos);
      if (rc != SQLITE_OK) return rc;
      pos = to;
      continue;
    }
    const WalRegion r = RegionAt(pos, ps);
    if (pos < r.dataStart) {
      const sqlite3_int64 to = std::min(end, r.dataStart);
      if (pos == r.frameStart && to - pos >= 4) {
        f->state->lastHeaderFrame = r.frame;
        f->state->lastHeaderPage = Get32BigEndian(buf + (pos - offset));
      }
      const int rc = RealWrite(f, buf + (pos - offset), static_cast<int>(to - pos), pos);
      if (rc != SQLITE_OK) return rc;
      pos = to;
      continue;
    }
    // The frame header precedes its page, in this write or an earlier one.
    const uint32_t pageNumber =
        r.frameStart >= offset                 ? Get32BigEndian(buf + (r.frameStart - offset))
        : f->state->lastHeaderFrame == r.frame ? f->state->lastHeaderPage
                                               : ReadPageNumber(f, r.frameStart);
    const sqlite3_int64 to = std::min(end, r.dataEnd);
    const int rc =
        (pos == r.dataStart && to == r.dataEnd)
            ? EncryptAndWrite(f, codec, buf + (pos - offset), pageNumber, kCodecEncryptWrite, pos)
            : PatchRegion(f, codec, r.dataStart, pageNumber, buf + (pos - offset), pos, to, false);
    if (rc != SQLITE_OK) return rc;
    pos = to;
  }
  return SQLITE_OK;
}

// ---- io methods ----

[[nodiscard]] int XClose(sqlite3_file* file) {
  CryptoFile* f = Cf(file);
  FileState* state = f->state;
  if (state != nullptr && state->registryKey != nullptr) {
    std::lock_guard<std::mutex> lock(g_filesMutex);
    auto it = g_mainFiles.find(state->registryKey);
    if (it != g_mainFiles.end() && it->second.lock() == state->slot) g_mainFiles.erase(it);
  }
  int rc = SQLITE_OK;
  if (state != nullptr && state->kind == Kind::kWal) {
    std::lock_guard<std::mutex> lock(state->slot->walMutex);
    rc = FlushWalBatch(f);
    if (state->slot->wal == f) state->slot->wal = nullptr;
  }
  if (f->real->pMethods != nullptr) {
    const int closed = f->real->pMethods->xClose(f->real);
    if (rc == SQLITE_OK) rc = closed;
  }
  delete state;
  f->state = nullptr;
  return rc;
}

[[nodiscard]] int XRead(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
  CryptoFile* f = Cf(file);
  if (f->state->kind == Kind::kPlain) return RealRead(f, buf, amount, offset);
  std::shared_ptr<CryptoCodec> codec = f->state->slot->Get();
  if (!codec) {
    if (f->state->kind != Kind::kMainDb) return SQLITE_IOERR_READ;
    // Not keyed yet: the file looks empty, so that SQLite takes no page size
    // from an encrypted header.
    std::memset(buf, 0, static_cast<std::size_t>(amount));
    return SQLITE_IOERR_SHORT_READ;
  }
  std::lock_guard<std::recursive_mutex> lock(codec->Mutex());
  if (f->state->slot->keyRefused) {
    codec->SetLastError(SQLITE_CORRUPT);
    return SQLITE_CORRUPT;
  }
  if (f->state->kind == Kind::kWal) {
    FileState& s = *f->state;
    std::lock_guard<std::mutex> walLock(s.slot->walMutex);
    if (s.lostError != SQLITE_OK && offset + amount > s.lostFrom) return s.lostError;
    const int rc = FlushWalBatch(f);
    if (rc != SQLITE_OK) return rc;
  }
  auto* p = static_cast<uint8_t*>(buf);
  switch (f->state->kind) {
    case Kind::kMainDb:
      return ReadMain(f, *codec, p, amount, offset);
    case Kind::kJournal:
      return ReadJournal(f, *codec, p, amount, offset);
    default:
      return ReadWal(f, *codec, p, amount, offset);
  }
}

[[nodiscard]] int XWrite(sqlite3_file* file, const void* buf, int amount, sqlite3_int64 offset) {
  CryptoFile* f = Cf(file);
  if (f->state->kind == Kind::kPlain) return RealWrite(f, buf, amount, offset);
  std::shared_ptr<CryptoCodec> codec = f->state->slot->Get();
  if (!codec) return SQLITE_IOERR_WRITE;  // nothing is written unencrypted
  std::lock_guard<std::recursive_mutex> lock(codec->Mutex());
  if (f->state->slot->keyRefused) {
    codec->SetLastError(SQLITE_CORRUPT);
    return SQLITE_CORRUPT;
  }
  const auto* p = static_cast<const uint8_t*>(buf);
  switch (f->state->kind) {
    case Kind::kMainDb:
      return WriteMain(f, *codec, p, amount, offset);
    case Kind::kJournal:
      return WriteJournal(f, *codec, p, amount, offset);
    default:
      return WriteWal(f, *codec, p, amount, offset);
  }
}

#define HUX_FORWARD(name, ...) Cf(file)->real->pMethods->name(Cf(file)->real, ##__VA_ARGS__)

// Calls that may look at the file or let others do so see the held-back
// WAL frames in it first.
#define HUX_FLUSH_AND_FORWARD(name, ...)    \
  const int flushed = FlushBefore(file);    \
  if (flushed != SQLITE_OK) return flushed; \
  return HUX_FORWARD(name, ##__VA_ARGS__)

[[nodiscard]] int XTruncate(sqlite3_file* file, sqlite3_int64 size) {
  HUX_FLUSH_AND_FORWARD(xTruncate, size);
}
[[nodiscard]] int XSync(sqlite3_file* file, int flags) { HUX_FLUSH_AND_FORWARD(xSync, flags); }
[[nodiscard]] int XFileSize(sqlite3_file* file, sqlite3_int64* size) {
  HUX_FLUSH_AND_FORWARD(xFileSize, size);
}
[[nodiscard]] int XLock(sqlite3_file* file, int lock) { HUX_FLUSH_AND_FORWARD(xLock, lock); }
[[nodiscard]] int XUnlock(sqlite3_file* file, int lock) { HUX_FLUSH_AND_FORWARD(xUnlock, lock); }
[[nodiscard]] int XCheckReservedLock(sqlite3_file* file, int* out) {
  HUX_FLUSH_AND_FORWARD(xCheckReservedLock, out);
}
[[nodiscard]] int XFileControl(sqlite3_file* file, int op, void* arg) {
  HUX_FLUSH_AND_FORWARD(xFileControl, op, arg);
}

#undef HUX_FLUSH_AND_FORWARD
int XSectorSize(sqlite3_file* file) { return HUX_FORWARD(xSectorSize); }
int XDeviceCharacteristics(sqlite3_file* file) { return HUX_FORWARD(xDeviceCharacteristics); }
[[nodiscard]] int XShmMap(sqlite3_file* file, int region, int size, int extend,
                          void volatile** out) {
  return HUX_FORWARD(xShmMap, region, size, extend, out);
}
// Shared-memory locks are taken on the main file. Lock 0 is the WAL write
// lock: frames held back must be in the WAL before another connection may
// write it, or they would land over its frames later.
[[nodiscard]] int XShmLock(sqlite3_file* file, int offset, int n, int flags) {
  const FileState* state = Cf(file)->state;
  if (state != nullptr && state->kind == Kind::kMainDb) {
    const bool unlock = (flags & SQLITE_SHM_UNLOCK) != 0;
    const int flushed = FlushConnectionWal(*state->slot, unlock && offset == 0);
    if (flushed != SQLITE_OK && !unlock) return flushed;
  }
  return HUX_FORWARD(xShmLock, offset, n, flags);
}
void XShmBarrier(sqlite3_file* file) { HUX_FORWARD(xShmBarrier); }
[[nodiscard]] int XShmUnmap(sqlite3_file* file, int deleteFlag) {
  return HUX_FORWARD(xShmUnmap, deleteFlag);
}

#undef HUX_FORWARD

// Version 2: no memory-mapped page access, every page goes through xRead.
// clang-format off
const sqlite3_io_methods kIoMethodsV2 = {
    2,         XClose,      XRead,        XWrite,     XTruncate,  XSync,
    XFileSize, XLock,       XUnlock,      XCheckReservedLock,     XFileControl,
    XSectorSize, XDeviceCharacteristics,  XShmMap,    XShmLock,   XShmBarrier,
    XShmUnmap, nullptr,     nullptr};
const sqlite3_io_methods kIoMethodsV1 = {
    1,         XClose,      XRead,        XWrite,     XTruncate,  XSync,
    XFileSize, XLock,       XUnlock,      XCheckReservedLock,     XFileControl,
    XSectorSize, XDeviceCharacteristics,  nullptr,    nullptr,    nullptr,
    nullptr,   nullptr,     nullptr};
// clang-format on

bool IsCryptoFile(sqlite3_file* file) {
  return file != nullptr && (file->pMethods == &kIoMethodsV2 || file->pMethods == &kIoMethodsV1);
}

// ---- vfs methods ----

[[nodiscard]] int XOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                        int* outFlags) {
  sqlite3_vfs* base = BaseOf(vfs);
  CryptoFile* f = Cf(file);
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kCryptoFileSize);
  f->real->pMethods = nullptr;
  f->state = nullptr;

  FileState state;
  switch (flags & kFileTypeMask) {
    case SQLITE_OPEN_MAIN_DB:
      if (g_mainDbAdmissions == 0 || name == nullptr) return SQLITE_CANTOPEN;
      state.kind = Kind::kMainDb;
      state.slot = std::make_shared<CodecSlot>();
      break;
    case SQLITE_OPEN_MAIN_JOURNAL:
    case SQLITE_OPEN_WAL: {
      if (name == nullptr) return SQLITE_CANTOPEN;
      state.kind = (flags & SQLITE_OPEN_WAL) ? Kind::kWal : Kind::kJournal;
      std::lock_guard<std::mutex> lock(g_filesMutex);
      auto it = g_mainFiles.find(sqlite3_filename_database(name));
      if (it != g_mainFiles.end()) state.slot = it->second.lock();
      if (!state.slot) return SQLITE_CANTOPEN;
      break;
    }
    case SQLITE_OPEN_TEMP_DB:
    case SQLITE_OPEN_TEMP_JOURNAL:
    case SQLITE_OPEN_TRANSIENT_DB:
    case SQLITE_OPEN_SUBJOURNAL:
      // Would hold plain pages of the encrypted database.
      return SQLITE_CANTOPEN;
    default:
      state.kind = Kind::kPlain;  // key side files, super-journals
      break;
  }

  const bool mayCreate = (flags & SQLITE_OPEN_CREATE) != 0 && name != nullptr &&
                         (state.kind == Kind::kMainDb || state.kind == Kind::kPlain);
  int existed = 1;
  if (mayCreate && base->xAccess(base, name, SQLITE_ACCESS_EXISTS, &existed) != SQLITE_OK)
    existed = 1;

  const int rc = base->xOpen(base, name, f->real, flags, outFlags);
  if (rc != SQLITE_OK) {
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    f->real->pMethods = nullptr;
    return rc;
  }
  // Databases and key side files hold secrets: owner-only when we create
  // them (SQLite gives journal and WAL the database's mode).
  if (mayCreate && !existed) static_cast<void>(chmod(name, S_IRUSR | S_IWUSR));

  f->state = new (std::nothrow) FileState(std::move(state));
  if (f->state == nullptr) {
    f->real->pMethods->xClose(f->real);
    return SQLITE_NOMEM;
  }
  if (f->state->kind == Kind::kMainDb) {
    std::lock_guard<std::mutex> lock(g_filesMutex);
    g_mainFiles[name] = f->state->slot;
    f->state->registryKey = name;
  }
  if (f->state->kind == Kind::kWal) {
    std::lock_guard<std::mutex> lock(f->state->slot->walMutex);
    f->state->slot->wal = f;
  }
  f->base.pMethods = f->real->pMethods->iVersion >= 2 ? &kIoMethodsV2 : &kIoMethodsV1;
  return SQLITE_OK;
}

[[nodiscard]] int XDelete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  return BaseOf(vfs)->xDelete(BaseOf(vfs), name, syncDir);
}
[[nodiscard]] int XAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return BaseOf(vfs)->xAccess(BaseOf(vfs), name, flags, out);
}
[[nodiscard]] int XFullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return BaseOf(vfs)->xFullPathname(BaseOf(vfs), name, n, out);
}
void* XDlOpen(sqlite3_vfs* vfs, const char* name) {
  return BaseOf(vfs)->xDlOpen(BaseOf(vfs), name);
}
void XDlError(sqlite3_vfs* vfs, int n, char* out) { BaseOf(vfs)->xDlError(BaseOf(vfs), n, out); }
void (*XDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return BaseOf(vfs)->xDlSym(BaseOf(vfs), handle, symbol);
}
void XDlClose(sqlite3_vfs* vfs, void* handle) { BaseOf(vfs)->xDlClose(BaseOf(vfs), handle); }
[[nodiscard]] int XRandomness(sqlite3_vfs* vfs, int n, char* out) {
  return BaseOf(vfs)->xRandomness(BaseOf(vfs), n, out);
}
int XSleep(sqlite3_vfs* vfs, int micros) { return BaseOf(vfs)->xSleep(BaseOf(vfs), micros); }
[[nodiscard]] int XCurrentTime(sqlite3_vfs* vfs, double* out) {
  return BaseOf(vfs)->xCurrentTime(BaseOf(vfs), out);
}
[[nodiscard]] int XGetLastError(sqlite3_vfs* vfs, int n, char* out) {
  return BaseOf(vfs)->xGetLastError ? BaseOf(vfs)->xGetLastError(BaseOf(vfs), n, out) : 0;
}
[[nodiscard]] int XCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return BaseOf(vfs)->xCurrentTimeInt64(BaseOf(vfs), out);
}

struct RegisteredVfs {
  sqlite3_vfs vfs;
  std::string name;
};

std::mutex g_vfsMutex;
std::map<sqlite3_vfs*, RegisteredVfs*> g_vfsByBase;  // lives to process exit

}  // namespace

const char* CryptoVfsName(const char* baseName) {
  std::lock_guard<std::mutex> lock(g_vfsMutex);
  sqlite3_vfs* base = sqlite3_vfs_find(baseName != nullptr && *baseName ? baseName : nullptr);
  if (base == nullptr) HUX_SQLITE_THROW(SQLITE_ERROR);
  if (base->xOpen == XOpen) return base->zName;  // already the crypto layer
  auto it = g_vfsByBase.find(base);
  if (it != g_vfsByBase.end()) return it->second->name.c_str();

  auto* reg = new RegisteredVfs();
  reg->name = std::string("hux-crypto:") + base->zName;
  sqlite3_vfs& v = reg->vfs;
  std::memset(&v, 0, sizeof(v));
  v.iVersion = base->iVersion < 2 ? base->iVersion : 2;
  v.szOsFile = static_cast<int>(kCryptoFileSize) + base->szOsFile;
  v.mxPathname = base->mxPathname;
  v.zName = reg->name.c_str();
  v.pAppData = base;
  v.xOpen = XOpen;
  v.xDelete = XDelete;
  v.xAccess = XAccess;
  v.xFullPathname = XFullPathname;
  v.xDlOpen = base->xDlOpen ? XDlOpen : nullptr;
  v.xDlError = base->xDlError ? XDlError : nullptr;
  v.xDlSym = base->xDlSym ? XDlSym : nullptr;
  v.xDlClose = base->xDlClose ? XDlClose : nullptr;
  v.xRandomness = XRandomness;
  v.xSleep = XSleep;
  v.xCurrentTime = XCurrentTime;
  v.xGetLastError = XGetLastError;
  if (v.iVersion >= 2) v.xCurrentTimeInt64 = base->xCurrentTimeInt64 ? XCurrentTimeInt64 : nullptr;
  const int rc = sqlite3_vfs_register(&v, 0);
  if (rc != SQLITE_OK) {
    delete reg;
    HUX_SQLITE_THROW(rc);
  }
  g_vfsByBase[base] = reg;
  return reg->name.c_str();
}

MainDbOpenAdmission::MainDbOpenAdmission() { ++g_mainDbAdmissions; }
MainDbOpenAdmission::~MainDbOpenAdmission() { --g_mainDbAdmissions; }

namespace {

// Reads n bytes at offset of the named file; false unless all were read.
bool ReadRaw(const std::string& path, uint8_t* out, std::size_t n, off_t offset) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, out + done, n - done, offset + static_cast<off_t>(done));
    if (r <= 0) break;
    done += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return done == n;
}

}  // namespace

namespace {

constexpr uint8_t kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};

// True when the page image holds something and decrypts under the codec's
// read key. A wrong key fails the padding check of the last block.
bool Decrypts(CryptoCodec& codec, Buffer page, uint32_t pageNumber) {
  return CryptoCodecCallback(&codec, page.data(), pageNumber, kCodecDecrypt) != nullptr;
}

// The first frame of the WAL, when its header names this page size.
bool FirstWalPage(const std::string& wal, uint32_t ps, Buffer& page, uint32_t& pageNumber) {
  uint8_t header[kWalHeaderSize + kWalFrameHeaderSize];
  if (!ReadRaw(wal, header, sizeof(header), 0) || Get32BigEndian(header + 8) != ps) return false;
  pageNumber = Get32BigEndian(header + kWalHeaderSize);
  return ReadRaw(wal, page.data(), ps, kWalHeaderSize + kWalFrameHeaderSize);
}

// The first page record of a rollback journal with a valid header.
bool FirstJournalPage(const std::string& journal, uint32_t ps, Buffer& page, uint32_t& pageNumber) {
  uint8_t header[28];
  if (!ReadRaw(journal, header, sizeof(header), 0) ||
      std::memcmp(header, kJournalMagic, sizeof kJournalMagic) != 0 ||
      Get32BigEndian(header + 24) != ps)
    return false;
  const uint32_t sector = Get32BigEndian(header + 20);
  if (sector < 32 || sector > 65536) return false;
  uint8_t number[4];
  if (!ReadRaw(journal, number, 4, sector)) return false;
  pageNumber = Get32BigEndian(number);
  return ReadRaw(journal, page.data(), ps, static_cast<off_t>(sector) + 4);
}

}  // namespace

bool KeyFitsDatabase(sqlite3_file* file) {
  if (!IsCryptoFile(file)) return true;
  CryptoFile* f = Cf(file);
  if (f->state == nullptr || f->state->kind != Kind::kMainDb) return true;
  std::shared_ptr<CryptoCodec> codec = f->state->slot->Get();
  if (!codec) return true;
  std::lock_guard<std::recursive_mutex> lock(codec->Mutex());
  const uint32_t ps = codec->PageSize();
  const std::string name = f->state->registryKey != nullptr ? f->state->registryKey : "";
  // Page 1 of the database file, else the first WAL frame or journal page:
  // any page that decrypts proves the key, so that a page torn by a crash
  // (which the WAL or journal repairs) does not shut the database.
  bool seen = false;
  Buffer page(ps, 0);
  uint32_t pageNumber = 1;
  for (int source = 0; source < 3; ++source) {
    std::fill(page.begin(), page.end(), 0);
    bool found = false;
    switch (source) {
      case 0:
        found = RealRead(f, page.data(), static_cast<int>(ps), 0) == SQLITE_OK;
        pageNumber = 1;
        break;
      case 1:
        found = !name.empty() && FirstWalPage(name + "-wal", ps, page, pageNumber);
        break;
      default:
        found = !name.empty() && FirstJournalPage(name + "-journal", ps, page, pageNumber);
        break;
    }
    if (!found || pageNumber == 0 || IsZero(page.data(), ps)) continue;
    seen = true;
    if (Decrypts(*codec, page, pageNumber)) return true;
  }
  return !seen;
}

void RefuseKey(sqlite3_file* file) {
  if (!IsCryptoFile(file)) return;
  CryptoFile* f = Cf(file);
  if (f->state != nullptr && f->state->kind == Kind::kMainDb) f->state->slot->keyRefused = true;
}

bool IsCryptoMainFile(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (db == nullptr ||
      sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      !IsCryptoFile(file))
    return false;
  const FileState* state = Cf(file)->state;
  return state != nullptr && state->kind == Kind::kMainDb;
}

bool BindCodecToFile(sqlite3_file* file, std::shared_ptr<CryptoCodec> codec) {
  if (!IsCryptoFile(file)) return false;
  CryptoFile* f = Cf(file);
  if (f->state == nullptr || f->state->kind != Kind::kMainDb) return false;
  std::lock_guard<std::mutex> lock(f->state->slot->mutex);
  f->state->slot->codec = std::move(codec);
  return true;
}

}  // namespace sqlite
}  // namespace crypto
}  // namespace hux
