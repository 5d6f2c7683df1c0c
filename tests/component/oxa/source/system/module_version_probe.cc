// Prints the module version the tracer finds in this executable, which
// defines the version record but does not export its dynamic symbols.
#include <cstdio>

#include "oxa/tracer/trace_file_banner.h"

OXA_DEFINE_MODULE_VERSION("9.9.9");

int main() {
  std::printf("[%s]\n", oxa::tracer::GetModuleVersion().c_str());
  return 0;
}
