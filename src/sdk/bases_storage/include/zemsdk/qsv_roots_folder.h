// Where the signature services look for "qsv_roots.json": set by the bases
// facade on the first load of the bases, read by the signature service layer.
#pragma once

#include <string>

namespace zemsdk {

// The process-wide folder name, empty until set; lives to the end of the
// process. Written under the bases facade's lock before any reader exists.
std::string& GetQsvRootsFolder();

}  // namespace zemsdk
