// The raw LZMA codec against the LZMA SDK's own command-line coder and xz.
#include "varno/formats/lzma_buffer.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fakes/shell_command.h"
#include "test_util.h"
#include "varno/formats/yield.h"

namespace VARNO {
// Named, so that its helpers stay apart from the other test files built with it.
namespace lzma_buffer_test {
namespace {
using namespace formats_test;

// lzma_alone's dictionary switch takes a power of two; any dictionary of the
// same power-of-two class gives the same stream, so the smallest power not
// below our dictionary (at least 2^12) is the peer's setting.
int DictionaryLog(size_t length) {
  // The peer's smallest setting is 2^12, so the search starts at 12. For example, length 5000
  // gives dict 5000, and 4096 < 5000 lifts log to 13 (8192). A 1-byte input stays at 12, and any
  // length above kLzmaMaxEncoderDictionary is clamped first.
  size_t dict = std::min<size_t>(length, kLzmaMaxEncoderDictionary);
  int log = 12;
  while ((size_t(1) << log) < dict) ++log;
  return log;
}

// Writes the input to a file and runs lzma_alone with every coder switch pinned, so that the
// peer's stream can be compared byte for byte with LzmaPackBuffer's output.
Bytes PeerEncode(const TempDir& dir, const Bytes& data) {
  WriteFile(dir.File("in"), data);
  std::string cmd = "lzma_alone e '" + dir.File("in") + "' '" + dir.File("out") +
                    "' -a1 -fb256 -mfbt4 -lc3 -lp0 -pb2 -mt1 -d" +
                    std::to_string(DictionaryLog(data.size())) + " >/dev/null 2>&1";
  EXPECT_EQ(fakes::RunShell(cmd, false).status, 0) << cmd;
  Bytes out = ReadFile(dir.File("out"));
  // 5 property bytes and the 8-byte size.
  EXPECT_GE(out.size(), 13u);
  // The peer writes the .lzma header in front of the stream; skipping those 13 bytes leaves only
  // the raw stream that LzmaPackBuffer produces.
  return Bytes(out.begin() + 13, out.end());
}

// The buffer is sized at the input plus half plus 1024 so that incompressible random input still
// fits. The capacity argument goes in as the room available and comes back as the bytes written,
// and the resize trims the buffer to that count.
Bytes Pack(const Bytes& data) {
  Bytes out(data.size() + data.size() / 2 + 1024);
  size_t capacity = out.size();
  EXPECT_EQ(LzmaPackBuffer(data.data(), data.size(), out.data(), &capacity), 0);
  out.resize(capacity);
  return out;
}

// The sizes sit on both sides of 4096 and past 65536, with text and random data mixed. Each case
// must match the peer exactly and must also unpack back to its input.
TEST(LzmaBuffer, EncoderMatchesPeerByteForByte) {
  TempDir dir;
  struct Case {
    size_t size;
    bool text;
  } cases[] = {{1, false},    {2, true},    {100, true},    {4095, true},
               {4096, false}, {4097, true}, {65539, false}, {100000, true}};
  for (const Case& c : cases) {
    Bytes data = c.text ? TextBytes(c.size, uint32_t(c.size)) : RandomBytes(c.size, 7);
    Bytes ours = Pack(data);
    EXPECT_EQ(ours, PeerEncode(dir, data)) << "size " << c.size;
    Bytes back(data.size());
    EXPECT_EQ(LzmaUnpackBuffer(ours.data(), ours.size(), back.data(), back.size()), 0);
    EXPECT_EQ(back, data);
  }
}

// `xz --format=lzma` writes the same 13-byte header, so the stream starts at offset 13 and the
// original size is handed in separately.
TEST(LzmaBuffer, XzLzmaStreamsUnpack) {
  TempDir dir;
  for (size_t size : {size_t(1), size_t(5000), size_t(700000)}) {
    Bytes data = TextBytes(size, 3);
    WriteFile(dir.File("x"), data);
    ASSERT_EQ(fakes::RunShell("xz --format=lzma -k -f -c '" + dir.File("x") + "' > '" +
                                  dir.File("x.lzma") + "'",
                              false)
                  .status,
              0);
    Bytes stream = ReadFile(dir.File("x.lzma"));
    ASSERT_GT(stream.size(), 13u);
    Bytes back(size);
    EXPECT_EQ(LzmaUnpackBuffer(stream.data() + 13, stream.size() - 13, back.data(), size), 0);
    EXPECT_EQ(back, data);
  }
}

// Every failure below returns -1.
TEST(LzmaBuffer, ArgumentsAndShortOutputsFail) {
  Bytes data = TextBytes(5000, 1);
  Bytes packed = Pack(data);
  // The output is one byte longer than the content, so decoding must run out of stream before it
  // fills the output.
  Bytes back(data.size() + 1);
  // One byte more than the content: the stream runs out first.
  EXPECT_EQ(LzmaUnpackBuffer(packed.data(), packed.size(), back.data(), back.size()), -1);
  // A cut stream.
  EXPECT_EQ(LzmaUnpackBuffer(packed.data(), packed.size() / 2, back.data(), data.size()), -1);
  // A null input, an empty input and a zero-length output are each refused.
  EXPECT_EQ(LzmaUnpackBuffer(nullptr, 1, back.data(), 1), -1);
  EXPECT_EQ(LzmaUnpackBuffer(packed.data(), 0, back.data(), 1), -1);
  EXPECT_EQ(LzmaUnpackBuffer(packed.data(), packed.size(), back.data(), 0), -1);

  // This buffer is one byte smaller than the stream that Pack produced, so packing cannot fit, and
  // capacity is set to 0 on failure.
  Bytes out(packed.size() - 1);
  size_t capacity = out.size();
  EXPECT_EQ(LzmaPackBuffer(data.data(), data.size(), out.data(), &capacity), -1);
  EXPECT_EQ(capacity, 0u);
  // A zero capacity, empty input and a null capacity pointer are each refused.
  capacity = 0;
  EXPECT_EQ(LzmaPackBuffer(data.data(), data.size(), out.data(), &capacity), -1);
  capacity = 10;
  EXPECT_EQ(LzmaPackBuffer(data.data(), 0, out.data(), &capacity), -1);
  EXPECT_EQ(LzmaPackBuffer(data.data(), 1, out.data(), nullptr), -1);
}

// A progress sink for LzmaYieldProgress. It counts yieldCpu calls and, once throwAfter is set,
// throws from inside the coder to show that the exception ends coding with -1.
struct CountingYield : IYieldCpuContext {
  int calls = 0;
  bool throwAfter = false;
  void yieldCpu() override {
    ++calls;
    if (throwAfter) throw std::runtime_error("cancelled");
  }
};

TEST(LzmaBuffer, ProgressIsCalledAndItsExceptionsStopCoding) {
  Bytes data = RandomBytes(256 << 10, 9);
  Bytes packed(data.size() + data.size() / 16);
  size_t capacity = packed.size();
  CountingYield yield;
  ASSERT_EQ(
      LzmaPackBuffer(data.data(), data.size(), packed.data(), &capacity, LzmaYieldProgress, &yield),
      0);
  EXPECT_GT(yield.calls, 0);
  // From now on, the first progress call throws. The pack call returns -1 instead of letting the
  // exception escape, and it resets the capacity to 0.
  yield.throwAfter = true;
  size_t again = packed.size();
  EXPECT_EQ(
      LzmaPackBuffer(data.data(), data.size(), packed.data(), &again, LzmaYieldProgress, &yield),
      -1);
  EXPECT_EQ(again, 0u);

  // The decoder reports once per MiB produced: 3 MiB of zeros, packed by xz.
  TempDir dir;
  Bytes zeros(3 << 20, 0);
  WriteFile(dir.File("z"), zeros);
  ASSERT_EQ(fakes::RunShell(
                "xz --format=lzma -c '" + dir.File("z") + "' > '" + dir.File("z.lzma") + "'", false)
                .status,
            0);
  Bytes stream = ReadFile(dir.File("z.lzma"));
  // The output is filled with 1s so that a successful decode is seen to overwrite every byte with
  // zero.
  Bytes back(zeros.size(), 1);
  // Resets both the counter and throwAfter before decoding.
  yield = CountingYield();
  ASSERT_EQ(LzmaUnpackBuffer(stream.data() + 13, stream.size() - 13, back.data(), back.size(),
                             LzmaYieldProgress, &yield),
            0);
  EXPECT_GE(yield.calls, 2);
  EXPECT_EQ(back, zeros);
  // A throw during decoding likewise makes the unpack return -1.
  yield.throwAfter = true;
  EXPECT_EQ(LzmaUnpackBuffer(stream.data() + 13, stream.size() - 13, back.data(), back.size(),
                             LzmaYieldProgress, &yield),
            -1);
}

}  // namespace
}  // namespace lzma_buffer_test
}  // namespace VARNO
