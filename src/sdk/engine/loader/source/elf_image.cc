// The in-process ELF linker.
#include "zemsdk/engine/loader/elf_image.h"

#include <cstring>
#include <new>

#include "loader_log.h"
#include "loader_util.h"

namespace zemsdk {
namespace engine {
namespace {

// Standard ELF dynamic-section tags. ParseDynamic casts each entry's tag to uint32_t and compares
// it with these and with the unsigned constants below.
constexpr int32_t kDtNull = 0, kDtNeeded = 1, kDtPltRelSz = 2, kDtPltGot = 3, kDtHash = 4,
                  kDtStrtab = 5, kDtSymtab = 6, kDtRela = 7, kDtRelaSz = 8, kDtRelaEnt = 9,
                  kDtStrSz = 10, kDtSymEnt = 11, kDtInit = 12, kDtFini = 13, kDtSoname = 14,
                  kDtSymbolic = 16, kDtRel = 17, kDtRelSz = 18, kDtRelEnt = 19, kDtPltRel = 20,
                  kDtTextRel = 22, kDtJmpRel = 23, kDtBindNow = 24, kDtInitArray = 25,
                  kDtFiniArray = 26, kDtInitArraySz = 27, kDtFiniArraySz = 28, kDtRunPath = 29,
                  kDtFlags = 30, kDtPreinitArray = 32, kDtPreinitArraySz = 33;
// OS-specific dynamic tags for Android packed relocations, the GNU hash table and symbol
// versioning, kept unsigned to match the cast in ParseDynamic's switch.
constexpr uint32_t kDtAndroidRel = 0x6000000F, kDtAndroidRelSz = 0x60000010,
                   kDtAndroidRela = 0x60000011, kDtAndroidRelaSz = 0x60000012,
                   kDtGnuHash = 0x6FFFFEF5, kDtVerSym = 0x6FFFFFF0, kDtRelCount = 0x6FFFFFFA,
                   kDtVerDef = 0x6FFFFFFC, kDtVerDefNum = 0x6FFFFFFD, kDtVerNeed = 0x6FFFFFFE,
                   kDtVerNeedNum = 0x6FFFFFFF;
// DT_FLAGS bits. Only kDfTextRel changes behaviour; kDfSymbolic is referenced only so that it
// counts as used.
constexpr uint32_t kDfSymbolic = 2, kDfTextRel = 4;
// A symbol's binding is the high nibble of its info byte and its type the low nibble. kTypeIfunc
// marks a symbol whose value is a resolver function that must be called to get the real address.
constexpr uint8_t kBindGlobal = 1, kBindWeak = 2, kTypeIfunc = 10;

// Turns an image address into a pointer for memcpy, the VM interface and %p logging.
void* Ptr(uintptr_t address) { return reinterpret_cast<void*>(address); }

// Reads through memcpy so the address does not have to be 4-aligned.
uint32_t LoadWord(uintptr_t address) {
  uint32_t v;
  memcpy(&v, Ptr(address), sizeof(v));
  return v;
}
// Write counterpart of LoadWord, also alignment-free.
void StoreWord(uintptr_t address, uint32_t v) { memcpy(Ptr(address), &v, sizeof(v)); }

// The hash used by DT_GNU_HASH tables: start at 5381, then h = h*33 + byte for each byte, taken as
// unsigned. For "a": 5381*33 + 97 = 177670.
uint32_t GnuHash(const char* name) {
  uint32_t h = 5381;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    h = h * 33 + *p;
  }
  return h;
}

// The System V ELF hash used by DT_HASH. It shifts each byte in, folds the top nibble back into
// bits 4..7 and clears it, so the result never exceeds 28 bits. For "a" the result is 0x61.
uint32_t SysvHash(const char* name) {
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    h = (h << 4) + *p;
    const uint32_t g = h & 0xF0000000u;
    h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

// Signed LEB128 numbers of a packed relocation area; bytes past its end read as 0.
class SlebReader {
 public:
  // end_ is one past the last byte of the area; the reader never dereferences it.
  SlebReader(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}
  // Takes 7 bits per byte, low group first, while the byte's top bit is set. Bits beyond 32 are
  // dropped. If bit 6 of the last byte is set, the value is sign-extended. 0x7F gives -1, and 0x80
  // 0x01 gives 128.
  int32_t Next() {
    uint32_t value = 0;
    uint32_t shift = 0;
    uint8_t byte;
    do {
      // A zero byte past the end also clears the continuation bit, so a truncated area ends the
      // loop instead of overrunning.
      byte = p_ < end_ ? *p_++ : 0;
      if (shift < 32) value |= static_cast<uint32_t>(byte & 0x7F) << shift;
      shift += 7;
    } while (byte & 0x80);
    // The shift < 32 guard avoids shifting a 32-bit value by its full width, which C++ leaves
    // undefined.
    if (shift < 32 && (byte & 0x40)) value |= ~uint32_t{0} << shift;
    return static_cast<int32_t>(value);
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace

// Builds the object in memory from the configured allocator with placement new. It returns null
// when the allocator or VM is missing or the allocation fails. Release the object with Destroy,
// never delete.
ElfImage* ElfImage::Create(const ElfImageConfig& config) {
  if (config.allocator == nullptr || config.vm == nullptr) return nullptr;
  void* block = Allocate(config.allocator, sizeof(ElfImage));
  if (block == nullptr) return nullptr;
  return new (block) ElfImage(config);
}

// The allocator is read before the destructor runs, because the object's fields cannot be used
// once its lifetime has ended.
void ElfImage::Destroy(ElfImage* image) {
  if (image == nullptr) return;
  ZemAllocator* allocator = image->allocator_;
  image->~ElfImage();
  Free(allocator, image);
}

// The reader shares the VM and log handles so it can map segments and report errors itself.
ElfImage::ElfImage(const ElfImageConfig& config)
    : allocator_(config.allocator),
      vm_(config.vm),
      log_(config.log),
      resolver_(config.resolver),
      reader_(config.vm, config.log) {}

// Finalizers run while the image is still mapped and its dependencies are still loaded, since fini
// code may call into them. The image is then unmapped, the dependency modules are unloaded, the
// reader's regions are released and finally the name is freed.
ElfImage::~ElfImage() {
  if (constructorsCalled_) CallDestructors();
  reader_.UnloadImage();
  ReleaseDependencies();
  reader_.ReleaseRegions();
  if (name_ != nullptr) Free(allocator_, name_);
}

// Walks the singly linked list, so the cost grows with the number of dependencies.
size_t ElfImage::dependencyCount() const {
  size_t n = 0;
  for (const Dependency* d = dependencies_; d != nullptr; d = d->next) ++n;
  return n;
}

// The old name is always freed first. A null or empty name leaves name_ null and succeeds. False
// means the allocation failed, and name_ is then null.
bool ElfImage::SetName(const char* name) {
  if (name_ != nullptr) Free(allocator_, name_);
  name_ = nullptr;
  if (name == nullptr || *name == '\0') return true;
  const size_t length = strlen(name);
  name_ = static_cast<char*>(Allocate(allocator_, length + 1));
  if (name_ == nullptr) return false;
  memcpy(name_, name, length + 1);
  return true;
}

// First stage of loading: name the image, parse the headers, map the segments, copy the layout the
// reader chose, then load every DT_NEEDED library in file order. Prelink and Relocate depend on
// base_, loadBias_ and the dependency list set here. Dependencies are taken from the reader's copy
// of the dynamic section, not the mapped one.
bool ElfImage::ReadImage(const char* name, ZemStream* source) {
  if (!SetName(name)) {
    LogLine(log_, kZemLogError, "Not enough memory");
    return false;
  }
  if (!reader_.ReadHeaders(source)) {
    LogLine(log_, kZemLogError, "ELF.Read failed for %s", this->name());
    return false;
  }
  if (!reader_.LoadImage(source)) {
    LogLine(log_, kZemLogError, "ELF.Load failed for %s", this->name());
    return false;
  }
  // Until base_ is nonzero, InSegment refuses every range, so all bounds checks fail closed.
  base_ = reader_.loadStart();
  size_ = reader_.loadSize();
  loadBias_ = reader_.loadBias();
  phdrs_ = reader_.loadedProgramHeaders();
  phnum_ = reader_.programHeaderCount();
  const Elf32Dynamic* dyn = reader_.fileDynamic();
  // Stops at DT_NULL or at the end of the array. If it fails midway, dependencies already added
  // stay in the list until ReleaseDependencies runs from the destructor.
  for (size_t i = 0; i < reader_.fileDynamicCount() && dyn[i].tag != kDtNull; ++i) {
    if (dyn[i].tag != kDtNeeded) continue;
    // A null result means the offset does not name a string in the dynamic string table.
    const char* library = reader_.DynamicString(dyn[i].value);
    if (library == nullptr) {
      LogLine(log_, kZemLogError, "invalid DT_NEEDED name offset %u in \"%s\"", dyn[i].value,
              this->name());
      return false;
    }
    if (!AddDependency(library)) return false;
  }
  return true;
}

// Allocates a node, copies the library name and asks the resolver to load the module. Any failure
// frees the partial node and returns false. On success the node is appended at the tail, so the
// list keeps DT_NEEDED order, which is the order ResolveSymbol searches.
bool ElfImage::AddDependency(const char* library) {
  Dependency* d = static_cast<Dependency*>(Allocate(allocator_, sizeof(Dependency)));
  if (d == nullptr) {
    LogLine(log_, kZemLogError, "Not enough memory");
    return false;
  }
  *d = Dependency{nullptr, nullptr, nullptr};
  // The fields are zeroed before logging so the failure path below can test d->name.
  LogLine(log_, kZemLogProgress, "%s found dependency %s", name(), library);
  const size_t length = strlen(library);
  d->name = static_cast<char*>(Allocate(allocator_, length + 1));
  bool ok = d->name != nullptr;
  if (!ok) {
    LogLine(log_, kZemLogError, "Not enough memory");
  } else {
    memcpy(d->name, library, length + 1);
    if (resolver_ == nullptr) {
      LogLine(log_, kZemLogError, "No export library resolver provided");
      ok = false;
    } else if (ZemFailed(resolver_->table->loadModule(resolver_, d->name, &d->handle)) ||
               d->handle == nullptr) {
      LogLine(log_, kZemLogError, "Can't load dependent library: %s", d->name);
      d->handle = nullptr;
      ok = false;
    }
  }
  if (!ok) {
    if (d->name != nullptr) Free(allocator_, d->name);
    Free(allocator_, d);
    return false;
  }
  // Walks to the last next pointer so the new node goes at the end.
  Dependency** tail = &dependencies_;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = d;
  return true;
}

// Unlinks the head before freeing it. The unload result is ignored, because teardown continues
// whatever a module reports.
void ElfImage::ReleaseDependencies() {
  while (dependencies_ != nullptr) {
    Dependency* d = dependencies_;
    dependencies_ = d->next;
    LogLine(log_, kZemLogProgress, "Releasing dependency: %s", d->name);
    if (d->handle != nullptr && resolver_ != nullptr) {
      static_cast<void>(resolver_->table->unloadModule(resolver_, d->handle));
    }
    Free(allocator_, d->name);
    Free(allocator_, d);
  }
}

// ---- bounds ---------------------------------------------------------------------

// The checks use the reader's copy of the program headers: they describe
// what was placed, whatever the copy inside the image says.
bool ElfImage::InSegment(uintptr_t address, uint64_t size, uint32_t needFlags, bool anyLoad) const {
  // Accepts [address, address+size) only if it lies inside the reservation and inside the memory
  // range of a single PT_LOAD segment. The segment must carry all of needFlags unless anyLoad is
  // set. All arithmetic is 64-bit, so address+size cannot wrap. With base 0x10000 and size 0x3000,
  // the range at 0x12FFC passes for size 4 but fails for size 8.
  if (base_ == 0) return false;
  const uint64_t a = address;
  const uint64_t imageEnd = uint64_t{base_} + size_;
  // These three tests keep imageEnd - a from going negative and reject sizes that would run past
  // the image.
  if (a < base_ || a > imageEnd || size > imageEnd - a) return false;
  const Elf32ProgramHeader* ph = reader_.programHeaders();
  for (uint32_t i = 0; i < reader_.programHeaderCount(); ++i) {
    if (ph[i].type != kPtLoad) continue;
    if (!anyLoad && (ph[i].flags & needFlags) != needFlags) continue;
    const uint64_t start = uint64_t{static_cast<uintptr_t>(loadBias_ + ph[i].vaddr)};
    // A range that straddles two adjacent segments is refused, because it must fit within one.
    if (a >= start && a + size <= start + ph[i].memsz) return true;
  }
  return false;
}

// Reading requires PF_R on the segment.
bool ElfImage::Readable(uintptr_t address, uint64_t size) const {
  return InSegment(address, size, kPfRead, false);
}
// While relocating_ is set, any loaded segment counts as writable, because text relocations have
// temporarily opened the code pages. Otherwise PF_W is required.
bool ElfImage::Writable(uintptr_t address, uint64_t size) const {
  return InSegment(address, size, kPfWrite, relocating_);
}
bool ElfImage::Executable(uintptr_t address) const {
  // The low bit is cleared because it marks Thumb code. At least one 2-byte instruction must fit
  // in a PF_X segment.
  return InSegment(address & ~uintptr_t{1}, 2, kPfExecute, false);
}

// The first test rejects indexes whose byte offset exceeds the image size before it can wrap the
// address. The address must be 4-aligned because the returned pointer is dereferenced directly.
const Elf32Symbol* ElfImage::SymbolAt(uint32_t index) const {
  const uintptr_t address = symtab_ + uintptr_t{index} * sizeof(Elf32Symbol);
  if (uint64_t{index} * sizeof(Elf32Symbol) > size_ || address % 4 != 0 ||
      !Readable(address, sizeof(Elf32Symbol))) {
    return nullptr;
  }
  return reinterpret_cast<const Elf32Symbol*>(address);
}

// The symbol is copied with memcpy so the pointer need not be aligned. The name offset must fall
// inside DT_STRSZ, and a terminator must appear before the table ends. With strsz_ 10 and name 8,
// only 2 bytes are scanned.
const char* ElfImage::SymbolName(const Elf32Symbol* symbol) const {
  Elf32Symbol s;
  memcpy(&s, symbol, sizeof(s));
  if (s.name >= strsz_) return nullptr;
  const char* text = reinterpret_cast<const char*>(strtab_ + s.name);
  return memchr(text, 0, strsz_ - s.name) != nullptr ? text : nullptr;
}

// ---- dynamic section ----------------------------------------------------------

bool ElfImage::Prelink() {
  const Elf32ProgramHeader* ph = reader_.programHeaders();
  const Elf32ProgramHeader* dynamicHeader = nullptr;
  for (uint32_t i = 0; i < reader_.programHeaderCount(); ++i) {
    if (ph[i].type == kPtDynamic) {
      dynamicHeader = &ph[i];
      break;
    }
  }
  LogLine(log_, kZemLogProgress, "[ Linking '%s' ]", name());
  if (dynamicHeader == nullptr) {
    LogLine(log_, kZemLogError, "missing PT_DYNAMIC in \"%s\"", name());
    return false;
  }
  dynamic_ = loadBias_ + dynamicHeader->vaddr;
  // A trailing partial entry is dropped by the integer division.
  const size_t count = dynamicHeader->memsz / sizeof(Elf32Dynamic);
  if (!Readable(dynamic_, uint64_t{count} * sizeof(Elf32Dynamic))) {
    LogLine(log_, kZemLogError, "PT_DYNAMIC out of the image in \"%s\"", name());
    return false;
  }
  if (!ParseDynamic(reinterpret_cast<const Elf32Dynamic*>(dynamic_), count)) return false;
  if (sysvBuckets_ == 0 && gnuBuckets_ == 0) {
    LogLine(log_, kZemLogError,
            "empty/missing DT_HASH/DT_GNU_HASH in \"%s\" (new hash type from the future?)", name());
    return false;
  }
  if (strtab_ == 0) {
    LogLine(log_, kZemLogError, "empty/missing DT_STRTAB in \"%s\"", name());
    return false;
  }
  if (symtab_ == 0) {
    LogLine(log_, kZemLogError, "empty/missing DT_SYMTAB in \"%s\"", name());
    return false;
  }
  if (!CheckTables()) return false;
  // A soname without a terminator inside the table is ignored rather than treated as an error.
  if (name_ == nullptr && hasSoname_ && soname_ < strsz_) {
    const char* text = reinterpret_cast<const char*>(strtab_ + soname_);
    if (memchr(text, 0, strsz_ - soname_) != nullptr && !SetName(text)) {
      LogLine(log_, kZemLogError, "Not enough memory");
      return false;
    }
  }
  return true;
}

// Reads entries by memcpy until DT_NULL. A later duplicate overwrites an earlier value, except
// DT_SONAME, where the first one wins. The biased address is computed for every entry, but only
// address-valued tags store it. Unsupported RELA forms, bad entry sizes and a missing DT_NULL make
// it fail.
bool ElfImage::ParseDynamic(const Elf32Dynamic* dynamic, size_t count) {
  size_t i = 0;
  for (; i < count; ++i) {
    Elf32Dynamic d;
    memcpy(&d, &dynamic[i], sizeof(d));
    if (d.tag == kDtNull) break;
    const uintptr_t address = loadBias_ + d.value;
    switch (static_cast<uint32_t>(d.tag)) {
      // These tags are accepted and ignored here; DT_NEEDED was already handled in ReadImage.
      case kDtNeeded:
      case kDtPltGot:
      case kDtBindNow:
      case kDtRunPath:
      case kDtVerSym:
      case kDtRelCount:
      case kDtVerDef:
      case kDtVerDefNum:
      case kDtVerNeed:
      case kDtVerNeedNum:
      case kDtSymbolic:
      case kDtRelaEnt:
        break;
      case kDtSoname:
        if (!hasSoname_) soname_ = d.value;
        hasSoname_ = true;
        break;
      case kDtPltRelSz:
        // PLT entries are 8-byte REL records, since DT_PLTREL must say DT_REL. A size of 0x28
        // gives 5 entries, and any remainder is dropped.
        pltCount_ = d.value / 8;
        break;
      case kDtHash:
        if (!Readable(address, 8)) {
          LogLine(log_, kZemLogError, "DT_HASH out of the image in \"%s\"", name());
          return false;
        }
        // The DT_HASH header holds the bucket count and the chain count. The bucket words follow
        // it, and the chain words follow the buckets.
        sysvBuckets_ = LoadWord(address);
        sysvChains_ = LoadWord(address + 4);
        sysvBucket_ = address + 8;
        sysvChain_ = sysvBucket_ + uintptr_t{sysvBuckets_} * 4;
        break;
      case kDtStrtab:
        strtab_ = address;
        break;
      case kDtSymtab:
        symtab_ = address;
        break;
      case kDtRela:
        LogLine(log_, kZemLogError, "unsupported DT_RELA in \"%s\"", name());
        return false;
      case kDtRelaSz:
        LogLine(log_, kZemLogError, "unsupported DT_RELASZ in \"%s\"", name());
        return false;
      case kDtStrSz:
        strsz_ = d.value;
        break;
      case kDtSymEnt:
        if (d.value != sizeof(Elf32Symbol)) {
          LogLine(log_, kZemLogError, "invalid DT_SYMENT: %u in \"%s\"", d.value, name());
          return false;
        }
        break;
      case kDtInit:
        initFunction_ = address;
        LogLine(log_, kZemLogProgress, "%s constructors (DT_INIT) found at %p", name(),
                Ptr(address));
        break;
      case kDtFini:
        finiFunction_ = address;
        LogLine(log_, kZemLogProgress, "%s destructors (DT_FINI) found at %p", name(),
                Ptr(address));
        break;
      case kDtRel:
        rel_ = address;
        break;
      case kDtRelSz:
        relCount_ = d.value / 8;
        break;
      case kDtRelEnt:
        if (d.value != 8) {
          LogLine(log_, kZemLogError, "invalid DT_RELENT: %u", d.value);
          return false;
        }
        break;
      case kDtPltRel:
        if (d.value != static_cast<uint32_t>(kDtRel)) {
          LogLine(log_, kZemLogError, "unsupported DT_PLTREL in \"%s\"; expected DT_REL", name());
          return false;
        }
        break;
      case kDtTextRel:
        textRel_ = true;
        break;
      case kDtJmpRel:
        plt_ = address;
        break;
      case kDtInitArray:
        init_ = address;
        LogLine(log_, kZemLogProgress, "%s constructors (DT_INIT_ARRAY) found at %p", name(),
                Ptr(address));
        break;
      case kDtFiniArray:
        fini_ = address;
        LogLine(log_, kZemLogProgress, "%s destructors (DT_FINI_ARRAY) found at %p", name(),
                Ptr(address));
        break;
      case kDtInitArraySz:
        // The init, fini and preinit arrays hold 4-byte function addresses, so these counts are
        // byte sizes divided by 4.
        initCount_ = d.value / 4;
        break;
      case kDtFiniArraySz:
        finiCount_ = d.value / 4;
        break;
      case kDtPreinitArraySz:
        preinitCount_ = d.value / 4;
        break;
      case kDtFlags:
        if (d.value & kDfTextRel) textRel_ = true;
        static_cast<void>(kDfSymbolic);
        break;
      case kDtPreinitArray:
        preinit_ = address;
        LogLine(log_, kZemLogProgress, "%s constructors (DT_PREINIT_ARRAY) found at %p", name(),
                Ptr(address));
        break;
      case kDtAndroidRel:
        packed_ = address;
        break;
      case kDtAndroidRelSz:
        packedSize_ = d.value;
        break;
      case kDtAndroidRela:
        LogLine(log_, kZemLogError, "unsupported DT_ANDROID_RELA in \"%s\"", name());
        return false;
      case kDtAndroidRelaSz:
        LogLine(log_, kZemLogError, "unsupported DT_ANDROID_RELASZ in \"%s\"", name());
        return false;
      case kDtGnuHash:
        if (!Readable(address, 16)) {
          LogLine(log_, kZemLogError, "DT_GNU_HASH out of the image in \"%s\"", name());
          return false;
        }
        // The header holds the bucket count, the first hashed symbol index, the bloom word count
        // and the bloom shift. gnuChain_ is pulled back by symoffset*4 so that the chain word of
        // symbol n sits at gnuChain_ + n*4. With 3 buckets, symoffset 5 and 2 mask words at A, the
        // buckets start at A+24 and symbol 5's chain word is at A+36.
        gnuBuckets_ = LoadWord(address);
        gnuSymOffset_ = LoadWord(address + 4);
        gnuMaskWords_ = LoadWord(address + 8);
        gnuShift_ = LoadWord(address + 12);
        gnuBloom_ = address + 16;
        gnuBucket_ = gnuBloom_ + uintptr_t{gnuMaskWords_} * 4;
        gnuChain_ = gnuBucket_ + uintptr_t{gnuBuckets_} * 4 - uintptr_t{gnuSymOffset_} * 4;
        // A power of two lets (hash/32) & gnuMask_ pick a bloom word.
        if (gnuMaskWords_ == 0 || (gnuMaskWords_ & (gnuMaskWords_ - 1)) != 0) {
          LogLine(log_, kZemLogError,
                  "invalid maskwords for gnu_hash = 0x%x, in \"%s\" expecting power to two",
                  gnuMaskWords_, name());
          return false;
        }
        gnuMask_ = gnuMaskWords_ - 1;
        gnuHash_ = true;
        break;
      default:
        // Unknown tags are logged at error level but do not stop loading.
        LogLine(log_, kZemLogError, "%s: unused DT entry: type %p arg %p", name(),
                Ptr(static_cast<uint32_t>(d.tag)), Ptr(d.value));
        break;
    }
  }
  // Reaching the array's end means no DT_NULL terminator was found.
  if (i == count) {
    LogLine(log_, kZemLogError, "missing DT_NULL in \"%s\"", name());
    return false;
  }
  return true;
}

// Every table the dynamic section names must lie in the loaded segments.
bool ElfImage::CheckTables() {
  struct Table {
    const char* what;
    uintptr_t address;
    uint64_t size;
    bool present;
  };
  const Table tables[] = {
      {"DT_STRTAB", strtab_, strsz_, true},
      {"DT_HASH buckets", sysvBucket_, uint64_t{sysvBuckets_} * 4, sysvBucket_ != 0},
      {"DT_HASH chains", sysvChain_, uint64_t{sysvChains_} * 4, sysvBucket_ != 0},
      {"DT_GNU_HASH bloom filter", gnuBloom_, uint64_t{gnuMaskWords_} * 4, gnuHash_},
      {"DT_GNU_HASH buckets", gnuBucket_, uint64_t{gnuBuckets_} * 4, gnuHash_},
      {"DT_REL", rel_, uint64_t{relCount_} * 8, rel_ != 0},
      {"DT_JMPREL", plt_, uint64_t{pltCount_} * 8, plt_ != 0},
      {"DT_ANDROID_REL", packed_, packedSize_, packed_ != 0},
      {"DT_PREINIT_ARRAY", preinit_, uint64_t{preinitCount_} * 4, preinit_ != 0},
      {"DT_INIT_ARRAY", init_, uint64_t{initCount_} * 4, init_ != 0},
      {"DT_FINI_ARRAY", fini_, uint64_t{finiCount_} * 4, fini_ != 0},
  };
  for (const Table& t : tables) {
    if (t.present && !Readable(t.address, t.size)) {
      LogLine(log_, kZemLogError, "%s out of the image in \"%s\"", t.what, name());
      return false;
    }
  }
  // Clearing the flag sends lookups to FindSysv. It also keeps FindGnu from computing hash % 0.
  if (gnuHash_ && gnuBuckets_ == 0) gnuHash_ = false;  // nothing to look up through it
  return true;
}

// ---- symbols ---------------------------------------------------------------------

const Elf32Symbol* ElfImage::FindSymbol(const char* name) const {
  // The GNU table is preferred whenever it is usable; otherwise the DT_HASH table is searched.
  if (name == nullptr || symtab_ == 0) return nullptr;
  return gnuHash_ ? FindGnu(name, GnuHash(name)) : FindSysv(name, SysvHash(name));
}

namespace {
// Only global or weak symbols that are defined (section index nonzero) match. Local and undefined
// entries fail the test, so ResolveSymbol moves on to the dependencies.
bool Matches(const Elf32Symbol* s, const char* wanted, const char* name) {
  if (name == nullptr || strcmp(name, wanted) != 0) return false;
  const uint8_t binding = s->info >> 4;
  return (binding == kBindGlobal || binding == kBindWeak) && s->shndx != 0;
}
}  // namespace

// Two bits of the bloom word must both be set before the buckets are searched. For hash 100 and
// shift 6, these are bit 4 and bit (100>>6)%32 = 1 of word 3 & gnuMask_. The chain compares the
// hash with its lowest bit ignored, and a chain value with its low bit set ends the chain.
const Elf32Symbol* ElfImage::FindGnu(const char* name, uint32_t hash) const {
  const uint32_t word = LoadWord(gnuBloom_ + uintptr_t{(hash / 32) & gnuMask_} * 4);
  const uint32_t bits = (1u << (hash % 32)) | (1u << ((hash >> (gnuShift_ % 32)) % 32));
  if ((word & bits) != bits) return nullptr;
  uint32_t n = LoadWord(gnuBucket_ + uintptr_t{hash % gnuBuckets_} * 4);
  // Zero means an empty bucket. Indexes below symoffset are not covered by the hash table.
  if (n == 0 || n < gnuSymOffset_) return nullptr;
  for (;; ++n) {
    const uintptr_t chainEntry = gnuChain_ + uintptr_t{n} * 4;
    const Elf32Symbol* s = SymbolAt(n);
    // The n == 0 test stops the scan if the index wraps around.
    if (n == 0 || s == nullptr || !Readable(chainEntry, 4)) return nullptr;
    const uint32_t chain = LoadWord(chainEntry);
    if (((chain ^ hash) >> 1) == 0 && Matches(s, name, SymbolName(s))) return s;
    if (chain & 1) return nullptr;
  }
}

// Follows the bucket's chain until the index is 0. Indexes at or past the chain count are out of
// the table.
const Elf32Symbol* ElfImage::FindSysv(const char* name, uint32_t hash) const {
  if (sysvBuckets_ == 0) return nullptr;
  uint32_t n = LoadWord(sysvBucket_ + uintptr_t{hash % sysvBuckets_} * 4);
  // A chain visits each entry once; more steps mean a loop.
  for (uint32_t steps = 0; n != 0 && steps <= sysvChains_; ++steps) {
    if (n >= sysvChains_) return nullptr;
    const Elf32Symbol* s = SymbolAt(n);
    if (s == nullptr) return nullptr;
    if (Matches(s, name, SymbolName(s))) return s;
    n = LoadWord(sysvChain_ + uintptr_t{n} * 4);
  }
  return nullptr;
}

// Returns the biased value. For an IFUNC symbol it instead runs the resolver and returns its
// result, or 0 if the call is refused.
uintptr_t ElfImage::SymbolAddress(const Elf32Symbol* symbol) {
  if (symbol == nullptr) return 0;
  const uintptr_t address = loadBias_ + symbol->value;
  if ((symbol->info & 0xF) != kTypeIfunc) return address;
  uintptr_t result = 0;
  return CallCode(address, &result, true) ? result : 0;
}

// ---- running module code ----------------------------------------------------------

bool ElfImage::CallCode(uintptr_t function, uintptr_t* result, bool wantResult) {
  if (!kCanRunModuleCode) {
    LogLine(log_, kZemLogError, "\"%s\": module code cannot run on this host", name());
    return false;
  }
  if (!Executable(function)) {
    LogLine(log_, kZemLogError, "\"%s\": function %p is outside the module's code", name(),
            Ptr(function));
    return false;
  }
  // With text relocations applied, code pages are writable but not
  // executable until protections come back.
  const bool switchBack = relocating_;
  // If this switch fails, the function is never called.
  if (switchBack && !ProtectSegments(false)) return false;
  if (wantResult) {
    *result = reinterpret_cast<uintptr_t (*)()>(function)();
  } else {
    reinterpret_cast<void (*)(uintptr_t, uintptr_t, uintptr_t)>(function)(0, 0, 0);
  }
  if (switchBack && !ProtectSegments(true)) return false;
  return true;
}

void ElfImage::CallFunction(uintptr_t function) {
  // Entries of 0 or of all ones are skipped and never called.
  if (function == 0 || static_cast<uint32_t>(function) == 0xFFFFFFFFu) return;
  uintptr_t unused = 0;
  static_cast<void>(CallCode(function, &unused, false));
}

// In reverse mode a count of 3 visits indexes 2, 1 and 0.
void ElfImage::CallArray(uintptr_t array, uint32_t count, bool reverse) {
  if (array == 0) return;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t i = reverse ? count - 1 - k : k;
    CallFunction(static_cast<uintptr_t>(LoadWord(array + uintptr_t{i} * 4)));
  }
}

void ElfImage::CallPreinit() { CallArray(preinit_, preinitCount_, false); }

// The flag ensures constructors run at most once and tells the destructor to run finalizers.
// DT_INIT runs before DT_INIT_ARRAY.
void ElfImage::CallConstructors() {
  if (constructorsCalled_) return;
  constructorsCalled_ = true;
  LogLine(log_, kZemLogProgress, "\"%s\": calling constructors", name());
  CallFunction(initFunction_);
  CallArray(init_, initCount_, false);
  LogLine(log_, kZemLogProgress, "\"%s\": done constructors", name());
}

// Teardown mirrors construction: DT_FINI_ARRAY runs backwards, then DT_FINI. Clearing the flag
// keeps ~ElfImage from running them a second time.
void ElfImage::CallDestructors() {
  LogLine(log_, kZemLogProgress, "\"%s\": calling destructors", name());
  CallArray(fini_, finiCount_, true);
  CallFunction(finiFunction_);
  LogLine(log_, kZemLogProgress, "\"%s\": done destructors", name());
  constructorsCalled_ = false;
}

// ---- relocation ----------------------------------------------------------------------

bool ElfImage::ResolveSymbol(uint32_t index, uint32_t type, const void* where, uintptr_t* out) {
  const Elf32Symbol* symbol = SymbolAt(index);
  const char* symbolName = symbol != nullptr ? SymbolName(symbol) : nullptr;
  if (symbolName == nullptr) {
    LogLine(log_, kZemLogError, "invalid symbol index %u referenced by \"%s\"", index, name());
    return false;
  }
  if (const Elf32Symbol* own = FindSymbol(symbolName)) {
    if ((own->info & 0xF) == kTypeIfunc) {
      uintptr_t result = 0;
      if (!CallCode(loadBias_ + own->value, &result, true)) return false;
      *out = result;
    } else {
      *out = loadBias_ + own->value;
    }
    return true;
  }
  for (Dependency* d = dependencies_; d != nullptr; d = d->next) {
    if (void* address = resolver_->table->getSymbol(resolver_, d->handle, symbolName)) {
      *out = reinterpret_cast<uintptr_t>(address);
      return true;
    }
  }
  // symbol is non-null here, because a null symbol already returned above through the null name.
  if ((symbol->info >> 4) == kBindWeak) {
    switch (type) {
      case kRArmAbs32:
      case kRArmGlobDat:
      case kRArmJumpSlot:
      case kRArmRelative:
      case kRArmIrelative:
        *out = 0;
        return true;
      default:
        LogLine(log_, kZemLogError, "unknown weak reloc type %d @ %p (%u)", static_cast<int>(type),
                where, index);
        return false;
    }
  }
  LogLine(log_, kZemLogError, "cannot locate symbol \"%s\" referenced by \"%s\"...", symbolName,
          name());
  return false;
}

// The low 8 bits of info are the type and the upper 24 bits the symbol index, so info 0x302 gives
// type 2 and index 3. Each place must be writable before any symbol is resolved.
bool ElfImage::ApplyRelocation(uint32_t offset, uint32_t info) {
  const uint32_t type = info & 0xFF;
  const uint32_t symbolIndex = info >> 8;
  if (type == kRArmNone) return true;
  const uintptr_t p = loadBias_ + offset;
  if (!Writable(p, 4)) {
    LogLine(log_, kZemLogError, "relocation offset 0x%x out of the image in \"%s\"", offset,
            name());
    return false;
  }
  uintptr_t s = 0;
  // Index 0 means no symbol, and s stays 0.
  if (symbolIndex != 0 && !ResolveSymbol(symbolIndex, type, Ptr(p), &s)) return false;
  const uint32_t word = LoadWord(p);
  switch (type) {
    case kRArmAbs32:
      // The addend is the word already stored in place. Word 8 with s 0x20000 becomes 0x20008.
      StoreWord(p, static_cast<uint32_t>(word + s));
      return true;
    case kRArmRel32:
      // The ABI's S - P with P the place's absolute address.
      StoreWord(p, static_cast<uint32_t>(word + s - p));
      return true;
    case kRArmTlsDtpmod32:
      // Only the symbol-less form is accepted, and it writes module id 0.
      if (s != 0) {
        LogLine(log_, kZemLogError, "%s R_ARM_DTPMOD32 sym_addr", name());
        return false;
      }
      StoreWord(p, 0);
      return true;
    case kRArmCopy:
      LogLine(log_, kZemLogError, "%s R_ARM_COPY relocations are not supported", name());
      return false;
    case kRArmGlobDat:
    case kRArmJumpSlot:
      StoreWord(p, static_cast<uint32_t>(s));
      return true;
    case kRArmRelative:
      // Load bias plus the stored word: bias 0x40000 and word 0x1234 give 0x41234.
      StoreWord(p, static_cast<uint32_t>(loadBias_ + word));
      return true;
    case kRArmIrelative: {
      uintptr_t result = 0;
      // The stored word is the resolver's unbiased address, and the resolver's result replaces it.
      if (!CallCode(loadBias_ + word, &result, true)) return false;
      StoreWord(p, static_cast<uint32_t>(result));
      return true;
    }
    default:
      LogLine(log_, kZemLogError, "unknown reloc type %d @ %p (%u)", static_cast<int>(type), Ptr(p),
              symbolIndex);
      return false;
  }
}

// Entries are copied with memcpy because the table may be unaligned; CheckTables already bounded
// the table. The loop stops at the first failure and leaves earlier patches in place.
bool ElfImage::ApplyTable(uintptr_t table, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    Relocation r;
    memcpy(&r, Ptr(table + uintptr_t{i} * sizeof(Relocation)), sizeof(r));
    if (!ApplyRelocation(r.offset, r.info)) return false;
  }
  return true;
}

// The area holds a magic string, then SLEB numbers: the count and starting offset, then groups of
// size, flags, an optional shared offset delta and an optional shared info. Offsets keep
// accumulating across groups. Flag 2 shares the delta and flag 1 the info. Starting at 0x1000, a
// group of 3 with flag 2 and delta 4 patches 0x1004, 0x1008 and 0x100C.
bool ElfImage::ApplyPacked() {
  const uint8_t* area = reinterpret_cast<const uint8_t*>(packed_);
  if (packedSize_ < 4 || memcmp(area, "APS2", 4) != 0) {
    LogLine(log_, kZemLogError, "bad android relocation header.");
    return false;
  }
  LogLine(log_, kZemLogProgress, "[ android relocating %s ]", name());
  SlebReader in(area + 4, area + packedSize_);
  const int32_t count = in.Next();
  uint32_t offset = static_cast<uint32_t>(in.Next());
  // Each relocation patches a word of the image: a larger count is damage.
  if (count < 0 || static_cast<uint64_t>(count) > size_ / 4) {
    LogLine(log_, kZemLogError, "bad android relocation count %d in \"%s\"", count, name());
    return false;
  }
  int32_t done = 0;
  while (done < count) {
    const int32_t groupSize = in.Next();
    // A group must be non-empty and fit within the remaining count, so done never exceeds count.
    if (groupSize <= 0 || groupSize > count - done) {
      LogLine(log_, kZemLogError, "bad android relocation group size %d in \"%s\"", groupSize,
              name());
      return false;
    }
    const uint32_t flags = static_cast<uint32_t>(in.Next());
    const bool byOffset = flags & 2, byInfo = flags & 1;
    if ((flags & 4) && (flags & 8)) {
      LogLine(log_, kZemLogError, "android relocations with addends in \"%s\"", name());
      return false;
    }
    const uint32_t groupDelta = byOffset ? static_cast<uint32_t>(in.Next()) : 0;
    const uint32_t groupInfo = byInfo ? static_cast<uint32_t>(in.Next()) : 0;
    for (int32_t j = 0; j < groupSize; ++j) {
      offset += byOffset ? groupDelta : static_cast<uint32_t>(in.Next());
      const uint32_t info = byInfo ? groupInfo : static_cast<uint32_t>(in.Next());
      if (!ApplyRelocation(offset, info)) return false;
    }
    done += groupSize;
  }
  return true;
}

// The pages of a segment's range get `protection`; a range outside the
// reservation is refused.
bool ElfImage::ProtectPages(const Elf32ProgramHeader& ph, uint32_t protection) {
  const uint64_t first = uint64_t{static_cast<uintptr_t>(loadBias_ + ph.vaddr)};
  const uint64_t start = PageDown(first);
  const uint64_t end = PageUp(first + ph.memsz);
  if (start < base_ || end > uint64_t{base_} + size_) return false;
  return end == start ||
         ZemSucceeded(vm_->table->protect(vm_, Ptr(static_cast<uintptr_t>(start)),
                                          static_cast<size_t>(end - start), protection));
}

// Touches only non-writable PT_LOAD segments, which are the ones text relocations need to patch.
// Opening adds write and drops execute; closing restores the header's read and execute bits.
// relocating_ changes only after every segment succeeds.
bool ElfImage::ProtectSegments(bool writable) {
  const Elf32ProgramHeader* ph = reader_.programHeaders();
  for (uint32_t i = 0; i < reader_.programHeaderCount(); ++i) {
    if (ph[i].type != kPtLoad || (ph[i].flags & kPfWrite)) continue;
    uint32_t protection =
        ((ph[i].flags & kPfRead) ? kProtRead : 0) | ((ph[i].flags & kPfExecute) ? kProtExecute : 0);
    if (writable) protection = (protection | kProtWrite) & ~kProtExecute;
    if (!ProtectPages(ph[i], protection)) return false;
  }
  relocating_ = writable;
  return true;
}

// Run after relocation so RELRO data becomes read-only once patched.
bool ElfImage::ProtectRelro() {
  const Elf32ProgramHeader* ph = reader_.programHeaders();
  for (uint32_t i = 0; i < reader_.programHeaderCount(); ++i) {
    if (ph[i].type == kPtGnuRelro && !ProtectPages(ph[i], kProtRead)) return false;
  }
  return true;
}

// Final stage, after Prelink: apply packed, then REL, then PLT relocations, opening the code pages
// first if text relocations exist. On a 64-bit host, base 0xFFFF0000 with size 0x20000 ends past
// 2^32 and is refused.
bool ElfImage::Relocate() {
  if (base_ == 0) return false;
  // The module's words are 32 bits wide: on a 64-bit host only an image
  // placed below 4 GiB gets meaningful addresses.
  if (sizeof(uintptr_t) > 4 && uint64_t{base_} + size_ > (uint64_t{1} << 32)) {
    LogLine(log_, kZemLogError, "\"%s\": image at %p is beyond the 32-bit address space", name(),
            Ptr(base_));
    return false;
  }
  if (textRel_) {
    LogLine(log_, kZemLogProgress,
            "%s has text relocations. This is wasting memory and prevents security hardening. "
            "Please fix.",
            name());
    if (!ProtectSegments(true)) {
      LogLine(log_, kZemLogError, "can't unprotect loadable segments for \"%s\"", name());
      return false;
    }
  }
  bool ok = true;
  if (packed_ != 0) ok = ApplyPacked();
  if (ok && rel_ != 0) {
    LogLine(log_, kZemLogProgress, "[ relocating %s ]", name());
    ok = ApplyTable(rel_, relCount_);
  }
  if (ok && plt_ != 0) {
    LogLine(log_, kZemLogProgress, "[ relocating %s plt ]", name());
    ok = ApplyTable(plt_, pltCount_);
  }
  if (ok) LogLine(log_, kZemLogProgress, "[ finished linking %s ]", name());
  // Protections are restored whether relocation succeeded or not, and before the failure return.
  // RELRO is applied only on success.
  if (textRel_ && relocating_ && !ProtectSegments(false)) {
    LogLine(log_, kZemLogError, "can't protect segments for \"%s\"", name());
    return false;
  }
  if (!ok) return false;
  if (!ProtectRelro()) {
    LogLine(log_, kZemLogError, "can't enable GNU RELRO protection for \"%s\"", name());
    return false;
  }
  return true;
}

}  // namespace engine
}  // namespace zemsdk
