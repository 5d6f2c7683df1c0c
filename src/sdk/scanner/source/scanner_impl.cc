/*
 * Connects the scanner interface to the file-system explorer. Start and StartAndWait first put the
 * mode and observer in thread-local slots, then hand this object to the explorer in consume mode.
 * GetConsumers and OnOperationStarted read those slots, so they see the values only when the
 * explorer calls them on the thread that started the run. Each consumer gets its own bases reader,
 * the run's mode and observer, and the crash protection. OnOperationFinished swaps the stored
 * observer out, so each stored observer is told of completion once. The file also holds the
 * factory for scanners and file counters, and the names of the event kinds.
 */
#include "scanner_impl.h"

#include "bases_storage/bases_facade.h"
#include "consumer_impl.h"
#include "files_counter_impl.h"

namespace scanner {
namespace {

// The mode and observer of the start in progress on this thread: a start the
// explorer refuses (a run is active) must not touch the running one's.
thread_local int32_t t_starting_mode = 0;
thread_local IScannerObserver* t_starting_scan_observer = nullptr;

}  // namespace

ScannerImpl::ScannerImpl(uint32_t consumers, BasesReaderSource readers,
                         zemsdk::crash_protection::CrashProtection* protection)
    : readers_(std::move(readers)), protection_(protection) {
  consumersCount = consumers;
  // With no reader source given, the process-wide bases facade is used, and it is asked again for
  // every consumer built.
  if (!readers_) readers_ = [] { return bases_storage::GetBasesFacade().GetBasesReader(); };
}

void ScannerImpl::Start(int32_t mode, IScannerObserver* scanObserver) {
  t_starting_mode = mode;
  t_starting_scan_observer = scanObserver;
  explorer->Start(fs_multi_explorer::kWalkModeConsume, this);
}

void ScannerImpl::StartAndWait(int32_t mode, IScannerObserver* scanObserver) {
  t_starting_mode = mode;
  t_starting_scan_observer = scanObserver;
  explorer->StartAndWait(fs_multi_explorer::kWalkModeConsume, this);
}

void ScannerImpl::GetConsumers(
    std::vector<std::shared_ptr<fs_multi_explorer::IFsExplorer::Consumer>>& out) {
  // Builds one consumer per count. SetConsumersCount may change the count between runs, and a
  // count of zero leaves `out` unchanged.
  for (uint32_t i = 0; i < consumersCount; ++i) {
    out.push_back(std::make_shared<ConsumerImpl>(readers_(), t_starting_mode,
                                                 t_starting_scan_observer, protection_));
  }
}

void ScannerImpl::OnOperationStarted() {
  // Copies the slots into members only once the explorer begins the operation, so a refused start
  // on this thread changes nothing but the slots.
  startMode = t_starting_mode;
  observer.store(t_starting_scan_observer);
}

void ScannerImpl::OnOperationFinished() {
  // The exchange leaves null behind, so a second finish notice for the same run finds nothing to
  // call.
  IScannerObserver* done = observer.exchange(nullptr);
  if (done != nullptr) done->OnScanCompleted();
}

namespace {

class FactoryImpl : public IFactory {
 public:
  FactoryImpl(BasesReaderSource readers, zemsdk::crash_protection::CrashProtection* protection)
      : readers_(std::move(readers)), protection_(protection) {}
  std::unique_ptr<IScanner> CreateScanner(uint32_t consumersCount) override {
    return std::make_unique<ScannerImpl>(consumersCount, readers_, protection_);
  }
  std::unique_ptr<IFilesCounter> CreateFilesCounter() override {
    return scanner::CreateFilesCounter();
  }

 private:
  BasesReaderSource readers_;
  zemsdk::crash_protection::CrashProtection* protection_;
};

}  // namespace

std::unique_ptr<IFactory> CreateFactory(BasesReaderSource readers,
                                        zemsdk::crash_protection::CrashProtection* protection) {
  return std::make_unique<FactoryImpl>(std::move(readers), protection);
}

// Any value not listed here gives "Unknown".
const char* ScanEventKindName(int32_t kind) {
  switch (kind) {
    case FileDone:
      return "FileDone";
    case Detected:
      return "Detected";
    case ObjectDone:
      return "ObjectDone";
    case ObjectBegin:
      return "ObjectBegin";
    case ObjectDeleted:
      return "ObjectDeleted";
    case FileBegin:
      return "FileBegin";
    default:
      return "Unknown";
  }
}

}  // namespace scanner
