/*
 * Tests of the temporary stream callbacks returned by TempStreamCallbacks, driven through a fake
 * scan proxy whose depth selects the in-memory limit and whose notifier counts scan start and
 * finish calls. At depth 7 the limit is 0, so the first byte written already goes to a "tmpIO."
 * file in the source's folder. At depth 0 the first 0x200000 bytes stay in memory and only the
 * rest goes to a file. Close, and setSize to 0, remove that file. The remaining tests cover null
 * handles, bad seeks, a missing proxy, a folder that cannot take files, and two threads using
 * separate files.
 */
#include "temp_stream.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fakes/temp_dir.h"

namespace {

using bases_storage::TempStreamCallbacks;

// Only names starting with "tmpIO." are collected, so other entries in the folder don't disturb
// the counts; a missing folder gives an empty list.
std::vector<std::string> TempFiles(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind("tmpIO.", 0) == 0) out.push_back(name);
  }
  closedir(d);
  return out;
}

struct Proxy : zemsdk::IBaseScanProxy {
  // The value GetDepth reports; tests set it to choose the temp stream limit below.
  int32_t depth = 0;
  int started = 0, finished = 0;
  struct Notifier : zemsdk::IBasesStateNotifier {
    Proxy* p;
    void OnScanStarted() override { ++p->started; }
    void OnScanFinished() override { ++p->finished; }
  } notifier;
  Proxy() { notifier.p = this; }
  int32_t GetDepth() override { return depth; }
  void IncrementDepth() override {}
  void DecrementDepth() override {}
  zemsdk::IBasesStateNotifier* GetSupervisor() override { return &notifier; }
  [[nodiscard]] ZemResult OnEngineEvent(zemsdk::IBasesContext*, void*, uint32_t,
                                        ZemPropertyBag*) override {
    return 0;
  }
  uint32_t GetTempStreamLimit(int32_t level) override {
    // 0x200000 bytes for levels up to 2, 512000 up to 6, and 0 beyond, so depth 7 gives a stream
    // with no memory part at all.
    return level <= 2 ? 0x200000 : level <= 6 ? 512000 : 0;
  }
  uint32_t GetMaxValue() override { return 0x7FFFFFFF; }
};

struct Source : bases_storage::ITempStreamSource {
  std::string folder;
  zemsdk::IBaseScanProxy* proxy = nullptr;
  zemsdk::IBaseScanProxy* GetScanProxy() override { return proxy; }
  std::string GetTempStreamFolder() override { return folder; }
};

class TempStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source.folder = dir.path();
    source.proxy = &proxy;
  }
  // Each helper expects the call to succeed and returns its out value; Read trims its buffer to
  // the count actually read.
  void* Open() {
    void* h = nullptr;
    EXPECT_EQ(f.open(&source, &h), 0);
    return h;
  }
  uint32_t Write(void* h, const std::string& data) {
    uint32_t n = 0;
    EXPECT_EQ(f.write(h, data.data(), static_cast<uint32_t>(data.size()), &n), 0);
    return n;
  }
  std::string Read(void* h, uint32_t n) {
    std::string out(n, '\0');
    uint32_t got = 0;
    EXPECT_EQ(f.read(h, &out[0], n, &got), 0);
    out.resize(got);
    return out;
  }
  uint64_t Seek(void* h, int64_t offset, uint32_t origin) {
    uint64_t p = 0;
    EXPECT_EQ(f.seek(h, offset, origin, &p), 0);
    return p;
  }
  fakes::TempDir dir;
  Proxy proxy;
  Source source;
  const ZemStreamCallbacks& f = TempStreamCallbacks();
};

TEST_F(TempStreamTest, DeepStreamsGoToAFileAtOnceAndCloseRemovesIt) {
  proxy.depth = 7;
  void* h = Open();
  EXPECT_TRUE(TempFiles(dir.path()).empty()) << "nothing is made at opening";
  EXPECT_EQ(Write(h, "x"), 1u);
  ASSERT_EQ(TempFiles(dir.path()).size(), 1u);
  // The only "-0" in the file name is its last two characters.
  EXPECT_EQ(TempFiles(dir.path())[0].find("-0"), TempFiles(dir.path())[0].size() - 2);
  Seek(h, 0, 0);
  EXPECT_EQ(Read(h, 10), "x");
  EXPECT_EQ(f.close(h), 0);
  EXPECT_TRUE(TempFiles(dir.path()).empty());
  EXPECT_GT(proxy.finished, 0);
  EXPECT_EQ(proxy.started, proxy.finished) << "every operation restarts the clock it stopped";
}

TEST_F(TempStreamTest, ShallowStreamsStayInMemoryUpToTheLimitAndSplitAtIt) {
  void* h = Open();
  // Fills memory to 4 bytes short of the 0x200000 limit, so the next 10-byte write splits across
  // memory and file.
  const std::string two(0x200000 - 4, 'a');
  EXPECT_EQ(Write(h, two), two.size());
  EXPECT_TRUE(TempFiles(dir.path()).empty());
  EXPECT_EQ(Write(h, "0123456789"), 10u);  // 4 bytes in memory, 6 in the file
  ASSERT_EQ(TempFiles(dir.path()).size(), 1u);
  // Starts 2 bytes before the memory limit, so the read spans the last "aa" in memory and the 10
  // bytes split over memory and file.
  Seek(h, 0x200000 - 6, 0);
  EXPECT_EQ(Read(h, 100), "aa0123456789");
  EXPECT_EQ(Read(h, 10), "") << "at the end: nothing and success";
  uint64_t size = 0;
  EXPECT_EQ(f.getSize(h, &size), 0);
  EXPECT_EQ(size, 0x200000u + 6);
  // Resizing to 1 is refused with the same code as the bad seeks below, while 0 empties the stream
  // and removes its file.
  EXPECT_EQ(static_cast<uint32_t>(f.setSize(h, 1)), 0x80000046u);
  EXPECT_EQ(f.setSize(h, 0), 0);
  EXPECT_TRUE(TempFiles(dir.path()).empty());
  EXPECT_EQ(f.getSize(h, &size), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(f.close(h), 0);
}

TEST_F(TempStreamTest, SeeksStopAtTheEndAndRefuseBadTargets) {
  void* h = Open();
  Write(h, std::string(40, 'b'));
  // A seek past the end stops at the end, here 40.
  EXPECT_EQ(Seek(h, 100, 0), 40u);
  Write(h, "cc");
  // Origin 2 counts from the end: 42 - 4 = 38.
  EXPECT_EQ(Seek(h, -4, 2), 38u);
  EXPECT_EQ(Read(h, 10), "bbcc");
  uint64_t p = 99;
  // From the current position 42, a move of -100 would land before the start; it is refused and
  // the out value reports 42.
  EXPECT_EQ(static_cast<uint32_t>(f.seek(h, -100, 1, &p)), 0x80000046u);
  EXPECT_EQ(p, 42u);
  // Origin 3 is outside the three origins used above.
  EXPECT_EQ(static_cast<uint32_t>(f.seek(h, 0, 3, &p)), 0x80000046u);
  EXPECT_EQ(f.close(h), 0);
}

TEST_F(TempStreamTest, HandlesAndProxiesAreChecked) {
  uint64_t v = 0;
  uint32_t n = 0;
  char b[1];
  EXPECT_EQ(static_cast<uint32_t>(f.seek(nullptr, 0, 0, &v)), 0x80000040u);
  EXPECT_EQ(static_cast<uint32_t>(f.read(nullptr, b, 1, &n)), 0x80000040u);
  EXPECT_EQ(static_cast<uint32_t>(f.write(nullptr, b, 1, &n)), 0x80000040u);
  EXPECT_EQ(static_cast<uint32_t>(f.getSize(nullptr, &v)), 0x80000040u);
  EXPECT_EQ(static_cast<uint32_t>(f.setSize(nullptr, 0)), 0x80000040u);
  EXPECT_EQ(static_cast<uint32_t>(f.close(nullptr)), 0x80000040u);
  // Without a proxy, open fails and clears the handle even though it held a value before.
  source.proxy = nullptr;
  void* h = reinterpret_cast<void*>(1);
  EXPECT_EQ(static_cast<uint32_t>(f.open(&source, &h)), 0x80000046u);
  EXPECT_EQ(h, nullptr);
}

TEST_F(TempStreamTest, AFolderThatCannotTakeFilesFailsTheWriteNotTheProcess) {
  // At depth 7 the first write needs a file, and the folder does not exist; the write reports
  // failure with 0 bytes written, and close still succeeds.
  proxy.depth = 7;
  source.folder = dir.path() + "/missing";
  void* h = Open();
  uint32_t n = 5;
  EXPECT_LT(f.write(h, "x", 1, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(f.close(h), 0);
}

TEST_F(TempStreamTest, StreamsOfTwoThreadsUseDifferentFiles) {
  proxy.depth = 7;
  std::vector<std::string> names[2];
  // Each thread has its own proxy and source at depth 7 and writes 1000 bytes of its own letter;
  // reading them back intact shows the files aren't shared, and none remains after both closes.
  auto run = [&](int i) {
    Proxy own;
    own.depth = 7;
    Source s;
    s.folder = dir.path();
    s.proxy = &own;
    void* h = nullptr;
    ASSERT_EQ(f.open(&s, &h), 0);
    uint32_t n = 0;
    const std::string data(1000, static_cast<char>('a' + i));
    ASSERT_EQ(f.write(h, data.data(), 1000, &n), 0);
    uint64_t p = 0;
    ASSERT_EQ(f.seek(h, 0, 0, &p), 0);
    std::string back(1000, '\0');
    ASSERT_EQ(f.read(h, &back[0], 1000, &n), 0);
    EXPECT_EQ(back, data);
    ASSERT_EQ(f.close(h), 0);
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  EXPECT_TRUE(TempFiles(dir.path()).empty());
}

}  // namespace
