// Runtime services handed to the engine's modules and used by the module
// loader: the heap allocator, the system library loader, locks, condition
// variables, read-write locks and named semaphores, thread-local slots,
// virtual memory, text conversion, the fatal-stop function and two small
// utilities. Every service is an object whose first word points at its table
// of operations (slot order fixed: engine modules call them by slot). Nothing
// here throws; failures are engine result codes. Objects a service makes come
// from an engine allocator and go back to it through their release slot.
// The process-wide instances are made on first use (thread-safe) and live
// until exit; lock objects are as thread-safe as their system counterparts.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstddef>
#include <cstdint>

#include "zemsdk/engine/engine_objects.h"
#include "zemsdk/engine/host_records.h"
#include "zemsdk/engine/result_codes.h"

namespace zemsdk {
namespace engine {

// System error numbers (errno or a thread function's result) as engine codes.
[[nodiscard]] ZemResult MapSystemError(int error);
// The loader's mapping of errno as it stands now.
[[nodiscard]] ZemResult MapLoaderError();
// The same table for a given number (MapLoaderError() == MapLoaderErrno(errno)).
[[nodiscard]] ZemResult MapLoaderErrno(int error);

using ZemReservedOp = ZemResult (*)(void* self);

// ---- allocator ------------------------------------------------------------

struct RuntimeAllocatorTable {
  ZemAllocatorTable base;          // 0 allocate (zero-filled), 1 reallocate, 2 free
  ZemReservedOp reserved[4];       // 3-6
  void* (*noEffect)(ZemAllocator* self);  // 7: returns the object
  void (*deletingDestructor)(ZemAllocator* self);  // 8
};

// The runtime's process-wide allocator over the C library.
ZemAllocator* GetRuntimeAllocator();

// ---- system library loader -------------------------------------------------

constexpr uint32_t kModuleLoaderInterfaceId = 0x259659FC;
constexpr uint32_t kLoadFlagDeepBind = 0x2;    // bit 2: RTLD_DEEPBIND
constexpr uint32_t kLoadFlagNoLoad = 0x4;      // bit 4: only a library already loaded

struct SystemModuleLoader;
struct SystemModuleLoaderTable {
  ZemResult (*loadModule)(SystemModuleLoader* self, const char* path, void** handle);
  void* (*getSymbol)(SystemModuleLoader* self, void* handle, const char* name);
  ZemResult (*unloadModule)(SystemModuleLoader* self, void* handle);
  ZemResult (*queryInterface)(SystemModuleLoader* self, uint32_t id, void** out);
  void* (*noEffect4)(SystemModuleLoader* self);
  ZemResult (*loadModuleEx)(SystemModuleLoader* self, const char* path, uint32_t flags,
                            void** handle);
  void* (*noEffect6)(SystemModuleLoader* self);
  void (*deletingDestructor)(SystemModuleLoader* self);
};
struct SystemModuleLoader {
  const SystemModuleLoaderTable* table;
  ZemAllocator* allocator;
};
SystemModuleLoader* GetSystemModuleLoader();

// ---- locks -------------------------------------------------------------------

struct RuntimeMutex;
struct RuntimeMutexTable {
  ZemResult (*release)(RuntimeMutex* self);
  ZemResult (*lock)(RuntimeMutex* self);
  ZemResult (*unlock)(RuntimeMutex* self);
  ZemReservedOp reserved[4];  // 3-6
  void (*destructor)(RuntimeMutex* self);
  void (*deletingDestructor)(RuntimeMutex* self);
};
struct RuntimeMutex {
  const RuntimeMutexTable* table;
  ZemAllocator* allocator;
  pthread_mutex_t mutex;
};

struct RuntimeRecursiveMutex;
struct RuntimeRecursiveMutexTable {
  ZemResult (*release)(RuntimeRecursiveMutex* self);
  ZemResult (*lock)(RuntimeRecursiveMutex* self);
  ZemResult (*lockAgain)(RuntimeRecursiveMutex* self);
  ZemResult (*unlock)(RuntimeRecursiveMutex* self);
  ZemReservedOp reserved[4];  // 4-7
  void (*destructor)(RuntimeRecursiveMutex* self);
  void (*deletingDestructor)(RuntimeRecursiveMutex* self);
};
struct RuntimeRecursiveMutex {
  const RuntimeRecursiveMutexTable* table;
  ZemAllocator* allocator;
  pthread_mutex_t mutex;
};

struct RuntimeCondition;
struct RuntimeConditionTable {
  ZemResult (*release)(RuntimeCondition* self);
  ZemResult (*lock)(RuntimeCondition* self);
  ZemResult (*unlock)(RuntimeCondition* self);
  ZemResult (*broadcast)(RuntimeCondition* self);
  ZemResult (*wait)(RuntimeCondition* self);
  ZemResult (*timedWait)(RuntimeCondition* self, uint32_t milliseconds);
  ZemReservedOp reserved[4];  // 6-9
  void (*destructor)(RuntimeCondition* self);
  void (*deletingDestructor)(RuntimeCondition* self);
};
struct RuntimeCondition {
  const RuntimeConditionTable* table;
  ZemAllocator* allocator;
  pthread_mutex_t mutex;
  pthread_cond_t condition;
};

constexpr uint32_t kRwLockInterfaceId = 0x4588EFE8;
struct RuntimeRwLock;
struct RuntimeRwLockTable {
  ZemResult (*release)(RuntimeRwLock* self);
  ZemResult (*readLock)(RuntimeRwLock* self);
  ZemResult (*writeLock)(RuntimeRwLock* self);
  ZemResult (*unlock)(RuntimeRwLock* self);
  ZemResult (*tryReadLock)(RuntimeRwLock* self);
  ZemResult (*tryWriteLock)(RuntimeRwLock* self);
  ZemResult (*queryInterface)(RuntimeRwLock* self, uint32_t id, void** out);
  void (*destructor)(RuntimeRwLock* self);
  void (*deletingDestructor)(RuntimeRwLock* self);
};
struct RuntimeRwLock {
  const RuntimeRwLockTable* table;
  ZemAllocator* allocator;
  pthread_rwlock_t lock;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(RuntimeMutex) == 32, "RuntimeMutex size");
static_assert(sizeof(RuntimeRecursiveMutex) == 32, "RuntimeRecursiveMutex size");
static_assert(sizeof(RuntimeCondition) == 80, "RuntimeCondition size");
static_assert(sizeof(RuntimeRwLock) == 40, "RuntimeRwLock size");
#endif

constexpr uint32_t kSemaphoreSecondFaceId = 0x92D15641;
struct RuntimeNamedSemaphore;
struct RuntimeNamedSemaphoreTable {
  ZemResult (*release)(RuntimeNamedSemaphore* self);
  ZemResult (*wait)(RuntimeNamedSemaphore* self);
  ZemResult (*post)(RuntimeNamedSemaphore* self);
  ZemReservedOp reserved[4];  // 3-6
  void (*destructor)(RuntimeNamedSemaphore* self);
  void (*deletingDestructor)(RuntimeNamedSemaphore* self);
  ZemResult (*timedWait)(RuntimeNamedSemaphore* self, uint32_t milliseconds);
  ZemResult (*unlink)(RuntimeNamedSemaphore* self);
  const char* (*name)(RuntimeNamedSemaphore* self);
  ZemResult (*queryInterface)(RuntimeNamedSemaphore* self, uint32_t id, void** out);
};
// The second face: a pointer to the object's `face2` word.
using SemaphoreFace = const struct SemaphoreFaceTable*;
struct SemaphoreFaceTable {
  ZemResult (*release)(SemaphoreFace* self);
  ZemResult (*wait)(SemaphoreFace* self);
  ZemResult (*post)(SemaphoreFace* self);
  ZemResult (*timedWait)(SemaphoreFace* self, uint32_t milliseconds);
  ZemResult (*unlink)(SemaphoreFace* self);
  const char* (*name)(SemaphoreFace* self);
  ZemResult (*queryInterface)(SemaphoreFace* self, uint32_t id, void** out);
};
struct RuntimeNamedSemaphore {
  const RuntimeNamedSemaphoreTable* table;
  SemaphoreFace face2;
  sem_t* handle;
  char* name;  // "/"-prefixed
  uint32_t length;
  uint32_t capacity;
  ZemAllocator* allocator;
};

constexpr uint32_t kLockFactoryInterfaceId = 0x8C8E6ED1;
constexpr uint32_t kLockFactorySecondFaceId = 0xDBAE9325;
struct LockFactory;
using LockFactoryFace = const struct LockFactoryFaceTable*;
struct LockFactoryFaceTable {
  ZemResult (*openNamedSemaphore)(LockFactoryFace* self, const char* name, SemaphoreFace** out);
};
struct LockFactoryTable {
  RuntimeMutex* (*createMutex)(LockFactory* self, uint32_t recursive);
  RuntimeRecursiveMutex* (*createRecursiveMutex)(LockFactory* self);
  RuntimeCondition* (*createCondition)(LockFactory* self);
  ZemResult (*createNamedSemaphore)(LockFactory* self, RuntimeNamedSemaphore** out,
                                    const char* name);
  ZemResult (*queryInterface)(LockFactory* self, uint32_t id, void** out);
  RuntimeRwLock* (*createRwLock)(LockFactory* self);
  void* (*noEffect)(LockFactory* self);
  void (*deletingDestructor)(LockFactory* self);
  ZemResult (*openNamedSemaphore)(LockFactory* self, const char* name, SemaphoreFace** out);
};
struct LockFactory {
  const LockFactoryTable* table;
  LockFactoryFace face2;
  ZemAllocator* allocator;
  bool owned;  // made by CreateLockFactory (freed through the allocator)
};
LockFactory* GetLockFactory();
// A factory over `allocator` (the engine host's own); null without memory.
LockFactory* CreateLockFactory(ZemAllocator* allocator);
void DestroyLockFactory(LockFactory* factory);

// ---- thread-local storage ---------------------------------------------------

struct TlsSlot;
struct TlsSlotTable {
  ZemResult (*getValue)(TlsSlot* self, void** out);
  ZemResult (*setValue)(TlsSlot* self, void* value);
  ZemResult (*noEffect)(TlsSlot* self);
  void (*deletingDestructor)(TlsSlot* self);
};
struct TlsSlot {
  const TlsSlotTable* table;
  pthread_key_t key;
  uint32_t references;
};
struct TlsService;
struct TlsServiceTable {
  ZemResult (*allocSlot)(TlsService* self, TlsSlot** slot);
  ZemResult (*freeSlot)(TlsService* self, TlsSlot** slot);
  ZemReservedOp reserved[4];  // 2-5
  void (*destructor)(TlsService* self);
  void (*deletingDestructor)(TlsService* self);
};
struct TlsService {
  const TlsServiceTable* table;
  ZemAllocator* allocator;
  pthread_mutex_t mutex;
};
TlsService* CreateTlsService(ZemAllocator* allocator);
void DestroyTlsService(TlsService* service);

// ---- virtual memory ------------------------------------------------------------

constexpr uint32_t kVirtualMemoryInterfaceId = 13;
constexpr uint32_t kProtRead = 1, kProtWrite = 2, kProtExecute = 4;
struct VirtualMemoryService;
struct VirtualMemoryServiceTable {
  size_t (*pageSize)(VirtualMemoryService* self);
  ZemResult (*allocate)(VirtualMemoryService* self, void** out, size_t size, uint32_t protection,
                        void* hint);
  ZemResult (*free)(VirtualMemoryService* self, void* address, size_t size);
  ZemResult (*protect)(VirtualMemoryService* self, void* address, size_t size,
                       uint32_t protection);
  ZemResult (*noEffect4)(VirtualMemoryService* self);
  ZemResult (*queryInterface)(VirtualMemoryService* self, uint32_t id, void** out);
  void* (*noEffect6)(VirtualMemoryService* self);
  void (*deletingDestructor)(VirtualMemoryService* self);
};
struct VirtualMemoryService {
  const VirtualMemoryServiceTable* table;
};
VirtualMemoryService* GetVirtualMemoryService();
void ReleaseVirtualMemoryService(VirtualMemoryService* service);

// ---- text conversion ------------------------------------------------------------

enum CharsetEncoding : uint32_t {
  kEncodingUtf8 = 1,
  kEncodingUtf16 = 2,        // host byte order
  kEncodingUtf8Raw = 5,      // UTF-8 carrying invalid bytes through (source only)
  kEncodingUtf8Raw2 = 6,     // same as 5
};
struct CharsetConverter;
struct CharsetConverterTable {
  uint32_t (*version)(CharsetConverter* self);  // returns 3
  ZemResult (*convert)(CharsetConverter* self, uint32_t from, uint32_t to, uint32_t flags,
                       const void* source, size_t sourceLength, void* destination,
                       size_t* destinationLength);
  ZemReservedOp reserved[4];  // 2-5
  void* (*noEffect)(CharsetConverter* self);
  void (*deletingDestructor)(CharsetConverter* self);
};
struct CharsetConverter {
  const CharsetConverterTable* table;
  ZemAllocator* allocator;
};
// Sets up an embedded converter (no destructor needed).
void InitCharsetConverter(CharsetConverter* converter, ZemAllocator* allocator);

// ---- fatal stop and utilities ------------------------------------------------------

using FatalStopFunction = uintptr_t (*)(uint32_t kind);
using FatalStopNotification = uintptr_t (*)(void* context, uint32_t kind);
constexpr uint32_t kFatalStackCheck = 1;

// The process-wide pointer handed to engine modules.
extern FatalStopFunction g_fatalStop;
uintptr_t FatalStop(uint32_t kind);
void SetFatalStopNotification(FatalStopNotification function, void* context);

// Fills words 3 and 4 of a module's runtime initialisation record.
[[nodiscard]] ZemResult FillRtlInitRecord(ZemRtlInitRecord* record);
// Path of the running executable ("/proc/self/exe"), terminated.
[[nodiscard]] ZemResult GetExecutablePath(char* buffer, size_t size);
// out = base + addend unless that passes 0x7FFFFFFFFFFFFFFF; 1 on success, 0 otherwise.
int AddOffsetChecked(uint64_t* out, uint64_t base, uint32_t addend);

}  // namespace engine
}  // namespace zemsdk
