/*
 * Converts the engine's file descriptions into the records sent to observers. FillFileInfo chooses
 * the path field from a FileInfoPathChoice and the file's change status, FillFileInfoPlain fills a
 * fresh record with either the relative URL path or the local path, and FillUpdateInfoEx builds
 * one component's record from FillFileInfo results. Each entry point catches its own exceptions
 * and reports failure as false.
 */
#include "updater/tasks/observer_records.h"

#include "text_forms.h"
#include "trace_text.h"
#include "updater/tasks/rollback_files.h"

namespace updater {
namespace {

// One hour in 100-nanosecond ticks: 3600 seconds times 10,000,000.
constexpr int64_t kTicksPerHour = 36000000000LL;

// An empty or unparsable text gives 0. For example "2" gives 72,000,000,000 ticks.
int64_t ApplyPeriodTicks(const VARNO::NoCaseString& hours) noexcept {
  int32_t value = 0;
  if (hours.empty() || !hours.toLong(value)) return 0;
  return static_cast<int64_t>(value) * kTicksPerHour;
}

// The fields every form fills alike.
void FillCommon(const VARNO::FileInfo& file, FileInfo& out) {
  out.filename = detail::ToWideText(file.fileName);
  out.apply_reaction = detail::ToWideText(file.applyAction);
  out.apply_period = ApplyPeriodTicks(file.applyPeriod);
  out.file_type = FileTypeToObserver(file.fileType);
  out.fix_name = detail::ToWideText(file.fixName);
}

}  // namespace

bool FillFileInfo(const VARNO::FileInfo& file, const FileInfoPathChoice& choice,
                  const VARNO::NoCaseString& temporaryFolder, FileInfo& out,
                  oxa::ITracer* tracer) noexcept {
  try {
    FillCommon(file, out);
    const int32_t status = file.transaction.changeStatus;
    // A full path is used only for files whose change status is nonzero, and it is taken from the
    // temporary folder passed in. Otherwise an auxiliary path is used when the choice allows it
    // and one exists, and the local path is used in all remaining cases.
    if (choice.fullPath && status != 0)
      out.path = detail::ToWideText(temporaryFolder);
    else if (choice.alternativePath && !file.auxiliaryPath.empty())
      out.path = detail::ToWideText(file.auxiliaryPath);
    else
      out.path = detail::ToWideText(file.localPath);
    out.status = FileTypeToObserver(status);
    return true;
  } catch (...) {
    detail::TraceText(tracer, oxa::kTraceLevelError, "FillFileInfo");
    // out is not reset on entry, so after a failure it may hold a mix of new and earlier values.
    return false;
  }
}

bool FillFileInfoPlain(const VARNO::FileInfo& file, bool relativePath, FileInfo& out) noexcept {
  try {
    // Unlike FillFileInfo, this resets out first and leaves status at its default value.
    out = FileInfo();
    FillCommon(file, out);
    out.path = detail::ToWideText(relativePath ? file.relativeUrlPath : file.localPath);
    return true;
  } catch (...) {
    return false;
  }
}

// Files that are not indexes are ignored. Returns 0 when there are none, and a date is kept only
// if it parses above 0.
int64_t NewestIndexUpdateDate(const std::vector<VARNO::FileInfo>& files) noexcept {
  int64_t newest = 0;
  for (const VARNO::FileInfo& file : files) {
    if (!file.isIndex()) continue;
    const int64_t date = ParseBasesDate(file.updateDate);
    if (date > newest) newest = date;
  }
  return newest;
}

bool FillUpdateInfoEx(
    const VARNO::NoCaseString& component, const std::vector<VARNO::FileInfo>& files,
    const FileInfoPathChoice& choice,
    const std::function<VARNO::NoCaseString(const VARNO::FileInfo&)>& temporaryFolder,
    const std::function<bool(const VARNO::FileInfo&)>& skip, UpdateInfo& out,
    oxa::ITracer* tracer) noexcept {
  try {
    // Records are appended to whatever out.files already holds.
    out.files.reserve(out.files.size() + files.size());
    for (const VARNO::FileInfo& file : files) {
      if (skip && skip(file)) continue;
      FileInfo record;
      const VARNO::NoCaseString folder =
          choice.fullPath && temporaryFolder ? temporaryFolder(file) : "";
      // One failed file aborts the whole component; records added before it stay in out.files.
      if (!FillFileInfo(file, choice, folder, record, tracer)) return false;
      out.files.push_back(std::move(record));
    }
    out.component = detail::ToWideText(component);
    // The release date is taken over all the files, including skipped ones.
    out.release_date = NewestIndexUpdateDate(files);
    return true;
  } catch (...) {
    detail::TraceText(tracer, oxa::kTraceLevelError, "FillUpdateInfoEx");
    return false;
  }
}

}  // namespace updater
