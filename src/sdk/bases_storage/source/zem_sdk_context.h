// The engine SDK context (see bases_storage/engine_context.h).
#pragma once

#include <pthread.h>

#include <string>

#include "bases_storage/engine_context.h"
#include "temp_stream.h"

namespace zemsdk {

// The same object serves as the SDK context, as the bases context (GetBasesContext returns this)
// and, privately, as the temp-stream source, so all three interfaces share one engine, one
// database description and one temp folder.
class ZemSdkContext : public bases_storage::IZemSdkContext,
                      public IBasesContext,
                      private bases_storage::ITempStreamSource {
 public:
  explicit ZemSdkContext(const std::string& folder);
  ~ZemSdkContext() override;
  // Copying is deleted because the object keeps one engine pointer and a temp folder that only it
  // removes; two copies would both act on them.
  ZemSdkContext(const ZemSdkContext&) = delete;
  ZemSdkContext& operator=(const ZemSdkContext&) = delete;

  // IZemSdkContext
  int32_t Load(const std::string& basesFolder, const std::string& dbFileName,
               const std::string& tempRoot) override;
  void Unload() override;
  // dbInfo_ is value-initialised, so before anything fills it the count reads zero.
  uint32_t GetRecordsCount() override { return dbInfo_.recordCount; }
  void SetUseCache(bool useCache) override { useCache_ = useCache; }
  // Points into this object, so it is valid only while the context lives.
  const ZemDbInfo* GetDbInfo() override { return &dbInfo_; }
  IBasesContext* GetBasesContext() override { return this; }
  std::string GetTempFolder() override { return tempFolder_; }

  // IBasesContext
  [[nodiscard]] ZemResult CreateTopObject(void* heapValue, ZemTopObject** out) override;
  [[nodiscard]] ZemResult ScanTopObject(ZemTopObject* top, const ZemScanParams* params) override;
  [[nodiscard]] ZemResult ReleaseTopObject(ZemTopObject* top) override;
  [[nodiscard]] ZemResult SetObjectName(ZemTopObject* top, const std::string& name) override;
  [[nodiscard]] ZemResult AttachIo(ZemTopObject* top, const ZemObjectIoCallbacks* io,
                                   void* value) override;
  void SetScanProxy(IBaseScanProxy* proxy) override;
  IBaseScanProxy* GetScanProxy() override;

  // Static, so its address fits a plain function pointer; any state it needs arrives through
  // `user`.
  [[nodiscard]] static ZemResult OnEvent(void* user, void* object, uint32_t code,
                                         ZemPropertyBag* properties);

 private:
  // ITempStreamSource
  std::string GetTempStreamFolder() override { return tempFolder_; }

  // Makes a new private temporary folder below `tempRoot` and points the
  // bases folder's "tmp" link at it.
  void PrepareTempFolder(const std::string& linkPath, const std::string& tempRoot);
  void RemoveTempFolder();

  ZemEngine* engine_ = nullptr;
  ZemDbInfo dbInfo_{};
  bool useCache_ = false;
  std::string basesFolder_;
  // A pthread thread-specific key: each thread reads and writes its own value under it.
  pthread_key_t scanProxyKey_;
  // The temporary folder this context made (and alone removes).
  std::string tempFolder_;
};

}  // namespace zemsdk
