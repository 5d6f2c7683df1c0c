/*
 * Component tests for the memory cache manager: each test creates a manager through the framework
 * locator, gives it a byte budget, wraps file-backed data sources in caches taken from it, and
 * checks what the caches report against the backend file, an in-memory oracle or a recorded disk
 * quota. FileBackend counts its Write calls, so tests can tell when dirty pages actually reach the
 * file. Quota is registered as a locator service before the manager is created, and the tests then
 * see the manager's caches reserve and give back space through it. Dropping the last cache
 * reference is expected to return both budget bytes and quota.
 */
#include "oxa/memory_cache/memory_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "fakes/framework_services.h"
#include "fakes/temp_dir.h"
#include "oxa/object/factory.h"
#include "oxa/system/class_ids.h"

namespace oxa {
namespace {

// A backend over a file through pread/pwrite; counts page writes.
class FileBackend : public ObjectRootEx<NoServiceStrategy>, public object::Ifaces<IDataSource> {
 public:
  // O_TRUNC makes every backend start empty, even when a test reuses a name inside its temp
  // directory.
  explicit FileBackend(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600)) {}
  [[nodiscard]] result_t Read(uint64_t position, DataRange* range) noexcept override {
    // pread may return fewer bytes than asked for at the end of the file, and shrinking range->end
    // reports that. For example, 10 bytes asked at 0x2FFF8 of a 0x30000-byte file give 8.
    const ssize_t n = pread(fd_, range->begin, static_cast<size_t>(range->end - range->begin),
                            static_cast<off_t>(position));
    if (n < 0) return kErrUnspecifiedError;
    range->end = range->begin + n;
    return kOk;
  }
  [[nodiscard]] result_t Write(uint64_t position, const ConstDataRange* range) noexcept override {
    // Counted before the pwrite, so failed writes count too; the flush test relies on one call per
    // written page.
    ++writes;
    const size_t n = static_cast<size_t>(range->end - range->begin);
    return pwrite(fd_, range->begin, n, static_cast<off_t>(position)) == static_cast<ssize_t>(n)
               ? kOk
               : kErrUnspecifiedError;
  }
  [[nodiscard]] result_t Flush() noexcept override { return kOk; }
  [[nodiscard]] result_t GetSize(uint64_t* size) noexcept override {
    *size = static_cast<uint64_t>(lseek(fd_, 0, SEEK_END));
    return kOk;
  }
  [[nodiscard]] result_t SetSize(uint64_t size) noexcept override {
    return ftruncate(fd_, static_cast<off_t>(size)) == 0 ? kOk : kErrUnspecifiedError;
  }
  std::atomic<int> writes{0};

 protected:
  ~FileBackend() { close(fd_); }

 private:
  int fd_;
};

// A quota that allows up to `limit` used bytes and records what is reserved.
class Quota : public ObjectRootEx<NoServiceStrategy>, public object::Ifaces<IDiskQuota> {
 public:
  // Every call is recorded, refused ones included. The check compares offset+count with limit, not
  // used+count, so with limit 60 a request at 0 for 70 bytes is refused.
  bool Reserve(uint64_t offset, uint64_t count) noexcept override {
    calls.push_back({'R', offset, count});
    if (offset + count > limit) return false;
    used += count;
    return true;
  }
  void Unreserve(uint64_t offset, uint64_t count) noexcept override {
    calls.push_back({'U', offset, count});
    used -= count;
  }
  struct Call {
    char kind;
    uint64_t offset, count;
  };
  std::vector<Call> calls;
  uint64_t limit = UINT64_MAX;
  uint64_t used = 0;
};

class MemoryCacheTest : public ::testing::Test {
 protected:
  // Only the middle field is set, from maxBytes, and the tests treat it as the manager's byte
  // budget; 0 leaves every page refused.
  intrusive_ptr<IMemoryCacheManager> Manager(uint32_t maxBytes, fakes::FrameworkLocator& locator) {
    intrusive_ptr<IMemoryCacheManager> manager;
    EXPECT_EQ(CreateObjectInstance(locator.get(), system::kClsidMemoryCacheManager, manager), kOk);
    intrusive_ptr<IMemoryCacheManagerSettings> settings;
    EXPECT_EQ(manager->QueryInterface(IMemoryCacheManagerSettings::kIid, settings.Ref()), kOk);
    const MemoryCacheSettings s{0, maxBytes, 0};
    EXPECT_EQ(settings->SetSettings(&s), kOk);
    return manager;
  }
  intrusive_ptr<Object<FileBackend>> Backend(const std::string& name) {
    return intrusive_ptr<Object<FileBackend>>(new Object<FileBackend>(dir_ / name));
  }
  // Goes through IPriorityMemoryCacheManager so page size, minimum pages, flags and priority can
  // all be passed; priority defaults to 128.
  intrusive_ptr<IDataSource> Cache(IMemoryCacheManager* m, IDataSource* backend, uint32_t pageSize,
                                   uint32_t flags = 0, uint32_t priority = 128, uint32_t minPages = 0) {
    intrusive_ptr<IPriorityMemoryCacheManager> pm;
    EXPECT_EQ(m->QueryInterface(IPriorityMemoryCacheManager::kIid, pm.Ref()), kOk);
    const CacheCreationSettings s{pageSize, minPages, flags, priority};
    intrusive_ptr<IDataSource> cache;
    EXPECT_EQ(pm->CreateCache(&s, backend, cache.Ref()), kOk);
    return cache;
  }
  // The result is trimmed to what Read reported, so a read that runs past the data comes back
  // shorter, and one starting at or past the end comes back empty.
  static std::vector<uint8_t> ReadAll(IDataSource* s, uint64_t pos, size_t n, result_t expected = kOk) {
    std::vector<uint8_t> out(n);
    DataRange r{out.data(), out.data() + n};
    EXPECT_EQ(s->Read(pos, &r), expected);
    out.resize(static_cast<size_t>(r.end - r.begin));
    return out;
  }
  [[nodiscard]] static result_t WriteBytes(IDataSource* s, uint64_t pos,
                                           const std::vector<uint8_t>& data) {
    const ConstDataRange r{data.data(), data.data() + data.size()};
    return s->Write(pos, &r);
  }
  fakes::TempDir dir_;
};

// Three caches with priorities 100, 130 and 160 share a six-page budget, so they keep evicting one
// another. The fixed seed replays the same 20000 operations on every run: one in ten resizes, one
// in ten flushes, three in ten writes and five in ten reads.
TEST_F(MemoryCacheTest, RandomOperationsMatchAPlainFileOracle) {
  fakes::FrameworkLocator locator;
  const uint32_t page = 4096;
  auto manager = Manager(6 * page, locator);  // six pages for three sources
  std::mt19937 rnd(135);
  struct Pair {
    intrusive_ptr<Object<FileBackend>> backend;
    intrusive_ptr<IDataSource> cache;
    std::vector<uint8_t> oracle;
  } sources[3];
  for (int i = 0; i < 3; ++i) {
    sources[i].backend = Backend("s" + std::to_string(i));
    sources[i].cache = Cache(manager.get(), sources[i].backend.get(), page, 0, 100 + 30 * i);
  }
  for (int op = 0; op < 20000; ++op) {
    Pair& p = sources[rnd() % 3];
    const uint64_t pos = rnd() % (12 * page);
    // The length may be 0, and writes may start beyond the current end.
    const size_t len = rnd() % (2 * page);
    switch (rnd() % 10) {
      case 0: {
        const uint64_t size = rnd() % (12 * page);
        ASSERT_EQ(p.cache->SetSize(size), kOk);
        p.oracle.resize(size, 0);
        break;
      }
      case 1:
        ASSERT_EQ(p.cache->Flush(), kOk);
        break;
      case 2:
      case 3:
      case 4: {
        std::vector<uint8_t> data(len);
        for (auto& b : data) b = static_cast<uint8_t>(rnd());
        ASSERT_EQ(WriteBytes(p.cache.get(), pos, data), kOk);
        // A zero-length write leaves the oracle unchanged, and the size check below then requires
        // that the cache did not grow either, even for a position past the end.
        if (len != 0) {
          if (p.oracle.size() < pos + len) p.oracle.resize(pos + len, 0);
          std::copy(data.begin(), data.end(), p.oracle.begin() + static_cast<std::ptrdiff_t>(pos));
        }
        break;
      }
      default: {
        const std::vector<uint8_t> got = ReadAll(p.cache.get(), pos, len);
        // Expected read length, e.g. oracle size 5000, pos 4000, len 3000 gives min(3000, 1000) =
        // 1000; pos 6000 gives 0.
        const size_t expect = pos >= p.oracle.size() ? 0 : std::min<size_t>(len, p.oracle.size() - pos);
        ASSERT_EQ(got.size(), expect) << op;
        // Nothing to compare past the end (the oracle may even be empty).
        if (expect != 0) {
          ASSERT_TRUE(std::equal(got.begin(), got.end(), p.oracle.begin() + static_cast<std::ptrdiff_t>(pos))) << op;
        }
      }
    }
    // The budget must hold after every single operation, not just at the end.
    ASSERT_LE(services::MemoryCacheBytesInUse(manager.get()), 6 * page);
    uint64_t size = 0;
    ASSERT_EQ(p.cache->GetSize(&size), kOk);
    ASSERT_EQ(size, p.oracle.size());
  }
  // After a flush the backends hold exactly the data.
  for (Pair& p : sources) {
    ASSERT_EQ(p.cache->Flush(), kOk);
    // One byte more than the oracle is asked for, so a backend file longer than the oracle would
    // show up as a size mismatch.
    std::vector<uint8_t> raw(p.oracle.size() + 1);
    DataRange r{raw.data(), raw.data() + raw.size()};
    ASSERT_EQ(p.backend->Read(0, &r), kOk);
    raw.resize(static_cast<size_t>(r.end - r.begin));
    EXPECT_EQ(raw, p.oracle);
  }
  // Releasing every cache must hand all pages back to the manager.
  for (Pair& p : sources) p.cache = nullptr;
  EXPECT_EQ(services::MemoryCacheBytesInUse(manager.get()), 0u);
}

TEST_F(MemoryCacheTest, PagesAcrossBoundariesGapsAndTheEnd) {
  fakes::FrameworkLocator locator;
  auto manager = Manager(16 << 20, locator);
  auto backend = Backend("b");
  std::vector<uint8_t> content(0x30000);
  // Multiplying by 7 gives neighbouring bytes different values, so a read shifted by a few bytes
  // would not match.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(WriteBytes(backend.get(), 0, content), kOk);
  auto cache = Cache(manager.get(), backend.get(), 0x10000);
  // With 0x10000-byte pages this read takes 4 bytes from the end of page 1 and 6 from the start of
  // page 2.
  EXPECT_EQ(ReadAll(cache.get(), 0x1FFFC, 10),
            std::vector<uint8_t>(content.begin() + 0x1FFFC, content.begin() + 0x20006));
  // A read starting exactly at the end of the 0x30000 bytes returns nothing.
  EXPECT_TRUE(ReadAll(cache.get(), 0x30000, 10).empty());

  // A fresh empty backend: one byte written at 0x30000 must make the size 0x30001 and leave the
  // gap before it reading as zeros.
  auto empty = Cache(manager.get(), Backend("e").get(), 0x10000);
  ASSERT_EQ(WriteBytes(empty.get(), 0x30000, {0xAB}), kOk);
  uint64_t size = 0;
  ASSERT_EQ(empty->GetSize(&size), kOk);
  EXPECT_EQ(size, 0x30001u);
  const auto all = ReadAll(empty.get(), 0, 0x30001);
  EXPECT_TRUE(std::all_of(all.begin(), all.end() - 1, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(all.back(), 0xAB);

  // Shrinking and growing again shows zeros, never the old bytes.
  ASSERT_EQ(cache->SetSize(0x100), kOk);
  // Regrowing after the shrink to 0x100 means the read from 0x100 covers all of the 0x1FF00
  // regrown bytes, which earlier held the patterned content.
  ASSERT_EQ(cache->SetSize(0x20000), kOk);
  const auto grown = ReadAll(cache.get(), 0x100, 0x1FF00);
  EXPECT_TRUE(std::all_of(grown.begin(), grown.end(), [](uint8_t b) { return b == 0; }));
}

// With a budget of 0 no page is ever granted; a plain cache still passes transfers through to the
// backend, while a cache made with kCacheStrictPages fails them.
TEST_F(MemoryCacheTest, WithoutMemoryTransfersGoToTheBackendUnlessStrict) {
  fakes::FrameworkLocator locator;
  auto manager = Manager(0, locator);  // not configured: every page refused
  auto backend = Backend("b");
  auto cache = Cache(manager.get(), backend.get(), 4096);
  ASSERT_EQ(WriteBytes(cache.get(), 10, {1, 2, 3}), kOk);
  // Byte 9 is the zero gap before the write at 10, and the data ends at 13, so 5 bytes asked give
  // 4.
  EXPECT_EQ(ReadAll(cache.get(), 9, 5), (std::vector<uint8_t>{0, 1, 2, 3}));
  EXPECT_EQ(services::MemoryCacheBytesInUse(manager.get()), 0u);
  auto strict = Cache(manager.get(), Backend("s").get(), 4096, kCacheStrictPages);
  EXPECT_EQ(WriteBytes(strict.get(), 0, {1}), kErrOutOfMemory);
}

// Writing three full pages reaches the backend only on Flush, once per page; a second flush has
// nothing dirty left to write.
TEST_F(MemoryCacheTest, FlushWritesEachDirtyPageOnce) {
  fakes::FrameworkLocator locator;
  auto manager = Manager(1 << 20, locator);
  auto backend = Backend("b");
  auto cache = Cache(manager.get(), backend.get(), 4096);
  ASSERT_EQ(WriteBytes(cache.get(), 0, std::vector<uint8_t>(3 * 4096, 9)), kOk);
  EXPECT_EQ(backend->writes.load(), 0);
  ASSERT_EQ(cache->Flush(), kOk);
  EXPECT_EQ(backend->writes.load(), 3);
  ASSERT_EQ(cache->Flush(), kOk);
  EXPECT_EQ(backend->writes.load(), 3);

  // Growth by SetSize alone dirties no page; the flush still carries the size.
  ASSERT_EQ(cache->SetSize(5 * 4096 + 7), kOk);
  // Growth through SetSize leaves no dirty page, so the check is on the backend's length, 5 * 4096
  // + 7 = 20487 bytes, not on the write count.
  ASSERT_EQ(cache->Flush(), kOk);
  uint64_t size = 0;
  ASSERT_EQ(backend->GetSize(&size), kOk);
  EXPECT_EQ(size, 5 * 4096 + 7u);
}

// Low fills the whole four-page budget, so the two pages high needs must come from low, the lower
// priority.
TEST_F(MemoryCacheTest, LowerPrioritiesGiveUpTheirPagesFirst) {
  fakes::FrameworkLocator locator;
  const uint32_t page = 4096;
  auto manager = Manager(4 * page, locator);
  auto low = Cache(manager.get(), Backend("low").get(), page, 0, 100);
  auto high = Cache(manager.get(), Backend("high").get(), page, 0, 200);
  ASSERT_EQ(WriteBytes(low.get(), 0, std::vector<uint8_t>(4 * page, 1)), kOk);  // the whole budget
  ASSERT_EQ(WriteBytes(high.get(), 0, std::vector<uint8_t>(2 * page, 2)), kOk);
  // Usage stays at the budget, four pages, after the eviction rather than going past it.
  EXPECT_EQ(services::MemoryCacheBytesInUse(manager.get()), 4 * page);
  // The low source's data survived the eviction through its backend.
  EXPECT_EQ(ReadAll(low.get(), 0, 4 * page), std::vector<uint8_t>(4 * page, 1));
}

// The quota service is registered before Manager runs, so the caches created from that manager
// report to it.
TEST_F(MemoryCacheTest, DiskQuota) {
  auto quota = intrusive_ptr<Object<Quota>>(new Object<Quota>());
  fakes::FrameworkLocator locator;
  ASSERT_EQ(locator.locator()->RegisterService(locator.locator()->NextServiceId(), quota.get(), {IDiskQuota::kIid}),
            kOk);
  auto manager = Manager(1 << 20, locator);
  auto backend = Backend("b");
  ASSERT_EQ(WriteBytes(backend.get(), 0, std::vector<uint8_t>(100, 5)), kOk);
  auto cache = Cache(manager.get(), backend.get(), 4096);
  // The backend already holds 100 bytes; writing 50 at 120 would end at 170, which is 70 bytes of
  // growth.
  quota->limit = 60;
  EXPECT_EQ(WriteBytes(cache.get(), 120, std::vector<uint8_t>(50, 1)), kErrOutOfSpace);
  uint64_t size = 0;
  ASSERT_EQ(cache->GetSize(&size), kOk);
  EXPECT_EQ(size, 100u);
  // The one refused call asked for those 70 bytes at offset 0, and 0 + 70 > 60, so the write fails
  // with out-of-space and the size stays 100.
  ASSERT_EQ(quota->calls.size(), 1u);
  EXPECT_EQ(quota->calls[0].offset, 0u);
  EXPECT_EQ(quota->calls[0].count, 70u);
  quota->limit = UINT64_MAX;
  ASSERT_EQ(WriteBytes(cache.get(), 120, std::vector<uint8_t>(50, 1)), kOk);
  ASSERT_EQ(cache->SetSize(200), kOk);
  // Only growth past the size the cache found is reserved: 70 for the write and 30 more for 200,
  // giving 100.
  EXPECT_EQ(quota->used, 100u);
  ASSERT_EQ(cache->SetSize(150), kOk);
  EXPECT_EQ(quota->used, 50u);  // 50 bytes given back
  cache = nullptr;
  EXPECT_EQ(quota->used, 0u);  // closing gives back the rest
}

// Settings2 round-trips its values, and a 4 GiB maximum is refused. Construct3 refuses a 101
// percent memory limit, turns 0 percent into a zero maximum, and caps 50 percent at the 256 MiB
// given in the third field.
TEST_F(MemoryCacheTest, Settings) {
  fakes::FrameworkLocator locator;
  intrusive_ptr<IMemoryCacheManager> manager;
  ASSERT_EQ(CreateObjectInstance(locator.get(), system::kClsidMemoryCacheManager, manager), kOk);
  intrusive_ptr<IMemoryCacheManagerSettings2> s2;
  ASSERT_EQ(manager->QueryInterface(IMemoryCacheManagerSettings2::kIid, s2.Ref()), kOk);
  MemoryCacheSettings2 in{1 << 20, 8 << 20, 5000};
  ASSERT_EQ(s2->SetSettings(&in), kOk);
  MemoryCacheSettings2 out{};
  ASSERT_EQ(s2->GetSettings(&out), kOk);
  EXPECT_EQ(out.shrinkAgeLimit, 5000u);
  EXPECT_EQ(out.maximumCacheSize, 8u << 20);
  in.maximumCacheSize = uint64_t{1} << 32;
  EXPECT_EQ(s2->SetSettings(&in), kErrOutOfMemory);

  intrusive_ptr<IMemoryCacheManagerConstructor3> c3;
  ASSERT_EQ(manager->QueryInterface(IMemoryCacheManagerConstructor3::kIid, c3.Ref()), kOk);
  MemoryCacheSettings3 s3{0, 101, 256 << 20, 0};
  EXPECT_EQ(c3->Construct(&s3), kErrOutOfMemory);
  s3.physicalMemoryPercentageLimit = 0;
  ASSERT_EQ(c3->Construct(&s3), kOk);
  ASSERT_EQ(s2->GetSettings(&out), kOk);
  EXPECT_EQ(out.maximumCacheSize, 0u);  // 0 percent: nothing
  s3.physicalMemoryPercentageLimit = 50;  // this machine has more than 512 MiB
  ASSERT_EQ(c3->Construct(&s3), kOk);
  ASSERT_EQ(s2->GetSettings(&out), kOk);
  EXPECT_EQ(out.maximumCacheSize, 256u << 20);
}

}  // namespace
}  // namespace oxa
