// The signature-6 checker and the file signature checks over the generated
// tree's registries (master signed with the publisher's development key,
// intermediate, typed hash list) and files signed by keys in and out of them.
#include "varno/run/signature_checker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "run_test_support.h"
#include "test_paths.h"
#include "varno/base/md5.h"
#include "varno/run/file_context.h"

namespace {

using VARNO::NoCaseString;
using Bytes = std::vector<uint8_t>;

// Fixtures live under the generated tree's signatures folder. A missing fixture loads as an empty
// vector.
Bytes LoadSignatureFile(const std::string& name) {
  return run_test::ReadFileBytes(std::string(UPDATER_RUN_TREE) + "/signatures/" + name);
}

// The tag under which the typed hash list is added. Listed files are checked with this tag, or
// carry it as their indexId, so the check looks in that list.
constexpr uint32_t kTag = 0x1234;

class SignatureCheckerTest : public ::testing::Test {
 protected:
  // The mode is passed through unchanged. The mode test shows that mode 1 refuses registries
  // carrying the publisher's key and mode 0 takes them.
  std::unique_ptr<VARNO::ISignatureChecker> Make(uint32_t mode = 0) {
    return VARNO::CreateSignature6Checker(mode, VARNO::SignatureType::gost2012,
                                          VARNO::NullYieldCpuContext(), log_);
  }
  // The master and intermediate registries are added with tag 0. A nonzero return means the image
  // was taken. A failed ASSERT here ends only this helper, not the calling test.
  static void AddChain(VARNO::ISignatureChecker& checker, bool typed = true) {
    for (const char* name : {"master.reg", "intermediate.reg"}) {
      const Bytes image = LoadSignatureFile(name);
      ASSERT_FALSE(image.empty()) << name;
      ASSERT_NE(checker.addRegistryImage(image.data(), image.size(), 0), 0u) << name;
    }
    if (typed) {
      const Bytes image = LoadSignatureFile("typed.reg");
      ASSERT_NE(checker.addRegistryImage(image.data(), image.size(), kTag), 0u);
    }
  }
  // The check is made on the whole fixture under the given name and tag, with -1 as the further
  // argument. The optional outputs are written only when pointers are given.
  static bool Check(VARNO::ISignatureChecker& checker, const std::string& file, const char* name,
                    uint32_t tag, bool* inside = nullptr, NoCaseString* why = nullptr) {
    const Bytes data = LoadSignatureFile(file);
    bool flag = false;
    NoCaseString text;
    const bool ok = checker.checkData(data.data(), data.size(), name, tag, -1, flag, text);
    if (inside != nullptr) *inside = flag;
    if (why != nullptr) *why = text;
    return ok;
  }
  VARNO::Log log_;
};

TEST_F(SignatureCheckerTest, AcceptsExactlyWhatThePublisherSigned) {
  auto checker = Make();
  AddChain(*checker);
  bool inside = false;
  EXPECT_TRUE(Check(*checker, "good.bin", "payload.bin", 0, &inside));
  EXPECT_TRUE(inside);  // by a key of the set
  // The same file is accepted only under the typed registry's tag and only with the name it was
  // listed with.
  EXPECT_TRUE(Check(*checker, "listed.bin", "same.dat", kTag, &inside));
  EXPECT_FALSE(inside);  // by the typed registry's hash list
  // The name is part of what is signed.
  EXPECT_FALSE(Check(*checker, "good.bin", "other.bin", 0));
  EXPECT_FALSE(Check(*checker, "listed.bin", "other.dat", kTag));
  struct Case {
    const char* file;
    const char* why;
  };
  // Every refused fixture must fail and must give a reason containing the common prefix, whatever
  // the cause.
  const Case refused[] = {
      {"flipped_file.bin", "a flipped byte in the file"},
      {"flipped_block.bin", "a flipped byte in the signature block"},
      {"foreign.bin", "a key outside the registry set"},
      {"trailing.bin", "bytes after the block"},
      {"unsigned.bin", "no block and not listed"},
  };
  for (const auto& c : refused) {
    NoCaseString why;
    EXPECT_FALSE(Check(*checker, c.file, "payload.bin", 0, nullptr, &why)) << c.why;
    EXPECT_NE(why.find("Signature 6 check failed"), NoCaseString::npos) << c.why << ": " << why;
  }
}

TEST_F(SignatureCheckerTest, UndecidedMeansNotValid) {
  auto empty = Make();
  NoCaseString why;
  EXPECT_FALSE(Check(*empty, "good.bin", "payload.bin", 0, nullptr, &why));
  EXPECT_NE(why.find("no registries"), NoCaseString::npos);
  bool inside = true;
  EXPECT_FALSE(empty->checkStream(nullptr, "x", 0, -1, inside, why));
  EXPECT_NE(why.find("io == NULL"), NoCaseString::npos);
  // An arbitrary 32-byte hash. With no registries nothing can vouch for it.
  const Bytes hash(32, 1);
  EXPECT_FALSE(empty->checkHash(hash.data(), hash.size(), 0, -1, why));

  // A damaged hash list is refused; what the others prove still stands.
  auto damaged = Make();
  AddChain(*damaged, false);
  Bytes broken = LoadSignatureFile("typed.reg");
  // Flipping one bit in the middle byte still lets addRegistryImage take the image. The damage
  // shows only when a listed file is checked.
  broken[broken.size() / 2] ^= 0x40;
  ASSERT_NE(damaged->addRegistryImage(broken.data(), broken.size(), kTag), 0u);
  EXPECT_FALSE(Check(*damaged, "listed.bin", "same.dat", kTag));
  EXPECT_TRUE(Check(*damaged, "good.bin", "payload.bin", 0));
  // Registries without the chain to the publisher cannot be prepared.
  auto unchained = Make();
  const Bytes typed = LoadSignatureFile("typed.reg");
  // The typed registry alone is taken when added, but without master and intermediate the check
  // fails when preparing the set.
  ASSERT_NE(unchained->addRegistryImage(typed.data(), typed.size(), kTag), 0u);
  EXPECT_FALSE(Check(*unchained, "listed.bin", "same.dat", kTag, nullptr, &why));
  EXPECT_NE(why.find("registries not prepared"), NoCaseString::npos) << why;
}

TEST_F(SignatureCheckerTest, AddedRegistriesArePreparedAgainAndCopiesKeepThem) {
  auto checker = Make();
  AddChain(*checker, false);
  // Checks made before the typed registry arrives fail. Adding it afterwards makes the checker
  // prepare its set again.
  EXPECT_FALSE(Check(*checker, "listed.bin", "same.dat", kTag));
  const Bytes typed = LoadSignatureFile("typed.reg");
  ASSERT_NE(checker->addRegistryImage(typed.data(), typed.size(), kTag), 0u);
  EXPECT_TRUE(Check(*checker, "listed.bin", "same.dat", kTag));
  auto copy = checker->clone();
  // The original is destroyed first, so the copy must hold its own registries.
  checker.reset();
  EXPECT_TRUE(Check(*copy, "listed.bin", "same.dat", kTag));
  EXPECT_TRUE(Check(*copy, "good.bin", "payload.bin", 0));
  // The hash of a listed file checks as listed; another does not.
  const Bytes listed = LoadSignatureFile("listed.bin");
  Bytes hash;
  // This name has a folder and upper case, unlike the "same.dat" used above, yet the 32-byte hash
  // it yields still checks as listed.
  ASSERT_TRUE(copy->calculateHash(listed.data(), listed.size(), "bases/SAME.DAT", hash));
  EXPECT_EQ(hash.size(), 32u);
  NoCaseString why;
  EXPECT_TRUE(copy->checkHash(hash.data(), hash.size(), kTag, -1, why)) << why;
  // Changing one bit of the first byte is enough for the hash to be refused.
  hash[0] ^= 1;
  EXPECT_FALSE(copy->checkHash(hash.data(), hash.size(), kTag, -1, why));
  EXPECT_NE(why.find("Hash check failed"), NoCaseString::npos);
}

TEST_F(SignatureCheckerTest, ModeOneRefusesRegistriesCarryingThePublishersKey) {
  auto checker = Make(1);
  const Bytes publisher = LoadSignatureFile("publisher_key.reg");
  // A return of 0 means the image was refused.
  EXPECT_EQ(checker->addRegistryImage(publisher.data(), publisher.size(), 0), 0u);
  const Bytes typed = LoadSignatureFile("typed.reg");  // no keys: accepted
  EXPECT_NE(checker->addRegistryImage(typed.data(), typed.size(), kTag), 0u);
  const Bytes master = LoadSignatureFile("master.reg");
  EXPECT_NE(checker->addRegistryImage(master.data(), master.size(), 0), 0u);
  // Mode 0 takes it.
  EXPECT_NE(Make(0)->addRegistryImage(publisher.data(), publisher.size(), 0), 0u);
}

// FindSignatureBlock returns the offset of the CR LF that starts a marker, or 0 when there is
// none. Type 1 takes only ":!" after CR LF. Type 0 also takes ";:", so "abc\r\n;:xyz" gives 0 for
// type 1 and 3 for type 0. A lone CR is skipped, as "a\rb\r\n:!" gives 3. A marker at offset 0
// reads the same as no marker.
TEST(FindSignatureBlockTest, MarkersOfBothTypes) {
  struct Case {
    std::string data;
    int type;
    size_t expected;
  };
  const Case cases[] = {
      {"abc\r\n:!xyz", 1, 3}, {"\r\n:!xyz", 1, 0},  // at the start: as if none
      {"abc\r\n:", 1, 0},                           // a partial marker at the end
      {"abc\r\n;:xyz", 1, 0}, {"abc\r\n;:xyz", 0, 3}, {"a\rb\r\n:!", 1, 3}, {"", 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VARNO::FindSignatureBlock(reinterpret_cast<const uint8_t*>(c.data.data()),
                                        c.data.size(), c.type),
              c.expected)
        << c.data;
  }
}

TEST_F(SignatureCheckerTest, FileChecksByPolicy) {
  auto checker = Make();
  AddChain(*checker);
  run_test::Callbacks cb;
  const Bytes good = LoadSignatureFile("good.bin");
  VARNO::FileInfo index("payload.bin", "bases/", VARNO::index, false);
  NoCaseString why;
  // An index signed inside passes unless inside signatures are not allowed.
  EXPECT_TRUE(VARNO::CheckFileData(good, index, *checker, why, VARNO::kInsideForIndexes, cb, false,
                                   nullptr));
  why.clear();
  EXPECT_FALSE(VARNO::CheckFileData(good, index, *checker, why, VARNO::kInsideNotAllowed, cb, false,
                                    nullptr));
  EXPECT_NE(why.find("inside signature is not allowed for current operation"), NoCaseString::npos);
  // Any other file signed inside is an error.
  VARNO::FileInfo file("payload.bin", "bases/", VARNO::base, false);
  why.clear();
  EXPECT_FALSE(VARNO::CheckFileData(good, file, *checker, why, VARNO::kInsideForIndexes, cb, false,
                                    nullptr));
  EXPECT_NE(why.find("inside signature for non-index files is error"), NoCaseString::npos);
  // A listed file passes by its hash and, when asked, keeps MD5 and hash.
  const Bytes listed = LoadSignatureFile("listed.bin");
  VARNO::FileInfo same("same.dat", "bases/", VARNO::base, false);
  same.indexId = kTag;
  // The true argument asks for the content MD5 and the 32-byte hash to be kept in the file's
  // transaction.
  EXPECT_TRUE(VARNO::CheckFileData(listed, same, *checker, why, VARNO::kInsideForIndexes, cb, true,
                                   nullptr));
  uint8_t md5[16];
  VARNO::CalculateMd5(listed.data(), listed.size(), md5);
  EXPECT_EQ(same.transaction.contentMd5, Bytes(md5, md5 + 16));
  EXPECT_EQ(same.transaction.extraBytes.size(), 32u);
  // A detached hash one byte short fails.
  VARNO::FileInfo detached("same.dat", "bases/", VARNO::base, false);
  // The hash kept above serves as a detached signature for the same bytes.
  detached.signature = same.transaction.extraBytes;
  why.clear();
  EXPECT_TRUE(VARNO::CheckEmbeddedHash("same.dat", detached.signature, listed.data(), listed.size(),
                                       *checker, why));
  // The signature is now 31 bytes, one short of the 32-byte hash.
  detached.signature.pop_back();
  why.clear();
  EXPECT_FALSE(VARNO::CheckEmbeddedHash("same.dat", detached.signature, listed.data(),
                                        listed.size(), *checker, why));
  // The message is matched exactly as the code words it.
  EXPECT_NE(why.find(" embeded Nolt hash check failed"), NoCaseString::npos);
}

// Says yes or no to every check and records the registries it is given.
class ScriptedChecker : public VARNO::ISignatureChecker {
 public:
  // A checker whose every answer is fixed at construction. Data and stream checks always report a
  // signature inside the file. Clones keep the answer but start with no recorded tags.
  explicit ScriptedChecker(bool valid) : valid_(valid) {}
  std::unique_ptr<VARNO::ISignatureChecker> clone() const override {
    return std::make_unique<ScriptedChecker>(valid_);
  }
  // The count is returned after each add, so every image is taken. `tags` keeps the order in which
  // they came.
  uint32_t addRegistryImage(const uint8_t*, size_t, uint32_t tag) override {
    tags.push_back(tag);
    return static_cast<uint32_t>(tags.size());
  }
  bool checkStream(oxa::IIO*, const NoCaseString&, uint32_t, int32_t, bool& inside,
                   NoCaseString&) override {
    inside = true;
    return valid_;
  }
  bool checkData(const uint8_t*, size_t, const NoCaseString&, uint32_t, int32_t, bool& inside,
                 NoCaseString&) override {
    inside = true;
    return valid_;
  }
  bool checkHash(const uint8_t*, size_t, uint32_t, int32_t, NoCaseString&) override {
    return valid_;
  }
  bool calculateHash(const uint8_t*, size_t, const NoCaseString&, Bytes& hash) override {
    hash.assign(32, 0);
    return true;
  }
  // A return of 0 here means no signature block.
  size_t findSignatureBlock(const uint8_t*, size_t) const override { return 0; }
  std::vector<uint32_t> tags;

 private:
  const bool valid_;
};

// An index whose inlined files are checked first: before its own signature
// holds only its keys are read, never its other entries.
TEST_F(SignatureCheckerTest, InlinedFilesOfAnIndexAreReadOnlyOnceItIsProven) {
  // An index inlining one key and one registry, each with a short base64 body.
  const std::string text =
      "<UpdateFiles><Registry Filename=\"k\" UpdateType=\"XjKEY\" Body=\"S0VZ\"/>"
      "<Registry Filename=\"r\" UpdateType=\"REGISTRY\" Body=\"UkVH\"/></UpdateFiles>";
  const Bytes bytes(text.begin(), text.end());
  run_test::Callbacks cb;
  for (const bool valid : {false, true}) {
    SCOPED_TRACE(valid ? "signed" : "not signed");
    ScriptedChecker checker(valid);
    VARNO::FileInfo index("index.xml", "bases/", VARNO::index, false);
    NoCaseString why;
    // Starting at true shows that the call itself clears the flag.
    bool damaged = true;
    EXPECT_EQ(VARNO::CheckFileData(bytes, index, checker, why, VARNO::kInsideForIndexesInlinedFirst,
                                   cb, false, &damaged),
              valid);
    EXPECT_FALSE(damaged);
    ASSERT_FALSE(checker.tags.empty());
    // The key entry is added first, with tag 0.
    EXPECT_EQ(checker.tags.front(), 0u) << "the key";
    // The registry entry (tagged with the listing's id) only from a proven index.
    EXPECT_EQ(std::count_if(checker.tags.begin(), checker.tags.end(),
                            [](uint32_t tag) { return tag != 0; }),
              valid ? 1 : 0);
  }
}

TEST_F(SignatureCheckerTest, StoredFilesThroughTheirContext) {
  auto checker = Make();
  AddChain(*checker);
  VARNO::Log log;
  // The context reads the listed fixture from disk, so the stored-file checks work on its bytes.
  auto context = VARNO::CreateFileStrategy(
      NoCaseString((std::string(UPDATER_RUN_TREE) + "/signatures/listed.bin").c_str()), 1, log);
  VARNO::FileInfo same("same.dat", "bases/", VARNO::base, false);
  same.indexId = kTag;
  NoCaseString why;
  EXPECT_TRUE(VARNO::CheckStoredFileSignature(*context, same, *checker, why)) << why;
  VARNO::FileInfo wrong("other.dat", "bases/", VARNO::base, false);
  // The name "other.dat" and the missing tag do not match what was listed, so the check fails.
  EXPECT_FALSE(VARNO::CheckStoredFileSignature(*context, wrong, *checker, why));
  // An inlined record was checked with its index.
  wrong.inlineContent = {1};
  // A record with inlined content is taken without reading the stored file again.
  EXPECT_TRUE(VARNO::CheckStoredFileSignature(*context, wrong, *checker, why));
  // A file that cannot be read fails, with a reason naming the read.
  auto missing = VARNO::CreateFileStrategy("/nonexistent/file", 1, log);
  why.clear();
  EXPECT_FALSE(VARNO::CheckStoredFileSignature(*missing, same, *checker, why));
  EXPECT_NE(why.find("unable to read file"), NoCaseString::npos);
}

}  // namespace
