// The purposes the SDK asks of signers: one for the anti-virus bases, one for
// the trusted-roots file. Both sit under the publisher's private arc; the
// certificates that sign bases and roots files list them in their purpose
// lists. The fixture tools read the dotted forms from the comments.
#pragma once

#include <cstdint>

namespace zemsdk {
namespace qsv {

// 1.3.6.1.4.1.1329592.2.1.2.1.1
inline constexpr uint8_t kBasesPurpose[13] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xD1, 0x93,
                                              0x38, 0x02, 0x01, 0x02, 0x01, 0x01};
// 1.3.6.1.4.1.1329592.2.1.2.1.2
inline constexpr uint8_t kRootsFilePurpose[13] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xD1, 0x93,
                                                  0x38, 0x02, 0x01, 0x02, 0x01, 0x02};

}  // namespace qsv
}  // namespace zemsdk
