/*
 * Checks revocation database images written by the fixture generator and by hand. The tests cover
 * certificate and signature lookups, enumeration order, the header's identifier and issue number,
 * and refusal of broken images with distinct codes. Bounds faults give QSV_E_BAD_ARGUMENT, content
 * faults give QSV_E_MALFORMED, and a header that cannot be read gives QSV_E_READ_PAST_END.
 * Unsorted data is refused at load. The container format holds several images and keeps each one
 * byte for byte. The edits rely on little-endian fields: the total size at 8, the identifier
 * length at 12 with its bytes from 16, and the section-table offset at 88.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "crypto/qsv_core/revocation.h"
#include "crypto/qsv_core/structures.h"
#include "fixtures.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace revocation_db_test {
namespace {

using namespace qsvtest;

// Frees a database through the library when a DbPtr goes away.
struct DbDeleter {
  void operator()(QSV_RevocationDb* db) const { QSV_RevocationDb_Free(db); }
};
using DbPtr = std::unique_ptr<QSV_RevocationDb, DbDeleter>;
// The same for containers, which are loaded and freed through their own calls.
struct ContainerDeleter {
  void operator()(QSV_RevocationContainer* c) const { QSV_RevocationContainer_Free(c); }
};
using ContainerPtr = std::unique_ptr<QSV_RevocationContainer, ContainerDeleter>;

// A revocation time above 32 bits, so that any truncation to 32 bits would show in the lookup.
constexpr uint64_t kTicks = 133000000000000000ull;

class RevocationDbTest : public ::testing::Test {
 protected:
  // Runs the generator's rdb/container command and reads what it wrote.
  Bytes Generate(const std::string& command, const std::string& arguments) {
    // serial_ gives each generated image and each saved file its own name, so a later call never
    // overwrites an earlier output.
    std::string out = dir_ / ("image" + std::to_string(serial_++));
    MustRun("/usr/bin/python3 " + FixtureTool() + " " + command + " " + out + " " + arguments);
    return ReadFile(out);
  }
  std::string Save(const Bytes& bytes) {
    std::string path = dir_ / ("saved" + std::to_string(serial_++));
    WriteFile(path, bytes);
    return path;
  }
  // Returns the load code. The database is handed to *out when the caller asks for it, and freed
  // right away otherwise.
  [[nodiscard]] int32_t Load(const Bytes& image, DbPtr* out = nullptr) {
    QSV_RevocationDb* db = nullptr;
    int32_t code = QSV_RevocationDb_Load(image.data(), image.size(), &db);
    if (out != nullptr)
      out->reset(db);
    else
      QSV_RevocationDb_Free(db);
    return code;
  }
  // A database of root256 with certificates in three serial lengths and
  // signatures in two groups, listed out of order on the command line.
  Bytes Sample(const std::string& extra = "") {
    // Serials of 1, 2 and 20 bytes, with 0203 given before 0102. Algorithm 1 signatures with
    // 32-byte digests, "b" given before "a", and one algorithm 2 signature with a 64-byte digest.
    // The extra arguments go at the end.
    return Generate("rdb", "--certdir " + CertificateSet::Get().Path("", "") +
                               " --root root256 --issue 77 --cert 0203:" + std::to_string(kTicks) +
                               " --cert 0102:5 --cert 7f:9 --cert " + std::string(40, 'c') +
                               ":11 --sig 1:" + std::string(64, 'b') +
                               ":0a0b --sig 1:" + std::string(64, 'a') +
                               ":0a0c --sig 2:" + std::string(128, 'e') + ":01 " + extra);
  }
  // Writes a little-endian 32-bit value: Put32 of 0x00010000 at 4 writes 00 00 01 00.
  static void Put32(Bytes* image, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) (*image)[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  static uint32_t Get32(const Bytes& image, size_t offset) {
    // Builds the value from the highest byte at offset + 3 down to offset, undoing Put32.
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | image[offset + i];
    return v;
  }

  fakes::TempDir dir_;
  int serial_ = 0;
};

Bytes HexBytes(const std::string& hex) {
  Bytes out;
  // Converts pairs of hex digits, so "0a0b" gives {0x0a, 0x0b}. An odd trailing digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), 0, 16));
  return out;
}

TEST_F(RevocationDbTest, LooksUpAndEnumeratesWhatTheGeneratorListed) {
  DbPtr db;
  ASSERT_EQ(Load(Sample(), &db), 0);
  uint64_t time = 0;
  Bytes serial = HexBytes("0203");
  EXPECT_EQ(QSV_RevocationDb_FindCertificate(db.get(), SpanOf(serial), &time), 0);
  EXPECT_EQ(time, kTicks);
  Bytes longSerial = HexBytes(std::string(40, 'c'));
  EXPECT_EQ(QSV_RevocationDb_FindCertificate(db.get(), SpanOf(longSerial), &time), 0);
  EXPECT_EQ(time, 11u);
  for (const char* absent :
       {"0204", "0101", "7e", "ccccccccccccccccccccccccccccccccccccccff", "010203"}) {
    Bytes s = HexBytes(absent);
    EXPECT_EQ(QSV_RevocationDb_FindCertificate(db.get(), SpanOf(s), &time), QSV_E_NOT_LISTED)
        << absent;
  }

  Bytes digestA = HexBytes(std::string(64, 'a')), digestB = HexBytes(std::string(64, 'b'));
  Bytes digestE = HexBytes(std::string(128, 'e'));
  Bytes s0a0b = HexBytes("0a0b"), s0a0c = HexBytes("0a0c"), s01 = HexBytes("01");
  EXPECT_EQ(QSV_RevocationDb_FindSignature(db.get(), 1, SpanOf(digestB), SpanOf(s0a0b)), 0);
  EXPECT_EQ(QSV_RevocationDb_FindSignature(db.get(), 1, SpanOf(digestA), SpanOf(s0a0c)), 0);
  EXPECT_EQ(QSV_RevocationDb_FindSignature(db.get(), 2, SpanOf(digestE), SpanOf(s01)), 0);
  // Same digest, other serial; other algorithm; serial of another entry.
  EXPECT_EQ(QSV_RevocationDb_FindSignature(db.get(), 1, SpanOf(digestB), SpanOf(s0a0c)),
            QSV_E_NOT_LISTED);
  EXPECT_EQ(QSV_RevocationDb_FindSignature(db.get(), 2, SpanOf(digestB), SpanOf(s0a0b)),
            QSV_E_NOT_LISTED);
  EXPECT_EQ(QSV_RevocationDb_FindSignature(db.get(), 1, SpanOf(digestA), SpanOf(s0a0b)),
            QSV_E_NOT_LISTED);

  // Enumeration: groups by length, entries in byte order.
  uint32_t count = 0;
  ASSERT_EQ(QSV_RevocationDb_CountCertificates(db.get(), &count), 0);
  ASSERT_EQ(count, 4u);
  std::vector<std::string> listed;
  for (uint32_t i = 0; i < count; ++i) {
    QSV_Span s;
    ASSERT_EQ(QSV_RevocationDb_GetCertificate(db.get(), i, &s, &time), 0);
    listed.push_back(Hex(s) + ":" + std::to_string(time));
  }
  // Shorter serials come first, so 7f precedes the 2-byte group. Within a group the order is
  // bytewise, so 0102 comes before 0203 even though the command line gave them the other way
  // round.
  EXPECT_EQ(listed, (std::vector<std::string>{"7f:9", "0102:5", "0203:" + std::to_string(kTicks),
                                              std::string(40, 'c') + ":11"}));
  QSV_Span s, d;
  EXPECT_EQ(QSV_RevocationDb_GetCertificate(db.get(), 4, &s, &time), QSV_E_NOT_LISTED);
  ASSERT_EQ(QSV_RevocationDb_CountSignatures(db.get(), &count), 0);
  ASSERT_EQ(count, 3u);
  uint32_t algorithm = 0;
  // Index 1 is the "b" digest, so index 0 is the "a" digest: byte order again overrides the
  // command-line order.
  ASSERT_EQ(QSV_RevocationDb_GetSignature(db.get(), 1, &algorithm, &d, &s), 0);
  EXPECT_EQ(algorithm, 1u);
  EXPECT_EQ(Hex(d), std::string(64, 'b'));
  EXPECT_EQ(Hex(s), "0a0b");
  ASSERT_EQ(QSV_RevocationDb_GetSignature(db.get(), 2, &algorithm, &d, &s), 0);
  EXPECT_EQ(algorithm, 2u);
  // An index equal to the count is past the end and reports QSV_E_NOT_LISTED.
  EXPECT_EQ(QSV_RevocationDb_GetSignature(db.get(), 3, &algorithm, &d, &s), QSV_E_NOT_LISTED);

  // The identifier is the root certificate's serial number.
  Bytes rootDer = ReadFile(CertificateSet::Get().Path("root256", ".der"));
  QSV_Certificate* root = nullptr;
  ASSERT_EQ(QSV_Certificate_Parse(rootDer.data(), static_cast<uint32_t>(rootDer.size()), &root), 0);
  QSV_Span identifier;
  uint64_t issue = 0;
  ASSERT_EQ(QSV_RevocationDb_GetInfo(db.get(), &identifier, &issue), 0);
  EXPECT_TRUE(QSV_Span_Equal(identifier, root->serialNumber));
  EXPECT_EQ(issue, 77u);
  QSV_Certificate_Free(root);
}

TEST_F(RevocationDbTest, IdentifierFieldAndHeaderOnlyRead) {
  // 126 fives plus "01" is 128 hex digits, or 64 bytes, the largest identifier accepted. Appending
  // "02" makes 65 bytes, which both readers refuse.
  std::string id64 = std::string(126, '5') + "01";
  Bytes image = Generate("rdb", "--identifier " + id64 + " --cert 01:1");
  const uint8_t* id = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(QSV_RevocationDb_ReadIdentifier(image.data(), image.size(), &id, &length), 0);
  EXPECT_EQ(length, 64u);
  // The identifier is returned as a pointer into the image at offset 16, not as a copy.
  EXPECT_EQ(id, image.data() + 16);
  EXPECT_EQ(Load(image), 0);
  Bytes longer = Generate("rdb", "--identifier " + id64 + "02 --cert 01:1");
  EXPECT_EQ(QSV_RevocationDb_ReadIdentifier(longer.data(), longer.size(), &id, &length),
            QSV_E_BAD_ARGUMENT);
  EXPECT_EQ(Load(longer), QSV_E_BAD_ARGUMENT);
  // A database without revoked certificates answers "not listed".
  DbPtr db;
  // This image has a signature group but no certificate section.
  ASSERT_EQ(Load(Generate("rdb", "--identifier 01 --sig 1:00:01"), &db), 0);
  uint64_t time = 0;
  Bytes serial = HexBytes("01");
  EXPECT_EQ(QSV_RevocationDb_FindCertificate(db.get(), SpanOf(serial), &time), QSV_E_NOT_LISTED);
}

// Structural faults written into a good image, each with its code.
TEST_F(RevocationDbTest, RefusesBrokenImagesWithTheirCodes) {
  // Section type 9 is unknown; it must be skipped without failing the load.
  const Bytes good = Sample("--extra-section 9:00112233");
  ASSERT_EQ(Load(good), 0);  // the unknown section is ignored
  // x is the section-table offset. Each table entry spans 12 bytes, starting at x + 4 with type,
  // size and offset fields. x + 12 is therefore the first section's offset, and x + 24 the
  // second's.
  const uint32_t x = Get32(good, 88);
  const uint32_t total = Get32(good, 8);
  const uint32_t firstSection = Get32(good, x + 12);
  struct Case {
    const char* name;
    std::function<void(Bytes*)> edit;
    int32_t code;
  };
  // Each case edits one field of a copy of the good image. "Header past total" sets the total to
  // 90, which ends before the 4-byte table-offset field at 88 does.
  const Case cases[] = {
      {"magic", [](Bytes* b) { (*b)[0] ^= 1; }, QSV_E_MALFORMED},
      {"version", [](Bytes* b) { Put32(b, 4, 0x00020000); }, QSV_E_MALFORMED},
      {"total beyond image", [&](Bytes* b) { Put32(b, 8, static_cast<uint32_t>(b->size()) + 1); },
       QSV_E_BAD_ARGUMENT},
      {"identifier 65", [](Bytes* b) { Put32(b, 12, 65); }, QSV_E_BAD_ARGUMENT},
      {"table inside header", [](Bytes* b) { Put32(b, 88, 91); }, QSV_E_BAD_ARGUMENT},
      {"table past total", [&](Bytes* b) { Put32(b, 88, total - 3); }, QSV_E_BAD_ARGUMENT},
      {"section count", [&](Bytes* b) { Put32(b, x, 1000); }, QSV_E_BAD_ARGUMENT},
      {"section over table", [&](Bytes* b) { Put32(b, x + 12, x + 4); }, QSV_E_BAD_ARGUMENT},
      {"section past total", [&](Bytes* b) { Put32(b, x + 8, total); }, QSV_E_BAD_ARGUMENT},
      {"sections overlap", [&](Bytes* b) { Put32(b, x + 24, Get32(*b, x + 12) + 4); },
       QSV_E_BAD_ARGUMENT},
      {"section type field", [&](Bytes* b) { Put32(b, firstSection, 2); }, QSV_E_MALFORMED},
      {"group count", [&](Bytes* b) { Put32(b, firstSection + 4, 1000); }, QSV_E_MALFORMED},
      {"group entries past section", [&](Bytes* b) { Put32(b, firstSection + 12, 1000); },
       QSV_E_MALFORMED},
      {"group offset past section", [&](Bytes* b) { Put32(b, firstSection + 16, 0xFFFFFFF0u); },
       QSV_E_MALFORMED},
      {"huge key length", [&](Bytes* b) { Put32(b, firstSection + 8, 0xFFFFFFFFu); },
       QSV_E_MALFORMED},
      {"header past total", [](Bytes* b) { Put32(b, 8, 90); }, QSV_E_READ_PAST_END},
  };
  for (const Case& c : cases) {
    Bytes image = good;
    c.edit(&image);
    EXPECT_EQ(Load(image), c.code) << c.name;
  }
  // A null output pointer and a zero length are refused before the image is examined.
  EXPECT_EQ(QSV_RevocationDb_Load(nullptr, 10, nullptr), QSV_E_BAD_ARGUMENT);
  QSV_RevocationDb* db = nullptr;
  EXPECT_EQ(QSV_RevocationDb_Load(good.data(), 0, &db), QSV_E_BAD_ARGUMENT);
  // Every truncation fails cleanly (the trailer-free image ends at its total).
  for (size_t n = 1; n < good.size(); ++n) {
    // Each prefix from 1 byte up to one byte short must fail, because no shorter image can meet
    // its own total.
    Bytes cut(good.begin(), good.begin() + static_cast<long>(n));
    EXPECT_NE(Load(cut), 0) << n;
  }
}

// Look-ups stop at the first greater element, so an unsorted database is
// refused at load instead of hiding its later entries.
TEST_F(RevocationDbTest, UnsortedDatabasesDoNotLoad) {
  // The signing certificates and the root256 root are passed to every image built here.
  std::string certdir = " --certdir " + CertificateSet::Get().Path("", "") + " --root root256";
  // Four unsorted orders are tried: a larger serial of the same length first, a longer serial
  // group ahead of a shorter one, algorithm 2 ahead of algorithm 1, and a larger digest first
  // within one algorithm.
  EXPECT_EQ(Load(Generate("rdb", certdir + " --cert 02:1 --cert 01:1 --unsorted")),
            QSV_E_MALFORMED);
  EXPECT_EQ(Load(Generate("rdb", certdir + " --cert 0202:1 --cert 01:1 --unsorted")),
            QSV_E_MALFORMED);
  EXPECT_EQ(Load(Generate("rdb", certdir + " --sig 2:00:01 --sig 1:00:01 --unsorted")),
            QSV_E_MALFORMED);
  EXPECT_EQ(Load(Generate("rdb", certdir + " --sig 1:02:01 --sig 1:01:01 --unsorted")),
            QSV_E_MALFORMED);
  // --unsorted only keeps the given order: entries already in order still load.
  EXPECT_EQ(Load(Generate("rdb", certdir + " --cert 01:1 --cert 02:1 --unsorted")), 0);
}

// A signature group whose entries have no bytes fits any count: a non-zero
// count needs a non-zero width (else the sort check walks 2^32 entries).
TEST_F(RevocationDbTest, ZeroWidthSignatureGroupNeedsZeroCount) {
  for (const uint32_t count : {0xFFFFFFFFu, 2u, 0u}) {
    // A 136-byte image: the header ends at 92, the section table is at 92, and one 28-byte section
    // is at 108.
    Bytes image(136, 0);
    Put32(&image, 0, 0x5A564C52);  // "ZVLR"
    Put32(&image, 4, 0x00010000);
    Put32(&image, 8, 136);
    Put32(&image, 88, 92);  // section table: one section of 28 bytes at 108
    Put32(&image, 92, 1);
    Put32(&image, 96, 2);
    Put32(&image, 100, 28);
    Put32(&image, 104, 108);
    Put32(&image, 108, 2);  // one group: algorithm 1, A = B = 0, entries at 28
    Put32(&image, 112, 1);
    Put32(&image, 116, 1);
    Put32(&image, 128, count);
    Put32(&image, 132, 28);
    // Only a zero count loads; 2 and 0xFFFFFFFF are both refused, though entries of zero width
    // would fit in the section.
    EXPECT_EQ(Load(image), count == 0 ? QSV_OK : QSV_E_MALFORMED) << count;
  }
}

TEST_F(RevocationDbTest, ContainerKeepsEveryImage) {
  // Two different images: the full sample, and a small one with a 2-byte identifier.
  Bytes a = Sample(), b = Generate("rdb", "--identifier 0102 --cert 01:1");
  Bytes image = Generate("container", Save(a) + " " + Save(b));
  QSV_RevocationContainer* raw = nullptr;
  ASSERT_EQ(QSV_RevocationContainer_Load(image.data(), image.size(), &raw), 0);
  ContainerPtr container(raw);
  uint32_t count = 0, version = 0, length = 0;
  ASSERT_EQ(QSV_RevocationContainer_GetCount(container.get(), &count), 0);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(QSV_RevocationContainer_GetVersion(container.get(), &version), 0);
  EXPECT_EQ(version, kQsvRevocationImageVersion);
  const uint8_t* item = nullptr;
  ASSERT_EQ(QSV_RevocationContainer_GetItem(container.get(), 1, &item, &length), 0);
  // Items keep the order of the command line and come back byte for byte.
  EXPECT_EQ(Bytes(item, item + length), b);
  ASSERT_EQ(QSV_RevocationContainer_GetItem(container.get(), 0, &item, &length), 0);
  EXPECT_EQ(Bytes(item, item + length), a);
  // An index equal to the count of 2 gives -6.
  EXPECT_EQ(QSV_RevocationContainer_GetItem(container.get(), 2, &item, &length), -6);
  // Objects are told apart by their tag.
  uint64_t time = 0;
  // A container passed where a database is expected is recognised by its tag and refused.
  EXPECT_EQ(QSV_RevocationDb_FindCertificate(
                reinterpret_cast<const QSV_RevocationDb*>(container.get()), SpanOf(a), &time),
            QSV_E_BAD_ARGUMENT);

  // The container cases edit the header: magic byte 3, the version (set to 1), the total at 8, the
  // table offset at 12 (set to 15), and the count at 16. They also edit the first entry's offset
  // at 24, the second entry's offset at 32, and the first entry's length at 28.
  const uint32_t total = Get32(image, 8);
  struct Case {
    const char* name;
    std::function<void(Bytes*)> edit;
    int32_t code;
  } cases[] = {
      {"magic", [](Bytes* b) { (*b)[3] ^= 1; }, QSV_E_MALFORMED},
      {"version", [](Bytes* b) { Put32(b, 4, 1); }, QSV_E_MALFORMED},
      {"total", [](Bytes* b) { Put32(b, 8, static_cast<uint32_t>(b->size()) + 1); },
       QSV_E_BAD_ARGUMENT},
      {"table offset", [](Bytes* b) { Put32(b, 12, 15); }, QSV_E_BAD_ARGUMENT},
      {"count", [](Bytes* b) { Put32(b, 16, 100000); }, QSV_E_BAD_ARGUMENT},
      {"entry over table", [](Bytes* b) { Put32(b, 24, 20); }, QSV_E_BAD_ARGUMENT},
      {"entries overlap", [](Bytes* b) { Put32(b, 32, Get32(*b, 24) + 1); }, QSV_E_BAD_ARGUMENT},
      {"entry past total", [&](Bytes* b) { Put32(b, 28, total); }, QSV_E_BAD_ARGUMENT},
      {"short header", [](Bytes* b) { Put32(b, 8, 14); }, QSV_E_READ_PAST_END},
  };
  for (const Case& c : cases) {
    Bytes bad = image;
    c.edit(&bad);
    QSV_RevocationContainer* out = nullptr;
    EXPECT_EQ(QSV_RevocationContainer_Load(bad.data(), bad.size(), &out), c.code) << c.name;
    // out is freed after every case, whether or not the load set it.
    QSV_RevocationContainer_Free(out);
  }
}

}  // namespace
}  // namespace revocation_db_test
