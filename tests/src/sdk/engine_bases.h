// Bases folders of our own test engine laid out as the bases facade loads
// them ("zembase.mox" and "zembase.mft"), for the scanner and bases tests.
#pragma once

#include <string>

#include "fixtures/sdk/engine/host/bases_folder.h"
#include "test_paths.h"

namespace scantest {

const std::string kEicarThreat = "EICAR-Test-File";
const std::string kDbName = "zembase.mft";

// Detects EICAR; `extra` is appended to the database text.
inline std::string MakeScanBases(const std::string& folder, const std::string& extra = "") {
  return fixtures::MakeBasesFolder(
      folder, TEST_ENGINE_MODULE, "zembase",
      {{kDbName,
        fixtures::DatabaseText(1577836800, {{kEicarThreat, fixtures::EicarTestString()}}, extra)}});
}

}  // namespace scantest
