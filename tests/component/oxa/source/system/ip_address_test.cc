/*
 * Tests text and binary conversion for IPv4 and IPv6 addresses, endpoints and networks, and for
 * the kind-tagged ip_t, ip_endpoint_t and ip_network_t. The text tests check ToText and FromText
 * round trips on handmade cases, then compare against Python's socket module, run through the
 * shell, on thousands of random inputs. The binary tests cover the encoded layout, size limits and
 * how each failure leaves the cursor and the target.
 */
#include "oxa/system/network/ip_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/shell_command.h"

namespace oxa {
namespace {

using network::FromText;
using network::ToText;

// Parses text that must be valid and fails the test otherwise.
ipv6_t V6(const char* text) {
  ipv6_t v{};
  EXPECT_EQ(FromText(text, &v), kOk) << text;
  return v;
}

// Packs up to eight 16-bit groups in order: groups 0 to 3 go into high and 4 to 7 into low, first
// group in the top 16 bits, so group 1 lands in bits 32 to 47 of high.
ipv6_t V6Groups(std::initializer_list<uint16_t> groups) {
  ipv6_t v{};
  int i = 0;
  for (uint16_t g : groups) {
    if (i < 4) {
      v.high |= static_cast<uint64_t>(g) << (48 - 16 * i);
    } else {
      v.low |= static_cast<uint64_t>(g) << (48 - 16 * (i - 4));
    }
    ++i;
  }
  return v;
}

TEST(IpAddressText, Ipv6Formatting) {
  const struct {
    std::initializer_list<uint16_t> groups;
    const char* text;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},
      {{1, 0, 0, 1, 0, 0, 0, 1}, "1::1:0:0:0:1"},  // the first run wins, not the longest
      {{0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}, "::ffff:1.2.3.4"},
      {{0, 0, 0, 0, 0xffff, 0, 0x0102, 0x0304}, "::ffff:0:1.2.3.4"},
      {{0, 0, 0, 0, 0, 0, 0x0102, 0x0304}, "::1.2.3.4"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0xfe80, 0, 0, 0, 0, 0x5efe, 0xc000, 0x0201}, "fe80::5efe:192.0.2.1"},
      {{1, 0, 2, 3, 4, 5, 6, 7}, "1:0:2:3:4:5:6:7"},
      {{1, 2, 3, 4, 5, 6, 7, 0}, "1:2:3:4:5:6:7:0"},
      {{1, 2, 3, 4, 5, 6, 0, 0}, "1:2:3:4:5:6::"},
      {{0, 0, 1, 2, 3, 4, 5, 6}, "::1:2:3:4:5:6"},
      {{0xabcd, 0xef01, 0, 0, 0, 0, 0, 0}, "abcd:ef01::"},
  };
  // ToText shortens only the first run of two or more zero groups, leaves a lone zero group as
  // "0", and writes some forms with a dotted IPv4 tail; each output must parse back to the same
  // 128 bits.
  for (const auto& c : cases) {
    const ipv6_t v = V6Groups(c.groups);
    EXPECT_EQ(ToText(v), c.text);
    ipv6_t back{};
    ASSERT_EQ(FromText(c.text, &back), kOk) << c.text;
    EXPECT_EQ(back.high, v.high) << c.text;
    EXPECT_EQ(back.low, v.low) << c.text;
  }
}

TEST(IpAddressText, EndpointsAndNetworks) {
  ipv6_endpoint_t e6{};
  e6.address = V6("fe80::1");
  e6.scopeId = 2;
  e6.port = 443;
  // A port makes ToText put brackets around address and scope; with port 0 neither brackets nor
  // port are written, and scope 0 drops the "%".
  EXPECT_EQ(ToText(e6), "[fe80::1%2]:443");
  e6.port = 0;
  EXPECT_EQ(ToText(e6), "fe80::1%2");
  e6.scopeId = 0;
  EXPECT_EQ(ToText(e6), "fe80::1");

  ipv4_endpoint_t e4{};
  e4.address.address = 0x0A000001;
  // The address is held as an integer whose most significant byte is the first octet of the text.
  EXPECT_EQ(ToText(e4), "10.0.0.1");
  e4.port = 8080;
  EXPECT_EQ(ToText(e4), "10.0.0.1:8080");

  ipv4_network_t n4{};
  n4.address.address = 0xC0A80000;
  // A network always prints its prefix length, even when it is 0.
  EXPECT_EQ(ToText(n4), "192.168.0.0/0");
  n4.prefixLength = 16;
  EXPECT_EQ(ToText(n4), "192.168.0.0/16");

  ipv6_network_t n6{};
  n6.address = V6("2001:db8::");
  n6.prefixLength = 32;
  EXPECT_EQ(ToText(n6), "2001:db8::/32");
  n6.scopeId = 5;
  EXPECT_EQ(ToText(n6), "2001:db8::%5/32");

  // A default ip_t has no kind and prints as empty text; the tagged types print through their
  // active member.
  EXPECT_EQ(ToText(ip_t()), "");
  EXPECT_EQ(ToText(ip_endpoint_t(e4)), "10.0.0.1:8080");
  EXPECT_EQ(ToText(ip_network_t(n6)), "2001:db8::%5/32");
}

TEST(IpAddressText, Ipv4Parsing) {
  const struct {
    const char* text;
    bool ok;
    uint32_t address;
  } cases[] = {
      {"010.0x10.1.255", true, 0x081001FF}, {"0.0.0.0", true, 0},
      {"0X1f.0.00.7", true, 0x1F000007},    {"255.255.255.255", true, 0xFFFFFFFF},
      {"1.2.3.256", false, 0},              {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},              {"1.2.3.08", false, 0},
      {"1.2.3.0x", false, 0},               {"1..2.3", false, 0},
      {"0400.1.1.1", false, 0},             {"1.2.3.4 ", false, 0},
      {"", false, 0},                       {"1.2.3.4:", false, 0},
      {"1.2.3.4:65536", false, 0},          {"-1.2.3.4", false, 0},
  };
  // Each part may be decimal, octal after a leading 0, or hex after 0x or 0X, up to 255: "010" is
  // 8 and "0x10" is 16, giving 0x081001FF in the first case. "08" and a bare "0x" are refused, as
  // is 0400, which is 256. A failed parse returns kErrUnspecifiedError and leaves the sentinel in
  // place.
  for (const auto& c : cases) {
    ipv4_t v{};
    v.address = 0xDEADBEEF;
    const result_t r = FromText(c.text, &v);
    EXPECT_EQ(r, c.ok ? kOk : kErrUnspecifiedError) << c.text;
    EXPECT_EQ(v.address, c.ok ? c.address : 0xDEADBEEF) << c.text;
  }
  // A port is accepted and ignored by the address, kept by the endpoint.
  ipv4_t a{};
  ASSERT_EQ(FromText("1.2.3.4:80", &a), kOk);
  EXPECT_EQ(a.address, 0x01020304u);
  ipv4_endpoint_t e{};
  ASSERT_EQ(FromText("1.2.3.4:80", &e), kOk);
  EXPECT_EQ(e.port, 80);
  ASSERT_EQ(FromText(std::string("1.2.3.4\0junk", 12).c_str(), &e), kOk);  // text ends at NUL
  // The port goes back to 0 when the text carries none.
  EXPECT_EQ(e.port, 0);
}

TEST(IpAddressText, Ipv6AndTaggedParsing) {
  ipv6_endpoint_t e{};
  ASSERT_EQ(FromText("[::1]:80", &e), kOk);
  EXPECT_EQ(e.port, 80);
  ipv6_t a{};
  ASSERT_EQ(FromText("[::1]:80", &a), kOk);
  EXPECT_EQ(a.low, 1u);
  ASSERT_EQ(FromText("::1:80", &e), kOk);  // groups 7 and 8, no port
  EXPECT_EQ(e.port, 0);
  // Groups 7 and 8 are 1 and 0x80, so low holds 0x0001 above 0x0080.
  EXPECT_EQ(e.address.low, 0x0000000000010080u);
  // A scope id without brackets sets scopeId and leaves the port at 0.
  ASSERT_EQ(FromText("fe80::1%2", &e), kOk);
  EXPECT_EQ(e.scopeId, 2u);
  EXPECT_EQ(e.port, 0);
  ASSERT_EQ(FromText("[fe80::1%2]:443", &e), kOk);
  EXPECT_EQ(e.scopeId, 2u);
  EXPECT_EQ(e.port, 443);

  // Refused: a lone leading ':', three colons, two "::", nine groups, seven groups without "::", a
  // group of five digits, short or misplaced IPv4 tails, unbalanced brackets, an empty port, a
  // non-hex digit, an empty scope or one of 2^32, and a trailing space.
  for (const char* bad : {":1::2", "1:::2", "1::2::3", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "12345::",
                          "::1.2.3", "1:2:3:4:5:6:7:1.2.3.4", "[::1", "[::1]:", "::1]", "1:2:3:4:5:6:7:",
                          "::g", "::1%", "::1%4294967296", "::1 ", "1.2.3.4::",
                          // more than seven ':' in all, though "::" stands for one group
                          "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8"}) {
    ipv6_t v{};
    EXPECT_EQ(FromText(bad, &v), kErrUnspecifiedError) << bad;
  }
  // Leading zeros within a group are allowed, hex digits are case-insensitive, and six groups may
  // end in an IPv4 tail.
  for (const char* good : {"::", "1::", "::1", "0001:02:3::0004", "::ffff:1.2.3.4", "1:2:3:4:5:6:1.2.3.4",
                           "1:2:3:4:5:6::", "::3:4:5:6:7:8", "FE80::A"}) {
    ipv6_t v{};
    EXPECT_EQ(FromText(good, &v), kOk) << good;
  }

  ipv4_network_t n4{};
  // A network needs a '/' and a prefix length within the address width: 0 to 32 for IPv4, 0 to 128
  // for IPv6.
  EXPECT_EQ(FromText("1.2.3.4/33", &n4), kErrUnspecifiedError);
  EXPECT_EQ(FromText("1.2.3.4", &n4), kErrUnspecifiedError);
  ASSERT_EQ(FromText("1.2.3.4/0", &n4), kOk);
  ipv6_network_t n6{};
  EXPECT_EQ(FromText("::1/129", &n6), kErrUnspecifiedError);
  ASSERT_EQ(FromText("::/128", &n6), kOk);
  EXPECT_EQ(n6.prefixLength, 128);
  // The scope id comes before the prefix length.
  ASSERT_EQ(FromText("fe80::%3/10", &n6), kOk);
  EXPECT_EQ(n6.scopeId, 3u);

  // Kind-tagged types: empty text is kind 0; ':' among the first six
  // characters selects IPv6; a failed read leaves the target alone.
  ip_t ip(V6("::5"));
  ASSERT_EQ(FromText("", &ip), kOk);
  EXPECT_EQ(ip.kind, kIpKindNone);
  ASSERT_EQ(FromText("10.1.2.3", &ip), kOk);
  EXPECT_EQ(ip.kind, kIpKindV4);
  EXPECT_EQ(ip.v4.address, 0x0A010203u);
  EXPECT_EQ(FromText("10.1.2", &ip), kErrUnspecifiedError);
  EXPECT_EQ(ip.kind, kIpKindV4);
  ip_endpoint_t ep;
  // The ':' at index 5 is within the first six characters, so the bracketed text is read as IPv6.
  ASSERT_EQ(FromText("[2001:db8::7]:53", &ep), kOk);
  EXPECT_EQ(ep.kind, kIpKindV6);
  EXPECT_EQ(ep.v6.port, 53);
  ASSERT_EQ(FromText("10.0.0.1:53", &ep), kOk);
  EXPECT_EQ(ep.kind, kIpKindV4);
  ip_network_t net;
  ASSERT_EQ(FromText("2001:db8::/48", &net), kOk);
  EXPECT_EQ(net.kind, kIpKindV6);
  EXPECT_EQ(net.v6.prefixLength, 48);
}

// Python's socket module as the reference: inet_aton on dotted forms in
// decimal, octal and hexadecimal; inet_pton/inet_ntop on random addresses.
TEST(IpAddressText, AgreesWithPythonSocket) {
  // The script prints one line per case: kind, text, and the expected big-endian hex, or "-" when
  // Python refuses; the fixed seed gives the same inputs on every run.
  const fakes::CommandResult r = fakes::RunShell(R"(python3 - <<'EOF'
import random, socket
rnd = random.Random(1133)
def number():
    v = rnd.choice([rnd.randrange(256), rnd.randrange(300), 0])
    k = rnd.randrange(3)
    return str(v) if k == 0 else ('0%o' % v if k == 1 else rnd.choice(['0x', '0X']) + '%x' % v)
for _ in range(3000):
    t = '.'.join(number() for _ in range(4))
    try:
        print('4', t, socket.inet_aton(t).hex())
    except OSError:
        print('4', t, '-')
for _ in range(10000):
    g = [rnd.choice([0, 0, rnd.randrange(65536), rnd.randrange(16)]) for _ in range(8)]
    b = b''.join(x.to_bytes(2, 'big') for x in g)
    print('6', socket.inet_ntop(socket.AF_INET6, b), b.hex())
EOF)",
                                                 false);
  ASSERT_EQ(r.status, 0) << r.output;
  std::istringstream lines(r.output);
  std::string kind, text, hex;
  int v4 = 0, v6 = 0, formatted = 0;
  // Reads lines as three whitespace-separated fields until the output runs out.
  while (lines >> kind >> text >> hex) {
    if (kind == "4") {
      ipv4_t a{};
      const result_t code = FromText(text.c_str(), &a);
      if (hex == "-") {
        // Whatever Python refuses must be refused here too.
        EXPECT_NE(code, kOk) << text;
        continue;
      }
      // inet_aton takes numbers ours refuses (a '0' followed by 8 or 9 is
      // decimal there); on the forms both accept they agree.
      if (code != kOk) continue;
      char buf[9];
      // The integer printed as eight hex digits, top byte first, must match the network-order
      // bytes Python printed.
      std::snprintf(buf, sizeof buf, "%08x", a.address);
      EXPECT_EQ(buf, hex) << text;
      ++v4;
    } else {
      ipv6_t a{};
      // Every inet_ntop output must parse and give the same 128 bits.
      ASSERT_EQ(FromText(text.c_str(), &a), kOk) << text;
      char buf[33];
      std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(a.high),
                    static_cast<unsigned long long>(a.low));
      EXPECT_EQ(buf, hex) << text;
      // inet_ntop shortens the longest zero run and has its own tail rules;
      // compare where the rules coincide: at most one run, no tail case.
      uint16_t g[8];
      int runs = 0;
      // Recovers the eight groups from the 32 hex digits, four digits each.
      for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(std::stoul(hex.substr(4 * i, 4), nullptr, 16));
      // Counts runs of two or more zero groups; a lone zero group is not a run.
      for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        if (j - i >= 2) ++runs;
        // Jumps past a zero run, or steps by one on a nonzero group.
        i = j == i ? i + 1 : j;
      }
      const bool tailCase = text.find('.') != std::string::npos || g[5] == 0x5efe ||
                            (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0);
      if (runs <= 1 && !tailCase) {
        EXPECT_EQ(ToText(a), text);
        ++formatted;
      }
      ++v6;
    }
  }
  // Over a thousand IPv4 cases must reach the comparison, every IPv6 line must be read, and over
  // three thousand must also be compared as text.
  EXPECT_GT(v4, 1000);
  EXPECT_EQ(v6, 10000);
  EXPECT_GT(formatted, 3000);
}

TEST(IpAddressBinary, FormsAndBounds) {
  ipv6_endpoint_t e{};
  e.address = V6("2001:db8::1");
  e.scopeId = 0x01020304;
  e.port = 0xABCD;
  uint8_t buf[network::kIpBinaryMaxSize];
  size_t n = 0;
  // The IPv6 endpoint encodes as 16 address bytes, 2 port bytes and 4 scope bytes, 22 in all, each
  // with the least significant byte first.
  ASSERT_EQ(network::EncodeBinary(e, buf, &n), kOk);
  ASSERT_EQ(n, 22u);
  EXPECT_EQ(buf[0], 1);    // least significant byte of the address first
  EXPECT_EQ(buf[15], 0x20);
  EXPECT_EQ(buf[16], 0xCD);  // port, then scope id
  EXPECT_EQ(buf[18], 0x04);

  // 21 bytes left: invalid size, cursor and target unchanged.
  const uint8_t* cursor = buf;
  ipv6_endpoint_t back{};
  EXPECT_EQ(network::ReadBinary(&cursor, buf + 21, &back), kErrInvalidSize);
  EXPECT_EQ(cursor, buf);
  EXPECT_EQ(back.port, 0);
  ASSERT_EQ(network::ReadBinary(&cursor, buf + 22, &back), kOk);
  EXPECT_EQ(cursor, buf + 22);
  EXPECT_EQ(back.port, e.port);
  EXPECT_EQ(back.scopeId, e.scopeId);
  EXPECT_EQ(back.address.high, e.address.high);

  const struct {
    ip_network_t value;
    size_t size;
  } tagged[] = {{ip_network_t(), 1}, {ip_network_t(ipv4_network_t{ipv4_t{0x0A000000}, 8}), 6},
                {ip_network_t(ipv6_network_t{V6("fe80::"), 7, 64}), 22}};
  // Tagged forms begin with the kind byte: no kind is that byte alone, the IPv4 network adds 4
  // address bytes and 1 prefix byte for 6, and the IPv6 network comes to 22.
  for (const auto& c : tagged) {
    ASSERT_EQ(network::EncodeBinary(c.value, buf, &n), kOk);
    EXPECT_EQ(n, c.size);
    EXPECT_EQ(buf[0], c.value.kind);
    const uint8_t* p = buf;
    // The target starts as a different IPv4 network, so matching text shows that every field was
    // overwritten.
    ip_network_t read(ipv4_network_t{ipv4_t{1}, 1});
    ASSERT_EQ(network::ReadBinary(&p, buf + n, &read), kOk);
    EXPECT_EQ(p, buf + n);
    EXPECT_EQ(ToText(read), ToText(c.value));
  }

  // Prefix beyond the width, unknown kind, kind byte with too little behind it.
  const uint8_t badPrefix[] = {4, 0, 0, 0, 10, 33};
  const uint8_t unknownKind[] = {5, 0, 0, 0, 0, 0};
  const uint8_t shortV6[] = {6, 1, 2, 3};
  ip_network_t target(ipv4_network_t{ipv4_t{7}, 3});
  const uint8_t* p = badPrefix;
  // A prefix byte beyond the width gives kErrInvalidSymbol, and an unknown kind gives
  // kErrNotSupported.
  EXPECT_EQ(network::ReadBinary(&p, badPrefix + sizeof badPrefix, &target), kErrInvalidSymbol);
  p = unknownKind;
  EXPECT_EQ(network::ReadBinary(&p, unknownKind + sizeof unknownKind, &target), kErrNotSupported);
  p = shortV6;
  EXPECT_EQ(network::ReadBinary(&p, shortV6 + sizeof shortV6, &target), kErrInvalidSize);
  EXPECT_EQ(p, shortV6 + 1);  // the kind byte stays consumed
  // None of these failures changed the target.
  EXPECT_EQ(target.v4.address.address, 7u);
  ip_t unknown;
  unknown.kind = 5;
  // Encoding an unknown kind fails with the same code as reading one.
  EXPECT_EQ(network::EncodeBinary(unknown, buf, &n), kErrNotSupported);
}

}  // namespace
}  // namespace oxa
