// The module loader: real host shared objects through the system loader
// (they report their runtime initialisation back to this executable), the
// in-process path and its fallbacks through a fake linker and through the
// ELF linker (ARM modules run in a 32-bit ARM process), the trust checks
// on module files and folders, the information buffer protocol, and eight
// threads loading and unloading overlapping names.
#include "zemsdk/engine/loader/module_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "elf_test_support.h"
#include "fakes/engine_allocator.h"
#include "fakes/temp_dir.h"
#include "fixtures/engine_loader/container_writer.h"
#include "loader_test_util.h"
#include "test_paths.h"
#include "zemsdk/engine/loader/elf_linker.h"
#include "zemsdk/engine/loader/import_resolver.h"

namespace {
// Drives the module loader through its C table with real host shared objects, a fake in-process
// linker and the ELF linker. Test modules report into VylTestModuleEvent, which appends to
// g_events under this mutex, and TakeEvents moves the list out so each check sees only new events.
// ModuleLoaderTest gives each test a fresh temporary bases folder, a counting system loader and a
// recording log, and points g_world at the FakeWorld that fake images report into. At tear-down it
// destroys the loaders and checks that the allocator has nothing live. Tests whose module code
// needs a 32-bit ARM process check kCanRunModuleCode first.
std::mutex g_eventsMutex;
std::vector<std::string> g_events;
}  // namespace

// Called by the test modules.
extern "C" __attribute__((visibility("default"))) void VylTestModuleEvent(const char* module,
                                                                          const char* event,
                                                                          uint32_t value) {
  std::lock_guard<std::mutex> guard(g_eventsMutex);
  // Events read "<module> <event> <value>", for example "recording init 24".
  g_events.push_back(std::string(module) + " " + event + " " + std::to_string(value));
}

namespace zemsdk {
namespace engine {
namespace {

// Swapping returns everything recorded so far and leaves the list empty, which SetUp uses to drop
// leftovers from earlier tests.
std::vector<std::string> TakeEvents() {
  std::lock_guard<std::mutex> guard(g_eventsMutex);
  std::vector<std::string> out;
  out.swap(g_events);
  return out;
}

struct RecordingLoaderLog {
  // face is the first member, so the ZemFormatTrace pointer the loader passes back is also a
  // pointer to the whole record, which Trace casts back.
  ZemFormatTrace face{&kTable};
  std::mutex mutex;
  std::vector<std::pair<uint32_t, std::string>> lines;
  [[nodiscard]] static ZemResult Trace(ZemFormatTrace* self, uint32_t level, const char* format,
                                       va_list args) {
    char text[1024];
    // Text longer than 1023 characters is cut off.
    vsnprintf(text, sizeof(text), format, args);
    auto* log = reinterpret_cast<RecordingLoaderLog*>(self);
    std::lock_guard<std::mutex> guard(log->mutex);
    log->lines.emplace_back(level, text);
    return 0;
  }
  static constexpr ZemFormatTraceTable kTable = {Trace};
  // Matches a substring at exactly the given level, so the tests check both where a line was
  // logged and its text.
  bool Has(uint32_t level, const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex);
    for (const auto& l : lines) {
      if (l.first == level && l.second.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// The runtime's system loader behind a counter.
struct CountingSystemLoader {
  // face comes first for the same cast back as in RecordingLoaderLog.
  SystemModuleLoader face{&kTable, nullptr};
  std::atomic<int> loads{0};
  static SystemModuleLoader* Real() { return GetSystemModuleLoader(); }
  static CountingSystemLoader* From(SystemModuleLoader* s) {
    return reinterpret_cast<CountingSystemLoader*>(s);
  }
  // Only loads are counted. Symbol lookups and unloads go straight to the runtime's loader.
  [[nodiscard]] static ZemResult Load(SystemModuleLoader* s, const char* path, void** handle) {
    ++From(s)->loads;
    return Real()->table->loadModule(Real(), path, handle);
  }
  [[nodiscard]] static ZemResult LoadEx(SystemModuleLoader* s, const char* path, uint32_t flags,
                                        void** handle) {
    ++From(s)->loads;
    return Real()->table->loadModuleEx(Real(), path, flags, handle);
  }
  static void* Symbol(SystemModuleLoader*, void* handle, const char* name) {
    return Real()->table->getSymbol(Real(), handle, name);
  }
  [[nodiscard]] static ZemResult Unload(SystemModuleLoader*, void* handle) {
    return Real()->table->unloadModule(Real(), handle);
  }
  // Answers only the loader interface id, with this object itself.
  [[nodiscard]] static ZemResult Query(SystemModuleLoader* s, uint32_t id, void** out) {
    *out = id == kModuleLoaderInterfaceId ? s : nullptr;
    return *out != nullptr ? kZemOk : kZemNotFound;
  }
  static void* Self(SystemModuleLoader* s) { return s; }
  // The object lives inside the fixture, so deletion through the table does nothing.
  static void NoDelete(SystemModuleLoader*) {}
  static constexpr SystemModuleLoaderTable kTable = {Load, Symbol, Unload, Query,
                                                     Self, LoadEx, Self,   NoDelete};
};

// ---- a fake in-process linker ------------------------------------------------------
// Files are "containers" when they start with "MOXC" (the next byte is the
// payload kind) and "ARM ELF" when the payload (or file) starts with "ARMELF";
// the byte after that picks the module's behaviour: '0' fine, 'W' its
// initialisation answers kZemWrongPlatform, 'F' linking fails.

struct FakeWorld {
  std::mutex mutex;
  // Filled by FakeImage::Release. Tests compare it to see which images are gone and in what order.
  std::vector<std::string> released;  // keys in release order
  int inits = 0, deinits = 0;
  // A negative value makes the next container creation fail with that code.
  ZemResult nextContainerError = 0;
};
// Set in SetUp and cleared in TearDown. The fake callbacks dereference it, so they must run only
// while a test is active.
FakeWorld* g_world = nullptr;

struct Version {
  uint32_t tag;
  uint16_t numbers[4];
};
const Version kFakeVersion = {0, {3, 4, 5, 6}};
[[nodiscard]] ZemResult FakeInitOk(ModuleLoader*, ZemRtlInitRecord* record) {
  // Real test modules report the same 24 in their "init 24" event.
  EXPECT_EQ(record->size, 24u);
  ++g_world->inits;
  return 0;
}
[[nodiscard]] ZemResult FakeInitWrong(ModuleLoader*, ZemRtlInitRecord*) {
  ++g_world->inits;
  return kZemWrongPlatform;
}
void FakeDeInit(ModuleLoader*) { ++g_world->deinits; }

class FakeImage final : public ILinkedImage {
 public:
  FakeImage(std::string key, char behaviour) : key_(std::move(key)), behaviour_(behaviour) {
    // The version is copied into the image's own memory, so the version symbol resolves to an
    // address inside the image.
    memcpy(memory_ + kVersionAt, &kFakeVersion, sizeof(kFakeVersion));
  }
  // The destructor is private, so Release is the only way an image ends. It records the key first.
  void Release() override {
    g_world->released.push_back(key_);
    delete this;
  }
  // The base is the address of memory_ and the size is 64, so an address at base + 64 is outside
  // the image.
  uintptr_t Base() override { return reinterpret_cast<uintptr_t>(memory_); }
  size_t Size() override { return sizeof(memory_); }
  void* FindSymbol(const char* name) override {
    if (strcmp(name, "SORV_Rtl_Init") == 0) {
      return reinterpret_cast<void*>(behaviour_ == 'W' ? FakeInitWrong : FakeInitOk);
    }
    if (strcmp(name, "SORV_Rtl_DeInit") == 0) return reinterpret_cast<void*>(FakeDeInit);
    if (strcmp(name, "oxaModuleVersion") == 0) return memory_ + kVersionAt;
    // An address 10 bytes into the image, used by the lookups by address.
    if (strcmp(name, "inside") == 0) return memory_ + 10;
    return nullptr;
  }

 private:
  ~FakeImage() = default;
  static constexpr size_t kVersionAt = 32;  // the version object lies in the image
  std::string key_;
  char behaviour_;
  char memory_[64] = {};
};

// A single read of up to 256 bytes from offset 0. That is enough for the short fake files. On
// failure out is left untouched.
[[nodiscard]] ZemResult ReadAll(ZemStream* s, std::string* out) {
  char buffer[256];
  uint32_t got = 0;
  const ZemResult r = s->table->read(s, 0, buffer, sizeof(buffer), &got);
  if (r >= 0) out->assign(buffer, got);
  return r;
}

class FakeContainer final : public IModuleContainer {
 public:
  [[nodiscard]] ZemResult Probe(const uint8_t* head, uint32_t length, uint32_t) override {
    // Five bytes are required so that the kind byte after "MOXC" is present.
    return length >= 5 && memcmp(head, "MOXC", 4) == 0 ? kZemOk : kZemNotFound;
  }
  [[nodiscard]] ZemResult Open(ZemStream* file, uint32_t) override {
    file_ = file;
    std::string all;
    ZemResult r = ReadAll(file, &all);
    // The fifth character less '0' gives the kind, so "MOXC1…" gives 1 and "MOXC2…" gives 2.
    kind_ = static_cast<uint32_t>(all[4] - '0');
    return r;
  }
  uint32_t PayloadKind() override { return kind_; }
  // The payload is the file itself. Link strips the 5-byte head when mode is 'M'.
  ZemStream* Payload() override { return file_; }  // the fake reads past the 5-byte head

 private:
  ZemStream* file_ = nullptr;
  uint32_t kind_ = 0;
};

class FakeLinker final : public IInProcessLinker {
 public:
  // Named "ELF" like the real linker, which is why the log reads "LOAD ELF".
  const char* Name() override { return "ELF"; }
  [[nodiscard]] ZemResult CreateContainer(IModuleContainer** out) override {
    if (g_world->nextContainerError < 0) return g_world->nextContainerError;
    *out = new FakeContainer;
    return kZemOk;
  }
  bool IsArmElf(const uint8_t* head, uint32_t length) override {
    // Seven bytes are needed so that the behaviour byte after "ARMELF" is present.
    return length >= 7 && memcmp(head, "ARMELF", 6) == 0;
  }
  [[nodiscard]] ZemResult Link(const char* key, uint32_t, ZemStream* source, char mode,
                               ILinkedImage** out) override {
    std::string all;
    if (ReadAll(source, &all) < 0) return kZemModuleLoadFailed;
    // Contained modules arrive with the "MOXC" head and kind byte still in front, so 'M' drops
    // those 5 bytes.
    if (mode == 'M') all = all.substr(5);
    // 'F' fails here. 'W' links, but its Rtl_Init later answers kZemWrongPlatform.
    if (all.size() < 7 || all.compare(0, 6, "ARMELF") != 0 || all[6] == 'F') {
      return kZemModuleLoadFailed;
    }
    *out = new FakeImage(key, all[6]);
    return kZemOk;
  }
};

[[nodiscard]] ZemResult InstallFake(const ZemModuleLoaderConfig&, IInProcessLinker** out) {
  *out = new FakeLinker;
  return kZemOk;
}
[[nodiscard]] ZemResult InstallFailing(const ZemModuleLoaderConfig&, IInProcessLinker**) {
  // Returns kZemOutOfMemory, so loader creation with this installer fails.
  return kZemOutOfMemory;
}

// ---- fixture ------------------------------------------------------------------------------

class ModuleLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_world = &world_;
    TakeEvents();
    modules_ = dir_ / "bases";
    // The folder is created 0700. The trust checks refuse folders writable by group or others.
    ASSERT_EQ(mkdir(modules_.c_str(), 0700), 0);
  }
  void TearDown() override {
    // The main loader goes first because its modules may hold libdep.so through deps_. The test's
    // own reference to the dependency is dropped only after that, and then its loader is
    // destroyed.
    if (loader_ != nullptr) loader_->table->destroy(loader_);
    if (deps_ != nullptr) {
      Unload(deps_, dep_);
      deps_->table->destroy(deps_);
    }
    EXPECT_EQ(alloc_.live(), 0);
    g_world = nullptr;
  }
  // Copies a built test module into the bases folder as `name`.
  std::string Install(const std::string& module, const std::string& name) {
    const std::string to = modules_ + "/" + name;
    std::filesystem::copy_file(std::string(LOADER_MODULE_DIR) + "/" + module + "_module.so", to,
                               std::filesystem::copy_options::overwrite_existing);
    // 0644 keeps the copy acceptable to the trust checks, which refuse files writable by group or
    // others.
    chmod(to.c_str(), 0644);
    return to;
  }
  // Copies an ARM fixture into the bases folder as `name`.
  std::string InstallArm(const std::string& fixture, const std::string& name) {
    return Write(name, testing_support::ReadFileBytes(testing_support::FixturePath(fixture)));
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string to = modules_ + "/" + name;
    std::ofstream(to, std::ios::binary) << bytes;
    chmod(to.c_str(), 0644);
    return to;
  }
  // baseFolder points into modules_, which lives as long as the fixture, so the pointer stays
  // valid for every loader a test makes.
  ZemModuleLoaderConfig Config(uint32_t flags) {
    ZemModuleLoaderConfig c{};
    c.allocator = alloc_.get();
    c.fileSystem = GetFileSystemService();
    c.locks = GetLockFactory();
    c.systemLoader = &system_.face;
    c.log = &log_.face;
    c.baseFolder = modules_.c_str();
    c.flags = flags;
    return c;
  }
  void Make(uint32_t flags, InProcessLinkerInstaller installer = InstallFake) {
    const ZemModuleLoaderConfig c = Config(flags);
    ASSERT_EQ(CreateModuleLoaderWith(&c, installer, &loader_), kZemOk);
  }
  // The loader under test as the product makes it, resolving DT_NEEDED
  // entries through a second loader that links libdep.so in process from the
  // same folder; the test holds libdep.so, so its letter log outlives modules.
  void MakeWithDependencies(uint32_t flags) {
    InstallArm("libdep.so", "libdep.so");
    // The dependency loader only links ELF in process, so libdep.so never reaches the system
    // loader.
    const ZemModuleLoaderConfig d = Config(kLoaderTryElf);
    ASSERT_EQ(CreateModuleLoader(&d, &deps_), kZemOk);
    ASSERT_EQ(deps_->table->loadModule(deps_, "libdep.so", &dep_), kZemOk);
    // dep_log is a string the test modules append letters to. Reading it through deps_ works
    // because the test holds its own reference.
    depLog_ = static_cast<const char*>(deps_->table->getSymbol(deps_, dep_, "dep_log"));
    ASSERT_NE(depLog_, nullptr);
    ZemModuleLoaderConfig c = Config(flags);
    c.dependencies = AsLibraryLoader(deps_);
    ASSERT_EQ(CreateModuleLoader(&c, &loader_), kZemOk);
  }
  [[nodiscard]] ZemResult Load(const char* name, void** handle) {
    return loader_->table->loadModule(loader_, name, handle);
  }
  void Unload(void* handle) { Unload(loader_, handle); }
  static void Unload(ModuleLoader* loader, void* handle) {
    // The result is dropped. Tests that care about unload failures check the log and count
    // instead.
    static_cast<void>(loader->table->unloadModule(loader, handle));
  }

  FakeWorld world_;
  fakes::TempDir dir_;
  std::string modules_;
  fakes::EngineAllocator alloc_;
  RecordingLoaderLog log_;
  CountingSystemLoader system_;
  ModuleLoader* loader_ = nullptr;
  ModuleLoader* deps_ = nullptr;
  void* dep_ = nullptr;
  const char* depLog_ = nullptr;
};

TEST_F(ModuleLoaderTest, SystemModuleIsSharedAcrossCaseAndInitialisedOnce) {
  Install("recording", "engine.so");
  Make(kLoaderTryContainer);
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(Load("engine.so", &a), kZemOk);
  // The key is case-insensitive, so the second spelling finds the loaded module and gets the same
  // handle.
  ASSERT_EQ(Load("ENGINE.so", &b), kZemOk);
  EXPECT_EQ(a, b);
  // One system load for two requests: the second request is served by reference counting.
  EXPECT_EQ(system_.loads.load(), 1);
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"recording init 24"});
  auto answer =
      reinterpret_cast<int32_t (*)()>(loader_->table->getSymbol(loader_, a, "ModuleAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(loader_->table->getSymbol(loader_, a, "NoSuchSymbol"), nullptr);
  Unload(a);
  // Still loaded: de-initialisation waits for the last reference.
  EXPECT_TRUE(TakeEvents().empty()) << "one reference is left";
  Unload(b);
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"recording deinit 1"});
  // count is the number of distinct modules still loaded.
  EXPECT_EQ(loader_->count, 0u);
  EXPECT_TRUE(log_.Has(2, "] LOAD engine.so SN (version 0.0.0.0)"));
  EXPECT_TRUE(log_.Has(2, "MOXDR MOD engine.so RTL-INIT RET 0x0"));
  EXPECT_TRUE(log_.Has(2, "MOXDR MOD engine.so RTL-DEINIT"));
  // Unknown handles are logged and ignored.
  EXPECT_EQ(loader_->table->getSymbol(loader_, &a, "x"), nullptr);
  EXPECT_TRUE(log_.Has(4, "MOXDR !MOD ["));
}

TEST_F(ModuleLoaderTest, FailedInitialisationLeavesNothingAndMissingInitIsFine) {
  Install("failing", "bad.so");
  Install("plain", "plain.so");
  Make(0);
  void* h = nullptr;
  // A module whose initialisation fails is refused, h stays null and nothing stays loaded.
  EXPECT_EQ(U(Load("bad.so", &h)), 0x80000046u);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(loader_->count, 0u);
  EXPECT_TRUE(log_.Has(4, "MOXDR MOD bad.so RTL-INIT RET 0x80000046"));
  EXPECT_EQ(U(Load("bad.so", &h)), 0x80000046u) << "a later load starts clean";
  // Two init events show that the second load ran initialisation again instead of reusing the
  // failed one.
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"failing init 24", "failing init 24"}));
  ASSERT_EQ(Load("plain.so", &h), kZemOk);
  // A module without an initialisation entry is accepted. The absence is logged at level 2.
  EXPECT_TRUE(log_.Has(2, "MOXDR MOD plain.so !RTL-INIT"));
  Unload(h);
  EXPECT_TRUE(log_.Has(2, "MOXDR MOD plain.so !RTL-DEINIT"));
}

TEST_F(ModuleLoaderTest, NamesPathsAndRefusedDirectories) {
  const std::string full = Install("recording", "lib.so");
  // With kLoaderRefuseDirectories, a name containing a folder is refused before any search.
  Make(kLoaderRefuseDirectories);
  void* h = nullptr;
  EXPECT_EQ(U(Load(full.c_str(), &h)), 0x80000046u);
  EXPECT_TRUE(log_.Has(4, "MOXDR !ABSPATH " + full + " [0x80000046]"));
  // An empty name and a null handle pointer are both refused with the same code.
  EXPECT_EQ(U(Load("", &h)), 0x80000046u);
  EXPECT_EQ(U(loader_->table->loadModule(loader_, "x", nullptr)), 0x80000046u);
  EXPECT_EQ(U(Load("absent.so", &h)), 0x8000004Cu);
  // A bare name is looked up in the base folder. The full path tried is logged when it is absent.
  EXPECT_TRUE(log_.Has(2, "MOXDR !FOUND " + modules_ + "/absent.so"));
  loader_->table->destroy(loader_);
  loader_ = nullptr;
  Make(0);
  ASSERT_EQ(Load(full.c_str(), &h), kZemOk) << "a name with a folder is its own path";
  void* again = nullptr;
  ASSERT_EQ(Load("LIB.SO", &again), kZemOk);
  EXPECT_EQ(again, h) << "the key is the file name in lower case";
  Unload(h);
  Unload(again);
}

// The key and the path come from the engine's allocator: when it has no
// memory the load ends with the code and the trace the engine expects, and
// nothing escapes through the C table.
TEST_F(ModuleLoaderTest, NoMemoryForTheModulePathIsReported) {
  Install("recording", "lib.so");
  Make(kLoaderTryContainer);
  // Budgets 0 and 1 fail the first and the second allocation. Both give the same code and trace,
  // and the system loader is never reached.
  for (const long budget : {0L, 1L}) {
    SCOPED_TRACE(budget);
    void* h = nullptr;
    alloc_.FailAfter(budget);
    const ZemResult result = Load("lib.so", &h);
    // The budget is lifted before checking, so the expectations run with normal allocation.
    alloc_.FailAfter(-1);
    EXPECT_EQ(U(result), 0x80000041u);
    EXPECT_TRUE(log_.Has(4, "MOXDR !MODPATH lib.so [0x80000041]"));
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(system_.loads.load(), 0);
  }
  void* h = nullptr;
  ASSERT_EQ(Load("lib.so", &h), kZemOk);
  Unload(h);
}

TEST_F(ModuleLoaderTest, UntrustedFilesAndFoldersAreRefused) {
  Make(0);
  void* h = nullptr;
  const std::string file = Install("recording", "open.so");
  // 0666 makes the file writable by group and others, which the trust check refuses.
  chmod(file.c_str(), 0666);
  EXPECT_EQ(U(Load("open.so", &h)), 0x800000D8u);
  EXPECT_TRUE(log_.Has(4, "!TRUST file writable by group or others"));
  chmod(file.c_str(), 0644);
  symlink(file.c_str(), (modules_ + "/link.so").c_str());
  // A symbolic link is refused with the same code as an untrusted file.
  EXPECT_EQ(U(Load("link.so", &h)), 0x800000D8u);
  const std::string shared = dir_ / "shared";
  mkdir(shared.c_str(), 0700);
  // 0777 makes the folder writable by group and others, so even a 0644 file inside it is refused.
  chmod(shared.c_str(), 0777);
  std::filesystem::copy_file(file, shared + "/m.so");
  EXPECT_EQ(U(Load((shared + "/m.so").c_str(), &h)), 0x800000D8u);
  EXPECT_TRUE(log_.Has(4, "!TRUST folder writable by group or others"));
  chmod(shared.c_str(), 0755);
  ASSERT_EQ(Load((shared + "/m.so").c_str(), &h), kZemOk);
  Unload(h);
  // Only the final accepted load reached the system loader. Every refusal happened before it.
  EXPECT_EQ(system_.loads.load(), 1);
  // The two events are the module's init and deinit.
  EXPECT_TRUE(TakeEvents().size() == 2);
}

TEST_F(ModuleLoaderTest, InProcessChoiceAndFallbacks) {
  Write("c1.mox", "MOXC1ARMELF0");
  Write("c2.mox", "MOXC2ARMELF0");
  Write("n.so", "ARMELF0");
  Write("w.so", "ARMELFW");
  Write("f.so", "ARMELFF");
  Write("text.so", "neither a container nor ELF");
  Make(kLoaderTryContainer | kLoaderTryElf);
  void* h = nullptr;
  ASSERT_EQ(Load("c1.mox", &h), kZemOk);
  // The trailing letter is the link mode: 'M' for a module read out of a container, 'N' for a
  // plain file.
  EXPECT_TRUE(log_.Has(2, "MOXDR LOAD ELF c1.mox FLAGS:0x0 M"));
  EXPECT_TRUE(log_.Has(2, "EM (version 3.4.5.6)"));
  char name[32];
  ZemModuleInfo info{};
  info.name = name;
  info.nameSize = sizeof(name);
  ASSERT_EQ(loader_->table->getModuleInfo(loader_, h, &info), kZemOk);
  // The handle of an in-process module is its image base.
  EXPECT_EQ(reinterpret_cast<void*>(info.base), h);
  EXPECT_EQ(info.version[0], 3);
  EXPECT_EQ(info.version[3], 6);
  EXPECT_STREQ(name, "c1.mox");
  // The fake container reports kind 2 for c2.mox, which the loader refuses.
  EXPECT_EQ(U(Load("c2.mox", &h)), 0x8000004Cu);
  EXPECT_TRUE(log_.Has(4, "MOXDR !LDR c2.mox [0x8000004C]"));
  ASSERT_EQ(Load("n.so", &h), kZemOk);
  EXPECT_TRUE(log_.Has(2, "MOXDR LOAD ELF n.so FLAGS:0x0 N"));
  // A wrong-platform initialisation without kLoaderSystemFallback is returned as is.
  EXPECT_EQ(U(Load("w.so", &h)), 0x9ABE0002u) << "no fallback without flag 0x01";
  EXPECT_EQ(U(Load("f.so", &h)), 0x800000D8u);
  EXPECT_TRUE(log_.Has(4, "MOXDR !LOAD f.so [0x800000D8]"));
  EXPECT_EQ(system_.loads.load(), 0) << "none of these reached the system loader";
  // A file that is neither a container nor ARM ELF goes to the system loader, which fails because
  // the text is no shared object.
  EXPECT_NE(Load("text.so", &h), kZemOk);
  EXPECT_EQ(system_.loads.load(), 1) << "anything else goes to the system loader";
  // Only the image whose initialisation failed has been released. c1.mox and n.so are still
  // loaded.
  EXPECT_EQ(world_.released, std::vector<std::string>{"w.so"})
      << "the image whose initialisation failed is gone";
  EXPECT_EQ(loader_->count, 2u);
  loader_->table->destroy(loader_);
  loader_ = nullptr;
  // Destroying the loader releases the remaining images newest first: n.so before c1.mox.
  EXPECT_EQ(world_.released, (std::vector<std::string>{"w.so", "n.so", "c1.mox"}))
      << "destruction unloads newest first";
  // One de-initialisation for each of the two modules that were still loaded.
  EXPECT_EQ(world_.deinits, 2);
}

TEST_F(ModuleLoaderTest, WrongPlatformFallsBackToTheSystemLoaderUnderFlag1) {
  // An ARM-looking file that the system loader can load: a real module with
  // the fake's marker check bypassed by a container whose payload says 'W'.
  Install("recording", "sys.so");
  // Kind 1 with behaviour 'W': the fake links it and its initialisation answers kZemWrongPlatform.
  Write("w.mox", "MOXC1ARMELFW");
  Make(kLoaderTryContainer | kLoaderSystemFallback);
  void* h = nullptr;
  // With the fallback flag the file goes on to the system loader, which cannot load text.
  EXPECT_NE(Load("w.mox", &h), kZemOk) << "the text file is no shared object";
  EXPECT_TRUE(log_.Has(2, "MOXDR: ELF SYS w.mox"));
  EXPECT_EQ(system_.loads.load(), 1);
  // The in-process image is released before the fallback, so nothing stays loaded.
  EXPECT_EQ(world_.released, std::vector<std::string>{"w.mox"});
  EXPECT_EQ(loader_->count, 0u);
}

TEST_F(ModuleLoaderTest, ContainerFailuresAndCreation) {
  Write("c.mox", "MOXC1ARMELF0");
  Make(kLoaderTryContainer);
  // The error from CreateContainer comes back as the load's result.
  world_.nextContainerError = kZemOutOfMemory;
  void* h = nullptr;
  EXPECT_EQ(U(Load("c.mox", &h)), 0x80000041u);
  EXPECT_TRUE(log_.Has(4, "MOXDR !MOXM IMP [0x80000041]"));
  world_.nextContainerError = 0;

  ModuleLoader* other = nullptr;
  ZemModuleLoaderConfig c = Config(kLoaderTryElf);
  // kLoaderTryElf with no installer gives no linker, so creation fails and logs "!INT ELF".
  EXPECT_EQ(U(CreateModuleLoaderWith(&c, nullptr, &other)), 0x80000043u);
  EXPECT_TRUE(log_.Has(4, "MOXDR !INT ELF [0x80000043]"));
  // The installer's own failure code becomes the creation result.
  EXPECT_EQ(U(CreateModuleLoaderWith(&c, InstallFailing, &other)), 0x80000041u);
  c.flags = 0;
  c.locks = nullptr;
  // Without kLoaderSingleThreaded, creation needs a lock factory.
  EXPECT_EQ(U(CreateModuleLoaderWith(&c, nullptr, &other)), 0x80000043u);
  EXPECT_TRUE(log_.Has(4, "MOXDR !SYNC [0x80000043]"));
  c.flags = kLoaderSingleThreaded;
  ASSERT_EQ(CreateModuleLoaderWith(&c, nullptr, &other), kZemOk);
  // A single-threaded loader has no lock.
  EXPECT_EQ(other->lock, nullptr);
  void* face = nullptr;
  // The loader answers its own interface id with itself and the info id with its embedded
  // infoFace. Any other id gets a code and a null pointer.
  EXPECT_EQ(other->table->queryInterface(other, kModuleLoaderInterfaceId, &face), kZemOk);
  EXPECT_EQ(face, other);
  EXPECT_EQ(other->table->queryInterface(other, kModuleInfoInterfaceId, &face), kZemOk);
  EXPECT_EQ(face, &other->infoFace);
  EXPECT_EQ(U(other->table->queryInterface(other, 77, &face)), 0x80000043u);
  EXPECT_EQ(face, nullptr);
  other->table->destroy(other);
  // A null configuration is refused.
  EXPECT_EQ(U(CreateModuleLoaderWith(nullptr, nullptr, &other)), 0x80000046u);
  // With allocation failing from the first request, creation returns the out-of-memory code.
  alloc_.FailAfter(0);
  EXPECT_EQ(U(CreateModuleLoaderWith(&c, nullptr, &other)), 0x80000041u);
  alloc_.FailAfter(-1);
}

TEST_F(ModuleLoaderTest, InformationBufferProtocol) {
  Write("Module.Bin", "ARMELF0");
  Make(kLoaderTryElf);
  void* h = nullptr;
  ASSERT_EQ(Load("Module.Bin", &h), kZemOk);
  // The key is the file name in lower case, 10 characters plus a terminator.
  const std::string key = "module.bin";
  char buffer[32];
  const struct {
    uint32_t capacity;
    uint32_t result;
    const char* text;
  } rows[] = {{32, 0, "module.bin"},
              {11, 0, "module.bin"},
              {10, 0x80000044u, "module.bi"},
              {1, 0x80000044u, ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.capacity);
    memset(buffer, 'x', sizeof(buffer));
    ZemModuleInfo info{};
    info.name = buffer;
    info.nameSize = row.capacity;
    EXPECT_EQ(U(loader_->table->getModuleInfo(loader_, h, &info)), row.result);
    EXPECT_EQ(info.nameSize, key.size() + 1);
    EXPECT_STREQ(buffer, row.text);
  }
  ZemModuleInfo info{};
  info.nameSize = 0;
  info.name = buffer;
  buffer[0] = 'x';
  // With a zero capacity the same code comes back and nothing is written.
  EXPECT_EQ(U(loader_->table->getModuleInfo(loader_, h, &info)), 0x80000044u);
  EXPECT_EQ(buffer[0], 'x') << "nothing written into a zero-sized buffer";
  info = ZemModuleInfo{};
  // A null name buffer is accepted and the other fields are filled.
  EXPECT_EQ(loader_->table->getModuleInfo(loader_, h, &info), kZemOk) << "no name buffer";
  // A pointer that is no handle is refused.
  EXPECT_EQ(U(loader_->table->getModuleInfo(loader_, &info, &info)), 0x8000004Cu);

  // By address: inside the image, at its base, past its end.
  auto* inside = static_cast<char*>(loader_->table->getSymbol(loader_, h, "inside"));
  ASSERT_NE(inside, nullptr);
  auto* face = &loader_->infoFace;
  info = ZemModuleInfo{};
  info.name = buffer;
  info.nameSize = sizeof(buffer);
  // An address 10 bytes into the image maps back to the module's key.
  EXPECT_EQ((*face)->getModuleInfoByAddress(face, reinterpret_cast<uintptr_t>(inside), &info),
            kZemOk);
  EXPECT_STREQ(buffer, "module.bin");
  EXPECT_EQ((*face)->getModuleInfoByAddress(face, reinterpret_cast<uintptr_t>(h), &info), kZemOk);
  info.nameSize = sizeof(buffer);
  // h + 64 is one past the 64-byte fake image, so no module matches and nameSize is reset to 0.
  EXPECT_EQ(U((*face)->getModuleInfoByAddress(face, reinterpret_cast<uintptr_t>(h) + 64, &info)),
            0x8000004Cu);
  EXPECT_EQ(info.nameSize, 0u);
  EXPECT_EQ((*face)->one(face), 1u);
  Unload(h);
}

// Eight threads load, look up and unload overlapping names (two spellings
// of one module and a second module) through one loader.
TEST_F(ModuleLoaderTest, EightThreadsShareTheModules) {
  Install("recording", "shared.so");
  Install("plain", "other.so");
  Make(kLoaderTryContainer);
  // The upper-case spelling finds the module only while it is loaded (there
  // is no such file), so one reference is held throughout.
  void* held = nullptr;
  // held keeps shared.so loaded, so "SHARED.SO" can always find it and the module initialises only
  // once.
  ASSERT_EQ(Load("shared.so", &held), kZemOk);
  const char* names[] = {"shared.so", "SHARED.SO", "other.so"};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        void* h = nullptr;
        // (t + i) % 3 rotates the names with a different phase per thread, so threads use
        // different names at the same moment.
        if (Load(names[(t + i) % 3], &h) != kZemOk) {
          ++failures;
          continue;
        }
        auto answer =
            reinterpret_cast<int32_t (*)()>(loader_->table->getSymbol(loader_, h, "ModuleAnswer"));
        if (answer == nullptr || answer() != 42) ++failures;
        ZemModuleInfo info{};
        if (loader_->table->getModuleInfo(loader_, h, &info) != kZemOk) ++failures;
        Unload(h);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Only held remains. Every thread released what it loaded.
  EXPECT_EQ(loader_->count, 1u);
  Unload(held);
  EXPECT_EQ(loader_->count, 0u);
  int inits = 0, deinits = 0;
  for (const std::string& e : TakeEvents()) {
    inits += e == "recording init 24";
    deinits += e == "recording deinit 1";
  }
  // One init for all 1200 loads, because held kept the module loaded throughout.
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(inits, deinits) << "every initialisation is matched by one de-initialisation";
}

// ---- the ELF linker behind the loader ------------------------------------------------------

// An image in a module container: its first KiB squeezed, the rest stored.
std::string InContainer(const std::string& image, uint8_t payloadKind = 1) {
  // For a 5000-byte image, bytes 0..1024 are squeezed and 1024..5000 become one stored block of
  // 3976 bytes. Stored blocks are at most 4096 bytes.
  fixtures::ContainerWriter w;
  w.payloadKind = payloadKind;
  const size_t head = std::min<size_t>(1024, image.size());
  w.AddSqueezed(0, image.substr(0, head));
  for (size_t at = head; at < image.size(); at += 4096) {
    w.AddStored(static_cast<uint32_t>(at), image.substr(at, 4096));
  }
  w.virtualSize = static_cast<uint32_t>(image.size());
  return w.Build();
}

// The header of a 64-bit x86 ELF file.
std::string OtherMachineElf() {
  // Only the ident bytes and the machine field at offset 18 are set. The rest of the 64 bytes is
  // zero.
  std::string h(64, '\0');
  memcpy(&h[0],
         "\x7f"
         "ELF",
         4);
  h[4] = 2;    // 64-bit
  h[5] = 1;    // little-endian
  h[18] = 62;  // x86-64
  return h;
}

TEST_F(ModuleLoaderTest, LoadersGetTheElfLinkerUnlessAnotherIsRegistered) {
  const ZemModuleLoaderConfig c = Config(kLoaderTryContainer | kLoaderTryElf);
  // kLoaderTryElf needs a linker. CreateModuleLoader installs the ELF linker by default.
  ASSERT_EQ(CreateModuleLoader(&c, &loader_), kZemOk) << "flag 0x20 needs a linker";
  ASSERT_NE(loader_->linker, nullptr);
  EXPECT_STREQ(loader_->linker->Name(), "ELF");
  const std::string arm = testing_support::ReadFileBytes(testing_support::FixturePath("libdep.so"));
  const auto* bytes = reinterpret_cast<const uint8_t*>(arm.data());
  // 52 bytes, the size of a 32-bit ELF header, are enough. 51 are refused.
  EXPECT_TRUE(loader_->linker->IsArmElf(bytes, 52));
  EXPECT_FALSE(loader_->linker->IsArmElf(bytes, 51));
  const std::string other = OtherMachineElf();
  EXPECT_FALSE(loader_->linker->IsArmElf(reinterpret_cast<const uint8_t*>(other.data()), 64));

  // Registering returns the installer it replaces, which is restored at the end so later tests get
  // the ELF linker again.
  const InProcessLinkerInstaller previous = RegisterInProcessLinker(InstallFake);
  EXPECT_EQ(previous, &InstallElfLinker);
  ModuleLoader* faked = nullptr;
  ASSERT_EQ(CreateModuleLoader(&c, &faked), kZemOk);
  // Loaders created after registration get the fake.
  EXPECT_NE(dynamic_cast<FakeLinker*>(faked->linker), nullptr);
  faked->table->destroy(faked);
  EXPECT_EQ(RegisterInProcessLinker(previous), &InstallFake);
}

// Containers read by the product's reader; nothing here reaches module code.
TEST_F(ModuleLoaderTest, ContainersAreReadThroughTheElfLinker) {
  const std::string elf = OtherMachineElf() + std::string(2000, 'x');
  fixtures::ContainerWriter foreign;
  // A different platform byte, so the reader refuses the file at open.
  foreign.platform[0] = 0x42;
  foreign.AddStored(0, elf);
  foreign.virtualSize = static_cast<uint32_t>(elf.size());
  std::string damaged = InContainer(elf);
  // Byte 17 lies under the header's CRC, so the open fails on the CRC.
  damaged[17] ^= 1;  // the virtual size, under the header's CRC
  const struct {
    const char* name;
    std::string bytes;
    uint32_t flags;
    uint32_t result;  // 0: any failure
    uint32_t level;
    const char* line;
    int systemLoads;
  } rows[] = {
      {"foreign.zqv", foreign.Build(), 0, 0x9ABE0002u, 4, "MOXDR !MOXM foreign.zqv [0x9ABE0002]",
       0},
      {"kind2.zqv", InContainer(elf, 2), 0, 0x8000004Cu, 4, "MOXDR !LDR kind2.zqv [0x8000004C]", 0},
      {"damaged.zqv", damaged, 0, 0x800000D8u, 4, "MOXDR !MOXM damaged.zqv [0x800000D8]", 0},
      {"text.zqv", InContainer(std::string(3000, 't')), 0, 0x800000D8u, 4,
       "ELF.Read failed for text.zqv", 0},
      // A payload of another machine cannot be read as a module: it is never
      // handed to the system loader, whatever flag 0x01 says.
      {"x86.zqv", InContainer(elf), 0, 0x800000D8u, 4, "\"x86.zqv\" is not a 32-bit ARM image", 0},
      {"x86f.zqv", InContainer(elf), kLoaderSystemFallback, 0x800000D8u, 4,
       "MOXDR !LOAD x86f.zqv [0x800000D8]", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Write(row.name, row.bytes);
    const ZemModuleLoaderConfig c = Config(kLoaderTryContainer | row.flags);
    // A fresh loader for each row, destroyed at the end of the row, so no row inherits a loaded
    // module.
    ASSERT_EQ(CreateModuleLoader(&c, &loader_), kZemOk);
    system_.loads = 0;
    void* h = nullptr;
    const ZemResult result = Load(row.name, &h);
    if (row.result != 0) {
      EXPECT_EQ(U(result), row.result);
    } else {
      EXPECT_NE(result, kZemOk) << "the system loader cannot load a container";
    }
    EXPECT_TRUE(log_.Has(row.level, row.line));
    // Zero in every row: no container is handed to the system loader.
    EXPECT_EQ(system_.loads.load(), row.systemLoads);
    EXPECT_EQ(loader_->count, 0u);
    loader_->table->destroy(loader_);
    loader_ = nullptr;
  }
}

// Off ARM an ARM module cannot run: the linker refuses it as another
// platform's, which flag 0x01 turns into a system load; host shared objects
// go to the system loader whatever the in-process flags.
TEST_F(ModuleLoaderTest, OffArmModulesAreRefusedAndHostObjectsGoToTheSystemLoader) {
  // Where module code can run, these modules link in process and are checked by the ARM tests.
  if (kCanRunModuleCode) GTEST_SKIP() << "here ARM modules run in process (see the tests below)";
  InstallArm("rtl_module.so", "arm.so");
  Write("arm.zqv",
        InContainer(testing_support::ReadFileBytes(testing_support::FixturePath("rtl_module.so"))));
  Install("recording", "host.so");
  const uint32_t inProcess = kLoaderTryContainer | kLoaderTryElf;
  // Both a plain ARM file and the same module inside a container. Each is tried with and without
  // kLoaderSystemFallback.
  for (const char* name : {"arm.so", "arm.zqv"}) {
    SCOPED_TRACE(name);
    for (const uint32_t fallback : {0u, kLoaderSystemFallback}) {
      const ZemModuleLoaderConfig c = Config(inProcess | fallback);
      ASSERT_EQ(CreateModuleLoader(&c, &loader_), kZemOk);
      system_.loads = 0;
      void* h = nullptr;
      const ZemResult result = Load(name, &h);
      EXPECT_TRUE(log_.Has(4, "cannot run in this process"));
      // Without the fallback the linker's refusal is returned. With it the system loader is tried
      // once and fails.
      if (fallback == 0) {
        EXPECT_EQ(U(result), 0x9ABE0002u);
        EXPECT_EQ(system_.loads.load(), 0);
      } else {
        EXPECT_NE(result, kZemOk) << "the system loader cannot load ARM code here";
        EXPECT_TRUE(log_.Has(2, std::string("MOXDR: ELF SYS ") + name));
        EXPECT_EQ(system_.loads.load(), 1);
      }
      EXPECT_EQ(loader_->count, 0u);
      loader_->table->destroy(loader_);
      loader_ = nullptr;
    }
  }
  // The in-process flags alone do not pull a host shared object away from the system loader.
  const ZemModuleLoaderConfig c = Config(inProcess);
  ASSERT_EQ(CreateModuleLoader(&c, &loader_), kZemOk);
  void* h = nullptr;
  ASSERT_EQ(Load("host.so", &h), kZemOk);
  EXPECT_TRUE(log_.Has(2, "] LOAD host.so SN (version"));
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"recording init 24"});
  Unload(h);
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"recording deinit 1"});
}

// In a 32-bit ARM process (the armhf run under qemu-arm), plain and
// contained modules are linked in process: constructor (C), runtime
// initialisation (R) once per load, de-initialisation (D) after the last
// unload, then the destructor (X), as letters in their dependency's log.
TEST_F(ModuleLoaderTest, ArmModulesRunInProcessAndInitialiseOnce) {
  if (!kCanRunModuleCode) GTEST_SKIP() << "module code runs only in a 32-bit ARM process";
  InstallArm("rtl_module.so", "Engine.so");
  Write("boxed.zqv",
        InContainer(testing_support::ReadFileBytes(testing_support::FixturePath("rtl_module.so"))));
  MakeWithDependencies(kLoaderTryContainer | kLoaderTryElf);
  std::string letters;
  // Each tuple holds a name, a second spelling of it, and the link mode expected in the log.
  for (const auto& [name, again, mode] : {std::make_tuple("Engine.so", "ENGINE.SO", 'N'),
                                          std::make_tuple("boxed.zqv", "Boxed.ZQV", 'M')}) {
    SCOPED_TRACE(name);
    std::string key = name;
    // The loader keys modules by lower-case name, so the log lines are matched against the lowered
    // name.
    for (char& ch : key) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    void *h = nullptr, *h2 = nullptr;
    ASSERT_EQ(Load(name, &h), kZemOk) << log_.lines.back().second;
    ASSERT_EQ(Load(again, &h2), kZemOk);
    EXPECT_EQ(h, h2);
    // A load adds C (constructor) and R (initialisation). The second spelling adds nothing because
    // it reuses the module.
    letters += "CR";
    EXPECT_EQ(std::string(depLog_), letters);
    EXPECT_TRUE(log_.Has(2, "MOXDR LOAD ELF " + key + " FLAGS:0x0 " + mode));
    EXPECT_TRUE(log_.Has(2, key + " E" + mode + " (version 2.7.1.9)"));
    auto add = reinterpret_cast<int (*)(int, int)>(
        loader_->table->getSymbol(loader_, h, "rtl_module_add"));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(2, 3), 105);
    // A local symbol is not exported, so the lookup returns nullptr.
    EXPECT_EQ(loader_->table->getSymbol(loader_, h, "constructed"), nullptr) << "a local symbol";

    char buffer[32];
    ZemModuleInfo info{};
    info.name = buffer;
    info.nameSize = sizeof(buffer);
    ASSERT_EQ(loader_->table->getModuleInfo(loader_, h, &info), kZemOk);
    EXPECT_EQ(reinterpret_cast<void*>(info.base), h);
    EXPECT_GT(info.size, 0u);
    EXPECT_EQ(std::vector<uint16_t>(info.version, info.version + 4),
              (std::vector<uint16_t>{2, 7, 1, 9}));
    info = ZemModuleInfo{};
    info.name = buffer;
    info.nameSize = sizeof(buffer);
    // The address of an exported function maps back to its module's key.
    ASSERT_EQ(
        (*(&loader_->infoFace))
            ->getModuleInfoByAddress(&loader_->infoFace, reinterpret_cast<uintptr_t>(add), &info),
        kZemOk);
    EXPECT_EQ(std::string(buffer), key);

    Unload(h);
    EXPECT_EQ(std::string(depLog_), letters) << "one reference is left";
    Unload(h2);
    // D (de-initialisation) and X (destructor) follow only the last unload.
    letters += "DX";
    EXPECT_EQ(std::string(depLog_), letters);
    EXPECT_EQ(loader_->count, 0u);
  }
  EXPECT_EQ(system_.loads.load(), 0);
  // The count of 1 is the test's own reference. The modules released theirs.
  EXPECT_EQ(deps_->count, 1u) << "the modules released their dependency";
}

TEST_F(ModuleLoaderTest, ArmModuleWhoseInitialisationFailsIsDestroyed) {
  if (!kCanRunModuleCode) GTEST_SKIP() << "module code runs only in a 32-bit ARM process";
  InstallArm("rtl_failing.so", "failing.so");
  InstallArm("rtl_wrong.so", "wrong.so");
  MakeWithDependencies(kLoaderTryElf);
  void* h = nullptr;
  EXPECT_EQ(U(Load("failing.so", &h)), 0x80000046u);
  // The constructor and initialisation ran, then the image was destroyed without
  // de-initialisation.
  EXPECT_EQ(std::string(depLog_), "CRX") << "constructed, initialised, destroyed; no de-init";
  EXPECT_EQ(U(Load("failing.so", &h)), 0x80000046u);
  EXPECT_EQ(std::string(depLog_), "CRXCRX") << "a later load starts clean";
  EXPECT_EQ(U(Load("wrong.so", &h)), 0x9ABE0002u) << "no fallback without flag 0x01";
  EXPECT_EQ(system_.loads.load(), 0);
  EXPECT_EQ(loader_->count, 0u);
  EXPECT_EQ(deps_->count, 1u);

  // A new loader with kLoaderSystemFallback shows the same wrong-platform module going to the
  // system loader, which cannot load it.
  loader_->table->destroy(loader_);
  ZemModuleLoaderConfig c = Config(kLoaderTryElf | kLoaderSystemFallback);
  c.dependencies = AsLibraryLoader(deps_);
  ASSERT_EQ(CreateModuleLoader(&c, &loader_), kZemOk);
  EXPECT_NE(Load("wrong.so", &h), kZemOk);
  EXPECT_TRUE(log_.Has(2, "MOXDR: ELF SYS wrong.so"));
  EXPECT_EQ(system_.loads.load(), 1);
  EXPECT_EQ(loader_->count, 0u);
}

// The engine's imports by library and symbol: the library is linked in
// process through the module loader, once for several requests.
TEST_F(ModuleLoaderTest, ImportResolverLinksLibrariesThroughTheLoader) {
  if (!kCanRunModuleCode) GTEST_SKIP() << "module code runs only in a 32-bit ARM process";
  InstallArm("libdep.so", "libdep.so");
  const ZemModuleLoaderConfig c = Config(kLoaderTryElf);
  ASSERT_EQ(CreateModuleLoader(&c, &loader_), kZemOk);
  ProcResolver* resolver = nullptr;
  ASSERT_EQ(CreateProcResolver(alloc_.get(), AsLibraryLoader(loader_), nullptr, nullptr, &resolver),
            kZemOk);
  void *add = nullptr, *note = nullptr;
  // The library and symbol names are passed as addresses of C strings.
  ZemImportRequest request{0, kImportByLibrary, reinterpret_cast<uintptr_t>("libdep"),
                           reinterpret_cast<uintptr_t>("dep_add")};
  ASSERT_EQ(Resolve(resolver, nullptr, &request, &add), kZemOk);
  // Only the symbol word changes. The library stays the same, so the second request reuses the
  // loaded module.
  request.word3 = reinterpret_cast<uintptr_t>("dep_note");
  ASSERT_EQ(Resolve(resolver, nullptr, &request, &note), kZemOk);
  EXPECT_EQ(reinterpret_cast<int (*)(int, int)>(add)(20, 22), 42);
  EXPECT_EQ(loader_->count, 1u);
  // Exactly one in-process link line for libdep.so across both requests.
  EXPECT_EQ(std::count_if(log_.lines.begin(), log_.lines.end(),
                          [](const auto& l) {
                            return l.second.find("MOXDR LOAD ELF libdep.so") != std::string::npos;
                          }),
            1)
      << "loaded once for two requests";
  DestroyProcResolver(resolver);
  // Destroying the resolver releases the library it loaded through the loader.
  EXPECT_EQ(loader_->count, 0u);
}

}  // namespace
}  // namespace engine
}  // namespace zemsdk
