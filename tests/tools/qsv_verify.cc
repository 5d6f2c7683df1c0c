// `verify --roots R [--roots R2 ...] [--crl C] [--purpose OID] FILE`: checks a
// file's signature with the signature core the way the product does and
// prints the result code, the status flags and the lengths.
// R: a DER certificate or a PEM bundle of trusted roots; C: a revocation
// database container; OID: dotted purpose identifier.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/qsv_core/trailer.h"
#include "crypto/qsv_core/verifier.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The whole file is read as binary. false means only that it could not be opened.
bool ReadFile(const std::string& path, Bytes* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Every certificate of a PEM bundle, or the file itself as DER.
std::vector<Bytes> Certificates(const Bytes& file) {
  // With no BEGIN marker anywhere, the whole file is returned as one DER certificate. Otherwise
  // each block between markers loses its CR and LF characters and is base64-decoded into a buffer
  // sized from the decoder's bound, then trimmed to the decoded count. A final BEGIN without an
  // END ends the loop, and the blocks found before it are kept.
  const std::string text(file.begin(), file.end());
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  std::vector<Bytes> out;
  size_t at = text.find(begin);
  if (at == std::string::npos) return {file};
  while (at != std::string::npos) {
    size_t stop = text.find(end, at);
    if (stop == std::string::npos) break;
    std::string b64;
    for (size_t i = at + begin.size(); i < stop; ++i)
      if (text[i] != '\n' && text[i] != '\r') b64 += text[i];
    Bytes der(QSV_Base64_DecodedSizeBound(b64.c_str()) + 1);
    der.resize(QSV_Base64_Decode(b64.c_str(), der.data()));
    out.push_back(der);
    at = text.find(begin, stop);
  }
  return out;
}

// DER content bytes of a dotted object identifier; empty when malformed.
Bytes EncodeOid(const std::string& dotted) {
  // Any empty or non-digit part makes the whole result empty. Because the loop runs while start <=
  // size, a trailing dot is caught too: "1.2." yields an empty last part and returns {}.
  std::vector<unsigned long long> arcs;
  size_t start = 0;
  while (start <= dotted.size()) {
    size_t dot = dotted.find('.', start);
    std::string part =
        dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return {};
    arcs.push_back(std::strtoull(part.c_str(), nullptr, 10));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // At least two arcs are required, and the first must be 0, 1 or 2, because the first two arcs
  // share one encoded value.
  if (arcs.size() < 2 || arcs[0] > 2) return {};
  Bytes out;
  // Each value is written in base 128, with the high-order group first and bit 0x80 set on every
  // byte except the last. For example, 840 splits into groups 6 and 0x48 and is emitted as 0x86
  // 0x48. Ten slots cover any 64-bit value.
  auto put = [&out](unsigned long long v) {
    uint8_t tmp[10];
    int n = 0;
    do {
      tmp[n++] = static_cast<uint8_t>(v & 0x7F);
      v >>= 7;
    } while (v != 0);
    while (n-- > 0) out.push_back(static_cast<uint8_t>(tmp[n] | (n != 0 ? 0x80 : 0)));
  };
  // The first two arcs are combined, so "1.2.840" begins with 1*40+2 = 0x2A, then 0x86 0x48.
  put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return out;
}

// Set bits are joined with "|" in table order, and zero prints "None". Bits missing from the table
// get no name, but main still shows them in the hex value.
std::string FlagNames(uint32_t flags) {
  static const struct {
    uint32_t bit;
    const char* name;
  } kNames[] = {{QSV_Signed, "Signed"},
                {QSV_Trusted, "Trusted"},
                {QSV_Embedded, "Embedded"},
                {QSV_Catalog, "Catalog"},
                {QSV_RevocationCheckSkipped, "RevocationCheckSkipped"},
                {QSV_CounterSignatureUsed, "CounterSignatureUsed"},
                {QSV_SignatureValueNotMatched, "SignatureValueNotMatched"},
                {QSV_MalformedContent, "MalformedContent"},
                {QSV_IncompleteChain, "IncompleteChain"},
                {QSV_Revoked, "Revoked"},
                {QSV_Expired, "Expired"},
                {QSV_InvalidExtension, "InvalidExtension"},
                {QSV_UnconsumedCriticalExtension, "UnconsumedCriticalExtension"},
                {QSV_InvalidUsage, "InvalidUsage"},
                {QSV_InvalidIssuer, "InvalidIssuer"},
                {QSV_InvalidBasicContraints, "InvalidBasicContraints"},
                {QSV_InvalidPurpose, "InvalidPurpose"}};
  std::string out;
  for (const auto& n : kNames)
    if (flags & n.bit) out += (out.empty() ? "" : "|") + std::string(n.name);
  return out.empty() ? "None" : out;
}

int Usage() {
  std::fprintf(stderr, "usage: verify --roots R [--roots R2 ...] [--crl C] [--purpose OID] FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Bytes> roots;
  Bytes crl, purpose, file;
  std::string path;
  // --roots may repeat, and each file adds all of its certificates. A later --crl replaces an
  // earlier one. An unparsable --purpose, an option missing its value, a second path or an unknown
  // "--" argument all end in the usage error.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--roots" || a == "--crl" || a == "--purpose") && i + 1 < argc) {
      std::string value = argv[++i];
      if (a == "--purpose") {
        purpose = EncodeOid(value);
        if (purpose.empty()) return Usage();
        continue;
      }
      Bytes bytes;
      if (!ReadFile(value, &bytes)) {
        std::fprintf(stderr, "cannot read %s\n", value.c_str());
        return 2;
      }
      if (a == "--crl") {
        crl = bytes;
      } else {
        for (auto& c : Certificates(bytes)) roots.push_back(c);
      }
    } else if (path.empty() && a.rfind("--", 0) != 0) {
      path = a;
    } else {
      return Usage();
    }
  }
  if (roots.empty() || path.empty()) return Usage();
  if (!ReadFile(path, &file)) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 2;
  }
  // Setup failures exit with 2. Only verifier creation and verification themselves give 1.
  if (QSV_Init() != 0) return 2;
  // These point into the vectors held in roots, so roots must not change while the verifier is
  // being created.
  std::vector<const uint8_t*> rootData;
  std::vector<uint32_t> rootLengths;
  for (auto& r : roots) {
    rootData.push_back(r.data());
    rootLengths.push_back(static_cast<uint32_t>(r.size()));
  }
  QSV_ResultCollector collector;
  if (QSV_ResultCollector_Init(&collector) != 0) return 2;
  QSV_Verifier* verifier = nullptr;
  int32_t code = 0;
  // With a revocation database, the verifier is built from it directly. Without one, an empty
  // revocation checker is created, and it is released right after Create whether Create succeeded
  // or not.
  if (!crl.empty()) {
    code = QSV_Verifier_CreateWithRevocation(
        rootData.data(), rootLengths.data(), static_cast<uint32_t>(roots.size()), nullptr, nullptr,
        0, crl.data(), static_cast<uint32_t>(crl.size()), &verifier);
  } else {
    QSV_RevocationChecker* checker = nullptr;
    code = QSV_RevocationChecker_CreateWithoutData(&checker);
    if (code == 0) {
      code = QSV_Verifier_Create(rootData.data(), rootLengths.data(),
                                 static_cast<uint32_t>(roots.size()), checker, &collector.handler,
                                 &verifier);
      checker->ops->Release(checker);
    }
  }
  // A creation failure prints a line in the usual shape, tagged "verifier", so callers can parse
  // both cases alike.
  if (code != 0) {
    std::printf("code=%d flags=0x0 None verifier\n", code);
    static_cast<void>(QSV_Deinit());
    return 1;
  }
  // An empty purpose is passed as a null pointer with length 0.
  code = QSV_VerifyFileBuffer(verifier, file.data(), file.size(),
                              purpose.empty() ? nullptr : purpose.data(),
                              static_cast<uint32_t>(purpose.size()), &collector.handler);
  QSV_VerificationSummary summary;
  static_cast<void>(QSV_ResultCollector_GetResult(&collector, &summary));
  std::printf("code=%d flags=0x%x %s signed=%llu trailer=%llu kind=%u\n", code, summary.flags,
              FlagNames(summary.flags).c_str(),
              static_cast<unsigned long long>(summary.signedLength),
              static_cast<unsigned long long>(summary.trailerLength), summary.contentKind);
  QSV_Verifier_Free(verifier);
  static_cast<void>(QSV_Deinit());
  // The exit status follows only the verification code. The flags printed above do not change it.
  return code == 0 ? 0 : 1;
}
