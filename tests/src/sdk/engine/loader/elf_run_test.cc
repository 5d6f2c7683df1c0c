// The linker in a 32-bit ARM process (the armhf build under qemu-arm): the
// fixtures' constructors, destructors, exported functions, a dependency
// resolved through the resolver (another linked image) and indirect
// functions really run. Skipped on other hosts, where module code cannot run.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "elf_test_support.h"
#include "fakes/engine_allocator.h"
#include "fakes/engine_stream.h"

namespace zemsdk {
namespace engine {
namespace {

using namespace testing_support;

// Resolves libraries to images linked before.
struct ImageResolver {
  DependencyResolver object{&kTable};
  std::map<std::string, ElfImage*> images;

  // Casts the resolver pointer back to the whole struct, which works only while object stays the
  // first member.
  static ImageResolver* From(DependencyResolver* r) { return reinterpret_cast<ImageResolver*>(r); }
  // Looks the library up only among images registered in images, so a dependency must be linked
  // and registered before the module that needs it; unknown names give a null handle and
  // kZemNotFound.
  [[nodiscard]] static ZemResult Load(DependencyResolver* r, const char* name, void** handle) {
    auto it = From(r)->images.find(name);
    *handle = it == From(r)->images.end() ? nullptr : it->second;
    return *handle != nullptr ? kZemOk : kZemNotFound;
  }
  // Resolves a symbol inside the given linked image and returns its run-time address, or null when
  // the image does not define it.
  static void* Symbol(DependencyResolver*, void* handle, const char* name) {
    ElfImage* image = static_cast<ElfImage*>(handle);
    const Elf32Symbol* s = image->FindSymbol(name);
    return s != nullptr ? reinterpret_cast<void*>(image->SymbolAddress(s)) : nullptr;
  }
  [[nodiscard]] static ZemResult Unload(DependencyResolver*, void*) { return kZemOk; }
  static constexpr DependencyResolverTable kTable = {Load, Symbol, Unload};
};

class ElfRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kCanRunModuleCode) GTEST_SKIP() << "module code runs only in a 32-bit ARM process";
  }
  // Links a fixture fully: read, prelink, relocate, then the preinit and ordinary constructors.
  // The stream is kept in streams_ so it outlives this call. On any failing step the test is
  // marked failed with everything the log recorded, the image is destroyed and nullptr is
  // returned, so callers ASSERT on it.
  ElfImage* Link(const std::string& file, DependencyResolver* resolver) {
    streams_.push_back(std::make_unique<fakes::MemoryStream>(ReadFileBytes(FixturePath(file))));
    ElfImage* image = ElfImage::Create({heap_.get(), vm_.get(), log_.get(), resolver});
    if (!image->ReadImage(file.c_str(), streams_.back()->get()) || !image->Prelink() ||
        !image->Relocate()) {
      ADD_FAILURE() << file << "\n" << log_.All();
      ElfImage::Destroy(image);
      return nullptr;
    }
    image->CallPreinit();
    image->CallConstructors();
    return image;
  }
  template <typename F>
  F Function(ElfImage* image, const char* name) {
    const Elf32Symbol* s = image->FindSymbol(name);
    EXPECT_NE(s, nullptr) << name;
    return reinterpret_cast<F>(image->SymbolAddress(s));
  }

  fakes::EngineAllocator heap_;
  LowMemoryService vm_;
  fakes::RecordingEngineLog log_;
  std::vector<std::unique_ptr<fakes::MemoryStream>> streams_;
};

TEST_F(ElfRun, ConstructorsExportsAndDestructorsRunInOrder) {
  // Each fixture links a fresh libdep.so, so the dependency's log starts anew and holds only that
  // module's constructor and destructor trace.
  for (const char* file :
       {"gcc_sysv.so", "gcc_gnu.so", "gcc_both.so", "lld_rel.so", "lld_aps2.so"}) {
    SCOPED_TRACE(file);
    ImageResolver resolver;
    ElfImage* dep = Link("libdep.so", nullptr);
    ASSERT_NE(dep, nullptr);
    resolver.images["libdep.so"] = dep;
    // dep_log is the dependency's log text in its own memory, read again after each step to see
    // which entry points have run.
    const char* depLog =
        reinterpret_cast<const char*>(dep->SymbolAddress(dep->FindSymbol("dep_log")));
    ElfImage* module = Link(file, &resolver.object);
    ASSERT_NE(module, nullptr);

    // Letters of the array entries, in array order, from the image itself.
    std::map<uint32_t, char> letters;
    for (auto [name, letter] : {std::pair<const char*, char>{"ctor_a", 'a'},
                                {"ctor_b", 'b'},
                                {"dtor_y", 'y'},
                                {"dtor_z", 'z'}}) {
      // Keys are the run-time addresses cut to 32 bits, the same width as the words stored in the
      // init and fini arrays.
      letters[static_cast<uint32_t>(module->SymbolAddress(module->FindSymbol(name)))] = letter;
    }
    // Reads each 4-byte word of the section from loaded memory (loadBias plus the section address)
    // and maps it back to its letter; a size of 8 gives two entries, and a word that is not one of
    // the four functions makes at() throw.
    auto arrayLetters = [&](const char* section) {
      const auto [address, size] = ReadelfSection(FixturePath(file), section);
      std::string out;
      for (uint32_t i = 0; i < size / 4; ++i) {
        uint32_t entry;
        memcpy(&entry, reinterpret_cast<void*>(module->loadBias() + address + 4 * i), 4);
        out += letters.at(entry);
      }
      return out;
    };
    // The expected log starts with "I", then the constructor letters in array order.
    const std::string constructed = "I" + arrayLetters(".init_array");
    std::string destroyed = arrayLetters(".fini_array");
    // Destructors run in reverse array order and are followed by "F"; a .fini_array holding y then
    // z gives "zyF".
    destroyed = std::string(destroyed.rbegin(), destroyed.rend()) + "F";
    EXPECT_EQ(constructed.size(), 3u);
    EXPECT_EQ(std::string(depLog), constructed);

    auto add = Function<int (*)(int, int)>(module, "module_add");
    EXPECT_EQ(add(2, 3), 2 + 3 + 1000 + 3);
    ElfImage::Destroy(module);
    // Destroying the module must append exactly the destructor trace to what the constructors
    // wrote.
    EXPECT_EQ(std::string(depLog), constructed + destroyed);
    ElfImage::Destroy(dep);
  }
  // Zero live mappings and allocations after all five fixtures means every image released
  // everything it took.
  EXPECT_EQ(vm_.live, 0);
  EXPECT_EQ(heap_.live(), 0);
}

TEST_F(ElfRun, IndirectFunctionsResolveThroughTheirResolvers) {
  ElfImage* image = Link("ifunc.so", nullptr);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(Function<int (*)()>(image, "chosen")(), 42);         // STT_GNU_IFUNC symbol
  EXPECT_EQ(Function<int (*)()>(image, "call_hidden")(), 1041);  // R_ARM_IRELATIVE
  ElfImage::Destroy(image);
}

TEST_F(ElfRun, CodeWithTextRelocationsRunsAfterItsProtectionComesBack) {
  ElfImage* image = Link("textrel.so", nullptr);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(Function<int (*)()>(image, "get_counter")(), 7);
  ElfImage::Destroy(image);
}

}  // namespace
}  // namespace engine
}  // namespace zemsdk
