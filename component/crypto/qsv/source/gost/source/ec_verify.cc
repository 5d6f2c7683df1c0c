/*
 * Checks a GOST R 34.10 signature by turning the hash and the signature into the scalars z1 and z2
 * in the Montgomery field of q, computing z1 G + z2 Q in a single double multiplication, and
 * comparing the result's x, reduced mod q, with r. Comb tables for the base points of known curves
 * live in one static store and are built on first use, once per curve.
 */
#include "ec_verify.h"

#include <mutex>

namespace gost::ec {

namespace {

constexpr uint32_t kCurveIds[] = {1, 2, 3, 4, 100, 101, 102, kTestCurve2001};
constexpr int kCurveCount = sizeof(kCurveIds) / sizeof(kCurveIds[0]);

struct BaseTables {
  std::once_flag once[kCurveCount];
  Point points[kCurveCount][kCombCount];
};

BaseTables& Tables() {
  static BaseTables tables;
  return tables;
}

}  // namespace

Multiples BaseMultiples(const Curve& c) {
  int index = 0;
  while (index < kCurveCount - 1 && kCurveIds[index] != c.id) ++index;
  BaseTables& t = Tables();
  // std::call_once builds each curve's table exactly once; concurrent callers wait until it is
  // ready, and after that the table is only read.
  std::call_once(t.once[index], [&] { ComputeComb(c, c.g, t.points[index], kCombTeeth); });
  return {t.points[index], kCombTeeth, true};
}

bool InScalarRange(const Curve& c, const uint32_t* v) {
  return !mp::IsZero(v, c.words) && mp::Compare(v, c.q.m, c.words) < 0;
}

bool VerifySignature(const Curve& c, Multiples key, const uint32_t* alpha, const uint32_t* r,
                     const uint32_t* s) {
  const mp::Field& q = c.q;
  const uint32_t n = c.words;
  uint32_t e[mp::kMaxWords], v[mp::kMaxWords], t[mp::kMaxWords];
  mp::ToMont(q, e, alpha);  // also reduces alpha mod q
  if (mp::IsZero(e, n)) mp::Copy(e, q.one, n);
  mp::Inverse(q, v, e);
  uint32_t z1[mp::kMaxWords], z2[mp::kMaxWords];
  mp::ToMont(q, t, s);
  mp::MontMul(q, t, t, v);
  mp::FromMont(q, z1, t);
  mp::ToMont(q, t, r);
  uint32_t zero[mp::kMaxWords] = {};
  // Subtracting from zero mod q gives -r, so z2 = -r v.
  mp::Sub(q, t, zero, t);
  mp::MontMul(q, t, t, v);
  mp::FromMont(q, z2, t);

  Point point;
  // Custom curves have no cached table, so each call builds 1G .. 15G, a width-4 window table, on
  // the stack.
  if (c.id == kCustomCurve) {
    Point base[15];
    ComputeMultiples(c, c.g, base, 15);
    DoubleMultiply(c, {base, 4, false}, z1, key, z2, &point);
  } else {
    DoubleMultiply(c, BaseMultiples(c), z1, key, z2, &point);
  }
  uint32_t x[mp::kMaxWords];
  if (!AffineX(c, point, x)) return false;
  // The x from AffineX is below p, which can be above q; a round trip through q's Montgomery form
  // reduces it mod q before comparing.
  mp::ToMont(q, t, x);  // x mod q
  mp::FromMont(q, t, t);
  return mp::Equal(t, r, n);
}

}  // namespace gost::ec
