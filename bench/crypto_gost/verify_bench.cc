// Verifications per second per curve: our plain and key-table contexts beside
// libgcrypt's gcry_pk_verify on the same key, hash and signature (made by
// libgcrypt in the set-up).
#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qsv/gost/gost12_ec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Pairs a curve id passed to Gost12_EcInit with the curve name libgcrypt's genkey takes; ids of
// 100 and up are treated as 512-bit curves in FixtureFor.
struct Curve {
  uint32_t id;
  const char* gcrypt;
};

const Curve kCurves[] = {
    {1, "GOST2001-CryptoPro-A"},  {2, "GOST2001-CryptoPro-B"},  {3, "GOST2001-CryptoPro-C"},
    {4, "GOST2012-256-A"},        {100, "GOST2012-512-tc26-A"}, {101, "GOST2012-512-tc26-B"},
    {102, "GOST2012-512-tc26-C"},
};

// The three s-expressions feed gcry_pk_verify as they are; key, hash and sig hold the same values
// rewritten as little-endian byte strings for Gost12_Ec*.
struct Fixture {
  gcry_sexp_t public_key = nullptr;
  gcry_sexp_t data = nullptr;
  gcry_sexp_t signature = nullptr;
  Bytes key, hash, sig;  // the module's conventions
};

// Returns the data of the named token as exactly `size` bytes: extra leading zero bytes are
// dropped, then zeros are added in front of a shorter value.
Bytes Token(gcry_sexp_t tree, const char* name, size_t size) {
  gcry_sexp_t node = gcry_sexp_find_token(tree, name, 0);
  size_t length = 0;
  const char* data = gcry_sexp_nth_data(node, 1, &length);
  Bytes b(data, data + length);
  gcry_sexp_release(node);
  while (b.size() > size && b.front() == 0) b.erase(b.begin());
  b.insert(b.begin(), size - b.size(), 0);
  return b;
}

Bytes Reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

void Check(gcry_error_t e, const char* what) {
  if (e != 0) {
    std::fprintf(stderr, "%s: %s\n", what, gcry_strerror(e));
    std::exit(1);
  }
}

// Builds each curve's fixture on first use and keeps it for later benchmarks; the slot is the
// curve's offset in kCurves, so `c` must be an element of kCurves.
const Fixture& FixtureFor(const Curve& c) {
  static std::vector<Fixture> fixtures(sizeof(kCurves) / sizeof(kCurves[0]));
  Fixture& f = fixtures[static_cast<size_t>(&c - kCurves)];
  if (f.public_key != nullptr) return f;
  // Coordinates, hash and signature halves are 64 bytes on the 512-bit curves and 32 otherwise.
  const size_t size = c.id >= 100 ? 64 : 32;
  gcry_sexp_t params, pair;
  Check(gcry_sexp_build(&params, nullptr, "(genkey (ecc (curve %s)))", c.gcrypt), "genkey parameters");
  Check(gcry_pk_genkey(&pair, params), "genkey");
  f.public_key = gcry_sexp_find_token(pair, "public-key", 0);
  gcry_sexp_t private_key = gcry_sexp_find_token(pair, "private-key", 0);
  Bytes value(size);
  for (auto& b : value) b = static_cast<uint8_t>(std::rand());
  Check(gcry_sexp_build(&f.data, nullptr, "(data (flags gost) (value %b))",
                        static_cast<int>(value.size()), value.data()),
        "data");
  Check(gcry_pk_sign(&f.signature, f.data, private_key), "sign");
  // The point is a leading byte followed by X then Y, each big-endian; with size 32 that is 65
  // bytes, turned into a 64-byte key of reversed X followed by reversed Y.
  const Bytes point = Token(f.public_key, "q", 2 * size + 1);
  f.key = Reversed(Bytes(point.begin() + 1, point.begin() + 1 + static_cast<long>(size)));
  const Bytes y = Reversed(Bytes(point.begin() + 1 + static_cast<long>(size), point.end()));
  f.key.insert(f.key.end(), y.begin(), y.end());
  f.hash = Reversed(value);
  // The signature becomes reversed r followed by reversed s, each half `size` bytes long.
  f.sig = Reversed(Token(f.signature, "r", size));
  const Bytes s = Reversed(Token(f.signature, "s", size));
  f.sig.insert(f.sig.end(), s.begin(), s.end());
  return f;
}

void Ours(benchmark::State& state, const Curve* c, bool table) {
  const Fixture& f = FixtureFor(*c);
  // The buffer is sized for a table context in both modes; `size` goes in as its length.
  std::vector<uint8_t> memory(GOST12_EC_TABLE_CONTEXT_SIZE);
  uint32_t size = static_cast<uint32_t>(memory.size());
  Gost12EcContext* ctx = nullptr;
  if (Gost12_EcInit(memory.data(), &size, c->id, table ? 1 : 0, &ctx) != GOST12_OK ||
      Gost12_EcSetPublicKey(ctx, f.key.data(), static_cast<uint32_t>(f.key.size())) != GOST12_OK) {
    state.SkipWithError("set-up failed");
    return;
  }
  // Each iteration checks the result, so a context that stops verifying is reported rather than
  // timed.
  for (auto _ : state) {
    const int r = Gost12_EcVerify(ctx, f.hash.data(), static_cast<uint32_t>(f.hash.size()),
                                  f.sig.data(), static_cast<uint32_t>(f.sig.size()));
    if (r != GOST12_OK) state.SkipWithError("does not verify");
  }
  state.SetItemsProcessed(state.iterations());
}

void Gcrypt(benchmark::State& state, const Curve* c) {
  const Fixture& f = FixtureFor(*c);
  for (auto _ : state) {
    if (gcry_pk_verify(f.signature, f.data, f.public_key) != 0) state.SkipWithError("does not verify");
  }
  state.SetItemsProcessed(state.iterations());
}

// Runs during static initialisation through kRegistered, before BENCHMARK_MAIN runs; libgcrypt is
// set up first, and each curve gets three benchmarks named curveN/plain, curveN/table and
// curveN/libgcrypt.
int Register() {
  gcry_check_version(nullptr);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  for (const Curve& c : kCurves) {
    const std::string name = "curve" + std::to_string(c.id);
    benchmark::RegisterBenchmark((name + "/plain").c_str(), Ours, &c, false);
    benchmark::RegisterBenchmark((name + "/table").c_str(), Ours, &c, true);
    benchmark::RegisterBenchmark((name + "/libgcrypt").c_str(), Gcrypt, &c);
  }
  return 0;
}

const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();
