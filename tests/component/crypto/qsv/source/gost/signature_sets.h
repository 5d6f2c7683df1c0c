// Signatures made by independent signers (OpenSSL's GOST engine, libgcrypt)
// through the generators in tests/fixtures/crypto_gost, converted to the
// verification modules' conventions.
#pragma once

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/shell_command.h"
#include "reference_hashes.h"
#include "test_paths.h"

namespace gost_test {

// One signature in the 2012 module's conventions: little-endian X || Y,
// little-endian hash number, little-endian r || s.
struct Signed {
  Bytes key;
  Bytes hash;
  Bytes signature;
};

inline Bytes FromHex(const std::string& hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return b;
}

inline Bytes Reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

// The engine's conventions: the key as the certificate's octet string holds
// it (already X || Y little-endian), the hash bytes as signed (read as a
// little-endian number on both sides), the signature s || r big-endian.
inline Signed FromEngine(const Bytes& key, const Bytes& hash, const Bytes& engine_signature) {
  const size_t n = engine_signature.size() / 2;
  Bytes signature = Reversed(Bytes(engine_signature.begin() + n, engine_signature.end()));  // r
  const Bytes s = Reversed(Bytes(engine_signature.begin(), engine_signature.begin() + n));
  signature.insert(signature.end(), s.begin(), s.end());
  return {key, hash, signature};
}

// The same signatures with those of one key next to each other.
inline std::vector<Signed> ByKey(std::vector<Signed> sigs) {
  std::stable_sort(sigs.begin(), sigs.end(),
                   [](const Signed& a, const Signed& b) { return a.key < b.key; });
  return sigs;
}

inline std::string FixtureScript(const std::string& name) {
  return std::string(VYL_SOURCE_DIR) + "/tests/fixtures/crypto_gost/" + name;
}

// `count` signatures by OpenSSL's engine with `keys` key pairs.
inline std::vector<Signed> OpenSslSignatures(const std::string& algorithm,
                                             const std::string& paramset, int count, int keys) {
  const auto r = fakes::RunShell("python3 '" + FixtureScript("sign_openssl.py") + "' " + algorithm +
                                     " " + paramset + " " + std::to_string(count) + " " +
                                     std::to_string(keys),
                                 false);
  std::vector<Signed> out;
  if (r.status != 0) return out;
  std::istringstream lines(r.output);
  for (std::string key, hash, sig; lines >> key >> hash >> sig;) {
    out.push_back(FromEngine(FromHex(key), FromHex(hash), FromHex(sig)));
  }
  return out;
}

// libgcrypt's conventions: the key point 04 || X || Y, the hash value, r and
// s, all big-endian.
inline Signed FromGcrypt(const Bytes& point, const Bytes& value, const Bytes& r, const Bytes& s) {
  const size_t n = r.size();
  Bytes key = Reversed(Bytes(point.begin() + 1, point.begin() + 1 + static_cast<long>(n)));
  const Bytes y = Reversed(Bytes(point.begin() + 1 + static_cast<long>(n), point.end()));
  key.insert(key.end(), y.begin(), y.end());
  Bytes signature = Reversed(r);
  const Bytes s_le = Reversed(s);
  signature.insert(signature.end(), s_le.begin(), s_le.end());
  return {key, Reversed(value), signature};
}

// `count` signatures by libgcrypt on its curve `curve` with `keys` key pairs,
// over random hashes or over the big-endian `hash_hex` every time.
inline std::vector<Signed> GcryptSignatures(const std::string& curve, int count, int keys,
                                            const std::string& hash_hex = "") {
  const auto r = fakes::RunShell("python3 '" + FixtureScript("sign_gcrypt.py") + "' " + curve + " " +
                                     std::to_string(count) + " " + std::to_string(keys) + " " +
                                     hash_hex,
                                 false);
  std::vector<Signed> out;
  if (r.status != 0) return out;
  std::istringstream lines(r.output);
  for (std::string key, hash, rr, ss; lines >> key >> hash >> rr >> ss;) {
    out.push_back(FromGcrypt(FromHex(key), FromHex(hash), FromHex(rr), FromHex(ss)));
  }
  return out;
}

}  // namespace gost_test
