/*
 * Tests the core hasher API against independent command-line digests. Algorithm 1 is checked
 * against sha256sum under the DigestTest fixture, and algorithm 2 must give 64 bytes. The tests
 * cover the hasher's life cycle: create, update, final, and restart with Begin, plus Clone,
 * DigestSnapshot and FinalRehash. They also show that the library must be initialised and needs a
 * digest backend. The last test runs without the fixture and checks that the default backend
 * matches rhash's GOST 2012 digests for both sizes.
 */
#include "crypto/qsv_core/hasher.h"

#include <gtest/gtest.h>

#include "evp_digest_backend.h"
#include "fixtures.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace core_hasher_test {
namespace {

using namespace qsvtest;

// Decodes the hex text to raw bytes with xxd and returns sha256sum's 64 hex digits. An empty
// argument hashes empty input. The text goes into the shell unquoted, so it must hold hex digits
// only.
std::string Sha256Of(const std::string& hexInput) {
  return MustRun("printf '%s' " + hexInput + " | xxd -r -p | sha256sum | cut -c1-64").substr(0, 64);
}

// Tests declared with TEST_F on this class run under DigestTest's set-up; the plain TEST further
// down does not.
class QsvHasher : public DigestTest {};

TEST_F(QsvHasher, StatesAndArguments) {
  QSV_Hasher* h = nullptr;
  // 3 is not an algorithm number: creation fails, and QSV_GetDigestSize(3) below gives 0.
  EXPECT_EQ(QSV_Hasher_Create(3, &h), QSV_E_BAD_ARGUMENT);
  ASSERT_EQ(QSV_Hasher_Create(1, &h), QSV_OK);
  EXPECT_EQ(QSV_Hasher_GetDigestSize(h), 32u);
  EXPECT_EQ(QSV_Hasher_GetAlgorithm(h), 1u);
  // A null hasher reports algorithm 0 instead of failing.
  EXPECT_EQ(QSV_Hasher_GetAlgorithm(nullptr), 0u);
  EXPECT_EQ(QSV_Hasher_Update(h, nullptr, 1), QSV_E_BAD_ARGUMENT);
  const uint8_t abc[] = {'a', 'b', 'c'};
  ASSERT_EQ(QSV_Hasher_Update(h, abc, 3), QSV_OK);
  uint8_t out[32];
  // A buffer one byte short of the 32-byte digest is refused, and the hasher stays open: the next
  // Final still succeeds.
  EXPECT_EQ(QSV_Hasher_Final(h, out, 31), QSV_E_BAD_ARGUMENT);
  ASSERT_EQ(QSV_Hasher_Final(h, out, 32), QSV_OK);
  EXPECT_EQ(Hex({out, 32}), Sha256Of("616263"));
  // Once finished, the hasher refuses both Final and Update with QSV_E_WRONG_STATE until Begin
  // restarts it.
  EXPECT_EQ(QSV_Hasher_Final(h, out, 32), QSV_E_WRONG_STATE);
  EXPECT_EQ(QSV_Hasher_Update(h, abc, 3), QSV_E_WRONG_STATE);
  // Restarting and finishing with no data in between must give the digest of empty input.
  ASSERT_EQ(QSV_Hasher_Begin(h, 0), QSV_OK);
  ASSERT_EQ(QSV_Hasher_Final(h, out, 32), QSV_OK);
  EXPECT_EQ(Hex({out, 32}), Sha256Of(""));
  QSV_Hasher_Free(h);
  EXPECT_EQ(QSV_GetDigestSize(1), 32u);
  EXPECT_EQ(QSV_GetDigestSize(2), 64u);
  EXPECT_EQ(QSV_GetDigestSize(3), 0u);
}

TEST_F(QsvHasher, CloneSnapshotAndRehash) {
  QSV_Hasher* h = nullptr;
  ASSERT_EQ(QSV_Hasher_Create(1, &h), QSV_OK);
  const uint8_t ab[] = {'a', 'b'};
  ASSERT_EQ(QSV_Hasher_Update(h, ab, 2), QSV_OK);
  QSV_Hasher* clone = nullptr;
  // The clone copies the running state after "ab"; from here on the clone and h are fed
  // separately.
  ASSERT_EQ(QSV_Hasher_Clone(h, &clone), QSV_OK);
  QSV_Buffer snapshot;
  // The snapshot gives the digest of "ab" so far without finishing h. If it had finished h, the
  // FinalRehash below would fail with QSV_E_WRONG_STATE.
  ASSERT_EQ(QSV_DigestSnapshot(h, &snapshot), QSV_OK);
  EXPECT_EQ(Hex({snapshot.data, snapshot.length}), Sha256Of("6162"));
  QSV_Buffer_Free(&snapshot);
  const uint8_t c[] = {'c'};
  ASSERT_EQ(QSV_Hasher_Update(clone, c, 1), QSV_OK);
  uint8_t out[32];
  ASSERT_EQ(QSV_Hasher_Final(clone, out, 32), QSV_OK);
  EXPECT_EQ(Hex({out, 32}), Sha256Of("616263"));
  // H(H("ab") || "xy")
  const uint8_t xy[] = {'x', 'y'};
  // Finishes h, then hashes its 32-byte digest followed by "xy". The oracle rebuilds the same
  // input by appending "7879" to the hex of the inner digest.
  ASSERT_EQ(QSV_Hasher_FinalRehash(h, xy, 2, out, 32), QSV_OK);
  EXPECT_EQ(Hex({out, 32}), Sha256Of(Sha256Of("6162") + "7879"));
  // FinalRehash also leaves h finished, so a second call is refused.
  EXPECT_EQ(QSV_Hasher_FinalRehash(h, xy, 2, out, 32), QSV_E_WRONG_STATE);
  QSV_Hasher_Free(clone);
  QSV_Hasher_Free(h);
  QSV_Buffer digest;
  // The one-shot digest allocates its result, which the caller frees; algorithm 2 yields 64 bytes.
  ASSERT_EQ(QSV_Digest(2, ab, 2, &digest), QSV_OK);
  EXPECT_EQ(digest.length, 64u);
  QSV_Buffer_Free(&digest);
}

TEST(QsvHasherLibrary, NeedsInitialisationAndDigestModule) {
  QSV_Hasher* h = nullptr;
  // Before QSV_Init no hasher can be made.
  EXPECT_EQ(QSV_Hasher_Create(1, &h), QSV_E_NOT_INITIALIZED);
  ASSERT_EQ(QSV_Init(), QSV_OK);
  const DigestBackendScope none(nullptr);
  // While a backend scope holding nullptr is alive, creation fails with QSV_E_CRYPTO instead of
  // QSV_E_NOT_INITIALIZED.
  EXPECT_EQ(QSV_Hasher_Create(1, &h), QSV_E_CRYPTO);
  EXPECT_EQ(QSV_Deinit(), QSV_OK);
}

}  // namespace

namespace {

// The default digest backend is the GOST module's Streebog: hashers agree
// with rhash, whole and in pieces.
TEST(QsvHasherGost, DefaultBackendIsStreebog) {
  ASSERT_EQ(QSV_Init(), QSV_OK);
  ASSERT_EQ(QSV_GetDigestBackend(), QSV_GostDigestBackend());
  std::string data;
  // Builds 1000 varied bytes from (i * 131 + 7) mod 256: i = 0 gives 7, i = 1 gives 138, i = 2
  // gives 13. Their hex form is then made for the shell.
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  std::string hex;
  for (unsigned char c : data) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  for (uint32_t algorithm : {1u, 2u}) {
    QSV_Hasher* h = nullptr;
    ASSERT_EQ(QSV_Hasher_Create(algorithm, &h), QSV_OK);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    // The input goes in as 300 bytes and then the remaining 700, so the oracle's one-shot digest
    // must survive the split.
    ASSERT_EQ(QSV_Hasher_Update(h, bytes, 300), QSV_OK);
    ASSERT_EQ(QSV_Hasher_Update(h, bytes + 300, data.size() - 300), QSV_OK);
    uint8_t out[64];
    // The size is 32 or 64, so out[64] fits both algorithms.
    const uint32_t size = QSV_GetDigestSize(algorithm);
    ASSERT_EQ(QSV_Hasher_Final(h, out, size), QSV_OK);
    QSV_Hasher_Free(h);
    // rhash prints the digest followed by the input name. cut keeps only the first 2 * size hex
    // characters, and substr drops the trailing newline.
    const std::string expected =
        qsvtest::MustRun("printf '%s' " + hex + " | xxd -r -p | rhash --simple " +
                         (algorithm == 1 ? "--gost12-256" : "--gost12-512") + " - | cut -c1-" +
                         std::to_string(2 * size));
    EXPECT_EQ(qsvtest::Hex({out, size}), expected.substr(0, 2 * size)) << algorithm;
  }
  const char* version = nullptr;
  ASSERT_EQ(QSV_GetCryptoModuleVersion(&version), QSV_OK);
  EXPECT_STREQ(version, "<crypto_pro:ver:1.0.1>");
  EXPECT_EQ(QSV_Deinit(), QSV_OK);
}

}  // namespace
}  // namespace core_hasher_test
