// RuntimeFile: the engine stream interface over a POSIX descriptor.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

#include "object_helpers.h"
#include "runtime_file_internal.h"

namespace zemsdk {
namespace engine {
namespace {

// The largest signed 64-bit value. Offsets above it are rejected before they are cast to off_t.
constexpr uint64_t kMaxOffset = 0x7FFFFFFFFFFFFFFFull;

RuntimeFile* Self(ZemStream* stream) { return AsRuntimeFile(stream); }
bool IsTemporary(const RuntimeFile* f) { return (f->type & kOpenTemporary) != 0; }

// "/proc/self/fd/N" of a descriptor.
void DescriptorPath(int fd, char (&buffer)[40]) {
  // 40 bytes hold the 14-character prefix, any int and the NUL.
  snprintf(buffer, sizeof(buffer), "/proc/self/fd/%d", fd);
}

// Each of the three stat times is converted to engine time and stored under its property id.
// st_ctim, the inode change time, fills the creation-time slot.
[[nodiscard]] ZemResult SetTimes(PropertySet* bag, const struct stat& st) {
  struct Item {
    uint32_t id;
    const timespec& time;
  };
  const Item items[] = {{kPropCreationTime, st.st_ctim},
                        {kPropModificationTime, st.st_mtim},
                        {kPropAccessTime, st.st_atim}};
  for (const Item& item : items) {
    const uint64_t value = EngineTimeFromUnix(item.time.tv_sec, item.time.tv_nsec);
    if (PropertySetUint64(bag, item.id, value) < 0) return kZemOutOfMemory;
  }
  return kZemOk;
}

// Checks the file type in this order; types not listed, such as FIFOs and sockets, give 0.
uint32_t AttributesOf(mode_t mode) {
  if (S_ISDIR(mode)) return kAttrDirectory;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return kAttrDevice;
  if (S_ISREG(mode)) return kAttrRegular;
  if (S_ISLNK(mode)) return kAttrLink;
  return 0;
}

// Times and attributes of the open descriptor into the property bag.
[[nodiscard]] ZemResult RefreshProperties(RuntimeFile* f) {
  // Runs after every open and reopen, so the bag reflects the current descriptor.
  struct stat st;
  if (fstat(f->fd, &st) != 0) return MapSystemError(errno);
  if (SetTimes(f->bag, st) < 0) return kZemOutOfMemory;
  uint32_t attributes = AttributesOf(st.st_mode);
  // A temporary file's name has been unlinked, so there is no path to test with access(), and it
  // is never marked read-only.
  if (!IsTemporary(f)) {
    char proc[40];
    DescriptorPath(f->fd, proc);
    // In confined mode the check goes through the /proc/self/fd entry, which names the open file
    // itself; otherwise it uses the stored path.
    const char* checked = f->confined ? proc : f->path;
    // Only these three errno values add kAttrReadOnly. Any other access() failure leaves the
    // attribute unchanged.
    if (access(checked, W_OK) != 0 && (errno == ETXTBSY || errno == EROFS || errno == EACCES)) {
      attributes |= kAttrReadOnly;
    }
  }
  if (PropertySetUint64(f->bag, kPropAttributes, attributes) < 0) return kZemOutOfMemory;
  return kZemOk;
}

[[nodiscard]] ZemResult OpenFlags(uint32_t access, uint32_t type, int* flags) {
  // access 0 opens read-only and 1 opens read-write; any other value is rejected. The low byte of
  // type picks the creation disposition, and the higher option bits are ignored here. O_CLOEXEC is
  // always added.
  if (access == 0) {
    *flags = O_RDONLY;
  } else if (access == 1) {
    *flags = O_RDWR;
  } else {
    return kZemInvalidArgument;
  }
  switch (type & 0xFF) {
    case kOpenCreateNew: *flags |= O_CREAT | O_EXCL; break;
    case kOpenCreateAlways: *flags |= O_CREAT | O_TRUNC; break;
    case kOpenExisting: break;
    case kOpenAlways: *flags |= O_CREAT; break;
    case kOpenTruncateExisting: *flags |= O_TRUNC; break;
    default: return kZemInvalidArgument;
  }
  *flags |= O_CLOEXEC;
  return kZemOk;
}

// Opens `where` with the flags of `access` and `type`; a regular file only.
[[nodiscard]] ZemResult OpenDescriptor(const ResolvedPath& where, bool confined, uint32_t access,
                                       uint32_t type, int* fd) {
  int flags;
  const ZemResult flagResult = OpenFlags(access, type, &flags);
  if (flagResult < 0) return flagResult;
  // In confined mode, O_NOFOLLOW makes the open fail on a symlink leaf, and the stat below uses
  // AT_SYMLINK_NOFOLLOW to match.
  if (confined) flags |= O_NOFOLLOW;
  struct stat st;
  const int statFlags = confined ? AT_SYMLINK_NOFOLLOW : 0;
  // The pre-check rejects an existing non-regular file before opening. A missing file passes only
  // when O_CREAT is set; any other stat error is returned.
  if (fstatat(where.folder(), where.leaf(), &st, statFlags) == 0) {
    if (!S_ISREG(st.st_mode)) return kZemInvalidArgument;
  } else if (!(flags & O_CREAT) || errno != ENOENT) {
    return MapSystemError(errno);
  }
  // kOpenReadOnlyMode gives a newly created file mode 0400 instead of 0600. The mode has no effect
  // when the file already exists.
  const mode_t mode = (type & kOpenReadOnlyMode) ? 0400 : 0600;
  // O_NONBLOCK keeps a FIFO swapped in after the check from hanging the open.
  const int opened = openat(where.folder(), where.leaf(), flags | O_NONBLOCK, mode);
  if (opened < 0) return MapSystemError(errno);
  // Checks again on the opened descriptor, because the leaf may have changed between fstatat and
  // openat.
  if (fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(opened);
    return kZemInvalidArgument;
  }
  // Clears O_NONBLOCK again, so later reads and writes on the regular file block as usual.
  fcntl(opened, F_SETFL, fcntl(opened, F_GETFL) & ~O_NONBLOCK);
  *fd = opened;
  return kZemOk;
}

[[nodiscard]] ZemResult EnsureBag(RuntimeFile* f) {
  // The bag is created once, on first need, and kept for the file's life.
  if (f->bag == nullptr) f->bag = CreatePropertySet(f->allocator);
  return f->bag != nullptr ? kZemOk : kZemOutOfMemory;
}

// A new descriptor with another access mode on the same file. The file is
// reopened as it is: creation and truncation options are not applied again.
[[nodiscard]] ZemResult Reopen(RuntimeFile* f, uint32_t access) {
  ResolvedPath where;
  char proc[40];
  // Reopens through /proc/self/fd in confined mode, which reaches the very same open file.
  // confined is passed as false because that entry is a symlink, which O_NOFOLLOW would refuse.
  DescriptorPath(f->fd, proc);
  where.SetPlain(f->confined ? proc : f->path);
  int fd = -1;
  const ZemResult result = OpenDescriptor(where, false, access, kOpenExisting | (f->type & ~0xFFu),
                                          &fd);
  if (result < 0) return result;
  // The old descriptor is closed only after the new one opened, so a failure leaves the file
  // usable in its old mode. The position is reset to 0.
  close(f->fd);
  f->fd = fd;
  f->access = access;
  f->position = 0;
  return RefreshProperties(f);
}

// ---- stream slots ----

void Release(ZemStream* s) { ReleaseRuntimeFile(Self(s)); }
[[nodiscard]] ZemResult ReturnZero(ZemStream*) { return kZemOk; }
// Kind 1 returns the file-lock face inside this file; every other kind gets null.
void* Third(ZemStream* s, uint32_t kind) {
  return kind == 1 ? static_cast<void*>(&Self(s)->lockFace) : nullptr;
}

// One pread/pwrite when the caller takes a count, else repeated until the
// whole length moved. `io` is (buffer offset, length, file offset) -> bytes.
template <typename Io>
[[nodiscard]] ZemResult Transfer(Io io, uint64_t offset, uint32_t length, uint32_t* count,
                                 bool reading) {
  // With count given, one call is made and a short count is allowed. Reading 100 bytes that yields
  // 40 sets count to 40 and returns kZemPartialRead; a short write still returns kZemOk.
  if (count != nullptr) {
    ssize_t n;
    do {
      n = io(0, length, offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return MapSystemError(errno);
    *count = static_cast<uint32_t>(n);
    return reading && static_cast<uint32_t>(n) < length ? kZemPartialRead : kZemOk;
  }
  // Without count, it loops and advances both the buffer offset and the file offset by the bytes
  // already done, until all of length has moved.
  uint32_t done = 0;
  while (done < length) {
    const ssize_t n = io(done, length - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return MapSystemError(errno);
    // No progress: the end of the file, or a write that never moves.
    if (n == 0) return reading ? kZemEndOfFile : kZemNoSpace;
    done += static_cast<uint32_t>(n);
  }
  return kZemOk;
}

// Uses explicit offsets through pread, which neither uses nor moves the descriptor's offset or the
// stored position.
[[nodiscard]] ZemResult Read(ZemStream* s, uint64_t offset, void* buffer, uint32_t length,
                             uint32_t* count) {
  RuntimeFile* f = Self(s);
  if (f->fd < 0) return kZemNotReady;
  // A null buffer is accepted only with a zero length.
  if (offset > kMaxOffset || (buffer == nullptr && length != 0)) return kZemInvalidArgument;
  auto* out = static_cast<char*>(buffer);
  return Transfer([&](uint32_t at, uint32_t n, uint64_t where) {
    return pread(f->fd, out + at, n, static_cast<off_t>(where));
  }, offset, length, count, true);
}

[[nodiscard]] ZemResult Write(ZemStream* s, uint64_t offset, const void* data, uint32_t length,
                              uint32_t* count) {
  RuntimeFile* f = Self(s);
  if (f->fd < 0) return kZemNotReady;
  if (offset > kMaxOffset || (data == nullptr && length != 0)) return kZemInvalidArgument;
  const auto* in = static_cast<const char*>(data);
  return Transfer([&](uint32_t at, uint32_t n, uint64_t where) {
    return pwrite(f->fd, in + at, n, static_cast<off_t>(where));
  }, offset, length, count, false);
}

[[nodiscard]] ZemResult GetSize(ZemStream* s, uint64_t* size) {
  RuntimeFile* f = Self(s);
  if (f->fd < 0) return kZemNotReady;
  if (size == nullptr) return kZemInvalidArgument;
  struct stat st;
  if (fstat(f->fd, &st) != 0) return MapSystemError(errno);
  *size = static_cast<uint64_t>(st.st_size);
  return kZemOk;
}

// ftruncate shortens the file or extends it with zero bytes up to size.
[[nodiscard]] ZemResult SetSize(ZemStream* s, uint64_t size) {
  RuntimeFile* f = Self(s);
  if (f->fd < 0) return kZemNotReady;
  if (size > kMaxOffset) return kZemInvalidArgument;
  return ftruncate(f->fd, static_cast<off_t>(size)) == 0 ? kZemOk : MapSystemError(errno);
}

// fsync pushes both the data and the metadata to storage before returning.
[[nodiscard]] ZemResult Flush(ZemStream* s) {
  RuntimeFile* f = Self(s);
  if (f->fd < 0) return kZemNotReady;
  return fsync(f->fd) == 0 ? kZemOk : MapSystemError(errno);
}

// The first switch checks the size each id needs; the second one acts. Position is only a stored
// value: Read and Write take explicit offsets and never touch it.
[[nodiscard]] ZemResult PropertyQuery(ZemStream* s, uint32_t id, void* value, uint32_t size) {
  RuntimeFile* f = Self(s);
  if (f->fd < 0) return kZemNotReady;
  uint32_t expected;
  switch (id) {
    case kZemStreamPropPosition: case kZemStreamPropDescriptor: case kZemStreamSetPosition:
      expected = 8;
      break;
    case kZemStreamPropAccessMode: case kZemStreamSetAccessMode:
      expected = 4;
      break;
    default:
      return kZemNotImplemented;
  }
  if (size != expected || value == nullptr) return kZemInvalidArgument;
  switch (id) {
    case kZemStreamPropPosition:
      memcpy(value, &f->position, 8);
      return kZemOk;
    case kZemStreamPropDescriptor: {
      // The descriptor is widened to 64 bits to fill the 8-byte slot.
      const int64_t fd = f->fd;
      memcpy(value, &fd, 8);
      return kZemOk;
    }
    case kZemStreamPropAccessMode:
      memcpy(value, &f->access, 4);
      return kZemOk;
    case kZemStreamSetPosition:
      memcpy(&f->position, value, 8);
      return kZemOk;
    default: {  // set access mode
      uint32_t access;
      memcpy(&access, value, 4);
      // A temporary file is refused because its name is gone, so there is nothing to reopen.
      // Asking for the current mode succeeds before the range check, and any other mode reopens
      // the file.
      if (IsTemporary(f)) return kZemInvalidArgument;
      if (access == f->access) return kZemOk;
      if (access > 1) return kZemInvalidArgument;
      return Reopen(f, access);
    }
  }
}

// The four pointer-sized arguments are ignored; the answer depends only on the access mode.
[[nodiscard]] ZemResult AttributeQuery(ZemStream* s, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                       uint32_t* out) {
  RuntimeFile* f = Self(s);
  if (f->fd < 0) return kZemNotReady;
  if (out == nullptr) return kZemInvalidArgument;
  *out = f->access == 1 ? 33 : 1;
  return kZemOk;
}

[[nodiscard]] ZemResult MapView(ZemStream* s, uint64_t offset, size_t size, uint32_t flags,
                                ZemViewRecord* out) {
  RuntimeFile* f = Self(s);
  if (f->fd < 0) return kZemNotReady;
  if (out == nullptr || offset > kMaxOffset) return kZemInvalidArgument;
  memset(out, 0, sizeof(*out));
  // mmap needs a page-aligned file offset, so start is rounded down and the lead bytes are added
  // to the length. With a 4096-byte page and offset 5000, start is 4096, lead is 904, the mapping
  // is size + 904 bytes, and the caller gets base + 904.
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t start = offset - offset % page;
  const uint64_t lead = offset - start;
  if (size > SIZE_MAX - lead) return kZemInvalidArgument;
  const size_t length = static_cast<size_t>(lead) + size;
  // Flag bit 0x10 asks for a writable mapping. MAP_SHARED makes writes through it reach the file.
  const int protection = (flags & 0x10) ? PROT_READ | PROT_WRITE : PROT_READ;
  void* base = mmap(nullptr, length, protection, MAP_SHARED, f->fd, static_cast<off_t>(start));
  if (base == MAP_FAILED) return MakeZemResult(kZemSystemErrorBase + static_cast<uint32_t>(errno));
  // Reuses the first free slot. Otherwise it appends, growing the array to 4, 8, 16 entries; a
  // failed growth unmaps the new mapping before returning.
  uint32_t slot = 0;
  while (slot < f->viewCount && f->views[slot].address != nullptr) ++slot;
  if (slot == f->viewCount) {
    if (f->viewCount == f->viewCapacity) {
      const uint32_t capacity = f->viewCapacity == 0 ? 4 : f->viewCapacity * 2;
      auto* grown = static_cast<ViewEntry*>(
          Reallocate(f->allocator, f->views, capacity * sizeof(ViewEntry)));
      if (grown == nullptr) {
        munmap(base, length);
        return kZemOutOfMemory;
      }
      f->views = grown;
      f->viewCapacity = capacity;
    }
    ++f->viewCount;
  }
  f->views[slot] = {base, length};
  // The index stored is slot + 1, so 0 means no view, and UnmapView subtracts 1 again.
  out->index = slot + 1;
  out->address = static_cast<char*>(base) + lead;
  out->size = size;
  out->flags = (flags & 0x10) ? 32 : 1;
  return kZemOk;
}

[[nodiscard]] ZemResult UnmapView(ZemStream* s, ZemViewRecord* view) {
  RuntimeFile* f = Self(s);
  if (view == nullptr) return kZemInvalidArgument;
  // An out-of-range index or a slot already freed is ignored. The slot is zeroed so MapView can
  // reuse it, and the caller's record is cleared in every case.
  if (view->index >= 1 && view->index <= f->viewCount) {
    ViewEntry& entry = f->views[view->index - 1];
    if (entry.address != nullptr) munmap(entry.address, entry.length);
    entry = {nullptr, 0};
  }
  memset(view, 0, sizeof(*view));
  return kZemOk;
}

[[nodiscard]] ZemResult Close(ZemStream* s) {
  RuntimeFile* f = Self(s);
  // A second close returns kZemAlreadyDone. fd becomes -1 even when close fails, and
  // OpenRuntimeFile may open the same object again afterwards.
  if (f->fd < 0) return kZemAlreadyDone;
  const int rc = close(f->fd);
  f->fd = -1;
  f->position = 0;
  return rc == 0 ? kZemOk : MapSystemError(errno);
}

ZemPropertyReader* Bag(ZemStream* s) {
  RuntimeFile* f = Self(s);
  // The bag exists only after an open has created it, and null is returned before that.
  return f->bag != nullptr ? AsReader(f->bag) : nullptr;
}

[[nodiscard]] ZemResult Reserved(ZemStream*) { return kZemNotImplemented; }

void Destructor(ZemStream* s) {
  // Unmaps the views first, then closes the descriptor, releases the bag and frees the view array
  // and the path. Each field is reset so that running this twice does no more.
  RuntimeFile* f = Self(s);
  for (uint32_t i = 0; i < f->viewCount; ++i) {
    if (f->views[i].address != nullptr) munmap(f->views[i].address, f->views[i].length);
  }
  if (f->fd >= 0) close(f->fd);
  f->fd = -1;
  if (f->bag != nullptr) {
    PropertySetClear(f->bag);
    PropertySetRelease(f->bag);
    f->bag = nullptr;
  }
  if (f->views != nullptr) Free(f->allocator, f->views);
  f->views = nullptr;
  f->viewCount = f->viewCapacity = 0;
  FreeString(f->path);
  f->path = nullptr;
}

void DeletingDestructor(ZemStream* s) {
  RuntimeFile* f = Self(s);
  // The allocator is read before the destructor runs, and the record is then freed through it.
  ZemAllocator* allocator = f->allocator;
  Destructor(s);
  Free(allocator, f);
}

[[nodiscard]] ZemResult Lock(RuntimeFile* f, uint32_t kind) {
  // The low byte picks the operation: 1 shared, 2 exclusive, 3 unlock. Bit 0x100 makes it
  // non-blocking, and any kind above 511 is rejected. For example, 0x102 asks for LOCK_EX |
  // LOCK_NB, and a held lock then comes back as an error instead of a wait.
  if (f->fd < 0) return kZemNotReady;
  if (kind > 511) return kZemInvalidArgument;
  int operation;
  switch (kind & 0xFF) {
    case 1: operation = LOCK_SH; break;
    case 2: operation = LOCK_EX; break;
    case 3: operation = LOCK_UN; break;
    default: return kZemInvalidArgument;
  }
  if (kind & 0x100) operation |= LOCK_NB;
  int rc;
  do {
    rc = flock(f->fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? kZemOk : MapSystemError(errno);
}

const RuntimeFileTable kRuntimeFileTable = {
    {Release, ReturnZero, Third, Read, Write, GetSize, SetSize, Flush, PropertyQuery,
     AttributeQuery, MapView, UnmapView, Close, Bag, Reserved, Reserved, Reserved, Reserved,
     Destructor, DeletingDestructor},
    Lock,
};
const FileLockFaceTable kLockFaceTable = {
    [](FileLockFace* face, uint32_t kind) {
      // Recovers the file from its lockFace field by subtracting the field's offset, the same way
      // the semaphore faces do.
      return Lock(ContainerOf<RuntimeFile>(face, offsetof(RuntimeFile, lockFace)), kind);
    },
    {NotImplementedOp, NotImplementedOp, NotImplementedOp, NotImplementedOp},
};

}  // namespace

const char* DefaultTempFolder() {
  // TMPDIR and then TMP are used only when set and non-empty. TEMP is taken whenever it is set,
  // and /tmp is the last choice.
  for (const char* name : {"TMPDIR", "TMP"}) {
    const char* value = getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  if (const char* temp = getenv("TEMP")) return temp;
  return "/tmp";
}

uint64_t EngineTimeFromUnix(int64_t seconds, int64_t nanoseconds) {
  // Counts 100 ns units from kEngineEpochOffset: seconds * 10000000 + nanoseconds / 100 + offset.
  // For 1 s and 500 ns that is 10000000 + 5 + offset. A seconds value of -1 gives 0.
  if (seconds == -1) return 0;
  return static_cast<uint64_t>(seconds) * 10000000u + kEngineEpochOffset +
         static_cast<uint64_t>(nanoseconds / 100);
}

const RuntimeFileTable* TableOf(const RuntimeFile* file) {
  return reinterpret_cast<const RuntimeFileTable*>(file->face.table);
}

RuntimeFile* NewRuntimeFile(ZemAllocator* allocator) {
  auto* f = NewObject<RuntimeFile>(allocator);
  if (f == nullptr) return nullptr;
  f->face.table = &kRuntimeFileTable.stream;
  f->lockFace = &kLockFaceTable;
  f->allocator = allocator;
  // fd -1 marks the file as not open, and every slot that needs the descriptor checks it first.
  f->fd = -1;
  return f;
}

void ReleaseRuntimeFile(RuntimeFile* file) {
  // A null file is ignored; otherwise the deleting destructor tears the file down and frees its
  // record.
  if (file != nullptr) DeletingDestructor(AsStream(file));
}

ZemResult OpenRuntimeFile(RuntimeFile* f, const FileSystemService* service, const char* path,
                          uint32_t access, uint32_t type) {
  // Only a file that is not already open may be opened.
  if (f->fd >= 0) return kZemAlreadyDone;
  if (path == nullptr || *path == '\0') return kZemInvalidArgument;
  if (EnsureBag(f) < 0) return kZemOutOfMemory;
  // The name is recorded and the path copied before the path is resolved. On a later failure they
  // stay in the object until it is released.
  if (PropertySetString(f->bag, kPropFileName, path) < 0) return kZemOutOfMemory;
  char* copy = AssignCString(f->path, path, f->allocator);
  if (copy == nullptr) return kZemOutOfMemory;
  f->path = copy;
  ResolvedPath where;
  const ZemResult resolved = ResolveServicePath(service, path, &where);
  if (resolved < 0) return resolved;
  // Confinement comes from the service. It turns on O_NOFOLLOW for the open and the /proc/self/fd
  // checks afterwards.
  const bool confined = service != nullptr && service->confinement != nullptr;
  int fd = -1;
  const ZemResult opened = OpenDescriptor(where, confined, access, type, &fd);
  if (opened < 0) return opened;
  // A temporary file's name is removed right after the open, so the file lives only through the
  // descriptor. If the unlink fails, the descriptor is closed and errno is returned.
  if ((type & kOpenTemporary) && unlinkat(where.folder(), where.leaf(), 0) != 0) {
    const ZemResult result = MapSystemError(errno);
    close(fd);
    return result;
  }
  f->fd = fd;
  f->access = access;
  f->type = type;
  f->position = 0;
  f->confined = confined;
  // The descriptor is stored before the properties are refreshed, so a refresh failure still
  // leaves the file open.
  return RefreshProperties(f);
}

ZemResult MakeTempFile(ZemAllocator* allocator, const char* folder,
                       const FileSystemService* service, ZemStream** out) {
  if (out == nullptr) return kZemInvalidArgument;
  *out = nullptr;
  if (allocator == nullptr) allocator = GetRuntimeAllocator();
  if (folder == nullptr || *folder == '\0') folder = DefaultTempFolder();
  // A confined service makes its temporary files only in an allowed folder.
  if (service != nullptr && service->confinement != nullptr) {
    ResolvedPath where;
    // The folder is only checked against the confinement; the temporary file itself is made with
    // mkostemp on the folder string as given.
    const ZemResult allowed = ResolveServicePath(service, folder, &where);
    if (allowed < 0) return allowed;
  }
  RuntimeFile* f = NewRuntimeFile(allocator);
  if (f == nullptr) return kZemOutOfMemory;
  ZemResult result = kZemOk;
  // mkostemp replaces the six X characters with a unique suffix and creates the file exclusively.
  // The length passed to NewText leaves out the pattern's NUL, which the second memcpy copies.
  static const char kPattern[] = "/sorv.XXXXXX";
  const size_t folderLength = strlen(folder);
  char* name = NewText(folderLength + sizeof(kPattern) - 1, allocator);
  if (f->fd >= 0) {
    result = kZemUnexpected;
  } else if (EnsureBag(f) < 0 || name == nullptr) {
    result = kZemOutOfMemory;
  } else {
    memcpy(name, folder, folderLength);
    memcpy(name + folderLength, kPattern, sizeof(kPattern));
    // Ownership of the buffer moves to f->path. Nulling name keeps the FreeString below from
    // freeing it.
    f->path = name;
    name = nullptr;
    const int fd = mkostemp(f->path, O_CLOEXEC);
    if (fd < 0) {
      result = MapSystemError(errno);
    } else {
      // The name is removed at once, so the file disappears when the descriptor closes; the path
      // remains only as a label in the bag.
      unlink(f->path);
      f->fd = fd;
      // The temporary file is read-write, and its type marks it temporary, so PropertyQuery
      // refuses to change its access mode.
      f->access = 1;
      f->type = kOpenTemporary | kOpenCreateAlways;
      f->position = 0;
      if (PropertySetString(f->bag, kPropFileName, f->path) < 0) {
        result = kZemOutOfMemory;
      } else {
        result = RefreshProperties(f);
      }
    }
  }
  FreeString(name);
  // On any failure the file is released, which closes its descriptor and frees its path.
  if (result < 0) {
    ReleaseRuntimeFile(f);
    return result;
  }
  *out = AsStream(f);
  return kZemOk;
}

ZemResult CreateTempFileEx(const ZemTempFileParams* params, ZemStream** out) {
  // The size field must equal the structure's size. No service is passed on, so no confinement
  // check applies.
  if (params == nullptr || params->size != sizeof(ZemTempFileParams)) return kZemInvalidArgument;
  return MakeTempFile(params->allocator, params->folder, nullptr, out);
}

}  // namespace engine
}  // namespace zemsdk
