// The ELF file reader: checks a 32-bit little-endian ARM ELF shared object
// read from an engine stream (a plain file or a module container), keeps
// copies of its program headers, section headers, dynamic section and
// dynamic string table, reserves one address range for the image and places
// every loadable segment in it with its protections. It never runs anything.
// Memory comes from the memory-mapping service it is given; error lines go to
// its log object at level 4. One reader per image, used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zemsdk/engine/engine_objects.h"
#include "zemsdk/engine/runtime/runtime_services.h"

namespace zemsdk {
namespace engine {

// ELF32 layouts as stored (little-endian on every target we build for).
struct Elf32Header {
  uint8_t ident[16];
  uint16_t type;
  uint16_t machine;
  uint32_t version;
  uint32_t entry;
  uint32_t phoff;
  uint32_t shoff;
  uint32_t flags;
  uint16_t ehsize;
  uint16_t phentsize;
  uint16_t phnum;
  uint16_t shentsize;
  uint16_t shnum;
  uint16_t shstrndx;
};
struct Elf32ProgramHeader {
  uint32_t type;
  uint32_t offset;
  uint32_t vaddr;
  uint32_t paddr;
  uint32_t filesz;
  uint32_t memsz;
  uint32_t flags;
  uint32_t align;
};
struct Elf32SectionHeader {
  uint32_t name;
  uint32_t type;
  uint32_t flags;
  uint32_t addr;
  uint32_t offset;
  uint32_t size;
  uint32_t link;
  uint32_t info;
  uint32_t addralign;
  uint32_t entsize;
};
struct Elf32Dynamic {
  int32_t tag;
  uint32_t value;
};
struct Elf32Symbol {
  uint32_t name;
  uint32_t value;
  uint32_t size;
  uint8_t info;
  uint8_t other;
  uint16_t shndx;
};
static_assert(sizeof(Elf32Header) == 52, "ELF header layout");
static_assert(sizeof(Elf32ProgramHeader) == 32, "program header layout");
static_assert(sizeof(Elf32SectionHeader) == 40, "section header layout");
static_assert(sizeof(Elf32Dynamic) == 8, "dynamic entry layout");
static_assert(sizeof(Elf32Symbol) == 16, "symbol layout");

constexpr uint32_t kElfPageSize = 4096;
constexpr uint32_t kPtLoad = 1, kPtDynamic = 2, kPtPhdr = 6, kPtGnuRelro = 0x6474E552;
constexpr uint32_t kPfExecute = 1, kPfWrite = 2, kPfRead = 4;
// Reservation protection: no access (the service keeps the low three bits).
constexpr uint32_t kProtReserve = 0x40;

// 0 for an ARM 32-bit little-endian image, kZemNotFound when `bytes` are not
// ELF (or fewer than 52), kZemWrongPlatform for ELF of another kind.
[[nodiscard]] ZemResult ProbeElf(const void* bytes, size_t count);

// A block of the memory-mapping service, read-only once filled.
struct ElfRegion {
  VirtualMemoryService* vm = nullptr;
  void* address = nullptr;
  size_t size = 0;
  void Release();
};

class ElfFileReader {
 public:
  ElfFileReader(VirtualMemoryService* vm, ZemFormatTrace* log);
  ~ElfFileReader();  // frees the four regions; the image stays (UnloadImage)
  ElfFileReader(const ElfFileReader&) = delete;
  ElfFileReader& operator=(const ElfFileReader&) = delete;

  [[nodiscard]] bool ReadHeaders(ZemStream* source);
  // Needs a successful ReadHeaders and no earlier LoadImage. A failure frees
  // the reservation it made.
  [[nodiscard]] bool LoadImage(ZemStream* source);
  void UnloadImage();
  void ReleaseRegions();

  // The string at `offset` of the dynamic string table, null when the offset
  // is not inside it or the string is not terminated inside it.
  const char* DynamicString(uint32_t offset) const;

  const Elf32Header& header() const { return header_; }
  const Elf32ProgramHeader* programHeaders() const {
    return static_cast<const Elf32ProgramHeader*>(phdrs_.address);
  }
  uint32_t programHeaderCount() const { return phnum_; }
  const Elf32SectionHeader* sectionHeaders() const {
    return static_cast<const Elf32SectionHeader*>(shdrs_.address);
  }
  // The dynamic section as read from the file.
  const Elf32Dynamic* fileDynamic() const {
    return static_cast<const Elf32Dynamic*>(dynamic_.address);
  }
  size_t fileDynamicCount() const { return dynamic_.size / sizeof(Elf32Dynamic); }

  bool read() const { return read_; }
  bool loaded() const { return loaded_; }
  uintptr_t loadStart() const { return loadStart_; }
  size_t loadSize() const { return loadSize_; }
  uintptr_t loadBias() const { return loadBias_; }
  const Elf32ProgramHeader* loadedProgramHeaders() const { return loadedPhdrs_; }
  VirtualMemoryService* vm() const { return vm_; }

 private:
  bool FileRange(uint64_t offset, uint64_t size, uint32_t alignment) const;
  [[nodiscard]] ZemResult ReadRegion(ZemStream* source, ElfRegion* region, uint64_t offset,
                                     size_t size);
  bool CheckHeader();
  bool ReadProgramHeaders(ZemStream* source);
  bool ReadSectionHeaders(ZemStream* source);
  bool ReadDynamic(ZemStream* source);
  bool Reserve();
  bool PlaceSegments(ZemStream* source);
  bool PlaceSegment(ZemStream* source, uint32_t index, const Elf32ProgramHeader& ph);
  bool FindLoadedPhdrs();

  VirtualMemoryService* vm_;
  ZemFormatTrace* log_;
  uint64_t fileSize_ = 0;
  bool read_ = false;
  bool loaded_ = false;
  Elf32Header header_{};
  uint32_t phnum_ = 0;
  ElfRegion phdrs_, shdrs_, dynamic_, strtab_;
  uint32_t shnum_ = 0;
  uintptr_t loadStart_ = 0;
  size_t loadSize_ = 0;
  uintptr_t loadBias_ = 0;
  const Elf32ProgramHeader* loadedPhdrs_ = nullptr;
};

}  // namespace engine
}  // namespace zemsdk
