/*
 * Builds elliptic curves from the published hex table or from caller numbers, and does the point
 * arithmetic on them. Field values stay in the Montgomery form of p inside Curve and Point; only
 * PointFromAffine takes plain numbers and only AffineX gives them back. Weierstrass curves keep
 * Jacobian points whose neutral is (1:1:0); twisted Edwards sets keep projective (u:v:z) points
 * whose neutral is (0:1:1), reached by a map from the equivalent Weierstrass point. A caller loads
 * a curve first, builds window or comb tables of a point with ComputeMultiples or ComputeComb,
 * then passes two tables to DoubleMultiply to get k1 P + k2 Q.
 */
#include "ec_curve.h"

#include <algorithm>
#include <cstring>

namespace gost::ec {

namespace {

// Published parameters (RFC 4357, RFC 7836, TC 26), most significant digit
// first. For the twisted Edwards sets, a, b and the base point are those of
// the equivalent Weierstrass curve; d, s and t define the Edwards form and
// its map (s = (e - d) / 4, t = (e + d) / 6 with e = 1).
struct CurveDef {
  // Matched by Find; LoadCurve copies it into Curve::id.
  uint32_t id;
  // Coordinate size in bytes, 32 or 64 here; LoadCurve takes bytes / 4 as the word count.
  uint32_t bytes;
  const char* p;
  const char* a;
  const char* b;
  const char* q;
  const char* gx;
  const char* gy;
  // Null for Weierstrass sets; LoadCurve uses d alone to choose the Edwards form.
  const char* d;
  const char* s;
  const char* t;
};

// Searched from the start by Find, so the first entry with a given id wins.
const CurveDef kCurves[] = {
    {1, 32,  // id-GostR3410-2001-CryptoPro-A-ParamSet
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94", "A6",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893", "1",
     "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14", nullptr, nullptr,
     nullptr},
    {2, 32,  // id-GostR3410-2001-CryptoPro-B-ParamSet
     "8000000000000000000000000000000000000000000000000000000000000C99",
     "8000000000000000000000000000000000000000000000000000000000000C96",
     "3E1AF419A269A5F866A7D3C25C3DF80AE979259373FF2B182F49D4CE7E1BBC8B",
     "800000000000000000000000000000015F700CFFF1A624E5E497161BCC8A198F", "1",
     "3FA8124359F96680B83D1C3EB2C070E5C545C9858D03ECFB744BF8D717717EFC", nullptr, nullptr,
     nullptr},
    {3, 32,  // id-GostR3410-2001-CryptoPro-C-ParamSet
     "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D759B",
     "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D7598", "805A",
     "9B9F605F5A858107AB1EC85E6B41C8AA582CA3511EDDFB74F02F3A6598980BB9", "0",
     "41ECE55743711A8C3CBF3783CD08C0EE4D4DC440D4641A8F366E550DFDB3BB67", nullptr, nullptr,
     nullptr},
    {4, 32,  // id-tc26-gost-3410-12-256-paramSetA (twisted Edwards)
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97",
     "C2173F1513981673AF4892C23035A27CE25E2013BF95AA33B22C656F277E7335",
     "295F9BAE7428ED9CCC20E7C359A9D41A22FCCD9108E17BF7BA9337A6F8AE9513",
     "400000000000000000000000000000000FD8CDDFC87B6635C115AF556C360C67",
     "91E38443A5E82C0D880923425712B2BB658B9196932E02C78B2582FE742DAA28",
     "32879423AB1A0375895786C4BB46E9565FDE0B5344766740AF268ADB32322E5C",
     "0605F6B7C183FA81578BC39CFAD518132B9DF62897009AF7E522C32D6DC7BFFB",
     "7E7E82520F9F015FAA1D0F18C14AB9FB35188275DA3FD94206B74F34A48E0ECD",
     "0100FE73F595FF158E974B44D478D9588744FE5C192AC47EA63075DCE7A14AAA"},
    {100, 64,  // id-tc26-gost-3410-12-512-paramSetA
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC7",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC4",
     "E8C2505DEDFC86DDC1BD0B2B6667F1DA34B82574761CB0E879BD081CFD0B6265"
     "EE3CB090F30D27614CB4574010DA90DD862EF9D4EBEE4761503190785A71C760",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "27E69532F48D89116FF22B8D4E0560609B4B38ABFAD2B85DCACDB1411F10B275",
     "3",
     "7503CFE87A836AE3A61B8816E25450E6CE5E1C93ACF1ABC1778064FDCBEFA921"
     "DF1626BE4FD036E93D75E6A50E3A41E98028FE5FC235F5B889A589CB5215F2A4",
     nullptr, nullptr, nullptr},
    {101, 64,  // id-tc26-gost-3410-12-512-paramSetB
     "8000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000000000000006F",
     "8000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000000000000006C",
     "687D1B459DC841457E3E06CF6F5E2517B97C7D614AF138BCBF85DC806C4B289F"
     "3E965D2DB1416D217F8B276FAD1AB69C50F78BEE1FA3106EFB8CCBC7C5140116",
     "8000000000000000000000000000000000000000000000000000000000000001"
     "49A1EC142565A545ACFDB77BD9D40CFA8B996712101BEA0EC6346C54374F25BD",
     "2",
     "1A8F7EDA389B094C2C071E3647A8940F3C123B697578C213BE6DD9E6C8EC7335"
     "DCB228FD1EDF4A39152CBCAAF8C0398828041055F94CEEEC7E21340780FE41BD",
     nullptr, nullptr, nullptr},
    {102, 64,  // id-tc26-gost-3410-12-512-paramSetC (twisted Edwards)
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFDC7",
     "DC9203E514A721875485A529D2C722FB187BC8980EB866644DE41C68E1430645"
     "46E861C0E2C9EDD92ADE71F46FCF50FF2AD97F951FDA9F2A2EB6546F39689BD3",
     "B4C4EE28CEBC6C2C8AC12952CF37F16AC7EFB6A9F69F4B57FFDA2E4F0DE5ADE0"
     "38CBC2FFF719D2C18DE0284B8BFEF3B52B8CC7A5F5BF0A3C8D2319A5312557E1",
     "3FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "C98CDBA46506AB004C33A9FF5147502CC8EDA9E7A769A12694623CEF47F023ED",
     "E2E31EDFC23DE7BDEBE241CE593EF5DE2295B7A9CBAEF021D385F7074CEA043A"
     "A27272A7AE602BF2A7B9033DB9ED3610C6FB85487EAE97AAC5BC7928C1950148",
     "F5CE40D95B5EB899ABBCCFF5911CB8577939804D6527378B8C108C3D2090FF9B"
     "E18E2D33E3021ED2EF32D85822423B6304F726AA854BAE07D0396E9A9ADDC40F",
     "9E4F5D8C017D8D9F13A5CF3CDF5BFE4DAB402D54198E31EBDE28A0621050439C"
     "A6B39E0A515C06B304E2CE43E79E369E91A0CFC2BC2A22B4CA302DBB33EE7550",
     "186C289CFFA09C983B168C30C829006C952FF4AAF99C73850875D7E77BEBEF18"
     "D653187D6BA8FE533EC74C6F061872585B97CC0F50F57752CD73F4913304621E",
     "9A628F975594ECEFD89BA28A2539FFB79C8AB238AEED0851FA5C1ABB02B80B44"
     "C6734501B83A011DD625CD0B5145091A6D9ACD4B1F5C5B1E21B2B249DDFD1271"},
    {kTestCurve2001, 32,  // id-GostR3410-2001-TestParamSet
     "8000000000000000000000000000000000000000000000000000000000000431", "7",
     "5FBFF498AA938CE739B8E022FBAFEF40563F6E6A3472FC2A514C0CE9DAE23B7E",
     "8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3", "2",
     "08E2A8A0E65147D4BD6316030E16D19C85C97F0A9CA267122B96ABBCEA7E8FC8", nullptr, nullptr,
     nullptr},
};

// A linear search over eight entries; an unknown id gives null, which CoordinateSize turns into 0
// and LoadCurve into false.
const CurveDef* Find(uint32_t id) {
  for (const CurveDef& d : kCurves) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

using Num = uint32_t[mp::kMaxWords];

// r = the plain hex value in Montgomery form of field f.
void MontFromHex(const mp::Field& f, uint32_t* r, const char* hex) {
  // Num has room for the largest curve; only the first f.n words are filled and used.
  Num plain;
  mp::FromHex(plain, hex, f.n);
  mp::ToMont(f, r, plain);
}

// Montgomery squaring: a and r stay in Montgomery form.
void Sq(const mp::Field& f, uint32_t* r, const uint32_t* a) { mp::MontMul(f, r, a, a); }

// rhs = x^3 + a x + b for the Weierstrass form.
void WeierstrassRhs(const Curve& c, const uint32_t* x, uint32_t* rhs) {
  const mp::Field& f = c.p;
  Num t;
  Sq(f, t, x);
  mp::Add(f, t, t, c.a);
  mp::MontMul(f, t, t, x);
  mp::Add(f, rhs, t, c.b);
}

// (0:Y:Y) is the affine point u = 0, v = 1 for any non-zero Y.
bool IsNeutralEdwards(const Curve& c, const Point& pt) {
  return mp::IsZero(pt.x, c.words) && mp::Equal(pt.y, pt.z, c.words);
}

}  // namespace

uint32_t CoordinateSize(uint32_t id) {
  const CurveDef* d = Find(id);
  return d == nullptr ? 0 : d->bytes;
}

bool LoadCurve(uint32_t id, Curve* c) {
  const CurveDef* def = Find(id);
  if (def == nullptr) return false;
  // Zeroing first leaves the high words of every number zero on 32-byte curves, and the Edwards
  // fields zero on Weierstrass ones.
  std::memset(c, 0, sizeof(*c));
  c->id = id;
  c->bytes = def->bytes;
  c->words = def->bytes / 4;
  c->edwards = def->d != nullptr;
  Num m;
  // p is set up before the constants because a, b, d, s and t are converted into its Montgomery
  // form; q gets a field of its own.
  mp::FromHex(m, def->p, c->words);
  mp::FieldInit(&c->p, m, c->words);
  mp::FromHex(m, def->q, c->words);
  mp::FieldInit(&c->q, m, c->words);
  MontFromHex(c->p, c->a, def->a);
  MontFromHex(c->p, c->b, def->b);
  if (c->edwards) {
    MontFromHex(c->p, c->d, def->d);
    MontFromHex(c->p, c->s, def->s);
    MontFromHex(c->p, c->t, def->t);
  }
  Num gx, gy;
  mp::FromHex(gx, def->gx, c->words);
  mp::FromHex(gy, def->gy, c->words);
  // The base point passes the same curve check as any key, so LoadCurve returns false when it does
  // not lie on the curve.
  return PointFromAffine(*c, gx, gy, &c->g);
}

bool LoadCustomCurve(const uint32_t* p, const uint32_t* a, const uint32_t* b, const uint32_t* q,
                     const uint32_t* gx, const uint32_t* gy, uint32_t bytes, Curve* c) {
  // c is zeroed before any check, so a rejected call leaves a cleared curve; edwards stays false,
  // so custom curves are always Weierstrass.
  std::memset(c, 0, sizeof(*c));
  const uint32_t n = bytes / 4;
  // Example: bytes 32 gives 8 words; 30 is refused for not being a whole number of words, and
  // anything above kMaxWords words is refused.
  if (bytes % 4 != 0 || n == 0 || n > mp::kMaxWords) return false;
  for (const uint32_t* m : {p, q}) {
    // Both moduli must be odd, as Montgomery reduction needs, and fill the top word: a 32-byte p
    // whose top 32 bits are zero is refused.
    if ((m[0] & 1) == 0 || m[n - 1] == 0) return false;
  }
  // a and b must already be reduced below p before ToMont.
  if (mp::Compare(a, p, n) >= 0 || mp::Compare(b, p, n) >= 0) return false;
  c->id = kCustomCurve;
  c->bytes = bytes;
  c->words = n;
  mp::FieldInit(&c->p, p, n);
  mp::FieldInit(&c->q, q, n);
  mp::ToMont(c->p, c->a, a);
  mp::ToMont(c->p, c->b, b);
  return PointFromAffine(*c, gx, gy, &c->g);
}

bool PointFromAffine(const Curve& c, const uint32_t* x, const uint32_t* y, Point* out) {
  const mp::Field& f = c.p;
  const uint32_t n = c.words;
  // Plain coordinates at or above p are refused instead of reduced.
  if (mp::Compare(x, f.m, n) >= 0 || mp::Compare(y, f.m, n) >= 0) return false;
  Num xm, ym, lhs, rhs;
  mp::ToMont(f, xm, x);
  mp::ToMont(f, ym, y);
  Sq(f, lhs, ym);
  WeierstrassRhs(c, xm, rhs);
  // y^2 = x^3 + a x + b is checked for every curve, Edwards sets included.
  if (!mp::Equal(lhs, rhs, n)) return false;
  std::memset(out, 0, sizeof(*out));
  if (!c.edwards) {
    mp::Copy(out->x, xm, n);
    mp::Copy(out->y, ym, n);
    mp::Copy(out->z, f.one, n);
    return true;
  }
  // u = (x - t) / y, v = (x - t - s) / (x - t + s), kept as (u:v:1).
  Num xt, num, den, inv;
  // With xt = x - t, the point becomes u = xt / y and v = (xt - s) / (xt + s); y = 0 or xt + s = 0
  // have no image and are refused.
  mp::Sub(f, xt, xm, c.t);
  mp::Add(f, den, xt, c.s);
  if (mp::IsZero(ym, n) || mp::IsZero(den, n)) return false;
  mp::Inverse(f, inv, ym);
  mp::MontMul(f, out->x, xt, inv);
  mp::Sub(f, num, xt, c.s);
  mp::Inverse(f, inv, den);
  mp::MontMul(f, out->y, num, inv);
  mp::Copy(out->z, f.one, n);
  return true;
}

bool OnCurve(const Curve& c, const Point& pt) {
  const mp::Field& f = c.p;
  const uint32_t n = c.words;
  // Every coordinate must be reduced below p.
  for (const uint32_t* v : {pt.x, pt.y, pt.z}) {
    if (mp::Compare(v, f.m, n) >= 0) return false;
  }
  // Z = 0 is refused, so the Weierstrass neutral (1:1:0) never counts as on the curve.
  if (mp::IsZero(pt.z, n)) return false;
  Num zinv, x, y, lhs, rhs, t;
  mp::Inverse(f, zinv, pt.z);
  // One inversion of Z serves both forms.
  if (c.edwards) {
    // u^2 + v^2 = 1 + d u^2 v^2 on u = X/Z, v = Y/Z.
    mp::MontMul(f, x, pt.x, zinv);
    mp::MontMul(f, y, pt.y, zinv);
    Sq(f, x, x);
    Sq(f, y, y);
    mp::Add(f, lhs, x, y);
    mp::MontMul(f, t, x, y);
    mp::MontMul(f, t, t, c.d);
    mp::Add(f, rhs, t, f.one);
    return mp::Equal(lhs, rhs, n);
  }
  // Jacobian: x = X/Z^2, y = Y/Z^3.
  Sq(f, t, zinv);
  mp::MontMul(f, x, pt.x, t);
  mp::MontMul(f, t, t, zinv);
  mp::MontMul(f, y, pt.y, t);
  Sq(f, lhs, y);
  WeierstrassRhs(c, x, rhs);
  return mp::Equal(lhs, rhs, n);
}

// Coordinates are Montgomery one, not plain 1: Weierstrass (1:1:0), Edwards (0:1:1).
void SetNeutral(const Curve& c, Point* pt) {
  std::memset(pt, 0, sizeof(*pt));
  if (c.edwards) {
    mp::Copy(pt->y, c.p.one, c.words);
    mp::Copy(pt->z, c.p.one, c.words);
  } else {
    mp::Copy(pt->x, c.p.one, c.words);
    mp::Copy(pt->y, c.p.one, c.words);
  }
}

void Double(const Curve& c, Point* r, const Point& a) {
  const mp::Field& f = c.p;
  const uint32_t n = c.words;
  // The Edwards doubling needs no special cases; the neutral doubles to itself.
  if (c.edwards) {
    // dbl-2008-bbjlp with e = 1.
    Num b, cc, d, e, h, j;
    mp::Add(f, b, a.x, a.y);
    Sq(f, b, b);
    Sq(f, cc, a.x);
    Sq(f, d, a.y);
    mp::Add(f, e, cc, d);  // F = C + D
    Sq(f, h, a.z);
    mp::Sub(f, j, e, h);
    mp::Sub(f, j, j, h);  // J = F - 2H
    mp::Sub(f, b, b, cc);
    mp::Sub(f, b, b, d);  // B - C - D
    mp::Sub(f, h, cc, d);  // C - D
    mp::MontMul(f, r->x, b, j);
    mp::MontMul(f, r->y, e, h);
    mp::MontMul(f, r->z, e, j);
    return;
  }
  // Z = 0 is the neutral, and Y = 0 a point of order two whose double is the neutral.
  if (mp::IsZero(a.z, n) || mp::IsZero(a.y, n)) {
    SetNeutral(c, r);
    return;
  }
  Num xx, yy, yyyy, zz, s, m, t;
  Sq(f, xx, a.x);
  Sq(f, yy, a.y);
  Sq(f, yyyy, yy);
  Sq(f, zz, a.z);
  mp::MontMul(f, s, a.x, yy);
  mp::Add(f, s, s, s);
  mp::Add(f, s, s, s);  // S = 4 X YY
  Sq(f, t, zz);
  mp::MontMul(f, t, t, c.a);
  mp::Add(f, m, xx, xx);
  mp::Add(f, m, m, xx);
  mp::Add(f, m, m, t);  // M = 3 XX + a ZZ^2
  // r may share storage with a, as in DoubleMultiply; the coordinates of a are last read here, so
  // later writes into r cannot spoil them.
  mp::MontMul(f, r->z, a.y, a.z);
  mp::Add(f, r->z, r->z, r->z);  // Z3 = 2 Y Z (before X and Y change)
  Sq(f, t, m);
  mp::Sub(f, t, t, s);
  mp::Sub(f, t, t, s);  // X3 = M^2 - 2S
  mp::Sub(f, s, s, t);
  mp::MontMul(f, s, m, s);
  mp::Add(f, yyyy, yyyy, yyyy);
  mp::Add(f, yyyy, yyyy, yyyy);
  mp::Add(f, yyyy, yyyy, yyyy);
  mp::Sub(f, r->y, s, yyyy);  // Y3 = M (S - X3) - 8 YYYY
  // X3 waits in t until Y3 no longer needs it.
  mp::Copy(r->x, t, n);
}

void Add(const Curve& c, Point* r, const Point& a, const Point& b) {
  const mp::Field& f = c.p;
  const uint32_t n = c.words;
  // Inputs are read into temporaries before r is written, so r may be a or b.
  if (c.edwards) {
    // add-2007-bl with e = 1: unified, so it also doubles.
    Num aa, bb, cc, dd, e, ff, g, t;
    mp::MontMul(f, aa, a.z, b.z);
    Sq(f, bb, aa);
    mp::MontMul(f, cc, a.x, b.x);
    mp::MontMul(f, dd, a.y, b.y);
    mp::MontMul(f, e, cc, dd);
    mp::MontMul(f, e, e, c.d);
    mp::Sub(f, ff, bb, e);
    mp::Add(f, g, bb, e);
    Num s1, s2;
    mp::Add(f, s1, a.x, a.y);
    mp::Add(f, s2, b.x, b.y);
    mp::MontMul(f, t, s1, s2);
    mp::Sub(f, t, t, cc);
    mp::Sub(f, t, t, dd);
    mp::MontMul(f, t, t, ff);
    mp::MontMul(f, r->x, t, aa);
    mp::Sub(f, t, dd, cc);
    mp::MontMul(f, t, t, g);
    mp::MontMul(f, r->y, t, aa);
    mp::MontMul(f, r->z, ff, g);
    return;
  }
  // A neutral operand, Z = 0, returns the other point unchanged.
  if (mp::IsZero(a.z, n)) {
    *r = b;
    return;
  }
  if (mp::IsZero(b.z, n)) {
    *r = a;
    return;
  }
  Num z1z1, z2z2, u1, u2, s1, s2, h, rr, t;
  Sq(f, z1z1, a.z);
  Sq(f, z2z2, b.z);
  mp::MontMul(f, u1, a.x, z2z2);
  mp::MontMul(f, u2, b.x, z1z1);
  mp::MontMul(f, s1, a.y, b.z);
  mp::MontMul(f, s1, s1, z2z2);
  mp::MontMul(f, s2, b.y, a.z);
  mp::MontMul(f, s2, s2, z1z1);
  mp::Sub(f, h, u2, u1);
  mp::Sub(f, rr, s2, s1);
  // Equal x: equal y means the same point, which needs the doubling formula; otherwise the points
  // are opposite and sum to the neutral.
  if (mp::IsZero(h, n)) {
    if (mp::IsZero(rr, n)) {
      Double(c, r, a);
    } else {
      SetNeutral(c, r);
    }
    return;
  }
  Num hh, hhh, v;
  Sq(f, hh, h);
  mp::MontMul(f, hhh, hh, h);
  mp::MontMul(f, v, u1, hh);
  // Z3 = Z1 Z2 H; a and b are not read after this, so r may alias either.
  mp::MontMul(f, t, a.z, b.z);
  mp::MontMul(f, r->z, t, h);
  Sq(f, t, rr);
  mp::Sub(f, t, t, hhh);
  mp::Sub(f, t, t, v);
  mp::Sub(f, t, t, v);  // X3 = R^2 - H^3 - 2 U1 H^2
  mp::Sub(f, v, v, t);
  mp::MontMul(f, v, rr, v);
  mp::MontMul(f, s1, s1, hhh);
  mp::Sub(f, r->y, v, s1);  // Y3 = R (U1 H^2 - X3) - S1 H^3
  mp::Copy(r->x, t, n);
}

// Gives the plain Weierstrass x for both forms, so Edwards points map back to the published
// coordinates; false for the neutral.
bool AffineX(const Curve& c, const Point& pt, uint32_t* x) {
  const mp::Field& f = c.p;
  const uint32_t n = c.words;
  Num t, inv;
  if (c.edwards) {
    if (IsNeutralEdwards(c, pt)) return false;
    // x = s (Z + Y) / (Z - Y) + t.
    Num den;
    // From v = Y/Z the map back is x = s (1 + v) / (1 - v) + t; multiplying through by Z saves an
    // inversion. Z = Y means v = 1, which has no image.
    mp::Sub(f, den, pt.z, pt.y);
    if (mp::IsZero(den, n)) return false;
    mp::Inverse(f, inv, den);
    mp::Add(f, t, pt.z, pt.y);
    mp::MontMul(f, t, t, inv);
    mp::MontMul(f, t, t, c.s);
    mp::Add(f, t, t, c.t);
    mp::FromMont(f, x, t);
    return true;
  }
  if (mp::IsZero(pt.z, n)) return false;
  // Jacobian x = X / Z^2.
  mp::Inverse(f, inv, pt.z);
  Sq(f, t, inv);
  mp::MontMul(f, t, pt.x, t);
  mp::FromMont(f, x, t);
  return true;
}

// table[i] holds (i + 1) P: count 4 gives P, 2P, 3P, 4P, matching Index values 1 to 4 read at
// points[w - 1].
void ComputeMultiples(const Curve& c, const Point& pt, Point* table, int count) {
  table[0] = pt;
  if (count > 1) Double(c, &table[1], pt);
  for (int i = 2; i < count; ++i) Add(c, &table[i], table[i - 1], pt);
}

// Columns per tooth, rounded up: 256 bits with width 4 gives 64, with width 5 gives 52.
int CombSpacing(const Curve& c, int width) {
  const int bits = static_cast<int>(32 * c.words);
  return (bits + width - 1) / width;
}

// table[j - 1] is the sum of 2^(t d) P over the set bits t of j. Example, width 2 on a 256-bit
// curve: d = 128, table[0] = P, table[1] = 2^128 P, table[2] = P + 2^128 P.
void ComputeComb(const Curve& c, const Point& pt, Point* table, int width) {
  const int d = CombSpacing(c, width);
  // table[2^i - 1] = 2^(i d) P, then every other entry adds one more tooth.
  table[0] = pt;
  for (int i = 1; i < width; ++i) {
    Point t = table[(1 << (i - 1)) - 1];
    for (int k = 0; k < d; ++k) Double(c, &t, t);
    table[(1 << i) - 1] = t;
  }
  // Powers of two are done; any other j adds its lowest tooth to the smaller entry j - low, which
  // is already filled because the loop counts up.
  for (int j = 3; j < (1 << width); ++j) {
    const int low = j & -j;
    if (low == j) continue;
    Add(c, &table[j - 1], table[j - low - 1], table[low - 1]);
  }
}

namespace {

// Bits beyond the scalar read as zero, which comb teeth reach when bits is not a multiple of
// width: 256 bits, width 5, d 52 reach bit 259.
uint32_t Bit(const uint32_t* k, int bit, int bits) {
  return bit < bits ? (k[bit / 32] >> (bit % 32)) & 1 : 0;
}

// The table index that scalar k contributes at chain position i, or 0.
uint32_t Index(const Curve& c, Multiples m, const uint32_t* k, int i) {
  const int bits = static_cast<int>(32 * c.words);
  uint32_t v = 0;
  // Comb: bit i + t d of k becomes bit t of the index, matching ComputeComb's table layout.
  if (m.comb) {
    const int d = CombSpacing(c, m.width);
    if (i >= d) return 0;
    for (int t = m.width - 1; t >= 0; --t) v = v << 1 | Bit(k, i + t * d, bits);
    return v;
  }
  // Window: only positions that are multiples of width add, reading bits i to i + width - 1,
  // highest first. Example width 4, i = 8: bits 11 to 8 of k.
  if (i % m.width != 0) return 0;
  for (int t = m.width - 1; t >= 0; --t) v = v << 1 | Bit(k, i + t, bits);
  return v;
}

// A comb needs d doublings, a window chain one per scalar bit.
int ChainLength(const Curve& c, Multiples m) {
  return m.comb ? CombSpacing(c, m.width) : static_cast<int>(32 * c.words);
}

}  // namespace

// Computes k1 P + k2 Q on one shared doubling chain, with p and q given as window or comb tables.
// Each step doubles the sum, then adds the entries the two scalars select at that position, so a
// value added at position i is multiplied by 2^i by the end.
void DoubleMultiply(const Curve& c, Multiples p, const uint32_t* k1, Multiples q,
                    const uint32_t* k2, Point* r) {
  Point acc;
  SetNeutral(c, &acc);
  // A value added at chain position i is doubled i more times: windows are
  // added at their lowest bit, comb columns at their column number.
  for (int i = std::max(ChainLength(c, p), ChainLength(c, q)) - 1; i >= 0; --i) {
    // The chain runs as long as the longer of the two: a 64-column comb beside a 256-bit window
    // chain runs 256 steps, the comb adding only in the last 64.
    Double(c, &acc, acc);
    const uint32_t w1 = Index(c, p, k1, i);
    // Index 0 adds nothing; index w takes points[w - 1].
    if (w1 != 0) Add(c, &acc, acc, p.points[w1 - 1]);
    const uint32_t w2 = Index(c, q, k2, i);
    if (w2 != 0) Add(c, &acc, acc, q.points[w2 - 1]);
  }
  *r = acc;
}

}  // namespace gost::ec
