// How the SDK's asynchronous operations turn their work into the one status
// their observer receives: 0 or the work's own status, -13 with the text of a
// std::exception, -2 with no text for anything else.
#pragma once

#include <cstdio>
#include <exception>
#include <string>
#include <utility>

namespace zemsdk {

constexpr int kStatusStdException = -13;
constexpr int kStatusUnknownFailure = -2;

struct AsyncStatus {
  int status = 0;
  std::string message;
};

// Runs `work` (returning the status) and catches what it throws.
template <class Work>
AsyncStatus RunReportingStatus(Work&& work) noexcept {
  try {
    return AsyncStatus{work(), std::string()};
  } catch (const std::exception& e) {
    try {
      return AsyncStatus{kStatusStdException, e.what()};
    } catch (...) {
      return AsyncStatus{kStatusStdException, std::string()};
    }
  } catch (...) {
    return AsyncStatus{kStatusUnknownFailure, std::string()};
  }
}

// Hands `status` to `report` (the observer's completion call) exactly once.
// An exception from the observer stops at the pool thread's edge: the
// observer has had its one call and is not called again.
template <class Report>
void ReportOnce(AsyncStatus status, Report&& report) noexcept {
  try {
    report(status.status, std::move(status.message));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zemsdk: status observer failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "zemsdk: status observer failed\n");
  }
}

}  // namespace zemsdk
