// The in-process ELF linker: one `ElfImage` per engine module. After its
// embedded ELF file reader has placed the segments, it reads the dynamic
// section, resolves symbols against the image and the libraries its DT_NEEDED
// entries name (through the dependency resolver), applies REL, JMPREL and
// packed "APS2" relocations, restores protections and GNU RELRO, runs the
// pre-initialisation array and constructors, answers symbol look-ups, and on
// destruction runs destructors, releases dependencies and frees the memory.
// Every address, offset, index and size taken from the module is checked
// against the loaded segments before use. Made from and freed through the
// allocator it is given; one image is used under the module loader's lock.
// Module code (constructors, indirect functions) runs only in a 32-bit ARM
// process; elsewhere such calls are refused with a log line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zemsdk/engine/engine_objects.h"
#include "zemsdk/engine/loader/elf_reader.h"
#include "zemsdk/engine/runtime/runtime_services.h"

namespace zemsdk {
namespace engine {

// A library loader whose first three operations match the runtime's
// `SystemModuleLoader` (which is what the module loader passes).
struct DependencyResolver;
struct DependencyResolverTable {
  ZemResult (*loadModule)(DependencyResolver* self, const char* name, void** handle);
  void* (*getSymbol)(DependencyResolver* self, void* handle, const char* name);
  ZemResult (*unloadModule)(DependencyResolver* self, void* handle);
};
struct DependencyResolver {
  const DependencyResolverTable* table;
};

struct ElfImageConfig {
  ZemAllocator* allocator;
  VirtualMemoryService* vm;
  ZemFormatTrace* log;
  DependencyResolver* resolver;
};

// ARM relocation types the linker applies.
constexpr uint32_t kRArmNone = 0, kRArmAbs32 = 2, kRArmRel32 = 3, kRArmTlsDtpmod32 = 17,
                   kRArmCopy = 20, kRArmGlobDat = 21, kRArmJumpSlot = 22, kRArmRelative = 23,
                   kRArmIrelative = 160;

// True where module code can be called (a 32-bit ARM process).
constexpr bool kCanRunModuleCode =
#if defined(__arm__)
    true;
#else
    false;
#endif

class ElfImage {
 public:
  // Null without an allocator or memory.
  static ElfImage* Create(const ElfImageConfig& config);
  // Destructors (when constructors ran), image memory, dependencies, reader
  // buffers, then the object itself.
  static void Destroy(ElfImage* image);

  [[nodiscard]] bool ReadImage(const char* name, ZemStream* source);
  [[nodiscard]] bool Prelink();
  [[nodiscard]] bool Relocate();
  void CallPreinit();
  void CallConstructors();
  void CallDestructors();

  // A defined global or weak symbol of this image, or null.
  const Elf32Symbol* FindSymbol(const char* name) const;
  // Load bias plus the value; an indirect function is called for the address.
  uintptr_t SymbolAddress(const Elf32Symbol* symbol);

  const char* name() const { return name_ != nullptr ? name_ : ""; }
  uintptr_t base() const { return base_; }
  size_t size() const { return size_; }
  uintptr_t loadBias() const { return loadBias_; }
  const ElfFileReader& reader() const { return reader_; }
  size_t dependencyCount() const;

 private:
  struct Dependency {
    Dependency* next;
    void* handle;
    char* name;
  };
  struct Relocation {
    uint32_t offset;
    uint32_t info;
  };

  explicit ElfImage(const ElfImageConfig& config);
  ~ElfImage();

  bool SetName(const char* name);
  bool AddDependency(const char* library);
  bool ParseDynamic(const Elf32Dynamic* dynamic, size_t count);
  bool CheckTables();
  // True when [address, address + size) lies in a loadable segment (that is
  // writable for `write`: PF_W, or any while text relocations are applied).
  bool Readable(uintptr_t address, uint64_t size) const;
  bool Writable(uintptr_t address, uint64_t size) const;
  bool Executable(uintptr_t address) const;
  bool InSegment(uintptr_t address, uint64_t size, uint32_t needFlags, bool anyLoad) const;
  const char* SymbolName(const Elf32Symbol* symbol) const;
  const Elf32Symbol* SymbolAt(uint32_t index) const;
  const Elf32Symbol* FindGnu(const char* name, uint32_t hash) const;
  const Elf32Symbol* FindSysv(const char* name, uint32_t hash) const;
  bool ResolveSymbol(uint32_t index, uint32_t type, const void* where, uintptr_t* out);
  bool ApplyRelocation(uint32_t offset, uint32_t info);
  bool ApplyTable(uintptr_t table, uint32_t count);
  bool ApplyPacked();
  bool ProtectPages(const Elf32ProgramHeader& ph, uint32_t protection);
  bool ProtectSegments(bool writable);
  bool ProtectRelro();
  bool CallCode(uintptr_t function, uintptr_t* result, bool wantResult);
  void CallArray(uintptr_t array, uint32_t count, bool reverse);
  void CallFunction(uintptr_t function);
  void ReleaseDependencies();

  ZemAllocator* allocator_;
  VirtualMemoryService* vm_;
  ZemFormatTrace* log_;
  DependencyResolver* resolver_;
  ElfFileReader reader_;
  bool constructorsCalled_ = false;
  char* name_ = nullptr;
  uintptr_t base_ = 0;
  size_t size_ = 0;
  uintptr_t loadBias_ = 0;
  const Elf32ProgramHeader* phdrs_ = nullptr;
  uint32_t phnum_ = 0;
  uintptr_t dynamic_ = 0;
  uintptr_t strtab_ = 0;
  uint32_t strsz_ = 0;
  uintptr_t symtab_ = 0;
  uint32_t sysvBuckets_ = 0, sysvChains_ = 0;
  uintptr_t sysvBucket_ = 0, sysvChain_ = 0;
  uint32_t gnuBuckets_ = 0, gnuSymOffset_ = 0, gnuMaskWords_ = 0, gnuShift_ = 0, gnuMask_ = 0;
  uintptr_t gnuBloom_ = 0, gnuBucket_ = 0, gnuChain_ = 0;
  bool gnuHash_ = false;
  uintptr_t rel_ = 0;
  uint32_t relCount_ = 0;
  uintptr_t plt_ = 0;
  uint32_t pltCount_ = 0;
  uintptr_t packed_ = 0;
  uint32_t packedSize_ = 0;
  uintptr_t preinit_ = 0, init_ = 0, fini_ = 0;
  uint32_t preinitCount_ = 0, initCount_ = 0, finiCount_ = 0;
  uintptr_t initFunction_ = 0, finiFunction_ = 0;
  bool textRel_ = false;
  bool relocating_ = false;  // text relocations: every segment writable
  uint32_t soname_ = 0;
  bool hasSoname_ = false;
  Dependency* dependencies_ = nullptr;
};

}  // namespace engine
}  // namespace zemsdk
