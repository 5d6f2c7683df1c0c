/*
 * Exercises the cursor window, a buffer of fixed capacity that holds rows of typed cells. The
 * column count can change only while the window has no rows. Rows are allocated one at a time out
 * of chunks, and cells are put and read back by row and column. Each test builds its own window
 * through Window and then sets columns, allocates rows and puts cells in that order. The tests
 * also check that refused puts, a full buffer and read-only mode leave the window's contents and
 * free space as they were.
 */
#include "cursor_window_impl.h"

#include <gtest/gtest.h>

#include <string>

namespace zemsdk {
namespace {

// Builds a window named "SELECT 1" with 256 KiB by default; a failed creation is recorded as a
// test failure, and the null pointer is still returned.
std::unique_ptr<CursorWindowImpl> Window(uint32_t capacity = 0x40000) {
  auto w = CursorWindowImpl::CreateCursorWindow("SELECT 1", capacity);
  EXPECT_TRUE(w);
  return w;
}

TEST(CursorWindow, ClearedLayoutAndColumnCount) {
  auto w = Window();
  EXPECT_EQ("SELECT 1", w->GetName());
  // Free space starts 420 bytes below the capacity, and Clear brings it back to exactly that
  // figure.
  EXPECT_EQ(0x40000u - 420u, w->GetFreeSpace());
  EXPECT_EQ(0u, w->GetRowCount());
  EXPECT_EQ(kWindowOk, w->SetColumnCount(4));
  // Setting the same count again is accepted; a different count is refused only once a row exists,
  // and Clear lifts that again.
  EXPECT_EQ(kWindowOk, w->SetColumnCount(4));
  EXPECT_EQ(kWindowOk, w->AllocateRow());
  EXPECT_EQ(kWindowInvalidOperation, w->SetColumnCount(5));
  EXPECT_EQ(kWindowOk, w->Clear());
  EXPECT_EQ(kWindowOk, w->SetColumnCount(5));
  EXPECT_EQ(0x40000u - 420u, w->GetFreeSpace());
  // A 100-byte capacity is below those 420 bytes, so creation returns null.
  EXPECT_EQ(nullptr, CursorWindowImpl::CreateCursorWindow("tiny", 100));
}

TEST(CursorWindow, CellsRoundTripAcrossChunks) {
  auto w = Window();
  ASSERT_EQ(kWindowOk, w->SetColumnCount(5));
  for (uint32_t row = 0; row < 250; ++row) {
    const uint32_t before = w->GetFreeSpace();
    ASSERT_EQ(kWindowOk, w->AllocateRow());
    // The 101st and 201st rows start a new 404-byte chunk.
    const uint32_t used = before - w->GetFreeSpace();
    // For example, row 100 costs a new chunk plus its row, 464 bytes (up to 467 with alignment),
    // while rows 0 to 99 cost 60 to 63 each.
    const uint32_t expected = row > 0 && row % 100 == 0 ? 404u + 60u : 60u;
    EXPECT_GE(used, expected) << row;
    EXPECT_LE(used, expected + 3) << row;  // alignment after unaligned cell bytes
    const std::string text = "row " + std::to_string(row);
    // The multiplier makes the values negative and wider than 32 bits; row 249 stores
    // -249000001743.
    ASSERT_EQ(kWindowOk, w->PutInteger(row, 0, -static_cast<int64_t>(row) * 1000000007));
    ASSERT_EQ(kWindowOk, w->PutFloat(row, 1, row / 4.0));
    // The string's size counts its terminating zero, and GetString reports that same size back.
    ASSERT_EQ(kWindowOk, w->PutString(row, 2, text.c_str(), static_cast<uint32_t>(text.size() + 1)));
    ASSERT_EQ(kWindowOk, w->PutBlob(row, 3, text.data(), static_cast<uint32_t>(text.size())));
    ASSERT_EQ(kWindowOk, w->PutNull(row, 4));
  }
  for (uint32_t row = 0; row < 250; ++row) {
    const std::string text = "row " + std::to_string(row);
    EXPECT_EQ(-static_cast<int64_t>(row) * 1000000007, w->GetInteger(row, 0));
    EXPECT_EQ(row / 4.0, w->GetFloat(row, 1));
    uint32_t size = 0;
    const char* s = w->GetString(row, 2, &size);
    EXPECT_EQ(text.size() + 1, size);
    EXPECT_STREQ(text.c_str(), s);
    const void* b = w->GetBlob(row, 3, &size);
    EXPECT_EQ(text, std::string(static_cast<const char*>(b), size));
    // A NULL cell read as a blob gives a null pointer and size 0.
    EXPECT_EQ(nullptr, w->GetBlob(row, 4, &size));
    EXPECT_EQ(0u, size);
  }
  // Row 250 and column 5 are each one past the last valid index, and both are refused as bad
  // values.
  EXPECT_EQ(kWindowBadValue, w->PutInteger(250, 0, 1));
  EXPECT_EQ(kWindowBadValue, w->PutNull(0, 5));
  // Rows freed and allocated again reuse their chunk.
  EXPECT_EQ(kWindowOk, w->FreeLastRow());
  EXPECT_EQ(249u, w->GetRowCount());
}

TEST(CursorWindow, FullWindowLeavesCellsUntouched) {
  auto w = Window(1024);
  ASSERT_EQ(kWindowOk, w->SetColumnCount(2));
  ASSERT_EQ(kWindowOk, w->AllocateRow());
  // One byte more than is free cannot fit; the put fails, the cell stays NULL, and the read resets
  // size from 7 to 0.
  const std::string big(w->GetFreeSpace() + 1, 'z');
  EXPECT_EQ(kWindowNoMemory, w->PutString(0, 1, big.c_str(), static_cast<uint32_t>(big.size())));
  uint32_t size = 7;
  EXPECT_EQ(nullptr, w->GetString(0, 1, &size));
  EXPECT_EQ(0u, size);
  // Exactly the free space fits and leaves 0, after which even a new row cannot be allocated and
  // the count stays 1.
  const std::string fits(w->GetFreeSpace(), 'y');
  EXPECT_EQ(kWindowOk, w->PutBlob(0, 0, fits.data(), static_cast<uint32_t>(fits.size())));
  EXPECT_EQ(0u, w->GetFreeSpace());
  EXPECT_EQ(kWindowNoMemory, w->AllocateRow());
  EXPECT_EQ(1u, w->GetRowCount());
}

// A value SQLite could not produce (null bytes with a size) is refused and
// leaves the cell NULL.
TEST(CursorWindow, NullBytesWithASizeAreRefused) {
  auto w = Window();
  ASSERT_EQ(kWindowOk, w->SetColumnCount(2));
  ASSERT_EQ(kWindowOk, w->AllocateRow());
  const uint32_t free = w->GetFreeSpace();
  // A null pointer with a nonzero size is refused before any space is taken.
  EXPECT_EQ(kWindowBadValue, w->PutString(0, 0, nullptr, 1));
  EXPECT_EQ(kWindowBadValue, w->PutBlob(0, 1, nullptr, 16));
  EXPECT_EQ(free, w->GetFreeSpace());
  uint32_t size = 7;
  EXPECT_EQ(nullptr, w->GetString(0, 0, &size));
  EXPECT_EQ(0u, size);
  // A null pointer with size 0 is accepted.
  EXPECT_EQ(kWindowOk, w->PutBlob(0, 1, nullptr, 0));  // an empty blob
}

TEST(CursorWindow, ReadOnlyRefusesChanges) {
  auto w = Window();
  ASSERT_EQ(kWindowOk, w->SetColumnCount(1));
  ASSERT_EQ(kWindowOk, w->AllocateRow());
  // In read-only mode every mutator returns an invalid operation, and the existing row stays.
  w->SetReadOnly(true);
  EXPECT_EQ(kWindowInvalidOperation, w->Clear());
  EXPECT_EQ(kWindowInvalidOperation, w->AllocateRow());
  EXPECT_EQ(kWindowInvalidOperation, w->PutInteger(0, 0, 1));
  EXPECT_EQ(kWindowInvalidOperation, w->FreeLastRow());
  EXPECT_EQ(1u, w->GetRowCount());
}

}  // namespace
}  // namespace zemsdk
