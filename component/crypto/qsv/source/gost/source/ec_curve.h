// Elliptic curves of the GOST R 34.10 verification modules and their point
// arithmetic, over the Montgomery fields of mp.h.
//
// Short Weierstrass curves y^2 = x^3 + ax + b work in Jacobian coordinates;
// the two twisted Edwards sets work in projective Edwards coordinates on
// u^2 + v^2 = 1 + d u^2 v^2 (e = 1 for both), and map to the Weierstrass x
// the signature is checked against: x = s (1 + v) / (1 - v) + t. All field
// values are in Montgomery form.
#pragma once

#include <cstdint>

#include "mp.h"

namespace gost::ec {

struct Point {
  uint32_t x[mp::kMaxWords];
  uint32_t y[mp::kMaxWords];
  uint32_t z[mp::kMaxWords];
};

struct Curve {
  uint32_t id;
  uint32_t bytes;  // coordinate size
  uint32_t words;
  uint32_t edwards;
  mp::Field p;
  mp::Field q;
  uint32_t a[mp::kMaxWords];  // Weierstrass a, b (for the on-curve check)
  uint32_t b[mp::kMaxWords];
  uint32_t d[mp::kMaxWords];  // Edwards only: d and the map's s, t
  uint32_t s[mp::kMaxWords];
  uint32_t t[mp::kMaxWords];
  Point g;  // the base point in working coordinates
};

// Curve ids of the GOST R 34.10-2012 module, and the GOST R 34.10-2001 test
// curve (id-GostR3410-2001-TestParamSet) under its own id.
constexpr uint32_t kTestCurve2001 = 0x2001;

// Id of a curve given by explicit parameters.
constexpr uint32_t kCustomCurve = 0;

// Coordinate size of a known curve id; 0 when unknown.
uint32_t CoordinateSize(uint32_t id);

// Fills `c` for a known id; false for an unknown one.
bool LoadCurve(uint32_t id, Curve* c);

// Fills `c` for the Weierstrass curve of the plain numbers p, a, b, q and the
// base point (gx, gy), of `bytes` bytes each; false unless p and q are odd
// with a top word set, a, b below p and the base point on the curve.
bool LoadCustomCurve(const uint32_t* p, const uint32_t* a, const uint32_t* b, const uint32_t* q,
                     const uint32_t* gx, const uint32_t* gy, uint32_t bytes, Curve* c);

// Loads the affine Weierstrass point (x, y), plain numbers below p, into
// working coordinates; false when it is not on the curve (or cannot be mapped
// to the Edwards form).
bool PointFromAffine(const Curve& c, const uint32_t* x, const uint32_t* y, Point* out);

// Whether a point in working coordinates lies on the curve (and is finite).
bool OnCurve(const Curve& c, const Point& pt);

void SetNeutral(const Curve& c, Point* pt);
void Double(const Curve& c, Point* r, const Point& a);
void Add(const Curve& c, Point* r, const Point& a, const Point& b);

// The Weierstrass x of `pt` as a plain number below p; false at infinity.
bool AffineX(const Curve& c, const Point& pt, uint32_t* x);

// table[i] = (i + 1) * pt for i < count.
void ComputeMultiples(const Curve& c, const Point& pt, Point* table, int count);

// A table of multiples of one point. A window table holds 1P .. (2^width - 1)P;
// a comb table (comb = true) holds, for every j in 1 .. 2^width - 1, the sum of
// 2^(i d) P over the bits i of j, where d = ceil(bits / width): a scalar is then
// read in d columns of `width` bits each, and needs only d doublings.
struct Multiples {
  const Point* points;
  int width;
  bool comb;
};

// The comb spacing d of a curve for a comb of `width` teeth.
int CombSpacing(const Curve& c, int width);

// The comb table of `pt` (2^width - 1 points) as Multiples describes it.
void ComputeComb(const Curve& c, const Point& pt, Point* table, int width);

// r = k1 * P + k2 * Q (Straus: one chain of doublings, long enough for the
// longer of the two tables' reading; each scalar added by its table's kind);
// k1, k2 plain numbers of c.words words.
void DoubleMultiply(const Curve& c, Multiples p, const uint32_t* k1, Multiples q,
                    const uint32_t* k2, Point* r);

}  // namespace gost::ec
