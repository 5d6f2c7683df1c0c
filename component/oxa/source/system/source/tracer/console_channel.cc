/*
 * Writes each unfiltered trace record to standard output as prefix, body and a newline, under one
 * process-wide mutex so that lines from concurrent writers never interleave.
 */
#include "oxa/tracer/console_channel.h"

#include <iostream>
#include <mutex>

namespace oxa {
namespace tracer {
namespace {

std::mutex& ConsoleMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

result_t ConsoleChannel::Write(const TraceRecord& record) noexcept {
  if (Filtered(record.level)) return kFalse;
  try {
    std::lock_guard<std::mutex> guard(ConsoleMutex());
    std::ostream& out = std::cout;
    if (!record.prefix.empty()) out.write(record.prefix.begin, record.prefix.size());
    if (!record.body.empty()) out.write(record.body.begin, record.body.size());
    out << std::endl;
    // A failed write is reported, and the stream state is cleared so that later records are still
    // tried.
    if (out.bad() || out.fail()) {
      out.clear();
      return kErrUnspecifiedError;
    }
  } catch (...) {
    std::cout.clear();
    return kErrUnspecifiedError;
  }
  return kOk;
}

}  // namespace tracer
}  // namespace oxa
