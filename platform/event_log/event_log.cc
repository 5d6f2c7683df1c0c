/*
 * Writes one event record per log_event call. A test hook may kill the process first, then the
 * text is escaped onto one line and goes to syslog or, as a single append, to the file the
 * environment names.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "omplog.h"

namespace {

constexpr char kLogFileVariable[] = "PLATFORM_EVENT_LOG_FILE";
constexpr char kKillAtVariable[] = "PLATFORM_EVENT_LOG_KILL_AT";

std::atomic<long> g_calls{0};

// Dies before the record when this call is the one the test named.
void KillIfNamed(int32_t event_id) {
  const char* named = std::getenv(kKillAtVariable);
  int id = 0;
  long n = 0;
  // Only a well-formed variable naming this event id advances the shared counter.
  if (named == nullptr || std::sscanf(named, "%d %ld", &id, &n) != 2 || id != event_id) return;
  // fetch_add returns the count before this call, so with n = 3 the third matching call sees 2 + 1
  // and dies; an n of zero or less never fires.
  if (g_calls.fetch_add(1) + 1 == n) raise(SIGKILL);
}

std::string EscapedText(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    // Doubling backslashes keeps a literal backslash followed by n apart from an escaped line
    // feed.
    if (*p == '\\') {
      out += "\\\\";
    } else if (*p == '\n') {
      out += "\\n";
    } else {
      out += *p;
    }
  }
  return out;
}

// One write() per record on an O_APPEND descriptor: records of concurrent
// writers (threads or processes) never interleave.
int AppendLine(const char* path, const std::string& line) {
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  const ssize_t n = write(fd, line.data(), line.size());
  // close can overwrite errno, so the write's error is kept first; a short write has no errno of
  // its own and reports EIO.
  const int saved = errno;
  close(fd);
  if (n == static_cast<ssize_t>(line.size())) return 0;
  errno = n < 0 ? saved : EIO;
  return -1;
}

}  // namespace

extern "C" int log_event(uint8_t category, int32_t event_id, const char* text) {
  KillIfNamed(event_id);
  const std::string body = EscapedText(text != nullptr ? text : "");
  const char* path = std::getenv(kLogFileVariable);
  if (path == nullptr || *path == '\0') {
    syslog(LOG_INFO, "%u %d %s", static_cast<unsigned>(category), static_cast<int>(event_id),
           body.c_str());
    return 0;
  }
  const std::string line = std::to_string(static_cast<unsigned>(category)) + ' ' +
                           std::to_string(event_id) + ' ' + body + '\n';
  return AppendLine(path, line);
}
