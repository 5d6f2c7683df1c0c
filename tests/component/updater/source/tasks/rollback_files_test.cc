// Rollback, recovery and key-list files: golden bytes from an independent
// encoder, round trips, durable replacement and refusal of damaged files.
#include "updater/tasks/rollback_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>

#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "tasks_test_locator.h"
#include "test_paths.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace rollback_files_test {
namespace {

using namespace updater;
using tasks_test::Bytes;
using tasks_test::Hex;

// Runs the fixture script through the shell and returns its printed output. That output is
// compared with Hex() of the bytes written here.
std::string Golden(const char* which) {
  return fakes::ShellOutput(
      std::string("python3 " VYL_SOURCE_DIR "/tests/fixtures/updater_tasks/make_golden.py ") +
      which);
}

// Reads the whole file as bytes; a missing file yields an empty result.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  // The file is truncated first, so each write fully replaces the earlier content.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Lists entries other than "." and "..". An unreadable folder gives an empty list. The tests use
// it to show that no temporary file is left behind.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  closedir(d);
  return names;
}

u16string_t U16(const std::string& ascii) {
  // Widens each byte, so only ASCII paths come out right.
  return u16string_t(std::u16string(ascii.begin(), ascii.end()).c_str());
}

// The fixture of make_golden.py.
RollbackInfo GoldenRollback() {
  // Two files cover the encoder's cases. The first has every field set and a checksum that counts
  // 0 to 15. The second has a non-ASCII name, an all-0xFF checksum, a negative change status and
  // the catalog flag.
  RollbackInfo info;
  info.basesDate = ParseBasesDate("15032024 1230");
  RollbackFileInfo a;
  a.filename = u"base001.avc";
  a.relativeURLPath = u"bases/av/";
  a.localPath = u"%BaseFolder%/";
  for (uint8_t i = 0; i < 16; ++i) a.md5[i] = i;
  a.components.push_back(u"AVS");
  a.components.push_back(u"CORE");
  a.type = 0;
  a.replaceMode = 1;
  a.updateDate = u"15032024 1200";
  a.changeStatus = 2;
  RollbackFileInfo b;
  b.filename = u"\u0444\u0430\u0439\u043b.dat";
  b.localPath = u"/data/b/";
  b.md5.fill(0xFF);
  b.type = 3;
  b.changeStatus = -1;
  b.isCatalogFile = true;
  info.files.push_back(a);
  info.files.push_back(b);
  return info;
}

void ExpectSame(const RollbackInfo& want, const RollbackInfo& got) {
  EXPECT_EQ(want.basesDate, got.basesDate);
  // Stops on a size mismatch before the loop could index past the shorter list.
  ASSERT_EQ(want.files.size(), got.files.size());
  for (size_t i = 0; i < want.files.size(); ++i) {
    const RollbackFileInfo& w = want.files[i];
    const RollbackFileInfo& g = got.files[i];
    EXPECT_EQ(w.filename, g.filename);
    EXPECT_EQ(w.relativeURLPath, g.relativeURLPath);
    EXPECT_EQ(w.localPath, g.localPath);
    EXPECT_EQ(w.md5, g.md5);
    ASSERT_EQ(w.components.size(), g.components.size());
    for (size_t c = 0; c < w.components.size(); ++c) EXPECT_EQ(w.components[c], g.components[c]);
    EXPECT_EQ(w.type, g.type);
    EXPECT_EQ(w.replaceMode, g.replaceMode);
    EXPECT_EQ(w.updateDate, g.updateDate);
    EXPECT_EQ(w.changeStatus, g.changeStatus);
    EXPECT_EQ(w.isCatalogFile, g.isCatalogFile);
  }
}

class RollbackFiles : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  tasks_test::TaskLocator locator_;
  fakes::TempDir dir_;
};

TEST_F(RollbackFiles, RollbackFileMatchesTheGoldenBytesAndReadsBack) {
  const u16string_t folder = U16(Path("r/deep"));
  // The folder "r/deep" does not exist yet, so a successful write shows that it gets created. The
  // result must be owner-only (0600) and the only entry in the folder.
  ASSERT_EQ(oxa::kOk, WriteRollbackFile(locator_.get(), folder, GoldenRollback()));
  const std::string file = Path("r/deep/rollback.dat");
  EXPECT_EQ(Golden("rollback"), Hex(ReadFile(file)));
  struct stat st {};
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(std::vector<std::string>{"rollback.dat"},
            Names(Path("r/deep")));  // no temporary file left

  RollbackInfo back;
  ASSERT_EQ(oxa::kOk, ReadRollbackInfoFile(locator_.get(), U16(file), back));
  ExpectSame(GoldenRollback(), back);
}

TEST_F(RollbackFiles, ReplacingKeepsOneFileAndTheNewContent) {
  const u16string_t folder = U16(dir_.path());
  RollbackInfo first = GoldenRollback();
  ASSERT_EQ(oxa::kOk, WriteRollbackFile(locator_.get(), folder, first));
  RollbackInfo second;
  second.basesDate = 42;
  ASSERT_EQ(oxa::kOk, WriteRollbackFile(locator_.get(), folder, second));
  // The read target starts filled with the first content. An empty file list after reading shows
  // that the reader replaces the old state instead of adding to it.
  RollbackInfo back = first;
  ASSERT_EQ(oxa::kOk, ReadRollbackInfoFile(locator_.get(), U16(Path("rollback.dat")), back));
  EXPECT_EQ(42, back.basesDate);
  EXPECT_TRUE(back.files.empty());  // an empty list still makes a file
  EXPECT_EQ(1u, Names(dir_.path()).size());
}

TEST_F(RollbackFiles, AFailedReplacementLeavesNoTemporaryFile) {
  // The rename cannot replace a folder: the write fails after the temporary
  // file was made and synced.
  ASSERT_EQ(0, mkdir(Path("rollback.dat").c_str(), 0700));
  EXPECT_TRUE(oxa::Failed(WriteRollbackFile(locator_.get(), U16(dir_.path()), GoldenRollback())));
  // Only the folder that blocked the rename remains.
  EXPECT_EQ(std::vector<std::string>{"rollback.dat"}, Names(dir_.path()));
}

TEST_F(RollbackFiles, EmptyAndTruncatedFilesAreRefusedAsAWhole) {
  const Bytes good = [&] {
    EXPECT_EQ(oxa::kOk, WriteRollbackFile(locator_.get(), U16(dir_.path()), GoldenRollback()));
    return ReadFile(Path("rollback.dat"));
  }();
  const std::string damaged = Path("damaged.dat");
  WriteFile(damaged, Bytes());
  RollbackInfo back = GoldenRollback();
  // An empty file gives exactly kErrUnspecifiedError, and the preset list is cleared.
  EXPECT_EQ(oxa::kErrUnspecifiedError, ReadRollbackInfoFile(locator_.get(), U16(damaged), back));
  EXPECT_TRUE(back.files.empty());
  // Every cut of the file, and a byte too many.
  for (size_t size = 1; size <= good.size(); ++size) {
    // Every prefix from 1 byte up to one byte short is tried, and at full length one extra byte is
    // appended. The intact file is therefore never tested here.
    Bytes bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
    if (size == good.size()) bytes.push_back(0);
    WriteFile(damaged, bytes);
    back = GoldenRollback();
    EXPECT_TRUE(oxa::Failed(ReadRollbackInfoFile(locator_.get(), U16(damaged), back)))
        << "size " << bytes.size();
    // A failed read leaves the result empty with date 0, never partly filled from the damaged
    // bytes.
    EXPECT_TRUE(back.files.empty() && back.basesDate == 0) << "size " << bytes.size();
  }
}

TEST_F(RollbackFiles, MissingFileAndFolderFailWithThePlatformCode) {
  RollbackInfo back;
  EXPECT_TRUE(oxa::Failed(ReadRollbackInfoFile(locator_.get(), U16(Path("none.dat")), back)));
  // An empty folder is refused as an invalid argument before any file is touched.
  EXPECT_EQ(oxa::kErrInvalidArgument,
            WriteRollbackFile(locator_.get(), u16string_t(), GoldenRollback()));
  // Unlike the rollback write above, a recovery write into a folder that does not exist fails.
  EXPECT_TRUE(
      oxa::Failed(WriteRecoveryFile(locator_.get(), U16(Path("no/such")), GoldenRollback())));
}

TEST_F(RollbackFiles, RecoveryFileIsWrittenOnlyForAList) {
  const u16string_t folder = U16(dir_.path());
  // An empty list writes nothing and answers kFalse.
  EXPECT_EQ(oxa::kFalse, WriteRecoveryFile(locator_.get(), folder, RollbackInfo()));
  EXPECT_TRUE(Names(dir_.path()).empty());
  ASSERT_EQ(oxa::kOk, WriteRecoveryFile(locator_.get(), folder, GoldenRollback()));
  // A recovery file holds the same bytes as a rollback file with the same content.
  EXPECT_EQ(Golden("rollback"), Hex(ReadFile(Path("recovery.dat"))));
  RollbackInfo back;
  ASSERT_EQ(oxa::kOk, ReadRollbackInfoFile(locator_.get(), RecoveryFilePath(folder), back));
  ExpectSame(GoldenRollback(), back);
}

TEST_F(RollbackFiles, KeyListCarriesTheCrcTrailer) {
  facade::RsaKeyList keys;
  facade::RsaKey first;
  first.number = 1;
  // Six key bytes for the first key; the second key stays empty, and that round trip is checked
  // too.
  for (uint8_t b : {0x06, 0x02, 0x00, 0x00, 0x00, 0xA4}) first.key.push_back(b);
  facade::RsaKey second;
  second.number = 200;
  keys.rsaKeys.push_back(first);
  keys.rsaKeys.push_back(second);
  const std::string file = Path("uaspubkeys.dat");
  ASSERT_EQ(oxa::kOk, WriteKeyListFile(locator_.get(), U16(file), keys));
  const Bytes bytes = ReadFile(file);
  EXPECT_EQ(Golden("keys"), Hex(bytes));

  facade::RsaKeyList back;
  ASSERT_EQ(oxa::kOk, ReadKeyListFile(locator_.get(), U16(file), back));
  ASSERT_EQ(2u, back.rsaKeys.size());
  EXPECT_EQ(1, back.rsaKeys[0].number);
  ASSERT_EQ(6u, back.rsaKeys[0].key.size());
  EXPECT_EQ(0xA4, back.rsaKeys[0].key[5]);
  EXPECT_EQ(200, back.rsaKeys[1].number);
  EXPECT_TRUE(back.rsaKeys[1].key.empty());

  Bytes flipped = bytes;
  // Flipping one bit in the middle breaks the CRC trailer. The read fails and clears the list.
  flipped[flipped.size() / 2] ^= 1;
  WriteFile(file, flipped);
  EXPECT_EQ(oxa::kErrUnspecifiedError, ReadKeyListFile(locator_.get(), U16(file), back));
  EXPECT_TRUE(back.rsaKeys.empty());
  WriteFile(file, Bytes(bytes.begin(), bytes.begin() + 4));
  EXPECT_EQ(oxa::kErrUnspecifiedError, ReadKeyListFile(locator_.get(), U16(file), back));
  // A missing file answers kErrNotFound, distinct from the code for a damaged one.
  EXPECT_EQ(oxa::kErrNotFound, ReadKeyListFile(locator_.get(), U16(Path("absent.dat")), back));
}

// A FIFO in a state file's place: the reader answers at once instead of
// waiting for a writer that never comes.
TEST_F(RollbackFiles, AFifoInPlaceOfAStateFileIsRefusedWithoutBlocking) {
  struct Case {
    const char* name;
    std::function<oxa::result_t(const u16string_t&)> read;
  };
  oxa::IServiceLocator* locator = locator_.get();
  const Case cases[] = {
      {"rollback.dat",
       [locator](const u16string_t& path) {
         RollbackInfo info;
         return ReadRollbackInfoFile(locator, path, info);
       }},
      {"recovery.dat",
       [locator](const u16string_t& path) {
         RollbackInfo info;
         return ReadRollbackInfoFile(locator, path, info);
       }},
      {"uaspubkeys.dat",
       [locator](const u16string_t& path) {
         facade::RsaKeyList keys;
         return ReadKeyListFile(locator, path, keys);
       }},
  };
  for (const Case& c : cases) {
    const std::string path = Path(c.name);
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600)) << c.name;
    // The read runs on its own thread so that a reader blocked on the FIFO cannot hang the test.
    // The test waits at most 30 seconds for it.
    auto answer = std::async(std::launch::async, c.read, U16(path));
    const bool answered = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!answered) {
      // A writer lets a reader blocked in open(2) go, so the test ends.
      const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) close(writer);
    }
    EXPECT_TRUE(answered) << c.name << ": the reader waited for a writer";
    // get() returns once the reader has finished, including the case where it was freed by the
    // writer above.
    EXPECT_TRUE(oxa::Failed(answer.get())) << c.name;
  }
}

TEST(RollbackPaths, JoinPath) {
  struct Case {
    const char16_t* path;
    const char16_t* name;
    const char16_t* expected;
  };
  // A separator is added only when the path is non-empty and lacks one. An empty name leaves the
  // path as it is.
  const Case cases[] = {{u"", u"recovery.dat", u"recovery.dat"},
                        {u"/d/r/", u"recovery.dat", u"/d/r/recovery.dat"},
                        {u"/d/r", u"recovery.dat", u"/d/r/recovery.dat"},
                        {u"/d/r", u"", u"/d/r"}};
  for (const Case& c : cases) EXPECT_EQ(u16string_t(c.expected), JoinPath(c.path, c.name));
  EXPECT_EQ(u16string_t(u"/x/recovery.dat"), RecoveryFilePath(u"/x"));
}

TEST(RollbackPaths, CheckFileExists) {
  fakes::TempDir dir;
  const std::string file = dir.path() + "/f";
  WriteFile(file, Bytes{1});
  EXPECT_EQ(oxa::kOk, CheckFileExists(U16(file)));
  // A missing file, a path under a missing folder and a path under a plain file all answer kFalse.
  // An empty path is an invalid argument.
  EXPECT_EQ(oxa::kFalse, CheckFileExists(U16(dir.path() + "/missing")));
  EXPECT_EQ(oxa::kFalse, CheckFileExists(U16(dir.path() + "/missing/deeper")));
  EXPECT_EQ(oxa::kFalse, CheckFileExists(U16(file + "/under-a-file")));
  EXPECT_EQ(oxa::kErrInvalidArgument, CheckFileExists(u16string_t()));
}

TEST(RollbackPaths, ParseBasesDate) {
  // Dates are read as "DDMMYYYY HHMM", with the space optional. The value counts 100-ns units
  // since 1601-01-01 UTC, and text that does not parse gives 0.
  EXPECT_EQ(0, ParseBasesDate(""));
  EXPECT_EQ(0, ParseBasesDate("not a date"));
  // 1970-01-01 00:00 UTC is 11644473600 seconds after 1601-01-01.
  EXPECT_EQ(116444736000000000LL, ParseBasesDate("01011970 0000"));
  EXPECT_EQ(ParseBasesDate("150320241230"), ParseBasesDate("15032024 1230"));
  // Past 2038-01-19, where a 32-bit time_t wraps: 2040-03-01 12:00 UTC.
  EXPECT_EQ((2214216000LL + 11644473600LL) * 10000000LL, ParseBasesDate("01032040 1200"));
  // Two times one minute apart, at the 32-bit limit, must still be ordered.
  EXPECT_LT(ParseBasesDate("19012038 0314"), ParseBasesDate("19012038 0315"));
  // February 31 is refused with 0 rather than rolled into March.
  EXPECT_EQ(0, ParseBasesDate("31022024 1200"));
  EXPECT_EQ(0, ParseBasesDate("30021970 0000")) << "an impossible date is no epoch";
}

}  // namespace
}  // namespace rollback_files_test
