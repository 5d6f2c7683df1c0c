// The import resolver against a recording library loader and the runtime's
// real system loader; built-in ids are checked against dlsym(RTLD_DEFAULT).
#include "zemsdk/engine/loader/import_resolver.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/engine_allocator.h"
#include "loader_test_util.h"

namespace zemsdk {
namespace engine {
namespace {

// A library loader that knows a few libraries and their symbols.
struct FakeLoader {
  // face is the first member, so From can cast the interface pointer back to the FakeLoader.
  ZemLibraryLoader face{&kTable};
  std::mutex mutex;
  // Counts loads per file name, which is the name after the resolver's suffix rule.
  std::map<std::string, int> loads;  // file name -> loads
  // Atomic because Unload changes it without taking the mutex.
  std::atomic<int> live{0};
  int symbol = 0;  // the address handed out for "known"

  static FakeLoader* From(ZemLibraryLoader* l) { return reinterpret_cast<FakeLoader*>(l); }
  [[nodiscard]] static ZemResult Load(ZemLibraryLoader* l, const char* name, void** handle) {
    FakeLoader* f = From(l);
    // A name containing "missing" fails before anything is counted.
    if (strstr(name, "missing") != nullptr) return kZemNotFound;
    std::lock_guard<std::mutex> guard(f->mutex);
    ++f->loads[name];
    ++f->live;
    *handle = f;
    return kZemOk;
  }
  static void* Symbol(ZemLibraryLoader* l, void* handle, const char* name) {
    EXPECT_EQ(handle, From(l));
    // Only "known" resolves, to the address of symbol.
    return strcmp(name, "known") == 0 ? &From(l)->symbol : nullptr;
  }
  [[nodiscard]] static ZemResult Unload(ZemLibraryLoader* l, void*) {
    --From(l)->live;
    return kZemOk;
  }
  static constexpr ZemLibraryLoaderTable kTable = {Load, Symbol, Unload};
};

struct RecordingResolverLog {
  ZemResolverLog face{&kTable};
  std::vector<std::pair<uint32_t, std::string>> lines;
  static void Log(ZemResolverLog* self, uint32_t level, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    reinterpret_cast<RecordingResolverLog*>(self)->lines.emplace_back(level, text);
  }
  // The first slot is left null; only Log is filled in.
  static constexpr ZemResolverLogTable kTable = {nullptr, Log};
};

// The id goes in the first operand field; the second stays 0.
ZemImportRequest ById(uint32_t id) { return {0, kImportById, id, 0}; }
ZemImportRequest ByLibrary(const char* library, const char* symbol) {
  // The library and symbol names travel as pointers packed into the operand fields.
  return {0, kImportByLibrary, reinterpret_cast<uintptr_t>(library),
          reinterpret_cast<uintptr_t>(symbol)};
}

class ImportResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No delegate and no lock.
    ASSERT_EQ(CreateProcResolver(alloc_.get(), &loader_.face, nullptr, nullptr, &resolver_),
              kZemOk);
  }
  void TearDown() override {
    // Destroyed through its own table, so every recorded library gets unloaded.
    if (resolver_ != nullptr) resolver_->table->deletingDestructor(resolver_);
    EXPECT_EQ(loader_.live.load(), 0) << "every loaded library unloaded once";
    EXPECT_EQ(alloc_.live(), 0);
  }
  fakes::EngineAllocator alloc_;
  FakeLoader loader_;
  RecordingResolverLog log_;
  ProcResolver* resolver_ = nullptr;
};

TEST_F(ImportResolverTest, BuiltInIdsAreTheCLibraryFunctions) {
  const struct {
    uint32_t id;
    const char* name;
  } table[] = {{kImportMemcmp, "memcmp"},
               {kImportMemcpy, "memcpy"},
               {kImportMemmove, "memmove"},
               {kImportMemset, "memset"}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // Starts at 1, so a lookup that writes nothing would show.
    void* address = reinterpret_cast<void*>(1);
    const ZemImportRequest request = ById(row.id);
    ASSERT_EQ(Resolve(resolver_, &log_.face, &request, &address), kZemOk);
    EXPECT_EQ(address, dlsym(RTLD_DEFAULT, row.name));
  }
  void* address = nullptr;
  ZemImportRequest request = ById(kImportFatalStop);
  // The log may be null.
  ASSERT_EQ(Resolve(resolver_, nullptr, &request, &address), kZemOk);
  EXPECT_EQ(address, reinterpret_cast<void*>(g_fatalStop));
  request = ById(0x12345678);
  address = &address;
  // An unknown id fails and clears the address to null.
  EXPECT_EQ(U(Resolve(resolver_, nullptr, &request, &address)), 0x8000004Cu);
  EXPECT_EQ(address, nullptr);
  request = ById(kImportMemcpy);
  // A request kind the resolver doesn't know fails the same way.
  request.kind = 4;
  EXPECT_EQ(U(Resolve(resolver_, nullptr, &request, &address)), 0x8000004Cu);
  EXPECT_TRUE(loader_.loads.empty()) << "built-ins never touch the loader";
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(ImportResolverTest, LibraryNamesGetSoOnlyWithoutADotInTheLastComponent) {
  const struct {
    const char* library;
    const char* file;
  } table[] = {{"libfoo", "libfoo.so"},
               {"libbar.so.1", "libbar.so.1"},
               {"dir.d/plain", "dir.d/plain.so"},
               {"ends.", "ends."},
               {"sub/lib.x", "sub/lib.x"}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.library);
    // Two requests for the same library load it only once.
    for (int i = 0; i < 2; ++i) {
      void* address = nullptr;
      const ZemImportRequest request = ByLibrary(row.library, "known");
      ASSERT_EQ(Resolve(resolver_, &log_.face, &request, &address), kZemOk);
      EXPECT_EQ(address, &loader_.symbol);
    }
    EXPECT_EQ(loader_.loads[row.file], 1) << "loaded once for two requests";
  }
  // One live load for each of the five libraries.
  EXPECT_EQ(loader_.live.load(), 5);
  EXPECT_EQ(resolver_->count, 5u);
}

TEST_F(ImportResolverTest, FailuresAreLoggedAndLeaveLoadedLibrariesRecorded) {
  void* address = nullptr;
  ZemImportRequest request = ByLibrary("libq", "absent");
  // The symbol is missing, but the library was loaded and stays recorded.
  EXPECT_EQ(U(Resolve(resolver_, &log_.face, &request, &address)), 0x80000046u);
  EXPECT_EQ(resolver_->count, 1u) << "the library stays recorded";
  request = ByLibrary("libmissing", "known");
  // A library that fails to load is not recorded.
  EXPECT_EQ(U(Resolve(resolver_, &log_.face, &request, &address)), 0x80000046u);
  EXPECT_EQ(resolver_->count, 1u);
  // Each failure logs one line at level 4.
  ASSERT_EQ(log_.lines.size(), 2u);
  EXPECT_EQ(
      log_.lines[0],
      std::make_pair(4u, std::string("ProcResolver: cannot find symbol:absent in library:libq")));
  EXPECT_EQ(log_.lines[1],
            std::make_pair(4u, std::string("ProcResolver: cannot load module:libmissing")));
  // Names compare exactly.
  request = ByLibrary("LIBQ", "known");
  // Names compare case-sensitively, so "LIBQ" is a second record.
  ASSERT_EQ(Resolve(resolver_, nullptr, &request, &address), kZemOk);
  EXPECT_EQ(resolver_->count, 2u);

  ProcResolver* noLoader = nullptr;
  ASSERT_EQ(CreateProcResolver(alloc_.get(), nullptr, nullptr, nullptr, &noLoader), kZemOk);
  // Without a loader, library imports fail.
  EXPECT_EQ(U(Resolve(noLoader, nullptr, &request, &address)), 0x800000C2u);
  DestroyProcResolver(noLoader);
  alloc_.FailAfter(0);
  // A resolver whose own allocation fails is not created.
  EXPECT_EQ(U(CreateProcResolver(alloc_.get(), nullptr, nullptr, nullptr, &noLoader)), 0x80000041u);
  request = ByLibrary("libnew", "known");
  // Recording a new library needs an allocation, so the import fails.
  EXPECT_EQ(U(Resolve(resolver_, nullptr, &request, &address)), 0x80000041u);
  alloc_.FailAfter(-1);
  // A null allocator is refused.
  EXPECT_EQ(U(CreateProcResolver(nullptr, nullptr, nullptr, nullptr, &noLoader)), 0x80000046u);
}

// A delegate sees every request but library ones; "not found" falls through.
struct Delegate {
  ProcResolverTable table;
  // object.table is pointed at table, so the resolver calls DelegateResolve.
  ProcResolver object;
  ZemResult answer;
  int calls = 0;
};
// DelegateResolve reaches the test's Delegate through this global.
Delegate* g_delegate = nullptr;
[[nodiscard]] ZemResult DelegateResolve(ProcResolver*, ZemResolverLog*, const ZemImportRequest*,
                                        void** address) {
  ++g_delegate->calls;
  // A nonnegative answer counts as success and writes the delegate's address.
  if (g_delegate->answer >= 0) *address = &g_delegate->calls;
  return g_delegate->answer;
}

TEST_F(ImportResolverTest, DelegateIsAskedFirst) {
  Delegate d{};
  d.table.resolve = DelegateResolve;
  d.object.table = &d.table;
  g_delegate = &d;
  ProcResolver* r = nullptr;
  ASSERT_EQ(CreateProcResolver(alloc_.get(), &loader_.face, &d.object, nullptr, &r), kZemOk);
  void* address = nullptr;
  ZemImportRequest request = ById(kImportMemset);
  const struct {
    ZemResult answer;
    uint32_t result;
    void* address;
  } rows[] = {{5, 0, &d.calls},
              {kZemNotFound, 0, dlsym(RTLD_DEFAULT, "memset")},
              {kZemAccessDenied, 0x80000045u, nullptr}};
  for (const auto& row : rows) {
    d.answer = row.answer;
    EXPECT_EQ(U(Resolve(r, nullptr, &request, &address)), row.result);
    EXPECT_EQ(address, row.address);
  }
  request = ByLibrary("libfoo", "known");
  ASSERT_EQ(Resolve(r, nullptr, &request, &address), kZemOk);
  // Three calls, one per id row, and none for the library import.
  EXPECT_EQ(d.calls, 3) << "library imports skip the delegate";
  DestroyProcResolver(r);
}

TEST_F(ImportResolverTest, SystemLoaderSymbolsMatchDlsym) {
  ProcResolver* r = nullptr;
  // The runtime's real loader, so symbols come from the system's libm.
  auto* system = reinterpret_cast<ZemLibraryLoader*>(GetSystemModuleLoader());
  ASSERT_EQ(CreateProcResolver(alloc_.get(), system, nullptr, nullptr, &r), kZemOk);
  for (const char* symbol : {"cos", "sqrt", "atan2"}) {
    void* address = nullptr;
    const ZemImportRequest request = ByLibrary("libm.so.6", symbol);
    ASSERT_EQ(Resolve(r, nullptr, &request, &address), kZemOk);
    EXPECT_EQ(address, dlsym(RTLD_DEFAULT, symbol)) << symbol;
  }
  // Three symbols from one library make one record.
  EXPECT_EQ(r->count, 1u);
  DestroyProcResolver(r);
}

TEST_F(ImportResolverTest, ConcurrentFirstUseRecordsTheLibraryOnce) {
  LockFactory* locks = GetLockFactory();
  RuntimeRwLock* lock = locks->table->createRwLock(locks);
  ASSERT_NE(lock, nullptr);
  ProcResolver* r = nullptr;
  ASSERT_EQ(CreateProcResolver(alloc_.get(), &loader_.face, nullptr, lock, &r), kZemOk);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Eight threads share three library names, so first uses race.
      const std::string library = "lib" + std::to_string(t % 3);
      for (int i = 0; i < 200; ++i) {
        void* address = nullptr;
        const ZemImportRequest request = ByLibrary(library.c_str(), "known");
        if (Resolve(r, nullptr, &request, &address) != kZemOk || address != &loader_.symbol) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(r->count, 3u);
  // Loads beyond the first of a race were unloaded, leaving one per library.
  EXPECT_EQ(loader_.live.load(), 3) << "extra loads of a race were unloaded";
  DestroyProcResolver(r);
  // The lock is released only after the resolver that used it is destroyed.
  static_cast<void>(lock->table->release(lock));
}

}  // namespace
}  // namespace engine
}  // namespace zemsdk
