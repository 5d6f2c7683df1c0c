// Text and binary forms of the IP value types.
#include "oxa/system/network/ip_address.h"

#include <cstdio>
#include <cstring>

namespace oxa {
namespace network {
namespace {

// ---------------------------------------------------------------- formatting

std::string Dotted(uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFFu, (a >> 8) & 0xFFu, a & 0xFFu);
  return buf;
}

// g[0..3] come from high and g[4..7] from low, each most significant first. For example, high
// 0x20010DB800000000 gives g[0]=0x2001 and g[1]=0x0db8. V6Groups packs the groups back in the same
// order.
void Groups(const ipv6_t& v, uint16_t g[8]) {
  for (int i = 0; i < 4; ++i) {
    g[i] = static_cast<uint16_t>(v.high >> (48 - 16 * i));
    g[4 + i] = static_cast<uint16_t>(v.low >> (48 - 16 * i));
  }
}

// Groups joined by ':', the first run of two or more zero groups written as
// "::". Sets *endsWithRun when that run reaches the last group.
std::string JoinGroups(const uint16_t* g, int n, bool* endsWithRun) {
  // The scan stops at the first run of two or more zero groups, not the longest one. Groups
  // 1,0,0,2,0,0,0,3 compress the run at indexes 1..2, giving "1::2:0:0:0:3". A lone zero group is
  // never compressed.
  int runStart = -1, runEnd = -1;
  for (int i = 0; i < n && runStart < 0; ++i) {
    if (g[i] != 0) continue;
    int j = i;
    while (j < n && g[j] == 0) ++j;
    if (j - i >= 2) {
      runStart = i;
      runEnd = j;
    }
    i = j;
  }
  std::string text;
  char buf[8];
  // Writes groups [from, to) in lowercase hex without leading zeros, with ':' only between them.
  // An empty range writes nothing, so a run at index 0 gives text that starts with "::", as in
  // "::1".
  auto put = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      if (i != from) text += ':';
      std::snprintf(buf, sizeof buf, "%x", g[i]);
      text += buf;
    }
  };
  *endsWithRun = false;
  if (runStart < 0) {
    put(0, n);
  } else {
    put(0, runStart);
    text += "::";
    put(runEnd, n);
    *endsWithRun = runEnd == n;
  }
  return text;
}

std::string V6Text(const ipv6_t& v) {
  uint16_t g[8];
  Groups(v, g);
  if (v.high == 0 && v.low == 0) return "::";
  const bool firstFourZero = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0;
  const bool tail = (firstFourZero && g[4] == 0 && g[5] == 0xFFFF) ||
                    (firstFourZero && g[4] == 0xFFFF && g[5] == 0) ||
                    (firstFourZero && g[4] == 0 && g[5] == 0 && g[6] != 0) || g[5] == 0x5EFE;
  bool endsWithRun = false;
  if (!tail) return JoinGroups(g, 8, &endsWithRun);
  std::string text = JoinGroups(g, 6, &endsWithRun);
  if (!endsWithRun) text += ':';
  return text + Dotted(static_cast<uint32_t>(v.low));
}

// Scope 0 writes no "%" suffix, and parsing text without one leaves the scope at 0.
std::string ScopeSuffix(uint32_t scope) { return scope != 0 ? "%" + std::to_string(scope) : std::string(); }

// ------------------------------------------------------------------- parsing

// A cursor over the text; the text ends at its first NUL.
struct Cursor {
  const char* p;
  // Checks every character before the one asked for, so looking ahead never steps past the
  // terminating NUL. If the text ends earlier, it returns '\0'.
  char peek(size_t ahead = 0) const {
    for (size_t i = 0; i < ahead; ++i) {
      if (p[i] == '\0') return '\0';
    }
    return p[ahead];
  }
  bool AtEnd() const { return *p == '\0'; }
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for anything that is not a hex digit, so one call serves as both the test and the
// digit's value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// At least one decimal digit, value at most `limit`.
bool Decimal(Cursor& c, uint64_t limit, uint64_t* out) {
  // Leading zeros are allowed: "0080" gives 80. The limit is checked after each digit, so v stays
  // small enough that the next multiply by 10 cannot overflow for the limits used here (at most
  // 0xFFFFFFFF).
  if (!IsDigit(*c.p)) return false;
  uint64_t v = 0;
  while (IsDigit(*c.p)) {
    v = v * 10 + static_cast<uint64_t>(*c.p - '0');
    if (v > limit) return false;
    ++c.p;
  }
  *out = v;
  return true;
}

// One number of a dotted address: decimal, octal after '0', hex after "0x".
bool DottedNumber(Cursor& c, uint32_t* out) {
  uint32_t v = 0;
  // "0xC0" and "0300" both give 192. "0x" with no digits after it fails. A lone "0" takes the
  // octal branch and gives 0. In "08" the octal loop stops at '8' after reading 0, and the caller
  // then fails because '.' is missing.
  if (c.peek() == '0' && (c.peek(1) == 'x' || c.peek(1) == 'X')) {
    c.p += 2;
    if (HexValue(*c.p) < 0) return false;
    while (HexValue(*c.p) >= 0) {
      v = v * 16 + static_cast<uint32_t>(HexValue(*c.p++));
      if (v > 255) return false;
    }
  } else if (c.peek() == '0') {
    while (*c.p >= '0' && *c.p <= '7') {
      v = v * 8 + static_cast<uint32_t>(*c.p++ - '0');
      if (v > 255) return false;
    }
  } else {
    uint64_t d = 0;
    if (!Decimal(c, 255, &d)) return false;
    v = static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

bool DottedV4(Cursor& c, uint32_t* out) {
  uint32_t a = 0;
  for (int i = 0; i < 4; ++i) {
    if (i != 0) {
      if (*c.p != '.') return false;
      ++c.p;
    }
    uint32_t n = 0;
    if (!DottedNumber(c, &n)) return false;
    a = (a << 8) | n;
  }
  *out = a;
  return true;
}

bool Port(Cursor& c, uint16_t* out) {
  // The caller has already seen ':' at the cursor. At least one digit is required, and ":0" is
  // accepted as port 0.
  ++c.p;  // ':'
  uint64_t v = 0;
  if (!Decimal(c, 65535, &v)) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

bool Scope(Cursor& c, uint32_t* out) {
  // The caller has already seen '%' at the cursor. The scope must be a decimal number up to
  // 0xFFFFFFFF; names are not accepted.
  ++c.p;  // '%'
  uint64_t v = 0;
  if (!Decimal(c, 0xFFFFFFFFu, &v)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool Prefix(Cursor& c, unsigned width, uint8_t* out) {
  if (*c.p != '/') return false;
  ++c.p;
  uint64_t v = 0;
  // The 255 limit stops runaway digits, then the prefix is checked against the family width. "/33"
  // fails for IPv4, and "/128" passes for IPv6.
  if (!Decimal(c, 255, &v) || v > width) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}

// The eight groups of an IPv6 address, "::" once, an optional dotted tail.
bool V6Groups(Cursor& c, ipv6_t* out) {
  unsigned colons = 0;
  bool dot = false;
  // The pre-scan runs to the NUL or ']', past any scope or prefix, which hold no ':' or '.'. Eight
  // groups need at most seven separators, or six when a dotted tail stands for the last two.
  for (const char* q = c.p; *q != '\0' && *q != ']'; ++q) {
    if (*q == ':') ++colons;
    if (*q == '.') dot = true;
  }
  if (colons > 7 || (dot && colons > 6)) return false;

  uint16_t before[8], after[8];
  int nBefore = 0, nAfter = 0;
  bool compressed = false;
  bool tail = false;
  uint32_t tailValue = 0;
  // A leading ':' must be half of "::"; a single leading colon fails.
  if (c.peek() == ':') {
    if (c.peek(1) != ':') return false;
    c.p += 2;
    compressed = true;
  }
  while (true) {
    if (HexValue(*c.p) < 0) {
      // Nothing more here: fine right after "::", otherwise a group is missing.
      if (compressed && nAfter == 0 && c.p[-1] == ':' && c.p[-2] == ':') break;
      return false;
    }
    const char* start = c.p;
    uint32_t v = 0;
    // Decimal digits of a dotted tail are read here as hex first. For "192." that gives 0x192
    // before the '.' is seen.
    while (HexValue(*c.p) >= 0) {
      v = v * 16 + static_cast<uint32_t>(HexValue(*c.p++));
      if (v > 0xFFFF) {
        // Could still be a dotted tail such as 100.1.2.3; decided below.
        while (HexValue(*c.p) >= 0) ++c.p;
        break;
      }
    }
    if (*c.p == '.') {
      Cursor t{start};
      if (!DottedV4(t, &tailValue)) return false;
      c.p = t.p;
      tail = true;
      break;
    }
    // An oversized group with no dot after it, such as "12345", fails.
    if (v > 0xFFFF) return false;
    if (compressed) {
      after[nAfter++] = static_cast<uint16_t>(v);
    } else {
      before[nBefore++] = static_cast<uint16_t>(v);
    }
    if (nBefore + nAfter > 8) return false;
    // After a group, anything but ':' ends the address. A second "::" fails. "::" followed by a
    // non-hex character ends the address. A single ':' must be followed by another group.
    if (*c.p != ':') break;
    if (c.peek(1) == ':') {
      if (compressed) return false;
      compressed = true;
      c.p += 2;
      if (HexValue(*c.p) < 0) break;  // trailing "::"
      continue;
    }
    ++c.p;
  }
  const int explicitGroups = nBefore + nAfter + (tail ? 2 : 0);
  // The dotted tail counts as two groups. Without "::" exactly eight groups are needed. With it at
  // most seven are allowed, so "::" always stands for at least one zero group. "1::2:3:4:5:6:7:8"
  // fails.
  if (explicitGroups > 8 || (!compressed && explicitGroups != 8) || (compressed && explicitGroups > 7)) {
    return false;
  }
  uint16_t g[8] = {0};
  for (int i = 0; i < nBefore; ++i) g[i] = before[i];
  // Groups after "::" are right-aligned just before any tail. "2001:db8::1" has afterStart = 7 and
  // gives 2001,db8,0,0,0,0,0,1.
  const int afterStart = 8 - nAfter - (tail ? 2 : 0);
  for (int i = 0; i < nAfter; ++i) g[afterStart + i] = after[i];
  if (tail) {
    g[6] = static_cast<uint16_t>(tailValue >> 16);
    g[7] = static_cast<uint16_t>(tailValue);
  }
  ipv6_t v{};
  for (int i = 0; i < 4; ++i) {
    // Packs the groups back into the halves in the same order Groups splits them.
    v.high = (v.high << 16) | g[i];
    v.low = (v.low << 16) | g[4 + i];
  }
  *out = v;
  return true;
}

// The IPv6 address forms: optional '[', groups, optional scope; after '[',
// ']' and an optional port.
bool V6Address(Cursor& c, ipv6_t* address, uint32_t* scope, uint16_t* port, bool* bracketed) {
  *bracketed = *c.p == '[';
  if (*bracketed) ++c.p;
  if (!V6Groups(c, address)) return false;
  // A scope is allowed with or without brackets. A port is read only after ']'. Without brackets,
  // a ':' would already have been taken as a group separator, so "fe80::1%2" and "[fe80::1%2]:80"
  // parse but an unbracketed port cannot.
  if (*c.p == '%' && !Scope(c, scope)) return false;
  if (*bracketed) {
    if (*c.p != ']') return false;
    ++c.p;
    if (*c.p == ':' && !Port(c, port)) return false;
  }
  return true;
}

bool IsEmptyText(const char* text) { return text == nullptr || *text == '\0'; }

// A ':' among the first six characters selects the IPv6 form.
bool LooksV6(const char* text) {
  for (int i = 0; i < 6 && text[i] != '\0'; ++i) {
    if (text[i] == ':') return true;
  }
  return false;
}

// Succeeds only when the whole text has been consumed, so trailing characters make a parse fail.
[[nodiscard]] result_t Done(const Cursor& c) { return c.AtEnd() ? kOk : kErrUnspecifiedError; }

// ------------------------------------------------------------------ binary

class Writer {
 public:
  // Writes little-endian values with no bounds check. The caller's buffer must hold at least
  // BinarySize bytes, or the kind byte plus the payload for tagged values.
  explicit Writer(uint8_t* buffer) : p_(buffer), start_(buffer) {}
  void U8(uint8_t v) { *p_++ = v; }
  void U16(uint16_t v) { Le(v, 2); }
  void U32(uint32_t v) { Le(v, 4); }
  void V6(const ipv6_t& v) {
    // The low half goes first: bytes 0..7 hold low and bytes 8..15 hold high. GetV6 reads them
    // back in that order.
    Le(v.low, 8);
    Le(v.high, 8);
  }
  size_t size() const { return static_cast<size_t>(p_ - start_); }

 private:
  void Le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) *p_++ = static_cast<uint8_t>(v >> (8 * i));
  }
  uint8_t* p_;
  uint8_t* start_;
};

// Reads n bytes little-endian, starting from the last byte. The bytes {0x50, 0x00} give 0x50.
uint64_t Le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void Put(Writer& w, const ipv4_t& v) { w.U32(v.address); }
void Put(Writer& w, const ipv6_t& v) { w.V6(v); }
// The layout is the address (4 bytes) and then the port (2), matching BinarySize 6. Each Put
// layout below must match its BinarySize and Get offsets: 16+2+4 = 22, 4+1 = 5, and 16+1+4 = 21.
void Put(Writer& w, const ipv4_endpoint_t& v) {
  w.U32(v.address.address);
  w.U16(v.port);
}
void Put(Writer& w, const ipv6_endpoint_t& v) {
  w.V6(v.address);
  w.U16(v.port);
  w.U32(v.scopeId);
}
void Put(Writer& w, const ipv4_network_t& v) {
  w.U32(v.address.address);
  w.U8(v.prefixLength);
}
void Put(Writer& w, const ipv6_network_t& v) {
  w.V6(v.address);
  w.U8(v.prefixLength);
  w.U32(v.scopeId);
}

// The null pointer argument only picks the overload by type, so each size can be used at compile
// time.
constexpr size_t BinarySize(const ipv4_t*) { return 4; }
constexpr size_t BinarySize(const ipv6_t*) { return 16; }
constexpr size_t BinarySize(const ipv4_endpoint_t*) { return 6; }
constexpr size_t BinarySize(const ipv6_endpoint_t*) { return 22; }
constexpr size_t BinarySize(const ipv4_network_t*) { return 5; }
constexpr size_t BinarySize(const ipv6_network_t*) { return 21; }

ipv6_t GetV6(const uint8_t* p) {
  ipv6_t v{};
  v.low = Le(p, 8);
  v.high = Le(p + 8, 8);
  return v;
}

// Decodes from p, which holds at least BinarySize bytes.
[[nodiscard]] result_t Get(const uint8_t* p, ipv4_t* out) {
  out->address = static_cast<uint32_t>(Le(p, 4));
  return kOk;
}
[[nodiscard]] result_t Get(const uint8_t* p, ipv6_t* out) {
  *out = GetV6(p);
  return kOk;
}
[[nodiscard]] result_t Get(const uint8_t* p, ipv4_endpoint_t* out) {
  out->address.address = static_cast<uint32_t>(Le(p, 4));
  out->port = static_cast<uint16_t>(Le(p + 4, 2));
  return kOk;
}
[[nodiscard]] result_t Get(const uint8_t* p, ipv6_endpoint_t* out) {
  out->address = GetV6(p);
  out->port = static_cast<uint16_t>(Le(p + 16, 2));
  out->scopeId = static_cast<uint32_t>(Le(p + 18, 4));
  return kOk;
}
[[nodiscard]] result_t Get(const uint8_t* p, ipv4_network_t* out) {
  // The prefix byte is checked against the same 32 and 128 limits that Prefix uses for text.
  if (p[4] > 32) return kErrInvalidSymbol;
  out->address.address = static_cast<uint32_t>(Le(p, 4));
  out->prefixLength = p[4];
  return kOk;
}
[[nodiscard]] result_t Get(const uint8_t* p, ipv6_network_t* out) {
  if (p[16] > 128) return kErrInvalidSymbol;
  out->address = GetV6(p);
  out->prefixLength = p[16];
  out->scopeId = static_cast<uint32_t>(Le(p + 17, 4));
  return kOk;
}

template <class T>
[[nodiscard]] result_t ReadPlain(const uint8_t** cursor, const uint8_t* end, T* out) {
  const size_t size = BinarySize(static_cast<const T*>(nullptr));
  // Tests *cursor > end first, because otherwise end - *cursor would be negative and turn into a
  // huge size_t. The value is decoded into a temporary, so on failure neither *out nor the cursor
  // changes.
  if (*cursor > end || static_cast<size_t>(end - *cursor) < size) return kErrInvalidSize;
  T value{};
  const result_t r = Get(*cursor, &value);
  if (Failed(r)) return r;
  *out = value;
  *cursor += size;
  return kOk;
}

// The kind byte, then the alternative; the kind byte stays consumed.
template <class Tagged, class V4, class V6>
[[nodiscard]] result_t ReadTagged(const uint8_t** cursor, const uint8_t* end, Tagged* out) {
  // The kind byte is used up before the payload is checked. On a short or bad payload, the cursor
  // has moved one byte while *out stays unchanged. The none kind carries no payload and gives a
  // default Tagged.
  if (*cursor >= end) return kErrInvalidSize;
  const uint8_t kind = *(*cursor)++;
  Tagged value;
  if (kind == kIpKindV4) {
    V4 v4{};
    const result_t r = ReadPlain(cursor, end, &v4);
    if (Failed(r)) return r;
    value = Tagged(v4);
  } else if (kind == kIpKindV6) {
    V6 v6{};
    const result_t r = ReadPlain(cursor, end, &v6);
    if (Failed(r)) return r;
    value = Tagged(v6);
  } else if (kind != kIpKindNone) {
    return kErrNotSupported;
  }
  *out = value;
  return kOk;
}

template <class Tagged>
[[nodiscard]] result_t EncodeTagged(const Tagged& value, uint8_t* buffer, size_t* length) {
  Writer w(buffer);
  // The kind bytes 0, 4 and 6 round-trip only while they equal kIpKindNone, kIpKindV4 and
  // kIpKindV6, which ReadTagged compares against. An IPv4 address then takes 5 bytes, and an IPv6
  // endpoint takes 23.
  switch (value.kind) {
    case kIpKindNone:
      w.U8(0);
      break;
    case kIpKindV4:
      w.U8(4);
      Put(w, value.v4);
      break;
    case kIpKindV6:
      w.U8(6);
      Put(w, value.v6);
      break;
    default:
      return kErrNotSupported;
  }
  *length = w.size();
  return kOk;
}

template <class Tagged>
std::string TaggedText(const Tagged& value) {
  // Any other kind gives an empty string. TaggedFromText reads an empty string back as a default
  // value.
  if (value.kind == kIpKindV4) return ToText(value.v4);
  if (value.kind == kIpKindV6) return ToText(value.v6);
  return std::string();
}

}  // namespace

std::string ToText(const ipv4_t& value) { return Dotted(value.address); }
std::string ToText(const ipv6_t& value) { return V6Text(value); }
std::string ToText(const ip_t& value) { return TaggedText(value); }

std::string ToText(const ipv4_endpoint_t& value) {
  std::string text = Dotted(value.address.address);
  if (value.port != 0) text += ":" + std::to_string(value.port);
  return text;
}

std::string ToText(const ipv6_endpoint_t& value) {
  const std::string address = V6Text(value.address) + ScopeSuffix(value.scopeId);
  if (value.port == 0) return address;
  // Brackets appear only with a port: "fe80::1%3" or "[fe80::1%3]:443". This matches V6Address,
  // which reads a port only after ']'.
  return "[" + address + "]:" + std::to_string(value.port);
}

std::string ToText(const ip_endpoint_t& value) { return TaggedText(value); }

std::string ToText(const ipv4_network_t& value) {
  return Dotted(value.address.address) + "/" + std::to_string(value.prefixLength);
}

std::string ToText(const ipv6_network_t& value) {
  // The scope comes before the prefix, as in "fe80::%1/64". FromText for networks reads them in
  // that order.
  return V6Text(value.address) + ScopeSuffix(value.scopeId) + "/" + std::to_string(value.prefixLength);
}

std::string ToText(const ip_network_t& value) { return TaggedText(value); }

result_t FromText(const char* text, ipv4_t* out) {
  if (text == nullptr || out == nullptr) return kErrUnspecifiedError;
  Cursor c{text};
  uint32_t a = 0;
  uint16_t ignored = 0;
  if (!DottedV4(c, &a)) return kErrUnspecifiedError;
  if (*c.p == ':' && !Port(c, &ignored)) return kErrUnspecifiedError;
  if (Failed(Done(c))) return kErrUnspecifiedError;
  out->address = a;
  return kOk;
}

result_t FromText(const char* text, ipv4_endpoint_t* out) {
  if (text == nullptr || out == nullptr) return kErrUnspecifiedError;
  Cursor c{text};
  ipv4_endpoint_t v{};
  if (!DottedV4(c, &v.address.address)) return kErrUnspecifiedError;
  if (*c.p == ':' && !Port(c, &v.port)) return kErrUnspecifiedError;
  if (Failed(Done(c))) return kErrUnspecifiedError;
  *out = v;
  return kOk;
}

result_t FromText(const char* text, ipv4_network_t* out) {
  if (text == nullptr || out == nullptr) return kErrUnspecifiedError;
  Cursor c{text};
  ipv4_network_t v{};
  // The "/prefix" part is required, and no port is accepted.
  if (!DottedV4(c, &v.address.address) || !Prefix(c, 32, &v.prefixLength)) return kErrUnspecifiedError;
  if (Failed(Done(c))) return kErrUnspecifiedError;
  *out = v;
  return kOk;
}

result_t FromText(const char* text, ipv6_t* out) {
  if (text == nullptr || out == nullptr) return kErrUnspecifiedError;
  Cursor c{text};
  ipv6_t v{};
  uint32_t scope = 0;
  uint16_t port = 0;
  bool bracketed = false;
  // Accepts every V6Address form but keeps only the address; the scope and port are dropped.
  if (!V6Address(c, &v, &scope, &port, &bracketed) || Failed(Done(c))) return kErrUnspecifiedError;
  *out = v;
  return kOk;
}

result_t FromText(const char* text, ipv6_endpoint_t* out) {
  if (text == nullptr || out == nullptr) return kErrUnspecifiedError;
  Cursor c{text};
  ipv6_endpoint_t v{};
  bool bracketed = false;
  if (!V6Address(c, &v.address, &v.scopeId, &v.port, &bracketed) || Failed(Done(c))) {
    return kErrUnspecifiedError;
  }
  *out = v;
  return kOk;
}

result_t FromText(const char* text, ipv6_network_t* out) {
  if (text == nullptr || out == nullptr) return kErrUnspecifiedError;
  Cursor c{text};
  ipv6_network_t v{};
  // Brackets and ports are not accepted here: a leading '[' fails in V6Groups. The scope is
  // optional, and the prefix is required.
  if (!V6Groups(c, &v.address)) return kErrUnspecifiedError;
  if (*c.p == '%' && !Scope(c, &v.scopeId)) return kErrUnspecifiedError;
  if (!Prefix(c, 128, &v.prefixLength) || Failed(Done(c))) return kErrUnspecifiedError;
  *out = v;
  return kOk;
}

namespace {
template <class Tagged, class V4, class V6>
[[nodiscard]] result_t TaggedFromText(const char* text, Tagged* out) {
  // A null output fails before the text is checked. Null or empty text then succeeds with a
  // default value. On a parse failure, *out is left unchanged.
  if (out == nullptr) return kErrUnspecifiedError;
  if (IsEmptyText(text)) {
    *out = Tagged();
    return kOk;
  }
  if (LooksV6(text)) {
    V6 v6{};
    const result_t r = FromText(text, &v6);
    if (Succeeded(r)) *out = Tagged(v6);
    return r;
  }
  V4 v4{};
  const result_t r = FromText(text, &v4);
  if (Succeeded(r)) *out = Tagged(v4);
  return r;
}
}  // namespace

result_t FromText(const char* text, ip_t* out) { return TaggedFromText<ip_t, ipv4_t, ipv6_t>(text, out); }
result_t FromText(const char* text, ip_endpoint_t* out) {
  return TaggedFromText<ip_endpoint_t, ipv4_endpoint_t, ipv6_endpoint_t>(text, out);
}
result_t FromText(const char* text, ip_network_t* out) {
  return TaggedFromText<ip_network_t, ipv4_network_t, ipv6_network_t>(text, out);
}

// Plain types are written with no kind byte, so the buffer needs only BinarySize bytes.
#define OXA_IP_PLAIN_BINARY(T)                                                     \
  template <>                                                                      \
  result_t EncodeBinary(const T& value, uint8_t* buffer, size_t* length) {         \
    Writer w(buffer);                                                              \
    Put(w, value);                                                                 \
    *length = w.size();                                                            \
    return kOk;                                                                    \
  }                                                                                \
  template <>                                                                      \
  result_t ReadBinary(const uint8_t** cursor, const uint8_t* end, T* out) {        \
    return ReadPlain(cursor, end, out);                                            \
  }
#define OXA_IP_TAGGED_BINARY(T, V4, V6)                                            \
  template <>                                                                      \
  result_t EncodeBinary(const T& value, uint8_t* buffer, size_t* length) {         \
    return EncodeTagged(value, buffer, length);                                    \
  }                                                                                \
  template <>                                                                      \
  result_t ReadBinary(const uint8_t** cursor, const uint8_t* end, T* out) {        \
    return ReadTagged<T, V4, V6>(cursor, end, out);                                \
  }

OXA_IP_PLAIN_BINARY(ipv4_t)
OXA_IP_PLAIN_BINARY(ipv6_t)
OXA_IP_PLAIN_BINARY(ipv4_endpoint_t)
OXA_IP_PLAIN_BINARY(ipv6_endpoint_t)
OXA_IP_PLAIN_BINARY(ipv4_network_t)
OXA_IP_PLAIN_BINARY(ipv6_network_t)
OXA_IP_TAGGED_BINARY(ip_t, ipv4_t, ipv6_t)
OXA_IP_TAGGED_BINARY(ip_endpoint_t, ipv4_endpoint_t, ipv6_endpoint_t)
OXA_IP_TAGGED_BINARY(ip_network_t, ipv4_network_t, ipv6_network_t)

}  // namespace network
}  // namespace oxa

#undef OXA_IP_PLAIN_BINARY
#undef OXA_IP_TAGGED_BINARY
