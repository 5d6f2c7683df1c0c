// Loader of system shared libraries (dlopen) for the module loader and the
// engine's modules.
#include <dlfcn.h>
#include <unistd.h>

#include "object_helpers.h"
#include "zemsdk/engine/runtime/runtime_services.h"

namespace zemsdk {
namespace engine {
namespace {

// Clears the handle before checking the path, so every failure after the handle check leaves it
// null. With kLoadFlagNoLoad the mode is RTLD_LAZY | RTLD_NOLOAD, which only finds a library that
// is already loaded; otherwise RTLD_NOW resolves every symbol at load time.
[[nodiscard]] ZemResult LoadModuleEx(SystemModuleLoader*, const char* path, uint32_t flags,
                                     void** handle) {
  if (handle == nullptr) return kZemInvalidArgument;
  *handle = nullptr;
  if (path == nullptr || *path == '\0') return kZemInvalidArgument;
  int mode = (flags & kLoadFlagNoLoad) ? (RTLD_LAZY | RTLD_NOLOAD) : RTLD_NOW;
#ifdef RTLD_DEEPBIND
  // Where RTLD_DEEPBIND is not defined, kLoadFlagDeepBind is silently ignored.
  if (flags & kLoadFlagDeepBind) mode |= RTLD_DEEPBIND;
#endif
  void* module = dlopen(path, mode);
  if (module == nullptr) {
    if (flags & kLoadFlagNoLoad) return kZemNotFound;
    // A path that access cannot read is reported through MapLoaderError; a readable file that
    // dlopen still rejects gives kZemUnspecified.
    if (access(path, R_OK) != 0) return MapLoaderError();
    return kZemUnspecified;
  }
  *handle = module;
  return kZemOk;
}

[[nodiscard]] ZemResult LoadModule(SystemModuleLoader* self, const char* path, void** handle) {
  return LoadModuleEx(self, path, 0, handle);
}

// A null handle or an empty name gives null without calling dlsym.
void* GetSymbol(SystemModuleLoader*, void* handle, const char* name) {
  if (handle == nullptr || name == nullptr || *name == '\0') return nullptr;
  return dlsym(handle, name);
}

// The result of dlclose is ignored, so this always reports kZemOk.
[[nodiscard]] ZemResult UnloadModule(SystemModuleLoader*, void* handle) {
  if (handle != nullptr) dlclose(handle);
  return kZemOk;
}

[[nodiscard]] ZemResult QueryInterface(SystemModuleLoader* self, uint32_t id, void** out) {
  return AnswerQuery(out, id == 5 || id == kModuleLoaderInterfaceId ? self : nullptr);
}

void* ReturnSelf(SystemModuleLoader* self) { return self; }
void NoDelete(SystemModuleLoader*) {}

// Entries are positional and must follow the order of SystemModuleLoaderTable; NoDelete keeps the
// static instance from ever being freed.
const SystemModuleLoaderTable kSystemModuleLoaderTable = {
    LoadModule, GetSymbol, UnloadModule, QueryInterface, ReturnSelf, LoadModuleEx, ReturnSelf,
    NoDelete,
};

}  // namespace

SystemModuleLoader* GetSystemModuleLoader() {
  // A function-local static, built once on first call and shared by every caller.
  static SystemModuleLoader instance{&kSystemModuleLoaderTable, GetRuntimeAllocator()};
  return &instance;
}

}  // namespace engine
}  // namespace zemsdk
