// Object scans with the test engine: the callback sequences of a clean file,
// the EICAR file, the second marker and nested objects (depth, parent names,
// threat names, reading the nested object), cancellation, the result
// narrowing, the scan flags, the object stream and the routing rules, and
// eight threads scanning through one engine.
#include <thread>

#include "fakes/death_test_dir.h"
#include "fixtures/engine_loader/container_writer.h"
#include "host_test_support.h"
#include "test_paths.h"
#include "zemsdk/engine/loader/elf_image.h"

namespace hosttest {
namespace {

using Lines = std::vector<std::string>;

std::string Eicar() { return fixtures::EicarTestString(); }

std::string Nested() {
  return fixtures::NestedObject({
      {"readme.txt", "plain words"},
      {"inner.vnest", fixtures::NestedObject({{"eicar.com", Eicar()}})},
      {"marker.bin", "head " + kMarkerBytes + " tail"},
  });
}

// The clean file, the EICAR file, the second marker and a nested object: the
// callback sequence and the result of each.
void ExpectTheUsualScans(LoadedEngine& engine) {
  const std::string markerFile = "xx" + kMarkerBytes;
  struct Case {
    const char* name;
    std::string data;
    Lines expected;
  } cases[] = {
      {"clean.txt", "just some text", {"512 d0 clean.txt - -", "513 d0 clean.txt - -"}},
      {"eicar.com",
       Eicar(),
       {"512 d0 eicar.com - -", "514 d0 eicar.com - EICAR-Test-File size=68 head=X5O!P%@A",
        "513 d0 eicar.com - -"}},
      {"marker.bin",
       markerFile,
       {"512 d0 marker.bin - -",
        "514 d0 marker.bin - Vyl.Test.Marker size=" + std::to_string(markerFile.size()) +
            " head=xxVYL-SE",
        "513 d0 marker.bin - -"}},
      {"pack.vnest",
       Nested(),
       {"512 d0 pack.vnest - -", "512 d1 readme.txt pack.vnest -", "513 d1 readme.txt pack.vnest -",
        "512 d1 inner.vnest pack.vnest -", "512 d2 eicar.com inner.vnest -",
        "514 d2 eicar.com inner.vnest EICAR-Test-File size=68 head=X5O!P%@A",
        "513 d2 eicar.com inner.vnest -", "513 d1 inner.vnest pack.vnest -",
        "512 d1 marker.bin pack.vnest -",
        "514 d1 marker.bin pack.vnest Vyl.Test.Marker size=" +
            std::to_string(kMarkerBytes.size() + 10) + " head=head VYL",
        "513 d1 marker.bin pack.vnest -", "513 d0 pack.vnest - -"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine.Scan(c.name, c.data), 0);
    EXPECT_EQ(engine.recorder().lines, c.expected);
  }
  // Every temporary stream the engine opened for a nested member was closed.
  EXPECT_EQ(engine.streams().opens.load(), 4);
  EXPECT_EQ(engine.streams().closes.load(), 4);
  // The cancel code at a detection ends the object.
  engine.recorder().answers[514] = kZemCancelled;
  EXPECT_EQ(U(engine.Scan("eicar.com", Eicar())), 0x80000051u);
  engine.recorder().answers.clear();
}

TEST(ObjectScan, CallbackSequencesAndResults) {
  LoadedEngine engine;
  ASSERT_EQ(engine.loadResult(), 0);
  ExpectTheUsualScans(engine);
}

// The engine as a 32-bit ARM module in a module container, loaded with the
// in-process loader flags: linked in process in a 32-bit ARM process, refused
// as another platform's module elsewhere.
TEST(ObjectScan, ArmEngineInAContainer) {
  const std::string image = fixtures::ReadFileBytes(TEST_ENGINE_ARM);
  ASSERT_FALSE(image.empty());
  fixtures::ContainerWriter writer;
  for (size_t at = 0; at < image.size(); at += 4096) {
    const std::string block = image.substr(at, 4096);
    if (at == 0) {
      writer.AddSqueezed(0, block);
    } else {
      writer.AddStored(static_cast<uint32_t>(at), block);
    }
  }
  writer.virtualSize = static_cast<uint32_t>(image.size());
  LoadedEngine engine("", writer.Build(), kZemLoadFlagLoaderFlags);
  if (!kCanRunModuleCode) {
    EXPECT_EQ(U(engine.loadResult()), 0x8000004Bu) << "wrong platform, narrowed";
    EXPECT_EQ(engine.get()->instance, nullptr);
    return;
  }
  ASSERT_EQ(engine.loadResult(), 0);
  ZemDbInfo info{};
  ASSERT_EQ(zemsdk_engine_get_db_info(engine.get(), &info), 0);
  EXPECT_EQ(info.recordCount, 2u);
  EXPECT_EQ(info.year, 2020);
  ExpectTheUsualScans(engine);
}

TEST(ObjectScan, CancelAtADetectionEndsTheObject) {
  LoadedEngine engine;
  engine.recorder().answers[514] = kZemCancelled;
  EXPECT_EQ(U(engine.Scan("pack.vnest", Nested())), 0x80000051u);
  const Lines& lines = engine.recorder().lines;
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[5], "514 d2 eicar.com inner.vnest EICAR-Test-File size=68 head=X5O!P%@A");
  for (const auto& line : lines) EXPECT_EQ(line.find("marker.bin"), std::string::npos) << line;
  // The engine winds the open objects up; every context is gone again.
  EXPECT_EQ(lines.back(), "513 d0 pack.vnest - -");
  EXPECT_EQ(engine.streams().opens.load(), engine.streams().closes.load());

  // The next scan of the same engine starts uncancelled.
  engine.recorder().answers.clear();
  EXPECT_EQ(engine.Scan("eicar.com", Eicar()), 0);
}

TEST(ObjectScan, CancelAtObjectBeginMakesEveryYieldCancel) {
  LoadedEngine engine;
  int yieldsSeen = 0;
  engine.recorder().answers[512] = kZemCancelled;
  engine.recorder().hook = [&](void* object, uint32_t code, ZemPropertyBag*) {
    if (code != 512) return;
    ZemNamedObject* named = static_cast<ZemNamedObject*>(object);
    ZemEngine* e = named->engine;
    // Before the answer is seen the object is not yet cancelled.
    EXPECT_EQ(e->yieldFace.table->yield(&e->yieldFace, named->handle), 0);
    ++yieldsSeen;
  };
  // The burning engine stops only when a yield answers "cancelled".
  EXPECT_EQ(U(engine.Scan("burn.bin", "VYL-TEST-BURN")), 0x80000051u);
  EXPECT_EQ(yieldsSeen, 1);
}

TEST(ObjectScan, EngineCancelledWithoutRequestGivesZero) {
  LoadedEngine engine;
  EXPECT_EQ(engine.Scan("r.bin", "VYL-TEST-RESULT:80000051"), 0);
}

TEST(ObjectScan, ResultNarrowingRowByRow) {
  LoadedEngine engine;
  const std::pair<uint32_t, uint32_t> rows[] = {
      {0, 0},
      {0x41, 0},
      {1, 0x8000004B},
      {5, 0x8000004B},
      {0x1ABE0001, 0x1ABE0001},
      {0x1ABE0002, 0x1ABE0002},
      {0x1ABE0003, 0x8000004B},
      {0x80000040, 0x80000040},
      {0x80000041, 0x80000041},
      {0x80000042, 0x8000004B},
      {0x80000043, 0x80000043},
      {0x80000044, 0x8000004B},
      {0x80000045, 0x80000045},
      {0x80000046, 0x80000046},
      {0x8000004B, 0x8000004B},
      {0x8000004C, 0x8000004C},
      {0x8000004D, 0x8000004D},
      {0x8000004E, 0x8000004B},
      {0x8000004F, 0x8000004F},
      {0x80000058, 0x80000058},
      {0x80000062, 0x80000062},
      {0x80000067, 0x80000067},
      {0x800000C2, 0x800000C2},
      {0x800000CA, 0x800000CA},
      {0x800000CB, 0x800000CB},
      {0x800000D8, 0x800000D8},
      {0x80000221, 0x8000004B},
      {0x9ABF0000, 0x8000004B},
      {0x9ABF0001, 0x9ABF0001},
      {0x9ABF0003, 0x9ABF0003},
      {0x9ABF0005, 0x9ABF0005},
      {0x9ABF0006, 0x8000004B},
      {0xFFFFFFFF, 0x8000004B},
  };
  for (const auto& row : rows) {
    char marker[32];
    snprintf(marker, sizeof(marker), "VYL-TEST-RESULT:%08X", row.first);
    EXPECT_EQ(U(engine.Scan("r.bin", marker)), row.second) << std::hex << row.first;
    EXPECT_EQ(U(zemsdk_normalize_result(static_cast<ZemResult>(row.first))), row.second);
  }
}

TEST(ObjectScan, ScanFlagsAndPropertiesReachTheEngine) {
  LoadedEngine engine;
  std::vector<uint32_t> flags;
  engine.recorder().hook = [&](void* object, uint32_t code, ZemPropertyBag* bag) {
    if (code == 512 && static_cast<ZemNamedObject*>(object)->depth == 0) {
      flags.push_back(zemsdk_props_get_int(bag, 0x2000110));
    }
  };
  struct Case {
    ZemScanParams params;
    uint32_t expected;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0}, 0x40001},
      {{1, 0, 0, 0, 0, 0, 0}, 0x40000},
      {{2, 0, 0, 0, 0, 0, 0}, 0x40002},
      {{7, 0, 0, 0, 0, 0, 0}, 0x40002},
      {{1, 0x3F, 0, 0, 0, 0, 0},
       0x40000 | 0x10000 | 0x20000 | 0x400 | 0x8000000 | 0x400000 | 0x800000},
      {{1, 0, 0x2, 0xF, 0, 0, 0},
       0x40000 | 0x4000000 | 0x20000000 | 0x40000000 | 0x80000000u | 0x800},
      {{1, 0, 0x1, 0, 0, 0, 0}, 0x40000},
  };
  for (const Case& c : cases) EXPECT_EQ(engine.Scan("f", "x", c.params), 0);
  ASSERT_EQ(flags.size(), sizeof(cases) / sizeof(cases[0]));
  for (size_t i = 0; i < flags.size(); ++i) EXPECT_EQ(flags[i], cases[i].expected) << i;
}

TEST(ObjectScan, TopObjectLifecycle) {
  LoadedEngine engine;
  ZemTopObject* top = nullptr;
  ASSERT_EQ(zemsdk_top_create(engine.get(), nullptr, &top), 0);
  ZemScanParams params{};
  // Nothing attached: the engine is not called at all.
  EXPECT_EQ(U(zemsdk_top_scan(top, &params)), 0x800000C2u);
  EXPECT_TRUE(engine.recorder().lines.empty());
  MemoryObject object;
  object.data = Eicar();
  ASSERT_EQ(zemsdk_top_attach_io(top, &kMemoryObjectIo, &object), 0);
  EXPECT_EQ(U(zemsdk_top_attach_io(top, &kMemoryObjectIo, &object)), 0x80000067u);
  // Renaming: same length in place, longer, shorter.
  EXPECT_EQ(zemsdk_object_set_name(top, "abc"), 0);
  EXPECT_EQ(zemsdk_object_set_name(top, "xyz"), 0);
  EXPECT_STREQ(zemsdk_object_get_name(top), "xyz");
  EXPECT_EQ(zemsdk_object_set_name(top, "a-much-longer-name-than-before.com"), 0);
  EXPECT_EQ(zemsdk_object_set_name(top, "e.com"), 0);
  EXPECT_STREQ(zemsdk_object_get_name(top), "e.com");
  EXPECT_EQ(zemsdk_object_get_parent(top), nullptr);
  EXPECT_EQ(zemsdk_object_set_word(top, 7), 0);
  EXPECT_EQ(top->base.word, 7u);
  // Outside a scan the object holds no engine context.
  uint64_t size = 0;
  EXPECT_EQ(U(zemsdk_context_get_size(top, &size)), 0x800000C2u);
  // Scanned twice: the same sequence each time.
  for (int i = 0; i < 2; ++i) {
    engine.recorder().lines.clear();
    EXPECT_EQ(zemsdk_top_scan(top, &params), 0);
    EXPECT_EQ(engine.recorder().lines.size(), 3u);
    EXPECT_EQ(top->base.handle, nullptr);
  }
  EXPECT_EQ(zemsdk_top_release(top), 0);
  EXPECT_EQ(engine.get()->liveTopObjects.load(), 0u);
}

TEST(ObjectScan, ReleasingATopObjectFreesLiveContextsWithItsHeap) {
  LoadedEngine engine;
  ZemTopObject* top = nullptr;
  ASSERT_EQ(zemsdk_top_create(engine.get(), nullptr, &top), 0);
  // A context begun by hand and never done.
  ASSERT_EQ(BeginContextByHand(engine.get(), top, "member").begun, 0);
  EXPECT_EQ(engine.recorder().lines, Lines{"512 d1 member  -"});
  // The released heap takes the context, the bag and the engine's contexts.
  EXPECT_EQ(zemsdk_top_release(top), 0);
}

// An engine context of the test engine that no named object is linked to.
struct UnlinkedContext {
  ZemAllocator* heap = nullptr;
  const void* link = nullptr;
  ZemStream* stream = nullptr;
};

TEST(ObjectScan, RoutingOfUnknownHandles) {
  LoadedEngine engine;
  ZemEngine* e = engine.get();
  ZemCallbackHost* host = &e->callbackHost;
  UnlinkedContext unknown;
  const std::pair<uint32_t, uint32_t> withoutUser[] = {
      {288, 0},
      {308, 0},
      {513, 0},
      {531, 0},
      {1025, 0},
      {280, 0},
      {514, 0},
      {516, 0},
      {273, 0x80000040},
      {517, 0x80000040},
      {1024, 0x80000040},
      {7, 0x80000040},
      // Object begin without the parent's handle makes no context.
      {512, 0x80000040},
  };
  ASSERT_EQ(zemsdk_engine_set_callback(e, nullptr, nullptr), 0);
  for (const auto& row : withoutUser) {
    EXPECT_EQ(U(host->table->onCallback(host, &unknown, row.first, nullptr)), row.second)
        << row.first;
  }
  EXPECT_EQ(unknown.link, nullptr);
  EXPECT_EQ(host->table->yield(host, &unknown), 0);
  // With a user function: 280 and 514 go to it without an object.
  Recorder recorder;
  recorder.answers[280] = 0x1234;
  ASSERT_EQ(zemsdk_engine_set_callback(e, Recorder::Event, &recorder), 0);
  EXPECT_EQ(host->table->onCallback(host, &unknown, 280, nullptr), 0x1234);
  EXPECT_EQ(host->table->onCallback(host, &unknown, 514, nullptr), 0);
  EXPECT_EQ(recorder.lines, (Lines{"280 -", "514 -"}));
  // Codes without a name reach the user only when all are forwarded.
  recorder.lines.clear();
  EXPECT_EQ(host->table->onCallback(host, nullptr, 1025, nullptr), 0);
  EXPECT_EQ(host->table->onCallback(host, nullptr, 1024, nullptr), 0);
  EXPECT_EQ(recorder.lines, (Lines{"1024 -"}));
  zemsdk_engine_forward_all_callbacks(e);
  EXPECT_EQ(host->table->onCallback(host, nullptr, 1025, nullptr), 0);
  EXPECT_EQ(host->table->onCallback(host, nullptr, 516, nullptr), 0);
  EXPECT_EQ(recorder.lines, (Lines{"1024 -", "1025 -"}));
}

TEST(ObjectScan, ObjectStreamOperations) {
  LoadedEngine engine;
  ZemTopObject* top = nullptr;
  ASSERT_EQ(zemsdk_top_create(engine.get(), nullptr, &top), 0);
  MemoryObject object;
  object.data = "0123456789";
  ASSERT_EQ(zemsdk_top_attach_io(top, &kMemoryObjectIo, &object), 0);
  ZemStream* s = &top->stream->face;
  // Read only until the engine sets a mode: the caller's functions stay untouched.
  uint32_t count = 0;
  EXPECT_EQ(U(s->table->write(s, 0, "ab", 2, &count)), 0x80000045u);
  EXPECT_EQ(U(s->table->setSize(s, 3)), 0x80000045u);
  EXPECT_EQ(object.calls, 0);
  char buffer[4] = {};
  ASSERT_EQ(s->table->read(s, 6, buffer, 3, &count), 0);
  EXPECT_EQ(std::string(buffer, count), "678");
  uint64_t position = 0;
  ASSERT_EQ(s->table->propertyQuery(s, 0x20002, &position, 8), 0);
  EXPECT_EQ(position, 9u);
  uint32_t mode = 2;
  EXPECT_EQ(U(s->table->propertyQuery(s, 0x8020005, &mode, 8)), 0x80000046u);
  ASSERT_EQ(s->table->propertyQuery(s, 0x8020005, &mode, 4), 0);
  EXPECT_EQ(object.mode, 2u);
  const int before = object.calls;
  ASSERT_EQ(s->table->propertyQuery(s, 0x8020005, &mode, 4), 0);  // unchanged: not called
  EXPECT_EQ(object.calls, before);
  ASSERT_EQ(s->table->write(s, 1, "ab", 2, &count), 0);
  EXPECT_EQ(object.data, "0ab3456789");
  EXPECT_EQ(U(s->table->propertyQuery(s, 0x20099, &mode, 4)), 0x80000043u);
  EXPECT_EQ(U(s->table->mapView(s, 0, 1, 0, nullptr)), 0x80000043u);
  // Close reaches the caller only while notification is on.
  EXPECT_EQ(s->table->close(s), 0);
  EXPECT_EQ(object.closes, 0);
  uint32_t on = 1;
  ASSERT_EQ(s->table->propertyQuery(s, 0x8020007, &on, 4), 0);
  EXPECT_EQ(s->table->close(s), 0);
  EXPECT_EQ(object.closes, 1);
  // A cancelled answer of the caller marks the scan cancelled.
  object.failWith = kZemCancelled;
  EXPECT_EQ(U(s->table->flush(s)), 0x80000051u);
  EXPECT_EQ(top->cancelled, 1);
  EXPECT_EQ(zemsdk_top_release(top), 0);
}

TEST(ObjectScan, EightThreadsScanThroughOneEngine) {
  LoadedEngine engine;
  ZemEngine* e = engine.get();
  struct Counts {
    std::atomic<int> detections{0};
    std::atomic<int> events{0};
  } counts;
  ASSERT_EQ(zemsdk_engine_set_callback(
                e,
                [](void* user, void*, uint32_t code, ZemPropertyBag*) -> ZemResult {
                  auto* c = static_cast<Counts*>(user);
                  ++c->events;
                  if (code == 514) ++c->detections;
                  return 0;
                },
                &counts),
            0);
  constexpr int kThreads = 8;
  constexpr int kScans = 1000;
  const std::string eicar = Eicar();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kScans; ++i) {
        ZemTopObject* top = nullptr;
        if (zemsdk_top_create(e, nullptr, &top) != 0) {
          ++failures;
          continue;
        }
        MemoryObject object;
        object.data = (i + t) % 2 == 0 ? eicar : "clean";
        if (zemsdk_object_set_name(top, "obj") != 0 ||
            zemsdk_top_attach_io(top, &kMemoryObjectIo, &object) != 0) {
          ++failures;
        }
        ZemScanParams params{};
        if (zemsdk_top_scan(top, &params) != 0) ++failures;
        if (zemsdk_top_release(top) != 0) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(counts.detections.load(), kThreads * kScans / 2);
  EXPECT_EQ(counts.events.load(), kThreads * kScans * 2 + kThreads * kScans / 2);
  EXPECT_EQ(e->liveTopObjects.load(), 0u);
}

}  // namespace
}  // namespace hosttest

namespace hosttest {
namespace {

// The crash marker makes the engine trap inside the scan (what the crash
// protection has to survive); the process dies, nothing returns.
TEST(ObjectScanDeathTest, CrashMarkerTrapsInsideTheScan) {
  fakes::DeathTestDir dir;
  EXPECT_DEATH(
      {
        LoadedEngine engine("", "", 0, dir.path());
        static_cast<void>(engine.Scan("crash.bin", "VYL-TEST-CRASH"));
      },
      "");
}

}  // namespace
}  // namespace hosttest
