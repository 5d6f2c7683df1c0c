/*
 * Sends each preferences log line to one process-wide sink, or to syslog while that sink is empty,
 * with kError mapped to LOG_ERR and kWarning to LOG_WARNING. The sink and its mutex are
 * function-local statics, built on first use. Both calling the sink and replacing it hold that
 * mutex, so a sink is never swapped while it runs.
 */
#include "preferences_log.h"

#include <syslog.h>

#include <mutex>

namespace hux {
namespace {

std::mutex& SinkMutex() {
  static std::mutex mutex;
  return mutex;
}

PreferencesLogSink& Sink() {
  static PreferencesLogSink sink;
  return sink;
}

}  // namespace

void LogPreferencesEvent(PreferencesLogLevel level, const std::string& text) noexcept {
  try {
    std::lock_guard<std::mutex> lock(SinkMutex());
    if (Sink()) {
      // The sink runs with the mutex held, so it must not log or install a sink itself.
      Sink()(level, text);
      return;
    }
    syslog(level == PreferencesLogLevel::kError ? LOG_ERR : LOG_WARNING, "preferences: %s",
           text.c_str());
  } catch (...) {
    // Logging must never take the store down.
  }
}

void SetPreferencesLogSink(PreferencesLogSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

}  // namespace hux
