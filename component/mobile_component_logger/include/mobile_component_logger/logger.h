// The application logger: one process-wide main logger, independent of the
// framework tracer, that passes each message through an optional filter to
// up to two sinks, the system log and a log file.
//
// Ownership: the main logger owns its sinks and its filter; replacing one
// destroys what it replaces. The main logger lives from CreateMainLogger to
// DestroyMainLogger.
//
// Thread-safety: one mutex in the main logger serialises every operation,
// the filter check and both sinks included, so lines from different threads
// never interleave. Create/Destroy are not synchronised with logging: call
// them while no other thread logs.
//
// Outside text is never used as a format: Log and Write pass tag and text as
// arguments; only the *Format operations take a caller's format.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace mobile_component_logger {

// Levels and the names written into log lines.
enum : int32_t {
  kLevelUnknown = 0,
  kLevelDefault = 1,
  kLevelVerbose = 2,
  kLevelDebug = 3,
  kLevelInfo = 4,
  kLevelWarn = 5,
  kLevelError = 6,
  kLevelFatal = 7,
  kLevelSilent = 8,
};

// "UNKNOWN" ... "SILENT"; "???" for any other level.
const char* LevelName(int32_t level) noexcept;
// The system-log priority of a level (LOG_DEBUG for anything unlisted).
int SyslogPriority(int32_t level) noexcept;

class IOException : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class ILogger {
 public:
  virtual void Log(int32_t level, const char* tag, const char* text) = 0;
  // A line without level and tag.
  virtual void Write(const char* text) = 0;
  virtual void LogFormat(int32_t level, const char* tag, const char* format, va_list args) = 0;
  virtual void WriteFormat(const char* format, va_list args) = 0;
  virtual ~ILogger() = default;
};

// Each operation answers true to let the message through.
class ILogFilter {
 public:
  virtual bool Accept(int32_t level, const char* tag, const char* text) = 0;
  virtual bool AcceptFormat(int32_t level, const char* tag, const char* format, va_list args) = 0;
  virtual bool AcceptWrite(const char* text) = 0;
  virtual bool AcceptWriteFormat(const char* format, va_list args) = 0;
  virtual ~ILogFilter() = default;
};

// Passes messages at or above a minimum level whose text (for the format
// operations: the format) contains a given text; an empty text, or a
// message without text, is judged by its level only. Writes always pass.
class DefaultLogFilter : public ILogFilter {
 public:
  DefaultLogFilter(int32_t minimumLevel, std::string text)
      : minimumLevel_(minimumLevel), text_(std::move(text)) {}

  bool Accept(int32_t level, const char* tag, const char* text) override;
  bool AcceptFormat(int32_t level, const char* tag, const char* format, va_list args) override;
  bool AcceptWrite(const char* text) override;
  bool AcceptWriteFormat(const char* format, va_list args) override;

 private:
  int32_t minimumLevel_;
  std::string text_;
};

std::unique_ptr<ILogFilter> MakeDefaultLogFilter(int32_t minimumLevel, const std::string& text);

// Where the system-log sink sends its records. The C library's syslog by
// default; tests put a recorder in its place.
class ISyslogTarget {
 public:
  virtual void Open(const char* identity, int options, int facility) = 0;
  // `message` is finished text, never a format.
  virtual void Send(int priority, const char* message) = 0;
  virtual void Close() = 0;
  virtual ~ISyslogTarget() = default;
};

// A target that writes records the way the C library does ("<facility |
// priority>Mmm dd hh:mm:ss identity[pid]: message") to the datagram UNIX
// socket at `path` (a private log daemon, or a test's socket).
std::shared_ptr<ISyslogTarget> MakeDatagramSyslogTarget(const std::string& path);

// Replaces the process's system-log target (null restores the C library's).
// Takes effect for sinks created afterwards. Not synchronised with logging.
void SetSyslogTarget(std::shared_ptr<ISyslogTarget> target);

// Opens the system log when created ("VYL" when no identity is given;
// LOG_PID | LOG_NDELAY, LOG_USER) and closes it when destroyed.
class SyslogLogger : public ILogger {
 public:
  explicit SyslogLogger(const char* identity);
  ~SyslogLogger() override;
  SyslogLogger(const SyslogLogger&) = delete;
  SyslogLogger& operator=(const SyslogLogger&) = delete;

  void Log(int32_t level, const char* tag, const char* text) override;
  void Write(const char* text) override;
  void LogFormat(int32_t level, const char* tag, const char* format, va_list args) override;
  void WriteFormat(const char* format, va_list args) override;

 private:
  std::shared_ptr<ISyslogTarget> target_;
  std::string identity_;  // openlog keeps the pointer
};

// Appends lines to a file (created 0600, never through a symbolic link).
// Throws IOException when the file cannot be opened or buffered.
class FileLogger : public ILogger {
 public:
  explicit FileLogger(const char* path);
  ~FileLogger() override;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  void Log(int32_t level, const char* tag, const char* text) override;
  void Write(const char* text) override;
  void LogFormat(int32_t level, const char* tag, const char* format, va_list args) override;
  void WriteFormat(const char* format, va_list args) override;

 private:
  bool Prepare();
  bool WriteHeader(int32_t level, const char* tag);
  // One line: header (when asked), then `format` with `args`, or `text`.
  void Line(bool header, int32_t level, const char* tag, const char* text, const char* format, va_list* args);

  FILE* stream_ = nullptr;
  char buffer_[2048];
};

class MainLogger : public ILogger {
 public:
  MainLogger() = default;
  MainLogger(const MainLogger&) = delete;
  MainLogger& operator=(const MainLogger&) = delete;

  void Log(int32_t level, const char* tag, const char* text) override;
  void Write(const char* text) override;
  void LogFormat(int32_t level, const char* tag, const char* format, va_list args) override;
  void WriteFormat(const char* format, va_list args) override;

  // printf-style conveniences over LogFormat / WriteFormat.
  void LogF(int32_t level, const char* tag, const char* format, ...) __attribute__((format(printf, 4, 5)));
  void WriteF(const char* format, ...) __attribute__((format(printf, 2, 3)));

  void SetSyslogSink(const char* identity);
  // An IOException from the new sink passes to the caller; the old sink stays.
  void SetFileSink(const char* path);
  void RemoveFileSink();
  void SetFilter(std::unique_ptr<ILogFilter> filter);

  // Like Log and LogFormat, to the file sink only (the filter still asks).
  void LogToFile(int32_t level, const char* tag, const char* text);
  void LogFormatToFile(int32_t level, const char* tag, const char* format, va_list args);

 private:
  std::mutex mutex_;
  std::unique_ptr<ILogger> fileSink_;
  std::unique_ptr<ILogger> syslogSink_;
  std::unique_ptr<ILogFilter> filter_;
};

MainLogger* CreateMainLogger();
MainLogger* GetMainLogger() noexcept;
void DestroyMainLogger();

constexpr char kLoggerConfigPath[] = "/usr/share/com.quorvanta.vyl/logger.conf";

// Reads "priority" (decimal; not a number gives 0) and "text" from the
// top level of a JSON file. False when the file cannot be read or parsed.
// Files above 64 KiB or nested deeper than 32 levels count as unreadable.
bool ReadLoggerConfig(int32_t* level, std::string* text, const char* path = kLoggerConfigPath);
// The same on the file's text.
bool ParseLoggerConfig(const std::string& json, int32_t* level, std::string* text);

// Installs a DefaultLogFilter from the configuration file on the main
// logger; without a main logger or a readable file nothing changes.
// True when a filter was installed.
bool ConfigureMainLogger(const char* path = kLoggerConfigPath);

}  // namespace mobile_component_logger
