// A framework locator with the binary serializer and the task layer's record
// descriptors, for the tests of the task layer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fakes/framework_services.h"
#include "oxa/serialization/binary_serializer.h"
#include "oxa/serialization/module.h"
#include "oxa/types/string.h"
#include "updater/tasks/record_descriptors.h"

namespace tasks_test {

using Bytes = std::vector<uint8_t>;

class TaskLocator {
 public:
  TaskLocator() {
    EXPECT_EQ(oxa::kOk,
              locator_.locator()->RegisterModuleClass(oxa::serialization::kClsidBinarySerializer,
                                                      {oxa::IBinarySerializer::kIid}));
    EXPECT_EQ(oxa::kOk, updater::RegisterTaskRecordDescriptors(locator_.get()));
  }
  oxa::IServiceLocator* get() const { return locator_.get(); }
  fakes::TestServiceLocator* locator() const { return locator_.locator(); }
  fakes::RecordingTracer* tracer() const { return locator_.tracer(); }

 private:
  fakes::FrameworkLocator locator_;
};

inline std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// One byte per unit: for the plain ASCII names the tests use.
inline std::string Narrow(const oxa::types::u16string_t& s) { return std::string(s.begin(), s.end()); }

}  // namespace tasks_test
