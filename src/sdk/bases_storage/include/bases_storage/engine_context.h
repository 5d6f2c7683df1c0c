// The engine SDK context: one engine of the engine host loaded with one set of
// bases, the way engine events reach the scan consumer working on the calling
// thread, and the top-object operations one file is scanned through.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zemsdk/bases_state_notifier.h"
#include "zemsdk/engine/host_records.h"

namespace zemsdk {

class IBasesContext;

// What the engine side asks of the consumer scanning on the current thread.
class IBaseScanProxy {
 public:
  virtual ~IBaseScanProxy() = default;
  virtual int32_t GetDepth() = 0;
  virtual void IncrementDepth() = 0;
  virtual void DecrementDepth() = 0;
  // The crash-protection supervisor of the scanning thread; may be null.
  virtual IBasesStateNotifier* GetSupervisor() = 0;
  // One engine event of the object being scanned; the result goes back to the
  // engine. Must not throw.
  [[nodiscard]] virtual ZemResult OnEngineEvent(IBasesContext* context, void* object, uint32_t code,
                                                ZemPropertyBag* properties) = 0;
  // Leading bytes of a temporary stream opened at `level` kept in memory.
  virtual uint32_t GetTempStreamLimit(int32_t level) = 0;
  // Stream bytes per temporary-stream chunk.
  virtual uint32_t GetMaxValue() = 0;
};

// Top-object operations of a loaded engine; one context serves every
// scanning thread at once, each with its own top object and scan proxy.
class IBasesContext {
 public:
  [[nodiscard]] virtual ZemResult CreateTopObject(void* heapValue, ZemTopObject** out) = 0;
  // Runs the scan with the calling thread's scan proxy's supervisor clock
  // running. REQUIRES: a scan proxy is set on the calling thread.
  [[nodiscard]] virtual ZemResult ScanTopObject(ZemTopObject* top, const ZemScanParams* params) = 0;
  [[nodiscard]] virtual ZemResult ReleaseTopObject(ZemTopObject* top) = 0;
  [[nodiscard]] virtual ZemResult SetObjectName(ZemTopObject* top, const std::string& name) = 0;
  [[nodiscard]] virtual ZemResult AttachIo(ZemTopObject* top, const ZemObjectIoCallbacks* io,
                                           void* value) = 0;
  // The calling thread's scan proxy (null clears it).
  virtual void SetScanProxy(IBaseScanProxy* proxy) = 0;
  virtual IBaseScanProxy* GetScanProxy() = 0;

 protected:
  ~IBasesContext() = default;
};

}  // namespace zemsdk

namespace bases_storage {

class IZemSdkContext {
 public:
  // Creates and loads the engine from `basesFolder` ("zembase.mox" and
  // `dbFileName` in it), with a fresh private temporary folder below
  // `tempRoot`. Returns 0 or -3 (engine failures); throws std::runtime_error
  // when the temporary folder or its "tmp" link cannot be made.
  [[nodiscard]] virtual int32_t Load(const std::string& basesFolder, const std::string& dbFileName,
                                     const std::string& tempRoot) = 0;
  virtual void Unload() = 0;
  virtual uint32_t GetRecordsCount() = 0;
  // Applies at the next Load.
  virtual void SetUseCache(bool useCache) = 0;
  virtual const ZemDbInfo* GetDbInfo() = 0;
  virtual zemsdk::IBasesContext* GetBasesContext() = 0;
  // The temporary folder of the last successful Load (empty before).
  virtual std::string GetTempFolder() = 0;
  virtual ~IZemSdkContext() = default;
};

// Throws std::runtime_error ("ThreadSpecificPtr: ...") or std::bad_alloc when
// the thread-specific key cannot be made.
std::unique_ptr<IZemSdkContext> CreateZemSdkContext(const std::string& basesFolder);

}  // namespace bases_storage
