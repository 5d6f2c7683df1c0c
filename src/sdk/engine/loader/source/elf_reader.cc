// ELF header checks and segment placement for the in-process linker.
#include "zemsdk/engine/loader/elf_reader.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "loader_log.h"
#include "loader_util.h"

namespace zemsdk {
namespace engine {
namespace {

// Upper bound on e_phnum accepted by ReadProgramHeaders; it also bounds the size of the program
// header region read into memory.
constexpr uint32_t kMaxProgramHeaders = 2048;
constexpr uint32_t kShtStrtab = 3, kShtDynamic = 6;

// Maps a segment's PF read, write and execute bits onto the memory service's protection bits; a
// segment with none of them gets 0.
uint32_t SegmentProtection(uint32_t flags) {
  return ((flags & kPfRead) ? kProtRead : 0) | ((flags & kPfWrite) ? kProtWrite : 0) |
         ((flags & kPfExecute) ? kProtExecute : 0);
}

// Reads exactly `size` bytes; a short read is the end of the file.
[[nodiscard]] ZemResult ReadExact(ZemStream* source, uint64_t offset, void* buffer, uint32_t size) {
  uint32_t count = 0;
  ZemResult r = source->table->read(source, offset, buffer, size, &count);
  if (ZemFailed(r)) return r;
  return count == size ? kZemOk : kZemEndOfFile;
}

}  // namespace

// Cheap check on a header's bytes. kZemNotFound means not ELF at all (null, too short or wrong
// magic). kZemOk means a 32-bit little-endian ident with machine 40. Any other ELF gets a separate
// failure result that callers can tell apart from kZemNotFound.
ZemResult ProbeElf(const void* bytes, size_t count) {
  if (bytes == nullptr || count < sizeof(Elf32Header)) return kZemNotFound;
  const uint8_t* b = static_cast<const uint8_t*>(bytes);
  if (memcmp(b,
             "\x7f"
             "ELF",
             4) != 0)
    return kZemNotFound;
  Elf32Header h;
  memcpy(&h, b, sizeof(h));
  // ident bytes 4 and 5 are the class and data encoding; 1 and 1 mean 32-bit and little-endian in
  // the ELF standard, the same values CheckHeader demands.
  if (b[4] == 1 && b[5] == 1 && h.machine == 40) return kZemOk;
  return MakeZemResult(0x9ABE0002);
}

// Frees the region through its vm and clears it, so calling it again, or on a region never filled,
// does nothing.
void ElfRegion::Release() {
  if (address != nullptr) static_cast<void>(vm->table->free(vm, address, size));
  address = nullptr;
  size = 0;
}

ElfFileReader::ElfFileReader(VirtualMemoryService* vm, ZemFormatTrace* log) : vm_(vm), log_(log) {
  // All four regions free through the same memory service they are allocated from, so their
  // Release needs nothing from the reader.
  phdrs_.vm = shdrs_.vm = dynamic_.vm = strtab_.vm = vm;
}

ElfFileReader::~ElfFileReader() { ReleaseRegions(); }

void ElfFileReader::ReleaseRegions() {
  phdrs_.Release();
  shdrs_.Release();
  dynamic_.Release();
  strtab_.Release();
}

// Frees the single reservation that holds every segment and resets the load state so LoadImage can
// run again; the headers read by ReadHeaders are kept.
void ElfFileReader::UnloadImage() {
  if (loadStart_ != 0)
    static_cast<void>(vm_->table->free(vm_, reinterpret_cast<void*>(loadStart_), loadSize_));
  loadStart_ = 0;
  loadSize_ = 0;
  loadBias_ = 0;
  loadedPhdrs_ = nullptr;
  loaded_ = false;
}

// Returns a string only when offset lies inside the loaded string table and a terminator follows
// within it, so a caller never reads past the region; otherwise returns nullptr.
const char* ElfFileReader::DynamicString(uint32_t offset) const {
  if (strtab_.address == nullptr || offset >= strtab_.size) return nullptr;
  const char* s = static_cast<const char*>(strtab_.address) + offset;
  return memchr(s, 0, strtab_.size - offset) != nullptr ? s : nullptr;
}

// True when [offset, offset + size) lies inside the file and offset is a multiple of alignment.
// Example: in a 0x1000-byte file, offset 0x34 with size 0x100 ends at 0x134 and passes, while
// offset 0xF80 with size 0x100 ends at 0x1080 and fails.
bool ElfFileReader::FileRange(uint64_t offset, uint64_t size, uint32_t alignment) const {
  uint64_t end = 0;
  // A size over 32 bits, or a sum that AddOffsetChecked refuses, is rejected before the
  // comparison.
  if (size > UINT32_MAX || !AddOffsetChecked(&end, offset, static_cast<uint32_t>(size))) {
    return false;
  }
  return offset < fileSize_ && end <= fileSize_ && offset % alignment == 0;
}

// The region is released first, so a re-read replaces its old memory. The bytes go into fresh
// read-write memory, which is then made read-only. A failed read frees that memory again, while a
// failed final protect returns the error with the memory still held by the region.
ZemResult ElfFileReader::ReadRegion(ZemStream* source, ElfRegion* region, uint64_t offset,
                                    size_t size) {
  region->Release();
  void* memory = nullptr;
  ZemResult r = vm_->table->allocate(vm_, &memory, size, kProtRead | kProtWrite, nullptr);
  if (ZemFailed(r)) return r;
  region->address = memory;
  region->size = size;
  r = ReadExact(source, offset, memory, static_cast<uint32_t>(size));
  if (ZemFailed(r)) {
    region->Release();
    return r;
  }
  return vm_->table->protect(vm_, memory, size, kProtRead);
}

// Each stage needs the one before: the header gives the offsets of the program and section
// headers, and the section headers locate .dynamic and its string table. read_ is set only when
// every stage passes, and LoadImage refuses to run before that.
bool ElfFileReader::ReadHeaders(ZemStream* source) {
  if (source == nullptr) {
    LogLine(log_, kZemLogError, "Invalid parameter");
    return false;
  }
  if (ZemFailed(source->table->getSize(source, &fileSize_))) {
    LogLine(log_, kZemLogError, "get_size error");
    return false;
  }
  // Fewer bytes than one header cannot hold a valid ELF header, so this fails before any read.
  if (fileSize_ < sizeof(Elf32Header)) {
    LogLine(log_, kZemLogError, "File is too small to be an ELF executable: only found %u bytes",
            static_cast<unsigned>(fileSize_));
    return false;
  }
  if (ZemFailed(ReadExact(source, 0, &header_, sizeof(header_)))) {
    LogLine(log_, kZemLogError, "seek_read error");
    return false;
  }
  if (!CheckHeader()) {
    LogLine(log_, kZemLogError, "VELF:!RHD");
    return false;
  }
  if (!ReadProgramHeaders(source)) {
    LogLine(log_, kZemLogError, "VELF:!RPH");
    return false;
  }
  if (!ReadSectionHeaders(source)) {
    LogLine(log_, kZemLogError, "VELF:!RSH");
    return false;
  }
  if (!ReadDynamic(source)) {
    LogLine(log_, kZemLogError, "VELF:!RDN");
    return false;
  }
  read_ = true;
  return true;
}

// Requires the ELF magic, class 1 (32-bit), data 1 (little-endian), e_type 3 (a shared object in
// the ELF standard), e_version 1 and e_machine 40; each mismatch logs which field was wrong.
bool ElfFileReader::CheckHeader() {
  const uint8_t* id = header_.ident;
  if (memcmp(id,
             "\x7f"
             "ELF",
             4) != 0) {
    LogLine(log_, kZemLogError, "Bad ELF magic");
    return false;
  }
  if (id[4] != 1) {
    if (id[4] == 2) {
      LogLine(log_, kZemLogError, "File is 64-bit instead of 32-bit");
    } else {
      LogLine(log_, kZemLogError, "File has unknown ELF class: %d", id[4]);
    }
    return false;
  }
  if (id[5] != 1) {
    LogLine(log_, kZemLogError, "File has inappropriate endian: %d", id[5]);
    return false;
  }
  if (header_.type != 3) {
    LogLine(log_, kZemLogError, "File has unexpected e_type: %d", header_.type);
    return false;
  }
  if (header_.version != 1) {
    LogLine(log_, kZemLogError, "File has unexpected e_version: %d",
            static_cast<int>(header_.version));
    return false;
  }
  if (header_.machine != 40) {
    LogLine(log_, kZemLogError, "File has unexpected e_machine: %d", header_.machine);
    return false;
  }
  return true;
}

// Accepts 1 to kMaxProgramHeaders entries. The table must lie inside the file at a 4-byte aligned
// offset before it is copied into a read-only region.
bool ElfFileReader::ReadProgramHeaders(ZemStream* source) {
  phnum_ = header_.phnum;
  if (phnum_ < 1 || phnum_ > kMaxProgramHeaders) {
    LogLine(log_, kZemLogError, "File has invalid e_phnum: %u", phnum_);
    return false;
  }
  const size_t size = phnum_ * sizeof(Elf32ProgramHeader);
  if (!FileRange(header_.phoff, size, 4)) {
    LogLine(log_, kZemLogError, "File has invalid phdr offset/size");
    return false;
  }
  ZemResult r = ReadRegion(source, &phdrs_, header_.phoff, size);
  if (ZemFailed(r)) {
    LogLine(log_, kZemLogError, "File phdr load failed - 0x%X", static_cast<unsigned>(r));
    return false;
  }
  return true;
}

// A file with no section headers is refused, because ReadDynamic can find .dynamic only through
// them.
bool ElfFileReader::ReadSectionHeaders(ZemStream* source) {
  shnum_ = header_.shnum;
  if (shnum_ == 0) {
    LogLine(log_, kZemLogError, "File has no section headers");
    return false;
  }
  const size_t size = shnum_ * sizeof(Elf32SectionHeader);
  if (!FileRange(header_.shoff, size, 4)) {
    LogLine(log_, kZemLogError, "File has invalid shdr offset/size");
    return false;
  }
  ZemResult r = ReadRegion(source, &shdrs_, header_.shoff, size);
  if (ZemFailed(r)) {
    LogLine(log_, kZemLogError, "File shdr load failed - 0x%X", static_cast<unsigned>(r));
    return false;
  }
  return true;
}

// Uses the first section of the dynamic type; its sh_link must name a section inside the table
// that is a string table. Both .dynamic (4-byte aligned) and that table (any alignment) are
// range-checked and copied into read-only regions, which DynamicString later reads.
bool ElfFileReader::ReadDynamic(ZemStream* source) {
  const Elf32SectionHeader* sections = sectionHeaders();
  const Elf32SectionHeader* dyn = nullptr;
  for (uint32_t i = 0; i < shnum_; ++i) {
    if (sections[i].type == kShtDynamic) {
      dyn = &sections[i];
      break;
    }
  }
  if (dyn == nullptr) {
    LogLine(log_, kZemLogError, "File .dynamic section header was not found");
    return false;
  }
  // The link comes from the file, so it is checked before it is used to index the section array.
  if (dyn->link >= shnum_) {
    LogLine(log_, kZemLogError, "File .dynamic section has invalid sh_link: %d",
            static_cast<int>(dyn->link));
    return false;
  }
  const Elf32SectionHeader& str = sections[dyn->link];
  if (str.type != kShtStrtab) {
    LogLine(log_, kZemLogError,
            "File .dynamic section has invalid link(%d) sh_type: %d (expected SHT_STRTAB)",
            static_cast<int>(dyn->link), static_cast<int>(str.type));
    return false;
  }
  if (!FileRange(dyn->offset, dyn->size, 4)) {
    LogLine(log_, kZemLogError, "File has invalid offset/size of .dynamic section");
    return false;
  }
  ZemResult r = ReadRegion(source, &dynamic_, dyn->offset, dyn->size);
  if (ZemFailed(r)) {
    LogLine(log_, kZemLogError, "File dynamic section load failed - 0x%X",
            static_cast<unsigned>(r));
    return false;
  }
  if (!FileRange(str.offset, str.size, 1)) {
    LogLine(log_, kZemLogError,
            "File has invalid offset/size of the .strtab section linked from .dynamic section");
    return false;
  }
  r = ReadRegion(source, &strtab_, str.offset, str.size);
  if (ZemFailed(r)) {
    LogLine(log_, kZemLogError, "File strtab section load failed - 0x%X", static_cast<unsigned>(r));
    return false;
  }
  return true;
}

// Runs once after a successful ReadHeaders: reserve the whole span, place the segments into it,
// then find the program headers inside the loaded image. A failure after the reservation frees it
// through UnloadImage; a failed Reserve has reserved nothing.
bool ElfFileReader::LoadImage(ZemStream* source) {
  if (!read_ || loaded_ || source == nullptr) return false;
  if (!Reserve()) {
    LogLine(log_, kZemLogError, "VELF:!RMEM");
    return false;
  }
  if (!PlaceSegments(source)) {
    LogLine(log_, kZemLogError, "VELF:!LDSEG");
    UnloadImage();
    return false;
  }
  if (!FindLoadedPhdrs()) {
    LogLine(log_, kZemLogError, "VELF:!FPH");
    UnloadImage();
    return false;
  }
  loaded_ = true;
  return true;
}

// Reserves one range covering every loadable segment, from the page holding the lowest vaddr to
// the page end after the highest vaddr + memsz. It uses kProtReserve, so nothing is usable until
// PlaceSegment sets protections. loadBias_ maps file addresses to memory: if the range starts at
// 0x40000000 and low is 0, vaddr 0x2000 lands at 0x40002000.
bool ElfFileReader::Reserve() {
  uint64_t low = UINT64_MAX, high = 0;
  const Elf32ProgramHeader* ph = programHeaders();
  for (uint32_t i = 0; i < phnum_; ++i) {
    if (ph[i].type != kPtLoad) continue;
    // Loadable segments come in ascending order on pages of their own, so
    // one segment's protections never change another's bytes.
    if (high != 0 && PageDown(ph[i].vaddr) < high) {
      LogLine(log_, kZemLogError, "Invalid ELF load segment[%u]: overlaps the previous one", i);
      return false;
    }
    low = std::min<uint64_t>(low, PageDown(ph[i].vaddr));
    high = std::max<uint64_t>(high, PageUp(uint64_t{ph[i].vaddr} + ph[i].memsz));
  }
  // If there is no loadable segment, low stays at UINT64_MAX; a span of zero pages is refused as
  // well.
  if (high <= low || low == UINT64_MAX) return false;
  // A 32-bit image ends inside the 32-bit address space.
  if (high > uint64_t{UINT32_MAX} + 1) {
    LogLine(log_, kZemLogError, "ELF-LDR: !VM SZ=0x%" PRIx64, high - low);
    return false;
  }
  const size_t size = static_cast<size_t>(high - low);
  void* start = nullptr;
  // A success that still yields a null start is treated as failure, because a loadStart_ of 0
  // tells UnloadImage that nothing is reserved.
  if (ZemFailed(vm_->table->allocate(vm_, &start, size, kProtReserve, nullptr)) ||
      start == nullptr) {
    LogLine(log_, kZemLogError, "ELF-LDR: !VM SZ=0x%x", static_cast<unsigned>(size));
    return false;
  }
  loadStart_ = reinterpret_cast<uintptr_t>(start);
  loadSize_ = size;
  loadBias_ = loadStart_ - static_cast<uintptr_t>(low);
  return true;
}

bool ElfFileReader::PlaceSegments(ZemStream* source) {
  const Elf32ProgramHeader* ph = programHeaders();
  for (uint32_t i = 0; i < phnum_; ++i) {
    if (ph[i].type == kPtLoad && !PlaceSegment(source, i, ph[i])) return false;
  }
  return true;
}

// Checks the segment against the file, then fills its memory in two parts: the pages holding file
// bytes, read straight from the file, and the following pages up to memsz, which are zeroed. Each
// part is made read-write for the writes and then given the segment's own protection.
bool ElfFileReader::PlaceSegment(ZemStream* source, uint32_t index, const Elf32ProgramHeader& ph) {
  if (fileSize_ == 0) {
    LogLine(log_, kZemLogError, "Invalid ELF file size: %lld", static_cast<long long>(fileSize_));
    return false;
  }
  const uint64_t fileEnd = uint64_t{ph.offset} + ph.filesz;
  if (fileEnd > fileSize_) {
    LogLine(log_, kZemLogError,
            "Invalid ELF load segment[%u]: p_offset (%p) + p_filesz (%p) ( = %p) past end of file "
            "(0x%llx)",
            index, reinterpret_cast<void*>(uintptr_t{ph.offset}),
            reinterpret_cast<void*>(uintptr_t{ph.filesz}),
            reinterpret_cast<void*>(static_cast<uintptr_t>(fileEnd)),
            static_cast<unsigned long long>(fileSize_));
    return false;
  }
  // File bytes beyond the memory size, or not congruent with their address
  // within a page, would land outside the segment's reserved pages.
  if (ph.filesz > ph.memsz) {
    LogLine(log_, kZemLogError, "Invalid ELF load segment[%u]: p_filesz (0x%x) > p_memsz (0x%x)",
            index, ph.filesz, ph.memsz);
    return false;
  }
  if (ph.filesz > 0 && ph.offset % kElfPageSize != ph.vaddr % kElfPageSize) {
    LogLine(log_, kZemLogError,
            "Invalid ELF load segment[%u]: p_offset (0x%x) and p_vaddr (0x%x) differ in a page",
            index, ph.offset, ph.vaddr);
    return false;
  }
  const uint32_t protection = SegmentProtection(ph.flags);
  const uintptr_t segStart = loadBias_ + ph.vaddr;
  if (ph.filesz > 0) {
    // A segment with file bytes that would be both writable and executable is refused before
    // anything is written.
    if ((protection & kProtWrite) && (protection & kProtExecute)) {
      LogLine(log_, kZemLogError, "W + E load segments are not allowed");
      return false;
    }
    // With 0x1000-byte pages and a bias that is a whole number of pages, offset 0x1234 and vaddr
    // 0x5234 are read from file offset 0x1000 into the page at bias + 0x5000, so file byte 0x1234
    // lands at bias + 0x5234. The read starts at a page boundary, so the bytes ahead of the
    // segment in that page are file bytes too.
    const uint64_t filePage = PageDown(ph.offset);
    const uint32_t length = static_cast<uint32_t>(fileEnd - filePage);
    void* page = reinterpret_cast<void*>(static_cast<uintptr_t>(PageDown(segStart)));
    // The reserved pages have to be made writable before the file bytes can be read into them.
    if (ZemFailed(vm_->table->protect(vm_, page, length, kProtRead | kProtWrite))) {
      LogLine(log_, kZemLogError, "XJDR: !VMP(S%u:0x%X)", index, kProtRead | kProtWrite);
      return false;
    }
    if (ZemFailed(ReadExact(source, filePage, page, length))) {
      LogLine(log_, kZemLogError, "XJDR: !RDS(S%u)", index);
      return false;
    }
    // A writable segment that ends inside a page gets the rest of that page zeroed while it is
    // still writable, so its first bss bytes read as zero.
    if ((protection & kProtWrite) && (ph.vaddr + ph.filesz) % kElfPageSize != 0) {
      const uintptr_t end = segStart + ph.filesz;
      memset(reinterpret_cast<void*>(end), 0, static_cast<size_t>(PageUp(end) - end));
    }
    // Only now does the segment get its final protection; the zeroing above has to come first,
    // since this step may remove write access.
    if (ZemFailed(vm_->table->protect(vm_, page, length, protection))) {
      LogLine(log_, kZemLogError, "XJDR: !VMP(S%u:0x%X)", index, protection);
      return false;
    }
  }
  // Pages past the one holding the last file byte; a segment without file
  // bytes starts at the page holding its first byte.
  const uint64_t bssStart =
      ph.filesz > 0 ? PageUp(uint64_t{segStart} + ph.filesz) : PageDown(segStart);
  const uint64_t bssEnd = PageUp(uint64_t{segStart} + ph.memsz);
  // Example with 0x1000-byte pages and a bias of 0: vaddr 0, filesz 0x1800 and memsz 0x4000 give
  // bssStart 0x2000 and bssEnd 0x4000, so two whole pages are zeroed here, and bytes 0x1800 to
  // 0x1FFF belong to the last file page.
  if (bssEnd > bssStart) {
    void* page = reinterpret_cast<void*>(static_cast<uintptr_t>(bssStart));
    const size_t size = static_cast<size_t>(bssEnd - bssStart);
    if (ZemFailed(vm_->table->protect(vm_, page, size, kProtRead | kProtWrite))) {
      LogLine(log_, kZemLogError, "Couldn't protect (write)");
      return false;
    }
    memset(page, 0, size);
    if (ZemFailed(vm_->table->protect(vm_, page, size, protection))) {
      LogLine(log_, kZemLogError, "Couldn't set correct protection (%x)", protection);
      return false;
    }
  }
  return true;
}

// Finds the program header table in loaded memory. A PT_PHDR entry's vaddr is used first.
// Otherwise, only if the first loadable segment starts at file offset 0, the table is at that
// segment's vaddr plus e_phoff. The whole table must then fall within the file-backed bytes of one
// loadable segment, and loadedPhdrs_ is that address plus the bias.
bool ElfFileReader::FindLoadedPhdrs() {
  const Elf32ProgramHeader* ph = programHeaders();
  uint64_t table = 0;
  bool found = false;
  for (uint32_t i = 0; i < phnum_ && !found; ++i) {
    if (ph[i].type == kPtPhdr) {
      table = ph[i].vaddr;
      found = true;
    }
  }
  for (uint32_t i = 0; i < phnum_ && !found; ++i) {
    if (ph[i].type == kPtLoad) {
      // Only the first loadable segment is considered; one with a nonzero offset ends the search
      // with no result.
      if (ph[i].offset != 0) break;
      table = uint64_t{ph[i].vaddr} + header_.phoff;
      found = true;
    }
  }
  if (!found) {
    LogLine(log_, kZemLogError, "can't find loaded phdr for the file");
    return false;
  }
  const uint64_t tableEnd = table + uint64_t{phnum_} * sizeof(Elf32ProgramHeader);
  for (uint32_t i = 0; i < phnum_; ++i) {
    if (ph[i].type != kPtLoad) continue;
    // Checked against filesz, not memsz, because only file-backed bytes hold the copied table; a
    // table at 0x34 in a segment at vaddr 0 needs a filesz of at least 0x34 plus the table's
    // length.
    if (table >= ph[i].vaddr && tableEnd <= uint64_t{ph[i].vaddr} + ph[i].filesz) {
      loadedPhdrs_ =
          reinterpret_cast<const Elf32ProgramHeader*>(loadBias_ + static_cast<uintptr_t>(table));
      return true;
    }
  }
  LogLine(log_, kZemLogError, "File loaded phdr %p not in loadable segment",
          reinterpret_cast<void*>(loadBias_ + static_cast<uintptr_t>(table)));
  return false;
}

}  // namespace engine
}  // namespace zemsdk
