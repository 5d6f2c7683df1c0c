// A cursor window: a fixed block into which the rows of a query are copied
// cell by cell. Status codes: 0 done, -38 read-only or the column count
// cannot change, -22 row or column out of range, -12 the window is full.
// Not synchronised: one thread at a time.
#pragma once

#include <cstdint>
#include <string>

namespace zemsdk {

class ICursorWindow {
 public:
  virtual ~ICursorWindow() = default;

  virtual std::string GetName() const = 0;
  virtual uint32_t GetSize() const = 0;
  virtual uint32_t GetFreeSpace() const = 0;
  virtual uint32_t GetRowCount() const = 0;
  virtual uint32_t GetColumnCount() const = 0;

  [[nodiscard]] virtual int32_t Clear() = 0;
  [[nodiscard]] virtual int32_t SetColumnCount(uint32_t n) = 0;
  [[nodiscard]] virtual int32_t AllocateRow() = 0;
  [[nodiscard]] virtual int32_t FreeLastRow() = 0;

  [[nodiscard]] virtual int32_t PutBlob(uint32_t row, uint32_t column, const void* bytes, uint32_t size) = 0;
  [[nodiscard]] virtual int32_t PutString(uint32_t row, uint32_t column, const char* bytes, uint32_t size) = 0;
  [[nodiscard]] virtual int32_t PutInteger(uint32_t row, uint32_t column, int64_t value) = 0;
  [[nodiscard]] virtual int32_t PutFloat(uint32_t row, uint32_t column, double value) = 0;
  [[nodiscard]] virtual int32_t PutNull(uint32_t row, uint32_t column) = 0;

  // The getters check neither the cell's type nor the range.
  // REQUIRES: row < GetRowCount(), column < GetColumnCount().
  virtual int64_t GetInteger(uint32_t row, uint32_t column) const = 0;
  virtual double GetFloat(uint32_t row, uint32_t column) const = 0;
  // A pointer into the block (null with size 0 for a NULL cell).
  virtual const void* GetBlob(uint32_t row, uint32_t column, uint32_t* size) const = 0;
  virtual const char* GetString(uint32_t row, uint32_t column, uint32_t* size) const = 0;
};

}  // namespace zemsdk
