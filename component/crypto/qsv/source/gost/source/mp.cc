/*
 * Implements the fixed-size arithmetic: comparisons and copies on word arrays, Montgomery modular
 * arithmetic over a Field, and byte and hex conversions. FieldInit must run first; it derives the
 * negated inverses of m and the constants R mod m and R^2 mod m that MontMul, ToMont, FromMont and
 * Inverse read. MontMul takes a 64-bit limb path when the host has a 128-bit type and n is even,
 * else a 32-bit path; both end in FinalSubtract, which brings a value below 2m down below m.
 */
#include "mp.h"

#include <cstring>

namespace gost::mp {

namespace {

// r = a - b over n words; returns the borrow.
uint32_t SubWords(uint32_t* r, const uint32_t* a, const uint32_t* b, uint32_t n) {
  uint64_t borrow = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // A wrapped difference sets bit 32: a = 0, b = 1 gives r = 0xFFFFFFFF and borrow 1.
    const uint64_t d = uint64_t{a[i]} - b[i] - borrow;
    r[i] = static_cast<uint32_t>(d);
    borrow = (d >> 32) & 1;
  }
  return static_cast<uint32_t>(borrow);
}

// r = a + b over n words; returns the carry.
uint32_t AddWords(uint32_t* r, const uint32_t* a, const uint32_t* b, uint32_t n) {
  uint64_t carry = 0;
  for (uint32_t i = 0; i < n; ++i) {
    carry += uint64_t{a[i]} + b[i];
    r[i] = static_cast<uint32_t>(carry);
    carry >>= 32;
  }
  return static_cast<uint32_t>(carry);
}

}  // namespace

int Compare(const uint32_t* a, const uint32_t* b, uint32_t n) {
  // The top word that differs decides; equal arrays give 0.
  for (uint32_t i = n; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

bool IsZero(const uint32_t* a, uint32_t n) {
  uint32_t acc = 0;
  for (uint32_t i = 0; i < n; ++i) acc |= a[i];
  return acc == 0;
}

bool Equal(const uint32_t* a, const uint32_t* b, uint32_t n) { return Compare(a, b, n) == 0; }

void Copy(uint32_t* r, const uint32_t* a, uint32_t n) {
  std::memmove(r, a, n * sizeof(uint32_t));
}

namespace {

// r = t mod m for t = high * 2^(32n) + t[0..n) below 2m.
void FinalSubtract(const Field& f, uint32_t* r, const uint32_t* t, uint32_t high) {
  uint32_t reduced[kMaxWords];
  const uint32_t borrow = SubWords(reduced, t, f.m, f.n);
  // t is at least m when a high word is set or the subtraction did not borrow; then the reduced
  // value is kept.
  Copy(r, (high != 0 || borrow == 0) ? reduced : t, f.n);
}

}  // namespace

void FieldInit(Field* f, const uint32_t* m, uint32_t n) {
  std::memset(f, 0, sizeof(*f));
  f->n = n;
  Copy(f->m, m, n);
  // -m^-1 mod 2^32 by Newton's iteration.
  uint32_t inv = 1;
  // Each step doubles the correct low bits, starting from 1 bit for odd m: five steps reach 32,
  // six reach 64 below.
  for (int i = 0; i < 5; ++i) inv *= 2 - m[0] * inv;
  f->m0inv = 0u - inv;
  const uint64_t m0 = uint64_t{m[0]} | (n > 1 ? uint64_t{m[1]} << 32 : 0);
  uint64_t inv64 = 1;
  for (int i = 0; i < 6; ++i) inv64 *= 2 - m0 * inv64;
  inv64 = 0 - inv64;
  f->m0inv64[0] = static_cast<uint32_t>(inv64);
  f->m0inv64[1] = static_cast<uint32_t>(inv64 >> 32);
  // R mod m: 2^(32n) - m fits when the top word of m is not zero.
  uint32_t zero[kMaxWords] = {};
  // Zero minus m wraps to R - m; the loop reduces further while that is still at least m.
  SubWords(f->one, zero, m, n);
  while (Compare(f->one, m, n) >= 0) SubWords(f->one, f->one, m, n);
  // R^2 mod m by 32n modular doublings of R.
  Copy(f->r2, f->one, n);
  // Each doubling is a modular Add, so 32n of them turn R mod m into R * 2^(32n) = R^2 mod m.
  for (uint32_t i = 0; i < 32 * n; ++i) Add(*f, f->r2, f->r2, f->r2);
}

namespace {

// CIOS Montgomery multiplication on 32-bit words.
void MontMul32(const Field& f, uint32_t* r, const uint32_t* a, const uint32_t* b) {
  const uint32_t n = f.n;
  // Each outer pass adds a[i] * b, then adds q * m to clear the low word and shifts down one word;
  // the result ends below 2m, with a possible top word in t[n].
  uint32_t t[kMaxWords + 2] = {};
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t carry = 0;
    const uint64_t ai = a[i];
    for (uint32_t j = 0; j < n; ++j) {
      carry += t[j] + ai * b[j];
      t[j] = static_cast<uint32_t>(carry);
      carry >>= 32;
    }
    carry += t[n];
    t[n] = static_cast<uint32_t>(carry);
    t[n + 1] = static_cast<uint32_t>(carry >> 32);

    // q = t[0] * (-m^-1) mod 2^32 makes t[0] + q * m[0] a multiple of 2^32, so the low word is
    // dropped and only its carry kept.
    const uint64_t q = static_cast<uint32_t>(t[0] * f.m0inv);
    carry = (t[0] + q * f.m[0]) >> 32;
    for (uint32_t j = 1; j < n; ++j) {
      carry += t[j] + q * f.m[j];
      t[j - 1] = static_cast<uint32_t>(carry);
      carry >>= 32;
    }
    carry += t[n];
    t[n - 1] = static_cast<uint32_t>(carry);
    t[n] = t[n + 1] + static_cast<uint32_t>(carry >> 32);
  }
  FinalSubtract(f, r, t, t[n]);
}

#if defined(__SIZEOF_INT128__)
using u128 = unsigned __int128;

// The same on 64-bit limbs: n / 2 limbs, words paired little-endian.
void MontMul64(const Field& f, uint32_t* r, const uint32_t* a, const uint32_t* b) {
  const uint32_t n = f.n / 2;
  uint64_t aa[kMaxWords / 2], bb[kMaxWords / 2], mm[kMaxWords / 2];
  for (uint32_t i = 0; i < n; ++i) {
    aa[i] = uint64_t{a[2 * i]} | uint64_t{a[2 * i + 1]} << 32;
    bb[i] = uint64_t{b[2 * i]} | uint64_t{b[2 * i + 1]} << 32;
    mm[i] = uint64_t{f.m[2 * i]} | uint64_t{f.m[2 * i + 1]} << 32;
  }
  const uint64_t m0inv = uint64_t{f.m0inv64[0]} | uint64_t{f.m0inv64[1]} << 32;
  uint64_t t[kMaxWords / 2 + 2] = {};
  for (uint32_t i = 0; i < n; ++i) {
    u128 carry = 0;
    for (uint32_t j = 0; j < n; ++j) {
      carry += u128{t[j]} + u128{aa[i]} * bb[j];
      t[j] = static_cast<uint64_t>(carry);
      carry >>= 64;
    }
    carry += t[n];
    t[n] = static_cast<uint64_t>(carry);
    t[n + 1] = static_cast<uint64_t>(carry >> 64);

    const uint64_t q = t[0] * m0inv;
    carry = (u128{t[0]} + u128{q} * mm[0]) >> 64;
    for (uint32_t j = 1; j < n; ++j) {
      carry += u128{t[j]} + u128{q} * mm[j];
      t[j - 1] = static_cast<uint64_t>(carry);
      carry >>= 64;
    }
    carry += t[n];
    t[n - 1] = static_cast<uint64_t>(carry);
    t[n] = t[n + 1] + static_cast<uint64_t>(carry >> 64);
  }
  uint32_t t32[kMaxWords];
  for (uint32_t i = 0; i < n; ++i) {
    t32[2 * i] = static_cast<uint32_t>(t[i]);
    t32[2 * i + 1] = static_cast<uint32_t>(t[i] >> 32);
  }
  // FinalSubtract only needs whether anything exceeds n words, so t[n] becomes a flag.
  FinalSubtract(f, r, t32, static_cast<uint32_t>(t[n] != 0));
}
#endif

}  // namespace

void MontMul(const Field& f, uint32_t* r, const uint32_t* a, const uint32_t* b) {
#if defined(__SIZEOF_INT128__)
  if (f.n % 2 == 0) {
    MontMul64(f, r, a, b);
    return;
  }
#endif
  MontMul32(f, r, a, b);
}

void Add(const Field& f, uint32_t* r, const uint32_t* a, const uint32_t* b) {
  uint32_t sum[kMaxWords];
  const uint32_t carry = AddWords(sum, a, b, f.n);
  uint32_t reduced[kMaxWords];
  const uint32_t borrow = SubWords(reduced, sum, f.m, f.n);
  // Inputs below m keep the sum below 2m, so one conditional subtraction suffices; a carry out
  // means the sum exceeds m.
  Copy(r, (carry != 0 || borrow == 0) ? reduced : sum, f.n);
}

void Sub(const Field& f, uint32_t* r, const uint32_t* a, const uint32_t* b) {
  uint32_t diff[kMaxWords];
  const uint32_t borrow = SubWords(diff, a, b, f.n);
  // On a borrow, adding m brings the wrapped difference back into range; the carry out cancels the
  // borrow.
  if (borrow != 0) AddWords(diff, diff, f.m, f.n);
  Copy(r, diff, f.n);
}

void ToMont(const Field& f, uint32_t* r, const uint32_t* a) { MontMul(f, r, a, f.r2); }

void FromMont(const Field& f, uint32_t* r, const uint32_t* a) {
  uint32_t one[kMaxWords] = {1};
  // Multiplying by plain 1 divides by R: (a * R) * 1 / R = a.
  MontMul(f, r, a, one);
}

void Inverse(const Field& f, uint32_t* r, const uint32_t* a) {
  // e = m - 2, scanned from the top bit.
  uint32_t e[kMaxWords] = {};
  uint32_t two[kMaxWords] = {2};
  SubWords(e, f.m, two, f.n);
  uint32_t acc[kMaxWords];
  Copy(acc, f.one, f.n);
  // Square-and-multiply from the top bit of m - 2 over all 32n bits; leading zero bits square one
  // and leave it one, and a zero input ends as zero.
  for (uint32_t i = 32 * f.n; i-- > 0;) {
    MontMul(f, acc, acc, acc);
    if ((e[i / 32] >> (i % 32)) & 1) MontMul(f, acc, acc, a);
  }
  Copy(r, acc, f.n);
}

void FromBytesLe(uint32_t* r, const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    r[i] = uint32_t{p[4 * i]} | uint32_t{p[4 * i + 1]} << 8 | uint32_t{p[4 * i + 2]} << 16 |
           uint32_t{p[4 * i + 3]} << 24;
  }
}

void ToBytesLe(uint8_t* p, const uint32_t* a, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    for (int k = 0; k < 4; ++k) p[4 * i + k] = static_cast<uint8_t>(a[i] >> (8 * k));
  }
}

void FromBytesBe(uint32_t* r, const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    // Word i comes from the end of p: with n = 2, r[0] is read from p[4..7] and r[1] from p[0..3].
    const uint8_t* w = p + 4 * (n - 1 - i);
    r[i] = uint32_t{w[0]} << 24 | uint32_t{w[1]} << 16 | uint32_t{w[2]} << 8 | uint32_t{w[3]};
  }
}

bool FromHex(uint32_t* r, const char* hex, uint32_t n) {
  std::memset(r, 0, n * sizeof(uint32_t));
  const size_t len = std::strlen(hex);
  // Leading zeros count toward the length, so nine digits fail for n = 1 even if the value fits;
  // an empty string gives zero and true, and on a bad digit r keeps the digits parsed so far.
  if (len > 8 * n) return false;
  for (size_t i = 0; i < len; ++i) {
    const char c = hex[len - 1 - i];
    uint32_t v;
    if (c >= '0' && c <= '9') {
      v = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    // Digit i from the right lands in word i / 8 at nibble i % 8: "1A2" gives r[0] = 0x1A2.
    r[i / 8] |= v << (4 * (i % 8));
  }
  return true;
}

}  // namespace gost::mp
