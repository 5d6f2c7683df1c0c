// Engine creation, loading and unloading with the test engine from generated
// bases folders: the components it is handed, the bases information, the
// unload order, the path rules and the failures of each load step.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host_test_support.h"

namespace {
// The test engine appends to this list through VylTestEngineEvent, so every access holds the
// mutex.
std::mutex g_eventsMutex;
std::vector<std::string> g_events;
}  // namespace

// Called by the test engine.
extern "C" __attribute__((visibility("default"))) void VylTestEngineEvent(const char* event,
                                                                          uint32_t value) {
  std::lock_guard<std::mutex> guard(g_eventsMutex);
  char hex[16];
  // Values print in uppercase hex without leading zeros. For example, the value 0x2000A sent with
  // event "create" is stored as "create 2000A".
  snprintf(hex, sizeof(hex), "%X", value);
  g_events.push_back(std::string(event) + " " + hex);
}

namespace hosttest {

// Swapping hands back every event so far and leaves the list empty. Tests call it first to drop
// events left by earlier tests, and last to leave none behind.
std::vector<std::string> TakeEngineEvents() {
  std::lock_guard<std::mutex> guard(g_eventsMutex);
  std::vector<std::string> out;
  out.swap(g_events);
  return out;
}

namespace {

// Keeps the events that start with kind and strips kind and the space after it. For example,
// "create 2000A" with kind "create" gives "2000A".
std::vector<std::string> Filtered(const std::vector<std::string>& events, const std::string& kind) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.rfind(kind, 0) == 0) out.push_back(e.substr(kind.size() + 1));
  }
  return out;
}

// The load parameters take non-const char pointers, so the path and cache are copied into strings
// this function owns for the call. A null cache stays null instead of becoming an empty string,
// since the two are separate cases in the failure test.
[[nodiscard]] ZemResult Load(ZemEngine* engine, std::string path, uint32_t flags = 0,
                             const char* cache = nullptr, const char* module = nullptr) {
  std::string cacheCopy = cache != nullptr ? cache : "";
  ZemLoadParams params{&path[0], const_cast<char*>(module),
                       cache != nullptr ? &cacheCopy[0] : nullptr, nullptr, flags};
  return zemsdk_engine_load(engine, &params);
}

TEST(EngineLoad, HandsTheComponentsInOrderReadsTheBasesAndUnloadsInOrder) {
  fakes::TempDir dir;
  MakeUsualBases(dir.path() + "/bases");
  TakeEngineEvents();
  ZemEngine* engine = nullptr;
  ASSERT_EQ(zemsdk_engine_create(nullptr, nullptr, &engine), 0);
  ZemDbInfo info{};
  // Before any load there is no bases information, so the call is refused with 0x800000C2.
  EXPECT_EQ(U(zemsdk_engine_get_db_info(engine, &info)), 0x800000C2u);
  ASSERT_EQ(Load(engine, dir.path() + "/bases/vyltest.db"), 0);

  const std::vector<std::string> events = TakeEngineEvents();
  // Exactly one create event, with the value as the test engine prints it.
  EXPECT_EQ(Filtered(events, "create"), std::vector<std::string>{"2000A"});
  const std::vector<std::string> expected = {"2",        "D", "6", "5",        "534D4C44",
                                             "544C5332", "E", "1", "7",        "13",
                                             "F",        "B", "9", "494F5343", "474509EC"};
  // The components must reach the engine in exactly this order. Each one is compared as the hex
  // text the test engine prints.
  EXPECT_EQ(Filtered(events, "component"), expected);
  EXPECT_EQ(Filtered(events, "init"), std::vector<std::string>{"0"});

  ASSERT_EQ(zemsdk_engine_get_db_info(engine, &info), 0);
  EXPECT_EQ(info.recordCount, 2u);  // one signature in each database file
  EXPECT_EQ(info.year, 2020);
  EXPECT_EQ(info.month, 1);
  EXPECT_EQ(info.day, 1);
  EXPECT_EQ(info.hour + info.minute + info.second, 0);
  // A second load on a loaded engine is refused with 0x80000067, the same code as a load without a
  // path.
  EXPECT_EQ(U(Load(engine, dir.path() + "/bases/vyltest.db")), 0x80000067u);

  ASSERT_EQ(zemsdk_engine_destroy(engine), 0);
  // Destroy shuts the engine down, destroys it and then unloads its module, in that order, with no
  // other events.
  EXPECT_EQ(TakeEngineEvents(),
            (std::vector<std::string>{"shutdown 0", "destroy 0", "module-unloaded 0"}));
}

// The database stamp must come out as UTC fields whatever the local time zone. No signatures are
// given, so the record count is 0.
TEST(EngineLoad, BasesTimeIsReadAsUtc) {
  fakes::TempDir dir;
  fixtures::MakeBasesFolder(dir.path() + "/b", EngineModule(), "vyltest",
                            {{"vyltest.db", fixtures::DatabaseText(951827696, {})}});
  ZemEngine* engine = nullptr;
  ASSERT_EQ(zemsdk_engine_create(nullptr, nullptr, &engine), 0);
  ASSERT_EQ(Load(engine, dir.path() + "/b/vyltest.db"), 0);
  ZemDbInfo info{};
  ASSERT_EQ(zemsdk_engine_get_db_info(engine, &info), 0);
  // 2000-02-29 12:34:56 UTC, checked against Python's datetime.
  EXPECT_EQ(info.recordCount, 0u);
  EXPECT_EQ(
      std::vector<int>({info.year, info.month, info.day, info.hour, info.minute, info.second}),
      std::vector<int>({2000, 2, 29, 12, 34, 56}));
  ASSERT_EQ(zemsdk_engine_destroy(engine), 0);
  TakeEngineEvents();
}

// A path with no folder part loads from the working folder and records the loaded folder as ".".
TEST(EngineLoad, PathWithoutFolderUsesTheCurrentFolder) {
  fakes::TempDir dir;
  MakeUsualBases(dir.path() + "/bases");
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  ASSERT_EQ(chdir((dir.path() + "/bases").c_str()), 0);
  ZemEngine* engine = nullptr;
  ASSERT_EQ(zemsdk_engine_create(nullptr, nullptr, &engine), 0);
  const ZemResult loaded = Load(engine, "vyltest.db");
  // The working folder is restored before any check, so a failed check cannot leave later tests
  // running inside the temporary folder.
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(loaded, 0);
  EXPECT_STREQ(engine->loadedFolder, ".");
  ASSERT_EQ(zemsdk_engine_destroy(engine), 0);
  TakeEngineEvents();
}

TEST(EngineLoad, FailedStepsLeaveTheEngineUnloadedAndReadyForAnotherLoad) {
  fakes::TempDir dir;
  const std::string good = MakeUsualBases(dir.path() + "/good") + "/vyltest.db";
  // The variant and extra arguments build bases whose engine module lacks an entry point, returns
  // no instance, or fails Init with 80000062.
  MakeUsualBases(dir.path() + "/noentry", "", "noentry");
  MakeUsualBases(dir.path() + "/null", "", "nullinstance");
  MakeUsualBases(dir.path() + "/initfails", "init-result 80000062\n");
  // A path ending in '/': empty name and stem, the module is the folder's ".mox".
  fixtures::MakeBasesFolder(dir.path() + "/slash", EngineModule(), "", {});
  // events lists the non-component events expected for each case; an empty list means the module
  // was never loaded.
  struct Case {
    const char* what;
    std::string path;
    uint32_t flags;
    const char* cache;
    uint32_t expected;
    std::vector<std::string> events;
  } cases[] = {
      {"empty cache with flag 0x2", good, 0x2, "", 0x80000046u, {}},
      {"null cache with flag 0x2", good, 0x2, nullptr, 0x80000046u, {}},
      {"missing bases folder", dir.path() + "/absent/vyltest.db", 0, nullptr, 0x8000004Cu, {}},
      {"no entry point",
       dir.path() + "/noentry/vyltest.db",
       0,
       nullptr,
       0x80000040u,
       {"module-unloaded 0"}},
      {"entry point without instance",
       dir.path() + "/null/vyltest.db",
       0,
       nullptr,
       0x8000004Bu,
       {"create 2000A", "module-unloaded 0"}},
      {"Init fails",
       dir.path() + "/initfails/vyltest.db",
       0,
       nullptr,
       0x80000062u,
       {"create 2000A", "init 0", "shutdown 0", "destroy 0", "module-unloaded 0"}},
      {"empty name",
       dir.path() + "/slash/",
       0,
       nullptr,
       0x80000046u,
       {"create 2000A", "init 80000046", "shutdown 0", "destroy 0", "module-unloaded 0"}},
  };
  ZemEngine* engine = nullptr;
  ASSERT_EQ(zemsdk_engine_create(nullptr, nullptr, &engine), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TakeEngineEvents();
    const ZemResult r = Load(engine, c.path, c.flags, c.cache);
    // This case's listed code is only a marker; the result is checked to be negative, not
    // compared.
    if (c.expected == 0x8000004Cu) {
      EXPECT_LT(r, 0);  // whatever the database manager says of a missing folder
    } else {
      EXPECT_EQ(U(r), c.expected);
    }
    std::vector<std::string> events;
    // Component events are dropped so that only the lifecycle events are compared.
    for (const auto& e : TakeEngineEvents()) {
      if (e.rfind("component", 0) != 0) events.push_back(e);
    }
    EXPECT_EQ(events, c.events);
    // After every failure the engine holds no instance, loader or database. This lets the next
    // case, and the final good load, start from an unloaded engine on the same handle.
    EXPECT_EQ(engine->instance, nullptr);
    EXPECT_EQ(engine->moduleLoader, nullptr);
    EXPECT_EQ(engine->database, nullptr);
  }
  EXPECT_EQ(Load(engine, good), 0);
  ASSERT_EQ(zemsdk_engine_destroy(engine), 0);
  TakeEngineEvents();
}

TEST(EngineLoad, ExplicitModulePathAndCacheFlag) {
  fakes::TempDir dir;
  const std::string bases = MakeUsualBases(dir.path() + "/bases");
  fixtures::MakeBasesFolder(dir.path() + "/modules", EngineModule(), "other", {});
  ZemEngine* engine = nullptr;
  ASSERT_EQ(zemsdk_engine_create(nullptr, nullptr, &engine), 0);
  const std::string module = dir.path() + "/modules/other.mox";
  const std::string cache = dir.path() + "/cache";
  // The module is named other.mox and sits in a different folder from the bases. It is loaded with
  // flags 0x2, 0x8 and 0x1 and a cache folder, and only the load result is checked.
  ASSERT_EQ(Load(engine, bases + "/vyltest.db", 0x2 | 0x8 | 0x1, cache.c_str(), module.c_str()), 0);
  ASSERT_EQ(zemsdk_engine_destroy(engine), 0);
  TakeEngineEvents();
}

// The file-system service the engine receives reaches the folders of the load
// (bases, module, cache, temporary files, the executable's) and nothing else.
TEST(EngineLoad, TheEnginesFileSystemStaysInTheFoldersOfTheLoad) {
  fakes::TempDir dir;
  const std::string bases = MakeUsualBases(dir.path() + "/bases");
  fixtures::MakeBasesFolder(dir.path() + "/modules", EngineModule(), "other", {});
  const std::string cache = dir.path() + "/cache";
  const std::string temp = dir.path() + "/temp";
  const std::string ownTemp = dir.path() + "/own-temp";
  const std::string outside = dir.path() + "/outside";
  for (const std::string& folder : {cache, temp, ownTemp, outside}) {
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  }
  const std::string victim = outside + "/victim.txt";
  // A file outside the load's folders whose contents must still be "keep" after the refused calls.
  std::ofstream(victim) << "keep";
  // An absolute path far from the load; never a real system file, which a
  // regression would delete.
  fakes::TempDir elsewhere;
  const std::string farVictim = elsewhere.path() + "/far.txt";
  std::ofstream(farVictim) << "keep";
  const char* previousTmp = getenv("TMPDIR");
  const std::string savedTmp = previousTmp != nullptr ? previousTmp : "";
  // TMPDIR points at own-temp so the engine's temporary folder differs from the temp folder passed
  // in the parameters. Both must be reachable.
  ASSERT_EQ(setenv("TMPDIR", ownTemp.c_str(), 1), 0);

  ZemEngine* engine = nullptr;
  ASSERT_EQ(zemsdk_engine_create(nullptr, nullptr, &engine), 0);
  std::string path = bases + "/vyltest.db";
  std::string module = dir.path() + "/modules/other.mox";
  std::string cacheCopy = cache, tempCopy = temp;
  // The fields are the bases path, module path, cache folder, temporary folder and flags, with 0x2
  // alongside a cache as the failure test requires.
  ZemLoadParams params{&path[0], &module[0], &cacheCopy[0], &tempCopy[0], 0x2};
  ASSERT_EQ(zemsdk_engine_load(engine, &params), 0);
  FileSystemService* fs = engine->fileSystem;
  // Opens one file through the engine's service and releases any stream at once so no handle stays
  // open. It returns the code unsigned.
  auto open = [&](const std::string& file, uint32_t type) {
    ZemStream* stream = nullptr;
    const ZemResult r = fs->table->openFile(fs, nullptr, file.c_str(), 1, type, nullptr, &stream);
    if (stream != nullptr) stream->table->release(stream);
    return U(r);
  };
  for (const std::string& refused : {victim, outside + "/new.txt", farVictim,
                                     bases + "/../outside/victim.txt"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(open(refused, 4), 0x80000046u);
    EXPECT_EQ(U(fs->table->deleteFile(fs, nullptr, refused.c_str())), 0x80000046u);
    uint32_t attributes = 0;
    EXPECT_EQ(U(fs->table->getFileAttributes(fs, nullptr, refused.c_str(), 0, &attributes)),
              0x80000046u);
  }
  // Renaming from inside the bases to outside is refused, and the source file must still exist
  // afterwards.
  EXPECT_EQ(U(fs->table->renameFile(fs, nullptr, (bases + "/marker.db").c_str(),
                                    (outside + "/marker.db").c_str())),
            0x80000046u);
  EXPECT_EQ(fixtures::ReadFileBytes(victim), "keep");
  EXPECT_EQ(fixtures::ReadFileBytes(farVictim), "keep");
  EXPECT_TRUE(std::filesystem::exists(bases + "/marker.db"));

  // Each allowed path is created through open and then deleted, so the folders end as they began.
  for (const std::string& allowed : {bases + "/new.db", dir.path() + "/modules/new", cache + "/new",
                                     temp + "/new", ownTemp + "/new"}) {
    SCOPED_TRACE(allowed);
    EXPECT_EQ(open(allowed, 2), 0u);
    EXPECT_EQ(U(fs->table->deleteFile(fs, nullptr, allowed.c_str())), 0u);
  }
  ZemStream* scratch = nullptr;
  // A temporary file with no name given is created and released at once.
  EXPECT_EQ(U(fs->table->createTempFile(fs, nullptr, nullptr, &scratch)), 0u);
  if (scratch != nullptr) scratch->table->release(scratch);

  ASSERT_EQ(zemsdk_engine_destroy(engine), 0);
  // TMPDIR is restored to its earlier value, or removed if there was none. This runs only when the
  // asserts above have passed.
  if (previousTmp != nullptr) {
    setenv("TMPDIR", savedTmp.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  TakeEngineEvents();
}

TEST(EngineLoad, DestroyWithALiveTopObjectIsRefused) {
  LoadedEngine engine;
  ASSERT_EQ(engine.loadResult(), 0);
  ZemTopObject* top = nullptr;
  ASSERT_EQ(zemsdk_top_create(engine.get(), nullptr, &top), 0);
  // Destroy is refused with 0x8000004F while a top object is alive, and the engine keeps working
  // for scans.
  EXPECT_EQ(U(zemsdk_engine_destroy(engine.get())), 0x8000004Fu);
  // Still usable.
  EXPECT_EQ(engine.Scan("clean.txt", "nothing here"), 0);
  EXPECT_EQ(zemsdk_top_release(top), 0);
  // Once the top object is released the live count is 0, so the LoadedEngine destructor's destroy
  // can succeed.
  EXPECT_EQ(engine.get()->liveTopObjects.load(), 0u);
}

TEST(EngineLoad, CreationChecksTheAllocationTable) {
  // Counts blocks that are still live. A realloc of null counts as a new block, and a free of null
  // is not counted.
  struct Counting {
    std::atomic<int> live{0};
    static void* Allocate(void* v, size_t size) {
      ++static_cast<Counting*>(v)->live;
      return malloc(size);
    }
    static void* Reallocate(void* v, void* block, size_t size) {
      if (block == nullptr) ++static_cast<Counting*>(v)->live;
      return realloc(block, size);
    }
    static void Free(void* v, void* block) {
      if (block != nullptr) --static_cast<Counting*>(v)->live;
      free(block);
    }
  } counting;
  // The out pointer starts at a known non-null value so the test can see that a refused create
  // leaves it unchanged.
  ZemEngine* engine = reinterpret_cast<ZemEngine*>(&counting);
  // A table lacking its free function is refused, as is a create with no out pointer at all.
  ZemAllocTable noFree{Counting::Allocate, Counting::Reallocate, nullptr, nullptr};
  EXPECT_EQ(U(zemsdk_engine_create(&noFree, &counting, &engine)), 0x80000046u);
  EXPECT_EQ(engine, reinterpret_cast<ZemEngine*>(&counting));  // out untouched
  EXPECT_EQ(U(zemsdk_engine_create(nullptr, nullptr, nullptr)), 0x80000046u);

  // Without the fourth function the host clears blocks itself.
  ZemAllocTable table{Counting::Allocate, Counting::Reallocate, Counting::Free, nullptr};
  ASSERT_EQ(zemsdk_engine_create(&table, &counting, &engine), 0);
  // Creation already allocates through the given table.
  EXPECT_GT(counting.live.load(), 0);
  fakes::TempDir dir;
  const std::string path = MakeUsualBases(dir.path() + "/bases") + "/vyltest.db";
  ASSERT_EQ(Load(engine, path), 0);
  ASSERT_EQ(zemsdk_engine_destroy(engine), 0);
  // Destroying the loaded engine gives back every block that creation and load took.
  EXPECT_EQ(counting.live.load(), 0);
  TakeEngineEvents();
}

// Memory running out at every allocation of creation, load and one scan in
// turn: each step fails with a code, and destruction gives every block back.
TEST(EngineLoad, RunningOutOfMemoryAtEachAllocation) {
  struct Budget {
    // left at -1 means unlimited. At n, n allocations succeed and the next one fails.
    std::atomic<long> left{-1};
    std::atomic<long> live{0};
    // The loop reloads n when the compare-exchange fails under contention. For example, with left
    // 2 two calls succeed, bringing it to 0, and the third returns false.
    static bool Take(void* v) {
      auto* b = static_cast<Budget*>(v);
      long n = b->left.load();
      while (n >= 0) {
        if (n == 0) return false;
        if (b->left.compare_exchange_weak(n, n - 1)) break;
      }
      return true;
    }
    static void* Allocate(void* v, size_t size) {
      if (!Take(v)) return nullptr;
      ++static_cast<Budget*>(v)->live;
      return malloc(size);
    }
    // A reallocation spends budget too, even when it shrinks a block.
    static void* Reallocate(void* v, void* block, size_t size) {
      if (!Take(v)) return nullptr;
      if (block == nullptr) ++static_cast<Budget*>(v)->live;
      return realloc(block, size);
    }
    static void Free(void* v, void* block) {
      if (block != nullptr) --static_cast<Budget*>(v)->live;
      free(block);
    }
  };
  fakes::TempDir dir;
  const std::string path = MakeUsualBases(dir.path() + "/bases") + "/vyltest.db";
  const ZemAllocTable table{Budget::Allocate, Budget::Reallocate, Budget::Free, nullptr};
  bool scanned = false;
  // The budget grows from 0 until a whole create, load, attach and scan succeeds, with at most 400
  // tries. Each try fails at the allocation after its first n.
  for (long n = 0; !scanned && n < 400; ++n) {
    SCOPED_TRACE(n);
    Budget budget;
    budget.left = n;
    ZemEngine* engine = nullptr;
    ZemResult r = zemsdk_engine_create(&table, &budget, &engine);
    if (r == 0) {
      r = Load(engine, path);
      if (r == 0) {
        ZemTopObject* top = nullptr;
        // The top object's heap value goes to the same functions.
        r = zemsdk_top_create(engine, &budget, &top);
        if (r == 0) {
          MemoryObject object;
          object.data = fixtures::NestedObject({{"e.com", fixtures::EicarTestString()}});
          MemoryStreams streams;
          // The temporary streams for the nested object come from streams. They must be set before
          // attach and scan.
          static_cast<void>(
              zemsdk_engine_set_stream_callbacks(engine, &kMemoryStreamFunctions, &streams));
          r = zemsdk_top_attach_io(top, &kMemoryObjectIo, &object);
          ZemScanParams params{};
          if (r == 0) r = zemsdk_top_scan(top, &params);
          scanned = r == 0;
          EXPECT_EQ(zemsdk_top_release(top), 0);
          // Every stream opened is closed, even when the scan failed partway.
          EXPECT_EQ(streams.opens.load(), streams.closes.load());
        }
      }
      EXPECT_EQ(zemsdk_engine_destroy(engine), 0);
    } else {
      // A failed creation leaves the out pointer null.
      EXPECT_EQ(engine, nullptr);
    }
    if (!scanned) {
      // Until the scan succeeds, r holds the failing step's result, which must be negative.
      EXPECT_LT(r, 0);
    }
    // Whichever step failed, every block is given back.
    EXPECT_EQ(budget.live.load(), 0);
  }
  EXPECT_TRUE(scanned);
  TakeEngineEvents();
}

TEST(EngineLoad, HostServices) {
  LoadedEngine engine;
  ZemEngine* e = engine.get();
  ZemCallbackHost* host = &e->callbackHost;
  // The information starts with a zero byte, then holds "ZEMSDK L1" at offset 1. That text is 9
  // characters plus a terminator, ending at offset 10, so the second text starts at offset 11.
  const char* info = static_cast<const char*>(host->table->hostInformation(host));
  EXPECT_EQ(info[0], '\0');
  EXPECT_STREQ(info + 1, "ZEMSDK L1");
  EXPECT_STREQ(info + 11, "2.0.8.0");
  // A null argument gives 0x80000046, while a non-null one of the wrong kind gives 0x80000040.
  EXPECT_EQ(U(host->table->quickScan(host, nullptr)), 0x80000046u);
  EXPECT_EQ(U(host->table->quickScan(host, host)), 0x80000040u);
  EXPECT_EQ(U(e->quickScan.table->quickScan(&e->quickScan, nullptr)), 0x80000046u);
  EXPECT_EQ(e->quickScan.table->zero(&e->quickScan), 0);
  // The third reserved slot answers 0x80000043.
  EXPECT_EQ(U(host->table->reserved1to4[2](host)), 0x80000043u);
  // Text traces at level 4 return 0 through both the host table and the textTrace face.
  EXPECT_EQ(host->table->textTrace(host, 4, "dropped"), 0);
  EXPECT_EQ(e->textTrace.table->trace(&e->textTrace, 4, "dropped"), 0);
  // Code 516 is answered by the host at once; a yield on no object is 0.
  EXPECT_EQ(host->table->onCallback(host, nullptr, 516, nullptr), 0);
  // No recorder line, so the user callback was never called for 516.
  EXPECT_TRUE(engine.recorder().lines.empty());
  EXPECT_EQ(host->table->yield(host, nullptr), 0);
  EXPECT_EQ(e->yieldFace.table->yield(&e->yieldFace, nullptr), 0);
}

}  // namespace
}  // namespace hosttest
