// The database manager against real folders: listings against find(1),
// confinement of names, the second folder and the log lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/engine_allocator.h"
#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "loader_test_util.h"
#include "zemsdk/engine/loader/database_manager.h"

namespace zemsdk {
namespace engine {
namespace {

void WriteAll(const std::string& path, const std::string& bytes) {
  // The temporary stream writes and closes the file by the end of this statement.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Log objects that keep every line with its level.
struct RecordingTraces {
  // Both log faces append to one list of lines. Each callback gets only its face pointer and finds
  // the owning object by subtracting that face's offset.
  ZemFormatTrace format{&kFormatTable};
  ZemTextTrace text{&kTextTable};
  std::vector<std::pair<uint32_t, std::string>> lines;

  static RecordingTraces* FromFormat(ZemFormatTrace* t) {
    return reinterpret_cast<RecordingTraces*>(reinterpret_cast<char*>(t) -
                                              offsetof(RecordingTraces, format));
  }
  static RecordingTraces* FromText(ZemTextTrace* t) {
    return reinterpret_cast<RecordingTraces*>(reinterpret_cast<char*>(t) -
                                              offsetof(RecordingTraces, text));
  }
  [[nodiscard]] static ZemResult Format(ZemFormatTrace* self, uint32_t level, const char* format,
                                        va_list args) {
    char line[1024];
    // Formatted lines longer than 1023 characters are cut short.
    vsnprintf(line, sizeof(line), format, args);
    FromFormat(self)->lines.emplace_back(level, line);
    return 0;
  }
  [[nodiscard]] static ZemResult Text(ZemTextTrace* self, uint32_t level, const char* text) {
    FromText(self)->lines.emplace_back(level, text);
    return 0;
  }
  static constexpr ZemFormatTraceTable kFormatTable = {Format};
  static constexpr ZemTextTraceTable kTextTable = {Text};

  // Matches level and full text exactly, so the expected lines must be complete.
  bool Has(uint32_t level, const std::string& line) const {
    return std::find(lines.begin(), lines.end(), std::make_pair(level, line)) != lines.end();
  }
};

class DatabaseManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A real file-system service over the counting allocator; bases_ is the folder each test
    // loads.
    io_ = CreateFileSystemService(heap_.get());
    bases_ = dir_ / "b";
    ASSERT_EQ(mkdir(bases_.c_str(), 0700), 0);
  }
  void TearDown() override {
    if (manager_ != nullptr) {
      EXPECT_EQ(DestroyDatabaseManager(manager_), 0);
    }
    DestroyFileSystemService(io_);
    // The manager and the service are both destroyed by now, so any block still counted was
    // leaked.
    EXPECT_EQ(heap_.live(), 0);
  }
  ZemDbManagerConfig Config() {
    ZemDbManagerConfig c{};
    c.size = sizeof(ZemDbManagerConfig);
    c.flags = 1;
    c.allocator = heap_.get();
    c.io = io_;
    c.log = &log_.format;
    return c;
  }
  void Make(const ZemDbManagerConfig& config) {
    ASSERT_EQ(CreateDatabaseManager(&config, &manager_), 0);
  }
  void MakeAndLoad(const char* second = nullptr) {
    ZemDbManagerConfig c = Config();
    c.secondFolder = second;
    Make(c);
    ASSERT_EQ(LoadDatabase(manager_, bases_.c_str()), 0);
  }
  [[nodiscard]] ZemResult Open(const char* name, ZemStream** s, uint32_t flags = kOpenExisting) {
    // Sends every open through openDatabaseFile with 0 as the third argument; a test shows 1 there
    // is refused.
    return manager_->table->openDatabaseFile(manager_, name, 0, flags, nullptr, s);
  }
  // Every entry of a listing: "name size mtime ctime".
  std::set<std::string> List(FolderIterator* it) {
    std::set<std::string> names;
    // Mode 5 opens a listing; the listing tests show 4 refused.
    EXPECT_EQ(it->table->openListing(it, 5), 0);
    ZemResult r;
    while ((r = it->table->next(it)) == 0) {
      uint64_t name = 0, size = 0, mtime = 0, ctime = 0;
      EXPECT_EQ(it->table->property(it, nullptr, kDbPropName, &name), 0);
      EXPECT_EQ(it->table->property(it, "", kDbPropSize, &size), 0);
      EXPECT_EQ(it->table->property(it, nullptr, kDbPropModificationTime, &mtime), 0);
      EXPECT_EQ(it->table->property2(it, nullptr, kDbPropChangeTime, &ctime, 0), 0);
      std::ostringstream line;
      // The name property returns a char pointer packed into the 64-bit value. Both times are
      // shifted by a fixed offset and divided by 10,000,000 to give whole seconds in the scale
      // find prints.
      line << reinterpret_cast<const char*>(static_cast<uintptr_t>(name)) << " " << size << " "
           << (mtime - 116444736000000000ull) / 10000000 << " "
           << (ctime - 116444736000000000ull) / 10000000;
      names.insert(line.str());
    }
    // The end of a listing gives one code, and a further next after the end gives another; List
    // reopens the listing, so one iterator can be listed twice.
    EXPECT_EQ(U(r), 0x8000004Cu);
    EXPECT_EQ(U(it->table->next(it)), 0x800000C2u);
    return names;
  }

  fakes::EngineAllocator heap_;
  fakes::TempDir dir_;
  std::string bases_;
  FileSystemService* io_ = nullptr;
  RecordingTraces log_;
  DatabaseManager* manager_ = nullptr;
};

std::set<std::string> Find(const std::string& folder) {
  // -maxdepth 1 -type f lists only regular files directly in the folder, so links, fifos,
  // subfolders and nested files are left out.
  const auto result = fakes::RunShell(
      "find '" + folder + "' -mindepth 1 -maxdepth 1 -type f -printf '%f %s %T@ %C@\\n'", false);
  EXPECT_EQ(result.status, 0);
  std::set<std::string> lines;
  std::istringstream in(result.output);
  std::string name, size, mtime, ctime;
  while (in >> name >> size >> mtime >> ctime) {
    // Cuts the fractional seconds of %T@ and %C@ so the lines compare with List's whole seconds.
    lines.insert(name + " " + size + " " + mtime.substr(0, mtime.find('.')) + " " +
                 ctime.substr(0, ctime.find('.')));
  }
  return lines;
}

TEST_F(DatabaseManagerTest, ListingEqualsFind) {
  fakes::TempDir outside;
  WriteAll(outside / "elsewhere", "x");
  // Twelve db files plus .hidden and the empty file make the 14 regular files; the link, the fifo,
  // sub and its nested file must not appear.
  for (int i = 0; i < 12; ++i) WriteAll(bases_ + "/db" + std::to_string(i) + ".avc", std::string(i * 37, 'd'));
  WriteAll(bases_ + "/.hidden", "h");
  WriteAll(bases_ + "/empty", "");
  ASSERT_EQ(mkdir((bases_ + "/sub").c_str(), 0700), 0);
  WriteAll(bases_ + "/sub/nested", "n");
  ASSERT_EQ(symlink((outside / "elsewhere").c_str(), (bases_ + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((bases_ + "/fifo").c_str(), 0600), 0);
  MakeAndLoad();
  FolderIterator* it = nullptr;
  ASSERT_EQ(manager_->table->createIterator(manager_, &it), 0);
  const std::set<std::string> listed = List(it);
  EXPECT_EQ(listed.size(), 14u);
  EXPECT_EQ(listed, Find(bases_));
  // A second pass lists the same again.
  EXPECT_EQ(List(it), listed);
  // After the listing ends, property fails and also clears the output, so the 5 preset here
  // becomes 0.
  uint64_t value = 5;
  EXPECT_EQ(U(it->table->property(it, nullptr, kDbPropSize, &value)), 0x800000C2u);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(U(it->table->openListing(it, 4)), 0x80000046u);
  ASSERT_EQ(it->table->openListing(it, 5), 0);
  ASSERT_EQ(it->table->next(it), 0);
  // A non-empty name is refused here, while List passes both null and "" successfully.
  EXPECT_EQ(U(it->table->property(it, "x", kDbPropSize, &value)), 0x80000046u);
  // An unknown property id gets the same code as a missing file.
  EXPECT_EQ(U(it->table->property(it, nullptr, 0x03000128, &value)), 0x8000004Cu);
  // A non-zero last argument to property2 is refused.
  EXPECT_EQ(U(it->table->property2(it, nullptr, kDbPropSize, &value, 1)), 0x80000043u);
  EXPECT_EQ(U(it->table->reserved4(it)), 0x80000043u);
  it->table->release(it);
}

TEST_F(DatabaseManagerTest, OpensAndChecksFilesByName) {
  WriteAll(bases_ + "/zembase.mft", "manifest");
  ASSERT_EQ(mkdir((bases_ + "/sub").c_str(), 0700), 0);
  WriteAll(bases_ + "/sub/part", "p");
  MakeAndLoad();
  EXPECT_EQ(manager_->table->checkFile(manager_, "zembase.mft"), 0);
  EXPECT_EQ(manager_->table->checkFile(manager_, "sub/part"), 0);
  // A folder is refused and logged as not a file; a missing name is logged with the query error
  // code.
  EXPECT_EQ(U(manager_->table->checkFile(manager_, "sub")), 0x80000046u);
  EXPECT_TRUE(log_.Has(4, "VUNT: cannot open file: " + bases_ + "/sub (not a file)"));
  EXPECT_EQ(U(manager_->table->checkFile(manager_, "missing")), 0x8000004Cu);
  EXPECT_TRUE(log_.Has(4, "VUNT: cannot query file: " + bases_ + "/missing, error=0x8000004C"));
  ZemStream* s = nullptr;
  // The expression evaluates to 3, passed as the open flags.
  ASSERT_EQ(Open("zembase.mft", &s, 0x10003 & 0x3), 0);
  // Nine zeroed bytes leave a terminator after the eight read, so EXPECT_STREQ can compare.
  char bytes[9] = {};
  ASSERT_EQ(s->table->read(s, 0, bytes, 8, nullptr), 0);
  EXPECT_STREQ(bytes, "manifest");
  s->table->release(s);
  EXPECT_TRUE(log_.Has(2, "VUNT: opening file: " + bases_ + "/zembase.mft"));
  EXPECT_EQ(U(Open("missing", &s)), 0x8000004Cu);
  EXPECT_TRUE(log_.Has(2, "VUNT: file not found: " + bases_ + "/missing"));
  // Flags 4, and 1 as the third argument, are both refused with the invalid-argument code.
  EXPECT_EQ(U(Open("zembase.mft", &s, 4)), 0x80000046u);
  EXPECT_EQ(U(manager_->table->openDatabaseFile(manager_, "zembase.mft", 1, 0, nullptr, &s)),
            0x80000046u);
  // The second-face id returns the address of face2 inside the manager, and any other id shown
  // gives null.
  EXPECT_EQ(manager_->table->version(manager_), 16u);
  EXPECT_EQ(manager_->table->queryInterface(manager_, kDbManagerSecondFaceId), &manager_->face2);
  EXPECT_EQ(manager_->table->queryInterface(manager_, 1), nullptr);
  EXPECT_EQ(manager_->table->isZero(manager_, 0), 1u);
  EXPECT_EQ(manager_->table->isZero(manager_, 3), 0u);
  EXPECT_EQ(U(manager_->table->reserved5to8[0](manager_)), 0x80000043u);
}

TEST_F(DatabaseManagerTest, NamesThatLeaveTheFolderAreRefused) {
  fakes::TempDir outside;
  WriteAll(outside / "secret", "s");
  ASSERT_EQ(mkdir((outside / "dir").c_str(), 0700), 0);
  WriteAll(outside / "dir/secret", "s");
  ASSERT_EQ(symlink((outside / "secret").c_str(), (bases_ + "/link").c_str()), 0);
  ASSERT_EQ(symlink((outside / "dir").c_str(), (bases_ + "/dirlink").c_str()), 0);
  WriteAll(dir_ / "beside", "b");
  MakeAndLoad();
  const std::string names[] = {
      "/etc/passwd", outside / "secret", "../beside", "sub/../../beside", "./zembase",
      "link", "dirlink/secret", "", "a/./b",
  };
  for (const std::string& name : names) {
    // Preset to a non-null value so the test sees that a refused open writes null.
    ZemStream* s = reinterpret_cast<ZemStream*>(1);
    EXPECT_EQ(U(Open(name.c_str(), &s)), 0x80000046u) << name;
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(U(manager_->table->checkFile(manager_, name.c_str())), 0x80000046u) << name;
  }
  // The refusal is logged with the name as given, not joined to the folder.
  EXPECT_TRUE(log_.Has(4, "VUNT: invalid database file name: /etc/passwd"));
  EXPECT_TRUE(log_.Has(4, "VUNT: invalid database file name: link"));
  ZemStream* s = nullptr;
  EXPECT_EQ(U(Open(nullptr, &s)), 0x80000046u);
}

// An I/O library that swaps the named file for a link to another file right
// before it opens it (a race with another process, made certain).
struct SwappingIo {
  FileSystemService service;
  FileSystemServiceTable table;
  const FileSystemService* real;
  std::string target;
  std::string link;

  // Static because the callback gets only the service pointer, which is not the SwappingIo object.
  static SwappingIo* current;
  [[nodiscard]] static ZemResult Open(FileSystemService*, void* ignored, const char* path,
                                      uint32_t access, uint32_t type, ZemPropertyReader* parameters,
                                      ZemStream** out) {
    SwappingIo* io = current;
    const std::string temp = io->link + ".new";
    EXPECT_EQ(symlink(io->target.c_str(), temp.c_str()), 0);
    EXPECT_EQ(rename(temp.c_str(), io->link.c_str()), 0);
    FileSystemService* real = const_cast<FileSystemService*>(io->real);
    return real->table->openFile(real, ignored, path, access, type, parameters, out);
  }
};
SwappingIo* SwappingIo::current = nullptr;

TEST_F(DatabaseManagerTest, AFileSwappedForALinkBeforeTheOpenIsRefused) {
  fakes::TempDir outside;
  WriteAll(outside / "secret", "s");
  WriteAll(bases_ + "/f", "f");
  // Copies the real service and its table. Only openFile is replaced, and the copy is pointed at
  // the copied table, so all other calls reach the real library.
  SwappingIo io{*io_, *io_->table, io_, outside / "secret", bases_ + "/f"};
  io.table.openFile = SwappingIo::Open;
  io.service.table = &io.table;
  SwappingIo::current = &io;
  ZemDbManagerConfig c = Config();
  c.io = &io.service;
  Make(c);
  ASSERT_EQ(LoadDatabase(manager_, bases_.c_str()), 0);
  ZemStream* s = reinterpret_cast<ZemStream*>(1);
  // The swap happens inside openFile, after any check the manager made on the path beforehand, yet
  // the open is refused and the stream left null.
  EXPECT_EQ(U(Open("f", &s)), 0x80000046u);
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(log_.Has(4, "VUNT: invalid database file name: f"));
}

TEST_F(DatabaseManagerTest, SecondFolderIsMadeParentsFirstAndHoldsEntries) {
  const std::string second = dir_ / "cache/one/two";
  MakeAndLoad(second.c_str());
  FolderIterator* it = nullptr;
  // 0 as the first argument is refused; 1 creates the folder, including the missing cache and one
  // parents.
  EXPECT_EQ(U(manager_->table->createSecondIterator(manager_, 0, nullptr, &it)), 0x80000046u);
  ASSERT_EQ(manager_->table->createSecondIterator(manager_, 1, nullptr, &it), 0);
  struct stat st;
  ASSERT_EQ(stat(second.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // umask(umask(0)) reads the current mask by setting 0 and putting the old value back; the folder
  // mode is 0755 less that mask.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~static_cast<unsigned>(umask(umask(0))));
  // Entries are opened, listed and deleted in the second folder.
  ZemStream* s = nullptr;
  // Entries are created inside the second folder, and its listing then matches find on that
  // folder.
  ASSERT_EQ(it->table->openEntryFile(it, "state", 1, kOpenCreateNew, &s), 0);
  ASSERT_EQ(s->table->write(s, 0, "cached", 6, nullptr), 0);
  s->table->release(s);
  EXPECT_EQ(List(it), Find(second));
  // Names leaving the second folder are refused, and delete mode 4 is refused even for a name that
  // exists.
  EXPECT_EQ(U(it->table->openEntryFile(it, "../escape", 1, kOpenCreateNew, &s)), 0x80000046u);
  EXPECT_EQ(U(it->table->deleteEntry(it, "../../b", 5)), 0x80000046u);
  EXPECT_EQ(U(it->table->deleteEntry(it, "state", 4)), 0x80000046u);
  // The empty name deletes the current entry.
  ASSERT_EQ(it->table->openListing(it, 5), 0);
  ASSERT_EQ(it->table->next(it), 0);
  // A null name deletes the entry the listing is on. Deleting it again by name gives the same code
  // as a missing file.
  EXPECT_EQ(it->table->deleteEntry(it, nullptr, 5), 0);
  EXPECT_NE(access((second + "/state").c_str(), F_OK), 0);
  EXPECT_EQ(U(it->table->deleteEntry(it, "state", 5)), 0x8000004Cu);
  it->table->release(it);
  // Through the second face, and again after a reload.
  ASSERT_EQ(LoadDatabase(manager_, bases_.c_str()), 0);
  ASSERT_EQ(manager_->face2->createSecondIterator(&manager_->face2, 1, nullptr, &it), 0);
  EXPECT_EQ(manager_->face2->isZero(&manager_->face2, 0), 1u);
  it->table->release(it);
  // A file where the folder should be.
  ASSERT_EQ(DestroyDatabaseManager(manager_), 0);
  manager_ = nullptr;
  WriteAll(dir_ / "plain", "f");
  const std::string blocked = dir_ / "plain/sub";
  // A regular file where a parent folder should be stops creation, so the iterator is refused.
  MakeAndLoad(blocked.c_str());
  EXPECT_EQ(U(manager_->table->createSecondIterator(manager_, 1, nullptr, &it)), 0x80000046u);
  ASSERT_EQ(DestroyDatabaseManager(manager_), 0);
  manager_ = nullptr;
  MakeAndLoad((dir_ / "plain").c_str());
  // When the second folder path itself names a regular file, a different code is returned.
  EXPECT_EQ(U(manager_->table->createSecondIterator(manager_, 1, nullptr, &it)), 0x8000004Du);
}

TEST_F(DatabaseManagerTest, WithoutASecondFolderNothingIsOpenedOutside) {
  MakeAndLoad();
  FolderIterator* it = nullptr;
  // Without a second folder, the iterator can still be created, but opening, deleting and listing
  // entries all fail.
  ASSERT_EQ(manager_->table->createSecondIterator(manager_, 1, nullptr, &it), 0);
  ZemStream* s = nullptr;
  EXPECT_EQ(U(it->table->openEntryFile(it, "x", 1, kOpenCreateNew, &s)), 0x80000046u);
  EXPECT_EQ(U(it->table->deleteEntry(it, "x", 5)), 0x80000046u);
  EXPECT_NE(it->table->openListing(it, 5), 0);
  it->table->release(it);
}

TEST_F(DatabaseManagerTest, LoadStoresTheFolderAndLogs) {
  ZemDbManagerConfig c = Config();
  c.log = nullptr;
  // With no format log, lines go to the text log instead.
  c.textLog = &log_.text;
  Make(c);
  ASSERT_EQ(LoadDatabase(manager_, bases_.c_str()), 0);
  // The stored folder gets a trailing slash; a path that already ends in one is not doubled.
  EXPECT_STREQ(manager_->folder, (bases_ + "/").c_str());
  EXPECT_TRUE(log_.Has(2, "VUNT: loading database from " + bases_));
  EXPECT_TRUE(log_.Has(2, "VUNT: database loader initialized"));
  ASSERT_EQ(LoadDatabase(manager_, (bases_ + "/").c_str()), 0);
  EXPECT_STREQ(manager_->folder, (bases_ + "/").c_str());
  // A file is not a folder; a missing folder gives its error.
  WriteAll(dir_ / "file", "x");
  // A regular file is refused as not a directory, and a general load-error line follows with the
  // same code.
  EXPECT_EQ(U(LoadDatabase(manager_, (dir_ / "file").c_str())), 0x80000046u);
  EXPECT_TRUE(log_.Has(4, "VUNT: invalid database path: " + (dir_ / "file") + " (not a directory)"));
  EXPECT_TRUE(log_.Has(4, "VUNT: error loading database, code 0x80000046"));
  // A failed load leaves the manager unopened, so the calls below report that state.
  EXPECT_FALSE(manager_->opened);
  EXPECT_EQ(U(LoadDatabase(manager_, (dir_ / "none").c_str())), 0x8000004Cu);
  EXPECT_TRUE(log_.Has(4, "VUNT: invalid database path: " + (dir_ / "none") + ", error 0x8000004C"));
  // A null folder path is refused with yet another code.
  EXPECT_EQ(U(LoadDatabase(manager_, nullptr)), 0x80000043u);
  // Not opened: every operation says so.
  ZemStream* s = nullptr;
  EXPECT_EQ(U(manager_->table->checkFile(manager_, "x")), 0x800000C2u);
  EXPECT_EQ(U(Open("x", &s)), 0x800000C2u);
  EXPECT_TRUE(log_.Has(4, "VUNT: database not opened"));
  // Closing an unopened manager gives its own code.
  EXPECT_EQ(U(CloseDatabase(manager_)), 0x80000067u);
  // An empty folder: names are used as they are.
  ASSERT_EQ(LoadDatabase(manager_, ""), 0);
  // An empty folder string loads with no stored folder, so names are used as given, and close then
  // succeeds.
  EXPECT_EQ(manager_->folder, nullptr);
  EXPECT_EQ(CloseDatabase(manager_), 0);
}

TEST_F(DatabaseManagerTest, CreationChecksAndTheOpenHook) {
  DatabaseManager* m = reinterpret_cast<DatabaseManager*>(1);
  ZemDbManagerConfig c = Config();
  // A size field that does not match the structure (35 here) is refused, and the out pointer is
  // cleared even on failure.
  c.size = 35;
  EXPECT_EQ(U(CreateDatabaseManager(&c, &m)), 0x80000046u);
  EXPECT_EQ(m, nullptr);
  c = Config();
  c.allocator = nullptr;
  EXPECT_EQ(U(CreateDatabaseManager(&c, &m)), 0x80000046u);
  EXPECT_EQ(U(CreateDatabaseManager(nullptr, &m)), 0x80000046u);
  c = Config();
  c.secondFolder = "/somewhere";
  heap_.FailAfter(1);
  // With the allocator failing after one allocation and a second folder set, creation reports this
  // code.
  EXPECT_EQ(U(CreateDatabaseManager(&c, &m)), 0x80000041u);
  heap_.FailAfter(-1);
  EXPECT_EQ(U(LoadDatabase(nullptr, "x")), 0x80000046u);
  EXPECT_EQ(U(DestroyDatabaseManager(nullptr)), 0x80000046u);
  EXPECT_EQ(U(CloseDatabase(nullptr)), 0x80000046u);

  struct Hook {
    int calls = 0;
    ZemResult answer = 0;
    // Called on each successful open with the opened stream. A non-zero answer turns the open into
    // a failure with that code and a null stream.
    [[nodiscard]] static ZemResult Call(const char*, ZemStream* stream, void* context) {
      EXPECT_NE(stream, nullptr);
      auto* self = static_cast<Hook*>(context);
      ++self->calls;
      return self->answer;
    }
  } hook;
  c = Config();
  c.openHook = Hook::Call;
  c.hookContext = &hook;
  Make(c);
  ASSERT_EQ(LoadDatabase(manager_, bases_.c_str()), 0);
  WriteAll(bases_ + "/f", "x");
  ZemStream* s = nullptr;
  ASSERT_EQ(Open("f", &s), 0);
  s->table->release(s);
  hook.answer = static_cast<ZemResult>(0x80000045u);
  EXPECT_EQ(U(Open("f", &s)), 0x80000045u);
  EXPECT_EQ(s, nullptr);
  // Both opens ran the hook, including the one it failed.
  EXPECT_EQ(hook.calls, 2);
  // Without an I/O library.
  ASSERT_EQ(DestroyDatabaseManager(manager_), 0);
  manager_ = nullptr;
  c = Config();
  c.io = nullptr;
  Make(c);
  // Without an I/O service, creation succeeds but loading fails and logs the reason.
  EXPECT_EQ(U(LoadDatabase(manager_, bases_.c_str())), 0x80000043u);
  EXPECT_TRUE(log_.Has(4, "VUNT: IO library not available"));
}

}  // namespace
}  // namespace engine
}  // namespace zemsdk
