/*
 * Tests the file trace channels of both kinds, reached through the system module's object factory
 * by class id. Each channel appends a banner, the records it accepts and a footer to its file.
 * FileChannelTest runs the same cases for the plain and the extended factory. The extended channel
 * also accepts a byte mask: the file is XORed with the mask repeated from offset 0, so the test
 * decodes it with a separate Python script. The tests check appending, level filtering, refusal of
 * missing folders and links, concurrent writers, flushing, and that reopening a different path
 * starts the mask over.
 */
#include "oxa/tracer/file_channel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "oxa/object/factory.h"
#include "oxa/system/class_ids.h"
#include "oxa/system/module.h"

namespace oxa {
namespace tracer {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The level defaults to 500, below the 1001 that the first test shows is filtered.
TraceRecord Record(const std::string& body, uint32_t level = 500) {
  TraceRecord r;
  r.body = {body.data(), body.data() + body.size()};
  r.level = level;
  return r;
}

// Both steps are checked with EXPECT, so a failure is recorded and the test then stops on the null
// factory.
intrusive_ptr<IFileChannelFactory> Factory(clsid_t clsid) {
  intrusive_ptr<IObjectFactory> factory;
  EXPECT_EQ(system::GetObjectFactory(nullptr, clsid, factory.Ref()), kOk);
  intrusive_ptr<IFileChannelFactory> channels;
  EXPECT_EQ(factory->CreateInstance(nullptr, IFileChannelFactory::kIid, channels.Ref()),
            kOk);
  return channels;
}

// Each byte is widened to one UTF-16 unit, which is right only for ASCII paths such as the
// temporary ones here.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

const char kBannerStart[] = "Uvq TRACE FILE\t";
const char kFooterStart[] = "End of trace file, local time: ";

class FileChannelTest : public ::testing::TestWithParam<clsid_t> {
 protected:
  fakes::TempDir dir_;
};

TEST_P(FileChannelTest, AppendsWithBannerAndFooter) {
  const std::string path = dir_ / "trace.log";
  { std::ofstream(path) << "earlier\n"; }
  auto factory = Factory(GetParam());
  intrusive_ptr<IChannel> channel;
  ASSERT_EQ(factory->CreateChannel(U16(path).c_str(), "my header", channel.Ref()), kOk);
  EXPECT_EQ(channel->Write(Record("first")), kOk);
  // A record above the level limit is dropped, and Write reports kFalse, not an error.
  EXPECT_EQ(channel->Write(Record("filtered", 1001)), kFalse);
  EXPECT_EQ(channel->Write(Record("second")), kOk);
  channel = nullptr;
  const std::string text = ReadFile(path);
  ASSERT_EQ(text.rfind("earlier\n", 0), 0u) << text;
  EXPECT_EQ(text.find(kBannerStart), 8u);
  EXPECT_NE(text.find("\nmy header\n"), std::string::npos);
  const size_t first = text.find("first\nsecond\n");
  ASSERT_NE(first, std::string::npos) << text;
  // first\nsecond\n is 13 bytes, so the footer must follow the last record directly.
  EXPECT_EQ(text.find(kFooterStart), first + 13);
  EXPECT_EQ(text.find("filtered"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);

  // No header and an empty header give the same banner shape (no header line).
  for (const char* header : {static_cast<const char*>(nullptr), ""}) {
    const std::string other = dir_ / (header == nullptr ? "null.log" : "empty.log");
    intrusive_ptr<IChannel> c;
    ASSERT_EQ(factory->CreateChannel(U16(other).c_str(), header, c.Ref()), kOk);
    c = nullptr;
    const std::string t = ReadFile(other);
    const size_t end = t.find("\n\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(t.substr(0, end).find('\n'), std::string::npos) << t;  // one banner line, then the blank line
  }
}

TEST_P(FileChannelTest, RefusesWhatCannotBeOpened) {
  auto factory = Factory(GetParam());
  intrusive_ptr<IChannel> channel;
  // A null path is refused as an invalid argument.
  EXPECT_EQ(factory->CreateChannel(nullptr, channel.Ref()), kErrInvalidArgument);
  EXPECT_EQ(factory->Reserved(), kErrNotImplemented);
  const std::string missing = dir_ / "no/such/folder.log";
  // A missing folder yields a negative code, and the out pointer stays null.
  EXPECT_LT(factory->CreateChannel(U16(missing).c_str(), channel.Ref()), 0);
  EXPECT_EQ(channel, nullptr);
  // A link is not followed.
  const std::string link = dir_ / "link.log";
  ASSERT_EQ(symlink((dir_ / "target.log").c_str(), link.c_str()), 0);
  EXPECT_LT(factory->CreateChannel(U16(link).c_str(), channel.Ref()), 0);
  struct stat st {};
  // The link points at a file that does not exist, and lstat failing shows the channel did not
  // create it through the link.
  EXPECT_NE(lstat((dir_ / "target.log").c_str(), &st), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileChannelTest,
                         ::testing::Values(system::kClsidFileChannelFactory, system::kClsidFileChannelExFactory));

TEST(FileChannelEx, BigRecordsDoNotInterleaveAndTheMaskCoversEverything) {
  fakes::TempDir dir;
  const std::string path = dir / "masked.log";
  const uint8_t maskBytes[] = {0x5A, 0x00, 0xC3};
  const ByteRange mask{maskBytes, maskBytes + 3};
  auto factory = Factory(system::kClsidFileChannelExFactory);
  intrusive_ptr<IChannel> channel;
  ASSERT_EQ(factory->CreateChannel(U16(path).c_str(), true, "hdr", &mask, channel.Ref()), kOk);
  const std::string big(200000, 'B');
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // Thread t writes 50 lines of 1000 + t copies of the letter 'a' + t, so each line's length
      // and letter tell which writer made it.
      const std::string line(1000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) static_cast<void>(channel->Write(Record(line)));
    });
  }
  EXPECT_EQ(channel->Write(Record(big)), kOk);
  for (auto& w : writers) w.join();
  intrusive_ptr<IChannelFlusher> flusher;
  ASSERT_EQ(channel->QueryInterface(IChannelFlusher::kIid, flusher.Ref()), kOk);
  EXPECT_EQ(flusher->Flush(), kOk);
  const size_t flushedSize = ReadFile(path).size();
  // 200000 bytes of the big record plus 4 × 50 × 1000 bytes of lines give 400000, and the banner
  // and line breaks add more.
  EXPECT_GT(flushedSize, 200000u + 4 * 50 * 1000);  // everything written before Flush is in the file
  flusher = nullptr;
  channel = nullptr;

  // An independent decoder: XOR with the mask from the first byte of the file.
  const fakes::CommandResult r = fakes::RunShell(
      "python3 -c \"import sys;d=open(sys.argv[1],'rb').read();m=bytes([0x5a,0,0xc3]);"
      "sys.stdout.buffer.write(bytes(b^m[i%3] for i,b in enumerate(d)))\" '" + path + "'",
      false);
  ASSERT_EQ(r.status, 0);
  const std::string& text = r.output;
  EXPECT_EQ(text.rfind(kBannerStart, 0), 0u);
  EXPECT_NE(text.find("\nhdr\n"), std::string::npos);
  EXPECT_NE(text.find("\n" + big + "\n"), std::string::npos);
  std::istringstream lines(text);
  std::string line;
  int counts[4] = {0, 0, 0, 0};
  while (std::getline(lines, line)) {
    // Only the writers' lines match this length and first letter; each must be the whole run of
    // its own letter, with no other record inside.
    if (line.size() >= 1000 && line.size() <= 1003 && line[0] >= 'a' && line[0] <= 'd') {
      const int t = line[0] - 'a';
      ASSERT_EQ(line, std::string(1000 + t, line[0]));  // no other record inside
      ++counts[t];
    }
  }
  for (int c : counts) EXPECT_EQ(c, 50);
  EXPECT_NE(text.find(kFooterStart), std::string::npos);
}

TEST(FileChannelEx, ReopeningRestartsTheMask) {
  fakes::TempDir dir;
  const uint8_t maskBytes[] = {1, 2, 3};
  const ByteRange mask{maskBytes, maskBytes + 3};
  intrusive_ptr<Object<FileChannelEx>> channel(new Object<FileChannelEx>());
  // The mask is given on each Open, and every file starts masking at its first byte.
  ASSERT_EQ(channel->Open((dir / "a.log").c_str(), nullptr, &mask), kOk);
  static_cast<void>(channel->Write(Record("x")));
  ASSERT_EQ(channel->Open((dir / "a.log").c_str(), nullptr, &mask), kOk);  // same path: nothing happens
  ASSERT_EQ(channel->Open((dir / "b.log").c_str(), nullptr, &mask), kOk);
  channel = nullptr;
  for (const char* name : {"a.log", "b.log"}) {
    const std::string bytes = ReadFile(dir / name);
    ASSERT_GE(bytes.size(), 3u);
    // Both files begin with the banner's first two bytes XORed with the first two mask bytes, so
    // the mask started over for b.log.
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), static_cast<uint8_t>('U' ^ 1)) << name;
    EXPECT_EQ(static_cast<uint8_t>(bytes[1]), static_cast<uint8_t>('v' ^ 2)) << name;
  }
}

}  // namespace
}  // namespace tracer
}  // namespace oxa
