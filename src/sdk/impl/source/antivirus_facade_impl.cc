// The anti-virus facade (see antivirus_facade.h).
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "bases_storage/bases_facade.h"
#include "oxa/intrusive_ptr.h"
#include "oxa/system/datetime/posix/datetime.h"
#include "sdk_status.h"
#include "zemsdk/antivirus_facade.h"
#include "zemsdk/bases_archive/bases_archive.h"
#include "zemsdk/utils/oxa_utils.h"

namespace zemsdk {

const char kBasesManifestName[] = "zembase.mft";

namespace {

class AntivirusFacadeImpl : public IAntivirusFacade {
 public:
  AntivirusFacadeImpl(std::string componentPath, std::string basesRoot, IBasesFacade* basesFacade,
                      scanner::IFactory* scannerFactory, oxa::IServiceLocator* locator)
      : componentPath_(std::move(componentPath)),
        basesRoot_(std::move(basesRoot)),
        basesFacade_(basesFacade),
        scannerFactory_(scannerFactory),
        locator_(locator) {}

  void InitAsync(IAntivirusStatusObserver* observer) override {
    oxa_utils::RunInThreadPool(locator_.get(), [this, observer] { LoadBases(observer); });
  }

  std::unique_ptr<scanner::IScanner> CreateScanner(int count) override {
    return scannerFactory_->CreateScanner(count > 0 ? static_cast<uint32_t>(count) : 0u);
  }

  std::unique_ptr<scanner::IFilesCounter> CreateFilesCounter() override {
    return scannerFactory_->CreateFilesCounter();
  }

 private:
  void LoadBases(IAntivirusStatusObserver* observer) {
    const AsyncStatus status = RunReportingStatus([this] {
      if (basesFacade_ == nullptr) return -1;
      return static_cast<int>(
          basesFacade_->LoadBases(componentPath_, kBasesManifestName, basesRoot_));
    });
    if (status.status == 0) NoteLoadedBasesDate();
    // A failure that says nothing about itself is not retried at once.
    if (status.status == kStatusUnknownFailure)
      std::this_thread::sleep_for(std::chrono::seconds(1));
    ReportOnce(status, [observer](int code, std::string message) {
      observer->OnInitCompleted(code, std::move(message));
    });
  }

  // Until an update records the date of the bases it installed, the date
  // of the bases that came with the product is the one the engine loaded:
  // without it an update report (and the pages showing one) would have no
  // date for the bases in use.
  void NoteLoadedBasesDate() {
    try {
      std::unique_ptr<IBasesArchive> archive = CreateBasesArchive();
      if (archive->GetPrimaryIndexDate() != 0) return;
      bases_storage::IBasesReader* reader = basesFacade_->GetBasesReader();
      if (reader == nullptr) return;
      bases_storage::IAvBasesContext* context = reader->AcquireContext();
      if (context == nullptr) return;
      const ZemDbInfo* info = context->GetEngineContext()->GetDbInfo();
      std::tm utc{};
      if (info != nullptr && info->year > 1970) {
        utc.tm_year = info->year - 1900;
        utc.tm_mon = info->month - 1;
        utc.tm_mday = info->day;
        utc.tm_hour = info->hour;
        utc.tm_min = info->minute;
        utc.tm_sec = info->second;
      }
      reader->ReleaseContext(context);
      if (utc.tm_year == 0) return;  // the engine gave no date
      archive->SetPrimaryIndexDate(
          oxa::datetime::FromPosixTime(oxa::datetime::posix::CalendarToTicks(utc)));
    } catch (const std::exception&) {
      // No date noted: the bases stay undated as before.
    }
  }

  const std::string componentPath_;
  const std::string basesRoot_;
  IBasesFacade* const basesFacade_;
  scanner::IFactory* const scannerFactory_;
  const oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
};

}  // namespace

std::unique_ptr<IAntivirusFacade> MakeAntivirusFacade(const std::string& componentPath,
                                                      const std::string& basesRoot,
                                                      IBasesFacade* basesFacade,
                                                      scanner::IFactory* scannerFactory,
                                                      oxa::IServiceLocator* locator) {
  return std::make_unique<AntivirusFacadeImpl>(componentPath, basesRoot, basesFacade,
                                               scannerFactory, locator);
}

}  // namespace zemsdk
