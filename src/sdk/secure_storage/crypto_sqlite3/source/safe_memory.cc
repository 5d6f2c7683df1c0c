// Zeroing allocator for SQLite: every block carries an 8-byte header with its
// usable size, so that a free can wipe the whole block.
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hux/crypto/buffer.h"
#include "hux/crypto/sqlite/sqlcrypto.h"

namespace {

constexpr std::size_t kHeaderSize = 8;
bool g_safeMemoryInstalled = false;

int64_t* HeaderOf(void* p) { return reinterpret_cast<int64_t*>(static_cast<char*>(p) - kHeaderSize); }

void* SafeMalloc(int n) {
  if (n < 0) return nullptr;
  const int64_t rounded = (static_cast<int64_t>(n) + 7) & ~static_cast<int64_t>(7);
  auto* block = static_cast<int64_t*>(std::malloc(static_cast<std::size_t>(rounded) + kHeaderSize));
  if (block == nullptr) return nullptr;
  *block = rounded;
  return block + 1;
}

void SafeFree(void* p) {
  if (p == nullptr) return;
  int64_t* block = HeaderOf(p);
  hux::crypto::SecureWipe(block, static_cast<std::size_t>(*block) + kHeaderSize);
  std::free(block);
}

// A moved or shrunk block must not reach the C library unwiped, so growth and
// shrinking both go through a fresh block and a wiping free.
void* SafeRealloc(void* p, int n) {
  if (p == nullptr) return SafeMalloc(n);
  if (n < 0) return nullptr;
  void* fresh = SafeMalloc(n);
  if (fresh == nullptr) return nullptr;
  const std::size_t old_size = static_cast<std::size_t>(*HeaderOf(p));
  std::memcpy(fresh, p, old_size < static_cast<std::size_t>(n) ? old_size : static_cast<std::size_t>(n));
  SafeFree(p);
  return fresh;
}

int SafeSize(void* p) { return p == nullptr ? 0 : static_cast<int>(static_cast<uint32_t>(*HeaderOf(p))); }
int SafeRoundup(int n) {
  const int64_t rounded = (static_cast<int64_t>(n) + 7) & ~static_cast<int64_t>(7);
  return rounded > INT32_MAX ? (INT32_MAX & ~7) : static_cast<int>(rounded);
}
[[nodiscard]] int SafeInit(void*) { return SQLITE_OK; }
void SafeShutdown(void*) {}

const sqlite3_mem_methods kSafeMemMethods = {SafeMalloc,  SafeFree, SafeRealloc, SafeSize,
                                             SafeRoundup, SafeInit, SafeShutdown, nullptr};

}  // namespace

int cryptosql3SetSafeMemMethods() { return sqlite3_config(SQLITE_CONFIG_MALLOC, &kSafeMemMethods); }

void SqlCryptoInitialize() {
  if (g_safeMemoryInstalled) return;
  int rc = sqlite3_shutdown();
  if (rc != SQLITE_OK) HUX_SQLITE_THROW_EXPR(rc, "sqlite3_shutdown()");
  rc = cryptosql3SetSafeMemMethods();
  if (rc != SQLITE_OK) HUX_SQLITE_THROW_EXPR(rc, "cryptosql3SetSafeMemMethods()");
  g_safeMemoryInstalled = true;
}
