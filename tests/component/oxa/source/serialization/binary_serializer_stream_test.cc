// The binary serializer over outside streams: files beyond the 32-bit
// offsets (sparse), and pipes, without holding the stream in memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fakes/framework_services.h"
#include "serialization_test_doubles.h"
#include "oxa/serialization/binary_serializer.h"
#include "oxa/serialization/serializer_base.h"
#include "oxa/system/file/file_io.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace binary_serializer_stream_test {
namespace {

using oxa::MemberDescriptor;
using oxa::SerObjDescriptor;
using oxa::intrusive_ptr;
using oxa::result_t;
using oxa::types::string_t;
using Bytes = std::vector<uint8_t>;

template <class T>
using VectorHelper = serialization_test::VectorHelper<T>;

struct Piece {
  uint32_t n = 0;
  string_t s;
};
struct Whole {
  uint32_t id = 0;
  Piece inner;
  std::vector<Piece> pieces;
  string_t text;
};

// Descriptor helpers for the two records; kPieceType and kWholeType point at them.
oxa::SerObjDescriptorImpl<Piece> g_piece_helper;
oxa::SerObjDescriptorImpl<Whole> g_whole_helper;
VectorHelper<Piece> g_piece_vector;

// Builds a MemberDescriptor whose offset and size come from the named field, so each table follows
// the struct layout.
#define M(kind, name, flags, type, field, helper) \
  MemberDescriptor { kind, name, flags, static_cast<uint32_t>(offsetof(type, field)), sizeof(type::field), nullptr, nullptr, helper, 0 }
// Ends each field table; its flags are all ones.
const MemberDescriptor kEnd{0, nullptr, 0xFFFFFFFFu, 0, 0, nullptr, nullptr, nullptr, 0};
constexpr uint32_t kPieceId = 0x52300001u;
// Piece's two fields use kinds 4 and 33, the same kinds Whole uses for id and text.
const MemberDescriptor kPieceFields[] = {M(4, "n", 0, Piece, n, nullptr), M(33, "s", 0, Piece, s, nullptr), kEnd};
const SerObjDescriptor kPieceType{kPieceId, "Piece", sizeof(Piece), kPieceFields, &g_piece_helper};
// inner and pieces name Piece by kPieceId, and pieces also carries g_piece_vector to reach its
// elements.
const MemberDescriptor kWholeFields[] = {
    M(4, "id", 0, Whole, id, nullptr),
    M(kPieceId, "inner", 0x00010000u, Whole, inner, nullptr),
    M(kPieceId, "pieces", 0x00012000u, Whole, pieces, &g_piece_vector),
    M(33, "text", 0, Whole, text, nullptr),
    kEnd,
};
const SerObjDescriptor kWholeType{0x52300002u, "Whole", sizeof(Whole), kWholeFields, &g_whole_helper};
#undef M

// Passes a stream through and counts what moves, and where it stood.
class CountingIO final : public oxa::IIO {
 public:
  explicit CountingIO(oxa::IIO* io) : io_(io) {}
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  result_t QueryInterface(oxa::iid_t, void** out) noexcept override {
    *out = nullptr;
    return oxa::kErrInterfaceNotSupported;
  }
  // Adds what the inner stream reports, so a short read counts only the bytes that arrived.
  result_t Read(uint8_t* b, uint32_t n, uint32_t* got) noexcept override {
    const result_t r = io_->Read(b, n, got);
    read += *got;
    return r;
  }
  // writes counts calls, which lets a test see whether output went out in blocks.
  result_t Write(const uint8_t* b, uint32_t n, uint32_t* put) noexcept override {
    const result_t r = io_->Write(b, n, put);
    written += *put;
    ++writes;
    return r;
  }
  result_t Seek(int32_t origin, int64_t offset, uint64_t* p) noexcept override { return io_->Seek(origin, offset, p); }
  result_t GetPosition(uint64_t* p) noexcept override { return io_->GetPosition(p); }
  result_t GetSize(uint64_t* s) noexcept override { return io_->GetSize(s); }
  result_t SetSize(uint64_t s) noexcept override { return io_->SetSize(s); }
  result_t Flush() noexcept override { return io_->Flush(); }
  uint64_t read = 0;
  uint64_t written = 0;
  uint64_t writes = 0;

 private:
  oxa::IIO* io_;
};

// The read end of a pipe: it cannot tell its size or position, nor seek.
class PipeIO final : public oxa::IIO {
 public:
  explicit PipeIO(int fd) : fd_(fd) {}
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  result_t QueryInterface(oxa::iid_t, void** out) noexcept override {
    *out = nullptr;
    return oxa::kErrInterfaceNotSupported;
  }
  result_t Read(uint8_t* b, uint32_t n, uint32_t* got) noexcept override {
    const ssize_t r = ::read(fd_, b, n);
    if (r < 0) return oxa::kErrUnexpected;
    *got = static_cast<uint32_t>(r);
    return oxa::kOk;
  }
  result_t Write(const uint8_t*, uint32_t, uint32_t* put) noexcept override {
    *put = 0;
    return oxa::kErrNotSupported;
  }
  result_t Seek(int32_t, int64_t, uint64_t*) noexcept override { return oxa::kErrNotSupported; }
  result_t GetPosition(uint64_t*) noexcept override { return oxa::kErrNotSupported; }
  result_t GetSize(uint64_t*) noexcept override { return oxa::kErrNotSupported; }
  result_t SetSize(uint64_t) noexcept override { return oxa::kErrNotSupported; }
  result_t Flush() noexcept override { return oxa::kOk; }

 private:
  int fd_;
};

using Host = serialization_test::StreamHost;

// Builds a record whose size grows with the piece count and text length; each piece string is the
// decimal form of i * 7919.
Whole Sample(uint32_t pieces, size_t text_bytes) {
  Whole w;
  w.id = 0xC0FFEE;
  w.inner = Piece{7, string_t("inner")};
  for (uint32_t i = 0; i < pieces; ++i) w.pieces.push_back(Piece{i, string_t(std::to_string(i * 7919u).c_str())});
  w.text = string_t(std::string(text_bytes, 'x').c_str());
  return w;
}

void ExpectSame(const Whole& a, const Whole& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.inner.n, b.inner.n);
  EXPECT_TRUE(a.inner.s == b.inner.s);
  ASSERT_EQ(a.pieces.size(), b.pieces.size());
  for (size_t i = 0; i < a.pieces.size(); ++i) {
    EXPECT_EQ(a.pieces[i].n, b.pieces[i].n);
    EXPECT_TRUE(a.pieces[i].s == b.pieces[i].s);
  }
  EXPECT_EQ(a.text.size(), b.text.size());
  EXPECT_TRUE(a.text == b.text);
}

long PeakRssKiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is the peak resident size, in KiB on Linux, so a difference measures growth of the
  // peak.
  return usage.ru_maxrss;
}

class BinaryStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(oxa::kOk, locator_.get()->GetInterface(oxa::IStructMetaInfoRegistry::kIid, 0, registry_.Ref()));
    for (const SerObjDescriptor* t : {&kPieceType, &kWholeType}) {
      const result_t r = registry_->Register(t);
      // Another test may have registered the type already, so kErrFound counts as success.
      ASSERT_TRUE(r == oxa::kOk || r == oxa::kErrFound);
    }
    // One serializer object serves the stream interface and, through QueryInterface, the memory
    // interface that produces reference bytes.
    ASSERT_EQ(oxa::kOk, services::CreateBinarySerializer(locator_.get(), nullptr, 0, true, nullptr,
                                                         oxa::detail::IBinarySerializer4::kIid, streams_.Ref()));
    ASSERT_EQ(oxa::kOk, streams_->QueryInterface(oxa::IBinarySerializer2::kIid, memory_.Ref()));
    ASSERT_EQ(oxa::kOk, locator_.get()->GetInterface(oxa::IAllocator::kIid, 0, allocator_.Ref()));
  }
  void TearDown() override {
    static_cast<void>(registry_->Unregister(kPieceId));
    static_cast<void>(registry_->Unregister(kWholeType.type_id));
  }

  // Serializes w into memory the allocator provides, copies the range out and frees it.
  Bytes InMemory(const Whole& w, uint32_t format) {
    oxa::SerObjectRef ref{const_cast<Whole*>(&w), &kWholeType, nullptr};
    oxa::BinarySerializerFormat f{format, 0};
    oxa::BinaryOutputRange range{nullptr, nullptr};
    EXPECT_EQ(oxa::kOk, memory_->SerializeEx(&ref, allocator_.get(), &f, &range, nullptr));
    Bytes out(range.begin, range.end);
    allocator_->Free(range.begin);
    return out;
  }

  fakes::FrameworkLocator locator_;
  intrusive_ptr<oxa::IStructMetaInfoRegistry> registry_;
  intrusive_ptr<oxa::detail::IBinarySerializer4> streams_;
  intrusive_ptr<oxa::IBinarySerializer2> memory_;
  intrusive_ptr<oxa::IAllocator> allocator_;
};

// A record at 2.5 GiB in a sparse file of more than 3 GiB: written and
// read where it stands; only its bytes (and one block read ahead) are read.
TEST_F(BinaryStreamTest, RecordBeyondFourGiBOffsetsInASparseFile) {
  char path[] = "/tmp/oxa_stream_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  constexpr uint64_t kAt = 0xA0000000ull;          // 2.5 GiB
  constexpr uint64_t kSize = 0xC0000000ull + 4096;  // past 3 GiB
  // Truncating to past 3 GiB makes a sparse file without writing its contents.
  ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(kSize)));
  intrusive_ptr<oxa::IIO> file = oxa::detail::CreateFileIO(fd);
  // Seeks from the start in steps of at most 1 GiB: 0xA0000000 is reached as 1 GiB, 1 GiB, 0.5
  // GiB, so each offset stays below 2^31.
  auto seek_to = [&](uint64_t at) {
    ASSERT_EQ(oxa::kOk, file->Seek(oxa::kSeekBegin, 0, nullptr));
    for (uint64_t left = at; left != 0;) {
      const uint64_t step = left > 0x40000000u ? 0x40000000u : left;
      ASSERT_EQ(oxa::kOk, file->Seek(oxa::kSeekCurrent, static_cast<int64_t>(step), nullptr));
      left -= step;
    }
  };
  const Whole w = Sample(300, 100000);
  const long rss_before = PeakRssKiB();
  // The final position check tells the two apart: format 0 is unframed, 0x100000 framed.
  for (uint32_t format : {0u, 0x100000u}) {
    SCOPED_TRACE(format);
    const Bytes expected = InMemory(w, format);
    seek_to(kAt);
    // A new CountingIO wraps the file for each format, so the counts are per format.
    CountingIO counted(file.get());
    Host host(&counted);
    oxa::SerObjectRef ref{const_cast<Whole*>(&w), &kWholeType, nullptr};
    oxa::BinarySerializerFormat f{format, 0};
    ASSERT_EQ(oxa::kOk, streams_->SerializeToStream(&ref, &f, &host, nullptr));
    EXPECT_EQ(expected.size(), counted.written);
    EXPECT_LT(counted.writes, expected.size() / 1024);  // blocks, not a write per value
    uint64_t position = 0;
    ASSERT_EQ(oxa::kOk, file->GetPosition(&position));
    EXPECT_EQ(kAt + expected.size(), position);

    // The bytes are those of the memory form.
    Bytes stored(expected.size());
    // pread checks the stored bytes straight from the descriptor without moving the file position.
    ASSERT_EQ(static_cast<ssize_t>(stored.size()), ::pread(fd, stored.data(), stored.size(), static_cast<off_t>(kAt)));
    EXPECT_TRUE(stored == expected);

    seek_to(kAt);
    Whole back;
    oxa::SerObjectRef into{&back, &kWholeType, nullptr};
    f = oxa::BinarySerializerFormat{format, 0};
    ASSERT_EQ(oxa::kOk, streams_->DeserializeFromStream(&into, &f, &host, nullptr));
    ExpectSame(w, back);
    // The reader may read at most 64 KiB beyond the record.
    EXPECT_LE(counted.read, expected.size() + 64 * 1024);
    ASSERT_EQ(oxa::kOk, file->GetPosition(&position));
    // A framed record leaves the stream right after it; an unframed one
    // ends at the end of the input.
    EXPECT_EQ(format != 0 ? kAt + expected.size() : kSize, position);
  }
  // Peak growth under 64 MiB (64 * 1024 KiB) shows that no buffer was sized to the file or its
  // offsets.
  EXPECT_LT(PeakRssKiB() - rss_before, 64 * 1024);
}

// Through a pipe: the writer streams in blocks while the reader decodes
// through its window; neither side holds the whole stream.
TEST_F(BinaryStreamTest, RecordThroughAPipe) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  // 3 MiB of text and 20000 pieces far exceed a pipe's buffer, so the writer blocks until the
  // reader drains it; the two must run at the same time.
  const Whole w = Sample(20000, 3 << 20);
  const Bytes expected = InMemory(w, 0);
  result_t written = oxa::kErrUnexpected;
  uint64_t bytes_written = 0;
  std::thread writer([&] {
    intrusive_ptr<oxa::IIO> out = oxa::detail::CreateFileIO(fds[1]);  // closed with the stream
    CountingIO counted(out.get());
    Host host(&counted);
    oxa::SerObjectRef ref{const_cast<Whole*>(&w), &kWholeType, nullptr};
    oxa::BinarySerializerFormat f{0, 0};
    written = streams_->SerializeToStream(&ref, &f, &host, nullptr);
    bytes_written = counted.written;
  });
  PipeIO in(fds[0]);
  Host host(&in);
  Whole back;
  oxa::SerObjectRef into{&back, &kWholeType, nullptr};
  oxa::BinarySerializerFormat f{0, 0};
  // Reads on this thread while the writer thread fills the pipe.
  const result_t read = streams_->DeserializeFromStream(&into, &f, &host, nullptr);
  writer.join();
  ::close(fds[0]);
  ASSERT_EQ(oxa::kOk, written);
  EXPECT_EQ(expected.size(), bytes_written);
  ASSERT_EQ(oxa::kOk, read);
  // The reader reports the header version it found.
  EXPECT_EQ(1u, f.headerVersion);
  ExpectSame(w, back);
}

// A stream whose position fails is a traced failure of the read.
TEST_F(BinaryStreamTest, StreamFailuresAreAnswered) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  intrusive_ptr<oxa::IIO> pipe_as_file = oxa::detail::CreateFileIO(fds[0]);  // lseek fails on it
  ::close(fds[1]);
  Host host(pipe_as_file.get());
  Whole back;
  oxa::SerObjectRef into{&back, &kWholeType, nullptr};
  oxa::BinarySerializerFormat f{0, 0};
  const result_t r = streams_->DeserializeFromStream(&into, &f, &host, nullptr);
  EXPECT_TRUE(oxa::Failed(r));
  // The failed read leaves the target's id at its default of 0.
  EXPECT_EQ(0u, back.id);
}

}  // namespace
}  // namespace binary_serializer_stream_test
