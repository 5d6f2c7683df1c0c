// Giving the processor away during long format operations.
//
// The format operations call `yieldCpu` once per decoded item or chunk; the
// caller's context decides whether to sleep, poll a cancel flag or do nothing.
// A context is used by the thread that runs the operation.
#pragma once

namespace VARNO {

class IYieldCpuContext {
 public:
  virtual ~IYieldCpuContext() = default;
  virtual void yieldCpu() = 0;
};

// The context that never yields; one shared instance, stateless.
IYieldCpuContext& NullYieldCpuContext() noexcept;

}  // namespace VARNO
