// Allocator, system library loader, virtual memory, fatal stop and the
// small utilities of the runtime.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fakes/exec_wrapper.h"
#include "fakes/temp_dir.h"
#include "zemsdk/engine/runtime/runtime_services.h"

namespace zemsdk {
namespace engine {
namespace {

// Checks that GetRuntimeAllocator returns the same allocator on every call, that Allocate hands
// back zeroed memory, that growing a block from 64 to 4096 bytes with Reallocate keeps the old
// bytes (byte 63, set to 0xAB, still reads 0xAB), and that Free accepts null.
TEST(RuntimeAllocator, ZeroFillsReallocatesAndIgnoresNull) {
  ZemAllocator* a = GetRuntimeAllocator();
  ASSERT_EQ(a, GetRuntimeAllocator());
  auto* p = static_cast<unsigned char*>(Allocate(a, 64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0);
  memset(p, 0xAB, 64);
  p = static_cast<unsigned char*>(Reallocate(a, p, 4096));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[63], 0xAB);
  Free(a, p);
  Free(a, nullptr);
  // The opaque table is cast to RuntimeAllocatorTable to reach two entries with no wrapper:
  // noEffect must return the allocator it was given, and reserved[0] must return 0x80000043.
  auto* table = reinterpret_cast<const RuntimeAllocatorTable*>(a->table);
  EXPECT_EQ(table->noEffect(a), a);
  EXPECT_EQ(static_cast<uint32_t>(table->reserved[0](a)), 0x80000043u);
}

TEST(SystemModuleLoader, LoadsLooksUpAndReportsFailures) {
  SystemModuleLoader* loader = GetSystemModuleLoader();
  // The handle starts as a nonnull value, so the next check proves that a failed load writes null
  // rather than leaving the out-value as it was.
  void* handle = reinterpret_cast<void*>(1);
  // Flag 4 only finds libraries already in the process.
  EXPECT_EQ(static_cast<uint32_t>(loader->table->loadModuleEx(loader, "libz.so.1", 4, &handle)),
            0x8000004Cu);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(static_cast<uint32_t>(
                loader->table->loadModuleEx(loader, "/nonexistent/lib.so", 0, &handle)),
            0x8000004Cu);
  // A readable file that is no library: unspecified.
  fakes::TempDir dir;
  // The file lives in the temporary folder, so the loader is given a path that exists and can be
  // read.
  const std::string junk = dir / "junk.so";
  FILE* f = fopen(junk.c_str(), "w");
  fputs("not an ELF file", f);
  fclose(f);
  EXPECT_EQ(static_cast<uint32_t>(loader->table->loadModuleEx(loader, junk.c_str(), 0, &handle)),
            0x8000004Bu);
  // An empty name and a null out-pointer are both rejected with 0x80000046.
  EXPECT_EQ(static_cast<uint32_t>(loader->table->loadModuleEx(loader, "", 0, &handle)),
            0x80000046u);
  EXPECT_EQ(static_cast<uint32_t>(loader->table->loadModuleEx(loader, "x", 0, nullptr)),
            0x80000046u);

  // The running test binary already has libc.so.6 mapped, so a flag-4 load succeeds, and the
  // handle it returns works with dlsym directly.
  ASSERT_EQ(loader->table->loadModuleEx(loader, "libc.so.6", 4, &handle), 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(loader->table->getSymbol(loader, handle, "strlen"), dlsym(handle, "strlen"));
  EXPECT_EQ(loader->table->getSymbol(loader, handle, ""), nullptr);
  EXPECT_EQ(loader->table->getSymbol(loader, nullptr, "strlen"), nullptr);
  // Unloading a null handle also returns 0.
  EXPECT_EQ(loader->table->unloadModule(loader, handle), 0);
  EXPECT_EQ(loader->table->unloadModule(loader, nullptr), 0);
  // loadModule, with no flags, is checked to load the same library and to pair with unloadModule.
  ASSERT_EQ(loader->table->loadModule(loader, "libc.so.6", &handle), 0);
  EXPECT_EQ(loader->table->unloadModule(loader, handle), 0);

  void* out = nullptr;
  // Ids 5 and kModuleLoaderInterfaceId both return the loader itself; other ids, such as 6, fail
  // with 0x8000004C and clear out, and a null out fails with 0x80000046.
  EXPECT_EQ(loader->table->queryInterface(loader, 5, &out), 0);
  EXPECT_EQ(out, loader);
  EXPECT_EQ(loader->table->queryInterface(loader, kModuleLoaderInterfaceId, &out), 0);
  EXPECT_EQ(static_cast<uint32_t>(loader->table->queryInterface(loader, 6, &out)), 0x8000004Cu);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(static_cast<uint32_t>(loader->table->queryInterface(loader, 5, nullptr)), 0x80000046u);
}

TEST(VirtualMemoryService, MapsProtectsAndUnmaps) {
  VirtualMemoryService* vm = GetVirtualMemoryService();
  const size_t page = vm->table->pageSize(vm);
  EXPECT_EQ(page, static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  void* address = nullptr;
  // Two pages are mapped so that the write at offset page lands in the second page; the extra bit
  // 8 beside read and write must still give 0.
  ASSERT_EQ(vm->table->allocate(vm, &address, 2 * page, kProtRead | kProtWrite | 8, nullptr), 0);
  ASSERT_NE(address, nullptr);
  static_cast<char*>(address)[page] = 7;
  // After only the first page is made read-only, mincore over both pages must still succeed, so
  // the whole two-page mapping is still in place.
  EXPECT_EQ(vm->table->protect(vm, address, page, kProtRead), 0);
  unsigned char residency[2];
  EXPECT_EQ(mincore(address, 2 * page, residency), 0);
  EXPECT_EQ(static_cast<uint32_t>(vm->table->protect(vm, nullptr, page, 1)), 0x80000046u);
  // Shifting the address by one byte makes it unaligned, and protect must refuse it.
  EXPECT_EQ(static_cast<uint32_t>(vm->table->protect(vm, static_cast<char*>(address) + 1, page, 1)),
            0x80000046u);  // EINVAL: not page aligned
  EXPECT_EQ(vm->table->free(vm, address, 2 * page), 0);
  EXPECT_EQ(static_cast<uint32_t>(vm->table->free(vm, nullptr, page)), 0x80000046u);
  EXPECT_EQ(static_cast<uint32_t>(vm->table->allocate(vm, nullptr, page, 3, nullptr)),
            0x80000046u);
  // The address starts nonnull, so the next check shows that a zero-size request both clears it
  // and returns 0x80000041.
  address = reinterpret_cast<void*>(1);
  EXPECT_EQ(static_cast<uint32_t>(vm->table->allocate(vm, &address, 0, 3, nullptr)), 0x80000041u);
  EXPECT_EQ(address, nullptr);
  void* out = nullptr;
  EXPECT_EQ(vm->table->queryInterface(vm, 13, &out), 0);
  EXPECT_EQ(out, vm);
  EXPECT_EQ(static_cast<uint32_t>(vm->table->queryInterface(vm, 14, &out)), 0x8000004Cu);
  EXPECT_EQ(out, nullptr);
  ReleaseVirtualMemoryService(vm);
}

uintptr_t g_seenKind = 0;
// Returns context plus kind, so FatalStop's result shows that the notification ran: context 100
// with kind 9 gives 109.
uintptr_t Notify(void* context, uint32_t kind) {
  g_seenKind = kind;
  return reinterpret_cast<uintptr_t>(context) + kind;
}

TEST(FatalStop, OtherKindsReturnAndNotifyFirst) {
  EXPECT_EQ(g_fatalStop, &FatalStop);
  // With no notification set, kind 7 does not stop the process, and FatalStop returns the kind
  // unchanged.
  EXPECT_EQ(FatalStop(7), 7u);
  SetFatalStopNotification(Notify, reinterpret_cast<void*>(100));
  EXPECT_EQ(FatalStop(9), 109u);
  EXPECT_EQ(g_seenKind, 9u);
  ZemRtlInitRecord record{24, 0, 0, nullptr, nullptr, 0};
  EXPECT_EQ(FillRtlInitRecord(&record), 0);
  EXPECT_EQ(record.stackCheckFail, nullptr);  // only word 4 with a notification
  EXPECT_NE(record.abortFunction, nullptr);
  // Clearing the notification puts back the default state that the FillRtlInitRecord test expects.
  SetFatalStopNotification(nullptr, nullptr);
}

// Kinds 2, 3 and kFatalStackCheck end the process; each EXPECT_DEATH runs in a child process.
TEST(FatalStopDeathTest, StopKindsAbort) {
  fakes::UseThreadsafeDeathTests();
  EXPECT_DEATH(FatalStop(2), "");
  EXPECT_DEATH(FatalStop(3), "");
  EXPECT_DEATH(FatalStop(kFatalStackCheck), "");
}

TEST(FillRtlInitRecord, TakesTheCLibrarysHandlers) {
  ZemRtlInitRecord record{24, 0, 0, nullptr, nullptr, 0};
  ASSERT_EQ(FillRtlInitRecord(&record), 0);
  // RTLD_NOLOAD only returns the libc already loaded, so the comparisons check that the record
  // holds libc's own functions.
  void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr);
  EXPECT_EQ(record.stackCheckFail, dlsym(libc, "__stack_chk_fail"));
  EXPECT_EQ(record.abortFunction, dlsym(libc, "abort"));
  dlclose(libc);
  // Filling the record leaves its size and reserved5 words as the caller set them.
  EXPECT_EQ(record.size, 24u);
  EXPECT_EQ(record.reserved5, 0u);
}

TEST(GetExecutablePath, ReadsTheLinkAndCutsAtTheBuffer) {
  char expected[4096];
  const ssize_t n = readlink("/proc/self/exe", expected, sizeof(expected) - 1);
  ASSERT_GT(n, 0);
  expected[n] = '\0';
  char buffer[4096];
  ASSERT_EQ(GetExecutablePath(buffer, sizeof(buffer)), 0);
  EXPECT_STREQ(buffer, expected);
  // Cut short at a prefix that names nothing: "not found" becomes kZemNotImplemented.
  size_t size = 2;
  // Looks for the smallest buffer size whose size-1 kept characters name nothing; for example, if
  // the path begins "/usr" and "/u" does not exist, size ends at 3.
  for (; size <= static_cast<size_t>(n); ++size) {
    if (access(std::string(expected, size - 1).c_str(), F_OK) != 0) break;
  }
  // The full path exists, so a prefix that names nothing must turn up before size passes n.
  ASSERT_LE(size, static_cast<size_t>(n));
  std::string small(size, 'x');
  EXPECT_EQ(static_cast<uint32_t>(GetExecutablePath(&small[0], size)), 0x80000043u);
  // The cut result still holds exactly size-1 characters and a terminator.
  EXPECT_EQ(strlen(small.c_str()), size - 1);
  EXPECT_EQ(static_cast<uint32_t>(GetExecutablePath(buffer, 0)), 0x80000046u);
}

// Writes the sum and returns 1 only when it stays at or below 0x7FFFFFFFFFFFFFFF;
// 0x7FFFFFFFFFFFFFF0 plus 0x10 goes past it, so out keeps 42, while plus 0xF lands exactly on it.
TEST(AddOffsetChecked, StopsAtTheLargestSignedOffset) {
  uint64_t out = 42;
  EXPECT_EQ(AddOffsetChecked(&out, 0x7FFFFFFFFFFFFFF0ull, 0x10), 0);
  EXPECT_EQ(out, 42u);
  EXPECT_EQ(AddOffsetChecked(&out, 0x7FFFFFFFFFFFFFF0ull, 0xF), 1);
  EXPECT_EQ(out, 0x7FFFFFFFFFFFFFFFull);
  // A base already above the limit is refused even with a zero offset.
  EXPECT_EQ(AddOffsetChecked(&out, 0x8000000000000000ull, 0), 0);
  EXPECT_EQ(AddOffsetChecked(&out, 0, 0xFFFFFFFFu), 1);
  EXPECT_EQ(out, 0xFFFFFFFFull);
}

}  // namespace
}  // namespace engine
}  // namespace zemsdk
