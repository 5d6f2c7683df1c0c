// X.509 certificate parsing into the certificate record.
#include <cstring>
#include <new>

#include "crypto/qsv_core/oid.h"
#include "crypto/qsv_core/structures.h"
#include "parse_util.h"

namespace oid = crypto::qsv::oid;
using crypto::qsv::detail::AllocRecord;
using crypto::qsv::detail::FreeRecord;
using crypto::qsv::detail::WholeSequence;

namespace {

// Reads the authority key identifier body. It is a SEQUENCE whose three context-tagged fields are
// each optional but must come in tag order [0], [1], [2]. Any bytes left after them fail the
// parse.
[[nodiscard]] int32_t ParseAuthorityKeyId(QSV_Span value, QSV_Certificate* c) {
  QSV_Span seq;
  QSV_REQUIRE(WholeSequence(value, &seq));
  bool present = false;
  QSV_REQUIRE(QSV_Der_Optional(&seq, &c->authorityKeyId.keyIdentifier, &present,
                               QSV_TAG_CONTEXT_PRIMITIVE + 0));
  QSV_REQUIRE(QSV_Der_Optional(&seq, &c->authorityKeyId.authorityCertIssuer, &present,
                               QSV_TAG_CONTEXT_CONSTRUCTED + 1));
  QSV_REQUIRE(QSV_Der_Optional(&seq, &c->authorityKeyId.authorityCertSerialNumber, &present,
                               QSV_TAG_CONTEXT_PRIMITIVE + 2));
  QSV_REQUIRE(seq.length == 0);
  return QSV_ASN1_OK;
}

// The cA BOOLEAN defaults to false. The INTEGER path length is read as unsigned and rejected above
// INT64_MAX, so the signed field never turns negative. When the INTEGER is absent, pathLength is
// not written here; chain validation treats -1 in that field as no limit.
[[nodiscard]] int32_t ParseBasicConstraints(QSV_Span value, QSV_Certificate* c) {
  QSV_Span seq;
  QSV_REQUIRE(WholeSequence(value, &seq));
  QSV_REQUIRE(QSV_Der_OptionalBoolean(&seq, &c->basicConstraints.cA, false));
  if (QSV_Der_PeekTag(seq, QSV_TAG_INTEGER)) {
    uint64_t length = 0;
    QSV_REQUIRE(QSV_Der_Uint64(&seq, &length, QSV_TAG_INTEGER));
    QSV_REQUIRE(length <= static_cast<uint64_t>(INT64_MAX));
    c->basicConstraints.pathLength = static_cast<int64_t>(length);
  }
  QSV_REQUIRE(seq.length == 0);
  return QSV_ASN1_OK;
}

// The first content byte is the unused-bit count, so keyUsage.bits starts one byte into the BIT
// STRING content. HasBit in chain validation steps back that byte to rebuild the full content, so
// the two must change together.
[[nodiscard]] int32_t ParseKeyUsage(QSV_Span value, QSV_Certificate* c) {
  QSV_Span bits;
  QSV_REQUIRE(QSV_Der_Expect(&value, &bits, QSV_TAG_BIT_STRING) && value.length == 0);
  QSV_REQUIRE(QSV_Der_BitStringCheck(bits));
  c->keyUsage.unusedBits = bits.data[0];
  c->keyUsage.bits = QSV_Span{bits.data + 1, bits.length - 1};
  return QSV_ASN1_OK;
}

// Each known purpose OID sets bit i of extendedKeyUsage.flags, where i is its position in
// kPurposes; CodeSigning, the third entry, sets bit 2 (value 4). A known OID listed twice fails
// the parse, while unknown OIDs are accepted. count counts every OID, so it can exceed the number
// of set bits.
[[nodiscard]] int32_t ParseExtendedKeyUsage(QSV_Span value, QSV_Certificate* c) {
  static QSV_Span (*const kPurposes[])() = {
      oid::ServerAuth,   oid::ClientAuth,  oid::CodeSigning,        oid::EmailProtection,
      oid::TimeStamping, oid::OcspSigning, oid::AnyExtendedKeyUsage};
  QSV_Span seq;
  QSV_REQUIRE(WholeSequence(value, &seq));
  while (seq.length != 0) {
    QSV_Span purpose;
    QSV_REQUIRE(QSV_Der_Expect(&seq, &purpose, QSV_TAG_OID));
    // 7 is the length of kPurposes, and the two must change together.
    for (uint32_t i = 0; i < 7; ++i) {
      if (!QSV_Span_Equal(purpose, kPurposes[i]())) continue;
      QSV_REQUIRE((c->extendedKeyUsage.flags & (1u << i)) == 0);
      c->extendedKeyUsage.flags |= 1u << i;
    }
    ++c->extendedKeyUsage.count;
  }
  return QSV_ASN1_OK;
}

// The purpose list is read twice: once to count, once to fill.
[[nodiscard]] int32_t ParsePurposes(QSV_Span value, QSV_Certificate* c) {
  QSV_Span seq;
  QSV_REQUIRE(WholeSequence(value, &seq));
  uint32_t count = 0;
  // Walks a copy of seq so the second pass can restart from the first element. A non-OID element
  // fails here, before anything is allocated.
  for (QSV_Span walk = seq; walk.length != 0; ++count) {
    QSV_REQUIRE(QSV_Der_Expect(&walk, nullptr, QSV_TAG_OID));
  }
  QSV_Span* oids = nullptr;
  // An empty list allocates nothing and leaves oids null with count 0, which chain validation
  // reads as no purposes offered.
  if (count != 0) {
    oids = static_cast<QSV_Span*>(QSV_Platform_Alloc(sizeof(QSV_Span) * count));
    if (oids == nullptr) return QSV_ASN1_NO_MEMORY;
  }
  uint32_t filled = 0;
  for (QSV_Span walk = seq; walk.length != 0 && filled < count; ++filled) {
    if (!QSV_Der_Expect(&walk, &oids[filled], QSV_TAG_OID)) break;
  }
  // The record does not own the array until the stores below, so it is freed here when the passes
  // disagree.
  if (filled != count) {
    QSV_Platform_Free(oids);
    return QSV_ASN1_COUNT_MISMATCH;
  }
  c->purposes.oids = oids;
  c->purposes.count = count;
  return QSV_ASN1_OK;
}

// Splits one Extension into its OID, its critical flag (default false) and the OCTET STRING that
// wraps the body, then dispatches on the OID. A body error in a recognised extension fails the
// whole certificate. Unrecognised ones only bump counters, and chain validation turns the critical
// count into QSV_UnconsumedCriticalExtension.
[[nodiscard]] int32_t ParseExtension(QSV_Span element, QSV_Certificate* c) {
  QSV_Span seq;
  QSV_REQUIRE(WholeSequence(element, &seq));
  QSV_Span id;
  QSV_Span value;
  bool critical = false;
  QSV_REQUIRE(QSV_Der_Expect(&seq, &id, QSV_TAG_OID));
  QSV_REQUIRE(QSV_Der_OptionalBoolean(&seq, &critical, false));
  QSV_REQUIRE(QSV_Der_Expect(&seq, &value, QSV_TAG_OCTET_STRING) && seq.length == 0);

  // Records the critical flag the first time a recognised extension appears; a second occurrence
  // returns false, which fails the parse.
  auto once = [&](bool& present, bool& criticalOut) {
    if (present) return false;  // a recognised extension occurring twice
    present = true;
    criticalOut = critical;
    return true;
  };
  if (QSV_Span_Equal(id, oid::AuthorityKeyIdentifier())) {
    QSV_REQUIRE(once(c->authorityKeyId.present, c->authorityKeyId.critical));
    return ParseAuthorityKeyId(value, c);
  }
  if (QSV_Span_Equal(id, oid::SubjectKeyIdentifier())) {
    QSV_REQUIRE(once(c->subjectKeyId.present, c->subjectKeyId.critical));
    QSV_REQUIRE(QSV_Der_Expect(&value, &c->subjectKeyId.value, QSV_TAG_OCTET_STRING) &&
                value.length == 0);
    return QSV_ASN1_OK;
  }
  if (QSV_Span_Equal(id, oid::BasicConstraints())) {
    QSV_REQUIRE(once(c->basicConstraints.present, c->basicConstraints.critical));
    return ParseBasicConstraints(value, c);
  }
  if (QSV_Span_Equal(id, oid::KeyUsage())) {
    QSV_REQUIRE(once(c->keyUsage.present, c->keyUsage.critical));
    return ParseKeyUsage(value, c);
  }
  if (QSV_Span_Equal(id, oid::ExtKeyUsage())) {
    QSV_REQUIRE(once(c->extendedKeyUsage.present, c->extendedKeyUsage.critical));
    return ParseExtendedKeyUsage(value, c);
  }
  if (QSV_Span_Equal(id, oid::CrlDistributionPoints())) {
    QSV_REQUIRE(once(c->crlDistributionPoints.present, c->crlDistributionPoints.critical));
    // CRL distribution points are not decoded; the OID and raw body are kept as spans into the
    // record's DER copy.
    c->crlDistributionPoints.extensionId = id;
    c->crlDistributionPoints.value = value;
    return QSV_ASN1_OK;
  }
  if (QSV_Span_Equal(id, oid::PurposeListExtension())) {
    QSV_REQUIRE(once(c->purposes.present, c->purposes.critical));
    return ParsePurposes(value, c);
  }
  ++c->unrecognisedExtensions;
  if (critical) ++c->unrecognisedCriticalExtensions;
  return QSV_ASN1_OK;
}

// Consumes the TBSCertificate fields in their fixed order: the explicit [0] version (default 0),
// serial, inner signature algorithm, issuer, validity, subject and SubjectPublicKeyInfo. Issuer
// and subject are kept as undecoded elements, so later span comparisons match whole encodings.
[[nodiscard]] int32_t ParseTbs(QSV_Span tbs, QSV_Certificate* c) {
  QSV_Span seq;
  QSV_REQUIRE(WholeSequence(tbs, &seq));
  QSV_REQUIRE(QSV_Der_OptionalExplicitUint64(&seq, &c->version, 0, QSV_TAG_CONTEXT_CONSTRUCTED));
  QSV_REQUIRE(QSV_Der_Expect(&seq, &c->serialNumber, QSV_TAG_INTEGER));
  QSV_TRY(QSV_ParseAlgorithmId(&seq, &c->tbsSignatureAlgorithm));
  QSV_REQUIRE(QSV_Der_AnyElement(&seq, &c->issuer));
  QSV_Span validity;
  QSV_REQUIRE(QSV_Der_Expect(&seq, &validity, QSV_TAG_SEQUENCE));
  QSV_REQUIRE(QSV_Der_Time(&validity, &c->notBefore));
  QSV_REQUIRE(QSV_Der_Time(&validity, &c->notAfter));
  QSV_REQUIRE(validity.length == 0);
  QSV_REQUIRE(QSV_Der_AnyElement(&seq, &c->subject));
  QSV_Span spki;
  QSV_REQUIRE(QSV_Der_Expect(&seq, &spki, QSV_TAG_SEQUENCE));
  // The key algorithm parameters and the BIT STRING are only checked later, by
  // QSV_CheckCertificateAlgorithms and KeyInfo.
  QSV_TRY(QSV_ParseAlgorithmId(&spki, &c->publicKeyAlgorithm));
  QSV_REQUIRE(QSV_Der_Expect(&spki, &c->publicKey, QSV_TAG_BIT_STRING) && spki.length == 0);
  bool present = false;
  QSV_REQUIRE(QSV_Der_Optional(&seq, nullptr, &present, QSV_TAG_CONTEXT_CONSTRUCTED + 1));
  QSV_REQUIRE(QSV_Der_Optional(&seq, nullptr, &present, QSV_TAG_CONTEXT_CONSTRUCTED + 2));
  QSV_Span explicitExtensions;
  QSV_REQUIRE(
      QSV_Der_Optional(&seq, &explicitExtensions, &present, QSV_TAG_CONTEXT_CONSTRUCTED + 3));
  QSV_REQUIRE(seq.length == 0);
  // present is tested after the [3] lookup, the last call to write it.
  if (!present) return QSV_ASN1_OK;
  QSV_Span extensions;
  QSV_REQUIRE(WholeSequence(explicitExtensions, &extensions));
  while (extensions.length != 0) {
    QSV_Span extension;
    QSV_REQUIRE(QSV_Der_AnyElement(&extensions, &extension));
    QSV_TRY(ParseExtension(extension, c));
  }
  return QSV_ASN1_OK;
}

// Keeps tbs as the complete TBS element because that encoding is what the signature digest covers.
// The algorithm check runs last because it needs both signature algorithms and the key algorithm
// filled in.
[[nodiscard]] int32_t ParseCertificate(QSV_Certificate* c) {
  QSV_Span input{c->der.data, c->der.length};
  QSV_Span seq;
  QSV_REQUIRE(WholeSequence(input, &seq));
  QSV_REQUIRE(QSV_Der_ExpectElement(&seq, &c->tbs, QSV_TAG_SEQUENCE));
  QSV_TRY(QSV_ParseAlgorithmId(&seq, &c->signatureAlgorithm));
  QSV_REQUIRE(QSV_Der_Expect(&seq, &c->signature, QSV_TAG_BIT_STRING) && seq.length == 0);
  QSV_TRY(ParseTbs(c->tbs, c));
  return QSV_CheckCertificateAlgorithms(*c);
}

bool SameAlgorithm(const QSV_AlgorithmId& a, const QSV_AlgorithmId& b) {
  return QSV_Span_Equal(a.oid, b.oid) && QSV_Span_Equal(a.parameters, b.parameters);
}

}  // namespace

// Works on copies, so cursor and out change only on success and a failed read leaves the caller's
// position intact. At most one parameters element is allowed, and it stays empty when absent,
// which QSV_DigestAlgorithmNumber depends on.
int32_t QSV_ParseAlgorithmId(QSV_Span* cursor, QSV_AlgorithmId* out) {
  if (cursor == nullptr || out == nullptr) return QSV_ASN1_BAD_ARGUMENT;
  QSV_Span work = *cursor;
  QSV_Span seq;
  QSV_AlgorithmId result;
  QSV_REQUIRE(QSV_Der_Expect(&work, &seq, QSV_TAG_SEQUENCE));
  QSV_REQUIRE(QSV_Der_Expect(&seq, &result.oid, QSV_TAG_OID));
  if (seq.length != 0) QSV_REQUIRE(QSV_Der_AnyElement(&seq, &result.parameters));
  QSV_REQUIRE(seq.length == 0);
  *out = result;
  *cursor = work;
  return QSV_ASN1_OK;
}

// Returns the 1-based position in kSets, or 0 for an unknown OID. Positions 1 to 4 are the sets
// accepted for 256-bit keys and 5 to 7 those for 512-bit keys, so reordering kSets changes these
// meanings.
uint32_t QSV_GostParamSetNumber(QSV_Span oid) {
  static QSV_Span (*const kSets[])() = {oid::CryptoProParamSetA, oid::CryptoProParamSetB,
                                        oid::CryptoProParamSetC, oid::Tc26ParamSet256A,
                                        oid::Tc26ParamSet512A,   oid::Tc26ParamSet512B,
                                        oid::Tc26ParamSet512C};
  for (uint32_t i = 0; i < 7; ++i) {
    if (QSV_Span_Equal(oid, kSets[i]())) return i + 1;
  }
  return 0;
}

// The results match QSV_DigestAlgorithmNumber: 1 is Gost2012Digest256 and 2 is Gost2012Digest512.
uint32_t QSV_GostDefaultDigest(uint32_t paramSet) {
  if (paramSet >= 1 && paramSet <= 4) return 1;
  if (paramSet >= 5 && paramSet <= 7) return 2;
  return 0;
}

// A digest identifier carrying any parameters is treated as unknown.
uint32_t QSV_DigestAlgorithmNumber(const QSV_AlgorithmId& algorithm) {
  if (algorithm.parameters.length != 0) return 0;
  if (QSV_Span_Equal(algorithm.oid, oid::Gost2012Digest256())) return 1;
  if (QSV_Span_Equal(algorithm.oid, oid::Gost2012Digest512())) return 2;
  return 0;
}

int32_t QSV_ParseGostKeyParameters(QSV_Span parameters, QSV_Span* paramSet,
                                   QSV_Span* digestParamSet) {
  if (paramSet == nullptr || digestParamSet == nullptr) return QSV_ASN1_BAD_ARGUMENT;
  QSV_Span seq;
  QSV_Span set;
  QSV_Span digest;
  bool present = false;
  QSV_REQUIRE(WholeSequence(parameters, &seq));
  QSV_REQUIRE(QSV_Der_Expect(&seq, &set, QSV_TAG_OID));
  // An absent digest OID comes back as an empty span, which callers read as "use the set's
  // default".
  QSV_REQUIRE(QSV_Der_Optional(&seq, &digest, &present, QSV_TAG_OID));
  QSV_REQUIRE(seq.length == 0);
  *paramSet = set;
  *digestParamSet = present ? digest : QSV_Span{};
  return QSV_ASN1_OK;
}

int32_t QSV_ParseGostPublicKey(QSV_Span bitString, QSV_Span* key) {
  if (key == nullptr) return QSV_ASN1_BAD_ARGUMENT;
  // bitString is BIT STRING content: the unused-bit byte must be 0, and the rest must be exactly
  // one OCTET STRING holding the key.
  QSV_REQUIRE(bitString.length >= 1 && bitString.data[0] == 0);
  QSV_Span rest{bitString.data + 1, bitString.length - 1};
  QSV_Span octets;
  QSV_REQUIRE(QSV_Der_Expect(&rest, &octets, QSV_TAG_OCTET_STRING) && rest.length == 0);
  *key = octets;
  return QSV_ASN1_OK;
}

// Non-GOST keys pass after only the signature-algorithm match. Sets 1 to 3 must name the digest
// explicitly, while the others may omit it. A 256-bit key on set 4 with no digest passes, but on
// set 1 with no digest it fails because the empty span does not equal the expected OID.
int32_t QSV_CheckCertificateAlgorithms(const QSV_Certificate& c) {
  if (!SameAlgorithm(c.signatureAlgorithm, c.tbsSignatureAlgorithm)) return QSV_ASN1_MISMATCH;
  bool key256 = QSV_Span_Equal(c.publicKeyAlgorithm.oid, oid::Gost2012Key256());
  bool key512 = QSV_Span_Equal(c.publicKeyAlgorithm.oid, oid::Gost2012Key512());
  if (!key256 && !key512) return QSV_ASN1_OK;
  QSV_Span set;
  QSV_Span digest;
  QSV_TRY(QSV_ParseGostKeyParameters(c.publicKeyAlgorithm.parameters, &set, &digest));
  uint32_t number = QSV_GostParamSetNumber(set);
  if (key256 ? (number < 1 || number > 4) : (number < 5 || number > 7)) return QSV_ASN1_MISMATCH;
  QSV_Span expected = key256 ? oid::Gost2012Digest256() : oid::Gost2012Digest512();
  if (number <= 3) {
    if (!QSV_Span_Equal(digest, expected)) return QSV_ASN1_MISMATCH;  // required
  } else if (digest.length != 0 && !QSV_Span_Equal(digest, expected)) {
    return QSV_ASN1_MISMATCH;
  }
  return QSV_ASN1_OK;
}

// Copies der first so every stored span points into memory the record owns. On failure *out is
// untouched; QSV_Certificate_Free then also releases the DER copy and the purposes array.
int32_t QSV_Certificate_Parse(const uint8_t* der, uint32_t length, QSV_Certificate** out) {
  if (der == nullptr || length == 0 || out == nullptr) return QSV_ASN1_BAD_ARGUMENT;
  QSV_Certificate* c = AllocRecord<QSV_Certificate>();
  if (c == nullptr) return QSV_ASN1_NO_MEMORY;
  if (QSV_Buffer_Copy(der, length, &c->der) != QSV_OK) {
    FreeRecord(c);
    return QSV_ASN1_NO_MEMORY;
  }
  int32_t code = ParseCertificate(c);
  if (code != QSV_ASN1_OK) {
    QSV_Certificate_Free(c);
    return code;
  }
  *out = c;
  return QSV_ASN1_OK;
}

// Spans taken from the record point into the DER copy and are invalid after this.
void QSV_Certificate_Free(QSV_Certificate* certificate) {
  if (certificate == nullptr) return;
  QSV_Platform_Free(certificate->purposes.oids);
  QSV_Buffer_Free(&certificate->der);
  FreeRecord(certificate);
}
