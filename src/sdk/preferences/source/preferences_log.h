// One place where the settings store reports what it cannot tell its callers
// (damaged files moved aside, failed writes). Never pass secrets.
#pragma once

#include <functional>
#include <string>

namespace hux {

enum class PreferencesLogLevel { kWarning, kError };

// Writes one line to syslog (facility LOG_USER, ident unchanged) or to the
// sink installed below. Thread-safe; never throws.
void LogPreferencesEvent(PreferencesLogLevel level, const std::string& text) noexcept;

// Replaces the destination of LogPreferencesEvent (tests); an empty function
// restores syslog. Thread-safe.
using PreferencesLogSink = std::function<void(PreferencesLogLevel, const std::string&)>;
void SetPreferencesLogSink(PreferencesLogSink sink);

}  // namespace hux
