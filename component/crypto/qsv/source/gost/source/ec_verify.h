// The GOST R 34.10 verification equation, shared by the 2012 and 2001
// modules, and the base point tables it uses.
#pragma once

#include <cstdint>

#include "ec_curve.h"

namespace gost::ec {

constexpr int kCombTeeth = 6;
constexpr int kCombCount = (1 << kCombTeeth) - 1;

// The comb table of a known curve's base point, computed once per curve on
// first use (thread-safe) and constant afterwards.
Multiples BaseMultiples(const Curve& c);

// e = alpha mod q (1 when 0), v = e^-1, z1 = s v, z2 = -r v,
// C = z1 G + z2 Q; valid when x_C mod q = r.
// REQUIRES: alpha, r, s plain numbers of c.words words; 1 <= r, s < q.
bool VerifySignature(const Curve& c, Multiples key, const uint32_t* alpha, const uint32_t* r,
                     const uint32_t* s);

// Whether 1 <= v < q.
bool InScalarRange(const Curve& c, const uint32_t* v);

}  // namespace gost::ec
