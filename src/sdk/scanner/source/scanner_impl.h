// The scanner object over the explorer (see scanner/scanner.h).
#pragma once

#include "base_impl.h"
#include "scanner/scanner.h"

namespace scanner {

class ScannerImpl : public BaseImpl<IScannerObserver>, public IScanner, public IScannerSettings {
 public:
  // `protection`: the crash protection the consumers register with (the
  // process-wide one when null); not owned, outlives the scanner.
  ScannerImpl(uint32_t consumers, BasesReaderSource readers,
              zemsdk::crash_protection::CrashProtection* protection = nullptr);

  // IScanner
  void Start(int32_t mode, IScannerObserver* observer) override;
  void StartAndWait(int32_t mode, IScannerObserver* observer) override;
  void Stop() override { explorer->Stop(); }
  void Pause() override { explorer->Pause(); }
  void Resume() override { explorer->Resume(); }
  IScannerSettings* GetSettings() override { return this; }

  // IScannerSettings
  void ClearPaths() override { DoClearPaths(); }
  void AddPath(const std::string& path) override { DoAddPath(path); }
  void AddExclusion(const std::string& pattern) override { DoAddExclusion(pattern); }
  void SetConsumersCount(uint32_t n) override { consumersCount = n; }
  void SetRootItemSkipped(bool value) override { rootItemSkipped = value; }
  void SetSkipType(uint32_t kind) override {
    if (kind <= 4) skipTypeMask = 1u << kind;
  }

  // The explorer's side
  void GetConsumers(
      std::vector<std::shared_ptr<fs_multi_explorer::IFsExplorer::Consumer>>& out) override;
  void OnOperationStarted() override;
  void OnOperationFinished() override;

  uint32_t GetSkipTypeMaskForTest() const { return skipTypeMask; }

 private:
  BasesReaderSource readers_;
  zemsdk::crash_protection::CrashProtection* protection_;
};

}  // namespace scanner
