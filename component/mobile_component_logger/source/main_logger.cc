/*
 * Implements the process-wide main logger: each operation takes the mutex, asks the filter when
 * one is set, then hands the message to the system-log sink and then the file sink, whichever are
 * present. Format operations give the filter and each sink their own va_copy of the arguments,
 * since one va_list can be consumed only once. The global instance is installed once by
 * compare-and-swap and removed by swapping in null.
 */
#include <atomic>

#include "mobile_component_logger/logger.h"

namespace mobile_component_logger {
namespace {

// Read without the mutex; the logger it points to is freed only by DestroyMainLogger.
std::atomic<MainLogger*> g_mainLogger{nullptr};

// Runs `send` on each present sink with its own copy of the arguments.
template <class F>
void ToSinks(ILogger* first, ILogger* second, F send) {
  // The system-log sink always gets the message before the file sink, in the order callers pass
  // them.
  if (first != nullptr) send(first);
  if (second != nullptr) send(second);
}

// The filter's answer for a formatted message, on a copy of the arguments.
bool AcceptsFormat(ILogFilter* filter, int32_t level, const char* tag, const char* format, va_list args) {
  if (filter == nullptr) return true;
  va_list copy;
  va_copy(copy, args);
  const bool accepted = filter->AcceptFormat(level, tag, format, copy);
  va_end(copy);
  return accepted;
}

void SendFormat(ILogger* sink, int32_t level, const char* tag, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  sink->LogFormat(level, tag, format, copy);
  va_end(copy);
}

}  // namespace

void MainLogger::Log(int32_t level, const char* tag, const char* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (filter_ && !filter_->Accept(level, tag, text)) return;
  ToSinks(syslogSink_.get(), fileSink_.get(), [&](ILogger* sink) { sink->Log(level, tag, text); });
}

void MainLogger::Write(const char* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (filter_ && !filter_->AcceptWrite(text)) return;
  ToSinks(syslogSink_.get(), fileSink_.get(), [&](ILogger* sink) { sink->Write(text); });
}

void MainLogger::LogFormat(int32_t level, const char* tag, const char* format, va_list args) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!AcceptsFormat(filter_.get(), level, tag, format, args)) return;
  ToSinks(syslogSink_.get(), fileSink_.get(), [&](ILogger* sink) { SendFormat(sink, level, tag, format, args); });
}

void MainLogger::WriteFormat(const char* format, va_list args) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (filter_) {
    va_list copy;
    va_copy(copy, args);
    const bool accepted = filter_->AcceptWriteFormat(format, copy);
    va_end(copy);
    if (!accepted) return;
  }
  ToSinks(syslogSink_.get(), fileSink_.get(), [&](ILogger* sink) {
    va_list copy;
    va_copy(copy, args);
    sink->WriteFormat(format, copy);
    va_end(copy);
  });
}

// LogFormat works only on copies of args, so it is ended here once.
void MainLogger::LogF(int32_t level, const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogFormat(level, tag, format, args);
  va_end(args);
}

void MainLogger::WriteF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormat(format, args);
  va_end(args);
}

void MainLogger::SetSyslogSink(const char* identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The old sink goes first: its closelog would drop the new identity.
  syslogSink_.reset();
  syslogSink_ = std::make_unique<SyslogLogger>(identity);
}

void MainLogger::SetFileSink(const char* path) {
  // The file is opened before the lock: a throwing constructor leaves the old sink in place, and a
  // slow open does not hold up logging on other threads.
  auto sink = std::make_unique<FileLogger>(path);
  std::lock_guard<std::mutex> lock(mutex_);
  // The replaced sink is destroyed under the lock, so no thread is writing to it at that moment.
  fileSink_ = std::move(sink);
}

void MainLogger::RemoveFileSink() {
  std::lock_guard<std::mutex> lock(mutex_);
  fileSink_.reset();
}

void MainLogger::SetFilter(std::unique_ptr<ILogFilter> filter) {
  std::lock_guard<std::mutex> lock(mutex_);
  filter_ = std::move(filter);
}

void MainLogger::LogToFile(int32_t level, const char* tag, const char* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (filter_ && !filter_->Accept(level, tag, text)) return;
  // Without a file sink the message is dropped even when the filter accepts it.
  if (fileSink_) fileSink_->Log(level, tag, text);
}

void MainLogger::LogFormatToFile(int32_t level, const char* tag, const char* format, va_list args) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!AcceptsFormat(filter_.get(), level, tag, format, args)) return;
  if (fileSink_) SendFormat(fileSink_.get(), level, tag, format, args);
}

MainLogger* CreateMainLogger() {
  MainLogger* existing = g_mainLogger.load();
  if (existing != nullptr) return existing;
  auto* created = new MainLogger();
  // Another thread may install its logger between the load and here; the loser deletes its own and
  // returns the winner, which compare_exchange_strong has written into existing.
  if (!g_mainLogger.compare_exchange_strong(existing, created)) {
    delete created;
    return existing;
  }
  return created;
}

MainLogger* GetMainLogger() noexcept { return g_mainLogger.load(); }

// exchange clears the global before the delete, so later GetMainLogger calls return null.
void DestroyMainLogger() { delete g_mainLogger.exchange(nullptr); }

}  // namespace mobile_component_logger
