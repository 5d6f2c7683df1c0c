/*
 * Component tests of the signature verifier's C interface. Each test runs a Python fixture tool in
 * a per-test temporary directory to build signed files, catalogs, revocation databases and
 * containers. It then makes verifiers from root certificates in DER form and checks the returned
 * code together with the summary flags gathered by a result collector. SetUp initialises the
 * library before any other call and writes the 3000-byte content that every signature covers.
 * TearDown frees every verifier recorded by Make before deinitialising, and a serial counter keeps
 * each generated file name distinct within a test.
 */
#include "crypto/qsv_core/verifier.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <thread>

#include "crypto/qsv_core/oid.h"
#include "crypto/qsv_core/structures.h"
#include "fixtures.h"
#include "recording_handler.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace verifier_test {
namespace {

using namespace qsvtest;
namespace oid = crypto::qsv::oid;

// Short aliases so each expected verdict reads as an OR of flags, e.g. S | T | E | K | U for a
// trusted embedded signature.
constexpr uint32_t S = QSV_Signed, T = QSV_Trusted, E = QSV_Embedded, C = QSV_Catalog,
                   K = QSV_RevocationCheckSkipped, U = QSV_CounterSignatureUsed;

// A time stamp instant inside the generated certificates' validity, as the
// generator's option and as ticks since 1601.
struct Instant {
  std::string text;
  uint64_t ticks;
};
// Takes now plus one day (86400 s), rounded down to a whole minute, as UTC text in the generator's
// format and as 100 ns ticks: 11644473600 s separate 1601 from 1970, and each second is 10^7
// ticks, so t = 0 gives 116444736000000000.
Instant Tomorrow() {
  std::time_t t = std::time(nullptr) + 86400;
  // Drops the seconds, e.g. 12:34:56 becomes 12:34:00; both forms below are built from this same
  // t.
  t -= t % 60;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &tm);
  return {text, (static_cast<uint64_t>(t) + 11644473600ull) * 10000000ull};
}

// Builds the (code, last message) pair that the load lambda returns, so one EXPECT_EQ compares
// both.
std::pair<int32_t, std::string> Loaded(int32_t code, const std::string& message) {
  return {code, message};
}

class VerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(QSV_Init(), 0);
    // Every signed file, catalog and database is generated over this file; its 3000 bytes are what
    // signedLength is checked against and contain index 1234 flipped later.
    WriteFile(dir_ / "content", Bytes(3000, 0x5A));
  }
  void TearDown() override {
    // Verifiers are freed before QSV_Deinit, the reverse of SetUp's order.
    for (QSV_Verifier* v : verifiers_) QSV_Verifier_Free(v);
    ASSERT_EQ(QSV_Deinit(), 0);
  }
  std::string Tool(const std::string& args) {
    // Runs the fixture generator with the given arguments through MustRun and returns its output.
    return MustRun("/usr/bin/python3 " + FixtureTool() + " " + args);
  }
  std::string Certs() { return CertificateSet::Get().Path("", ""); }
  Bytes Der(const std::string& name) { return ReadFile(CertificateSet::Get().Path(name, ".der")); }
  // Signs the content with `signer` into a fresh numbered file and returns its path; options go
  // straight to the generator, e.g. --no-timestamp or --time.
  std::string Signed(const std::string& options, const std::string& signer = "leafsign") {
    std::string out = dir_ / ("file" + std::to_string(serial_++));
    Tool("sign " + Certs() + " " + signer + " " + (dir_ / "content") + " " + out + " " + options);
    return out;
  }
  // With no container, uses a revocation checker without data and a recording handler; with a
  // container, loads revocation data from its bytes. When `code` is given, the creation result is
  // stored there instead of being expected to be 0, so failed creations can be tested; each
  // verifier made is recorded for TearDown.
  QSV_Verifier* Make(const std::vector<std::string>& roots, const Bytes& container = {},
                     int32_t* code = nullptr) {
    std::vector<Bytes> ders;
    for (const auto& r : roots) ders.push_back(Der(r));
    // Pointers are taken only after ders is complete, and ders outlives the Create call that reads
    // them.
    std::vector<const uint8_t*> data;
    std::vector<uint32_t> lengths;
    for (auto& d : ders) {
      data.push_back(d.data());
      lengths.push_back(static_cast<uint32_t>(d.size()));
    }
    QSV_Verifier* v = nullptr;
    int32_t result = 0;
    if (container.empty()) {
      QSV_RevocationChecker* checker = nullptr;
      EXPECT_EQ(QSV_RevocationChecker_CreateWithoutData(&checker), 0);
      RecordingHandler handler;
      result = QSV_Verifier_Create(data.data(), lengths.data(), static_cast<uint32_t>(data.size()),
                                   checker, &handler.handler, &v);
      // Releases only this function's reference; CreationChecksRoots shows the verifier keeps its
      // own.
      checker->ops->Release(checker);
    } else {
      result = QSV_Verifier_CreateWithRevocation(
          data.data(), lengths.data(), static_cast<uint32_t>(data.size()), nullptr, nullptr, 0,
          container.data(), static_cast<uint32_t>(container.size()), &v);
    }
    if (code != nullptr)
      *code = result;
    else
      EXPECT_EQ(result, 0);
    if (v != nullptr) verifiers_.push_back(v);
    return v;
  }
  struct Outcome {
    int32_t code;
    QSV_VerificationSummary summary;
  };
  // An empty purpose is passed as null with length 0; the summary comes from the collector after
  // the call, and GetResult's own return code is discarded.
  Outcome Verify(QSV_Verifier* v, const Bytes& file, const Bytes& purpose = {}) {
    QSV_ResultCollector collector;
    EXPECT_EQ(QSV_ResultCollector_Init(&collector), 0);
    Outcome o;
    o.code = QSV_VerifyFileBuffer(v, file.data(), file.size(),
                                  purpose.empty() ? nullptr : purpose.data(),
                                  static_cast<uint32_t>(purpose.size()), &collector.handler);
    static_cast<void>(QSV_ResultCollector_GetResult(&collector, &o.summary));
    return o;
  }
  // An image signed by the revocation database signer of root256.
  std::string Database(const std::string& args, const std::string& signer = "leafcrl") {
    std::string raw = dir_ / ("db" + std::to_string(serial_++));
    Tool("rdb " + raw + " --certdir " + Certs() + " " + args);
    // An empty signer leaves the database unsigned, as the unsigned and overlong-identifier cases
    // need.
    if (signer.empty()) return raw;
    // The signed image is written next to the raw one with a .signed suffix, and that path is
    // returned.
    Tool("sign " + Certs() + " " + signer + " " + raw + " " + raw + ".signed");
    return raw + ".signed";
  }
  // Packs the given database files, in the listed order, into one container and returns its bytes.
  Bytes Container(const std::vector<std::string>& databases) {
    std::string out = dir_ / ("container" + std::to_string(serial_++));
    std::string list;
    for (const auto& d : databases) list += " " + d;
    Tool("container " + out + list);
    return ReadFile(out);
  }
  // Verifies content followed by the trailer of the signature set of
  // dir_/sd as rewritten by Python lines that set `inner`, the SET's
  // contents, from `g` (the generator), `oid`, `wrap` and the SET `s`; `args`
  // follow as sys.argv[3:].
  Outcome VerifyRewrittenSet(QSV_Verifier* v, const std::string& args, const std::string& rewrite) {
    // Writes the signature set of dir_/sd to dir_/set, ready for the rewrite below.
    Tool("set " + (dir_ / "set") + " " + (dir_ / "sd"));
    // The heredoc loads the generator as a module to reach its helpers; index 4 of a parsed
    // element is its contents, and the rewritten SET is wrapped again under the same OID in a [0]
    // context tag and an outer SEQUENCE.
    MustRun("/usr/bin/python3 - " + (dir_ / "set") + " " + FixtureTool() + " " + args +
            " <<'PYEOF'\n"
            "import runpy, sys, types\n"
            "g = types.SimpleNamespace(**runpy.run_path(sys.argv[2]))\n"
            "(ci,) = g.parse_der(open(sys.argv[1], 'rb').read())\n"
            "oid, wrap = g.parse_der(ci[4])\n"
            "(s,) = g.parse_der(wrap[4])\n" +
            rewrite +
            "body = g.whole(oid) + g.der(0xA0, g.der(0x31, inner))\n"
            "open(sys.argv[1], 'wb').write(g.der(0x30, body))\n"
            "PYEOF");
    // Builds a trailer from the rewritten set and appends it to the unsigned content, giving the
    // file layout Verify takes.
    Tool("trailer " + (dir_ / "set") + " " + (dir_ / "tail"));
    Bytes file = ReadFile(dir_ / "content"), tail = ReadFile(dir_ / "tail");
    file.insert(file.end(), tail.begin(), tail.end());
    return Verify(v, file);
  }
  // Copies an OID span into Bytes so it can be passed as a purpose.
  static Bytes Oid(QSV_Span s) { return Bytes(s.data, s.data + s.length); }

  fakes::TempDir dir_;
  // Numbers generated files so names never collide within a test.
  int serial_ = 0;
  // Verifiers freed in TearDown; clones freed by their own threads are not added here.
  std::vector<QSV_Verifier*> verifiers_;
};

TEST_F(VerifierTest, SignedFileVerdicts) {
  QSV_Verifier* v = Make({"root256"});
  const Bytes content = ReadFile(dir_ / "content");
  const Bytes good = ReadFile(Signed(""));
  Outcome o = Verify(v, good);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.summary.flags, S | T | E | K | U);
  // The good file is the content plus a trailer, so signedLength is the content size and both
  // lengths sum to the file size.
  EXPECT_EQ(o.summary.signedLength, content.size());
  EXPECT_EQ(o.summary.signedLength + o.summary.trailerLength, good.size());
  // A base64 trailer verifies as well.
  EXPECT_EQ(Verify(v, ReadFile(Signed("--base64"))).code, 0);
  EXPECT_EQ(Verify(v, good, Oid(oid::CodeSigning())).code, 0);

  struct Case {
    const char* name;
    Bytes file;
    Bytes purpose;
    uint32_t flags;
  };
  Bytes changed = good;
  // Flips one bit inside the signed 3000 bytes: the structure stays readable but the signature
  // value no longer matches.
  changed[1234] ^= 0x01;
  Bytes appended = good;
  // A single byte after the trailer makes the layout malformed rather than merely unmatched.
  appended.push_back('\n');
  const Case cases[] = {
      {"changed content byte", changed, {}, S | E | QSV_SignatureValueNotMatched},
      {"bytes after the trailer", appended, {}, S | E | QSV_MalformedContent},
      {"no time stamp", ReadFile(Signed("--no-timestamp")), {}, S | E | QSV_MalformedContent},
      {"bad time-stamp imprint",
       ReadFile(Signed("--bad-imprint")),
       {},
       S | E | K | U | QSV_SignatureValueNotMatched},
      {"expired at the time stamp",
       ReadFile(Signed("--time 2045-01-01T00:00:00")),
       {},
       S | E | K | QSV_Expired},
      {"purpose not offered", good, Oid(oid::EmailProtection()), S | E | K | QSV_InvalidPurpose},
      {"signer without code signing",
       ReadFile(Signed("", "leafnoeku")),
       {},
       S | E | K | QSV_InvalidUsage},
      {"unsigned", content, {}, 0},
  };
  // Every case fails with QSV_E_NOT_TRUSTED; only the flags tell them apart, from 0 for plain
  // content to the signed and embedded bits with one failure flag.
  for (const Case& c : cases) {
    Outcome bad = Verify(v, c.file, c.purpose);
    EXPECT_EQ(bad.code, QSV_E_NOT_TRUSTED) << c.name;
    EXPECT_EQ(bad.summary.flags, c.flags) << c.name << " " << std::hex << bad.summary.flags;
  }
  // A verifier without the signer's root.
  EXPECT_EQ(Verify(Make({"root512"}), good).summary.flags, S | E | QSV_IncompleteChain);
}

TEST_F(VerifierTest, RevocationAtTheTimeStampTime) {
  // Revocation from the stamp's tick or earlier revokes, one tick later does not; the cases place
  // revokedFrom at ticks, ticks + 1 and ticks - 1.
  const Instant at = Tomorrow();
  const Bytes file = ReadFile(Signed("--time " + at.text));
  Bytes leafDer = Der("leafsign");
  QSV_Certificate* leaf = nullptr;
  ASSERT_EQ(QSV_Certificate_Parse(leafDer.data(), static_cast<uint32_t>(leafDer.size()), &leaf), 0);
  // The leaf serial in hex names the leaf in the database's --cert serial:ticks entry.
  const std::string serial = Hex(leaf->serialNumber);
  QSV_Certificate_Free(leaf);
  struct Case {
    uint64_t revokedFrom;
    uint32_t flags;
  } cases[] = {{at.ticks, S | E | QSV_Revoked},
               {at.ticks + 1, S | T | E | U},
               {at.ticks - 1, S | E | QSV_Revoked}};
  for (const Case& c : cases) {
    Bytes container = Container(
        {Database("--root root256 --cert " + serial + ":" + std::to_string(c.revokedFrom))});
    // A new container and verifier for each case, so each case sees only its own revocation entry.
    Outcome o = Verify(Make({"root256"}, container), file);
    EXPECT_EQ(o.summary.flags, c.flags) << c.revokedFrom - at.ticks;
    // Only the case whose expected flags include T expects success.
    EXPECT_EQ(o.code, (c.flags & T) ? 0 : QSV_E_NOT_TRUSTED);
  }
  // The (signed-part digest, signer serial) pair listed as revoked.
  std::string digest =
      MustRun("rhash --gost12-256 --simple " + (dir_ / "content") + " | cut -c1-64");
  // cut leaves a newline after the 64 characters; resize drops it.
  digest.resize(64);
  Bytes container = Container({Database("--root root256 --sig 1:" + digest + ":" + serial)});
  EXPECT_EQ(Verify(Make({"root256"}, container), file).summary.flags, S | E | QSV_Revoked);
}

// A leaf valid until T - 1 s is expired for a time stamp at T; valid until T,
// it is not.
TEST_F(VerifierTest, ValidityAtTheTimeStampTime) {
  Bytes der = Der("leafshort");
  QSV_Certificate* leaf = nullptr;
  ASSERT_EQ(QSV_Certificate_Parse(der.data(), static_cast<uint32_t>(der.size()), &leaf), 0);
  // Converts notAfter from ticks since 1601 back to Unix seconds: divide by 10^7, then subtract
  // 11644473600.
  const std::time_t end = static_cast<std::time_t>(leaf->notAfter / 10000000ull - 11644473600ull);
  QSV_Certificate_Free(leaf);
  auto at = [](std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &tm);
    return std::string(text);
  };
  QSV_Verifier* v = Make({"root256"});
  // Stamped at notAfter itself the leaf is still valid; at end + 1 it is expired.
  Outcome atEnd = Verify(v, ReadFile(Signed("--time " + at(end), "leafshort")));
  EXPECT_EQ(atEnd.code, 0);
  EXPECT_EQ(atEnd.summary.flags, S | T | E | K | U);
  Outcome after = Verify(v, ReadFile(Signed("--time " + at(end + 1), "leafshort")));
  EXPECT_EQ(after.code, QSV_E_NOT_TRUSTED);
  EXPECT_EQ(after.summary.flags, S | E | K | QSV_Expired);
}

TEST_F(VerifierTest, RevocationContainerFaults) {
  RecordingHandler handler;
  const std::string good = Database("--root root256 --cert 00:1");
  Bytes root = Der("root256");
  const uint8_t* roots[] = {root.data()};
  const uint32_t lengths[] = {static_cast<uint32_t>(root.size())};
  // Each load reports its code plus the last Message call the handler recorded; other calls are
  // ignored.
  auto load = [&](const Bytes& container) {
    // Cleared so messages from earlier loads are not counted.
    handler.calls.clear();
    QSV_RevocationChecker* checker = nullptr;
    int32_t code =
        QSV_RevocationSet_Load(roots, lengths, 1, nullptr, nullptr, 0, 0, container.data(),
                               static_cast<uint32_t>(container.size()), &handler.handler, &checker);
    if (checker != nullptr) checker->ops->Release(checker);
    std::string message;
    // rfind at position 0 is a prefix test; later matches overwrite earlier ones, so the last
    // message wins.
    for (const auto& c : handler.calls)
      if (c.rfind("Message", 0) == 0) message = c;
    return std::make_pair(code, message);
  };
  EXPECT_EQ(load(Container({good})).first, 0);
  // A database for a root not trusted here is skipped.
  EXPECT_EQ(load(Container({Database("--identifier 0102 --cert 00:1"), good})).first, 0);
  // The same database twice is refused as a duplicate.
  EXPECT_EQ(load(Container({good, good})),
            Loaded(QSV_E_REVOCATION_DB_DUPLICATE,
                   std::string("Message(Duplicate revocation database.,1,-20)")));
  // Only a database for an untrusted root: the one root256 needs is absent.
  EXPECT_EQ(load(Container({Database("--identifier 0102 --cert 00:1")})),
            Loaded(QSV_E_REVOCATION_DB_MISSING,
                   std::string("Message(Required revocation database is absent.,0,-19)")));
  // An identifier longer than its field.
  EXPECT_EQ(load(Container({Database("--identifier " + std::string(130, '1'), "")})),
            Loaded(QSV_E_BAD_ARGUMENT,
                   std::string("Message(Failed to get revocation databases identifier.,0,-3)")));
  // No trailer, a trailer of a signer outside the revocation role, a bad CRC.
  const std::string unsigned_ = Database("--root root256 --cert 00:1", "");
  EXPECT_EQ(
      load(Container({unsigned_})),
      Loaded(QSV_E_NOT_TRUSTED,
             std::string("Message(Failed to verify signature of revocation database.,0,-17)")));
  EXPECT_EQ(load(Container({Database("--root root256 --cert 00:1", "leafsign")})).first,
            QSV_E_NOT_TRUSTED);
  Bytes damaged = ReadFile(good);
  // A bit flipped five bytes before the end of the signed image.
  damaged[damaged.size() - 5] ^= 0x01;
  WriteFile(dir_ / "damaged", damaged);
  EXPECT_EQ(load(Container({dir_ / "damaged"})).first, QSV_E_NOT_TRUSTED);
  Bytes broken = Container({good});
  // A flipped first byte makes the container itself unreadable, reported as malformed rather than
  // untrusted.
  broken[0] ^= 1;
  EXPECT_EQ(load(broken),
            Loaded(QSV_E_MALFORMED,
                   std::string("Message(Failed to load revocation databases container.,-1,-4)")));
}

TEST_F(VerifierTest, CatalogVerdicts) {
  QSV_Verifier* v = Make({"root256"});
  const Bytes content = ReadFile(dir_ / "content");
  WriteFile(dir_ / "other", Bytes(10, 1));
  // Group 256 lists both other and content; cat512 lists content only in group 512.
  Tool("catalog " + Certs() + " leafsign " + (dir_ / "cat") + " --group 256 " + (dir_ / "other") +
       " " + (dir_ / "content"));
  Tool("catalog " + Certs() + " leafsign " + (dir_ / "cat512") + " --group 512 " +
       (dir_ / "content"));
  const Bytes catalog = ReadFile(dir_ / "cat"), catalog512 = ReadFile(dir_ / "cat512");
  // Before any catalog is loaded, the plain content is not trusted.
  EXPECT_EQ(Verify(v, content).code, QSV_E_NOT_TRUSTED);
  // Signed by a chain this verifier cannot build: refused, nothing added.
  QSV_Verifier* other = Make({"root512"});
  EXPECT_EQ(QSV_LoadCatalogDefault(other, catalog.data(), static_cast<uint32_t>(catalog.size())),
            QSV_E_NOT_TRUSTED);
  // The refused catalog added no entries, so the content is not even flagged as signed.
  EXPECT_EQ(Verify(other, content).summary.flags, 0u);
  // Only the 512-bit group lists it: never matched by this verifier.
  ASSERT_EQ(QSV_LoadCatalogDefault(v, catalog512.data(), static_cast<uint32_t>(catalog512.size())),
            0);
  EXPECT_EQ(Verify(v, content).code, QSV_E_NOT_TRUSTED);
  ASSERT_EQ(QSV_LoadCatalogDefault(v, catalog.data(), static_cast<uint32_t>(catalog.size())), 0);
  Outcome o = Verify(v, content);
  EXPECT_EQ(o.code, 0);
  // A catalog match reports no trailer and the whole content as signed length.
  EXPECT_EQ(o.summary.flags, S | T | C | K | U);
  EXPECT_EQ(o.summary.signedLength, content.size());
  EXPECT_EQ(o.summary.trailerLength, 0u);
  EXPECT_EQ(Verify(v, content, Oid(oid::EmailProtection())).summary.flags,
            S | C | K | U | QSV_InvalidPurpose);
  // A clone keeps its own copy of the catalogs.
  QSV_Verifier* clone = nullptr;
  ASSERT_EQ(QSV_Verifier_Clone(v, &clone), 0);
  verifiers_.push_back(clone);
  EXPECT_EQ(Verify(clone, content).code, 0);
  // The digest form consults the catalogs only.
  Bytes digest(32);
  std::string hex = MustRun("rhash --gost12-256 --simple " + (dir_ / "content") + " | cut -c1-64");
  // Converts the 64 hex characters into 32 bytes, two characters per byte.
  for (size_t i = 0; i < 32; ++i)
    digest[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  // Digest algorithm 1 with the 32-byte GOST digest matches the catalog entry.
  EXPECT_EQ(QSV_VerifyFileDigest(v, 1, digest.data(), 32, nullptr, 0, nullptr), 0);
  // The extended form looks up H(digest || extra), which no catalog lists.
  const uint8_t extra[] = {1, 2, 3};
  EXPECT_EQ(QSV_VerifyFileDigestEx(v, 1, digest.data(), 32, nullptr, 0, extra, 3, nullptr),
            QSV_E_NOT_TRUSTED);
  // Null extra data with a nonzero length is a bad argument.
  EXPECT_EQ(QSV_VerifyFileDigestEx(v, 1, digest.data(), 32, nullptr, 0, nullptr, 3, nullptr),
            QSV_E_BAD_ARGUMENT);
  // With the first byte flipped, no listed digest matches.
  digest[0] ^= 1;
  EXPECT_EQ(QSV_VerifyFileDigest(v, 1, digest.data(), 32, nullptr, 0, nullptr), QSV_E_NOT_TRUSTED);
  // Algorithm 2 is unsupported; algorithm 0 and a 31-byte length are bad arguments.
  EXPECT_EQ(QSV_VerifyFileDigest(v, 2, digest.data(), 32, nullptr, 0, nullptr),
            QSV_E_UNSUPPORTED_DIGEST);
  EXPECT_EQ(QSV_VerifyFileDigest(v, 0, digest.data(), 32, nullptr, 0, nullptr), QSV_E_BAD_ARGUMENT);
  EXPECT_EQ(QSV_VerifyFileDigest(v, 1, digest.data(), 31, nullptr, 0, nullptr), QSV_E_BAD_ARGUMENT);
}

// A catalog signer revoked for one digest: the next catalog listing the
// digest is consulted.
TEST_F(VerifierTest, CatalogSignerRevokedPerDigest) {
  const std::string content = dir_ / "content";
  Tool("catalog " + Certs() + " leafsign " + (dir_ / "cat1") + " --group 256 " + content);
  Tool("catalog " + Certs() + " leaftca " + (dir_ / "cat2") + " --group 256 " + content);
  std::string digest = MustRun("rhash --gost12-256 --simple " + content + " | cut -c1-64");
  digest.resize(64);
  Bytes leafDer = Der("leafsign");
  QSV_Certificate* leaf = nullptr;
  ASSERT_EQ(QSV_Certificate_Parse(leafDer.data(), static_cast<uint32_t>(leafDer.size()), &leaf), 0);
  // The database revokes leafsign only for this content's digest, through a --sig entry.
  Bytes container =
      Container({Database("--root root256 --sig 1:" + digest + ":" + Hex(leaf->serialNumber))});
  QSV_Certificate_Free(leaf);
  QSV_Verifier* v = Make({"root256"}, container);
  Bytes cat1 = ReadFile(dir_ / "cat1"), cat2 = ReadFile(dir_ / "cat2");
  ASSERT_EQ(QSV_LoadCatalogDefault(v, cat1.data(), static_cast<uint32_t>(cat1.size())), 0);
  Outcome o = Verify(v, ReadFile(content));
  EXPECT_EQ(o.code, QSV_E_NOT_TRUSTED);
  // With only cat1 loaded, the one catalog listing the digest has a signer revoked for it.
  EXPECT_EQ(o.summary.flags, S | C | U | QSV_Revoked);
  ASSERT_EQ(QSV_LoadCatalogDefault(v, cat2.data(), static_cast<uint32_t>(cat2.size())), 0);
  // cat2, signed by leaftca, lists the same digest and is consulted next, so the content verifies.
  EXPECT_EQ(Verify(v, ReadFile(content)).code, 0);
}

// A signature set holding a good signature followed by bytes that are no
// element: the set is malformed as a whole, nothing in it is trusted.
TEST_F(VerifierTest, SignatureSetThatDoesNotReadToItsEnd) {
  QSV_Verifier* v = Make({"root256"});
  Tool("filedigest " + Certs() + " leafsign " + (dir_ / "content") + " " + (dir_ / "sd"));
  // After the one real signature comes an OCTET STRING header claiming 5 bytes but followed by
  // only one, so the set cannot be read to its end.
  Outcome o = VerifyRewrittenSet(v, "", "inner = s[4] + bytes([0x04, 0x05, 0x01])\n");
  EXPECT_EQ(o.code, QSV_E_NOT_TRUSTED);
  EXPECT_EQ(o.summary.flags, S | E | QSV_MalformedContent);
}

// Every signer costs a chain: a set with more signatures, or a signature
// with more signers, than the bounds is malformed and nothing in it checked.
TEST_F(VerifierTest, SignaturesAndSignersAreBounded) {
  QSV_Verifier* v = Make({"root256"});
  Tool("filedigest " + Certs() + " leafsign " + (dir_ / "content") + " " + (dir_ / "sd"));
  struct Case {
    uint32_t signatures, signers;
    bool trusted;
  };
  // Each bound is tried exactly at its limit, which is trusted, and one over, which is malformed.
  const Case cases[] = {{kQsvMaxSignaturesPerSet, 1, true},
                        {kQsvMaxSignaturesPerSet + 1, 1, false},
                        {1, kQsvMaxSignersPerSignature, true},
                        {1, kQsvMaxSignersPerSignature + 1, false}};
  for (const Case& c : cases) {
    // Repeats the signer info and then the signature as many times as asked.
    const Outcome o =
        VerifyRewrittenSet(v, std::to_string(c.signatures) + " " + std::to_string(c.signers),
                           "n, m = int(sys.argv[3]), int(sys.argv[4])\n"
                           "(sd,) = g.parse_der(s[4])\n"
                           "fields = g.parse_der(sd[4])\n"
                           "fields[-1] = g.emit(fields[-1], fields[-1][4] * m)\n"
                           "fields = [f if isinstance(f, bytes) else g.whole(f) for f in fields]\n"
                           "inner = g.emit(sd, b''.join(fields)) * n\n");
    const std::string name =
        std::to_string(c.signatures) + " x " + std::to_string(c.signers) + " signers";
    EXPECT_EQ(o.code, c.trusted ? 0 : QSV_E_NOT_TRUSTED) << name;
    // Only the trusted and malformed bits are compared, so other flags from the repeated
    // signatures do not matter.
    EXPECT_EQ(o.summary.flags & (T | QSV_MalformedContent), c.trusted ? T : QSV_MalformedContent)
        << name;
  }
}

// Feeds a byte buffer to the stream forms and counts how often they read.
struct Memory {
  const Bytes* bytes;
  uint32_t reads = 0;
};
// Copies up to capacity bytes from offset and reports 0 bytes at or past the end; e.g. size 3000,
// offset 2990, capacity 4096 gives count 10.
[[nodiscard]] int32_t ReadMemory(void* context, uint64_t offset, uint8_t* destination,
                                 uint32_t capacity, uint32_t* count) {
  auto* m = static_cast<Memory*>(context);
  ++m->reads;
  // The check keeps size - offset from wrapping around when offset lies past the end.
  uint64_t left = offset >= m->bytes->size() ? 0 : m->bytes->size() - offset;
  *count = static_cast<uint32_t>(left < capacity ? left : capacity);
  if (*count != 0) std::memcpy(destination, m->bytes->data() + offset, *count);
  return 0;
}

// The stream forms read through the callback; extra bytes are bound into both
// digests, so a signature over the content alone no longer matches.
TEST_F(VerifierTest, StreamFormsAndExtraBytes) {
  QSV_Verifier* v = Make({"root256"});
  const Bytes file = ReadFile(Signed(""));
  Memory m{&file};
  EXPECT_EQ(QSV_VerifyFileStream(v, ReadMemory, &m, nullptr, 0, nullptr), 0);
  // The verifier called the callback at least twice rather than once for the whole file.
  EXPECT_GE(m.reads, 2u);
  RecordingHandler handler;
  const uint8_t extra[] = {1, 2, 3};
  EXPECT_EQ(
      QSV_VerifyFileBufferEx(v, file.data(), file.size(), nullptr, 0, extra, 3, &handler.handler),
      QSV_E_NOT_TRUSTED);
  ASSERT_GE(handler.calls.size(), 2u);
  // The handler sees the content kind first, then the length of the extra data.
  EXPECT_EQ(handler.calls[0], "ContentKind(0)");
  EXPECT_EQ(handler.calls[1], "ExtraData(3)");
  bool unmatched = false;
  // The unmatched embedded status must appear somewhere among the recorded calls.
  for (const auto& c : handler.calls) unmatched |= c == "EmbeddedStatus(105)";
  EXPECT_TRUE(unmatched);
  // A catalog read through the stream loader.
  Tool("catalog " + Certs() + " leafsign " + (dir_ / "cat") + " --group 256 " + (dir_ / "content"));
  const Bytes catalog = ReadFile(dir_ / "cat");
  Memory c{&catalog};
  ASSERT_EQ(QSV_LoadCatalogStreamDefault(v, ReadMemory, &c), 0);
  EXPECT_EQ(Verify(v, ReadFile(dir_ / "content")).code, 0);
  Bytes empty;
  Memory none{&empty};
  // An empty stream is no catalog and is reported as malformed.
  EXPECT_EQ(QSV_LoadCatalogStreamDefault(v, ReadMemory, &none), QSV_E_MALFORMED);
}

// Clones share the roots and the revocation checker across threads; each
// thread uses its own clone.
TEST_F(VerifierTest, ClonesVerifyOnSeveralThreads) {
  const Bytes file = ReadFile(Signed(""));
  const std::string raw = dir_ / "catalogued";
  WriteFile(raw, Bytes(100, 7));
  Tool("catalog " + Certs() + " leafsign " + (dir_ / "cat") + " --group 256 " + raw);
  const Bytes catalog = ReadFile(dir_ / "cat"), listed = ReadFile(raw);
  // A container with real revocation data, so the clones share a checker that holds it.
  QSV_Verifier* v = Make({"root256"}, Container({Database("--root root256 --cert 00:1")}));
  ASSERT_EQ(QSV_LoadCatalogDefault(v, catalog.data(), static_cast<uint32_t>(catalog.size())), 0);
  std::vector<QSV_Verifier*> clones(3, nullptr);
  for (auto& c : clones) ASSERT_EQ(QSV_Verifier_Clone(v, &c), 0);
  std::vector<int> failures(clones.size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < clones.size(); ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 2; ++round) {
        if (QSV_VerifyFileBuffer(clones[i], file.data(), file.size(), nullptr, 0, nullptr) != 0)
          ++failures[i];
        if (QSV_VerifyFileBuffer(clones[i], listed.data(), listed.size(), nullptr, 0, nullptr) != 0)
          ++failures[i];
      }
      QSV_Verifier_Free(clones[i]);
    });
  // All threads are joined before the failure slots they wrote are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(clones.size(), 0));
}

TEST_F(VerifierTest, CreationChecksRoots) {
  int32_t code = 0;
  // inter256b is not a self-signed CA, so creation fails and Make returns null without recording
  // anything.
  EXPECT_EQ(Make({"root256", "inter256b"}, {}, &code), nullptr);
  EXPECT_EQ(code, QSV_E_ROOT_NOT_SELF_SIGNED_CA);
  // After deinitialisation, creation and verification both report not initialised, even with a
  // null verifier.
  ASSERT_EQ(QSV_Deinit(), 0);
  Bytes root = Der("root256");
  const uint8_t* roots[] = {root.data()};
  const uint32_t lengths[] = {static_cast<uint32_t>(root.size())};
  QSV_Verifier* v = nullptr;
  QSV_RevocationChecker* checker = nullptr;
  ASSERT_EQ(QSV_RevocationChecker_CreateWithoutData(&checker), 0);
  RecordingHandler handler;
  EXPECT_EQ(QSV_Verifier_Create(roots, lengths, 1, checker, &handler.handler, &v),
            QSV_E_NOT_INITIALIZED);
  EXPECT_EQ(QSV_VerifyFileBuffer(v, root.data(), root.size(), nullptr, 0, nullptr),
            QSV_E_NOT_INITIALIZED);
  // Initialised again so creation succeeds and TearDown's QSV_Deinit stays balanced.
  ASSERT_EQ(QSV_Init(), 0);
  EXPECT_EQ(QSV_Verifier_Create(roots, lengths, 1, checker, &handler.handler, &v), 0);
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"VerifierCreated(1)"}));
  checker->ops->Release(checker);  // the verifier keeps its own reference
  // The root certificate itself is no signed file, so it is not trusted.
  EXPECT_EQ(QSV_VerifyFileBuffer(v, root.data(), root.size(), nullptr, 0, nullptr),
            QSV_E_NOT_TRUSTED);
  // Freed here because v was not made through Make.
  QSV_Verifier_Free(v);
}

}  // namespace
}  // namespace verifier_test
