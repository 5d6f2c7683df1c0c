// Signer verification with the time stamp as counter-signature.
#include "signer.h"

#include <cstring>

#include "chain.h"
#include "crypto/qsv_core/der.h"
#include "crypto/qsv_core/hasher.h"
#include "crypto/qsv_core/oid.h"
#include "crypto/qsv_core/verifier.h"
#include "parse_util.h"

namespace oid = crypto::qsv::oid;

namespace {

// Chain flag bits that count as findings: any bit outside the lowest byte keeps a chain from being
// marked QSV_Trusted.
constexpr uint32_t kFindings = 0xFFFFFF00u;

// Yields the single value of an attribute, or null when the attribute is absent or has zero or
// several values.
const QSV_Span* OnlyValue(const QSV_Attribute* a) {
  if (a == nullptr || QSV_List_Count(a->values) != 1) return nullptr;
  return static_cast<const QSV_Span*>(QSV_List_Element(QSV_List_First(a->values)));
}

// The attribute of a type when it occurs once; *count tells how often it does.
const QSV_Attribute* Find(const QSV_List* attributes, QSV_Span type, uint32_t* count) {
  const QSV_Attribute* found = nullptr;
  *count = 0;
  if (attributes == nullptr) return nullptr;
  for (QSV_ListNode* n = QSV_List_First(attributes); n != QSV_List_End(attributes);
       n = QSV_List_Next(n)) {
    auto* a = static_cast<const QSV_Attribute*>(QSV_List_Element(n));
    // found keeps the first match while count keeps rising, so callers can refuse an attribute
    // that occurs twice.
    if (QSV_Span_Equal(a->type, type)) {
      if (++*count == 1) found = a;
    }
  }
  return found;
}

// Accepts a UTCTime or a GeneralizedTime without a fraction, and only when that element fills the
// span with no bytes after it.
[[nodiscard]] int32_t DecodeTime(QSV_Span element, uint64_t* time) {
  return (QSV_Der_Time(&element, time) && element.length == 0) ? QSV_OK : QSV_E_MALFORMED;
}

// The signing time must appear as exactly one attribute with exactly one value; anything else,
// absence included, is QSV_E_MALFORMED.
[[nodiscard]] int32_t SigningTimeOf(const QSV_List* attributes, uint64_t* time) {
  uint32_t count = 0;
  const QSV_Span* value = OnlyValue(Find(attributes, oid::SigningTimeAttribute(), &count));
  if (count != 1 || value == nullptr) return QSV_E_MALFORMED;
  return DecodeTime(*value, time);
}

QSV_Span Span(const QSV_Buffer& b) { return QSV_Span{b.data, b.length}; }

// These guards free what they hold when they leave scope, so each early return releases lists,
// buffers and parsed tokens.
struct ListGuard {
  QSV_List* list = nullptr;
  ~ListGuard() { QSV_List_Free(list); }
};
struct BufferGuard {
  QSV_Buffer buffer;
  ~BufferGuard() { QSV_Buffer_Free(&buffer); }
};
struct SignedDataGuard {
  QSV_SignedData* sd = nullptr;
  ~SignedDataGuard() { QSV_SignedData_Free(sd); }
};

// VerifySigner and CheckTimeStamp take the first certificate of a built chain as the leaf and the
// last as the root, and call these only while the tracker reports no findings after chain
// building.
const QSV_Certificate* First(const QSV_List* chain) {
  return static_cast<const QSV_Certificate*>(QSV_List_Element(QSV_List_First(chain)));
}
const QSV_Certificate* LastOf(const QSV_List* chain) {
  return static_cast<const QSV_Certificate*>(
      QSV_List_Element(QSV_List_Previous(QSV_List_End(chain))));
}

// An algorithm counts as listed only when both its OID and its parameter bytes match.
bool ListsAlgorithm(const QSV_List* algorithms, const QSV_AlgorithmId& wanted) {
  for (QSV_ListNode* n = QSV_List_First(algorithms); n != QSV_List_End(algorithms);
       n = QSV_List_Next(n)) {
    auto* a = static_cast<const QSV_AlgorithmId*>(QSV_List_Element(n));
    if (QSV_Span_Equal(a->oid, wanted.oid) && QSV_Span_Equal(a->parameters, wanted.parameters))
      return true;
  }
  return false;
}

// Result of an attribute or signature check as signer flags.
uint32_t AttributeFlags(int32_t code) {
  // An attribute mismatch becomes QSV_SignatureValueNotMatched; any other failure, such as
  // QSV_E_MALFORMED, becomes QSV_MalformedContent.
  return code == QSV_E_ATTRIBUTE_MISMATCH ? QSV_SignatureValueNotMatched : QSV_MalformedContent;
}

bool IsNoMemory(int32_t code) { return code == QSV_E_NO_MEMORY; }

// The time stamp of a signer: a SignedData of one signer whose signed
// attributes give the signing time.
struct TimeStamp {
  // Owns the parsed token; signer points into it, so the TimeStamp must outlive any use of its
  // signer.
  SignedDataGuard token;
  const QSV_SignerInfo* signer = nullptr;
  uint64_t time = 0;
};

// Reads the signer's one time-stamp counter-signature: a ContentInfo of type SignedData with
// exactly one signer, whose signed attributes give the time. *attributeOk turns true once the
// attribute itself occurs once with one value, letting the caller tell a missing or repeated
// attribute apart from a bad token inside it.
[[nodiscard]] int32_t ReadTimeStamp(const QSV_SignerInfo& signer, TimeStamp* out,
                                    bool* attributeOk) {
  *attributeOk = false;
  uint32_t count = 0;
  const QSV_Span* value =
      OnlyValue(Find(signer.unsignedAttributes, oid::TimeStampCounterSignatureAttribute(), &count));
  if (count != 1 || value == nullptr) return QSV_E_MALFORMED;
  *attributeOk = true;
  QSV_Span type, content;
  if (QSV_ParseContentInfo(*value, &type, &content) != 0 ||
      !QSV_Span_Equal(type, oid::CmsSignedData()))
    return QSV_E_MALFORMED;
  int32_t code = QSV_SignedData_Parse(content, &out->token.sd);
  if (code != 0) return QSV_Asn1ToResult(code);
  if (QSV_List_Count(out->token.sd->signers) != 1) return QSV_E_MALFORMED;
  out->signer =
      static_cast<const QSV_SignerInfo*>(QSV_List_Element(QSV_List_First(out->token.sd->signers)));
  return SigningTimeOf(out->signer->signedAttributes, &out->time);
}

// The counter-signer's checks; findings go to the tracker's counter-signer set.
[[nodiscard]] int32_t CheckTimeStamp(QSV_Tracker* t, const QSV_SignerInfo& signer,
                                     const TimeStamp& stamp) {
  // Order of checks: the TSTInfo imprint must equal the digest of the outer signer's signature
  // value, the token's digest algorithm must be listed and consistent, its chain is built at the
  // stamped time, then its signature and signed attributes are checked. Problems become tracker
  // flags; only a negative code from allocation or the tracker is returned.
  const QSV_TrackerOps& o = *t->ops;
  const QSV_TrackerSetup& setup = QSV_Tracker_Setup(t);
  const QSV_SignedData& token = *stamp.token.sd;
  const QSV_SignerInfo& tokenSigner = *stamp.signer;
  QSV_Span type, content;
  QSV_TstInfo tst;
  bool tstOk = QSV_ParseEncapsulatedContentInfo(token.encapContentInfo, &type, &content) == 0 &&
               QSV_Span_Equal(type, oid::TstInfoContentType()) &&
               QSV_TstInfo_Parse(content, &tst) == 0 &&
               QSV_DigestAlgorithmNumber(tst.imprintAlgorithm) != 0;
  if (!tstOk) {
    QSV_TRY(o.addFlags(t, QSV_MalformedContent));
  } else {
    BufferGuard imprint;
    int32_t code = QSV_Digest(QSV_DigestAlgorithmNumber(tst.imprintAlgorithm),
                              signer.signature.data, signer.signature.length, &imprint.buffer);
    // Only running out of memory aborts; any other digest failure counts as an imprint mismatch.
    if (IsNoMemory(code)) return code;
    if (code != QSV_OK || !QSV_Span_Equal(Span(imprint.buffer), tst.hashedMessage))
      QSV_TRY(o.addFlags(t, QSV_SignatureValueNotMatched));
  }
  uint32_t tokenDigest = QSV_DigestAlgorithmNumber(tokenSigner.digestAlgorithm);
  if (!ListsAlgorithm(token.digestAlgorithms, tokenSigner.digestAlgorithm) || tokenDigest == 0 ||
      !QSV_SignatureDigestConsistent(tokenSigner.signatureAlgorithm, tokenSigner.digestAlgorithm))
    QSV_TRY(o.addFlags(t, QSV_MalformedContent));

  ListGuard chain;
  QSV_TRY(QSV_BuildChain(t, setup.checker, stamp.time, token.certificates, tokenSigner.subjectKeyId,
                         setup.roots, setup.rootCount, &chain.list));
  // Any finding so far, from the TSTInfo, the algorithms or the chain, skips the signature checks;
  // the flags already recorded decide the verdict.
  if (o.isCleanSoFar(t) != 1) return QSV_OK;
  BufferGuard signedDigest;
  int32_t code =
      QSV_SignedAttributesDigest(tokenDigest, tokenSigner.signedAttrs, &signedDigest.buffer);
  if (IsNoMemory(code)) return code;
  if (code == QSV_OK)
    code = QSV_CheckSignatureValue(tokenSigner.signature, tokenDigest, Span(signedDigest.buffer),
                                   *First(chain.list));
  if (IsNoMemory(code)) return code;
  if (code != QSV_OK) return o.addFlags(t, QSV_SignatureValueNotMatched);
  BufferGuard contentDigest;
  code = QSV_Digest(tokenDigest, content.data, content.length, &contentDigest.buffer);
  if (IsNoMemory(code)) return code;
  // The signed attributes must name the TSTInfo content type, carry the digest of the TSTInfo
  // bytes, and hold a signing time equal to the one ReadTimeStamp took from them.
  if (code == QSV_OK)
    code = QSV_CheckSignedAttributes(tokenSigner.signedAttributes, oid::TstInfoContentType(),
                                     Span(contentDigest.buffer), &stamp.time);
  if (IsNoMemory(code)) return code;
  if (code != QSV_OK) return o.addFlags(t, AttributeFlags(code));
  return QSV_OK;
}

// One signer, steps from its begin to its end.
[[nodiscard]] int32_t VerifySigner(QSV_Tracker* t, const QSV_SignedData& sd,
                                   const QSV_SignerInfo& signer, QSV_Span contentType,
                                   QSV_Span contentDigest) {
  // Every path after beginSigner either returns early with a code from QSV_TRY or a memory
  // failure, or ends through one endSigner call. The chain is judged at the time-stamp's time, and
  // the signature and counter-signature are checked only once the chain is trusted.
  const QSV_TrackerOps& o = *t->ops;
  const QSV_TrackerSetup& setup = QSV_Tracker_Setup(t);
  const uint32_t algorithm = setup.digestAlgorithm;
  QSV_TRY(o.beginSigner(t, &signer));
  if (!QSV_SignatureDigestConsistent(signer.signatureAlgorithm, signer.digestAlgorithm))
    return o.endSigner(t, &signer, 0, QSV_MalformedContent);
  TimeStamp stamp;
  bool attributeOk = false;
  int32_t code = ReadTimeStamp(signer, &stamp, &attributeOk);
  if (IsNoMemory(code)) return code;
  // A missing or repeated stamp attribute ends the signer as QSV_MalformedContent with time 0; a
  // bad token inside a present attribute also sets QSV_CounterSignatureUsed.
  if (!attributeOk) return o.endSigner(t, &signer, 0, QSV_MalformedContent);
  if (code != QSV_OK)
    return o.endSigner(t, &signer, 0, QSV_MalformedContent | QSV_CounterSignatureUsed);
  const uint64_t time = stamp.time;

  QSV_TRY(o.beginSignerChain(t));
  ListGuard chain;
  QSV_TRY(QSV_BuildChain(t, setup.checker, time, sd.certificates, signer.subjectKeyId, setup.roots,
                         setup.rootCount, &chain.list));
  uint32_t chainFlags = 0;
  if (o.isCleanSoFar(t) == 1) {
    const QSV_Certificate* leaf = First(chain.list);
    const QSV_Certificate* root = LastOf(chain.list);
    // A leaf without a purposes extension passes an empty purpose list.
    QSV_TRY(
        o.checkPurposes(t, leaf->purposes.oids, leaf->purposes.present ? leaf->purposes.count : 0));
    if (o.isCleanSoFar(t) == 1)
      QSV_TRY(o.queryRevocation(t, root->serialNumber, leaf->serialNumber, &chainFlags));
    // QSV_Trusted is added only when the purpose and revocation checks left the tracker clean and
    // the revocation answer set no finding bit.
    if (o.isCleanSoFar(t) == 1 && (chainFlags & kFindings) == 0) chainFlags |= QSV_Trusted;
  }
  QSV_TRY(o.endSignerChain(t, chainFlags));
  // An untrusted chain ends the signer with its time and no flags of its own; the chain verdict
  // already went to endSignerChain.
  if (o.isCleanSoFar(t) != 1 || !(chainFlags & QSV_Trusted))
    return o.endSigner(t, &signer, time, 0);
  const QSV_Certificate* leaf = First(chain.list);

  BufferGuard signedDigest;
  QSV_Span digest = contentDigest;
  // With signed attributes, they must name the content type and carry the content digest, and the
  // signature then covers their own digest; without them it covers the content digest directly. No
  // signing-time attribute is demanded here.
  if (signer.signedAttrs.length != 0) {
    code = QSV_CheckSignedAttributes(signer.signedAttributes, contentType, contentDigest, nullptr);
    if (IsNoMemory(code)) return code;
    if (code != QSV_OK) return o.endSigner(t, &signer, time, AttributeFlags(code));
    code = QSV_SignedAttributesDigest(algorithm, signer.signedAttrs, &signedDigest.buffer);
    if (IsNoMemory(code)) return code;
    if (code != QSV_OK) return o.endSigner(t, &signer, time, QSV_MalformedContent);
    digest = Span(signedDigest.buffer);
  }
  code = QSV_CheckSignatureValue(signer.signature, algorithm, digest, *leaf);
  if (IsNoMemory(code)) return code;
  if (code != QSV_OK) return o.endSigner(t, &signer, time, QSV_SignatureValueNotMatched);

  // The counter-signer is checked last, with its own begin and end; its verdict and the signer's
  // are QSV_Trusted only if no finding has been recorded.
  QSV_TRY(o.beginCounterSigner(t));
  QSV_TRY(CheckTimeStamp(t, signer, stamp));
  QSV_TRY(o.endCounterSigner(t, o.isCleanSoFar(t) == 1 ? static_cast<uint32_t>(QSV_Trusted) : 0u));
  return o.endSigner(t, &signer, time,
                     o.isCleanSoFar(t) == 1 ? static_cast<uint32_t>(QSV_Trusted) : 0u);
}

}  // namespace

// Pairs a GOST 2012 signature or key OID with its digest: the 256-bit OIDs need digest algorithm
// number 1, the 512-bit ones number 2. Any other signature algorithm is refused.
bool QSV_SignatureDigestConsistent(const QSV_AlgorithmId& signature,
                                   const QSV_AlgorithmId& digest) {
  uint32_t number = QSV_DigestAlgorithmNumber(digest);
  if (QSV_Span_Equal(signature.oid, oid::Gost2012Signature256()) ||
      QSV_Span_Equal(signature.oid, oid::Gost2012Key256()))
    return number == 1;
  if (QSV_Span_Equal(signature.oid, oid::Gost2012Signature512()) ||
      QSV_Span_Equal(signature.oid, oid::Gost2012Key512()))
    return number == 2;
  return false;
}

// Form errors return QSV_E_MALFORMED at once, while a value mismatch is only remembered, so a
// later form error still wins: a wrong content type followed by a repeated message digest gives
// QSV_E_MALFORMED. With signingTime null, signing-time attributes are skipped like any other type.
int32_t QSV_CheckSignedAttributes(const QSV_List* attributes, QSV_Span contentType,
                                  QSV_Span messageDigest, const uint64_t* signingTime) {
  if (attributes == nullptr) return QSV_E_MALFORMED;
  bool typeSeen = false, digestSeen = false, timeSeen = false;
  int32_t mismatch = QSV_OK;
  for (QSV_ListNode* n = QSV_List_First(attributes); n != QSV_List_End(attributes);
       n = QSV_List_Next(n)) {
    auto* a = static_cast<const QSV_Attribute*>(QSV_List_Element(n));
    bool* seen = nullptr;
    if (QSV_Span_Equal(a->type, oid::ContentTypeAttribute()))
      seen = &typeSeen;
    else if (QSV_Span_Equal(a->type, oid::MessageDigestAttribute()))
      seen = &digestSeen;
    else if (signingTime != nullptr && QSV_Span_Equal(a->type, oid::SigningTimeAttribute()))
      seen = &timeSeen;
    else
      continue;
    const QSV_Span* value = OnlyValue(a);
    // A second attribute of the same type, or one without exactly one value, is malformed.
    if (*seen || value == nullptr) return QSV_E_MALFORMED;
    *seen = true;
    QSV_Span cursor = *value, inner;
    if (seen == &typeSeen) {
      if (!QSV_Der_Expect(&cursor, &inner, QSV_TAG_OID) || cursor.length != 0)
        return QSV_E_MALFORMED;
      if (!QSV_Span_Equal(inner, contentType)) mismatch = QSV_E_ATTRIBUTE_MISMATCH;
    } else if (seen == &digestSeen) {
      if (!QSV_Der_Expect(&cursor, &inner, QSV_TAG_OCTET_STRING) || cursor.length != 0)
        return QSV_E_MALFORMED;
      if (!QSV_Span_Equal(inner, messageDigest)) mismatch = QSV_E_ATTRIBUTE_MISMATCH;
    } else {
      uint64_t time = 0;
      if (DecodeTime(*value, &time) != QSV_OK) return QSV_E_MALFORMED;
      if (time != *signingTime) mismatch = QSV_E_ATTRIBUTE_MISMATCH;
    }
  }
  // Content type and message digest are always required; the signing time only when the caller
  // passes one.
  if (!typeSeen || !digestSeen || (signingTime != nullptr && !timeSeen)) return QSV_E_MALFORMED;
  return mismatch;
}

int32_t QSV_SignedAttributesDigest(uint32_t algorithm, QSV_Span signedAttrs, QSV_Buffer* out) {
  if (out == nullptr) return QSV_E_BAD_ARGUMENT;
  if (signedAttrs.data == nullptr || signedAttrs.length == 0 || signedAttrs.data[0] != 0xA0)
    return QSV_E_MALFORMED;
  // The SET OF as CMS digests it: the implicit [0] tag back to SET.
  auto* copy = static_cast<uint8_t*>(QSV_Platform_Alloc(signedAttrs.length));
  if (copy == nullptr) return QSV_E_NO_MEMORY;
  std::memcpy(copy, signedAttrs.data, signedAttrs.length);
  // The tag is changed on a copy so the caller's encoding keeps its [0] tag; only the first byte
  // differs and the length is unchanged.
  copy[0] = 0x31;
  int32_t code = QSV_Digest(algorithm, copy, signedAttrs.length, out);
  QSV_Platform_Free(copy);
  return code;
}

// Checks the SignedData as a whole, then each signer. Whole-object problems (the setup's digest
// algorithm not listed, too many signers, unreadable encapsulated content) are recorded as
// QSV_MalformedContent and no signer is looked at. The content is digested once and shared by all
// signers.
int32_t QSV_VerifySigners(QSV_Tracker* tracker, const QSV_SignedData* signedData) {
  if (tracker == nullptr || signedData == nullptr) return QSV_E_BAD_ARGUMENT;
  const QSV_TrackerOps& o = *tracker->ops;
  const uint32_t algorithm = QSV_Tracker_Setup(tracker).digestAlgorithm;
  bool listed = false;
  for (QSV_ListNode* n = QSV_List_First(signedData->digestAlgorithms);
       n != QSV_List_End(signedData->digestAlgorithms) && !listed; n = QSV_List_Next(n))
    listed = QSV_DigestAlgorithmNumber(*static_cast<const QSV_AlgorithmId*>(QSV_List_Element(n))) ==
             algorithm;
  QSV_Span type, content;
  if (!listed || QSV_List_Count(signedData->signers) > kQsvMaxSignersPerSignature ||
      QSV_ParseEncapsulatedContentInfo(signedData->encapContentInfo, &type, &content) != 0)
    return o.addFlags(tracker, QSV_MalformedContent);
  BufferGuard contentDigest;
  QSV_TRY(QSV_Digest(algorithm, content.data, content.length, &contentDigest.buffer));
  for (QSV_ListNode* n = QSV_List_First(signedData->signers);
       n != QSV_List_End(signedData->signers); n = QSV_List_Next(n)) {
    // The tracker decides how many signers to examine: negative aborts, zero stops the walk with
    // QSV_OK, positive goes on.
    int32_t more = o.askMoreSigners(tracker);
    if (more < 0) return more;
    if (more == 0) break;
    auto* signer = static_cast<const QSV_SignerInfo*>(QSV_List_Element(n));
    // Signers using a digest algorithm other than the setup's are skipped without any flag.
    if (QSV_DigestAlgorithmNumber(signer->digestAlgorithm) != algorithm) continue;
    QSV_TRY(VerifySigner(tracker, *signedData, *signer, type, Span(contentDigest.buffer)));
  }
  return QSV_OK;
}
