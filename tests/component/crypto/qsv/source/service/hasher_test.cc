// The hasher factory's digests against rhash.
#include <gtest/gtest.h>

#include "crypto/qsv/service/qsv_service.h"
#include "fakes/framework_services.h"
#include "fakes/temp_dir.h"
#include "qsv_test_support.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace hasher_test {
namespace {

using namespace qsvtest;
using crypto::qsv::ByteSpan;
using crypto::qsv::service::IQsvHasher;
using crypto::qsv::service::IQsvHasherFactory;

// Turns each byte into two lowercase hex digits, high nibble first, so 0xA5 becomes "a5"; the
// result is compared as a string with rhash's printed digest, so the letter case must match
// rhash's output.
std::string Hex(const Bytes& b) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// Reads the text two characters at a time, so a trailing odd character is dropped; std::stoi
// throws if a pair is not hex.
Bytes FromHex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// A failed rhash run is recorded through EXPECT_EQ but does not stop the test; its output is
// returned either way.
std::string Rhash(const std::string& algorithm, const std::string& path) {
  auto r = fakes::RunShell("rhash --printf='%{" + algorithm + "}' " + path, false);
  EXPECT_EQ(r.status, 0);
  return r.output;
}

class HasherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(crypto::qsv::service::CreateHasherFactory(locator_.get(), IQsvHasherFactory::kIid,
                                                        factory_.Ref()),
              oxa::kOk);
  }
  // Feeds data through a fresh hasher in several pieces, then finishes with Final or, when extra
  // is given, with FinalRehash, into a buffer of the size the hasher reports.
  Bytes Digest(uint32_t algorithm, const Bytes& data, const Bytes* extra = nullptr) {
    oxa::intrusive_ptr<IQsvHasher> h;
    EXPECT_EQ(factory_->CreateHasher(algorithm, h.Ref()), oxa::kOk);
    // In uneven pieces, one of them empty.
    size_t at = 0;
    // The last piece is data.size(), which always covers whatever is left. For 5000 bytes the
    // pieces are 1, 0, 63, 1000 and 3936. For 63 bytes they are 1, 0, 62, 0 and 0. For 0 bytes all
    // five updates are empty.
    for (size_t piece : {size_t{1}, size_t{0}, size_t{63}, size_t{1000}, data.size()}) {
      // Caps each piece at what remains, so at never passes data.size().
      const size_t n = std::min(piece, data.size() - at);
      EXPECT_EQ(h->Update(ByteSpan{data.data() + at, data.data() + at + n}), oxa::kOk);
      at += n;
    }
    Bytes out(h->GetDigestSize());
    if (extra == nullptr)
      EXPECT_EQ(h->Final(out.data(), out.data() + out.size()), oxa::kOk);
    else
      EXPECT_EQ(h->FinalRehash(ByteSpan{extra->data(), extra->data() + extra->size()}, out.data(),
                               out.data() + out.size()),
                oxa::kOk);
    return out;
  }

  fakes::FrameworkLocator locator_;
  fakes::TempDir dir_;
  oxa::intrusive_ptr<IQsvHasherFactory> factory_;
};

TEST_F(HasherTest, DigestsEqualRhash) {
  // The sizes are empty, one byte short of a 64-byte block, exactly one block, and many blocks.
  for (size_t size : {size_t{0}, size_t{63}, size_t{64}, size_t{5000}}) {
    Bytes data(size);
    // The byte value is i * 31 + 7 truncated to eight bits, so i = 9 gives 286, which is stored as
    // 30.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    const std::string path = dir_ / ("data" + std::to_string(size));
    WriteBytes(path, data);
    EXPECT_EQ(Hex(Digest(1, data)), Rhash("gost12-256", path)) << size;
    EXPECT_EQ(Hex(Digest(2, data)), Rhash("gost12-512", path)) << size;
  }
}

// FinalRehash = H(H(data) || extra), computed outside on the concatenation.
TEST_F(HasherTest, RehashEqualsDigestOfDigestAndExtra) {
  const Bytes data(777, 0xA5), extra = {'e', 'x', 't', 'r', 'a'};
  const std::string path = dir_ / "data";
  WriteBytes(path, data);
  for (const auto& [algorithm, name] :
       {std::pair<uint32_t, std::string>{1, "gost12-256"}, {2, "gost12-512"}}) {
    // The reference is built outside the hasher: rhash's digest of data is turned back into bytes,
    // extra is appended, and rhash hashes that file.
    Bytes joined = FromHex(Rhash(name, path));
    joined.insert(joined.end(), extra.begin(), extra.end());
    const std::string joinedPath = dir_ / ("joined" + name);
    WriteBytes(joinedPath, joined);
    EXPECT_EQ(Hex(Digest(algorithm, data, &extra)), Rhash(name, joinedPath)) << name;
  }
}

TEST_F(HasherTest, Errors) {
  IQsvHasher* untouched = nullptr;
  // An unknown algorithm number is refused, and the out pointer is left unwritten.
  EXPECT_EQ(static_cast<uint32_t>(factory_->CreateHasher(3, &untouched)), 0x80000046u);
  EXPECT_EQ(untouched, nullptr);

  oxa::intrusive_ptr<IQsvHasher> h;
  ASSERT_EQ(factory_->CreateHasher(2, h.Ref()), oxa::kOk);
  EXPECT_EQ(h->GetAlgorithm(), 2u);
  EXPECT_EQ(h->GetDigestSize(), 64u);
  Bytes small(32), big(64);
  // A 32-byte buffer is smaller than the 64-byte digest and is refused; the hasher stays usable
  // for the Final call that follows.
  EXPECT_EQ(static_cast<uint32_t>(h->Final(small.data(), small.data() + small.size())),
            0x80000046u);
  ASSERT_EQ(h->Final(big.data(), big.data() + big.size()), oxa::kOk);
  // Finished: no more data or digests until reset.
  const uint8_t byte = 1;
  EXPECT_EQ(static_cast<uint32_t>(h->Update(ByteSpan{&byte, &byte + 1})), 0x8000006Au);
  EXPECT_EQ(static_cast<uint32_t>(h->Final(big.data(), big.data() + big.size())), 0x8000006Au);
  // Reset(0) reopens the finished hasher, so a following Final succeeds.
  ASSERT_EQ(h->Reset(0), oxa::kOk);
  EXPECT_EQ(h->Final(big.data(), big.data() + big.size()), oxa::kOk);
}

}  // namespace
}  // namespace hasher_test
