/*
 * Supplies one shared IYieldCpuContext whose yieldCpu does nothing, for callers that must pass
 * one.
 */
#include "varno/formats/yield.h"

namespace VARNO {
namespace {

class NullYield final : public IYieldCpuContext {
 public:
  void yieldCpu() override {}
};

}  // namespace

IYieldCpuContext& NullYieldCpuContext() noexcept {
  // Built on the first call; every later call returns this same object.
  static NullYield instance;
  return instance;
}

}  // namespace VARNO
