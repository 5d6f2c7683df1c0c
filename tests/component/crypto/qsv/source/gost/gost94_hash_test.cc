/*
 * Checks the GOST R 34.11-94 hash, running with the test substitution table. Each Hash94 owns the
 * table and a generator record together with the context. Init receives their addresses, and the
 * context keeps using the generator while it hashes. The tests compare digests with the published
 * examples and with rhash and nettle. They also check any split into updates, Final as a snapshot,
 * digests that do not depend on the generator seed, a chosen starting vector, every return code,
 * and a 600 MiB sparse file whose bit length needs more than 32 bits. Digests are 32 bytes,
 * printed in the order the module writes them.
 */
#include "qsv/gost/gost94_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "reference_hashes.h"

namespace {

using gost_test::Bytes;
using gost_test::FromText;
using gost_test::Hex;

// A hash context with its own substitution table (the test parameter set)
// and generator record.
class Hash94 {
 public:
  explicit Hash94(uint32_t seed = 1, const uint8_t* start = nullptr) {
    // Copies the test parameter set into this object's own table, which the context then refers
    // to.
    std::memcpy(sbox_.rows, Gost89_TestHashParamSet, sizeof(sbox_.rows));
    // Seed 1 gives 0x9E3779B9 for state[0]; a different seed only changes the masks drawn, not the
    // digest.
    for (uint32_t i = 0; i < 16; ++i) generator_.state[i] = seed * 0x9E3779B9u + i;
    generator_.seeded = 1;
    // Clear comes before Init because Init refuses a context it sees as already initialised; as
    // Codes shows, Clear leaves a nonzero magic, a zero fill and a null sbox.
    EXPECT_EQ(Gost94_HashClear(&ctx_), GOST_LEGACY_OK);
    EXPECT_EQ(Gost94_HashInit(&ctx_, &sbox_, &generator_, start), GOST_LEGACY_OK);
  }
  Gost94HashContext* get() { return &ctx_; }
  const GostGeneratorRecord& generator() const { return generator_; }
  void Update(const Bytes& data) {
    ASSERT_EQ(Gost94_HashUpdate(&ctx_, data.data(), data.size()), GOST_LEGACY_OK);
  }
  std::string Final() {
    uint8_t digest[32];
    EXPECT_EQ(Gost94_HashFinal(&ctx_, digest), GOST_LEGACY_OK);
    return Hex(digest, sizeof(digest));
  }

 private:
  Gost89SBox sbox_{};
  GostGeneratorRecord generator_{};
  Gost94HashContext ctx_{};
};

std::string Digest(const Bytes& message, uint32_t seed = 1) {
  Hash94 h(seed);
  h.Update(message);
  return h.Final();
}

// RFC 5831's examples for the test parameter set, in the order it prints
// them, which is the module's digest order (least significant byte first).
TEST(Gost94Hash, PublishedExamplesMatchTheRfcAndRhash) {
  struct Case {
    Bytes message;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {FromText(""), "ce85b99cc46752fffee35cab9a7b0278abb4c2d2055cff685af4912c49490f8d"},
      {FromText("a"), "d42c539e367c66e9c88a801f6649349c21871b4344c6a573f849fdce62f314dd"},
      {FromText("abc"), "f3134348c44fb1b2a277729e2285ebb5cb5e0f29c975bc753b70497c06a4d51d"},
      {FromText("message digest"), "ad4434ecb18f2c99b60cbe59ec3d2469582b65273f48de72db2fde16a4889a4d"},
      {FromText("This is message, length=32 bytes"),
       "b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa"},
      {FromText("Suppose the original message has length = 50 bytes"),
       "471aba57a60a770d3a76130635c1fbea4ef14de51f78b4ae57dd893b62f55208"},
      {Bytes(128, 'U'), "53a3a3ed25180cef0c1d85a074273e551c25660a87062a52d926a9e8fe5733a4"},
      {Bytes(1000000, 'a'), "5c00ccc2734cdd3332d3d4749576e3c1a7dbaf0e7ea74e9fa602413c90a129fa"},
  };
  std::vector<Bytes> messages;
  for (const Case& c : cases) messages.push_back(c.message);
  fakes::TempDir dir;
  // rhash hashes the same messages from files, so it is checked against the published values too.
  const auto rhash = gost_test::RhashDigests("gost94", gost_test::WriteMessages(dir, messages));
  ASSERT_EQ(rhash.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Digest(cases[i].message), cases[i].hex) << cases[i].message.size() << " bytes";
    EXPECT_EQ(rhash[i], cases[i].hex) << cases[i].message.size() << " bytes";
  }
}

TEST(Gost94Hash, MatchesRhashAndNettleAroundEveryBoundary) {
  const auto messages = gost_test::BoundaryAndRandomMessages(94);
  fakes::TempDir dir;
  const auto paths = gost_test::WriteMessages(dir, messages);
  const auto rhash = gost_test::RhashDigests("gost94", paths);
  const auto nettle = gost_test::NettleDigests("gosthash94", paths);
  ASSERT_EQ(rhash.size(), messages.size());
  ASSERT_EQ(nettle.size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string ours = Digest(messages[i]);
    EXPECT_EQ(ours, rhash[i]) << messages[i].size() << " bytes";
    EXPECT_EQ(ours, nettle[i]) << messages[i].size() << " bytes";
  }
}

TEST(Gost94Hash, AnySplitIntoUpdatesGivesTheSameDigest) {
  Bytes message(700);
  std::mt19937 rng(5);
  for (auto& b : message) b = static_cast<uint8_t>(rng());
  const std::string whole = Digest(message);
  // Every split from the helper must give the digest of the unsplit message.
  const auto splits = gost_test::Splits(message, 94);
  for (size_t i = 0; i < splits.size(); ++i) {
    Hash94 h;
    for (const Bytes& piece : splits[i]) h.Update(piece);
    EXPECT_EQ(h.Final(), whole) << "split " << i;
  }
}

TEST(Gost94Hash, FinalIsASnapshotAndMasksNeverChangeADigest) {
  const Bytes head(64, 0x11), tail(40, 0x22);
  Bytes all = head;
  all.insert(all.end(), tail.begin(), tail.end());
  Hash94 h(3);
  h.Update(head);
  // Final does not close the context; the later Update continues from the head, so the next digest
  // covers head plus tail.
  EXPECT_EQ(h.Final(), Digest(head));
  h.Update(tail);
  EXPECT_EQ(h.Final(), Digest(all));

  // Other seeds, even an all-zero one, draw other masks but give the same
  // digest; the masks really are drawn.
  Hash94 zero(0);
  const GostGeneratorRecord before = zero.generator();
  zero.Update(all);
  EXPECT_EQ(zero.Final(), Digest(all));
  // Seeds 12345 and 1 must give the same digest.
  EXPECT_EQ(Digest(all, 12345), Digest(all));
  Hash94 seeded(77);
  const GostGeneratorRecord seeded_before = seeded.generator();
  seeded.Update(all);
  EXPECT_EQ(seeded.Final(), Digest(all));
  // The generator state changes during hashing, which shows masks are drawn from it even though
  // the digest stays the same.
  EXPECT_NE(std::memcmp(seeded.generator().state, seeded_before.state, sizeof(before.state)), 0);
}

TEST(Gost94Hash, StartingVector) {
  const Bytes message = FromText("abc");
  const uint8_t zeros[32] = {};
  // An explicit all-zero start gives the same digest as passing no start.
  Hash94 from_zeros(1, zeros);
  from_zeros.Update(message);
  EXPECT_EQ(from_zeros.Final(), Digest(message));

  // A digest seeds the next hash (the chaining the key-management library
  // uses); any other start gives another digest.
  uint8_t start[32];
  // The start bytes 0 to 31 must lead to a different digest for the same message.
  for (int i = 0; i < 32; ++i) start[i] = static_cast<uint8_t>(i);
  Hash94 chained(1, start);
  chained.Update(message);
  EXPECT_NE(chained.Final(), Digest(message));
}

TEST(Gost94Hash, Codes) {
  Gost89SBox sbox{};
  std::memcpy(sbox.rows, Gost89_TestHashParamSet, sizeof(sbox.rows));
  GostGeneratorRecord generator{};
  generator.seeded = 1;
  Gost94HashContext ctx;
  // Fills the context with 0x5C bytes, so the checks below show that Clear sets every field it
  // needs.
  std::memset(&ctx, 0x5C, sizeof(ctx));
  ASSERT_EQ(Gost94_HashClear(&ctx), GOST_LEGACY_OK);
  EXPECT_NE(ctx.magic, 0u);
  EXPECT_EQ(ctx.fill, 0u);
  EXPECT_EQ(ctx.sbox, nullptr);

  uint8_t digest[32];
  const uint8_t byte = 1;
  // A context that has been cleared but not initialised refuses Update and Final.
  EXPECT_EQ(Gost94_HashUpdate(&ctx, &byte, 1), GOST_LEGACY_NOT_INITIALISED);
  EXPECT_EQ(Gost94_HashFinal(&ctx, digest), GOST_LEGACY_NOT_INITIALISED);
  EXPECT_EQ(Gost94_HashInit(nullptr, &sbox, &generator, nullptr), GOST_LEGACY_NULL_ARGUMENT);
  EXPECT_EQ(Gost94_HashInit(&ctx, nullptr, &generator, nullptr), GOST_LEGACY_NULL_ARGUMENT);
  EXPECT_EQ(Gost94_HashInit(&ctx, &sbox, nullptr, nullptr), GOST_LEGACY_NULL_ARGUMENT);
  ASSERT_EQ(Gost94_HashInit(&ctx, &sbox, &generator, nullptr), GOST_LEGACY_OK);
  // A second Init without a Clear in between is refused.
  EXPECT_EQ(Gost94_HashInit(&ctx, &sbox, &generator, nullptr), GOST_LEGACY_ALREADY_INITIALISED);
  EXPECT_EQ(Gost94_HashUpdate(nullptr, &byte, 1), GOST_LEGACY_NULL_ARGUMENT);
  EXPECT_EQ(Gost94_HashUpdate(&ctx, nullptr, 1), GOST_LEGACY_NULL_ARGUMENT);
  // A null data pointer with length 0 is accepted, the same as in the 2012 hash.
  EXPECT_EQ(Gost94_HashUpdate(&ctx, nullptr, 0), GOST_LEGACY_OK);
  EXPECT_EQ(Gost94_HashFinal(&ctx, nullptr), GOST_LEGACY_NULL_ARGUMENT);
  EXPECT_EQ(Gost94_HashFinal(nullptr, digest), GOST_LEGACY_NULL_ARGUMENT);
  EXPECT_EQ(Gost94_HashClear(nullptr), GOST_LEGACY_NULL_ARGUMENT);
  // Clear returns the context to the uninitialised state: Final is refused, and Init works again.
  ASSERT_EQ(Gost94_HashClear(&ctx), GOST_LEGACY_OK);
  EXPECT_EQ(Gost94_HashFinal(&ctx, digest), GOST_LEGACY_NOT_INITIALISED);
  EXPECT_EQ(Gost94_HashInit(&ctx, &sbox, &generator, nullptr), GOST_LEGACY_OK) << "usable again after Clear";

  const char* version = nullptr;
  ASSERT_EQ(Gost01_GetVersion(&version), GOST_LEGACY_OK);
  EXPECT_STREQ(version, "<cryptoc:ver:2.0.1>");
  EXPECT_EQ(Gost01_GetVersion(nullptr), GOST_LEGACY_NULL_ARGUMENT);
}

// The length is the standard's full bit count: 600 MiB is 5033164800 bits,
// past 32 bits (a 32-bit byte count already fails from 2^29 bytes).
TEST(Gost94Hash, SparseFileOf600MiBMatchesRhash) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "single-threaded arithmetic; too slow under ThreadSanitizer, the other builds run it";
#endif
  fakes::TempDir dir;
  const std::string path = dir / "sparse";
  // 600 << 20 is 629145600 bytes, or 5033164800 bits.
  const off_t size = off_t{600} << 20;
  {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const char tail[] = "end of a long file";
    // Writes only the last 18 bytes, without the terminator, at the end of the file; everything
    // before them reads back as zeros.
    ASSERT_EQ(pwrite(fd, tail, sizeof(tail) - 1, size - static_cast<off_t>(sizeof(tail) - 1)),
              static_cast<ssize_t>(sizeof(tail) - 1));
    ASSERT_EQ(close(fd), 0);
  }
  // rhash runs on a second thread while this thread hashes the same file, which halves the wall
  // time.
  auto reference = std::async(std::launch::async, [&] {
    const auto digests = gost_test::RhashDigests("gost94", {path});
    return digests.empty() ? std::string() : digests[0];
  });
  Hash94 h;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Bytes buffer(1 << 20);
  // Feeds the file in 1 MiB reads; the loop ends at end of file, or on a read error, which would
  // then show up as a digest mismatch.
  for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) {
    ASSERT_EQ(Gost94_HashUpdate(h.get(), buffer.data(), static_cast<size_t>(n)), GOST_LEGACY_OK);
  }
  close(fd);
  // get() waits for the rhash thread before the digests are compared.
  EXPECT_EQ(h.Final(), reference.get());
}

}  // namespace
