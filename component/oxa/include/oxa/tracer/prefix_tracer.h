// A tracer that puts a fixed prefix in front of every message and passes it
// on to an inner tracer. The prefix is placed in bytes reserved in front of
// the caller's text in the inner tracer's buffer, so nothing is copied but
// the prefix itself.
//
// Thread-safety: as the inner tracer; the prefix never changes.
#pragma once

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/types/string.h"

namespace oxa {
namespace trace {

class IPrefixTracer : public IObject {
 public:
  static constexpr iid_t kIid = 0xCE153B3Bu;

  virtual const types::string_t* GetPrefix() = 0;
  // Not counted.
  virtual ITracer* GetTracer() = 0;

 protected:
  ~IPrefixTracer() = default;
};

class PrefixTracer : public ObjectRootEx<NoServiceStrategy>,
                     public object::Ifaces<ITracer, IPrefixTracer> {
 public:
  // REQUIRES: inner != nullptr. Throws std::bad_alloc.
  PrefixTracer(ITracer* inner, const char* prefix);

  [[nodiscard]] result_t AllocMessage(uint32_t level, char** buffer,
                                      uint32_t size) noexcept override;
  [[nodiscard]] result_t WriteMessage(char* text, int32_t length) noexcept override;

  const types::string_t* GetPrefix() noexcept override { return &prefix_; }
  ITracer* GetTracer() noexcept override { return inner_.get(); }

 protected:
  ~PrefixTracer() = default;

 private:
  intrusive_ptr<ITracer> inner_;
  types::string_t prefix_;
};

}  // namespace trace
}  // namespace oxa
