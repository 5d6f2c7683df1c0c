/*
 * Tests for the memory-backed IIO objects: CreateMemoryIO over a copied buffer, a caller's byte
 * vector, string or std::vector, and the read-only variant. They check the Seek rules, reads
 * limited to the data, writes that fill gaps with zeros, the growth policy and allocation failure,
 * and reference counting with QueryInterface. Each case builds its own IO object, so no state
 * carries over between cases.
 */
#include "oxa/memory_io/memory_io.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/counting_allocator.h"
#include "oxa/auto_object.h"

namespace {

using oxa::kErrInvalidArgument;
using oxa::kErrNotSupported;
using oxa::kErrOutOfMemory;
using oxa::kOk;
using oxa::types::byte_vector_t;

// Builds a byte vector from the text without its terminating zero.
byte_vector_t Bytes(const char* text) {
  return byte_vector_t(reinterpret_cast<const unsigned char*>(text),
                       reinterpret_cast<const unsigned char*>(text) + std::strlen(text));
}

std::string Text(const byte_vector_t& v) { return std::string(v.begin(), v.end()); }

uint64_t Position(oxa::IIO* io) {
  uint64_t p = 0;
  EXPECT_EQ(kOk, io->GetPosition(&p));
  return p;
}

uint32_t ReadCount(oxa::IIO* io, uint32_t size) {
  std::vector<uint8_t> buf(size + 1);
  // n starts at 12345, so a Read that left the count untouched would be noticed.
  uint32_t n = 12345;
  EXPECT_EQ(kOk, io->Read(buf.data(), size, &n));
  return n;
}

TEST(MemoryIOTest, SeekTable) {
  struct Case {
    uint64_t start;
    int32_t origin;
    int64_t offset;
    oxa::result_t result;
    uint64_t position;  // after the call
  };
  // Over 10 bytes: end-11 would go below 0 and is refused, leaving the position at 3; end+5 gives
  // 15 past the end; current+2 from max-1 would wrap and is refused; begin-1 is taken as unsigned,
  // giving all ones; the unknown origin 7 returns kOk with position 0.
  const Case cases[] = {
      {3, oxa::kSeekEnd, -11, kErrInvalidArgument, 3},
      {3, oxa::kSeekEnd, -10, kOk, 0},
      {3, oxa::kSeekEnd, 5, kOk, 15},
      {0, oxa::kSeekCurrent, -1, kErrInvalidArgument, 0},
      {4, oxa::kSeekCurrent, -4, kOk, 0},
      {4, oxa::kSeekCurrent, 6, kOk, 10},
      {~uint64_t{0} - 1, oxa::kSeekCurrent, 2, kErrInvalidArgument, ~uint64_t{0} - 1},
      {~uint64_t{0} - 1, oxa::kSeekCurrent, 1, kOk, ~uint64_t{0}},
      {5, oxa::kSeekBegin, -1, kOk, ~uint64_t{0}},
      {5, oxa::kSeekBegin, 100, kOk, 100},
      {5, 7, 123, kOk, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << " origin " << c.origin << " offset " << c.offset);
    auto io = oxa::memory_io::CreateMemoryIO(Bytes("0123456789"));
    ASSERT_EQ(kOk, io->Seek(oxa::kSeekBegin, static_cast<int64_t>(c.start), nullptr));
    uint64_t out = 777;
    EXPECT_EQ(c.result, io->Seek(c.origin, c.offset, &out));
    EXPECT_EQ(c.position, Position(io.get()));
    // On failure the output position must stay untouched at 777.
    EXPECT_EQ(c.result == kOk ? c.position : 777u, out);
    if (c.position >= 10) {
      EXPECT_EQ(0u, ReadCount(io.get(), 4));
    }
  }
}

TEST(MemoryIOTest, ReadsWithinTheDataOnly) {
  auto empty = oxa::memory_io::CreateMemoryIO();
  EXPECT_EQ(0u, ReadCount(empty.get(), 8));
  auto io = oxa::memory_io::CreateMemoryIO(Bytes("0123456789"));
  uint8_t buf[8];
  uint32_t n = 0;
  ASSERT_EQ(kOk, io->Read(buf, 4, &n));
  ASSERT_EQ(4u, n);
  ASSERT_EQ(kOk, io->Read(buf, 8, &n));
  // Only the 6 bytes left after the first 4 can be read.
  EXPECT_EQ(6u, n);
  EXPECT_EQ(0, std::memcmp(buf, "456789", 6));
  EXPECT_EQ(10u, Position(io.get()));
  ASSERT_EQ(kOk, io->Seek(oxa::kSeekBegin, 100, nullptr));
  EXPECT_EQ(0u, ReadCount(io.get(), 8));
}

TEST(MemoryIOTest, WriteGrowsZeroFilledAndSetSizeKeepsPosition) {
  byte_vector_t data = Bytes("0123456789");
  // Passing the vector by address makes every write and resize land in data itself.
  auto io = oxa::memory_io::CreateMemoryIO(&data);
  uint32_t n = 0;
  ASSERT_EQ(kOk, io->Seek(oxa::kSeekBegin, 12, nullptr));
  ASSERT_EQ(kOk, io->Write(reinterpret_cast<const uint8_t*>("abcd"), 4, &n));
  EXPECT_EQ(4u, n);
  // Writing at 12 of 10 bytes fills offsets 10 and 11 with zeros.
  EXPECT_EQ(std::string("0123456789\0\0abcd", 16), Text(data));

  ASSERT_EQ(kOk, io->Seek(oxa::kSeekBegin, 8, nullptr));
  ASSERT_EQ(kOk, io->SetSize(4));
  // SetSize leaves the position at 8 even though it now lies past the 4-byte end; the write there
  // zero-fills offsets 4 to 7.
  EXPECT_EQ(8u, Position(io.get()));
  EXPECT_EQ(0u, ReadCount(io.get(), 4));
  ASSERT_EQ(kOk, io->Write(reinterpret_cast<const uint8_t*>("x"), 1, &n));
  EXPECT_EQ(std::string("0123\0\0\0\0x", 9), Text(data));

  // A zero-length write past the end grows the data up to the position.
  ASSERT_EQ(kOk, io->Seek(oxa::kSeekBegin, 11, nullptr));
  ASSERT_EQ(kOk, io->Write(nullptr, 0, &n));
  EXPECT_EQ(11u, data.size());
  // Overlapping source and target.
  ASSERT_EQ(kOk, io->Seek(oxa::kSeekBegin, 1, nullptr));
  // Source and target overlap, and the result is as if the source were copied first: "0123" at
  // offset 1 gives "00123".
  ASSERT_EQ(kOk, io->Write(data.data(), 4, &n));
  EXPECT_EQ(std::string("00123\0\0\0x\0\0", 11), Text(data));

  // Sizes that need more than 32 bits are refused with out-of-memory; the 2-byte write at
  // 0xFFFFFFFF would end past that range and is refused too, writing nothing and keeping the size
  // at 11.
  EXPECT_EQ(kErrOutOfMemory, io->SetSize(uint64_t{1} << 32));
  ASSERT_EQ(kOk, io->Seek(oxa::kSeekBegin, int64_t{0xFFFFFFFF}, nullptr));
  EXPECT_EQ(kErrOutOfMemory, io->Write(reinterpret_cast<const uint8_t*>("ab"), 2, &n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(11u, data.size());
}

TEST(MemoryIOTest, GrowthRuleAndAllocationFailure) {
  fakes::CountingAllocator allocator;
  {
    byte_vector_t data{oxa::abi_v1_allocator(&allocator)};
    oxa::AutoObject<oxa::memory_io::MemIOReadWrite> io(&data);
    uint32_t n = 0;
    ASSERT_EQ(kOk, io.Write(reinterpret_cast<const uint8_t*>("a"), 1, &n));
    // Capacity rule seen here: at least 4 bytes, at least twice the old size, or the new size if
    // larger; so 6 gives 8, 100 gives 100, and shrinking keeps 100.
    EXPECT_EQ(4u, data.capacity());  // at least 4 bytes
    ASSERT_EQ(kOk, io.Write(reinterpret_cast<const uint8_t*>("bcd"), 3, &n));
    EXPECT_EQ(4u, data.capacity());
    ASSERT_EQ(kOk, io.SetSize(6));
    EXPECT_EQ(8u, data.capacity());  // twice the old size beats the new size
    ASSERT_EQ(kOk, io.SetSize(100));
    EXPECT_EQ(100u, data.capacity());
    ASSERT_EQ(kOk, io.SetSize(2));
    EXPECT_EQ(100u, data.capacity());

    // The failed allocation must leave size 2 and position 1 as they were.
    allocator.FailNext(1);
    ASSERT_EQ(kOk, io.Seek(oxa::kSeekBegin, 1, nullptr));
    EXPECT_EQ(kErrOutOfMemory, io.SetSize(1000));
    EXPECT_EQ(2u, data.size());
    EXPECT_EQ(1u, Position(&io));
    // AddRef and Release on an AutoObject both return 0.
    EXPECT_EQ(0u, io.AddRef());
    EXPECT_EQ(0u, io.Release());
  }
  // No allocation made through the counting allocator is still live once the vector is gone.
  EXPECT_EQ(0, allocator.Live());
}

TEST(MemoryIOTest, ReadOnlyAndOtherContainers) {
  const char text[] = "abcdef";
  auto ro = oxa::memory_io::CreateReadOnlyMemoryIO(text, 6);
  uint32_t n = 9;
  EXPECT_EQ(kErrNotSupported, ro->Write(reinterpret_cast<const uint8_t*>("x"), 1, &n));
  // A refused write still sets n to 0.
  EXPECT_EQ(0u, n);
  EXPECT_EQ(kErrNotSupported, ro->SetSize(2));
  EXPECT_EQ(kOk, ro->Flush());
  uint64_t size = 0;
  ASSERT_EQ(kOk, ro->GetSize(&size));
  EXPECT_EQ(6u, size);

  oxa::types::string_t str("hello");
  auto sio = oxa::memory_io::CreateMemoryIO(&str);
  ASSERT_EQ(kOk, sio->Seek(oxa::kSeekEnd, 0, nullptr));
  ASSERT_EQ(kOk, sio->Write(reinterpret_cast<const uint8_t*>(" world, long enough"), 19, &n));
  EXPECT_EQ(std::string("hello world, long enough"), str.c_str());
  ASSERT_EQ(kOk, sio->SetSize(5));
  // Shrinking a string keeps it zero-terminated at the new size.
  EXPECT_EQ('\0', str.c_str()[5]);
  EXPECT_EQ(5u, str.size());

  std::vector<uint8_t> bytes;
  // Passing a std::vector by reference binds to it, so the written bytes show up in bytes.
  auto vio = oxa::memory_io::CreateMemoryIO(bytes);
  ASSERT_EQ(kOk, vio->Write(reinterpret_cast<const uint8_t*>("xyz"), 3, &n));
  EXPECT_EQ((std::vector<uint8_t>{'x', 'y', 'z'}), bytes);
}

TEST(MemoryIOTest, QueryInterfaceAndLiveObjects) {
  const int32_t live = oxa::GetObjectModuleCount();
  {
    auto io = oxa::memory_io::CreateMemoryIO(Bytes("abc"));
    // Each live IO object raises the module object count by one until it is released.
    EXPECT_EQ(live + 1, oxa::GetObjectModuleCount());
    void* p = nullptr;
    ASSERT_EQ(kOk, io->QueryInterface(oxa::IIO::kIid, &p));
    EXPECT_EQ(static_cast<void*>(io.get()), p);
    // QueryInterface adds a reference, so Release here drops back to 1; interface id 0 also
    // returns the object itself.
    EXPECT_EQ(1u, io->Release());  // the reference the query added
    ASSERT_EQ(kOk, io->QueryInterface(0, &p));
    EXPECT_EQ(static_cast<void*>(io.get()), p);
    io->Release();
    p = &p;
    EXPECT_EQ(oxa::kErrInterfaceNotSupported, io->QueryInterface(0x1234, &p));
    // An unsupported interface id fails and clears the output pointer.
    EXPECT_EQ(nullptr, p);
  }
  EXPECT_EQ(live, oxa::GetObjectModuleCount());
}

}  // namespace
