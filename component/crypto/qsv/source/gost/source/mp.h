// Fixed-size multiprecision arithmetic on 32-bit words (least significant
// first), the size the 32-bit target multiplies natively: numbers of up to
// 512 bits, Montgomery arithmetic modulo an odd number.
#pragma once

#include <cstdint>

namespace gost::mp {

constexpr int kMaxWords = 16;

using Number = uint32_t[kMaxWords];

// Montgomery arithmetic modulo an odd m of n words (R = 2^(32n)). Values in
// Montgomery form are below m.
struct Field {
  uint32_t m[kMaxWords];
  uint32_t r2[kMaxWords];   // R^2 mod m
  uint32_t one[kMaxWords];  // R mod m: 1 in Montgomery form
  uint32_t m0inv;           // -m^-1 mod 2^32
  uint32_t n;
  uint32_t m0inv64[2];      // -m^-1 mod 2^64, low word first (for the 64-bit path)
};

// REQUIRES: m odd, above 1, n in 1..16.
void FieldInit(Field* f, const uint32_t* m, uint32_t n);

// r = a * b / R mod m. r may alias a or b. Hosts with a 128-bit integer type
// multiply 64 bits at a time (n is even for every curve); others, like the
// 32-bit target, 32 bits at a time.
void MontMul(const Field& f, uint32_t* r, const uint32_t* a, const uint32_t* b);
void Add(const Field& f, uint32_t* r, const uint32_t* a, const uint32_t* b);
void Sub(const Field& f, uint32_t* r, const uint32_t* a, const uint32_t* b);
// a < 2^(32n) in, a * R mod m out (so any n-word number is reduced too).
void ToMont(const Field& f, uint32_t* r, const uint32_t* a);
void FromMont(const Field& f, uint32_t* r, const uint32_t* a);
// r = a^-1 (Montgomery form in and out), by Fermat: m must be prime.
void Inverse(const Field& f, uint32_t* r, const uint32_t* a);

int Compare(const uint32_t* a, const uint32_t* b, uint32_t n);
bool IsZero(const uint32_t* a, uint32_t n);
bool Equal(const uint32_t* a, const uint32_t* b, uint32_t n);
void Copy(uint32_t* r, const uint32_t* a, uint32_t n);

void FromBytesLe(uint32_t* r, const uint8_t* p, uint32_t n);
void ToBytesLe(uint8_t* p, const uint32_t* a, uint32_t n);
void FromBytesBe(uint32_t* r, const uint8_t* p, uint32_t n);
// Parses most-significant-first hex into n words; false on a bad digit or
// a value that does not fit.
bool FromHex(uint32_t* r, const char* hex, uint32_t n);

}  // namespace gost::mp
