// The ELF reader and linker on the ARM fixtures, without running their code:
// placed segments against llvm-readelf -l and /proc/self/maps, every
// relocated word against llvm-readelf -r --dyn-syms plus the load bias, symbol
// look-ups against llvm-nm -D, and byte-patched files that must be refused.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "elf_test_support.h"
#include "fakes/engine_allocator.h"
#include "fakes/engine_stream.h"
#include "loader_test_util.h"

namespace zemsdk {
namespace engine {
namespace {

using namespace testing_support;

// Fixed addresses the resolver gives for the dependency's symbols.
const std::map<std::string, uintptr_t> kDepSymbols = {
    {"dep_value", 0x11110000}, {"dep_add", 0x22220001}, {"dep_note", 0x33330001}};

// Reads four bytes in host order at offset, and returns 0 when fewer than four remain.
uint32_t Word(const std::string& bytes, size_t offset) {
  uint32_t v = 0;
  if (offset + 4 <= bytes.size()) memcpy(&v, bytes.data() + offset, 4);
  return v;
}
void PutWord(std::string& bytes, size_t offset, uint32_t v) { memcpy(&bytes[offset], &v, 4); }
uint16_t Half(const std::string& bytes, size_t offset) {
  uint16_t v;
  memcpy(&v, bytes.data() + offset, 2);
  return v;
}
void PutHalf(std::string& bytes, size_t offset, uint16_t v) { memcpy(&bytes[offset], &v, 2); }

// The file word behind a virtual address (0 in bss).
uint32_t FileWordAt(const std::string& bytes, const std::vector<OracleSegment>& segments,
                    uint32_t vaddr) {
  // Finds the LOAD segment covering vaddr. Example: with vaddr 0x1000, filesz 0x10 and memsz 0x20,
  // address 0x1008 reads file offset + 8 while 0x1018 lies in bss and gives 0.
  for (const OracleSegment& s : segments) {
    if (s.type != "LOAD" || vaddr < s.vaddr || vaddr >= s.vaddr + s.memsz) continue;
    return vaddr - s.vaddr < s.filesz ? Word(bytes, s.offset + (vaddr - s.vaddr)) : 0;
  }
  return 0;
}
// File offset of a virtual address inside a segment's file bytes.
size_t FileOffsetOf(const std::vector<OracleSegment>& segments, uint32_t vaddr) {
  for (const OracleSegment& s : segments) {
    // Only the file-backed part of a segment counts; an address in bss or outside every segment
    // gives npos.
    if (s.type == "LOAD" && vaddr >= s.vaddr && vaddr < s.vaddr + s.filesz) {
      return s.offset + (vaddr - s.vaddr);
    }
  }
  return std::string::npos;
}
// File offset of the dynamic entry with `tag`, or npos.
size_t DynamicEntry(const std::string& bytes, const std::vector<OracleSegment>& segments,
                    int32_t tag) {
  for (const OracleSegment& s : segments) {
    if (s.type != "DYNAMIC") continue;
    // Dynamic entries are 8-byte tag and value pairs. The tag is compared before the zero check,
    // so asking for tag 0 returns the first DT_NULL entry while any later entries are never
    // reached.
    for (size_t o = s.offset; o + 8 <= s.offset + s.filesz; o += 8) {
      if (static_cast<int32_t>(Word(bytes, o)) == tag) return o;
      if (Word(bytes, o) == 0) break;
    }
  }
  return std::string::npos;
}

// One image over a fixture file with the test's services.
struct Loaded {
  explicit Loaded(const std::string& file, std::string bytes = {})
      : path(FixturePath(file)),
        stream(bytes.empty() ? ReadFileBytes(FixturePath(file)) : std::move(bytes)) {
    resolver.symbols = kDepSymbols;
    // The image gets the counting heap, the memory service, the log and a resolver that answers
    // with the fixed dependency addresses.
    image = ElfImage::Create({heap.get(), vm.get(), log.get(), resolver.get()});
  }
  ~Loaded() {
    ElfImage::Destroy(image);
    // The image is destroyed first, so these counts show what it failed to release.
    EXPECT_EQ(vm.live, 0) << "mappings left behind";
    EXPECT_EQ(heap.live(), 0) << "blocks left behind";
  }
  bool Read() { return image->ReadImage(name, stream.get()); }
  // Runs the three stages in order and stops at the first that fails.
  bool Link() { return Read() && image->Prelink() && image->Relocate(); }
  const std::string& bytes() { return stream.bytes(); }

  std::string path;
  // Log lines name the image by this string, so the expected messages contain "module".
  const char* name = "module";
  fakes::EngineAllocator heap;
  LowMemoryService vm;
  fakes::RecordingEngineLog log;
  FixedResolver resolver;
  fakes::MemoryStream stream;
  ElfImage* image = nullptr;
};

class ElfPlacement : public ::testing::TestWithParam<const char*> {};

TEST_P(ElfPlacement, SegmentsEqualTheFileBssIsZeroAndProtectionsMatch) {
  Loaded l(GetParam());
  ASSERT_TRUE(l.Read()) << l.log.All();
  const uintptr_t bias = l.image->loadBias();
  const std::vector<OracleSegment> segments = ReadelfSegments(l.path);
  int loads = 0;
  for (const OracleSegment& s : segments) {
    if (s.type != "LOAD") continue;
    ++loads;
    // A LOAD segment lives at load bias plus its virtual address.
    const char* memory = reinterpret_cast<const char*>(bias + s.vaddr);
    EXPECT_EQ(std::string(memory, s.filesz), l.bytes().substr(s.offset, s.filesz))
        << GetParam() << " segment at 0x" << std::hex << s.vaddr;
    EXPECT_EQ(std::string(memory + s.filesz, s.memsz - s.filesz),
              std::string(s.memsz - s.filesz, '\0'))
        << "bss at 0x" << std::hex << s.vaddr + s.filesz;
    // The protection check covers whole pages: bias + vaddr = 0x12345 with memsz 0x100 checks
    // pages from 0x12000 up to 0x13000.
    const uintptr_t start = (bias + s.vaddr) & ~uintptr_t{4095};
    const uintptr_t end = (bias + s.vaddr + s.memsz + 4095) & ~uintptr_t{4095};
    for (const std::string& p : PageProtections(start, end)) {
      EXPECT_EQ(p, ExpectedProtection(s.flags)) << "segment at 0x" << std::hex << s.vaddr;
    }
  }
  EXPECT_GT(loads, 0);
  EXPECT_EQ(l.image->base() % 4096, 0u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ElfPlacement,
                         ::testing::Values("gcc_sysv.so", "gcc_gnu.so", "gcc_both.so", "lld_rel.so",
                                           "lld_aps2.so", "textrel.so", "ifunc.so", "libdep.so"),
                         [](const auto& info) {
                           // Test names must be identifiers, so every non-alphanumeric character
                           // becomes an underscore: gcc_sysv.so becomes gcc_sysv_so.
                           std::string n = info.param;
                           for (char& c : n) c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

// Expected value of every relocated word, computed from the oracle.
void ExpectRelocatedWords(Loaded& l) {
  const uintptr_t bias = l.image->loadBias();
  const auto segments = ReadelfSegments(l.path);
  const auto symbols = ReadelfDynamicSymbols(l.path);
  const auto relocations = ReadelfRelocations(l.path);
  ASSERT_FALSE(relocations.empty());
  for (const OracleRelocation& r : relocations) {
    // REL entries keep their addend in place, so A is the file's word at the relocated address, or
    // 0 in bss.
    const uint32_t a = FileWordAt(l.bytes(), segments, r.offset);
    uint32_t s = 0;
    // In a 32-bit r_info, the symbol index is above the low 8 type bits.
    const uint32_t index = r.info >> 8;
    if (index != 0) {
      ASSERT_LT(index, symbols.size());
      const OracleSymbol& sym = symbols[index];
      // S is bias plus value for a defined symbol, or the resolver's fixed address for a
      // dependency symbol; any other undefined symbol must be weak, and S stays 0.
      if (sym.ndx != "UND") {
        s = static_cast<uint32_t>(bias + sym.value);
      } else if (kDepSymbols.count(sym.name)) {
        s = static_cast<uint32_t>(kDepSymbols.at(sym.name));
      } else {
        ASSERT_EQ(sym.bind, "WEAK") << sym.name;
      }
    }
    uint32_t expected = 0;
    // P, the place being patched, is where the relocation offset lands in memory.
    const uint32_t p = static_cast<uint32_t>(bias + r.offset);
    if (r.type == "R_ARM_RELATIVE")
      expected = static_cast<uint32_t>(bias + a);
    else if (r.type == "R_ARM_ABS32")
      expected = a + s;
    else if (r.type == "R_ARM_REL32")
      expected = a + s - p;
    else if (r.type == "R_ARM_GLOB_DAT" || r.type == "R_ARM_JUMP_SLOT")
      expected = s;
    else
      FAIL() << "fixture has " << r.type;
    uint32_t actual;
    // Copied with memcpy because relocated words need not be aligned.
    memcpy(&actual, reinterpret_cast<const void*>(bias + r.offset), 4);
    EXPECT_EQ(actual, expected) << r.type << " at 0x" << std::hex << r.offset;
  }
}

class ElfLinking : public ::testing::TestWithParam<const char*> {};

TEST_P(ElfLinking, RelocatedWordsAndSymbolsMatchReadelfAndNm) {
  Loaded l(GetParam());
  ASSERT_TRUE(l.Link()) << l.log.All();
  ExpectRelocatedWords(l);
  const auto defined = NmDefined(l.path);
  ASSERT_GT(defined.size(), 5u);
  for (const auto& [name, value] : defined) {
    const Elf32Symbol* s = l.image->FindSymbol(name.c_str());
    ASSERT_NE(s, nullptr) << name;
    // llvm-nm leaves out the Thumb bit of functions; readelf shows st_value.
    EXPECT_EQ(l.image->SymbolAddress(s) & ~uintptr_t{1}, l.image->loadBias() + value) << name;
  }
  for (const OracleSymbol& sym : ReadelfDynamicSymbols(l.path)) {
    if (sym.ndx == "UND" || sym.bind == "LOCAL" || sym.name.empty()) continue;
    // readelf's st_value keeps the Thumb bit, so here the address must match exactly.
    EXPECT_EQ(l.image->SymbolAddress(l.image->FindSymbol(sym.name.c_str())),
              l.image->loadBias() + sym.value)
        << sym.name;
  }
  EXPECT_EQ(l.image->FindSymbol("missing_weak"), nullptr);  // undefined here
  EXPECT_EQ(l.image->FindSymbol("no_such_symbol"), nullptr);
  // dep_add is only referenced here and defined in the dependency, so this image does not find it.
  EXPECT_EQ(l.image->FindSymbol("dep_add"), nullptr);
  // GNU RELRO is read-only once linked.
  for (const OracleSegment& s : ReadelfSegments(l.path)) {
    if (s.type != "GNU_RELRO") continue;
    const uintptr_t start = (l.image->loadBias() + s.vaddr) & ~uintptr_t{4095};
    // The end is rounded down, so a last page only partly covered by RELRO is left unchecked.
    const uintptr_t end = (l.image->loadBias() + s.vaddr + s.memsz) & ~uintptr_t{4095};
    // Readable and no longer writable (qemu-arm's maps may show the execute
    // bit of the image's first pages here).
    for (const std::string& p : PageProtections(start, end)) EXPECT_EQ(p.substr(0, 2), "r-");
  }
  EXPECT_TRUE(l.log.Has("[ finished linking module ]")) << l.log.All();
  // The resolver was asked to load the dependency exactly once.
  EXPECT_EQ(l.resolver.loaded, std::vector<std::string>{"libdep.so"});
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ElfLinking,
                         ::testing::Values("gcc_sysv.so", "gcc_gnu.so", "gcc_both.so", "lld_rel.so",
                                           "lld_aps2.so"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n) c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

TEST(ElfLinker, PackedAndPlainRelocationsGiveTheSameWords) {
  Loaded rel("lld_rel.so"), aps2("lld_aps2.so");
  ASSERT_TRUE(rel.Link()) << rel.log.All();
  ASSERT_TRUE(aps2.Link()) << aps2.log.All();
  // Only the packed fixture goes through the Android packed-relocation path, which the log line
  // shows.
  EXPECT_TRUE(aps2.log.Has("[ android relocating module ]"));
  EXPECT_FALSE(rel.log.Has("[ android relocating module ]"));
  // The layouts differ; what the words mean must not.
  for (Loaded* l : {&rel, &aps2}) {
    ElfImage* image = l->image;
    auto word = [&](const char* name) {
      uint32_t w;
      memcpy(&w, reinterpret_cast<void*>(image->SymbolAddress(image->FindSymbol(name))), 4);
      return uintptr_t{w};
    };
    // Words are compared by meaning, since the two layouts put them at different addresses: each
    // pointer must hold its target's address, the fixed dependency address, 0 for the weak symbol,
    // or point at "hello".
    EXPECT_EQ(word("counter_ptr"), image->SymbolAddress(image->FindSymbol("counter")));
    EXPECT_EQ(word("dep_value_ptr"), 0x11110000u);
    EXPECT_EQ(word("weak_ptr"), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(word("greeting_ptr")), "hello");
  }
}

TEST(ElfLinker, TextRelocationsAreAppliedAndCodeProtectionComesBack) {
  Loaded l("textrel.so");
  // An empty name lets the image take its name from DT_SONAME.
  l.name = "";
  ASSERT_TRUE(l.Link()) << l.log.All();
  EXPECT_STREQ(l.image->name(), "libtextrel.so");  // DT_SONAME names an unnamed image
  EXPECT_TRUE(
      l.log.Has("libtextrel.so has text relocations. This is wasting memory and prevents "
                "security hardening. Please fix."))
      << l.log.All();
  ExpectRelocatedWords(l);
  for (const OracleSegment& s : ReadelfSegments(l.path)) {
    // Non-writable LOAD segments had to be opened for writing to apply text relocations, and must
    // be back to r-x afterwards.
    if (s.type != "LOAD" || s.flags.find('W') != std::string::npos) continue;
    const uintptr_t start = (l.image->loadBias() + s.vaddr) & ~uintptr_t{4095};
    for (const std::string& p : PageProtections(start, start + s.memsz)) EXPECT_EQ(p, "r-x");
  }
}

TEST(ElfLinker, DependenciesGoThroughTheResolverAndAreReleased) {
  {
    Loaded l("gcc_gnu.so");
    ASSERT_TRUE(l.Read());
    EXPECT_EQ(l.image->dependencyCount(), 1u);
    EXPECT_TRUE(l.log.Has("module found dependency libdep.so"));
    // Destroying early lets the unload be checked inside the scope; clearing the pointer leaves
    // nothing for the destructor to destroy again.
    ElfImage::Destroy(l.image);
    l.image = nullptr;
    EXPECT_EQ(l.resolver.unloaded, std::vector<std::string>{"libdep.so"});
    EXPECT_TRUE(l.log.Has("Releasing dependency: libdep.so"));
  }
  {
    Loaded l("gcc_gnu.so");
    // With the resolver knowing no libraries, the dependency cannot load, so the read fails.
    l.resolver.known.clear();
    EXPECT_FALSE(l.Read());
    EXPECT_TRUE(l.log.Has("Can't load dependent library: libdep.so")) << l.log.All();
  }
  {
    Loaded l("gcc_gnu.so");
    ElfImage::Destroy(l.image);
    // Rebuilt without a resolver; the read then fails at the first dependency.
    l.image = ElfImage::Create({l.heap.get(), l.vm.get(), l.log.get(), nullptr});
    EXPECT_FALSE(l.Read());
    EXPECT_TRUE(l.log.Has("No export library resolver provided"));
  }
  {
    Loaded l("gcc_gnu.so");
    // The read and prelink still succeed; the missing symbol only shows up when relocation looks
    // it up.
    l.resolver.symbols.erase("dep_add");
    ASSERT_TRUE(l.Read());
    ASSERT_TRUE(l.image->Prelink());
    EXPECT_FALSE(l.image->Relocate());
    EXPECT_TRUE(l.log.Has("cannot locate symbol \"dep_add\" referenced by \"module\"..."))
        << l.log.All();
  }
}

TEST(ElfLinker, ConstructorsAreRefusedWhereModuleCodeCannotRun) {
  // Skipped where module code can run.
  if (kCanRunModuleCode) GTEST_SKIP() << "the ARM run covers constructors";
  Loaded l("gcc_gnu.so");
  ASSERT_TRUE(l.Link());
  l.image->CallConstructors();
  EXPECT_TRUE(l.log.Has("\"module\": module code cannot run on this host")) << l.log.All();
}

TEST(ElfReader, ProbeTellsArmElfFromOtherElfAndText) {
  const std::string arm = ReadFileBytes(FixturePath("gcc_gnu.so"));
  const std::string self = ReadFileBytes("/proc/self/exe").substr(0, 64);
  EXPECT_EQ(ProbeElf(arm.data(), arm.size()), 0);
  // The 32-bit ELF header is 52 bytes, so 51 bytes of a good file are too few.
  EXPECT_EQ(U(ProbeElf(arm.data(), 51)), 0x8000004Cu);
  const std::string text(100, 'x');
  EXPECT_EQ(U(ProbeElf(text.data(), text.size())), 0x8000004Cu);
  if (!kCanRunModuleCode) {
    // The host's own executable is ELF but not ARM, and gives its own code.
    EXPECT_EQ(U(ProbeElf(self.data(), self.size())), 0x9ABE0002u);
  }
}

// A byte patch of a good fixture and the line it must be refused with.
struct Damage {
  const char* what;
  const char* file;
  std::function<void(std::string&, const std::vector<OracleSegment>&)> patch;
  const char* line;
};

size_t RelocationOfSymbol(const std::string& bytes, const std::vector<OracleSegment>& segments,
                          const std::string& path, const std::string& type,
                          const std::string& symbol) {
  const auto symbols = ReadelfDynamicSymbols(path);
  // Tags 17 and 18 are DT_REL and DT_RELSZ. The table size divided by 8, the size of an REL entry,
  // gives the entry count.
  const uint32_t rel = Word(bytes, DynamicEntry(bytes, segments, 17) + 4);
  const uint32_t count = Word(bytes, DynamicEntry(bytes, segments, 18) + 4) / 8;
  for (const OracleRelocation& r : ReadelfRelocations(path)) {
    if (r.type != type || symbols[r.info >> 8].name != symbol) continue;
    for (uint32_t i = 0; i < count; ++i) {
      const size_t at = FileOffsetOf(segments, rel + i * 8);
      // Finds the table entry whose r_offset equals readelf's offset for the wanted type and
      // symbol, and returns that entry's file offset.
      if (Word(bytes, at) == r.offset) return at;
    }
  }
  ADD_FAILURE() << "no " << type << " against " << symbol;
  return 0;
}

void PatchLoadFlags(std::string& b, uint32_t newFlags, bool writableOne) {
  // Walks the program headers from e_phoff (offset 28), e_phnum of them (offset 44), 32 bytes
  // each. The first PT_LOAD whose writable bit matches writableOne gets the new flags at offset
  // 24.
  const uint32_t phoff = Word(b, 28);
  for (uint16_t i = 0; i < Half(b, 44); ++i) {
    const size_t ph = phoff + i * 32;
    if (Word(b, ph) == 1 && ((Word(b, ph + 24) & 2) != 0) == writableOne) {
      PutWord(b, ph + 24, newFlags);
      return;
    }
  }
}

TEST(ElfLinker, DamagedFilesAreRefusedWithTheirLine) {
  using S = std::vector<OracleSegment>;
  const std::vector<Damage> cases = {
      {"64-bit", "gcc_gnu.so", [](std::string& b, const S&) { b[4] = 2; },
       "File is 64-bit instead of 32-bit"},
      {"class 3", "gcc_gnu.so", [](std::string& b, const S&) { b[4] = 3; },
       "File has unknown ELF class: 3"},
      {"big endian", "gcc_gnu.so", [](std::string& b, const S&) { b[5] = 2; },
       "File has inappropriate endian: 2"},
      {"ET_EXEC", "gcc_gnu.so", [](std::string& b, const S&) { PutHalf(b, 16, 2); },
       "File has unexpected e_type: 2"},
      {"x86", "gcc_gnu.so", [](std::string& b, const S&) { PutHalf(b, 18, 3); },
       "File has unexpected e_machine: 3"},
      {"version", "gcc_gnu.so", [](std::string& b, const S&) { PutWord(b, 20, 2); },
       "File has unexpected e_version: 2"},
      {"no phdrs", "gcc_gnu.so", [](std::string& b, const S&) { PutHalf(b, 44, 0); },
       "File has invalid e_phnum: 0"},
      {"phdrs past the end", "gcc_gnu.so",
       [](std::string& b, const S&) { PutWord(b, 28, static_cast<uint32_t>(b.size() - 8)); },
       "File has invalid phdr offset/size"},
      {"no sections", "gcc_gnu.so", [](std::string& b, const S&) { PutHalf(b, 48, 0); },
       "File has no section headers"},
      {"truncated", "gcc_gnu.so", [](std::string& b, const S&) { b.resize(b.size() / 2); },
       "File has invalid shdr offset/size"},
      {"too small", "gcc_gnu.so", [](std::string& b, const S&) { b.resize(40); },
       "File is too small to be an ELF executable: only found 40 bytes"},
      {"W+X", "gcc_gnu.so", [](std::string& b, const S&) { PatchLoadFlags(b, 7, false); },
       "W + E load segments are not allowed"},
      {"filesz above memsz", "gcc_gnu.so",
       [](std::string& b, const S&) {
         const uint32_t phoff = Word(b, 28);
         // Sets the first LOAD's p_memsz to its p_filesz less 4; the fixture's 0x4ca gives 0x4c6,
         // as the expected line shows.
         PutWord(b, phoff + 20, Word(b, phoff + 16) - 4);
       },
       "Invalid ELF load segment[0]: p_filesz (0x4ca) > p_memsz (0x4c6)"},
      {"DT_RELA", "gcc_gnu.so",
       [](std::string& b, const S& s) { PutWord(b, DynamicEntry(b, s, 17), 7); },
       "unsupported DT_RELA in \"module\""},
      {"DT_SYMENT", "gcc_gnu.so",
       [](std::string& b, const S& s) { PutWord(b, DynamicEntry(b, s, 11) + 4, 20); },
       "invalid DT_SYMENT: 20 in \"module\""},
      {"DT_PLTREL", "gcc_gnu.so",
       [](std::string& b, const S& s) { PutWord(b, DynamicEntry(b, s, 20) + 4, 7); },
       "unsupported DT_PLTREL in \"module\"; expected DT_REL"},
      {"GNU hash mask words 3", "gcc_gnu.so",
       [](std::string& b, const S& s) {
         const uint32_t at = Word(b, DynamicEntry(b, s, 0x6FFFFEF5) + 4);
         // The third word of the GNU hash header counts the bloom mask words; 3 is not a power of
         // two.
         PutWord(b, FileOffsetOf(s, at) + 8, 3);
       },
       "invalid maskwords for gnu_hash = 0x3, in \"module\" expecting power to two"},
      {"string table past the image", "gcc_gnu.so",
       [](std::string& b, const S& s) { PutWord(b, DynamicEntry(b, s, 10) + 4, 0x7FFFFFF0); },
       "DT_STRTAB out of the image in \"module\""},
      {"relocation table past the image", "gcc_gnu.so",
       [](std::string& b, const S& s) { PutWord(b, DynamicEntry(b, s, 18) + 4, 0x100000); },
       "DT_REL out of the image in \"module\""},
      {"hash table past the image", "gcc_sysv.so",
       [](std::string& b, const S& s) { PutWord(b, DynamicEntry(b, s, 4) + 4, 0x7FFF0000); },
       "DT_HASH out of the image in \"module\""},
      {"no DT_NULL", "gcc_gnu.so",
       [](std::string& b, const S& s) {
         // Retags the first DT_NULL and every zero-tag entry after it, so no terminator is left to
         // find.
         for (size_t o = DynamicEntry(b, s, 0); o + 8 <= b.size() && Word(b, o) == 0; o += 8) {
           PutWord(b, o, 24);  // DT_BIND_NOW, ignored
         }
       },
       "missing DT_NULL in \"module\""},
      {"relocation offset past the image", "gcc_gnu.so",
       [](std::string& b, const S& s) {
         // Moves the first relocation's target far outside the image.
         PutWord(b, FileOffsetOf(s, Word(b, DynamicEntry(b, s, 17) + 4)), 0x7FFFFFF0);
       },
       "relocation offset 0x7ffffff0 out of the image in \"module\""},
      {"symbol index past the image", "gcc_gnu.so",
       [](std::string& b, const S& s) {
         const size_t at = FileOffsetOf(s, Word(b, DynamicEntry(b, s, 17) + 4));
         // Symbol index 0xFFFFFF (16777215) with type 2, R_ARM_ABS32.
         PutWord(b, at + 4, (0xFFFFFFu << 8) | 2);
       },
       "invalid symbol index 16777215 referenced by \"module\""},
      {"R_ARM_COPY", "gcc_gnu.so",
       [](std::string& b, const S& s) {
         const size_t at = FileOffsetOf(s, Word(b, DynamicEntry(b, s, 17) + 4));
         // Keeps the symbol index and changes only the low type byte, to 20.
         PutWord(b, at + 4, (Word(b, at + 4) & ~0xFFu) | 20);
       },
       "module R_ARM_COPY relocations are not supported"},
      {"unknown type", "gcc_gnu.so",
       [](std::string& b, const S& s) {
         const size_t at = FileOffsetOf(s, Word(b, DynamicEntry(b, s, 17) + 4));
         PutWord(b, at + 4, (Word(b, at + 4) & ~0xFFu) | 99);
       },
       "unknown reloc type 99 @ "},
      {"weak symbol through R_ARM_REL32", "gcc_gnu.so",
       [](std::string& b, const S& s) {
         const size_t at =
             RelocationOfSymbol(b, s, FixturePath("gcc_gnu.so"), "R_ARM_ABS32", "missing_weak");
         // Turns the ABS32 relocation against the weak undefined symbol into type 3, R_ARM_REL32,
         // which is refused against a weak symbol.
         PutWord(b, at + 4, (Word(b, at + 4) & ~0xFFu) | 3);
       },
       "unknown weak reloc type 3 @ "},
      {"bad packed header", "lld_aps2.so",
       [](std::string& b, const S& s) {
         // Spoils the first byte of the packed relocation blob's header.
         b[FileOffsetOf(s, Word(b, DynamicEntry(b, s, 0x6000000F) + 4))] = 'X';
       },
       "bad android relocation header."},
      {"packed group with addends", "lld_aps2.so",
       [](std::string& b, const S& s) {
         // count, offset, then the first group's size and flags.
         size_t at = FileOffsetOf(s, Word(b, DynamicEntry(b, s, 0x6000000F) + 4)) + 4;
         // Skips three variable-length values: the count, the offset and the first group's size.
         // Each value ends at its first byte without the 0x80 bit. The blob's 4-byte header is
         // already skipped.
         for (int field = 0; field < 3; ++field) {
           while (static_cast<uint8_t>(b[at]) & 0x80) ++at;
           ++at;
         }
         // Sets the two addend flags of the group (0x0C) and keeps the low two flag bits, which
         // the loader refuses.
         b[at] = 0x0C | (b[at] & 0x03);
       },
       "android relocations with addends in \"module\""},
      {"DT_ANDROID_RELA", "lld_aps2.so",
       [](std::string& b, const S& s) { PutWord(b, DynamicEntry(b, s, 0x6000000F), 0x60000011); },
       "unsupported DT_ANDROID_RELA in \"module\""},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    std::string bytes = ReadFileBytes(FixturePath(d.file));
    d.patch(bytes, ReadelfSegments(FixturePath(d.file)));
    Loaded l(d.file, bytes);
    // The expected text is matched as a prefix, so lines ending in an address ("@ ...") still
    // match, and each match must be logged at level 4.
    EXPECT_FALSE(l.Link());
    bool found = false;
    for (const auto& line : l.log.lines) {
      // rfind with start position 0 can only match at the start, so this is a prefix test.
      if (line.second.rfind(d.line, 0) == 0) {
        found = true;
        EXPECT_EQ(line.first, 4u) << line.second;
      }
    }
    EXPECT_TRUE(found) << l.log.All();
  }
}

TEST(ElfLinker, Rel32IsSymbolMinusThePlace) {
  std::string bytes = ReadFileBytes(FixturePath("gcc_gnu.so"));
  const auto segments = ReadelfSegments(FixturePath("gcc_gnu.so"));
  const size_t at =
      RelocationOfSymbol(bytes, segments, FixturePath("gcc_gnu.so"), "R_ARM_ABS32", "counter");
  const uint32_t offset = Word(bytes, at);
  // Turns the ABS32 relocation against counter into type 3, R_ARM_REL32, so the word must become A
  // + S - P.
  PutWord(bytes, at + 4, (Word(bytes, at + 4) & ~0xFFu) | 3);
  Loaded l("gcc_gnu.so", bytes);
  ASSERT_TRUE(l.Link()) << l.log.All();
  const uintptr_t counter = l.image->SymbolAddress(l.image->FindSymbol("counter"));
  const uint32_t a = FileWordAt(bytes, segments, offset);
  uint32_t word;
  memcpy(&word, reinterpret_cast<void*>(l.image->loadBias() + offset), 4);
  EXPECT_EQ(word, static_cast<uint32_t>(a + counter - (l.image->loadBias() + offset)));
}

TEST(ElfLinker, EveryFailedAllocationLeavesNothingMapped) {
  // Each run fails one more allocation of the memory service; ~Loaded checks
  // that no mapping and no heap block stays behind.
  for (long n = 0;; ++n) {
    SCOPED_TRACE(n);
    Loaded l("lld_aps2.so");
    l.vm.failAllocation = n;
    if (l.Link()) {
      // Success must not come before the fifth allocation, since the reservation and four regions
      // come first.
      EXPECT_GT(n, 4);  // four regions and the reservation came before
      break;
    }
  }
  for (long n = 0; n < 6; ++n) {
    Loaded l("gcc_gnu.so");
    l.heap.FailAfter(n);
    // Only the leak checks in the destructor matter here, so the result is dropped.
    static_cast<void>(l.Link());
  }
}

TEST(ElfLinker, ReadFailuresOfTheSourceFailTheRead) {
  Loaded l("gcc_gnu.so");
  // Every read of the source fails, which shows in both the read error and the failed-read line.
  l.stream.failReads = true;
  EXPECT_FALSE(l.Read());
  EXPECT_TRUE(l.log.Has("seek_read error"));
  EXPECT_TRUE(l.log.Has("ELF.Read failed for module"));
}

}  // namespace
}  // namespace engine
}  // namespace zemsdk
