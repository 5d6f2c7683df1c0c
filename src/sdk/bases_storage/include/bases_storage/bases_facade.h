// The bases facade (one per process), its bases reader and the bases
// contexts: the bases are loaded once, reloaded after an update while scans go
// on with the engine they took, and the old engine is destroyed when its last
// scan gives it back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bases_storage/engine_context.h"

namespace bases_storage {

class IAvBasesContext {
 public:
  virtual IZemSdkContext* GetEngineContext() = 0;
  virtual ~IAvBasesContext() = default;
};

class IAvBasesContextInner : public IAvBasesContext {
 public:
  virtual void AddUse() = 0;
  virtual void DropUse() = 0;
  virtual bool IsUnused() = 0;
};

// Thread-safe.
class IBasesReader {
 public:
  // Loads and installs at once. Returns 0, 20 (no engine context could be
  // made) or 768 (the engine failed); throws as IZemSdkContext::Load.
  [[nodiscard]] virtual int32_t Load(const std::string& folder, const std::string& dbFileName,
                                     const std::string& tempRoot) = 0;
  // Loads a second set and installs it once the current one is unused.
  [[nodiscard]] virtual int32_t Reload(const std::string& folder, const std::string& tempRoot) = 0;
  // The newest loaded context, held until ReleaseContext; null when none.
  virtual IAvBasesContext* AcquireContext() = 0;
  virtual void ReleaseContext(IAvBasesContext* context) = 0;
  virtual uint32_t GetRecordsCount() = 0;
  virtual std::string GetBasesFolder() = 0;
  virtual void SetUseCache(bool useCache) = 0;
  virtual ~IBasesReader() = default;
};

using EngineContextMaker =
    std::function<std::unique_ptr<IZemSdkContext>(const std::string& folder)>;

// A reader making its engine contexts with `maker` (CreateZemSdkContext when
// empty).
std::unique_ptr<IBasesReader> CreateBasesReader(EngineContextMaker maker = {});

}  // namespace bases_storage

class IBasesFacade {
 public:
  // First successful call loads; later calls return 0 and do nothing.
  [[nodiscard]] virtual int32_t LoadBases(const std::string& basesFolder,
                                          const std::string& dbFileName,
                                          const std::string& tempRoot) = 0;
  // -55 before a successful load.
  [[nodiscard]] virtual int32_t ReloadBases(const std::string& tempRoot) = 0;
  virtual const std::string& GetBasesFolder() = 0;
  // Null before a successful load; owned by the facade.
  virtual bases_storage::IBasesReader* GetBasesReader() = 0;
  virtual void SetUseCache(bool useCache) = 0;
  virtual ~IBasesFacade() = default;
};

namespace bases_storage {

// The process-wide facade, made on first use.
IBasesFacade& GetBasesFacade();
// A facade of its own (tests).
std::unique_ptr<IBasesFacade> CreateBasesFacade(EngineContextMaker maker = {});

}  // namespace bases_storage
