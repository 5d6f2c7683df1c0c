// The device's event log, as the platform library offers it to applications.
// Here it is a stand-in: each record is appended as one line to the file named
// by the environment variable PLATFORM_EVENT_LOG_FILE, or sent to syslog when
// the variable is unset or empty. Safe to call from any thread.
//
// For tests that kill the calling process at a known point: with
// PLATFORM_EVENT_LOG_KILL_AT set to "<event id> <n>", the process takes
// SIGKILL in its n-th call for that event id (counted from its start), before
// that record is written.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Line format: "<category> <event id> <text>", where the text's backslashes
// and line feeds are written as "\\" and "\n" so that one record is one line.
// A null text counts as empty. Returns 0 when the record was written, -1
// otherwise (errno tells why).
int log_event(uint8_t category, int32_t event_id, const char* text);

#ifdef __cplusplus
}
#endif
