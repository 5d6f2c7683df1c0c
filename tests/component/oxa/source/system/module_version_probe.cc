// Prints the module version the tracer finds in this executable, which
// defines the version record but does not export its dynamic symbols.
#include <cstdio>

#include "oxa/tracer/trace_file_banner.h"

OXA_DEFINE_MODULE_VERSION("9.9.9");

int main() {
  oxa::types::string_t failure;
  const oxa::types::string_t version = oxa::tracer::GetModuleVersion(&failure);
  std::printf("[%s] [%s]\n", version.c_str(), failure.c_str());
  return 0;
}
