// What the updater core expects from the task layer besides its callbacks:
// the log it writes to, the random sequence behind its source order, and
// the translation of exceptions into result codes.
//
// A log and a random sequence belong to one task and are used on the
// core's threads without locks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "varno/base/log.h"
#include "varno/formats/yield.h"
#include "varno/sources/sources.h"

namespace updater {

// Drops every message; each one gives the CPU away once.
class UpdaterLog final : public VARNO::Log {
 public:
  // `tracer` may be null; `yield` is borrowed and outlives the log.
  UpdaterLog(oxa::ITracer* tracer, VARNO::IYieldCpuContext& yield)
      : yield_(yield), tracer_(tracer) {}
  void write(const VARNO::NoCaseString& message) override;

 private:
  VARNO::IYieldCpuContext& yield_;
  oxa::intrusive_ptr<oxa::ITracer> tracer_;
};

class ICoreRandomSequence : public VARNO::IRandomSequence {
 public:
  virtual ~ICoreRandomSequence() = default;
};

// Uniform values in [0, 0x7fffffff] from a Mersenne twister 19937 seeded
// with `seed`: the values of std::mt19937(seed), each shifted right by one.
std::unique_ptr<ICoreRandomSequence> MakeRandomSequence(uint32_t seed);

// Inside a catch handler only: the code of the exception in flight (a
// result-code exception's own, kErrOutOfMemory for std::bad_alloc,
// kErrUnspecifiedError for anything else). `method` names the operation.
[[nodiscard]] oxa::result_t ManageTaskException(oxa::IServiceLocator* locator,
                                                const char* method) noexcept;
[[nodiscard]] oxa::result_t ManageTaskException() noexcept;

}  // namespace updater
