// Counted strings and the path functions shared by the loaders and the host.
#include <cstring>

#include "zemsdk/engine/runtime/property_set.h"

namespace zemsdk {
namespace engine {
namespace {

// Each block holds the allocator pointer, then the 32-bit length, then the characters and a NUL;
// handles point at the characters.
constexpr size_t kHeader = sizeof(ZemAllocator*) + sizeof(uint32_t);

// Valid only for handles returned by NewText.
char* BlockOf(const char* handle) { return const_cast<char*>(handle) - kHeader; }

}  // namespace

ZemAllocator* CountedAllocator(const char* handle) {
  if (handle == nullptr) return nullptr;
  ZemAllocator* allocator;
  // The header is read with memcpy, so no alignment is assumed.
  memcpy(&allocator, BlockOf(handle), sizeof(allocator));
  return allocator;
}

uint32_t CountedLength(const char* handle) {
  if (handle == nullptr) return 0;
  uint32_t length;
  memcpy(&length, BlockOf(handle) + sizeof(ZemAllocator*), sizeof(length));
  return length;
}

void FreeString(char* handle) {
  if (handle == nullptr) return;
  Free(CountedAllocator(handle), BlockOf(handle));
}

// The limit keeps the length within 32 bits; only the terminator is set, and the caller fills the
// characters.
char* NewText(size_t length, ZemAllocator* allocator) {
  if (allocator == nullptr || length > 0xFFFFFFFFu - kHeader - 1) return nullptr;
  auto* block = static_cast<char*>(Allocate(allocator, length + kHeader + 1));
  if (block == nullptr) return nullptr;
  const uint32_t length32 = static_cast<uint32_t>(length);
  memcpy(block, &allocator, sizeof(allocator));
  memcpy(block + sizeof(allocator), &length32, sizeof(length32));
  char* characters = block + kHeader;
  characters[length] = '\0';
  return characters;
}

// The new block is filled before the old one is freed, so text may point into handle; on failure
// null is returned and handle is left untouched.
char* AssignText(char* handle, const char* text, size_t length, ZemAllocator* allocator) {
  if (text == nullptr && length != 0) return nullptr;
  char* characters = NewText(length, allocator);
  if (characters == nullptr) return nullptr;
  if (length != 0) memcpy(characters, text, length);
  FreeString(handle);
  return characters;
}

char* AssignCString(char* handle, const char* text, ZemAllocator* allocator) {
  if (text == nullptr) {
    FreeString(handle);
    return nullptr;
  }
  return AssignText(handle, text, strlen(text), allocator);
}

// The copy takes other's allocator, not the one handle was made with.
char* CopyString(char* handle, const char* other) {
  if (other == nullptr) {
    FreeString(handle);
    return nullptr;
  }
  return AssignText(handle, other, CountedLength(other), CountedAllocator(other));
}

// Includes the final slash: "a/b/c" gives 4; a name without a slash gives 0.
size_t DirectoryPartLength(const char* path) {
  if (path == nullptr || *path == '\0') return 0;
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
}

// Length without the extension: "dir/name.txt" gives 8; "a.b/c" gives 5, because dots in the
// folder part are skipped.
size_t StemLength(const char* path) {
  if (path == nullptr || *path == '\0') return 0;
  const size_t length = strlen(path);
  if (path[length - 1] == '/') return length;
  if (path[length - 1] == '.') return length - 1;
  const size_t start = DirectoryPartLength(path);
  const char* dot = strrchr(path + start, '.');
  return dot == nullptr ? length : static_cast<size_t>(dot - path);
}

size_t LeadingSlashCount(const char* name) {
  size_t n = 0;
  while (name != nullptr && name[n] == '/') ++n;
  return n;
}

// On success the buffer holds the folder with its trailing slash.
ZemResult ExecutableFolder(char* buffer, size_t size) {
  const ZemResult result = GetExecutablePath(buffer, size);
  if (result < 0) return result;
  buffer[DirectoryPartLength(buffer)] = '\0';
  return kZemOk;
}

}  // namespace engine
}  // namespace zemsdk
