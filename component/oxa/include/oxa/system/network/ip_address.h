// IPv4 and IPv6 addresses, endpoints (address and port) and networks (address
// and prefix length) as described value types, with their text forms (stored
// in XML and JSON storages) and packed binary forms (binary serializers).
//
// Plain values without invariants beyond the ones the parsers check; any
// thread may use them. The address, endpoint and network records are
// trivial: value-initialise them (`ipv4_t v{}`) for zeros. A port or scope id of 0 means "none" in the text forms.
// The kind-tagged types (ip_t, ip_endpoint_t, ip_network_t) hold one
// alternative and a kind: 0 none (all zero), 4 IPv4, 6 IPv6.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "oxa/result_codes.h"

namespace oxa {

constexpr uint32_t kIpKindNone = 0;
constexpr uint32_t kIpKindV4 = 4;
constexpr uint32_t kIpKindV6 = 6;

// The first number of the dotted text is the most significant byte.
struct ipv4_t {
  static constexpr uint32_t kTypeId = 0x58E5A230u;
  uint32_t address;
};

// The first group of the text is the top 16 bits of `high`, the eighth the
// low 16 bits of `low`.
struct ipv6_t {
  static constexpr uint32_t kTypeId = 0x5B61765Eu;
  uint64_t low;
  uint64_t high;
};

struct ip_t {
  static constexpr uint32_t kTypeId = 0xB1550054u;
  ip_t() : v6{}, kind(kIpKindNone) {}
  ip_t(const ipv4_t& v) : v6{}, kind(kIpKindV4) { v4 = v; }  // NOLINT: converting on purpose
  ip_t(const ipv6_t& v) : v6(v), kind(kIpKindV6) {}           // NOLINT
  union {
    ipv4_t v4;
    ipv6_t v6;
  };
  uint32_t kind;
};

struct ipv4_endpoint_t {
  static constexpr uint32_t kTypeId = 0xFADBE59Cu;
  ipv4_t address;
  uint16_t port;
};

struct ipv6_endpoint_t {
  static constexpr uint32_t kTypeId = 0x16E07B03u;
  ipv6_t address;
  uint32_t scopeId;
  uint16_t port;
};

struct ip_endpoint_t {
  static constexpr uint32_t kTypeId = 0x0202D02Fu;
  ip_endpoint_t() : v6{}, kind(kIpKindNone) {}
  ip_endpoint_t(const ipv4_endpoint_t& v) : v6{}, kind(kIpKindV4) { v4 = v; }  // NOLINT
  ip_endpoint_t(const ipv6_endpoint_t& v) : v6(v), kind(kIpKindV6) {}         // NOLINT
  union {
    ipv4_endpoint_t v4;
    ipv6_endpoint_t v6;
  };
  uint32_t kind;
};

struct ipv4_network_t {
  static constexpr uint32_t kTypeId = 0x2549B7EDu;
  ipv4_t address;
  uint8_t prefixLength;  // 0 to 32
};

struct ipv6_network_t {
  static constexpr uint32_t kTypeId = 0x7D250E2Cu;
  ipv6_t address;
  uint32_t scopeId;
  uint8_t prefixLength;  // 0 to 128
};

struct ip_network_t {
  static constexpr uint32_t kTypeId = 0x9ED26D30u;
  ip_network_t() : v6{}, kind(kIpKindNone) {}
  ip_network_t(const ipv4_network_t& v) : v6{}, kind(kIpKindV4) { v4 = v; }  // NOLINT
  ip_network_t(const ipv6_network_t& v) : v6(v), kind(kIpKindV6) {}         // NOLINT
  union {
    ipv4_network_t v4;
    ipv6_network_t v6;
  };
  uint32_t kind;
};

namespace network {

// Text forms. A kind-tagged value of kind 0 gives the empty text.
std::string ToText(const ipv4_t& value);
std::string ToText(const ipv6_t& value);
std::string ToText(const ip_t& value);
std::string ToText(const ipv4_endpoint_t& value);
std::string ToText(const ipv6_endpoint_t& value);
std::string ToText(const ip_endpoint_t& value);
std::string ToText(const ipv4_network_t& value);
std::string ToText(const ipv6_network_t& value);
std::string ToText(const ip_network_t& value);

// Parses `text` (ends at its first NUL). 0, or kErrUnspecifiedError for any text that
// is not the type's form; `out` is changed only on success.
[[nodiscard]] result_t FromText(const char* text, ipv4_t* out);
[[nodiscard]] result_t FromText(const char* text, ipv6_t* out);
[[nodiscard]] result_t FromText(const char* text, ip_t* out);
[[nodiscard]] result_t FromText(const char* text, ipv4_endpoint_t* out);
[[nodiscard]] result_t FromText(const char* text, ipv6_endpoint_t* out);
[[nodiscard]] result_t FromText(const char* text, ip_endpoint_t* out);
[[nodiscard]] result_t FromText(const char* text, ipv4_network_t* out);
[[nodiscard]] result_t FromText(const char* text, ipv6_network_t* out);
[[nodiscard]] result_t FromText(const char* text, ip_network_t* out);

// The largest packed binary form: a kind byte and an IPv6 endpoint.
constexpr size_t kIpBinaryMaxSize = 23;

// Packed binary form (little-endian, no padding) into `buffer` (at least
// kIpBinaryMaxSize bytes), its length in *length. A kind-tagged value of an
// unknown kind gives kErrNotSupported.
template <class T>
[[nodiscard]] result_t EncodeBinary(const T& value, uint8_t* buffer, size_t* length);

// Decodes one value from [*cursor, end) and advances *cursor. Too few bytes:
// kErrInvalidSize with the cursor unmoved (a kind-tagged type has consumed its kind
// byte); a prefix length beyond the family's width: kErrInvalidSymbol; an unknown
// kind byte: kErrNotSupported. `out` is changed only on success.
template <class T>
[[nodiscard]] result_t ReadBinary(const uint8_t** cursor, const uint8_t* end, T* out);

}  // namespace network
}  // namespace oxa
