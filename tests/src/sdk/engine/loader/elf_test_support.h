// Shared pieces of the ELF reader and linker tests: the ARM fixtures built
// for the tests, a memory-mapping service that places images below 4 GiB
// (module words are 32 bits) and counts what it maps, a dependency resolver
// with fixed answers, and the llvm-readelf / llvm-nm oracle.
#pragma once

#include <sys/mman.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/shell_command.h"
#include "test_paths.h"
#include "zemsdk/engine/loader/elf_image.h"
#include "zemsdk/engine/runtime/runtime_services.h"

namespace zemsdk {
namespace engine {
namespace testing_support {

inline std::string FixturePath(const std::string& name) {
  // Joins the VYL_ELF_FIXTURES directory and the file name.
  return std::string(VYL_ELF_FIXTURES) + "/" + name;
}

// Returns the whole file as raw bytes; a file that cannot be opened gives an empty string.
inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Maps below 4 GiB on 64-bit hosts and keeps the count of live mappings.
struct LowMemoryService {
  // object must stay the first member, because From casts the service pointer back to the whole
  // struct.
  VirtualMemoryService object{&kTable};
  // Successful allocations minus successful releases.
  long live = 0;
  // Counts every Allocate call, including the failing ones.
  long allocations = 0;
  // With -1 no call fails, since the count starts at 0; with 2 the third call returns
  // kZemOutOfMemory.
  long failAllocation = -1;  // the n-th allocation (0-based) fails

  VirtualMemoryService* get() { return &object; }

 private:
  static LowMemoryService* From(VirtualMemoryService* s) {
    return reinterpret_cast<LowMemoryService*>(s);
  }
  static VirtualMemoryService* Runtime() { return GetVirtualMemoryService(); }
  static size_t PageSize(VirtualMemoryService*) { return Runtime()->table->pageSize(Runtime()); }
  [[nodiscard]] static ZemResult Allocate(VirtualMemoryService* s, void** out, size_t size,
                                          uint32_t protection, void* hint) {
    LowMemoryService* self = From(s);
    // Post-increment compares the number of calls made before this one, so the failing call is
    // counted too and does not raise live.
    if (self->allocations++ == self->failAllocation) {
      *out = nullptr;
      return kZemOutOfMemory;
    }
#if defined(MAP_32BIT) && UINTPTR_MAX > 0xFFFFFFFFu
    // Translates the service's protection bits into mmap bits; MAP_32BIT keeps the mapping low, so
    // its addresses fit in 32-bit module words.
    int prot = ((protection & kProtRead) ? PROT_READ : 0) |
               ((protection & kProtWrite) ? PROT_WRITE : 0) |
               ((protection & kProtExecute) ? PROT_EXEC : 0);
    void* address = mmap(hint, size, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (address == MAP_FAILED) {
      *out = nullptr;
      return kZemOutOfMemory;
    }
    *out = address;
#else
    // Hosts without MAP_32BIT, or with 32-bit pointers, pass the request to the runtime's own
    // service unchanged.
    ZemResult r = Runtime()->table->allocate(Runtime(), out, size, protection, hint);
    if (ZemFailed(r)) return r;
#endif
    ++self->live;
    return kZemOk;
  }
  [[nodiscard]] static ZemResult Release(VirtualMemoryService* s, void* address, size_t size) {
    ZemResult r = Runtime()->table->free(Runtime(), address, size);
    // live drops only when the runtime reports success.
    if (ZemSucceeded(r)) --From(s)->live;
    return r;
  }
  [[nodiscard]] static ZemResult Protect(VirtualMemoryService*, void* address, size_t size,
                                         uint32_t prot) {
    return Runtime()->table->protect(Runtime(), address, size, prot);
  }
  // Only page size, allocate, release and protect are provided; the four remaining entries are
  // null.
  static constexpr VirtualMemoryServiceTable kTable = {PageSize, Allocate, Release, Protect,
                                                       nullptr,  nullptr,  nullptr, nullptr};
};

// Answers LoadModule for the names it knows and GetSymbol from a table.
struct FixedResolver {
  DependencyResolver object{&kTable};
  std::map<std::string, uintptr_t> symbols;
  std::vector<std::string> loaded;
  std::vector<std::string> unloaded;
  // Only names listed here load; tests may change the list before linking.
  std::vector<std::string> known{"libdep.so"};

  DependencyResolver* get() { return &object; }

 private:
  static FixedResolver* From(DependencyResolver* r) { return reinterpret_cast<FixedResolver*>(r); }
  [[nodiscard]] static ZemResult Load(DependencyResolver* r, const char* name, void** handle) {
    FixedResolver* self = From(r);
    for (size_t i = 0; i < self->known.size(); ++i) {
      if (self->known[i] == name) {
        self->loaded.push_back(name);
        *handle = reinterpret_cast<void*>(i + 1);
        return kZemOk;
      }
    }
    *handle = nullptr;
    return kZemNotFound;
  }
  // Ignores the handle and answers from the one shared table, so every loaded library exposes the
  // same symbols; unknown names give null.
  static void* Symbol(DependencyResolver* r, void*, const char* name) {
    auto it = From(r)->symbols.find(name);
    return it == From(r)->symbols.end() ? nullptr : reinterpret_cast<void*>(it->second);
  }
  [[nodiscard]] static ZemResult Unload(DependencyResolver* r, void* handle) {
    FixedResolver* self = From(r);
    // at() throws on a handle that Load never gave out.
    self->unloaded.push_back(self->known.at(reinterpret_cast<uintptr_t>(handle) - 1));
    return kZemOk;
  }
  static constexpr DependencyResolverTable kTable = {Load, Symbol, Unload};
};

// ---- the oracle: llvm-readelf and llvm-nm output ----------------------------

struct OracleSegment {
  std::string type;
  uint32_t offset, vaddr, filesz, memsz;
  std::string flags;  // "R", "RW", "R E" ...
};
struct OracleRelocation {
  uint32_t offset, info;
  std::string type;
};
struct OracleSymbol {
  uint32_t value;
  std::string type, bind, ndx, name;
};

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::vector<OracleSegment> ReadelfSegments(const std::string& path) {
  std::vector<OracleSegment> out;
  for (const std::string& line :
       Lines(fakes::RunShell("llvm-readelf -lW '" + path + "'", false).output)) {
    std::istringstream in(line);
    OracleSegment s;
    std::string off, va, pa, fs, ms;
    // Lines with fewer than six fields are skipped, as are lines whose offset or file size lacks
    // "0x", which drops headings and the section-to-segment listing.
    if (!(in >> s.type >> off >> va >> pa >> fs >> ms)) continue;
    if (off.rfind("0x", 0) != 0 || fs.rfind("0x", 0) != 0) continue;
    s.offset = std::stoul(off, nullptr, 16);
    s.vaddr = std::stoul(va, nullptr, 16);
    s.filesz = std::stoul(fs, nullptr, 16);
    s.memsz = std::stoul(ms, nullptr, 16);
    // Flags are the columns between the sizes and the alignment.
    std::string rest, word;
    std::vector<std::string> words;
    while (in >> word) words.push_back(word);
    // Everything but the last word, which is the alignment, so "R E 0x1000" gives "R E".
    for (size_t i = 0; i + 1 < words.size(); ++i) rest += (i ? " " : "") + words[i];
    s.flags = rest;
    out.push_back(s);
  }
  return out;
}

// Relocations as llvm-readelf decodes them (packed "APS2" areas included).
inline std::vector<OracleRelocation> ReadelfRelocations(const std::string& path) {
  std::vector<OracleRelocation> out;
  for (const std::string& line :
       Lines(fakes::RunShell("llvm-readelf -rW '" + path + "'", false).output)) {
    std::istringstream in(line);
    std::string off, info, type;
    // Keeps only rows whose third column is an ARM relocation type, which skips headings and
    // section titles.
    if (!(in >> off >> info >> type) || type.rfind("R_ARM_", 0) != 0) continue;
    out.push_back({static_cast<uint32_t>(std::stoul(off, nullptr, 16)),
                   static_cast<uint32_t>(std::stoul(info, nullptr, 16)), type});
  }
  return out;
}

// The dynamic symbol table by index.
inline std::vector<OracleSymbol> ReadelfDynamicSymbols(const std::string& path) {
  std::vector<OracleSymbol> out;
  for (const std::string& line :
       Lines(fakes::RunShell("llvm-readelf --dyn-syms -W '" + path + "'", false).output)) {
    std::istringstream in(line);
    std::string num, value, size, vis;
    OracleSymbol s;
    if (!(in >> num >> value >> size >> s.type >> s.bind >> vis >> s.ndx)) continue;
    // Only rows whose first column is a number ending in ':' are symbols, such as "3:".
    if (num.size() < 2 || num.back() != ':' || !isdigit(static_cast<unsigned char>(num[0]))) {
      continue;
    }
    in >> s.name;
    s.value = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
    const size_t index = std::stoul(num);
    // Indexed by symbol number: gaps get default entries so out[i] is symbol i.
    if (out.size() <= index) out.resize(index + 1);
    out[index] = s;
  }
  return out;
}

// Defined dynamic symbols with their values (llvm-nm -D).
inline std::map<std::string, uint32_t> NmDefined(const std::string& path) {
  std::map<std::string, uint32_t> out;
  for (const std::string& line :
       Lines(fakes::RunShell("llvm-nm -D --defined-only '" + path + "'", false).output)) {
    std::istringstream in(line);
    std::string value, kind, name;
    // Rows are "value kind name"; a name seen twice keeps its last value.
    if (in >> value >> kind >> name) out[name] = std::stoul(value, nullptr, 16);
  }
  return out;
}

}  // namespace testing_support
}  // namespace engine
}  // namespace zemsdk

namespace zemsdk {
namespace engine {
namespace testing_support {

// Address and size of a section by name (llvm-readelf -S).
inline std::pair<uint32_t, uint32_t> ReadelfSection(const std::string& path,
                                                    const std::string& name) {
  for (const std::string& line :
       Lines(fakes::RunShell("llvm-readelf -SW '" + path + "'", false).output)) {
    // Fields are read after ']' because the index column, such as "[ 1]", may contain a space.
    const size_t bracket = line.find(']');
    if (bracket == std::string::npos) continue;
    std::istringstream in(line.substr(bracket + 1));
    std::string section, type, address, offset, size;
    if (in >> section >> type >> address >> offset >> size && section == name) {
      return {static_cast<uint32_t>(std::stoul(address, nullptr, 16)),
              static_cast<uint32_t>(std::stoul(size, nullptr, 16))};
    }
  }
  // {0, 0} when no section has this name; the first match wins otherwise.
  return {0, 0};
}

// Protections of the pages of [start, end) as "rwx" texts from /proc/self/maps.
inline std::vector<std::string> PageProtections(uintptr_t start, uintptr_t end) {
  std::vector<std::string> out;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    uintptr_t low = 0, high = 0;
    char perms[5] = {};
    // perms holds up to four characters plus the terminator; lines not matching "low-high perms"
    // are skipped.
    if (sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &low, &high, perms) != 3) continue;
    // Keeps mappings that overlap the half-open range [start, end); one text is added per
    // overlapping mapping line, not per page.
    if (high <= start || low >= end) continue;
    out.emplace_back(perms, 3);
  }
  return out;
}

// Turns readelf segment flags into the maps format, for example "R E" into "r-x", so it compares
// directly with PageProtections.
inline std::string ExpectedProtection(const std::string& flags) {
  std::string p = "---";
  if (flags.find('R') != std::string::npos) p[0] = 'r';
  if (flags.find('W') != std::string::npos) p[1] = 'w';
  if (flags.find('E') != std::string::npos) p[2] = 'x';
  return p;
}

}  // namespace testing_support
}  // namespace engine
}  // namespace zemsdk
