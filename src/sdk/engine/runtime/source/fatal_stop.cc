// The fatal-stop function handed to engine modules, the C library look-up
// behind it, and two small utilities of the module loader.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <cstdlib>
#include <cstring>

#include "zemsdk/engine/runtime/runtime_services.h"

namespace zemsdk {
namespace engine {
namespace {

std::atomic<FatalStopNotification> g_notification{nullptr};
// SetFatalStopNotification stores the context before the function, so a reader that loads a new
// function also sees the context stored with it.
std::atomic<void*> g_notificationContext{nullptr};

// The C library already in the process, or null.
void* FindCLibrary() {
  // RTLD_NOLOAD returns a library only if it is already loaded; the names are tried in this order.
  for (const char* name : {"libc.so", "libc.so.7", "libc.so.6"}) {
    if (void* handle = dlopen(name, RTLD_LAZY | RTLD_NOLOAD)) return handle;
  }
  return nullptr;
}

// Sends stack-check failures through FatalStop so the notification runs before the process stops.
void StackCheckHandler() { FatalStop(kFatalStackCheck); }

}  // namespace

FatalStopFunction g_fatalStop = FatalStop;

// The notification, when set, runs first and its return value becomes the result; a stack-check
// stop calls the C library's __stack_chk_fail and aborts if that returns, kinds 2 and 3 abort, and
// any other kind returns.
uintptr_t FatalStop(uint32_t kind) {
  uintptr_t notified = kind;
  if (FatalStopNotification notify = g_notification.load()) {
    notified = notify(g_notificationContext.load(), kind);
  }
  if (kind == kFatalStackCheck) {
    if (void* libc = FindCLibrary()) {
      if (auto fail = reinterpret_cast<void (*)()>(dlsym(libc, "__stack_chk_fail"))) fail();
    }
    abort();
  }
  if (kind == 2 || kind == 3) abort();
  return notified;
}

void SetFatalStopNotification(FatalStopNotification function, void* context) {
  g_notificationContext.store(context);
  g_notification.store(function);
}

// With a notification set, only abortFunction is filled, pointing at the stack-check handler;
// otherwise both fields take the C library's addresses, and with no C library found the record is
// left unchanged.
ZemResult FillRtlInitRecord(ZemRtlInitRecord* record) {
  if (record == nullptr) return kZemInvalidArgument;
  if (g_notification.load() != nullptr) {
    record->abortFunction = reinterpret_cast<void*>(&StackCheckHandler);
    return kZemOk;
  }
  void* libc = FindCLibrary();
  if (libc == nullptr) return kZemOk;
  record->stackCheckFail = dlsym(libc, "__stack_chk_fail");
  record->abortFunction = dlsym(libc, "abort");
  dlclose(libc);
  return kZemOk;
}

ZemResult GetExecutablePath(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return kZemInvalidArgument;
  ZemResult result = kZemOk;
  // readlink writes no terminator; a result filling the buffer is cut by one byte to make room for
  // it.
  const ssize_t n = readlink("/proc/self/exe", buffer, size);
  if (n < 0) {
    result = MapLoaderError();
  } else {
    buffer[static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1] = '\0';
    if (access(buffer, R_OK) != 0) result = MapLoaderError();
  }
  // Not found (for example no /proc) is reported as not implemented.
  return result == kZemNotFound ? kZemNotImplemented : result;
}

// Returns 1 and writes the sum only when base is below 2^63 and the sum stays at or below 2^63 -
// 1; since addend is below 2^32, the sum cannot wrap.
int AddOffsetChecked(uint64_t* out, uint64_t base, uint32_t addend) {
  constexpr uint64_t kMax = 0x7FFFFFFFFFFFFFFFull;
  if (out == nullptr || (base >> 63) != 0 || base + addend > kMax) return 0;
  *out = base + addend;
  return 1;
}

}  // namespace engine
}  // namespace zemsdk
