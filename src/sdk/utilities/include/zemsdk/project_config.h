// The project configuration: the framework object, registered in the SDK's
// service locator, that tells which product this is. Only what its readers
// use so far is declared; the SDK's implementation adds its further
// operations after these slots.
//
// Thread-safety: the object is filled once during SDK initialisation and
// only read afterwards; references stay valid until the object goes.
#pragma once

#include "oxa/object.h"
#include "oxa/types/string.h"

namespace zemsdk {

class IProjectConfig : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x9BE834A5u;

  // Slot 3: the product version text, dot-separated numbers such as
  // "5.6.0.12"; may be empty.
  virtual const oxa::types::string_t& GetProductVersion() = 0;

 protected:
  ~IProjectConfig() = default;
};

}  // namespace zemsdk
