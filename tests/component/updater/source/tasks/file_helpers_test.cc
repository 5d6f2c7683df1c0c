// Copying a stream into a descriptor: chunk sizes seen by the receiving end
// of a packet socket (one packet per write), and the copy checked by cmp.
#include "updater/tasks/file_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "oxa/memory_io/memory_io.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace file_helpers_test {
namespace {

using namespace updater;

// The sizes of the writes that reached the other end of a SOCK_SEQPACKET pair.
class PacketSink {
 public:
  PacketSink() {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds));
    writeFd_ = fds[0];
    readFd_ = fds[1];
    reader_ = std::thread([this] {
      std::vector<uint8_t> buffer(1 << 20);
      for (;;) {
        const ssize_t n = recv(readFd_, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        sizes_.push_back(static_cast<size_t>(n));
      }
    });
  }
  ~PacketSink() {
    if (writeFd_ >= 0) close(writeFd_);
    if (reader_.joinable()) reader_.join();
    close(readFd_);
  }
  int fd() const { return writeFd_; }
  // Closes the writing end and waits for the reader to see the end.
  std::vector<size_t> Finish() {
    close(writeFd_);
    writeFd_ = -1;
    reader_.join();
    return sizes_;
  }

 private:
  int writeFd_ = -1;
  int readFd_ = -1;
  std::thread reader_;
  std::vector<size_t> sizes_;
};

oxa::intrusive_ptr<oxa::IIO> MemorySource(size_t size) {
  oxa::intrusive_ptr<oxa::IIO> io = oxa::memory_io::CreateMemoryIO();
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  uint32_t written = 0;
  EXPECT_EQ(oxa::kOk, io->Write(bytes.data(), static_cast<uint32_t>(size), &written));
  EXPECT_EQ(oxa::kOk, io->Seek(oxa::kSeekBegin, 0, nullptr));
  return io;
}

TEST(CopyStreamToDescriptor, WritesInChunksOfTheBlockSize) {
  struct Case {
    size_t size;
    bool limited;
    uint64_t limit;
    std::vector<size_t> writes;
  };
  const Case cases[] = {
      {0x18000, false, 0, {0x8000, 0x8000, 0x8000}},
      {0x8001, false, 0, {0x8000, 1}},
      {0, false, 0, {}},
      {0x18000, true, 0x9000, {0x8000, 0x1000}},
      {0x100, true, 0x9000, {0x100}},
      {0x100, true, 0, {}},
  };
  for (const Case& c : cases) {
    PacketSink sink;
    auto source = MemorySource(c.size);
    uint64_t copied = 99;
    ASSERT_EQ(oxa::kOk, CopyStreamToDescriptor(source.get(), sink.fd(),
                                               c.limited ? &c.limit : nullptr, &copied));
    EXPECT_EQ(c.writes, sink.Finish()) << "size " << c.size;
    uint64_t total = 0;
    for (size_t w : c.writes) total += w;
    EXPECT_EQ(total, copied);
  }
}

TEST(CopyStreamToDescriptor, CopyIsCmpEqual) {
  fakes::TempDir dir;
  const std::string from = dir.path() + "/from";
  const std::string to = dir.path() + "/to";
  ASSERT_EQ(0, fakes::RunShell("head -c 200001 /dev/urandom > " + from).status);
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  auto source = OpenFileStream(in);
  EXPECT_EQ(-1, in);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  uint64_t copied = 0;
  EXPECT_EQ(oxa::kOk, CopyStreamToDescriptor(source.get(), out, nullptr, &copied));
  close(out);
  EXPECT_EQ(200001u, copied);
  EXPECT_EQ(0, fakes::RunShell("cmp " + from + " " + to).status);
}

TEST(CopyStreamToDescriptor, WriteErrorsAnswerTheirCode) {
  auto source = MemorySource(0x100);
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  close(fds[1]);
  uint64_t copied = 7;
  // A descriptor open for reading only.
  EXPECT_TRUE(oxa::Failed(CopyStreamToDescriptor(source.get(), fds[0], nullptr, &copied)));
  EXPECT_EQ(0u, copied);
  close(fds[0]);
  EXPECT_EQ(oxa::kErrInvalidArgument, CopyStreamToDescriptor(nullptr, 1, nullptr, nullptr));
}

TEST(FileHelpers, AnyFileChanged) {
  std::vector<VARNO::FileInfo> files;
  EXPECT_FALSE(AnyFileChanged(files));
  files.emplace_back("a", "/", VARNO::base, false);
  files.emplace_back("b", "/", VARNO::base, false);
  EXPECT_FALSE(AnyFileChanged(files));
  files[1].transaction.changeStatus = VARNO::added;
  EXPECT_TRUE(AnyFileChanged(files));
}

}  // namespace
}  // namespace file_helpers_test
