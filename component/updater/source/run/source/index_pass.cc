// The indexes of a run: the installed set, the primary index of a source
// and the walk over every index it names.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>

#include "varno/base/local_file.h"
#include "varno/base/paths.h"
#include "varno/base/text_ops.h"
#include "varno/index/index_reader.h"
#include "varno/run/updater.h"

namespace VARNO {
namespace {

constexpr uint64_t kPrimaryIndexLimit = 10u << 20;
// How far an index may be dated ahead of the device's clock (time zones and
// a publication signed just before midnight).
constexpr int64_t kClockSlack = 86400;
// A clock before 1 January 2020 is not set: no release of these bases is
// older.
constexpr int64_t kEarliestClock = 1577836800;
// How far ahead of a believable clock an installed date may be and still
// count. A clock behind an installed date by less is a wrong clock (set back
// by hand, a flat clock battery, network time from a hostile network) and
// lowers nothing; a date further ahead can only be a mis-dated release, or
// one installed under a clock that was wrongly ahead, and gives way, so that
// it cannot freeze the bases once the clock is right. The bound is also the
// longest a release mis-dated by less than it can hold updates back.
constexpr int64_t kImplausiblyAhead = 366 * 86400;

NoCaseString DocumentOf(const std::vector<uint8_t>& bytes, ISignatureChecker& checker) {
  size_t cut = checker.findSignatureBlock(bytes.data(), bytes.size());
  if (cut == 0) cut = bytes.size();
  return NoCaseString(reinterpret_cast<const char*>(bytes.data()), cut);
}

}  // namespace

FileInfo Updater::primaryIndexFile(uint8_t passKind) {
  FileInfo record = callbacks_.primaryIndex(passKind);
  const int32_t priority = callbacks_.configuration().readPriority;
  if (passKind == 1) {
    // The mirror keeps the served layout: its place follows the server path.
    record.localPath.clear();
  } else if (record.localPath.empty()) {
    record.localPath = callbacks_.productFolder(0);
  } else if (!ExpandFolderPath(record.localPath, &callbacks_) ||
             !CanonizeFolderPath(record.localPath)) {
    record.localPath.clear();
  }
  record.transaction.currentLocation = GetFileLocalFolder(callbacks_, record, passKind);
  record.transaction.newLocation = GetFileTemporaryFolder(callbacks_, record);
  record.maxDownloadSize = kPrimaryIndexLimit;
  record.indexId = record.fileId();
  record.fileContext =
      CreateFileStrategy(record.transaction.currentLocation + record.fileName, priority, log_);
  record.transaction.changeStatus =
      LocalFile(record.transaction.currentLocation + record.fileName, log_).exists() ? modified
                                                                                     : added;
  return record;
}

bool Updater::doVerification(FileList& out, uint8_t passKind, uint8_t walkMode,
                             uint8_t checkLevel) {
  const bool passed = verifyLocalFiles(passKind, walkMode, checkLevel);
  out = std::move(pass(passKind).local.files);
  pass(passKind).local = LocalPassState();
  return passed;
}

int32_t Updater::checkLocalFile(FileInfo& file, ISignatureChecker& checker) {
  const FileContext* local = FileContextOf(file);
  if (file.isInlined() && file.fileType != signature6Registry &&
      file.fileType != signature6PublicKey) {
    std::vector<uint8_t> bytes;
    if (local == nullptr || local->read(bytes) != kUpdOk) return 2;
    return bytes == file.inlineContent ? 0 : 1;
  }
  if (local == nullptr || !local->exists()) return 2;
  NoCaseString text;
  return CheckFileContextData(*local, file, checker, text, kInsideForIndexes, callbacks_, false,
                              nullptr)
             ? 0
             : 1;
}

bool Updater::verifyLocalFiles(uint8_t passKind, uint8_t walkMode, uint8_t checkLevel) {
  LocalPassState& state = pass(passKind).local;
  state = LocalPassState();
  auto checker = factory_.create(0);
  if (!checker) return false;
  Progress silent;
  const UpdaterConfiguration& config = callbacks_.configuration();
  PassContext context(passKind == 0 ? storage_ : nullptr,
                      passKind == 1 ? config.retranslationObjects : config.updateObjects, *checker,
                      passKind, callbacks_, silent, yield_, journal_, log_);
  FileInfo primary = primaryIndexFile(passKind);
  const FileContext* content = FileContextOf(primary);
  const int32_t priority = config.readPriority;
  NoLocalFiles none;
  bool read = !primary.transaction.currentLocation.empty() && content != nullptr &&
              content->exists() &&
              context.readIndex(*content, primary, kReadingLocal, none, context.indexRoom(),
                                nullptr, true, priority) == kUpdOk;
  if (!read && walkMode == 0) return false;
  for (auto& entry : context.files) {
    if (!entry.isIndex() || context.isIndexRead(entry)) continue;
    const FileContext* local = FileContextOf(entry);
    if (local == nullptr || !local->exists()) {
      if (!callbacks_.acceptMissingIndex(entry)) read = false;
      continue;
    }
    if (context.readIndex(*local, entry, kReadingLocal, none, context.indexRoom(), nullptr, true,
                          priority) != kUpdOk)
      read = false;
  }
  context.files.push_back(std::move(primary));
  // Index dates and the realm: what later steps compare against.
  for (auto& entry : context.files) {
    if (!entry.isIndex()) continue;
    const FileContext* local = FileContextOf(entry);
    std::vector<uint8_t> bytes;
    if (local == nullptr || local->read(bytes) != kUpdOk) continue;
    const NoCaseString doc = DocumentOf(bytes, *checker);
    if (entry.flags) state.realm = ReadIndexRootValue(1, doc);
    entry.date = entry.updateDate = ReadIndexRootValue(0, doc);
  }
  bool passed = true;
  if (read || walkMode == 1) {
    for (auto& entry : context.files) {
      if (cancelled()) {
        passed = false;
        break;
      }
      const bool checked = checkLevel == 2 || (checkLevel == 1 && entry.isIndex());
      if (!checked || !callbacks_.checkFileCustomActions(entry)) continue;
      const int32_t value = checkLocalFile(entry, *checker);
      const bool accepted = callbacks_.acceptFileCheckResult(entry, value, nullptr);
      entry.signatureChecked = true;
      entry.signatureValid = accepted;
      if (accepted) continue;
      passed = false;
      if (walkMode == 0) break;
    }
    if (!passed && walkMode == 1) MarkInconsistentIndexes(context.files, checkLevel != 0 ? 1 : 0);
  }
  state.files = std::move(context.files);
  SortAndDeduplicateFileList(state.files, PassOrder(passKind));
  return read && passed;
}

UpdateResult Updater::downloadPrimaryIndex(PassContext& context) {
  if (cancelled()) return kUpdCancelled;
  PassRun& run = pass(context.passKind());
  FileInfo primary = primaryIndexFile(context.passKind());
  if (primary.transaction.currentLocation.empty() || primary.transaction.newLocation.empty())
    return kUpdFolderCreateFailed;
  UpdateResult result = downloadFileOnce(primary);
  if (result != kUpdOk) return result;
  auto cache = callbacks_.getFileCache(primary, log_);
  std::vector<uint8_t> fresh;
  std::vector<uint8_t> installed;
  if (cache->read(fresh) != kUpdOk) return kUpdFileOperationFailure;
  const FileContext* local = FileContextOf(primary);
  if (local != nullptr && local->exists() && local->read(installed) == kUpdOk && installed == fresh)
    primary.transaction.changeStatus = unchanged;
  const NoCaseString servedDoc = DocumentOf(fresh, *checker_);
  const NoCaseString servedDate = ReadIndexRootValue(0, servedDoc);
  run.installedStandsIn = false;
  run.primaryReplaced = false;
  run.servedDate = servedDate.empty() ? 0 : DateTextToSeconds(servedDate);
  switch (judgeIndexDate(context, primary, servedDate, NoCaseString(), true)) {
    case DateVerdict::refuse:
      log_.write("index older than the installed one (or undated) refused: " +
                 primary.relativeUrlPath + primary.fileName);
      return kUpdIndexOlder;
    case DateVerdict::future:
      log_.write("index dated ahead of the clock refused: " + primary.relativeUrlPath +
                 primary.fileName + " (" + servedDate + ")");
      return kUpdIndexInFuture;
    case DateVerdict::upToDate:
      // Other content under the installed date is not a release: nothing of
      // it is taken. The installed index stands in for it, so that a file
      // it lists that is missing or damaged is fetched again, proven against
      // the installed hash list: the same content repairs it, other content
      // fails the file.
      if (primary.transaction.changeStatus == unchanged) break;
      if (local == nullptr || installed.empty()) return kUpdAllUpToDate;
      log_.write("index of the installed date with other content: the installed one stands in: " +
                 primary.relativeUrlPath + primary.fileName);
      primary.transaction.changeStatus = unchanged;
      run.installedStandsIn = true;
      break;
    case DateVerdict::take:
      run.primaryReplaced = primary.transaction.changeStatus != unchanged;
      break;
  }
  const NoCaseString doc = run.installedStandsIn ? DocumentOf(installed, *checker_) : servedDoc;
  if (!run.local.realm.empty() && ReadIndexRootValue(1, doc) != run.local.realm) {
    if (primary.transaction.changeStatus == unchanged) primary.transaction.changeStatus = modified;
    context.realmChanged = true;
  }
  LocalFileSet set(run.local, context.passKind());
  auto content = CreateFileStrategy(run.installedStandsIn
                                        ? primary.transaction.currentLocation + primary.fileName
                                        : cache->path(),
                                    callbacks_.configuration().readPriority, log_);
  const int32_t mode = sources_.currentIsMakerLike() ? kMakerSource : kOtherSource;
  result = context.readIndex(
      *content, primary, mode, set, context.indexRoom(), [this] { return cancelled(); }, false,
      callbacks_.configuration().readPriority);
  if (result != kUpdOk) return result;
  const NoCaseString connections = GetIndexRootAttribute(doc, "MaxConnectionCount");
  run.maxConnections = static_cast<uint32_t>(std::strtoul(connections.c_str(), nullptr, 10));
  sourceIndexDate_ = ReadIndexRootValue(0, doc);
  context.files.push_back(std::move(primary));
  return kUpdOk;
}

IndexDateVerdict JudgeIndexDates(int64_t served, bool hasFloor, int64_t floor, bool measured,
                                 int64_t installed, int64_t replayFloor, int64_t now) noexcept {
  // Nobody who answers for a source may take the bases back: an index older
  // than its parent says, undated where a date is known, or older than the
  // installed one is refused; the installed date again installs nothing.
  // One mis-dated release must not freeze the bases: an index well ahead of
  // the clock is refused, unless the clock is plainly not set (behind the
  // installed bases or before any release), where dates alone decide; an
  // installed date implausibly far ahead of the clock keeps out only
  // releases that are themselves ahead of it, and never those below the
  // replay floor. One merely ahead of the clock keeps out all that are older.
  const bool clockUnset = now < kEarliestClock || (measured && now < installed);
  const bool servedAhead = served != 0 && served > now + kClockSlack;
  if (servedAhead && !clockUnset) return IndexDateVerdict::future;
  if (hasFloor && (served == 0 || served < floor)) return IndexDateVerdict::refuse;
  if (replayFloor != 0 && (served == 0 || served < replayFloor)) return IndexDateVerdict::refuse;
  // Only an installed index that holds together is a measure: a damaged one
  // must not keep every later release out.
  if (!measured) return IndexDateVerdict::take;
  if (served == 0) return IndexDateVerdict::refuse;
  if (installed > now + kImplausiblyAhead && !servedAhead) return IndexDateVerdict::take;
  if (served < installed) return IndexDateVerdict::refuse;
  return served == installed ? IndexDateVerdict::upToDate : IndexDateVerdict::take;
}

int64_t ReplayFloor(const std::vector<int64_t>& dates, int64_t now) noexcept {
  // The newest date ever installed, unless a believable clock shows it
  // implausibly far ahead: then the newest one that is not. A clock merely
  // behind a date is a wrong clock and lowers nothing; one that shows every
  // date implausibly far ahead is as wrong as one before 2020.
  int64_t newest = 0;
  int64_t plausible = 0;
  for (const int64_t date : dates) {
    newest = std::max(newest, date);
    if (date <= now + kImplausiblyAhead) plausible = std::max(plausible, date);
  }
  return now >= kEarliestClock && plausible != 0 ? plausible : newest;
}

std::vector<int64_t> WithIndexDate(std::vector<int64_t> dates, int64_t date) {
  if (date == 0) return dates;
  const auto at = std::lower_bound(dates.begin(), dates.end(), date);
  if (at == dates.end() || *at != date) dates.insert(at, date);
  if (dates.size() > kIndexDateLimit)
    dates.erase(dates.begin(),
                dates.begin() + static_cast<std::ptrdiff_t>(dates.size() - kIndexDateLimit));
  return dates;
}

std::vector<int64_t> InstalledIndexDates(bool measured, int64_t installed,
                                         const IndexDateRecord& record, bool recordFound,
                                         int64_t now) {
  if (!measured) installed = 0;
  if (record.present) return WithIndexDate(record.dates, installed);
  // A work folder a version that kept no record left: its installed date
  // counts unless a set clock shows it implausibly far ahead.
  if (!recordFound && now >= kEarliestClock && installed > now + kImplausiblyAhead) return {};
  return WithIndexDate({}, installed);
}

std::string FormatIndexDateRecord(const std::vector<int64_t>& dates) {
  std::string text = "dates " + std::to_string(dates.size()) + "\n";
  for (const int64_t date : dates) text += std::to_string(date) + "\n";
  return text;
}

namespace {

// A decimal number of at most 18 digits ending at `end` (not taken).
bool ReadNumber(const std::string& text, size_t& at, char end, int64_t& value) {
  const size_t start = at;
  value = 0;
  while (at < text.size() && at - start < 18 && text[at] >= '0' && text[at] <= '9')
    value = value * 10 + (text[at++] - '0');
  if (at == start || at >= text.size() || text[at] != end) return false;
  ++at;
  return true;
}

}  // namespace

IndexDateRecord ParseIndexDateRecord(const std::string& text) {
  IndexDateRecord record;
  size_t at = 0;
  int64_t first = 0;
  int64_t second = 0;
  if (ReadNumber(text, at, ' ', first)) {
    // The earlier form: the installed date and the newest one installed
    // under a believable clock.
    if (!ReadNumber(text, at, '\n', second) || at != text.size()) return record;
    record.dates = WithIndexDate(WithIndexDate({}, first), second);
    record.present = true;
    return record;
  }
  static const std::string kTag = "dates ";
  int64_t count = 0;
  at = kTag.size();
  if (text.compare(0, kTag.size(), kTag) != 0 || !ReadNumber(text, at, '\n', count) ||
      count > static_cast<int64_t>(kIndexDateLimit))
    return record;
  std::vector<int64_t> dates;
  dates.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    int64_t date = 0;
    if (!ReadNumber(text, at, '\n', date) || date == 0 || (!dates.empty() && date <= dates.back()))
      return record;
    dates.push_back(date);
  }
  if (at != text.size()) return record;
  record.present = true;
  record.dates = std::move(dates);
  return record;
}

IndexDateRecord Updater::readIndexDates(const NoCaseString& indexFolder, bool& found) {
  const NoCaseString work = callbacks_.workFolder();
  const NoCaseString paths[] = {
      work.empty() ? work : work + kIndexDateRecordName,
      indexFolder.empty() ? indexFolder : indexFolder + kIndexDateCopyName};
  IndexDateRecord merged;
  bool exists[2] = {false, false};
  bool read[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    if (paths[i].empty()) continue;
    const LocalFile file(paths[i], log_);
    std::vector<uint8_t> bytes;
    exists[i] = file.exists();
    if (!exists[i] || file.readAll(bytes) != kUpdOk) continue;
    const IndexDateRecord record = ParseIndexDateRecord(std::string(bytes.begin(), bytes.end()));
    if (!record.present) continue;
    read[i] = true;
    merged.present = true;
    for (const int64_t date : record.dates) merged.dates = WithIndexDate(merged.dates, date);
  }
  found = exists[0] || exists[1];
  // Both missing is said once the date judged by is known (judgeIndexDate).
  if (found) {
    for (int i = 0; i < 2; ++i) {
      if (paths[i].empty() || read[i]) continue;
      log_.write(NoCaseString(exists[i] ? "record of the installed index dates unreadable: "
                                        : "record of the installed index dates missing: ") +
                 paths[i]);
    }
  }
  return merged;
}

namespace {

// "YYYY-MM-DD hh:mm UTC" of seconds since 1970; 0 is "no date".
std::string DateLine(int64_t seconds) {
  if (seconds == 0) return "no date";
  const time_t value = static_cast<time_t>(seconds);
  std::tm utc{};
  char text[32];
  if (gmtime_r(&value, &utc) == nullptr ||
      std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M UTC", &utc) == 0)
    return std::to_string(seconds);
  return text;
}

}  // namespace

void Updater::reportLostIndexDates(bool found, int64_t installed, int64_t replayFloor) {
  // Neither copy of a record that was kept: both lost; none readable: the
  // installed date stands in. Either is told with the date replays are
  // judged by, in the log and to the product as a file system error. No
  // copy where none was ever kept (no mark of one in the work folder) is a
  // first record to come, not a loss.
  const NoCaseString work = callbacks_.workFolder();
  if (!found && (work.empty() || !LocalFile(work + kIndexDatesKeptName, log_).exists())) return;
  // Every source the run tries judges by the same record: told once a run.
  if (lostIndexDatesTold_) return;
  lostIndexDatesTold_ = true;
  std::string line = found ? "no record of the installed index dates can be read: the installed "
                             "index's date stands in"
                           : "no record of the installed index dates found";
  line += "; replays are judged by " + DateLine(replayFloor);
  if (replayFloor == 0 && installed != 0)
    line += " (the installed index's date, " + DateLine(installed) +
            ", is implausibly far ahead of the clock)";
  log_.write(NoCaseString(line));
  journal_.publishMessage(found ? kUpdFileOperationFailure : kUpdNoSuchFile, NoCaseString(line),
                          NoCaseString());
}

Updater::DateVerdict Updater::judgeIndexDate(const PassContext& context, const FileInfo& index,
                                             const NoCaseString& date, const NoCaseString& floor,
                                             bool primary) {
  LocalFileSet set(pass(context.passKind()).local, context.passKind());
  const FileInfo* known = set.find(index);
  const bool measured = known != nullptr && !known->updateDate.empty() &&
                        IsConsistent(*known, callbacks_.configuration().signatureCheck);
  const int64_t installed = measured ? DateTextToSeconds(known->updateDate) : 0;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const int64_t served = date.empty() ? 0 : DateTextToSeconds(date);
  int64_t replayFloor = 0;
  int64_t newest = 0;
  // The update pass's primary index carries the bases' date; the mirror
  // keeps no record.
  const bool bases = primary && context.passKind() == 0;
  if (bases) {
    PassRun& run = pass(0);
    bool found = false;
    const IndexDateRecord record = readIndexDates(index.transaction.currentLocation, found);
    run.installedDates = InstalledIndexDates(measured, installed, record, found, now);
    run.indexFolder = index.transaction.currentLocation;
    replayFloor = ReplayFloor(run.installedDates, now);
    newest = std::max(installed, run.installedDates.empty() ? 0 : run.installedDates.back());
    // A first run has nothing installed and loses nothing.
    if (!record.present && known != nullptr) reportLostIndexDates(found, installed, replayFloor);
  }
  const DateVerdict verdict = JudgeIndexDates(served, !floor.empty(), DateTextToSeconds(floor),
                                              measured, installed, replayFloor, now);
  // A release older than a date installed before goes in only where that
  // date gave way to the clock: a roll-back, told with the date set aside.
  if (bases && verdict == DateVerdict::take && served != 0 && served < newest)
    reportRollBack(newest, now, served, index);
  return verdict;
}

void Updater::reportRollBack(int64_t newest, int64_t now, int64_t served, const FileInfo& index) {
  // Told as the lost record is, in the log and to the product as a file
  // system error (the road the product's own log takes), once a run: the
  // first source whose release is taken is the one named.
  if (rollBackTold_) return;
  rollBackTold_ = true;
  const NoCaseString line =
      NoCaseString("the newest installed index date, " + DateLine(newest) +
                   ", gives way: the clock, " + DateLine(now) + ", shows it more than " +
                   std::to_string(kImplausiblyAhead / 86400) +
                   " days ahead; the older index dated " + DateLine(served) + " is taken: ") +
      index.relativeUrlPath + index.fileName;
  log_.write(line);
  journal_.publishMessage(kUpdFileOperationFailure, line, NoCaseString());
}

UpdateResult Updater::recordIndexDates() {
  const PassRun& run = pass(0);
  if (!run.primaryReplaced) return kUpdOk;
  const NoCaseString work = callbacks_.workFolder();
  if (work.empty()) return kUpdOk;
  const std::string text = FormatIndexDateRecord(WithIndexDate(run.installedDates, run.servedDate));
  const UpdateResult written =
      LocalFile(work + kIndexDateRecordName, log_).write(text.data(), text.size(), true);
  if (written != kUpdOk) {
    log_.write("cannot write the record of the installed index dates");
    return written;
  }
  const LocalFile kept(work + kIndexDatesKeptName, log_);
  if (!kept.exists() && kept.write(nullptr, 0, true) != kUpdOk)
    log_.write(NoCaseString("cannot write the mark of the record of the installed index dates: ") +
               work + kIndexDatesKeptName);
  return kUpdOk;
}

void Updater::recordIndexDatesCopy() {
  const PassRun& run = pass(0);
  if (!run.primaryReplaced || run.indexFolder.empty()) return;
  const NoCaseString path = run.indexFolder + kIndexDateCopyName;
  const std::string text = FormatIndexDateRecord(WithIndexDate(run.installedDates, run.servedDate));
  if (LocalFile(path, log_).write(text.data(), text.size(), true) != kUpdOk)
    log_.write("cannot write the copy of the record of the installed index dates: " + path);
}

UpdateResult Updater::readIndexEntry(PassContext& context, FileInfo& entry,
                                     const FileContext& content) {
  LocalFileSet set(pass(context.passKind()).local, context.passKind());
  const int32_t mode = sources_.currentIsMakerLike() ? kMakerSource : kOtherSource;
  const UpdateResult result = context.readIndex(
      content, entry, mode, set, context.indexRoom(), [this] { return cancelled(); }, false,
      callbacks_.configuration().readPriority);
  return result == kUpdAllUpToDate ? kUpdOk : result;
}

UpdateResult Updater::readLocalIndexEntry(PassContext& context, FileInfo& entry, bool& restart) {
  const FileContext* local = FileContextOf(entry);
  if (local == nullptr) return kUpdNoSuchFile;
  const size_t before = context.files.size();
  const UpdateResult read = readIndexEntry(context, entry, *local);
  if (read != kUpdOk || entry.date.empty() || entry.updateDate != entry.date) return read;
  // Under an installed primary that stands in for the served one, a file
  // that is not as the index says is fetched and proven against it; the
  // served index of the same date is never what repairs it.
  if (pass(context.passKind()).installedStandsIn) return kUpdOk;
  // The installed index is the one its parent lists now, so the files it
  // lists must be installed as it says; a change means the set does not
  // hold together, and the index is fetched again on a restart.
  bool changed = false;
  for (auto it = std::next(context.files.begin(), static_cast<std::ptrdiff_t>(before));
       it != context.files.end(); ++it) {
    changed |= !it->isIndex() && it->transaction.changeStatus != unchanged;
  }
  if (changed &&
      MarkLocalFileInvalid(pass(context.passKind()).local.files, entry, context.passKind(),
                           callbacks_.configuration().signatureCheck)) {
    log_.write("installed index does not match its files: " + entry.relativeUrlPath +
               entry.fileName);
    restart = true;
    return kUpdBasesInconsistent;
  }
  return kUpdOk;
}

UpdateResult Updater::indexPass(PassContext& context, bool& restart) {
  restart = false;
  for (auto it = context.files.begin(); it != context.files.end();) {
    if (cancelled()) return kUpdCancelled;
    FileInfo& entry = *it++;
    if (!entry.isIndex() || context.isIndexRead(entry)) continue;
    UpdateResult read = kUpdOk;
    // A parent that names an older date than the installed index has is
    // refused as that index itself would be: the installed one is not read
    // under the parent's newer hash list, which may allow the older
    // release's files. Where the installed date is one that blocks nothing
    // (ahead of the clock), the index the parent names is fetched instead.
    if (entry.transaction.changeStatus == unchanged && !entry.date.empty()) {
      const DateVerdict recorded = judgeIndexDate(context, entry, entry.date, NoCaseString());
      if (recorded == DateVerdict::refuse || recorded == DateVerdict::future) {
        log_.write("index whose parent names a date older than the installed one refused: " +
                   entry.relativeUrlPath + entry.fileName);
        journal_.indexProcessed(entry.componentIds, entry.date, entry.updateDate);
        return recorded == DateVerdict::future ? kUpdIndexInFuture : kUpdIndexOlder;
      }
      if (recorded == DateVerdict::take) entry.transaction.changeStatus = modified;
    }
    if (entry.transaction.changeStatus == unchanged) {
      read = readLocalIndexEntry(context, entry, restart);
      if (restart) return read;
      journal_.indexProcessed(entry.componentIds, entry.updateDate, NoCaseString());
    } else {
      const UpdateResult got = downloadFileOnce(entry);
      if (got != kUpdOk && got != kUpdAllUpToDate) {
        journal_.indexProcessed(entry.componentIds, entry.updateDate, NoCaseString());
        const bool skippable = got == kUpdNoPermission || got == kUpdNoSuchFile ||
                               got == kUpdFileNotOnSource || got == kUpdInvalidSignature ||
                               got == kUpdIndexDamaged;
        if (!skippable || !leaveOut(context, entry, got)) return got;
        it = context.files.begin();  // the cascade took records out of the list
        continue;
      }
      auto cache = callbacks_.getFileCache(entry, log_);
      std::vector<uint8_t> fresh;
      NoCaseString newDate;
      if (got == kUpdOk) {
        if (cache->read(fresh) != kUpdOk) return kUpdFileOperationFailure;
        newDate = ReadIndexRootValue(0, DocumentOf(fresh, *checker_));
      }
      const DateVerdict verdict = got == kUpdAllUpToDate
                                      ? DateVerdict::upToDate
                                      : judgeIndexDate(context, entry, newDate, entry.date);
      if (verdict == DateVerdict::refuse || verdict == DateVerdict::future) {
        log_.write(NoCaseString(verdict == DateVerdict::future
                                    ? "index dated ahead of the clock refused: "
                                    : "index older than its parent or the installed one (or "
                                      "undated) refused: ") +
                   entry.relativeUrlPath + entry.fileName);
        journal_.indexProcessed(entry.componentIds, newDate, entry.updateDate);
        return verdict == DateVerdict::future ? kUpdIndexInFuture : kUpdIndexOlder;
      }
      if (verdict == DateVerdict::upToDate && (got == kUpdAllUpToDate || !context.realmChanged)) {
        entry.transaction.changeStatus = unchanged;
        read = readLocalIndexEntry(context, entry, restart);
        if (restart) return read;
      } else {
        auto content =
            CreateFileStrategy(cache->path(), callbacks_.configuration().readPriority, log_);
        read = readIndexEntry(context, entry, *content);
      }
      journal_.indexProcessed(entry.componentIds, newDate, entry.updateDate);
    }
    if (read != kUpdOk) {
      if (read != kUpdIndexDamaged || !leaveOut(context, entry, read)) return read;
      it = context.files.begin();
    }
  }
  FileList removed;
  SortAndMergeFileList(context.files, PassOrder(context.passKind()), removed);
  for (const auto& r : removed) {
    if (!leaveOut(context, r, kUpdIndexDamaged)) return kUpdIndexDamaged;
  }
  const NoCaseString duplicate =
      context.passKind() == 0 ? FindDuplicateNameCategory(context.files) : NoCaseString();
  if (!duplicate.empty()) {
    if (!callbacks_.rejectDuplicateFiles(duplicate, 0)) {
      context.excludeComponents({duplicate}, kUpdIndexDamaged);
      return kUpdIndexDamaged;
    }
    context.excludeComponentsCascade({duplicate}, kUpdIndexDamaged);
  }
  // A mirror takes changed indexes too; only the update pass may skip them.
  const bool indexOnly =
      context.passKind() == 0 && !HasInvalidLocalFile(pass(0).local.files) &&
      (context.files.size() == 1 || callbacks_.configuration().indexOnlyChangesCount == 0);
  for (const auto& f : context.files) {
    if (f.transaction.changeStatus == unchanged) continue;
    if (indexOnly && f.isIndex()) continue;
    return kUpdOk;
  }
  return kUpdAllUpToDate;
}

}  // namespace VARNO
