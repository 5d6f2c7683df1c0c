/*
 * Builds the header and footer text of trace files and finds the product version embedded in the
 * module that contains this code. GetModuleVersion locates that module with dladdr and opens it
 * again, by path or, for the main program, by the null name. It then looks up the OxaModuleVersion
 * record and cuts the version out of the record's text with ExtractProductVersion. TraceFileBanner
 * stamps UTC time, local time, the local zone offset and the process id, followed by an optional
 * caller header.
 */
#include "oxa/tracer/trace_file_banner.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "oxa/system/datetime/posix/datetime.h"

namespace oxa {
namespace tracer {
namespace {

constexpr char kVersionStart[] = "$ProductVersion: ";
constexpr char kVersionEnd[] = " $";

// Whether `address` lies in a loaded segment of the main program (the first
// object dl_iterate_phdr reports).
bool InMainProgram(const void* address) {
  struct Query {
    uintptr_t address;
    bool found;
  } query{reinterpret_cast<uintptr_t>(address), false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        Query* q = static_cast<Query*>(data);
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          // The subtraction form tests start <= address < start + p_memsz without computing an end
          // address that could overflow.
          if (q->address >= start && q->address - start < ph.p_memsz) q->found = true;
        }
        return 1;  // only the first object
      },
      &query);
  return query.found;
}

void AppendCalendar(types::string_t& out, const std::tm& t) {
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  out.append(text);
}

std::tm LocalCalendar(int64_t posix_ticks) {
  tzset();  // follow changes of TZ made after start-up
  return datetime::ToLocalTime(posix_ticks);
}

}  // namespace

types::string_t ExtractProductVersion(const char* begin, const char* end) {
  types::string_t version;
  if (begin == nullptr || end == nullptr || end < begin) return version;
  const std::string_view text(begin, static_cast<size_t>(end - begin));
  const size_t start = text.find(kVersionStart);
  if (start == std::string_view::npos) return version;
  // The marker is skipped without its terminating NUL: for "x $ProductVersion: 1.2 $" the version
  // is "1.2". A missing marker or a missing closing " $" yields an empty string.
  const size_t from = start + sizeof(kVersionStart) - 1;
  const size_t stop = text.find(kVersionEnd, from);
  if (stop == std::string_view::npos) return version;
  version.assign(text.substr(from, stop - from));
  return version;
}

types::string_t GetModuleVersion() { return GetModuleVersion(nullptr); }

types::string_t GetModuleVersion(types::string_t* failure) {
  types::string_t version;
  // dlerror's text of the step that failed, for the caller that asks.
  auto keep_dlerror = [failure] {
    const char* text = dlerror();
    if (failure != nullptr) failure->assign(text != nullptr ? text : "dlerror returned nullptr");
  };
  Dl_info info{};
  // The address of a function defined here identifies the module that holds this code. When dladdr
  // fails, the result is empty and failure is left untouched.
  if (dladdr(reinterpret_cast<const void*>(&ExtractProductVersion), &info) == 0) return version;
  // A position-independent executable cannot be opened by its path; the
  // null name opens the main program.
  const char* path = InMainProgram(reinterpret_cast<const void*>(&ExtractProductVersion)) ? nullptr
                                                                                          : info.dli_fname;
  // Calling dlopen on a module that is already loaded adds a reference, which the dlclose below
  // balances.
  void* module = dlopen(path, RTLD_NOW);
  if (module == nullptr) {
    keep_dlerror();
    return version;
  }
  static_cast<void>(dlerror());  // clear a stale text before the lookup
  const auto* record = static_cast<const ModuleVersionRecord*>(dlsym(module, "OxaModuleVersion"));
  if (record != nullptr) {
    version = ExtractProductVersion(record->text_begin, record->text_end);
  } else {
    keep_dlerror();
  }
  dlclose(module);
  return version;
}

types::string_t TraceFileBanner(const char* version, const char* header) {
  const int64_t now = datetime::posix::GetSystemTime();
  const std::tm utc = datetime::posix::TicksToCalendar(now);
  const std::tm local = LocalCalendar(now);
  // Reading the local calendar back as if it were UTC and subtracting now gives the zone offset in
  // seconds; for example, 7200 east of UTC is printed below as +02:00.
  const int64_t offset = datetime::posix::CalendarToTicks(local) / datetime::kTicksPerSecond -
                         now / datetime::kTicksPerSecond;

  types::string_t banner;
  banner.append("Uvq TRACE FILE\t Tracer version: ");
  banner.append(version != nullptr ? version : "");
  banner.append("  UTC time: ");
  AppendCalendar(banner, utc);
  banner.append("  Local time: ");
  AppendCalendar(banner, local);
  if (offset == 0) {
    banner.append("Z");
  } else {
    const int64_t magnitude = offset < 0 ? -offset : offset;
    char text[16];
    std::snprintf(text, sizeof(text), "%c%02d:%02d", offset < 0 ? '-' : '+',
                  static_cast<int>(magnitude / 3600 % 24), static_cast<int>(magnitude / 60 % 60));
    banner.append(text);
  }
  const unsigned pid = static_cast<unsigned>(getpid());
  char text[64];
  // The pid is written in decimal and in hex, for example 255(0xff).
  std::snprintf(text, sizeof(text), "  PID: %u(0x%x)\n", pid, pid);
  banner.append(text);
  // A null or empty header adds no line, and a blank line always ends the banner.
  if (header != nullptr && header[0] != '\0') {
    banner.append(header);
    banner.append("\n");
  }
  banner.append("\n");
  return banner;
}

types::string_t TraceFileFooter() {
  types::string_t footer("End of trace file, local time: ");
  AppendCalendar(footer, LocalCalendar(datetime::posix::GetSystemTime()));
  footer.append("\n");
  return footer;
}

}  // namespace tracer
}  // namespace oxa
