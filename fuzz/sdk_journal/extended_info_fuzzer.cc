// Every extended-info parser on arbitrary bytes: only the documented
// exceptions may come out, and a document that parses must serialize to one
// that parses back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include <boost/property_tree/ptree.hpp>

#include "app/journal/extended_info.h"

namespace {

// Only ptree_error and runtime_error are swallowed, so any other exception leaves the target; an
// abort inside still ends the run.
template <class F>
void Expect(F parse) {
  try {
    parse();
  } catch (const boost::property_tree::ptree_error&) {
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace app::journal;
  const ByteVector bytes(data, data + size);
  // Each parser gets its own Expect, so one that throws does not stop the later ones from running
  // on the same bytes.
  Expect([&] {
    const ScanReportEvent r = ParseScanReportExtendedInfo(bytes);
    const ScanReportEvent again = ParseScanReportExtendedInfo(SerializeScanReportExtendedInfo(r));
    // The round trip is judged on these three fields only; the rest of the record may differ.
    if (again.deletedFiles != r.deletedFiles || again.scanTimeTotal != r.scanTimeTotal ||
        again.failureType != r.failureType)
      std::abort();
    // Formatting runs only on a record that parsed, and its text is discarded.
    static_cast<void>(FormatElapsedTime(r));
  });
  Expect([&] {
    const DetectEvent r = ParseDetectExtendedInfo(bytes);
    const DetectEvent again = ParseDetectExtendedInfo(SerializeDetectExtendedInfo(r));
    if (again.fileName != r.fileName || again.objectName != r.objectName) std::abort();
  });
  // This parser and the update-result parser are only checked for throwing documented exceptions,
  // with no round trip.
  Expect([&] { static_cast<void>(ParseStayOfflineExtendedInfo(bytes)); });
  Expect([&] {
    const UpdateIndexEvent r = ParseUpdateIndexExtendedInfo(bytes);
    if (ParseUpdateIndexExtendedInfo(SerializeUpdateIndexExtendedInfo(r)).indexTimestamp != r.indexTimestamp)
      std::abort();
  });
  Expect([&] { static_cast<void>(ParseUpdateResultExtendedInfo(bytes)); });
  return 0;
}
