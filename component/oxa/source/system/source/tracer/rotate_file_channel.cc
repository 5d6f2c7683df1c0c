/*
 * Writes trace records to a series of log files in one directory. It switches to a new file when
 * the current one would exceed maxFileSize or when the configured period changes. Scan lists
 * existing files of the same base name into files_, newest first. Write asks NeedsRotation; if a
 * switch is needed, Rotate closes the current file with a footer, opens the next one with a banner
 * and trims old files by count and total size. Files to delete are collected under the recursive
 * mutex and unlinked after it is released.
 */
#include "oxa/tracer/rotate_file_channel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "oxa/system/datetime/posix/datetime.h"
#include "oxa/system/file/create_directories.h"
#include "oxa/system/file/rename_file.h"
#include "oxa/text/convert.h"
#include "oxa/tracer/trace_file_banner.h"

namespace oxa {
namespace tracer {
namespace {

// Time stamps count 100-nanosecond ticks: 10,000,000 per second and 864,000,000,000 per day.
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerDay = 864000000000;

std::string Native(const std::u16string& path) {
  types::string_t native;
  // A path that cannot be converted becomes an empty string, so the system call that gets it fails
  // rather than touching another path.
  if (Failed(filesystem::ToNativePath(types::u16string_t(path.c_str()), native))) return std::string();
  return std::string(native.data(), native.size());
}

std::u16string FromUtf8(const std::string& text) {
  const types::u16string_t wide = text::Utf8ToUtf16(text.c_str());
  return std::u16string(wide.data(), wide.size());
}

std::u16string Str(const types::u16string_t& s) { return std::u16string(s.data(), s.size()); }

std::u16string Join(const std::u16string& directory, const std::u16string& name) {
  if (directory.empty() || directory.back() == u'/') return directory + name;
  return directory + u"/" + name;
}

bool EndsWith(const std::u16string& s, const std::u16string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool AllDigits(const std::u16string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

std::tm LocalTm(int64_t stamp) { return datetime::ToLocalTime(stamp - datetime::kPosixEpochInUtcTicks); }

// The number of an entry relative to `prefix`: 0 for "<prefix>.log", the
// four digits after '_', -1 for anything else.
int EntryNumber(const std::u16string& path, const std::u16string& prefix) {
  // Example with the prefix "logs/app": "logs/app.log" gives 0 and "logs/app_0007.log" gives 7,
  // while "logs/app_7.log" gives -1 because the four characters taken are "7.lo".
  if (path.compare(0, prefix.size(), prefix) != 0) return -1;
  const std::u16string rest = path.substr(prefix.size());
  if (rest == u".log") return 0;
  if (!EndsWith(rest, u".log") || rest.empty() || rest[0] != u'_') return -1;
  const std::u16string digits = rest.substr(1, 4);
  if (!AllDigits(digits)) return -1;
  int n = 0;
  for (char16_t c : digits) n = n * 10 + (c - u'0');
  return n;
}

size_t FooterLength() {
  // The footer length is measured once and cached for the size check in NeedsRotation.
  static const size_t length = []() -> size_t {
    try {
      return TraceFileFooter().size();
    } catch (...) {
      return size_t{51};
    }
  }();
  return length;
}

}  // namespace

RotateFileChannel::RotateFileChannel(const RotateFileChannelSettings& settings) : settings_(settings) {
  // A limit of 0 means unlimited and becomes the type's maximum.
  if (settings_.maxFileSize == 0) settings_.maxFileSize = ~uint64_t{0};
  if (settings_.maxFileCount == 0) settings_.maxFileCount = ~uint32_t{0};
  Scan();
  // With openLatest set, the newest known file is reopened for appending; otherwise no file is
  // open until the first Write rotates.
  if (settings_.openLatest != 0 && !files_.empty()) {
    if (Succeeded(writer_.Open(Native(files_.front().path).c_str(), O_RDWR))) {
      try {
        const types::string_t banner = TraceFileBanner(GetModuleVersion().c_str(), settings_.header.c_str());
        static_cast<void>(writer_.Write(banner.data(), banner.size()));
      } catch (...) {
      }
    }
  }
}

RotateFileChannel::~RotateFileChannel() {
  if (!writer_.IsOpen()) return;
  try {
    const types::string_t footer = TraceFileFooter();
    static_cast<void>(writer_.Write(footer.data(), footer.size()));
  } catch (...) {
  }
}

void RotateFileChannel::Scan() {
  const std::u16string base = Str(settings_.baseName);
  const std::u16string directory = Str(settings_.directory);
  const std::string nativeDir = directory.empty() ? std::string(".") : Native(directory);
  // The directory is created if missing; a failure shows only as opendir failing below, which
  // leaves files_ empty.
  static_cast<void>(filesystem::CreateDirectories(types::string_t(nativeDir.c_str())));
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(nativeDir.c_str()), &closedir);
  if (!dir) return;
  try {
    while (const dirent* e = readdir(dir.get())) {
      std::u16string name;
      try {
        name = FromUtf8(e->d_name);
      } catch (...) {
        continue;  // not UTF-8: not one of ours
      }
      if (name.size() < base.size() + 4 || name.compare(0, base.size(), base) != 0 || !EndsWith(name, u".log")) {
        continue;
      }
      const std::u16string middle = name.substr(base.size(), name.size() - base.size() - 4);
      bool accepted;
      // Naming 1 accepts an empty middle or '_' followed by digits. Any other naming needs the
      // 17-character stamp that MakeFileName writes (YYYY-MM-DDTHHMMSS), optionally followed by
      // '_' and digits.
      if (settings_.naming == 1) {
        accepted = middle.empty() || (middle[0] == u'_' && AllDigits(middle.substr(1)));
      } else {
        accepted = middle.size() >= 17 && middle[0] >= u'0' && middle[0] <= u'9' &&
                   (middle.size() == 17 || (middle[17] == u'_' && AllDigits(middle.substr(18))));
      }
      if (!accepted) continue;
      const std::u16string path = Join(directory, name);
      struct stat st {};
      // An entry that cannot be examined ends the listing early; what was found so far is still
      // sorted.
      if (lstat(Native(path).c_str(), &st) != 0) break;
      if (!S_ISREG(st.st_mode)) continue;  // a link or folder of that name is never renamed or deleted
      files_.push_back({path, static_cast<uint64_t>(st.st_size)});
    }
  } catch (...) {
    return;  // keep what was found, unordered
  }
  // Sorting by descending path puts the newest time-stamped name first; equal paths put the larger
  // size first.
  std::sort(files_.begin(), files_.end(), [](const KnownFile& a, const KnownFile& b) {
    return a.path != b.path ? a.path > b.path : a.size > b.size;
  });
  // With naming 1, "base.log" sorts last because '.' is below '_'. Rotating moves it to the front
  // because it is the current file, e.g. [app_0002, app_0001, app] becomes [app, app_0002,
  // app_0001].
  if (settings_.naming == 1 && !files_.empty() && files_.back().path == Join(directory, base + u".log")) {
    std::rotate(files_.rbegin(), files_.rbegin() + 1, files_.rend());
  }
}

std::u16string RotateFileChannel::Prefix() const {
  return Join(Str(settings_.directory), Str(settings_.baseName));
}

std::u16string RotateFileChannel::MakeFileName(int64_t stamp) const {
  std::u16string prefix = Prefix();
  if (settings_.naming != 1) {
    const std::tm t = LocalTm(stamp);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    prefix += FromUtf8(text);
  }
  // With no file known yet a time-stamped name needs no suffix: only a newest
  // file of the same second calls for one.
  int n = settings_.naming == 1 ? 0 : -1;
  if (!files_.empty()) {
    // A newest file from the same second matches the prefix. A name made of the prefix plus ".log"
    // gives 0 and so the suffix _0001, and the prefix plus "_0001.log" gives _0002; any other
    // newest file gives -1 and no suffix.
    n = EntryNumber(files_[0].path, prefix);
    // Naming 1 also checks the second entry, because the first is the unnumbered current file.
    // With app.log and app_0003.log known, n = max(0, 3) = 3 and the new name is app_0004.log.
    if (settings_.naming == 1 && files_.size() >= 2) n = std::max(n, EntryNumber(files_[1].path, prefix));
  }
  // Past 9999 the numbering wraps to 1 for naming 1, and to no suffix otherwise.
  if (++n > 9999) n = settings_.naming == 1 ? 1 : 0;
  if (n != 0) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_%04d", n);
    prefix += FromUtf8(suffix);
  }
  return prefix + u".log";
}

bool RotateFileChannel::NeedsRotation(uint64_t length, int64_t stamp) {
  // While no file is open, a new attempt is allowed only if no failure is recorded (-1) or if more
  // than one second has passed since the last failed rotation.
  if (!writer_.IsOpen()) return lastFailure_ == -1 || stamp > lastFailure_ + kTicksPerSecond;
  // The front entry tracks the open file's size, so the total-size limit in Rotate uses current
  // figures.
  if (!files_.empty()) files_.front().size = writer_.size();
  // The footer must still fit: with maxFileSize 1000 and 900 bytes written, a 60-byte line rotates
  // whenever 960 plus the footer length exceeds 1000.
  if (writer_.size() + length + FooterLength() > settings_.maxFileSize) return true;
  // Before the first successful rotation (lastRotation_ -1), only size triggers a switch.
  if (settings_.period == kRotateNone || lastRotation_ == -1) return false;
  const std::tm now = LocalTm(stamp);
  const std::tm last = LocalTm(lastRotation_);
  const bool year = now.tm_year != last.tm_year;
  const bool month = year || now.tm_mon != last.tm_mon;
  const bool day = month || now.tm_mday != last.tm_mday;
  switch (settings_.period) {
    case kRotateMonthly:
      return month;
    case kRotateDaily:
      return day;
    case kRotateHourly:
      return day || now.tm_hour != last.tm_hour;
    case kRotateWeekly:
      // Weekly rotation happens after more than 7 whole days have passed, or when the local day
      // turns to Monday from another day.
      return (stamp - lastRotation_) / kTicksPerDay > 7 || (last.tm_wday != 1 && now.tm_wday == 1);
    default:
      return false;
  }
}

result_t RotateFileChannel::Rotate(int64_t stamp, std::vector<std::string>* dropped) {
  if (writer_.IsOpen()) {
    const types::string_t footer = TraceFileFooter();
    static_cast<void>(writer_.Write(footer.data(), footer.size()));
    writer_.Close();
  }
  const std::u16string directory = Str(settings_.directory);
  // Without a directory no new file is made, and the file just closed stays closed.
  if (directory.empty()) return kErrInvalidArgument;
  result_t r = filesystem::CreateDirectories(types::string_t(Native(directory).c_str()));
  if (Failed(r)) return r;
  const std::u16string next = MakeFileName(stamp);
  std::u16string target = next;
  if (settings_.naming == 1) {
    const std::u16string current = Prefix() + u".log";
    // Naming 1 keeps the current file under the unnumbered name: the existing file is renamed to
    // the next number, and a fresh unnumbered file is opened.
    if (!files_.empty() && files_.front().path == current) {
      r = filesystem::RenameFile(types::u16string_t(current.c_str()), types::u16string_t(next.c_str()));
      if (Failed(r)) return r;
      files_.front().path = next;
    }
    target = current;
  }
  r = writer_.Open(Native(target).c_str(), O_RDWR);
  if (Failed(r)) return r;
  try {
    const types::string_t banner = TraceFileBanner(GetModuleVersion().c_str(), settings_.header.c_str());
    static_cast<void>(writer_.Write(banner.data(), banner.size()));
  } catch (...) {
  }
  // Any stale entry for the target is replaced by a front entry of size 0, which NeedsRotation
  // later updates from the writer.
  files_.erase(std::remove_if(files_.begin(), files_.end(), [&](const KnownFile& f) { return f.path == target; }),
               files_.end());
  files_.insert(files_.begin(), KnownFile{target, 0});

  // Keep the current file; drop from the first entry past the count or the
  // total size (0: no size limit) on.
  uint64_t sum = files_.front().size;
  for (size_t i = 1; i < files_.size(); ++i) {
    sum += files_[i].size;
    const uint64_t k = i + 1;
    // Example: with maxFileCount 3 and files [current, a, b, c], at i 3 the count 4 exceeds 3, so
    // c is dropped. Going over the total size drops every file from the one that crossed the limit
    // onward.
    if (k > settings_.maxFileCount || (settings_.maxTotalSize != 0 && sum > settings_.maxTotalSize)) {
      for (size_t j = i; j < files_.size(); ++j) dropped->push_back(Native(files_[j].path));
      files_.resize(i);
      break;
    }
  }
  return kOk;
}

result_t RotateFileChannel::Write(const TraceRecord& record) noexcept {
  if (Filtered(record.level)) return kFalse;
  std::vector<std::string> dropped;
  result_t r;
  try {
    std::string line;
    AppendRecordLine(record, &line);
    const int64_t stamp = static_cast<int64_t>(record.time_stamp);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!NeedsRotation(line.size(), stamp)) {
      // When no rotation is needed but no file is open, the result is kErrNotReady, e.g. during
      // the one-second back-off.
      r = writer_.IsOpen() ? kOk : kErrNotReady;
    } else {
      r = Rotate(stamp, &dropped);
      if (Failed(r)) {
        // A failure starts the back-off in NeedsRotation; a success starts the period check from
        // this stamp.
        lastFailure_ = stamp;
      } else {
        lastRotation_ = stamp;
      }
    }
    if (Succeeded(r)) r = writer_.Write(line.data(), line.size());
  } catch (const std::bad_alloc&) {
    r = kErrOutOfMemory;
  } catch (...) {
    r = kErrUnspecifiedError;
  }
  for (const std::string& path : dropped)
    static_cast<void>(unlink(path.c_str()));  // a link is removed, never followed
  return r;
}

result_t RotateFileChannel::Flush() noexcept {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!writer_.IsOpen()) return kErrInvalidState;
  return writer_.Sync();
}

result_t RotateFileChannel::SetHeader(const char* header) noexcept {
  try {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The new header is used by the next banner written, not by the current file.
    settings_.header = types::string_t(header != nullptr ? header : "");
    return kOk;
  } catch (...) {
    return kErrOutOfMemory;
  }
}

std::vector<RotateFileChannel::KnownFile> RotateFileChannel::KnownFiles() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return files_;
}

// --------------------------------------------------------------- factory

result_t RotateFileChannelFactory::CreateChannelWithFlag(const RotateFileChannelSettings* settings,
                                                         IChannel** out) noexcept {
  if (settings == nullptr || out == nullptr) return kErrInvalidArgument;
  try {
    intrusive_ptr<Object<RotateFileChannel>> channel(new Object<RotateFileChannel>(*settings));
    *out = static_cast<IChannel*>(channel.Detach());
    return kOk;
  } catch (...) {
    return kErrOutOfMemory;
  }
}

result_t RotateFileChannelFactory::CreateChannel(const RotateFileChannelSettings* settings, IChannel** out) noexcept {
  if (settings == nullptr) return kErrInvalidArgument;
  try {
    RotateFileChannelSettings copy = *settings;
    copy.flag = false;
    return CreateChannelWithFlag(&copy, out);
  } catch (...) {
    return kErrOutOfMemory;
  }
}

result_t RotateFileChannelFactory::CreateChannel(const RotateFileChannelSettingsV1* settings, bool flag,
                                                 const char* header, const ByteRange*, IChannel** out) noexcept {
  if (settings == nullptr) return kErrInvalidArgument;
  try {
    RotateFileChannelSettings full;
    full.reserved = 700;
    full.baseName = settings->baseName;
    full.directory = settings->directory;
    full.period = settings->period;
    full.maxFileSize = settings->maxFileSize;
    full.maxFileCount = settings->maxFileCount;
    full.maxTotalSize = settings->maxTotalSize;
    full.openLatest = settings->openLatest;
    full.header = types::string_t(header != nullptr ? header : "");
    // Settings in the V1 form get naming 0 (time-stamped names) and the header passed here.
    full.naming = 0;
    full.flag = flag;
    return CreateChannelWithFlag(&full, out);
  } catch (...) {
    return kErrOutOfMemory;
  }
}

result_t RotateFileChannelFactory::CreateChannel(const RotateFileChannelSettingsV1* settings, const char* header,
                                                 IChannel** out) noexcept {
  return CreateChannel(settings, false, header, nullptr, out);
}

result_t RotateFileChannelFactory::CreateChannel(const RotateFileChannelSettingsV1* settings, const char* header,
                                                 const ByteRange* mask, IChannel** out) noexcept {
  return CreateChannel(settings, false, header, mask, out);
}

}  // namespace tracer
}  // namespace oxa
