// The cursor window over one heap block. Layout (offsets from the start of
// the block, numbers in machine byte order): a 16-byte header (freeOffset,
// firstChunkOffset, rowCount, columnCount), chunks of 100 row slots plus a
// next-chunk offset, a 12-byte field slot per column and row (32-bit cell
// type, 8 value bytes), and the bytes of string and blob cells.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cursor_window.h"

namespace zemsdk {

enum CursorWindowCellType : int32_t {
  kCellNull = 0,
  kCellInteger = 1,
  kCellFloat = 2,
  kCellString = 3,
  kCellBlob = 4,
};

enum CursorWindowStatus : int32_t {
  kWindowOk = 0,
  kWindowNoMemory = -12,
  kWindowBadValue = -22,
  kWindowInvalidOperation = -38,
};

class CursorWindowImpl final : public ICursorWindow {
 public:
  static constexpr uint32_t kHeaderSize = 16;
  static constexpr uint32_t kRowsPerChunk = 100;
  static constexpr uint32_t kChunkSize = kRowsPerChunk * 4 + 4;
  static constexpr uint32_t kFieldSlotSize = 12;

  // A cleared window that is not read-only; null when it cannot be made.
  static std::unique_ptr<CursorWindowImpl> CreateCursorWindow(const std::string& name,
                                                              uint32_t capacity);

  std::string GetName() const override { return m_name; }
  uint32_t GetSize() const override { return m_capacity; }
  uint32_t GetFreeSpace() const override;
  uint32_t GetRowCount() const override { return Read32(8); }
  uint32_t GetColumnCount() const override { return Read32(12); }

  [[nodiscard]] int32_t Clear() override;
  [[nodiscard]] int32_t SetColumnCount(uint32_t n) override;
  [[nodiscard]] int32_t AllocateRow() override;
  [[nodiscard]] int32_t FreeLastRow() override;

  [[nodiscard]] int32_t PutBlob(uint32_t row, uint32_t column, const void* bytes,
                                uint32_t size) override;
  [[nodiscard]] int32_t PutString(uint32_t row, uint32_t column, const char* bytes,
                                  uint32_t size) override;
  [[nodiscard]] int32_t PutInteger(uint32_t row, uint32_t column, int64_t value) override;
  [[nodiscard]] int32_t PutFloat(uint32_t row, uint32_t column, double value) override;
  [[nodiscard]] int32_t PutNull(uint32_t row, uint32_t column) override;

  int64_t GetInteger(uint32_t row, uint32_t column) const override;
  double GetFloat(uint32_t row, uint32_t column) const override;
  const void* GetBlob(uint32_t row, uint32_t column, uint32_t* size) const override;
  const char* GetString(uint32_t row, uint32_t column, uint32_t* size) const override;

  // Makes every modifying operation fail with -38.
  void SetReadOnly(bool readOnly) { m_readOnly = readOnly; }

 private:
  CursorWindowImpl(std::string name, uint32_t capacity);

  uint32_t Read32(uint32_t offset) const;
  void Write32(uint32_t offset, uint32_t value);
  // Offset of a new block of `size` bytes, or 0 when it does not fit.
  uint32_t Alloc(uint32_t size, bool aligned);
  // Offset of the field slot, or 0 when the cell does not exist.
  uint32_t FieldSlot(uint32_t row, uint32_t column) const;
  [[nodiscard]] int32_t PutBytes(uint32_t row, uint32_t column, const void* bytes, uint32_t size,
                                 int32_t type);

  std::string m_name;
  std::unique_ptr<uint8_t[]> m_data;
  uint32_t m_capacity;
  bool m_readOnly = false;
};

}  // namespace zemsdk
