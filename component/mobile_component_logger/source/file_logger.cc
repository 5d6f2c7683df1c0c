/*
 * Appends log lines to one file through a fully buffered stdio stream that the constructor opens
 * and the destructor closes. Every line goes through Line, which first recovers from an earlier
 * stream error, then writes an optional header (time, pid, thread id, level name, tag), the body
 * and a newline, and flushes.
 */
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "mobile_component_logger/logger.h"

namespace mobile_component_logger {
namespace {

// The kernel thread id, which tells threads of one process apart where the pid in the header is
// the same for all of them.
unsigned long ThreadId() { return static_cast<unsigned long>(syscall(SYS_gettid)); }

}  // namespace

FileLogger::FileLogger(const char* path) {
  // The log may hold what the application chose to say about the device:
  // private, and never written through a link planted in its place.
  const int fd = path == nullptr ? -1
                                 : ::open(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    stream_ = ::fdopen(fd, "a+");
    // When fdopen fails nothing owns the descriptor, so it is closed here before the throw.
    if (stream_ == nullptr) ::close(fd);
  }
  if (stream_ == nullptr) throw IOException("mobile_component_logger::FileLogger Cannot create log file");
  // The stream buffers into buffer_, which lives as long as this object; the destructor body
  // closes the stream before the member array goes away.
  if (std::setvbuf(stream_, buffer_, _IOFBF, sizeof buffer_) != 0) {
    std::fclose(stream_);
    stream_ = nullptr;
    throw IOException("mobile_component_logger::FileLogger Cannot create buffer");
  }
}

FileLogger::~FileLogger() {
  if (stream_ != nullptr) std::fclose(stream_);
}

bool FileLogger::Prepare() {
  // After a failed write the stream's error flag stays set: it is cleared and a marker line is
  // written so the gap shows in the file. If flushing or the marker fails again, false makes Line
  // drop this message.
  if (!std::ferror(stream_)) return true;
  std::clearerr(stream_);
  if (std::fflush(stream_) != 0) return false;
  if (std::fputs("\n!LOG_ERROR!\n", stream_) < 0) return false;
  return std::fflush(stream_) == 0;
}

bool FileLogger::WriteHeader(int32_t level, const char* tag) {
  const int pid = static_cast<int>(::getpid());
  const char* name = LevelName(level);
  if (tag == nullptr) tag = "";
  struct timespec now {};
  struct tm local {};
  // Without a clock or local time the header still carries pid, thread, level and tag, with a
  // fixed placeholder where the time would be.
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || localtime_r(&now.tv_sec, &local) == nullptr) {
    return std::fprintf(stream_, "[TIMESTAMP-COMPOSE-FAILED] %d %lu [%s] [%s] ", pid, ThreadId(), name, tag) >= 0;
  }
  // Milliseconds are the nanoseconds divided by 1000000: a tv_nsec of 123456789 prints as 123.
  return std::fprintf(stream_, "%04d-%02d-%02d %02d:%02d:%02d.%03d %d %lu [%s] [%s] ", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                      static_cast<int>(now.tv_nsec / 1000000), pid, ThreadId(), name, tag) >= 0;
}

void FileLogger::Line(bool header, int32_t level, const char* tag, const char* text, const char* format,
                      va_list* args) {
  if (!Prepare()) return;
  if (header && !WriteHeader(level, tag)) return;
  // The header and the body are separate writes, so the tag never becomes part of the caller's
  // format.
  if (format != nullptr) {
    std::vfprintf(stream_, format, *args);
  } else {
    std::fputs(text != nullptr ? text : "", stream_);
  }
  std::fputc('\n', stream_);
  // Flushing each line puts it in the file at once, even if the destructor never runs.
  std::fflush(stream_);
}

void FileLogger::Log(int32_t level, const char* tag, const char* text) {
  Line(true, level, tag, text, nullptr, nullptr);
}

// Write lines have no header, so the level and tag passed here are unused.
void FileLogger::Write(const char* text) { Line(false, 0, nullptr, text, nullptr, nullptr); }

// va_list parameters are arrays on some ABIs: the line takes a local copy.
void FileLogger::LogFormat(int32_t level, const char* tag, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  Line(true, level, tag, "", format, &copy);
  va_end(copy);
}

void FileLogger::WriteFormat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  Line(false, 0, nullptr, "", format, &copy);
  va_end(copy);
}

}  // namespace mobile_component_logger
