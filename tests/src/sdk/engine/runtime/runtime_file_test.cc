// The file-system service and its files against the real file system.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "fakes/engine_allocator.h"
#include "fakes/temp_dir.h"
#include "zemsdk/engine/runtime/file_system.h"

namespace zemsdk {
namespace engine {
namespace {

// A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteAll(const std::string& path, const std::string& bytes) {
  // The temporary stream is flushed and closed at the end of the statement, so the bytes are on
  // disk for the next line.
  std::ofstream(path, std::ios::binary) << bytes;
}
// Turns a result into its raw value so it compares with the hex codes below.
uint32_t U(ZemResult r) { return static_cast<uint32_t>(r); }

// Each test gets a new service on the fake heap; TearDown destroys it and requires zero live
// allocations, so any stream a test fails to release shows up there.
class RuntimeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = CreateFileSystemService(heap_.get());
    ASSERT_NE(service_, nullptr);
  }
  void TearDown() override {
    DestroyFileSystemService(service_);
    EXPECT_EQ(heap_.live(), 0);
  }
  [[nodiscard]] ZemResult Open(const std::string& path, uint32_t access, uint32_t type,
                               ZemStream** out) {
    // The second and sixth arguments stay null in every test here.
    return service_->table->openFile(service_, nullptr, path.c_str(), access, type, nullptr, out);
  }
  ZemStream* OpenOk(const std::string& path, uint32_t access, uint32_t type) {
    ZemStream* s = nullptr;
    EXPECT_EQ(Open(path, access, type, &s), 0) << path;
    return s;
  }
  uint64_t Property64(ZemStream* s, uint32_t id) {
    uint64_t v = 0;
    // An 8-byte buffer reads a 64-bit stream property.
    EXPECT_EQ(s->table->propertyQuery(s, id, &v, 8), 0);
    return v;
  }

  fakes::EngineAllocator heap_;
  fakes::TempDir dir_;
  FileSystemService* service_ = nullptr;
};

TEST_F(RuntimeFileTest, ReadsAndWritesAtOffsetsIncludingPastTheEnd) {
  const std::string path = dir_ / "data";
  std::string bytes;
  // 60 bytes cycling A to Z, so every offset has a known byte.
  for (int i = 0; i < 60; ++i) bytes += static_cast<char>('A' + i % 26);
  WriteAll(path, bytes);
  ZemStream* s = OpenOk(path, 0, kOpenExisting);
  ASSERT_NE(s, nullptr);
  struct Case {
    uint64_t offset;
    uint32_t length;
    bool withCount;
    uint32_t result;
    uint32_t count;
  };
  // From 40, only 20 of 100 bytes remain: with a count pointer that short read returns 65 and
  // count 20, without one it is an error; at or past the end the count is 0, a zero length always
  // succeeds, and one byte at 59 is a full read.
  const Case cases[] = {
      {0, 60, true, 0, 60},          {40, 100, true, 65, 20},    {40, 100, false, 0x800000CA, 0},
      {60, 1, true, 65, 0},          {1000, 4, true, 65, 0},     {10, 0, true, 0, 0},
      {10, 0, false, 0, 0},          {59, 1, false, 0, 1},
  };
  for (const Case& c : cases) {
    std::string buffer(c.length + 1, '\0');
    // 0xFFFF is never a real count, so a matching count proves read wrote it.
    uint32_t count = 0xFFFF;
    const ZemResult r = s->table->read(s, c.offset, &buffer[0], c.length,
                                        c.withCount ? &count : nullptr);
    EXPECT_EQ(U(r), c.result) << c.offset << "+" << c.length;
    if (c.withCount) {
      EXPECT_EQ(count, c.count);
      // Clamping the offset to 60 keeps substr valid for the read at 1000, whose count is 0.
      EXPECT_EQ(buffer.substr(0, count), bytes.substr(static_cast<size_t>(std::min<uint64_t>(c.offset, 60)), count));
    }
  }
  // Read-only: writing fails with the mapped system error.
  uint32_t written = 0;
  EXPECT_EQ(U(s->table->write(s, 0, "x", 1, &written)), 0x80000046u);  // EBADF
  uint64_t size = 0;
  EXPECT_EQ(s->table->getSize(s, &size), 0);
  EXPECT_EQ(size, 60u);
  s->table->release(s);

  // Access 1 allows writing, as the writes below show.
  s = OpenOk(path, 1, kOpenExisting);
  // Writing at 100 extends the 60-byte file; the 40 bytes between are zero, as expected checks.
  ASSERT_EQ(s->table->write(s, 100, "tail", 4, nullptr), 0);
  ASSERT_EQ(s->table->write(s, 0, "HEAD", 4, &written), 0);
  EXPECT_EQ(written, 4u);
  // A zero-length write succeeds and changes nothing.
  ASSERT_EQ(s->table->write(s, 5, "", 0, nullptr), 0);
  EXPECT_EQ(s->table->flush(s), 0);
  std::string expected = bytes;
  expected.replace(0, 4, "HEAD");
  expected += std::string(40, '\0') + "tail";
  EXPECT_EQ(ReadAll(path), expected);
  // setSize truncates the file to its first 10 bytes.
  ASSERT_EQ(s->table->setSize(s, 10), 0);
  EXPECT_EQ(ReadAll(path), expected.substr(0, 10));
  // A size of all ones is refused with an error code.
  EXPECT_EQ(U(s->table->setSize(s, ~0ull)), 0x80000046u);
  EXPECT_EQ(s->table->close(s), 0);
  // Closing twice returns its own code; the stream object stays usable until release.
  EXPECT_EQ(U(s->table->close(s)), 0x80000067u);
  // After close, read and getSize fail with a further code.
  EXPECT_EQ(U(s->table->read(s, 0, &expected[0], 1, nullptr)), 0x800000C2u);
  EXPECT_EQ(U(s->table->getSize(s, &size)), 0x800000C2u);
  // A closed stream still needs release to free its object.
  s->table->release(s);
}

TEST_F(RuntimeFileTest, OpenTypesAndTheirFailures) {
  const std::string path = dir_ / "f";
  const std::string missing = dir_ / "missing";
  ZemStream* s = nullptr;
  struct Case {
    std::string path;
    uint32_t access, type;
    uint32_t result;
  };
  WriteAll(path, "content");
  // A folder, a missing file for existing or truncating opens, access 2, types 0 and 6, create-new
  // over an existing file, a missing parent folder and an empty path each fail.
  const Case cases[] = {
      {dir_.path(), 0, kOpenExisting, 0x80000046},  // a folder
      {missing, 0, kOpenExisting, 0x8000004C},
      {missing, 0, kOpenTruncateExisting, 0x8000004C},
      {path, 2, kOpenExisting, 0x80000046},
      {path, 0, 6, 0x80000046},
      {path, 0, 0, 0x80000046},
      {path, 1, kOpenCreateNew, 0x8000004D},
      {dir_ / "no/such/folder", 1, kOpenAlways, 0x8000004C},
      {"", 0, kOpenExisting, 0x80000046},
  };
  for (const Case& c : cases) {
    // Preset to a non-null value so each failure is seen to reset the output to null.
    s = reinterpret_cast<ZemStream*>(1);
    EXPECT_EQ(U(Open(c.path, c.access, c.type, &s)), c.result) << c.path << " " << c.type;
    EXPECT_EQ(s, nullptr);
  }
  // Open always keeps the content; create always and truncate existing empty it.
  s = OpenOk(path, 1, kOpenAlways);
  s->table->release(s);
  EXPECT_EQ(ReadAll(path), "content");
  s = OpenOk(path, 1, kOpenTruncateExisting);
  s->table->release(s);
  EXPECT_EQ(ReadAll(path), "");
  WriteAll(path, "again");
  s = OpenOk(path, 1, kOpenCreateAlways);
  s->table->release(s);
  EXPECT_EQ(ReadAll(path), "");
  // New files are private; the read-only option makes them 0400.
  s = OpenOk(dir_ / "new", 1, kOpenCreateNew);
  s->table->release(s);
  // Options are ORed into the open type.
  s = OpenOk(dir_ / "ro", 1, kOpenCreateNew | kOpenReadOnlyMode);
  s->table->release(s);
  struct stat st;
  ASSERT_EQ(stat((dir_ / "new").c_str(), &st), 0);
  // Only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ / "ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  // A FIFO is no regular file.
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(U(Open(dir_ / "fifo", 0, kOpenExisting, &s)), 0x80000046u);
}

TEST_F(RuntimeFileTest, PropertiesOfTheOpenFile) {
  const std::string path = dir_ / "props";
  WriteAll(path, "12345");
  ZemStream* s = OpenOk(path, 0, kOpenExisting);
  // The property bag describes the open file: name, times and attributes.
  ZemPropertyReader* bag = s->table->propertyBag(s);
  ASSERT_NE(bag, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(bag->table->find(bag, kPropFileName)->first),
               path.c_str());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(Value64(*bag->table->find(bag, kPropModificationTime)),
            EngineTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  // The creation time comes from st_ctim.
  EXPECT_EQ(Value64(*bag->table->find(bag, kPropCreationTime)),
            EngineTimeFromUnix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec));
  // The read-only bit is masked off, so only the regular-file attribute is checked.
  EXPECT_EQ(Value64(*bag->table->find(bag, kPropAttributes)) & ~kAttrReadOnly, kAttrRegular);
  EXPECT_EQ(Property64(s, kZemStreamPropPosition), 0u);
  // The descriptor property is a real descriptor: fstat on it finds the same inode as stat on the
  // path.
  const int64_t fd = static_cast<int64_t>(Property64(s, kZemStreamPropDescriptor));
  struct stat byFd;
  ASSERT_EQ(fstat(static_cast<int>(fd), &byFd), 0);
  EXPECT_EQ(byFd.st_ino, st.st_ino);
  uint64_t position = 77;
  // Setting the position to 77 goes through propertyQuery too, with the value in the buffer.
  EXPECT_EQ(s->table->propertyQuery(s, kZemStreamSetPosition, &position, 8), 0);
  EXPECT_EQ(Property64(s, kZemStreamPropPosition), 77u);
  uint32_t mode = 9;
  // The access mode needs a 4-byte buffer; 8 bytes is refused below.
  EXPECT_EQ(s->table->propertyQuery(s, kZemStreamPropAccessMode, &mode, 4), 0);
  EXPECT_EQ(mode, 0u);
  EXPECT_EQ(U(s->table->propertyQuery(s, kZemStreamPropAccessMode, &mode, 8)), 0x80000046u);
  // An unknown id returns a different code than a wrong buffer size.
  EXPECT_EQ(U(s->table->propertyQuery(s, 0x20009, &mode, 4)), 0x80000043u);
  uint32_t attribute = 0;
  EXPECT_EQ(s->table->attributeQuery(s, 0, 0, 0, 0, &attribute), 0);
  EXPECT_EQ(attribute, 1u);
  // A change of access mode reopens the same file without touching it.
  mode = 1;
  // Switching to write mode reopens the file; the position set to 77 earlier reads 0 afterwards.
  ASSERT_EQ(s->table->propertyQuery(s, kZemStreamSetAccessMode, &mode, 4), 0);
  EXPECT_EQ(s->table->attributeQuery(s, 0, 0, 0, 0, &attribute), 0);
  EXPECT_EQ(attribute, 33u);
  EXPECT_EQ(Property64(s, kZemStreamPropPosition), 0u);
  // Writing one byte at 5 lands right after "12345".
  ASSERT_EQ(s->table->write(s, 5, "6", 1, nullptr), 0);
  EXPECT_EQ(ReadAll(path), "123456");
  EXPECT_EQ(s->table->second(s), 0);
  // This reserved slot only returns an error code.
  EXPECT_EQ(U(s->table->reserved14(s)), 0x80000043u);
  s->table->release(s);
}

// A create-always file reopened in write mode and then in read mode must not be emptied again by
// either reopen, so "data" survives.
TEST_F(RuntimeFileTest, CreatingAFileAfterTruncatingReopenKeepsItsData) {
  const std::string path = dir_ / "made";
  ZemStream* s = OpenOk(path, 0, kOpenCreateAlways);
  ASSERT_NE(s, nullptr);
  uint32_t mode = 1;
  ASSERT_EQ(s->table->propertyQuery(s, kZemStreamSetAccessMode, &mode, 4), 0);
  ASSERT_EQ(s->table->write(s, 0, "data", 4, nullptr), 0);
  mode = 0;
  ASSERT_EQ(s->table->propertyQuery(s, kZemStreamSetAccessMode, &mode, 4), 0);
  EXPECT_EQ(ReadAll(path), "data");
  s->table->release(s);
}

// The /proc/self/fd link of an unlinked file ends in " (deleted)" on Linux.
bool DeletedInProcFd(int fd) {
  char link[4096];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(proc.c_str(), link, sizeof(link) - 1);
  if (n < 0) return false;
  return std::string(link, static_cast<size_t>(n)).find("(deleted)") != std::string::npos;
}

TEST_F(RuntimeFileTest, TemporaryFilesHaveNoNameOnceMade) {
  ZemStream* s = nullptr;
  ASSERT_EQ(service_->table->createTempFile(service_, nullptr, nullptr, &s), 0);
  int fd = static_cast<int>(Property64(s, kZemStreamPropDescriptor));
  EXPECT_TRUE(DeletedInProcFd(fd));
  ZemPropertyReader* bag = s->table->propertyBag(s);
  // The file name stays in the bag after the file has been unlinked; it contains "/sorv.".
  const std::string name = reinterpret_cast<const char*>(bag->table->find(bag, kPropFileName)->first);
  EXPECT_NE(name.find("/sorv."), std::string::npos);
  // access fails because the name no longer exists.
  EXPECT_NE(access(name.c_str(), F_OK), 0);
  EXPECT_EQ(Value64(*bag->table->find(bag, kPropAttributes)), kAttrRegular);
  ASSERT_EQ(s->table->write(s, 0, "scratch", 7, nullptr), 0);
  char back[8] = {};
  ASSERT_EQ(s->table->read(s, 0, back, 7, nullptr), 0);
  EXPECT_STREQ(back, "scratch");
  uint32_t mode = 0;
  // A temporary file refuses a change of access mode either way.
  EXPECT_EQ(U(s->table->propertyQuery(s, kZemStreamSetAccessMode, &mode, 4)), 0x80000046u);
  mode = 1;
  EXPECT_EQ(U(s->table->propertyQuery(s, kZemStreamSetAccessMode, &mode, 4)), 0x80000046u);
  s->table->release(s);

  // Also through the second face and the parameter-record entry.
  ASSERT_EQ(service_->face2->createTempFile(&service_->face2, nullptr, nullptr, &s), 0);
  s->table->release(s);
  // size must equal the record's size; the folder is where the file is made.
  ZemTempFileParams params{sizeof(ZemTempFileParams), heap_.get(), dir_.path().c_str()};
  ASSERT_EQ(CreateTempFileEx(&params, &s), 0);
  fd = static_cast<int>(Property64(s, kZemStreamPropDescriptor));
  EXPECT_TRUE(DeletedInProcFd(fd));
  DIR* folder = opendir(dir_.path().c_str());
  int entries = 0;
  while (const dirent* e = readdir(folder)) entries += e->d_name[0] != '.';
  closedir(folder);
  EXPECT_EQ(entries, 0);
  s->table->release(s);
  // A size other than the record's is refused.
  params.size = 8;
  EXPECT_EQ(U(CreateTempFileEx(&params, &s)), 0x80000046u);
  // A null output pointer is refused.
  EXPECT_EQ(U(service_->table->createTempFile(service_, nullptr, nullptr, nullptr)), 0x80000046u);
}

// Restores an environment variable on scope exit.
class ScopedEnv {
 public:
  // Records whether the variable was set and its value at construction.
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* v = getenv(name)) saved_ = v, had_ = true;
  }
  ~ScopedEnv() {
    // Puts back the saved value, or unsets the variable if it had none.
    if (had_) setenv(name_, saved_.c_str(), 1); else unsetenv(name_);
  }
 private:
  // Only the pointer is kept, so name must outlive the object; the tests pass string literals.
  const char* name_;
  std::string saved_;
  // Separates an unset variable from one set to an empty string.
  bool had_ = false;
};

// An empty TMPDIR and an unset TMP are skipped, so the file is made in the TEMP folder.
TEST_F(RuntimeFileTest, TemporaryFolderComesFromTheEnvironment) {
  ScopedEnv a("TMPDIR"), b("TMP"), c("TEMP");
  fakes::TempDir temp;
  setenv("TMPDIR", "", 1);
  unsetenv("TMP");
  setenv("TEMP", temp.path().c_str(), 1);
  ZemStream* s = nullptr;
  ASSERT_EQ(service_->table->createTempFile(service_, nullptr, nullptr, &s), 0);
  ZemPropertyReader* bag = s->table->propertyBag(s);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bag->table->find(bag, kPropFileName)->first))
                .rfind(temp.path() + "/sorv.", 0),
            0u);
  s->table->release(s);
  // TMP now names a missing folder and is used ahead of TEMP, so creating fails rather than
  // falling through.
  setenv("TMP", (temp.path() + "/missing").c_str(), 1);
  EXPECT_EQ(U(service_->table->createTempFile(service_, nullptr, nullptr, &s)), 0x8000004Cu);
  EXPECT_EQ(s, nullptr);
}

TEST_F(RuntimeFileTest, MappedViewsEqualTheFileBytes) {
  const std::string path = dir_ / "mapped";
  const long page = sysconf(_SC_PAGESIZE);
  std::string bytes(static_cast<size_t>(page) * 3, '\0');
  // i*7+3 gives neighbouring bytes different values, so a view shifted by even one byte fails
  // memcmp.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  WriteAll(path, bytes);
  ZemStream* s = OpenOk(path, 1, kOpenExisting);
  ZemViewRecord views[6];
  for (int i = 0; i < 6; ++i) {
    // Offsets are not page aligned: 1, page+11, 2*page+21, 31, page+41, 2*page+51; each view must
    // still start at that exact byte.
    const uint64_t offset = static_cast<uint64_t>(page) * (i % 3) + 10 * i + 1;
    // Only the first view passes 0x10, and only it reports flags 32; indices run 1 to 6 in order
    // of mapping.
    ASSERT_EQ(s->table->mapView(s, offset, 100, i == 0 ? 0x10 : 0, &views[i]), 0);
    EXPECT_EQ(views[i].index, static_cast<uint32_t>(i + 1));
    EXPECT_EQ(views[i].flags, i == 0 ? 32u : 1u);
    EXPECT_EQ(views[i].size, 100u);
    EXPECT_EQ(memcmp(views[i].address, bytes.data() + offset, 100), 0) << i;
  }
  // A writable view writes through to the file.
  memcpy(views[0].address, "VIEW", 4);
  // Freed entries are taken again.
  ASSERT_EQ(s->table->unmapView(s, &views[2]), 0);
  // Unmapping clears the record's index.
  EXPECT_EQ(views[2].index, 0u);
  ZemViewRecord again;
  ASSERT_EQ(s->table->mapView(s, 0, 10, 0, &again), 0);
  // The next mapping takes the freed index 3 rather than 7.
  EXPECT_EQ(again.index, 3u);
  EXPECT_EQ(s->table->unmapView(s, &views[1]), 0);
  ZemViewRecord stale{99, nullptr, 0, 0};
  // An index that was never handed out unmaps with result 0.
  EXPECT_EQ(s->table->unmapView(s, &stale), 0);
  ZemViewRecord failed;
  // A zero-length view fails with EINVAL added to 0xA0000000.
  EXPECT_EQ(U(s->table->mapView(s, 0, 0, 0, &failed)), 0xA0000000u + EINVAL);
  s->table->release(s);  // unmaps the rest
  // The view started at offset 1, so "VIEW" is at bytes 1 to 4 of the file.
  EXPECT_EQ(ReadAll(path).substr(1, 4), "VIEW");
}

TEST_F(RuntimeFileTest, LocksConflictWithAnotherDescriptor) {
  const std::string path = dir_ / "locked";
  WriteAll(path, "x");
  ZemStream* s = OpenOk(path, 1, kOpenExisting);
  // The runtime file's own table carries lock, which the stream table does not.
  auto* file = AsRuntimeFile(s);
  const RuntimeFileTable* table = TableOf(file);
  // flock locks belong to the open file description, so this second descriptor conflicts with the
  // stream's.
  const int other = open(path.c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(table->lock(file, 0x102), 0);  // exclusive, non-blocking
  EXPECT_NE(flock(other, LOCK_SH | LOCK_NB), 0);
  // Code 3 removes the lock, after which the other descriptor gets its shared lock.
  ASSERT_EQ(table->lock(file, 3), 0);
  ASSERT_EQ(flock(other, LOCK_SH | LOCK_NB), 0);
  // Shared with shared works; exclusive against a shared lock would block.
  EXPECT_EQ(table->lock(file, 0x101), 0);
  // Exclusive against the other descriptor's shared lock fails at once with EWOULDBLOCK added to
  // 0xA0000000.
  EXPECT_EQ(U(table->lock(file, 0x102)), 0xA0000000u + EWOULDBLOCK);
  // The lock face reached through the third slot.
  auto* face = static_cast<FileLockFace*>(s->table->third(s, 1));
  ASSERT_NE(face, nullptr);
  EXPECT_EQ((*face)->lock(face, 3), 0);
  EXPECT_EQ(s->table->third(s, 2), nullptr);
  // 0x200, 4 and 0 are not accepted lock codes.
  EXPECT_EQ(U(table->lock(file, 0x200)), 0x80000046u);
  EXPECT_EQ(U(table->lock(file, 4)), 0x80000046u);
  EXPECT_EQ(U(table->lock(file, 0)), 0x80000046u);
  close(other);
  s->table->close(s);
  // After close, locking fails with the closed-file code.
  EXPECT_EQ(U(table->lock(file, 1)), 0x800000C2u);
  s->table->release(s);
}

TEST_F(RuntimeFileTest, AttributesRenameDeleteAndDuplicate) {
  const std::string file = dir_ / "file";
  WriteAll(file, "1");
  ASSERT_EQ(symlink(file.c_str(), (dir_ / "link").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", (dir_ / "dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    uint32_t result;
    uint32_t attributes;
  };
  // The link reports its target's attributes plus kAttrLink, a dangling link fails as missing, a
  // FIFO is refused, and a path through a file fails as missing.
  const Case cases[] = {
      {file, 0, kAttrRegular},
      {dir_.path(), 0, kAttrDirectory},
      {dir_ / "link", 0, kAttrLink | kAttrRegular},
      {"/dev/null", 0, kAttrDevice},
      {dir_ / "dangling", 0x8000004C, 0},
      {dir_ / "fifo", 0x80000046, 0},
      {dir_ / "missing", 0x8000004C, 0},
      {dir_ / "file/sub", 0x8000004C, 0},
  };
  for (const Case& c : cases) {
    uint32_t attributes = 0;
    EXPECT_EQ(U(service_->table->getFileAttributes(service_, nullptr, c.path.c_str(), 0,
                                                   &attributes)),
              c.result)
        << c.path;
    EXPECT_EQ(attributes, c.attributes) << c.path;
  }
  uint32_t attributes;
  // A nonzero fourth argument is refused.
  EXPECT_EQ(U(service_->table->getFileAttributes(service_, nullptr, file.c_str(), 1, &attributes)),
            0x80000046u);
  EXPECT_EQ(U(service_->table->getFileAttributes(service_, nullptr, file.c_str(), 0, nullptr)),
            0x80000046u);

  EXPECT_EQ(service_->table->renameFile(service_, nullptr, file.c_str(), (dir_ / "moved").c_str()), 0);
  EXPECT_EQ(ReadAll(dir_ / "moved"), "1");
  // The source was just moved away, so it fails as missing.
  EXPECT_EQ(U(service_->table->renameFile(service_, nullptr, file.c_str(), (dir_ / "x").c_str())),
            0x8000004Cu);
  EXPECT_EQ(U(service_->table->renameFile(service_, nullptr, "", (dir_ / "x").c_str())),
            0x80000046u);
  EXPECT_EQ(service_->table->deleteFile(service_, nullptr, (dir_ / "moved").c_str()), 0);
  EXPECT_EQ(U(service_->table->deleteFile(service_, nullptr, (dir_ / "moved").c_str())),
            0x8000004Cu);
  // Deleting a folder fails with its own code.
  EXPECT_EQ(U(service_->table->deleteFile(service_, nullptr, dir_.path().c_str())), 0x80000045u);
  EXPECT_EQ(U(service_->table->deleteFile(service_, nullptr, nullptr)), 0x80000046u);

  char* copy = nullptr;
  // The copy comes from the given allocator and is freed through Free with it.
  ASSERT_EQ(service_->table->duplicateString(service_, nullptr, "text", nullptr, heap_.get(), &copy), 0);
  EXPECT_STREQ(copy, "text");
  Free(heap_.get(), copy);
  // An empty string is refused, as is a null allocator below.
  EXPECT_EQ(U(service_->table->duplicateString(service_, nullptr, "", nullptr, heap_.get(), &copy)),
            0x80000046u);
  EXPECT_EQ(U(service_->table->duplicateString(service_, nullptr, "t", nullptr, nullptr, &copy)),
            0x80000046u);
}

TEST_F(RuntimeFileTest, ServiceFacesTimeAndSystemInformation) {
  EXPECT_EQ(service_->table->version(service_), 32u);
  // Selectors 2 and 3 give the third face and the converter; selector 1 gives null.
  EXPECT_EQ(service_->table->getInterface(service_, 2), &service_->face3);
  EXPECT_EQ(service_->table->getInterface(service_, 3), &service_->converter);
  EXPECT_EQ(service_->table->getInterface(service_, 1), nullptr);
  EXPECT_EQ(U(service_->table->reserved5(service_)), 0x80000043u);
  EXPECT_EQ(service_->table->noEffect15(service_), 0);

  // Unix time 0 maps to a fixed base and negative times clamp to 0.
  EXPECT_EQ(EngineTimeFromUnix(0, 0), 0x019DB1DED53E8000ull);
  EXPECT_EQ(EngineTimeFromUnix(-1, 0), 0u);
  // One second adds 10,000,000 and 250 ns adds 2, so the unit is 100 ns with the remainder
  // dropped.
  EXPECT_EQ(EngineTimeFromUnix(1, 250), 0x019DB1DED53E8000ull + 10000000 + 2);
  timespec before{}, after{};
  uint64_t now = 0;
  clock_gettime(CLOCK_REALTIME, &before);
  // Kind 1 reads the current time, which must fall between the two clock readings around the call.
  ASSERT_EQ(service_->table->getTime(service_, 1, &now), 0);
  clock_gettime(CLOCK_REALTIME, &after);
  EXPECT_GE(now, EngineTimeFromUnix(before.tv_sec, before.tv_nsec));
  EXPECT_LE(now, EngineTimeFromUnix(after.tv_sec, after.tv_nsec));
  ASSERT_EQ(service_->face3->getTime(&service_->face3, 2, &now), 0);
  // Kind 2 gives whole seconds: its remainder by 10,000,000 equals the base's.
  EXPECT_EQ(now % 10000000, 0x019DB1DED53E8000ull % 10000000);
  // An unknown kind fails and zeroes the output.
  EXPECT_EQ(U(service_->table->getTime(service_, 3, &now)), 0x80000046u);
  EXPECT_EQ(now, 0u);
  EXPECT_EQ(U(service_->table->getTime(service_, 1, nullptr)), 0x80000046u);

  PropertySet* bag = CreatePropertySet(heap_.get());
  // Kind 1 fills the bag: release and sysname from uname plus fixed numbers.
  ASSERT_EQ(service_->table->getSystemInfo(service_, 1, AsReader(bag)), 0);
  utsname names;
  ASSERT_EQ(uname(&names), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(PropertyFind(bag, 0x6001912)->first), names.release);
  EXPECT_STREQ(reinterpret_cast<const char*>(PropertyFind(bag, 0x6001915)->first), names.sysname);
  EXPECT_EQ(Value64(*PropertyFind(bag, 0x2001906)), 0x41524D4Cu);
  EXPECT_EQ(Value64(*PropertyFind(bag, 0x2001907)), 0x41524D4Cu);
  EXPECT_EQ(Value64(*PropertyFind(bag, 0x2001901)), 4u);
  EXPECT_EQ(U(service_->table->getSystemInfo(service_, 2, AsReader(bag))), 0x80000046u);
  EXPECT_EQ(U(service_->table->getSystemInfo(service_, 1, nullptr)), 0x80000046u);
  PropertySetRelease(bag);
  bag = CreatePropertySet(heap_.get());
  heap_.FailAfter(0);
  // An allocation failure while filling the bag is reported through the third face too.
  EXPECT_EQ(U(service_->face3->getSystemInfo(&service_->face3, 1, AsReader(bag))), 0x80000041u);
  heap_.FailAfter(-1);
  PropertySetRelease(bag);
}

TEST_F(RuntimeFileTest, OutOfMemoryDestroysTheHalfMadeFile) {
  WriteAll(dir_ / "f", "x");
  const long baseline = heap_.live();  // the service itself
  // Lets the open succeed after 0, 1, 2, … allocations; each failure must leave only the service's
  // allocations live and the output null, and the first success ends the loop.
  for (long budget = 0; budget < 6; ++budget) {
    heap_.FailAfter(budget);
    ZemStream* s = reinterpret_cast<ZemStream*>(1);
    const ZemResult r = Open(dir_ / "f", 0, kOpenExisting, &s);
    heap_.FailAfter(-1);
    if (r == 0) {
      s->table->release(s);
      break;
    }
    EXPECT_EQ(U(r), 0x80000041u) << budget;
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(heap_.live(), baseline) << budget;
  }
}

TEST_F(RuntimeFileTest, ConfinedServiceStaysInItsFolders) {
  fakes::TempDir outside;
  WriteAll(outside / "secret", "s");
  ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0700), 0);
  WriteAll(dir_ / "sub/inside", "i");
  ASSERT_EQ(symlink(outside.path().c_str(), (dir_ / "out").c_str()), 0);
  ASSERT_EQ(symlink((outside / "secret").c_str(), (dir_ / "secret-link").c_str()), 0);
  const char* folders[] = {dir_.path().c_str()};
  // From here on only paths inside dir_ are served.
  ASSERT_EQ(ConfineFileSystem(service_, folders, 1), 0);
  ZemStream* s = nullptr;
  // Refused: a path outside, any ".." even when it resolves back inside, a linked folder or file
  // leading out, a sibling folder whose name only starts with dir_'s, and a relative path.
  const std::string refused[] = {
      outside / "secret", dir_ / "../x", dir_ / "sub/../sub/inside", dir_ / "out/secret",
      dir_ / "secret-link", dir_.path() + "-other/x", "relative",
  };
  for (const std::string& path : refused) {
    EXPECT_EQ(U(Open(path, 0, kOpenExisting, &s)), 0x80000046u) << path;
    uint32_t attributes = 0;
    EXPECT_EQ(U(service_->table->getFileAttributes(service_, nullptr, path.c_str(), 0,
                                                   &attributes)),
              0x80000046u)
        << path;
  }
  EXPECT_EQ(U(service_->table->deleteFile(service_, nullptr, (dir_ / "out/secret").c_str())),
            0x80000046u);
  EXPECT_EQ(U(service_->table->renameFile(service_, nullptr, (dir_ / "sub/inside").c_str(),
                                          (outside / "stolen").c_str())),
            0x80000046u);
  // Neither the refused delete nor the rename touched the outside file.
  EXPECT_EQ(ReadAll(outside / "secret"), "s");
  // Inside, everything works; reopening goes through the descriptor.
  s = OpenOk(dir_ / "sub/inside", 0, kOpenExisting);
  ASSERT_NE(s, nullptr);
  uint32_t mode = 1;
  // Changing mode reopens the file under confinement as well.
  EXPECT_EQ(s->table->propertyQuery(s, kZemStreamSetAccessMode, &mode, 4), 0);
  EXPECT_EQ(s->table->write(s, 1, "j", 1, nullptr), 0);
  s->table->release(s);
  EXPECT_EQ(ReadAll(dir_ / "sub/inside"), "ij");
  // A doubled slash inside the allowed folder is accepted.
  s = OpenOk(dir_ / "sub//made", 1, kOpenCreateNew);
  s->table->release(s);
  EXPECT_EQ(service_->table->deleteFile(service_, nullptr, (dir_ / "sub/made").c_str()), 0);
  // The link itself may be removed; what it points at stays.
  EXPECT_EQ(service_->table->deleteFile(service_, nullptr, (dir_ / "secret-link").c_str()), 0);
  EXPECT_EQ(ReadAll(outside / "secret"), "s");
  // Temporary files only in an allowed folder.
  ZemStream* temp = nullptr;
  ScopedEnv a("TMPDIR");
  setenv("TMPDIR", outside.path().c_str(), 1);
  // A temporary folder outside the allowed folders is refused.
  EXPECT_EQ(U(service_->table->createTempFile(service_, nullptr, nullptr, &temp)), 0x80000046u);
  setenv("TMPDIR", dir_.path().c_str(), 1);
  ASSERT_EQ(service_->table->createTempFile(service_, nullptr, nullptr, &temp), 0);
  temp->table->release(temp);
  // Confining to zero folders is refused.
  EXPECT_EQ(U(ConfineFileSystem(service_, folders, 0)), 0x80000046u);
}

}  // namespace
}  // namespace engine
}  // namespace zemsdk
