// File and storage strategies, and reading a stream whole.
#include "varno/run/file_context.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fakes/temp_dir.h"
#include "oxa/exceptions.h"
#include "run_test_support.h"

namespace {

using run_test::MemoryStorage;
using VARNO::NoCaseString;

TEST(FileContextTest, FileStrategyReadsTheFileAndClonesItself) {
  fakes::TempDir dir;
  std::ofstream(dir / "a.bin", std::ios::binary) << "content";
  VARNO::Log log;
  // The number after the path is the read priority, which readPriority() reports back.
  auto context = VARNO::CreateFileStrategy(NoCaseString((dir / "a.bin").c_str()), 3, log);
  EXPECT_TRUE(context->exists());
  // "content" is seven bytes; the stream is opened in binary mode, so no line-ending translation
  // changes that count.
  EXPECT_EQ(context->size(), 7u);
  EXPECT_EQ(context->readPriority(), 3);
  std::vector<uint8_t> bytes;
  EXPECT_EQ(context->read(bytes), VARNO::kUpdOk);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "content");
  // A file strategy has no digest record, no storage and no stream; the storage strategy below
  // supplies all three.
  EXPECT_EQ(context->digestRecord(), nullptr);
  EXPECT_EQ(context->storage(), nullptr);
  EXPECT_EQ(context->io(), nullptr);

  // A record keeps the context; FileContextOf finds it in a copy of the record.
  VARNO::FileInfo record("a.bin", "bases/", VARNO::base, false);
  record.fileContext = std::move(context);
  // Copying the record clones its context rather than sharing it, so the copy holds a different
  // pointer that names the same path.
  VARNO::FileInfo copy(record);
  ASSERT_NE(VARNO::FileContextOf(copy), nullptr);
  EXPECT_NE(VARNO::FileContextOf(copy), VARNO::FileContextOf(record));
  EXPECT_EQ(VARNO::FileContextOf(copy)->path(), NoCaseString((dir / "a.bin").c_str()));

  // A path that does not exist still yields a context; only exists() and read() report that the
  // file is absent.
  auto missing = VARNO::CreateFileStrategy(NoCaseString((dir / "none").c_str()), 1, log);
  EXPECT_FALSE(missing->exists());
  EXPECT_EQ(missing->read(bytes), VARNO::kUpdNoSuchFile);
}

TEST(FileContextTest, StorageStrategyOverItemsAndTheirDigests) {
  auto storage = oxa::MakeObject<MemoryStorage>();
  // The digest record is 48 bytes. Its first and last bytes are marked so that reading them back
  // shows the whole record was passed through.
  std::vector<uint8_t> meta(48, 0);
  meta[0] = 0xAB;
  meta[47] = 0xCD;
  storage->items["folder/item.dat"] = {{1, 2, 3}, meta};
  storage->items["zero.dat"] = {{9}, std::vector<uint8_t>(48, 0)};
  // The folder and the item name are joined with '/' to form the key the storage is searched by.
  auto item = VARNO::CreateStorageStrategy("folder", "item.dat", storage.get(), 2);
  EXPECT_EQ(item->path(), "folder/item.dat");
  EXPECT_TRUE(item->exists());
  EXPECT_EQ(item->size(), 3u);
  std::vector<uint8_t> bytes;
  EXPECT_EQ(item->read(bytes), VARNO::kUpdOk);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_NE(item->digestRecord(), nullptr);
  EXPECT_EQ((*item->digestRecord())[0], 0xAB);
  EXPECT_EQ((*item->digestRecord())[47], 0xCD);
  // storage() hands back the storage seen through its updateable interface, so it is compared
  // after the same cast.
  EXPECT_EQ(item->storage(), static_cast<updater::IDataStorageUpdateable*>(storage.get()));
  auto clone = item->clone();
  // clone() returns a base pointer, and the cast checks that it is still a FileContext.
  auto* cloned = dynamic_cast<VARNO::FileContext*>(clone.get());
  ASSERT_NE(cloned, nullptr);
  // The clone reads through the same stream object as the original.
  EXPECT_EQ(cloned->io(), item->io());
  ASSERT_NE(cloned->digestRecord(), nullptr);
  EXPECT_EQ((*cloned->digestRecord())[47], 0xCD);

  // All-zero metadata: no digests known.
  EXPECT_EQ(VARNO::CreateStorageStrategy("", "zero.dat", storage.get(), 1)->digestRecord(),
            nullptr);
  // An absent item.
  auto absent = VARNO::CreateStorageStrategy("folder", "absent.dat", storage.get(), 1);
  EXPECT_FALSE(absent->exists());
  EXPECT_EQ(absent->read(bytes), VARNO::kUpdNoSuchFile);
  EXPECT_EQ(absent->digestRecord(), nullptr);
  // An absent item reports size 0 rather than failing.
  EXPECT_EQ(absent->size(), 0u);
}

// A stream that claims a size; reads fail when asked to.
class SizedIo : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                public oxa::object::Ifaces<oxa::IIO> {
 public:
  // The stream holds no data; it only claims `size` bytes through GetSize.
  explicit SizedIo(uint64_t size) : size_(size) {}
  oxa::result_t Read(uint8_t* buffer, uint32_t size, uint32_t* read) noexcept override {
    if (failRead) return oxa::kErrMediaError;
    // Every read fills the whole request with 7 and reports it fully read, so the bytes read are
    // predictable.
    std::fill(buffer, buffer + size, 7);
    *read = size;
    return oxa::kOk;
  }
  oxa::result_t Write(const uint8_t*, uint32_t, uint32_t*) noexcept override {
    return oxa::kErrNotSupported;
  }
  oxa::result_t Seek(int32_t, int64_t, uint64_t*) noexcept override { return oxa::kOk; }
  oxa::result_t GetPosition(uint64_t* p) noexcept override {
    *p = 0;
    return oxa::kOk;
  }
  oxa::result_t GetSize(uint64_t* s) noexcept override {
    *s = size_;
    return oxa::kOk;
  }
  oxa::result_t SetSize(uint64_t) noexcept override { return oxa::kErrNotSupported; }
  oxa::result_t Flush() noexcept override { return oxa::kOk; }
  // The flag is public so a test can make reads fail after the stream is made.
  bool failRead = false;

 protected:
  // The destructor is protected, so the object cannot be deleted through a plain SizedIo pointer.
  ~SizedIo() = default;

 private:
  uint64_t size_;
};

TEST(FileContextTest, ReadWholeIoRefusesFourGigabytesAndPassesReadFailures) {
  // 1 << 32 is 4294967296, one past the largest uint32_t, so ReadWholeIo throws instead of
  // returning a code.
  auto huge = oxa::MakeObject<SizedIo>(uint64_t{1} << 32);
  std::vector<uint8_t> out;
  EXPECT_THROW((void)VARNO::ReadWholeIo(*huge, out), oxa::ResultCodeException);
  auto small = oxa::MakeObject<SizedIo>(10);
  EXPECT_EQ(VARNO::ReadWholeIo(*small, out), oxa::kOk);
  EXPECT_EQ(out, std::vector<uint8_t>(10, 7));
  small->failRead = true;
  // The media error from Read comes back from ReadWholeIo unchanged.
  EXPECT_EQ(VARNO::ReadWholeIo(*small, out), oxa::kErrMediaError);
}

}  // namespace
