// Signature blocks, object hashing and verification against files signed by
// the fixture generator (OpenSSL's GOST engine, libgcrypt) and digests from
// `openssl dgst` and `rhash`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include "crypto/qsv/nolt/nolt.h"
#include "crypto/qsv/publisher/publisher_constants.h"
#include "nolt_internal.h"
#include "nolt_support.h"
#include "qsv/gost/gost94_hash.h"

using crypto::qsv::publisher::kNoltAlphabet;
using crypto::qsv::publisher::kNoltLegacySeed;
using crypto::qsv::publisher::kNoltPublisherKeyCurrent;
using crypto::qsv::publisher::kNoltPublisherKeyLegacy;

namespace {

using nolt_test::Bytes;
using nolt_test::ChunkedReader;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Takes `a` by value so the caller's bytes stay unchanged and returns the bytes of `a` followed by
// those of `b`.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each byte is the low 8 bits of one mt19937 output, so the same `n` and seed always give the same
// bytes and failures can be reproduced.
Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// One parameter set per context kind: the kind given to NOLT_CreateContext, the generator name
// passed to MakeSigned, the number of bytes a signed file grows by, and the 64-byte publisher key.
struct KindCase {
  uint32_t kind;
  const char* generator;
  uint32_t block;
  const uint8_t* key;
};

// Kind 1 adds a 98-byte block and kind 0 a 94-byte block; these sizes are checked by Sign and by
// the FindSignatureBlock tests.
const KindCase kKinds[] = {{1, "current", 98, kNoltPublisherKeyCurrent},
                           {0, "legacy", 94, kNoltPublisherKeyLegacy}};

// Gives gtest the generator name when it prints a parameter, so failures name "current" or
// "legacy" instead of raw bytes.
void PrintTo(const KindCase& k, std::ostream* os) { *os << k.generator; }

class NoltBlocks : public ::testing::TestWithParam<KindCase> {
 protected:
  // NOLT_Init must succeed before a context is made; keys_ holds just the publisher key as a
  // 64-byte data object, and list_ is a spare list that single tests add objects to.
  void SetUp() override {
    ASSERT_EQ(NOLT_Init(), NOLT_OK);
    ctx_ = NOLT_CreateContext(GetParam().kind);
    ASSERT_NE(ctx_, nullptr);
    ASSERT_EQ(NOLT_ParList_Create(&list_), NOLT_OK);
    ASSERT_EQ(NOLT_ParList_Create(&keys_), NOLT_OK);
    ASSERT_NE(NOLT_ParList_AddObjectData(keys_, 0, GetParam().key, 64), nullptr);
  }
  // Frees the lists before releasing the context they were used with, the reverse of SetUp's
  // order.
  void TearDown() override {
    EXPECT_EQ(NOLT_ParList_Free(keys_), NOLT_OK);
    EXPECT_EQ(NOLT_ParList_Free(list_), NOLT_OK);
    EXPECT_EQ(NOLT_ReleaseContext(ctx_), NOLT_OK);
  }

  // The check is an EXPECT, so a bad size is reported while the test goes on; callers ASSERT that
  // the bytes are not empty before using them.
  nolt_test::Signed Sign(const Bytes& content, const std::string& name = "") {
    nolt_test::Signed s = nolt_test::MakeSigned(GetParam().generator, content, name);
    EXPECT_EQ(s.bytes.size(), content.size() + GetParam().block);
    return s;
  }

  // Verification of `data` as a fresh buffer object (optionally read through a
  // reader in chunks), with the hash, block and offset it leaves.
  struct Verdict {
    NOLT_RESULT result;
    Bytes digest;
    Bytes block;
    // Filled only when the offset property exists and is exactly 8 bytes, copied raw in host byte
    // order; otherwise it stays 0.
    uint64_t offset;
  };
  // With buffer_size 0 the object wraps `data` directly; otherwise a buffer of buffer_size bytes
  // is refilled by ChunkedReader in the read sizes of `chunks`. The GetBlock results are ignored,
  // so a property that is missing leaves its field empty.
  Verdict Verify(const Bytes& data, const std::vector<uint32_t>& chunks = {},
                 uint32_t buffer_size = 0) {
    NOLT_ParList* list = nullptr;
    EXPECT_EQ(NOLT_ParList_Create(&list), NOLT_OK);
    ChunkedReader reader;
    reader.data = &data;
    reader.chunks = chunks;
    Bytes buffer(buffer_size);
    NOLT_Object* o =
        buffer_size == 0
            ? NOLT_ParList_AddObjectBuffer(list, 0, data.data(), static_cast<uint32_t>(data.size()),
                                           nullptr, nullptr)
            : NOLT_ParList_AddObjectBuffer(list, 0, buffer.data(), buffer_size, ChunkedReader::Call,
                                           &reader);
    Verdict v{NOLT_VerifyObjectSignature(ctx_, o, keys_), {}, {}, 0};
    const nolt::NoltContextMethods* m = nolt::MethodsOf(ctx_);
    static_cast<void>(nolt::GetBlock(o, m->signedHashPropertyId, &v.digest));
    static_cast<void>(nolt::GetBlock(o, m->signatureBlockPropertyId, &v.block));
    Bytes off;
    if (nolt::GetBlock(o, m->signatureOffsetPropertyId, &off) && off.size() == 8) {
      std::memcpy(&v.offset, off.data(), 8);
    }
    // Every open of the reader must be matched by a close by the time verification has finished.
    EXPECT_EQ(reader.opens, reader.closes);
    EXPECT_EQ(NOLT_ParList_Free(list), NOLT_OK);
    return v;
  }

  [[nodiscard]] NOLT_RESULT VerifyWithKey(const Bytes& data, const Bytes& key) {
    NOLT_ParList* keys = nullptr;
    EXPECT_EQ(NOLT_ParList_Create(&keys), NOLT_OK);
    EXPECT_NE(NOLT_ParList_AddObjectData(keys, 0, key.data(), 64), nullptr);
    // Swapping the temporary list into keys_ makes Verify use it; the second swap restores keys_,
    // so the list freed afterwards is the temporary one.
    std::swap(keys, keys_);
    const NOLT_RESULT r = Verify(data).result;
    std::swap(keys, keys_);
    EXPECT_EQ(NOLT_ParList_Free(keys), NOLT_OK);
    return r;
  }

  // The publisher key's negation: y replaced by p - y (current: TC26-256-A,
  // little-endian; legacy: the 2001 test curve, big-endian).
  Bytes NegatedKey() {
    // Kind 1 stores its numbers little-endian, so no byte reversal is needed for it.
    const bool little = GetParam().kind == 1;
    Bytes p =
        little
            ? nolt_test::FromHex("97fdffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")
            : nolt_test::FromHex(
                  "8000000000000000000000000000000000000000000000000000000000000431");
    // y is the second half of the 64-byte key, after the 32 bytes of x.
    Bytes y(GetParam().key + 32, GetParam().key + 64);
    // Big-endian values are reversed so that the loop below always starts at the least significant
    // byte.
    if (!little) {
      std::reverse(p.begin(), p.end());
      std::reverse(y.begin(), y.end());
    }
    // Schoolbook subtraction of p minus y with a borrow. For example, p byte 0x00, y byte 0x01 and
    // no borrow give d = -1, so the stored byte is 0xFF and a borrow of 1 carries into the next
    // byte.
    int borrow = 0;
    for (size_t i = 0; i < 32; ++i) {
      const int d = p[i] - y[i] - borrow;
      y[i] = static_cast<uint8_t>(d & 0xFF);
      borrow = d < 0 ? 1 : 0;
    }
    // Puts the result back into the key's own byte order.
    if (!little) std::reverse(y.begin(), y.end());
    // x is kept as it is, so the returned key is x followed by p - y.
    Bytes key(GetParam().key, GetParam().key + 32);
    return Cat(key, y);
  }

  // Streebog-256 for the current kind and GOST R 34.11-94 for the legacy kind, both computed by
  // the nolt_test helpers independently of the module.
  Bytes ReferenceDigest(const Bytes& data) {
    return GetParam().kind == 1 ? nolt_test::Streebog256(data) : nolt_test::Gost94(data);
  }

  // Context of the kind under test, made fresh in SetUp for every test.
  NOLT_Context* ctx_ = nullptr;
  NOLT_ParList* list_ = nullptr;
  // The key list that Verify passes to NOLT_VerifyObjectSignature; tests may swap it for a while
  // but must swap it back.
  NOLT_ParList* keys_ = nullptr;
};

// Runs every TEST_P once per kind, naming the instances by generator.
INSTANTIATE_TEST_SUITE_P(Kinds, NoltBlocks, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.generator); });

TEST_P(NoltBlocks, ReaderObjectHashIsTheReferenceDigest) {
  // The sizes straddle the 32- and 64-byte boundaries and go well past the 100-byte read buffer;
  // using the size as the seed gives each size different content.
  for (size_t n : {0u, 1u, 31u, 32u, 33u, 64u, 1000u, 70000u}) {
    const Bytes content = RandomBytes(n, static_cast<uint32_t>(n));
    NOLT_ParList* list = nullptr;
    ASSERT_EQ(NOLT_ParList_Create(&list), NOLT_OK);
    ChunkedReader reader;
    reader.data = &content;
    reader.chunks = {5, 64, 1};
    uint8_t buffer[100];
    ASSERT_NE(
        NOLT_ParList_AddObjectReader(list, 0, buffer, sizeof(buffer), ChunkedReader::Call, &reader),
        nullptr);
    uint8_t* hash = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(NOLT_CalcObjectHashes(ctx_, list, &hash, &length), NOLT_OK);
    // The hash comes back in memory that is released with std::free below.
    EXPECT_EQ(Bytes(hash, hash + length), ReferenceDigest(content)) << n;
    std::free(hash);
    EXPECT_EQ(NOLT_ParList_Free(list), NOLT_OK);
  }
}

// A reader object's hash takes one pass, signed or not, and is the digest of
// every byte; without a block the hash around it comes from the same pass,
// so a signature check after it reads nothing more.
TEST_P(NoltBlocks, ReaderObjectHashTakesOnePassThatAlsoServesTheSignatureCheck) {
  const Bytes content = RandomBytes(70000, 77);
  for (const bool sign : {false, true}) {
    SCOPED_TRACE(sign ? "signed" : "unsigned");
    // In the signed case `data` includes the block, and its hash is still the digest of every
    // byte.
    const Bytes data = sign ? Sign(content).bytes : content;
    NOLT_ParList* list = nullptr;
    ASSERT_EQ(NOLT_ParList_Create(&list), NOLT_OK);
    ChunkedReader reader;
    reader.data = &data;
    reader.chunks = {4096, 7};
    uint8_t buffer[8192];
    NOLT_Object* o =
        NOLT_ParList_AddObjectReader(list, 0, buffer, sizeof(buffer), ChunkedReader::Call, &reader);
    ASSERT_NE(o, nullptr);
    uint8_t* hash = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(NOLT_CalcObjectHashes(ctx_, list, &hash, &length), NOLT_OK);
    EXPECT_EQ(Bytes(hash, hash + length), ReferenceDigest(data));
    std::free(hash);
    // A single open after hashing shows that the whole object was read in one pass.
    EXPECT_EQ(reader.opens, 1);
    Bytes digest, block;
    uint64_t offset = 0;
    // For the unsigned object this must be answered from the pass already made, which the
    // unchanged open count checks; for the signed object the block must start right after the
    // content.
    const NOLT_RESULT around = nolt::HashAroundBlock(ctx_, o, &digest, &block, &offset);
    if (!sign) {
      EXPECT_EQ(around, NOLT_E_SIGNATURE_NOT_FOUND);
      EXPECT_EQ(digest, ReferenceDigest(data));
      EXPECT_TRUE(block.empty());
      EXPECT_EQ(reader.opens, 1);
    } else {
      EXPECT_EQ(around, NOLT_OK);
      EXPECT_EQ(offset, content.size());
    }
    EXPECT_EQ(reader.opens, reader.closes);
    EXPECT_EQ(NOLT_ParList_Free(list), NOLT_OK);
  }
}

TEST_P(NoltBlocks, FileNameAddendumBindsTheName) {
  const Bytes content = Text("index contents\n");
  const std::string name = "Bases/Daily.IDX";
  uint8_t buffer[16];
  ChunkedReader reader;
  reader.data = &content;
  NOLT_Object* o =
      NOLT_ParList_AddObjectReader(list_, 0, buffer, sizeof(buffer), ChunkedReader::Call, &reader);
  // The updater's addendum: the lower-cased name in 16-bit units with a zero unit.
  Bytes units;
  // Each character is lower-cased and followed by a zero byte, so "B" becomes 'b', 0 and the
  // 15-character name gives 30 bytes.
  for (char c : name) {
    units.push_back(static_cast<uint8_t>(std::tolower(static_cast<unsigned char>(c))));
    units.push_back(0);
  }
  // The closing zero unit, which brings the addendum to 32 bytes.
  units.insert(units.end(), {0, 0});
  ASSERT_EQ(NOLT_Object_AddHash(list_, o, units.data(), static_cast<uint32_t>(units.size())),
            NOLT_OK);
  uint8_t* hash = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(NOLT_CalcObjectHashes(ctx_, list_, &hash, &length), NOLT_OK);
  const Bytes got(hash, hash + length);
  std::free(hash);
  if (GetParam().kind == 1) {
    // h' = H(h || name units), the units made by a pipeline of iconv.
    const auto r = fakes::RunShell(
        "{ printf '%s' '" + name +
            "' | tr A-Z a-z | iconv -t UTF-16LE; printf '\\0\\0'; } | od -An -tx1 | tr -d ' \\n'",
        false);
    // Checks the hand-built units against the same name converted by tr and iconv outside the
    // program.
    EXPECT_EQ(nolt_test::FromHex(r.output), units);
    // The expected hash is Streebog-256 over the content's own digest followed by the units.
    EXPECT_EQ(got, nolt_test::Streebog256(Cat(nolt_test::Streebog256(content), units)));
  } else {
    // GOST R 34.11-94 of the units, started from h.
    GostGeneratorRecord generator = {};
    // The legacy hash is set up from kNoltLegacySeed and from the test S-box parameter set, which
    // must be expanded before use.
    std::memcpy(generator.state, kNoltLegacySeed, 64);
    generator.seeded = 1;
    Gost89SBox sbox;
    std::memcpy(sbox.rows, Gost89_TestHashParamSet, sizeof(sbox.rows));
    Gost89_ExpandSBox(&sbox);
    Gost94HashContext h;
    ASSERT_EQ(Gost94_HashClear(&h), 0);
    const Bytes start = nolt_test::Gost94(content);
    // The content's GOST 94 digest is the starting value that the units are hashed onto.
    ASSERT_EQ(Gost94_HashInit(&h, &sbox, &generator, start.data()), 0);
    ASSERT_EQ(Gost94_HashUpdate(&h, units.data(), units.size()), 0);
    Bytes want(32);
    ASSERT_EQ(Gost94_HashFinal(&h, want.data()), 0);
    EXPECT_EQ(got, want);
  }
  // The addendum must change the result; afterwards the hash must be stored as a property on the
  // object.
  EXPECT_NE(got, ReferenceDigest(content));
  // The hash is cached on the object.
  EXPECT_NE(TD_FindValue(o, nullptr, nolt::MethodsOf(ctx_)->hashPropertyId), nullptr);
}

TEST_P(NoltBlocks, GeneratedBlockIsTheLastBlockAndVerifies) {
  // A CR LF inside the content checks that a line break alone is not taken as the start of a
  // block.
  const Bytes content = Cat(Text("first line\r\n"), RandomBytes(300, 1));
  const nolt_test::Signed s = Sign(content);
  ASSERT_FALSE(s.bytes.empty());
  uint32_t start = 0, length = 0;
  ASSERT_EQ(NOLT_FindSignatureBlock(ctx_, s.bytes.data(), static_cast<uint32_t>(s.bytes.size()),
                                    &start, &length),
            NOLT_OK);
  // The block starts right after the content and is exactly one block of the kind's size long.
  EXPECT_EQ(start, content.size());
  EXPECT_EQ(length, GetParam().block);
  const Verdict v = Verify(s.bytes);
  EXPECT_EQ(v.result, NOLT_OK) << NOLT_ResultText(v.result);
  EXPECT_EQ(v.digest, s.digest);
  EXPECT_EQ(v.digest, ReferenceDigest(content));
  EXPECT_EQ(v.offset, content.size());
  // The block property holds just the trailing bytes that were appended by the signer.
  EXPECT_EQ(v.block, Bytes(s.bytes.begin() + static_cast<long>(content.size()), s.bytes.end()));
  // A final line break may follow the block.
  EXPECT_EQ(Verify(Cat(s.bytes, Text("\r\n"))).result, NOLT_OK);

  // The signature read back from the block verifies over the digest.
  uint8_t* signature = nullptr;
  uint32_t n = 0;
  // The signature comes back in allocated memory, which is released with std::free at the end of
  // the test.
  ASSERT_EQ(NOLT_ReadSignatureBlock(ctx_, v.block.data(), length, &signature, &n), NOLT_OK);
  EXPECT_EQ(NOLT_VerifyHashSignature(ctx_, signature, n, s.digest.data(), 32, GetParam().key, 64),
            NOLT_OK);
  // A 31-byte digest is refused as an invalid buffer rather than reported as a bad signature.
  EXPECT_EQ(NOLT_VerifyHashSignature(ctx_, signature, n, s.digest.data(), 31, GetParam().key, 64),
            NOLT_E_INVALID_BUFFER);
  // The same signature makes the same block.
  uint8_t* block = nullptr;
  // Encoding the same signature again must reproduce the block byte for byte.
  ASSERT_EQ(NOLT_MakeSignatureBlock(ctx_, signature, n, &block, &length), NOLT_OK);
  EXPECT_EQ(Bytes(block, block + length), v.block);
  std::free(block);
  std::free(signature);
}

TEST_P(NoltBlocks, OneFlippedBitGivesSignatureNotValid) {
  const Bytes content = RandomBytes(200, 2);
  const nolt_test::Signed s = Sign(content);
  ASSERT_FALSE(s.bytes.empty());
  // A content byte, a byte of the encoded signature (its last character
  // keeps the bit inside the alphabet's value by using another character).
  for (size_t p : {size_t{0}, size_t{100}, content.size() - 1}) {
    Bytes bad = s.bytes;
    // Flips the lowest bit of the first, the middle and the last content byte.
    bad[p] ^= 0x01;
    EXPECT_EQ(Verify(bad).result, NOLT_E_SIGNATURE_NOT_VALID) << p;
  }
  for (size_t p : {size_t{20}, size_t{60}}) {
    Bytes bad = s.bytes;
    // These positions fall inside the block's encoded text, after its four marker bytes.
    char& c = reinterpret_cast<char&>(bad[content.size() + p]);
    const char* at = std::strchr(kNoltAlphabet, c);
    ASSERT_NE(at, nullptr);
    // XOR with 1 on the alphabet index swaps a character with its neighbour, for example index 6
    // becomes 7, so the text stays decodable while one bit of the value changes.
    c = kNoltAlphabet[(at - kNoltAlphabet) ^ 1];
    EXPECT_EQ(Verify(bad).result, NOLT_E_SIGNATURE_NOT_VALID) << p;
  }
  // A key off the curve: the current module refuses it ("Crypto library
  // error"), the legacy kind reports a key it cannot load as not valid.
  Bytes key(GetParam().key, GetParam().key + 64);
  // Flips one bit inside x, the first half of the key.
  key[10] ^= 0x01;
  NOLT_ParList* other = nullptr;
  ASSERT_EQ(NOLT_ParList_Create(&other), NOLT_OK);
  ASSERT_NE(NOLT_ParList_AddObjectData(other, 0, key.data(), 64), nullptr);
  std::swap(other, keys_);
  EXPECT_EQ(Verify(s.bytes).result,
            GetParam().kind == 1 ? NOLT_E_CRYPTO_LIBRARY : NOLT_E_SIGNATURE_NOT_VALID);
  std::swap(other, keys_);
  EXPECT_EQ(NOLT_ParList_Free(other), NOLT_OK);
  // Another valid key: the negated point (x, p - y).
  EXPECT_EQ(VerifyWithKey(s.bytes, NegatedKey()), NOLT_E_SIGNATURE_NOT_VALID);
  // The unchanged key still verifies, so the failures above come from the changed keys alone.
  EXPECT_EQ(VerifyWithKey(s.bytes, Bytes(GetParam().key, GetParam().key + 64)), NOLT_OK);
}

TEST_P(NoltBlocks, SplitMarkersGiveTheSameHashAndVerdict) {
  // Two signed copies back to back: the first block is ordinary data of the
  // second signed file.
  const nolt_test::Signed first = Sign(Text("part one"));
  // The inner signed file plus 50 random bytes is signed again, so the file holds two blocks and
  // only the last one counts.
  const nolt_test::Signed s = Sign(Cat(first.bytes, RandomBytes(50, 3)));
  ASSERT_FALSE(s.bytes.empty());
  const Verdict whole = Verify(s.bytes);
  ASSERT_EQ(whole.result, NOLT_OK);
  // The outer block ends the file, so it starts one block length before the end.
  EXPECT_EQ(whole.offset, s.bytes.size() - GetParam().block);
  // Read patterns and buffer sizes range from 1 byte and buffers smaller than the block markers up
  // to a buffer larger than the whole file; the verdict and every property must not depend on
  // them.
  const std::vector<std::vector<uint32_t>> splits = {{1}, {2}, {3}, {5, 1, 7}, {97, 1}, {4096}};
  for (const auto& chunks : splits) {
    for (uint32_t buffer : {3u, 7u, 200u, 5000u}) {
      const Verdict v = Verify(s.bytes, chunks, buffer);
      EXPECT_EQ(v.result, whole.result) << chunks[0] << "/" << buffer;
      EXPECT_EQ(v.digest, whole.digest);
      EXPECT_EQ(v.block, whole.block);
      EXPECT_EQ(v.offset, whole.offset);
    }
  }
}

TEST_P(NoltBlocks, DataAfterTheBlockOrNoBlockLeavesTheDataUnsigned) {
  const Bytes content = RandomBytes(120, 4);
  const nolt_test::Signed s = Sign(content);
  ASSERT_FALSE(s.bytes.empty());
  // One byte after the block, text after line breaks, and no block at all; only a single final CR
  // LF is accepted, as tested earlier.
  for (const Bytes& data : {Cat(s.bytes, Text("x")), Cat(s.bytes, Text("\r\n\r\nmore")), content}) {
    // Buffer 0 hashes the bytes in place, while 9 reads them through ChunkedReader into a 9-byte
    // buffer.
    for (uint32_t buffer : {0u, 9u}) {
      const Verdict v = Verify(data, {}, buffer);
      EXPECT_EQ(v.result, NOLT_E_SIGNATURE_NOT_FOUND);
      EXPECT_EQ(v.digest, ReferenceDigest(data));  // every byte hashed
      EXPECT_TRUE(v.block.empty());
    }
  }
  // A buffer object without a block: the hash is recorded, no hash handed out.
  NOLT_Object* o = NOLT_ParList_AddObjectBuffer(
      list_, 0, content.data(), static_cast<uint32_t>(content.size()), nullptr, nullptr);
  uint8_t* hash = nullptr;
  uint32_t length = 0;
  // No hash is handed out, but the digest of all the bytes is still stored on the object.
  EXPECT_EQ(NOLT_CalcObjectHashes(ctx_, list_, &hash, &length), NOLT_E_SIGNATURE_NOT_FOUND);
  EXPECT_EQ(hash, nullptr);
  Bytes recorded;
  EXPECT_TRUE(nolt::GetBlock(o, nolt::MethodsOf(ctx_)->signedHashPropertyId, &recorded));
  EXPECT_EQ(recorded, ReferenceDigest(content));
  // Kinds that cannot be verified.
  NOLT_Object* d = NOLT_ParList_AddObjectData(list_, 0, content.data(), 32);
  EXPECT_EQ(NOLT_VerifyObjectSignature(ctx_, d, keys_), NOLT_E_SIGNATURE_NOT_VALID);
}

TEST_P(NoltBlocks, ExtractSignatureAndCalcHash) {
  const Bytes content = RandomBytes(77, 5);
  const nolt_test::Signed s = Sign(content);
  ASSERT_FALSE(s.bytes.empty());
  uint8_t* block = nullptr;
  uint32_t length = 0;
  uint64_t offset = 0;
  // With no reader given, the block is extracted from the memory buffer and returned in allocated
  // memory along with its offset.
  ASSERT_EQ(NOLT_ExtractSignature(ctx_, s.bytes.data(), static_cast<uint32_t>(s.bytes.size()),
                                  nullptr, nullptr, &block, &length, &offset),
            NOLT_OK);
  EXPECT_EQ(offset, content.size());
  EXPECT_EQ(length, GetParam().block);
  std::free(block);
  // The object's offset property (7 legacy, 8 current) after hashing.
  NOLT_Object* o = NOLT_ParList_AddObjectBuffer(
      list_, 0, s.bytes.data(), static_cast<uint32_t>(s.bytes.size()), nullptr, nullptr);
  uint8_t* hash = nullptr;
  ASSERT_EQ(NOLT_CalcObjectHashes(ctx_, list_, &hash, &length), NOLT_OK);
  EXPECT_EQ(Bytes(hash, hash + length), s.digest);
  std::free(hash);
  uint64_t at = 0;
  uint32_t at_size = sizeof(at);
  // The current kind stores the offset under property id 8 and the legacy kind under id 7; the
  // other id must be absent.
  ASSERT_EQ(NOLT_Object_GetProperty(list_, o, GetParam().kind == 1 ? 8 : 7, &at, &at_size),
            NOLT_OK);
  EXPECT_EQ(at, content.size());
  EXPECT_EQ(NOLT_Object_GetProperty(list_, o, GetParam().kind == 1 ? 7 : 8, &at, &at_size),
            NOLT_E_PROPERTY_NOT_FOUND);
  uint8_t* digest = nullptr;
  ASSERT_EQ(NOLT_CalcHash(ctx_, content.data(), static_cast<uint32_t>(content.size()), nullptr,
                          nullptr, &digest, &length),
            NOLT_OK);
  EXPECT_EQ(Bytes(digest, digest + length), s.digest);
  std::free(digest);
  uint8_t sized[40];
  uint32_t size = 0;
  // With a size of 0 passed in, the call still returns NOLT_OK and reports the 32-byte length
  // needed.
  EXPECT_EQ(NOLT_CalcHashSized(ctx_, content.data(), 1, nullptr, nullptr, sized, &size), NOLT_OK);
  EXPECT_EQ(size, 32u);
  // 31 bytes of room is too little for a 32-byte digest.
  size = 31;
  EXPECT_EQ(NOLT_CalcHashSized(ctx_, content.data(), 1, nullptr, nullptr, sized, &size),
            NOLT_E_INVALID_PARAMETER);
  // With 40 bytes of room the digest fills the first 32.
  size = 40;
  ASSERT_EQ(NOLT_CalcHashSized(ctx_, content.data(), static_cast<uint32_t>(content.size()), nullptr,
                               nullptr, sized, &size),
            NOLT_OK);
  EXPECT_EQ(Bytes(sized, sized + 32), s.digest);
  // A null data pointer with a nonzero length is refused.
  EXPECT_EQ(NOLT_CalcHash(ctx_, nullptr, 1, nullptr, nullptr, &digest, &length),
            NOLT_E_INVALID_PARAMETER);
}

// ---- The codec on hand-made blocks -------------------------------------------

Bytes Encode(const Bytes& b) {
  // The output length comes from EncodedLength, the number of characters needed to hold 8 bits per
  // input byte at 6 bits per character.
  Bytes out(nolt::EncodedLength(static_cast<uint32_t>(b.size())));
  nolt::Encode6(b.data(), static_cast<uint32_t>(b.size()), out.data());
  return out;
}

// The block is CR LF 0x3A 0x21, then an encoded 3-byte header (format, body length low byte, body
// length high byte), then the encoded body and "%%". A 66-byte body gives 4 + 4 + 88 + 2 = 98
// bytes.
Bytes CurrentBlock(const Bytes& body, uint8_t format = 0x02) {
  Bytes block = {0x0D, 0x0A, 0x3A, 0x21};
  block = Cat(block, Encode({format, static_cast<uint8_t>(body.size()),
                             static_cast<uint8_t>(body.size() >> 8)}));
  return Cat(Cat(block, Encode(body)), Text("%%"));
}

// Works only with a kind 1 context; the legacy cases make their own context.
class NoltCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(NOLT_Init(), NOLT_OK);
    ctx_ = NOLT_CreateContext(1);
    ASSERT_EQ(NOLT_ParList_Create(&list_), NOLT_OK);
  }
  void TearDown() override {
    EXPECT_EQ(NOLT_ParList_Free(list_), NOLT_OK);
    EXPECT_EQ(NOLT_ReleaseContext(ctx_), NOLT_OK);
  }
  [[nodiscard]] NOLT_RESULT Find(const Bytes& data, uint32_t* start = nullptr) {
    uint32_t s = 0, n = 0;
    const NOLT_RESULT r =
        NOLT_FindSignatureBlock(ctx_, data.data(), static_cast<uint32_t>(data.size()), &s, &n);
    if (start != nullptr) *start = s;
    return r;
  }
  NOLT_Context* ctx_ = nullptr;
  NOLT_ParList* list_ = nullptr;
};

// Lengths 0 to 69 cover every remainder of 8n mod 6; the expected count is 8n / 6 rounded up, for
// example n = 4 gives 37 / 6 = 6 characters.
TEST(NoltEncoding, LengthsAndRoundTrips) {
  for (uint32_t n = 0; n < 70; ++n) {
    const Bytes data = RandomBytes(n, n);
    const Bytes text = Encode(data);
    EXPECT_EQ(text.size(), (8 * n + 5) / 6);
    Bytes back;
    ASSERT_TRUE(nolt::Decode6(text.data(), static_cast<uint32_t>(text.size()), &back));
    EXPECT_EQ(back, data);
  }
  // Bit order: byte 0x01 is value 1 then 0.
  EXPECT_EQ(Encode({0x01}), Bytes({static_cast<uint8_t>(kNoltAlphabet[1]),
                                   static_cast<uint8_t>(kNoltAlphabet[0])}));
  // Five characters leave a remainder of 1; decoding stops at "%".
  Bytes back;
  // The first 5 of the 6 characters that encode 4 bytes cannot be decoded.
  EXPECT_FALSE(nolt::Decode6(Encode({1, 2, 3, 4}).data(), 5, &back));
  // The characters after '%' must be ignored.
  const Bytes stop = Cat(Encode({9, 8, 7}), Text("%AAAA"));
  ASSERT_TRUE(nolt::Decode6(stop.data(), static_cast<uint32_t>(stop.size()), &back));
  EXPECT_EQ(back, Bytes({9, 8, 7}));
}

TEST_F(NoltCodec, MinimalBlocksAndHeadersThatAreNoBlock) {
  // 2 + 64 = 66 body bytes, which give the 98-byte block worked out at CurrentBlock.
  Bytes body = {0x01, 0x04};
  body = Cat(body, RandomBytes(64, 6));
  const Bytes block = CurrentBlock(body);
  ASSERT_EQ(block.size(), 98u);
  uint32_t start = 99;
  EXPECT_EQ(Find(block, &start), NOLT_OK);
  EXPECT_EQ(start, 0u);
  // Without its first byte the CR LF marker is broken, so no block is found.
  EXPECT_EQ(Find(Bytes(block.begin() + 1, block.end())), NOLT_E_SIGNATURE_NOT_FOUND);
  // A header with format 0x01 is not accepted as a block.
  EXPECT_EQ(Find(CurrentBlock(body, 0x01)), NOLT_E_SIGNATURE_NOT_FOUND);
  // A header announcing more than there is is passed over.
  Bytes longer = block;
  // Overwrites the header so that it announces a 255-byte body.
  const Bytes header = Encode({0x02, 0xFF, 0x00});
  std::copy(header.begin(), header.end(), longer.begin() + 4);
  EXPECT_EQ(Find(longer), NOLT_E_SIGNATURE_NOT_FOUND);
  uint32_t need = 0;
  EXPECT_EQ(nolt::kCurrentCodec.checkBlock(longer.data(), 98, &need), NOLT_E_NEED_MORE_DATA);
  // 10 is the 4 marker bytes, the 4 characters of the 3-byte header and the closing "%%".
  EXPECT_EQ(need, nolt::EncodedLength(255) + 10);
  // ... but a valid block after it is found.
  EXPECT_EQ(Find(Cat(longer, block), &start), NOLT_OK);
  EXPECT_EQ(start, 98u);
  // Legacy: 94 bytes, no body decoding in the check.
  NOLT_Context* legacy = NOLT_CreateContext(0);
  // Legacy marker, then 88 characters and "%%", 94 bytes in all.
  Bytes lb = {0x0D, 0x0A, 0x3B, 0x3A};
  lb = Cat(Cat(lb, Bytes(88, 'A')), Text("%%"));
  uint32_t n = 0;
  EXPECT_EQ(NOLT_FindSignatureBlock(legacy, lb.data(), 94, &start, &n), NOLT_OK);
  // One byte short of the full 94, so the block is incomplete and is not found.
  EXPECT_EQ(NOLT_FindSignatureBlock(legacy, lb.data(), 93, &start, &n), NOLT_E_SIGNATURE_NOT_FOUND);
  uint8_t* sig = nullptr;
  // 'A' is not the first alphabet character here, so the body is not 0x01 0x40.
  if (kNoltAlphabet[0] != 'A') {
    EXPECT_EQ(NOLT_ReadSignatureBlock(legacy, lb.data(), 94, &sig, &n), NOLT_E_SIGNATURE_NOT_FOUND);
  }
  // The legacy kind refuses to build multi-signature blocks.
  EXPECT_EQ(NOLT_MakeMultiSignatureBlock(legacy, list_, &sig, &n), NOLT_E_INVALID_PARAMETER);
  EXPECT_EQ(NOLT_ReleaseContext(legacy), NOLT_OK);
}

TEST_F(NoltCodec, MultiSignatureBlocksParseBack) {
  const Bytes a = RandomBytes(64, 7);
  // b is 129 bytes whose first byte is 100.
  Bytes b = {100};
  b = Cat(b, RandomBytes(128, 8));
  const Bytes c = RandomBytes(64, 9);
  for (const Bytes& s : {a, b, c}) {
    ASSERT_NE(NOLT_ParList_AddObjectData(list_, 0, s.data(), static_cast<uint32_t>(s.size())),
              nullptr);
  }
  uint8_t* block = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(NOLT_MakeMultiSignatureBlock(ctx_, list_, &block, &length), NOLT_OK);
  // 1 + 65 + 2 + 129 + 65 = 262 body bytes, encoded, plus the 10 bytes of markers and header.
  EXPECT_EQ(length, nolt::EncodedLength(1 + 65 + 2 + 129 + 65) + 10);
  NOLT_ParList* parsed = nullptr;
  ASSERT_EQ(NOLT_ParList_Create(&parsed), NOLT_OK);
  ASSERT_EQ(NOLT_ParseSignatureBlock(ctx_, block, length, parsed), NOLT_OK);
  std::vector<Bytes> got;
  // Parsed signatures come back as objects in the order they were added, each under property 0.
  for (NOLT_Object* o = NOLT_ParList_GetFirstObject(parsed); o != nullptr;
       o = NOLT_ParList_GetNextObject(parsed, o)) {
    Bytes v;
    ASSERT_TRUE(nolt::GetBlock(o, 0, &v));
    got.push_back(v);
  }
  EXPECT_EQ(got, std::vector<Bytes>({a, b, c}));
  uint8_t* first = nullptr;
  uint32_t n = 0;
  // Reading a multi-signature block yields only its first signature.
  ASSERT_EQ(NOLT_ReadSignatureBlock(ctx_, block, length, &first, &n), NOLT_OK);
  EXPECT_EQ(Bytes(first, first + n), a);
  std::free(first);
  std::free(block);
  EXPECT_EQ(NOLT_ParList_Free(parsed), NOLT_OK);

  // A count the body cannot hold, an unknown first algorithm.
  Bytes body = {0x01, 0x04};
  body = Cat(body, RandomBytes(64, 10));
  // The two extra bytes announce a count that the remaining body cannot hold.
  const Bytes big = Cat(body, Bytes({0xFF, 0x00}));
  ASSERT_EQ(NOLT_ParList_Create(&parsed), NOLT_OK);
  const Bytes over = CurrentBlock(big);
  EXPECT_EQ(NOLT_ParseSignatureBlock(ctx_, over.data(), static_cast<uint32_t>(over.size()), parsed),
            NOLT_E_DATA_PROCESSING);
  // Replaces the second body byte, which the test treats as the first signature's algorithm.
  body[1] = 9;
  const Bytes unknown = CurrentBlock(body);
  // Both parsing the whole block and reading its first signature report the unknown algorithm as
  // not valid.
  EXPECT_EQ(NOLT_ParseSignatureBlock(ctx_, unknown.data(), 98, parsed), NOLT_E_SIGNATURE_NOT_VALID);
  EXPECT_EQ(NOLT_ReadSignatureBlock(ctx_, unknown.data(), 98, &first, &n),
            NOLT_E_SIGNATURE_NOT_VALID);
  EXPECT_EQ(NOLT_ParList_Free(parsed), NOLT_OK);
}

}  // namespace
