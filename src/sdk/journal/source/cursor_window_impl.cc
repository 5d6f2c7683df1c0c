/*
 * A fixed-size cursor window kept in one heap block that holds a small header, a chain of row-slot
 * chunks, one field directory per row and the bytes of string and blob cells. Space is handed out
 * by a bump allocator (Alloc) that only grows until Clear resets it, so overwriting or freeing
 * cells never reclaims space. A window is filled by SetColumnCount, then AllocateRow per row, then
 * Put* per cell. The Get* calls read the block back through FieldSlot.
 */
#include "cursor_window_impl.h"

#include <cstring>
#include <new>

namespace zemsdk {
namespace {
// Offsets of the four 32-bit header fields; GetRowCount and GetColumnCount in the header read 8
// and 12 directly, so these must stay in step.
constexpr uint32_t kFreeOffset = 0;
constexpr uint32_t kFirstChunkOffset = 4;
constexpr uint32_t kRowCount = 8;
constexpr uint32_t kColumnCount = 12;
}  // namespace

std::unique_ptr<CursorWindowImpl> CursorWindowImpl::CreateCursorWindow(const std::string& name,
                                                                       uint32_t capacity) {
  // Clear writes the header and the first chunk, so the smallest window is 16 + 404 = 420 bytes.
  if (capacity < kHeaderSize + kChunkSize) return nullptr;
  // Both this object and its block come from nothrow new, so a failed allocation yields null
  // instead of an exception.
  std::unique_ptr<CursorWindowImpl> window(new (std::nothrow) CursorWindowImpl(name, capacity));
  if (!window || !window->m_data) return nullptr;
  if (window->Clear() != kWindowOk) return nullptr;
  return window;
}

CursorWindowImpl::CursorWindowImpl(std::string name, uint32_t capacity)
    : m_name(std::move(name)), m_data(new (std::nothrow) uint8_t[capacity]), m_capacity(capacity) {}

uint32_t CursorWindowImpl::Read32(uint32_t offset) const {
  uint32_t v;
  // memcpy because string and blob bytes are allocated unaligned, so later offsets need not be
  // 4-byte aligned.
  std::memcpy(&v, m_data.get() + offset, 4);
  return v;
}

void CursorWindowImpl::Write32(uint32_t offset, uint32_t value) {
  std::memcpy(m_data.get() + offset, &value, 4);
}

uint32_t CursorWindowImpl::GetFreeSpace() const { return m_capacity - Read32(kFreeOffset); }

uint32_t CursorWindowImpl::Alloc(uint32_t size, bool aligned) {
  // Widened to 64 bits so start + size cannot wrap. Offset 0 is inside the header and never handed
  // out, which lets 0 mean "no room". Example: free offset 421, aligned, size 12: start becomes
  // 424 and the free offset 436.
  uint64_t start = Read32(kFreeOffset);
  if (aligned) start = (start + 3) & ~uint64_t{3};
  if (start + size > m_capacity) return 0;
  Write32(kFreeOffset, static_cast<uint32_t>(start + size));
  return static_cast<uint32_t>(start);
}

int32_t CursorWindowImpl::Clear() {
  if (m_readOnly) return kWindowInvalidOperation;
  // The first chunk sits right after the header at offset 16, and its next-chunk link at 16 + 400
  // = 416 is zeroed, which drops any chunks chained before.
  Write32(kFreeOffset, kHeaderSize + kChunkSize);
  Write32(kFirstChunkOffset, kHeaderSize);
  Write32(kRowCount, 0);
  Write32(kColumnCount, 0);
  Write32(kHeaderSize + kRowsPerChunk * 4, 0);
  return kWindowOk;
}

int32_t CursorWindowImpl::SetColumnCount(uint32_t n) {
  if (m_readOnly) return kWindowInvalidOperation;
  const uint32_t columns = GetColumnCount();
  // Each row's directory is sized by the column count when the row is allocated, so the count may
  // change only on an empty window.
  if ((columns == 0 && GetRowCount() == 0) || columns == n) {
    Write32(kColumnCount, n);
    return kWindowOk;
  }
  return kWindowInvalidOperation;
}

int32_t CursorWindowImpl::AllocateRow() {
  if (m_readOnly) return kWindowInvalidOperation;
  const uint32_t rows = GetRowCount();
  uint32_t chunk = Read32(kFirstChunkOffset);
  // Walks to the chunk holding the last existing row. With 250 rows it hops twice, to the chunk of
  // rows 200 to 299. With 200 rows it stops on the chunk of rows 100 to 199, and the step below
  // moves on.
  for (uint32_t i = kRowsPerChunk; i < rows; i += kRowsPerChunk) chunk = Read32(chunk + kRowsPerChunk * 4);
  if (rows > 0 && rows % kRowsPerChunk == 0) {
    uint32_t next = Read32(chunk + kRowsPerChunk * 4);
    // A chunk linked earlier, for example before FreeLastRow, is reused rather than allocated
    // again.
    if (next == 0) {
      next = Alloc(kChunkSize, true);
      if (next == 0) return kWindowNoMemory;
      Write32(chunk + kRowsPerChunk * 4, next);
      Write32(next + kRowsPerChunk * 4, 0);
    }
    chunk = next;
  }
  const uint32_t slot = chunk + (rows % kRowsPerChunk) * 4;
  // Raised before the directory is allocated and put back on failure, so a failed call leaves the
  // row count as it was.
  Write32(kRowCount, rows + 1);
  // Computed in 64 bits and checked against the capacity before the 32-bit Alloc.
  const uint64_t dirSize = uint64_t{GetColumnCount()} * kFieldSlotSize;
  const uint32_t dir = dirSize > m_capacity ? 0 : Alloc(static_cast<uint32_t>(dirSize), true);
  if (dir == 0) {
    Write32(kRowCount, rows);
    return kWindowNoMemory;
  }
  // A zeroed directory makes every cell of the new row read as type 0, size 0, that is NULL.
  std::memset(m_data.get() + dir, 0, static_cast<size_t>(dirSize));
  Write32(slot, dir);
  return kWindowOk;
}

int32_t CursorWindowImpl::FreeLastRow() {
  if (m_readOnly) return kWindowInvalidOperation;
  const uint32_t rows = GetRowCount();
  // Only the count drops: the row's directory and cell bytes stay allocated until Clear, and an
  // empty window is left as is.
  if (rows > 0) Write32(kRowCount, rows - 1);
  return kWindowOk;
}

uint32_t CursorWindowImpl::FieldSlot(uint32_t row, uint32_t column) const {
  if (row >= GetRowCount() || column >= GetColumnCount()) return 0;
  uint32_t chunk = Read32(kFirstChunkOffset);
  // Hops once per full chunk before the row, for example twice for row 250, whose slot is then
  // number 50.
  for (uint32_t r = row; r >= kRowsPerChunk; r -= kRowsPerChunk) chunk = Read32(chunk + kRowsPerChunk * 4);
  const uint32_t dir = Read32(chunk + (row % kRowsPerChunk) * 4);
  return dir + column * kFieldSlotSize;
}

int32_t CursorWindowImpl::PutBytes(uint32_t row, uint32_t column, const void* bytes, uint32_t size,
                                   int32_t type) {
  if (m_readOnly) return kWindowInvalidOperation;
  const uint32_t slot = FieldSlot(row, column);
  // SQLite hands out null for a value it ran out of memory converting.
  if (slot == 0 || (bytes == nullptr && size != 0)) return kWindowBadValue;
  // Cell bytes are unaligned because they are read back only through memcpy or as raw bytes. A
  // size of 0 allocates nothing and stores an empty cell.
  const uint32_t at = Alloc(size, false);
  if (at == 0 && size != 0) return kWindowNoMemory;
  if (size != 0) std::memcpy(m_data.get() + at, bytes, size);
  // Field slot layout: type at +0, byte offset at +4, size at +8.
  std::memcpy(m_data.get() + slot, &type, 4);
  Write32(slot + 4, at);
  Write32(slot + 8, size);
  return kWindowOk;
}

int32_t CursorWindowImpl::PutBlob(uint32_t row, uint32_t column, const void* bytes, uint32_t size) {
  return PutBytes(row, column, bytes, size, kCellBlob);
}

int32_t CursorWindowImpl::PutString(uint32_t row, uint32_t column, const char* bytes, uint32_t size) {
  return PutBytes(row, column, bytes, size, kCellString);
}

int32_t CursorWindowImpl::PutInteger(uint32_t row, uint32_t column, int64_t value) {
  if (m_readOnly) return kWindowInvalidOperation;
  const uint32_t slot = FieldSlot(row, column);
  if (slot == 0) return kWindowBadValue;
  const int32_t type = kCellInteger;
  std::memcpy(m_data.get() + slot, &type, 4);
  // The 8-byte value fills +4 to +11, the same bytes a string or blob cell uses for its offset and
  // size.
  std::memcpy(m_data.get() + slot + 4, &value, 8);
  return kWindowOk;
}

int32_t CursorWindowImpl::PutFloat(uint32_t row, uint32_t column, double value) {
  if (m_readOnly) return kWindowInvalidOperation;
  const uint32_t slot = FieldSlot(row, column);
  if (slot == 0) return kWindowBadValue;
  const int32_t type = kCellFloat;
  std::memcpy(m_data.get() + slot, &type, 4);
  std::memcpy(m_data.get() + slot + 4, &value, 8);
  return kWindowOk;
}

int32_t CursorWindowImpl::PutNull(uint32_t row, uint32_t column) {
  if (m_readOnly) return kWindowInvalidOperation;
  const uint32_t slot = FieldSlot(row, column);
  if (slot == 0) return kWindowBadValue;
  // All-zero is type 0 with size 0, which GetBlob reports as null.
  std::memset(m_data.get() + slot, 0, kFieldSlotSize);
  return kWindowOk;
}

int64_t CursorWindowImpl::GetInteger(uint32_t row, uint32_t column) const {
  int64_t v;
  std::memcpy(&v, m_data.get() + FieldSlot(row, column) + 4, 8);
  return v;
}

double CursorWindowImpl::GetFloat(uint32_t row, uint32_t column) const {
  double v;
  std::memcpy(&v, m_data.get() + FieldSlot(row, column) + 4, 8);
  return v;
}

const void* CursorWindowImpl::GetBlob(uint32_t row, uint32_t column, uint32_t* size) const {
  const uint32_t slot = FieldSlot(row, column);
  *size = Read32(slot + 8);
  // Any cell whose size field is 0 yields null, whatever its type.
  return *size == 0 ? nullptr : m_data.get() + Read32(slot + 4);
}

const char* CursorWindowImpl::GetString(uint32_t row, uint32_t column, uint32_t* size) const {
  return static_cast<const char*>(GetBlob(row, column, size));
}

}  // namespace zemsdk
