/*
 * Checks the GOST R 34.11-2012 hash in both its 256-bit and 512-bit forms. The digests are
 * compared with the published examples, with rhash and nettle on messages around block boundaries,
 * and across every tested way of splitting a message into updates. Further checks cover Copy and
 * Final, which take snapshots without ending the context, memory use at any alignment, size
 * queries and argument codes, and the command-line tool. The Context helper places each context in
 * memory filled with 0xAA, so any write outside the context's kSize bytes shows up. Digests leave
 * the module least significant byte first, and the tests compare them as lowercase hex in that
 * order.
 */
#include "qsv/gost/gost12_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "reference_hashes.h"
#include "test_paths.h"

namespace {

using gost_test::Bytes;
using gost_test::Hex;

constexpr uint32_t kSize = GOST12_HASH_CONTEXT_SIZE;

// A context in its own memory; `misalign` shifts it off the 8-byte grid.
class Context {
 public:
  // 16 spare bytes of 0xAA surround the context, so an offset of up to 7 still leaves guard bytes
  // before and after it.
  explicit Context(uint32_t bits, uint32_t misalign = 0) : memory_(kSize + 16, 0xAA) {
    uint32_t size = kSize;
    EXPECT_EQ(Gost12_HashInit(memory_.data() + misalign, &size, bits, &ctx_), GOST12_OK);
  }
  Gost12HashContext* get() { return ctx_; }
  void Update(const Bytes& data) {
    ASSERT_EQ(Gost12_HashUpdate(ctx_, data.data(), data.size()), GOST12_OK);
  }
  std::string Final() {
    // Holds the longest digest, 64 bytes; the length passed in is the room available, and the
    // length written back is what Final produced.
    uint8_t digest[64];
    uint32_t length = sizeof(digest);
    EXPECT_EQ(Gost12_HashFinal(ctx_, digest, &length), GOST12_OK);
    return Hex(digest, length);
  }
  const std::vector<uint8_t>& memory() const { return memory_; }

 private:
  std::vector<uint8_t> memory_;
  Gost12HashContext* ctx_ = nullptr;
};

std::string Digest(uint32_t bits, const Bytes& message) {
  Context c(bits);
  c.Update(message);
  return c.Final();
}

std::string ReverseHex(const std::string& hex) {
  std::string out;
  // Reverses the order of the hex byte pairs, so "0a1b2c" becomes "2c1b0a"; the check on i stops
  // the loop before i can wrap.
  for (size_t i = hex.size(); i >= 2; i -= 2) out += hex.substr(i - 2, 2);
  return out;
}

// 63 bytes: one byte short of a 64-byte block.
const Bytes kM1 = gost_test::FromText("012345678901234567890123456789012345678901234567890123456789012");
// RFC 6986's M2: a line of an old epic in code page 1251.
const Bytes kM2 = [] {
  const char* hex =
      "d1e520e2e5f2f0e82c20d1f2f0e8e1eee6e820e2edf3f6e82c20e2e5fef2fa20f120eceef0ff20f1f2f0e5ebe0"
      "ece820ede020f5f0e0e1f0fbff20efebfaeafb20c8e3eef0e5e2fb";
  Bytes b;
  // Reads two hex digits per byte until it reaches the string's terminator.
  for (size_t i = 0; hex[i] != 0; i += 2) b.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return b;
}();

// Digests as RFC 6986 prints them (most significant byte first); the module
// writes the least significant byte first.
TEST(Gost12Hash, PublishedExamples) {
  struct Case {
    uint32_t bits;
    const Bytes* message;
    const char* rfc_hex;
  };
  const Bytes empty;
  const Case cases[] = {
      {512, &kM1,
       "486f64c1917879417fef082b3381a4e211c324f074654c38823a7b76f830ad00"
       "fa1fbae42b1285c0352f227524bc9ab16254288dd6863dccd5b9f54a1ad0541b"},
      {256, &kM1, "00557be5e584fd52a449b16b0251d05d27f94ab76cbaa6da890b59d8ef1e159d"},
      {512, &kM2,
       "28fbc9bada033b1460642bdcddb90c3fb3e56c497ccd0f62b8a2ad4935e85f03"
       "7613966de4ee00531ae60f3b5a47f8dae06915d5f2f194996fcabf2622e6881e"},
      {256, &kM2, "508f7e553c06501d749a66fc28c6cac0b005746d97537fa85d9e40904efed29d"},
      {512, &empty,
       "8a1a1c4cbf909f8ecb81cd1b5c713abad26a4cac2a5fda3ce86e352855712f36"
       "a7f0be98eb6cf51553b507b73a87e97946aebc29859255049f86aa09a25d948e"},
      {256, &empty, "bbe19c8d2025d99f943a932a0b365a822aa36a4c479d22cc02c8973e219a533f"},
  };
  for (const Case& c : cases) {
    // The published hex is reversed into the module's digest order before comparing.
    EXPECT_EQ(Digest(c.bits, *c.message), ReverseHex(c.rfc_hex))
        << c.bits << " bits, " << c.message->size() << " bytes";
  }
}

TEST(Gost12Hash, MatchesRhashAndNettleAroundEveryBoundary) {
  const auto messages = gost_test::BoundaryAndRandomMessages(12);
  fakes::TempDir dir;
  const auto paths = gost_test::WriteMessages(dir, messages);
  for (uint32_t bits : {256u, 512u}) {
    // rhash and nettle name the algorithm differently; their printed hex is compared with the
    // module's digest as it stands, with no reversal.
    const auto rhash = gost_test::RhashDigests("gost12-" + std::to_string(bits), paths);
    const auto nettle = gost_test::NettleDigests("streebog" + std::to_string(bits), paths);
    ASSERT_EQ(rhash.size(), messages.size());
    ASSERT_EQ(nettle.size(), messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
      const std::string ours = Digest(bits, messages[i]);
      EXPECT_EQ(ours, rhash[i]) << bits << " bits, " << messages[i].size() << " bytes";
      EXPECT_EQ(ours, nettle[i]) << bits << " bits, " << messages[i].size() << " bytes";
    }
  }
}

TEST(Gost12Hash, AnySplitIntoUpdatesGivesTheSameDigest) {
  Bytes message(1000);
  std::mt19937 rng(7);
  for (auto& b : message) b = static_cast<uint8_t>(rng());
  for (uint32_t bits : {256u, 512u}) {
    const std::string whole = Digest(bits, message);
    // Every split from the helper must give the digest of the whole message, whatever the update
    // boundaries are.
    const auto splits = gost_test::Splits(message, bits);
    for (size_t i = 0; i < splits.size(); ++i) {
      Context c(bits);
      for (const Bytes& piece : splits[i]) c.Update(piece);
      EXPECT_EQ(c.Final(), whole) << bits << " bits, split " << i;
    }
  }
}

TEST(Gost12Hash, CopyAndFinalAreSnapshots) {
  const Bytes head(100, 0x5A), tail(77, 0xC3);
  Bytes all = head;
  all.insert(all.end(), tail.begin(), tail.end());
  for (uint32_t bits : {256u, 512u}) {
    Context source(bits);
    source.Update(head);
    const std::string head_digest = source.Final();
    EXPECT_EQ(head_digest, Digest(bits, head));
    // Final leaves the context usable: a second Final gives the same digest, and a later Update
    // carries on from the head.
    EXPECT_EQ(source.Final(), head_digest) << "finishing twice";

    // The copy sits at a different alignment from its source.
    std::vector<uint8_t> memory(kSize + 8);
    uint32_t size = kSize;
    Gost12HashContext* copy = nullptr;
    // The copy is made after the source has already been finalised, and the source is then updated
    // further; each one then reaches the digest of head plus tail on its own.
    ASSERT_EQ(Gost12_HashCopy(source.get(), memory.data() + 3, &size, &copy), GOST12_OK);
    source.Update(tail);
    ASSERT_EQ(Gost12_HashUpdate(copy, tail.data(), tail.size()), GOST12_OK);
    uint8_t digest[64];
    uint32_t length = sizeof(digest);
    ASSERT_EQ(Gost12_HashFinal(copy, digest, &length), GOST12_OK);
    EXPECT_EQ(Hex(digest, length), Digest(bits, all));
    EXPECT_EQ(source.Final(), Digest(bits, all));

    // Clear after Final wipes all 528 bytes of the copy's memory, no more.
    Gost12_HashClear(copy);
    // Only the kSize bytes at offset 3 are checked; the bytes around them stay as they were.
    EXPECT_TRUE(std::all_of(memory.begin() + 3, memory.begin() + 3 + kSize, [](uint8_t b) { return b == 0; }));
  }
}

TEST(Gost12Hash, AnyAlignmentStaysInsideTheContextSize) {
  for (uint32_t misalign = 0; misalign < 8; ++misalign) {
    Context c(512, misalign);
    c.Update(kM1);
    EXPECT_EQ(c.Final(), Digest(512, kM1)) << misalign;
    const auto& memory = c.memory();
    // The guard bytes before the context keep their 0xAA fill after Init, Update and Final.
    EXPECT_TRUE(std::all_of(memory.begin(), memory.begin() + misalign, [](uint8_t b) { return b == 0xAA; }));
    EXPECT_TRUE(std::all_of(memory.begin() + misalign + kSize, memory.end(), [](uint8_t b) { return b == 0xAA; }));
  }
}

TEST(Gost12Hash, SizeQueriesAndArgumentChecks) {
  std::vector<uint8_t> memory(kSize);
  Gost12HashContext* ctx = nullptr;
  uint32_t size = 0;
  // A null memory pointer asks for the size and returns GOST12_SMALL_BUFFER with kSize written
  // back; one byte short does the same.
  EXPECT_EQ(Gost12_HashInit(nullptr, &size, 256, &ctx), GOST12_SMALL_BUFFER);
  EXPECT_EQ(size, kSize);
  size = kSize - 1;
  EXPECT_EQ(Gost12_HashInit(memory.data(), &size, 256, &ctx), GOST12_SMALL_BUFFER);
  EXPECT_EQ(size, kSize);
  EXPECT_EQ(Gost12_HashInit(memory.data(), nullptr, 256, &ctx), GOST12_INVALID);
  // Only 256 and 512 are accepted as digest sizes.
  for (uint32_t bits : {0u, 128u, 384u, 513u}) {
    size = kSize;
    EXPECT_EQ(Gost12_HashInit(memory.data(), &size, bits, &ctx), GOST12_INVALID) << bits;
  }
  EXPECT_EQ(Gost12_HashInit(memory.data(), &size, 256, nullptr), GOST12_INVALID);

  for (uint32_t bits : {256u, 512u}) {
    size = kSize;
    ASSERT_EQ(Gost12_HashInit(memory.data(), &size, bits, &ctx), GOST12_OK);
    uint32_t bytes = 0;
    ASSERT_EQ(Gost12_HashSize(ctx, &bytes), GOST12_OK);
    EXPECT_EQ(bytes, bits / 8);
    // A null data pointer is allowed only with length 0.
    EXPECT_EQ(Gost12_HashUpdate(ctx, nullptr, 0), GOST12_OK);
    EXPECT_EQ(Gost12_HashUpdate(ctx, nullptr, 1), GOST12_INVALID);
    uint8_t digest[64];
    // A digest buffer one byte short is refused, and the required length is written back.
    uint32_t length = bytes - 1;
    EXPECT_EQ(Gost12_HashFinal(ctx, digest, &length), GOST12_SMALL_BUFFER);
    EXPECT_EQ(length, bytes);
    std::vector<uint8_t> small(kSize - 1);
    size = static_cast<uint32_t>(small.size());
    Gost12HashContext* copy = nullptr;
    EXPECT_EQ(Gost12_HashCopy(ctx, small.data(), &size, &copy), GOST12_SMALL_BUFFER);
    EXPECT_EQ(size, kSize);
    size = 0;
    // A null destination for Copy is a size query, answered the same way as Init's.
    EXPECT_EQ(Gost12_HashCopy(ctx, nullptr, &size, &copy), GOST12_SMALL_BUFFER);
    EXPECT_EQ(size, kSize);
  }
  // Clear takes a null context without a result to check.
  Gost12_HashClear(nullptr);

  const char* version = nullptr;
  ASSERT_EQ(Gost12_GetVersion(&version), GOST12_OK);
  EXPECT_STREQ(version, "<crypto_pro:ver:1.0.1>");
  EXPECT_EQ(Gost12_GetVersion(nullptr), GOST12_INVALID);
}

// The command-line tool that outside checks and the benchmark use.
TEST(Gost12Hash, ToolPrintsWhatRhashPrints) {
  fakes::TempDir dir;
  const auto paths = gost_test::WriteMessages(dir, {kM2});
  for (const char* bits : {"256", "512"}) {
    // The tool takes an algorithm name and a path, and must print exactly rhash's hex followed by
    // a newline.
    const auto ours = fakes::RunShell(std::string(GOST_HASH_TOOL) + " streebog" + bits + " '" + paths[0] + "'", false);
    EXPECT_EQ(ours.status, 0);
    EXPECT_EQ(ours.output, gost_test::RhashDigests(std::string("gost12-") + bits, paths).at(0) + "\n");
  }
  // An algorithm the tool does not know gives exit status 2, while a missing input file gives
  // status 1.
  EXPECT_EQ(fakes::RunShell(std::string(GOST_HASH_TOOL) + " md5 '" + paths[0] + "'").status, 2);
  EXPECT_EQ(fakes::RunShell(std::string(GOST_HASH_TOOL) + " gost94 '" + (dir / "missing") + "'").status, 1);
}

}  // namespace
