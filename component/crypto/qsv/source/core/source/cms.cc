// CMS structures: ContentInfo, SignedData, SignerInfo, attributes, TSTInfo
// and the signed file-digest structure.
#include <new>

#include "crypto/qsv_core/structures.h"
#include "parse_util.h"

using crypto::qsv::detail::AllocRecord;
using crypto::qsv::detail::FreeRecord;
using crypto::qsv::detail::WholeSequence;

namespace {

// List release callbacks: copies made by PushCopy are freed as plain blocks, while certificates
// and signers go through their own free functions.
void ReleaseSpan(void* element) { QSV_Platform_Free(element); }
void ReleaseAlgorithm(void* element) { QSV_Platform_Free(element); }
void ReleaseCertificate(void* element) {
  QSV_Certificate_Free(static_cast<QSV_Certificate*>(element));
}
void ReleaseSigner(void* element) { QSV_SignerInfo_Free(static_cast<QSV_SignerInfo*>(element)); }
// An attribute owns its values list, so the list is released before the record itself.
void ReleaseAttribute(void* element) {
  auto* attribute = static_cast<QSV_Attribute*>(element);
  QSV_List_Free(attribute->values);
  FreeRecord(attribute);
}

// Appends a copy of value to list; the list releases it.
template <typename T>
[[nodiscard]] int32_t PushCopy(QSV_List* list, const T& value) {
  // The copy is a plain struct assignment, so a copied QSV_Span still points into the input bytes
  // and those bytes must outlive the list.
  T* copy = AllocRecord<T>();
  if (copy == nullptr) return QSV_ASN1_NO_MEMORY;
  *copy = value;
  // Until the push succeeds the list does not own the copy, so it is freed here.
  if (QSV_List_PushBack(list, copy) != QSV_OK) {
    FreeRecord(copy);
    return QSV_ASN1_NO_MEMORY;
  }
  return QSV_ASN1_OK;
}

// Pushes an owned record, releasing it when the push fails.
template <typename T>
[[nodiscard]] int32_t PushOwned(QSV_List* list, T* record, void (*release)(void*)) {
  // On a failed push the record is released here, so the caller must not free it after calling,
  // whatever the result.
  if (QSV_List_PushBack(list, record) != QSV_OK) {
    release(record);
    return QSV_ASN1_NO_MEMORY;
  }
  return QSV_ASN1_OK;
}

[[nodiscard]] int32_t NewList(QSV_ReleaseFn release, QSV_List** out) {
  // Any list-creation failure is reported as QSV_ASN1_NO_MEMORY.
  return QSV_List_Create(release, out) == QSV_OK ? QSV_ASN1_OK : QSV_ASN1_NO_MEMORY;
}

// An attribute is a SEQUENCE of a type OID and a SET of values with nothing after it;
// attribute->values must already exist, and an empty SET leaves it empty.
[[nodiscard]] int32_t ParseAttribute(QSV_Span element, QSV_Attribute* attribute) {
  QSV_Span seq;
  QSV_Span values;
  QSV_REQUIRE(WholeSequence(element, &seq));
  QSV_REQUIRE(QSV_Der_Expect(&seq, &attribute->type, QSV_TAG_OID));
  QSV_REQUIRE(QSV_Der_Expect(&seq, &values, QSV_TAG_SET) && seq.length == 0);
  while (values.length != 0) {
    QSV_Span value;
    // Each value is stored as its whole element, tag and length included, not just its content.
    QSV_REQUIRE(QSV_Der_AnyElement(&values, &value));
    QSV_TRY(PushCopy(attribute->values, value));
  }
  return QSV_ASN1_OK;
}

// Reads version, the digestAlgorithms SET, encapContentInfo, optional [0] certificates, optional
// [1] CRLs and the signerInfos SET, in that order; the three lists must already exist, and on
// failure whatever was pushed stays in them for QSV_SignedData_Free.
[[nodiscard]] int32_t ParseSignedDataContent(QSV_Span element, QSV_SignedData* sd) {
  QSV_Span seq;
  QSV_REQUIRE(WholeSequence(element, &seq));
  QSV_REQUIRE(QSV_Der_Uint64(&seq, &sd->version, QSV_TAG_INTEGER));
  QSV_Span algorithms;
  QSV_REQUIRE(QSV_Der_Expect(&seq, &algorithms, QSV_TAG_SET));
  while (algorithms.length != 0) {
    QSV_AlgorithmId algorithm;
    QSV_TRY(QSV_ParseAlgorithmId(&algorithms, &algorithm));
    QSV_TRY(PushCopy(sd->digestAlgorithms, algorithm));
  }
  // encapContentInfo is kept as a whole unparsed element, the form
  // QSV_ParseEncapsulatedContentInfo takes.
  QSV_REQUIRE(QSV_Der_AnyElement(&seq, &sd->encapContentInfo));
  QSV_Span certificates;
  bool present = false;
  // present is reused for the CRLs below; QSV_Der_Optional sets it on every successful call.
  QSV_REQUIRE(QSV_Der_Optional(&seq, &certificates, &present, QSV_TAG_CONTEXT_CONSTRUCTED + 0));
  while (present && certificates.length != 0) {
    QSV_Span der;
    QSV_REQUIRE(QSV_Der_AnyElement(&certificates, &der));
    QSV_Certificate* certificate = nullptr;
    QSV_TRY(QSV_Certificate_Parse(der.data, der.length, &certificate));
    QSV_TRY(PushOwned(sd->certificates, certificate, ReleaseCertificate));
  }
  QSV_Span crls;
  QSV_REQUIRE(QSV_Der_Optional(&seq, &crls, &present, QSV_TAG_CONTEXT_CONSTRUCTED + 1));
  while (present && crls.length != 0) QSV_REQUIRE(QSV_Der_AnyElement(&crls, nullptr));
  QSV_Span signers;
  // The signerInfos SET must be the last field; trailing bytes fail the parse.
  QSV_REQUIRE(QSV_Der_Expect(&seq, &signers, QSV_TAG_SET) && seq.length == 0);
  while (signers.length != 0) {
    QSV_Span signerElement;
    QSV_REQUIRE(QSV_Der_AnyElement(&signers, &signerElement));
    QSV_SignerInfo* signer = nullptr;
    QSV_TRY(QSV_SignerInfo_Parse(signerElement, &signer));
    QSV_TRY(PushOwned(sd->signers, signer, ReleaseSigner));
  }
  return QSV_ASN1_OK;
}

// The signer identifier is accepted in three forms, but only the key-identifier forms fill
// subjectKeyId; attributes are parsed only after the whole sequence has been consumed.
[[nodiscard]] int32_t ParseSignerContent(QSV_Span element, QSV_SignerInfo* s) {
  QSV_Span seq;
  QSV_REQUIRE(WholeSequence(element, &seq));
  QSV_REQUIRE(QSV_Der_Uint64(&seq, &s->version, QSV_TAG_INTEGER));
  // PeekTag is false on an empty sequence, so a truncated SignerInfo falls through to the last
  // branch and fails there.
  if (QSV_Der_PeekTag(seq, QSV_TAG_SEQUENCE)) {
    // Issuer and serial number: checked for form, not kept.
    QSV_Span sid;
    QSV_REQUIRE(QSV_Der_Expect(&seq, &sid, QSV_TAG_SEQUENCE));
    // The issuer Name is skipped as any element; the serial INTEGER must then end the identifier.
    QSV_REQUIRE(QSV_Der_AnyElement(&sid, nullptr));
    QSV_REQUIRE(QSV_Der_Expect(&sid, nullptr, QSV_TAG_INTEGER) && sid.length == 0);
  } else if (QSV_Der_PeekTag(seq, QSV_TAG_CONTEXT_PRIMITIVE + 0)) {
    // The RFC 5652 form (implicit tag), as CMS signers write it.
    QSV_REQUIRE(QSV_Der_Expect(&seq, &s->subjectKeyId, QSV_TAG_CONTEXT_PRIMITIVE + 0));
  } else {
    // The remaining form is a constructed [0] holding exactly one OCTET STRING; any other tag
    // fails here.
    QSV_Span sid;
    QSV_REQUIRE(QSV_Der_Expect(&seq, &sid, QSV_TAG_CONTEXT_CONSTRUCTED + 0));
    QSV_REQUIRE(QSV_Der_Expect(&sid, &s->subjectKeyId, QSV_TAG_OCTET_STRING) && sid.length == 0);
  }
  QSV_TRY(QSV_ParseAlgorithmId(&seq, &s->digestAlgorithm));
  if (QSV_Der_PeekTag(seq, QSV_TAG_CONTEXT_CONSTRUCTED + 0)) {
    // The whole [0] element is kept, header included, because QSV_ParseAttributes expects to read
    // that tag itself.
    QSV_REQUIRE(QSV_Der_ExpectElement(&seq, &s->signedAttrs, QSV_TAG_CONTEXT_CONSTRUCTED + 0));
  }
  QSV_TRY(QSV_ParseAlgorithmId(&seq, &s->signatureAlgorithm));
  QSV_REQUIRE(QSV_Der_Expect(&seq, &s->signature, QSV_TAG_OCTET_STRING));
  if (QSV_Der_PeekTag(seq, QSV_TAG_CONTEXT_CONSTRUCTED + 1)) {
    QSV_REQUIRE(QSV_Der_ExpectElement(&seq, &s->unsignedAttrs, QSV_TAG_CONTEXT_CONSTRUCTED + 1));
  }
  QSV_REQUIRE(seq.length == 0);
  // A zero length means the field was absent; a present but empty attribute set is rejected by
  // QSV_ParseAttributes.
  if (s->signedAttrs.length != 0) {
    QSV_TRY(
        QSV_ParseAttributes(s->signedAttrs, QSV_TAG_CONTEXT_CONSTRUCTED + 0, &s->signedAttributes));
  }
  if (s->unsignedAttrs.length != 0) {
    QSV_TRY(QSV_ParseAttributes(s->unsignedAttrs, QSV_TAG_CONTEXT_CONSTRUCTED + 1,
                                &s->unsignedAttributes));
  }
  return QSV_ASN1_OK;
}

// Accuracy is an optional SEQUENCE of seconds INTEGER, millis [0] and micros [1], each optional
// but only in that order; e.g. seconds 2 and millis 500 give accuracySeconds 2 and accuracyMillis
// 500, while micros before millis leaves bytes unread and fails the final length check.
[[nodiscard]] int32_t ParseAccuracy(QSV_Span* seq, QSV_TstInfo* t) {
  QSV_Span accuracy;
  QSV_REQUIRE(QSV_Der_Optional(seq, &accuracy, &t->hasAccuracy, QSV_TAG_SEQUENCE));
  if (!t->hasAccuracy) return QSV_ASN1_OK;
  uint64_t value = 0;
  if (QSV_Der_PeekTag(accuracy, QSV_TAG_INTEGER)) {
    // Seconds above UINT32_MAX are rejected so the narrowing cast below is lossless.
    QSV_REQUIRE(QSV_Der_Uint64(&accuracy, &value, QSV_TAG_INTEGER) && value <= UINT32_MAX);
    t->accuracySeconds = static_cast<uint32_t>(value);
  }
  if (QSV_Der_PeekTag(accuracy, QSV_TAG_CONTEXT_PRIMITIVE + 0)) {
    QSV_REQUIRE(QSV_Der_Uint64(&accuracy, &value, QSV_TAG_CONTEXT_PRIMITIVE + 0));
    // Millis and micros must lie in 1..999; zero is rejected rather than treated as absent.
    QSV_REQUIRE(value >= 1 && value <= 999);
    t->accuracyMillis = static_cast<uint32_t>(value);
  }
  if (QSV_Der_PeekTag(accuracy, QSV_TAG_CONTEXT_PRIMITIVE + 1)) {
    QSV_REQUIRE(QSV_Der_Uint64(&accuracy, &value, QSV_TAG_CONTEXT_PRIMITIVE + 1));
    QSV_REQUIRE(value >= 1 && value <= 999);
    t->accuracyMicros = static_cast<uint32_t>(value);
  }
  QSV_REQUIRE(accuracy.length == 0);
  return QSV_ASN1_OK;
}

// TSTInfo extensions: any critical one fails the parse.
[[nodiscard]] int32_t CheckTstExtensions(QSV_Span extensions) {
  // Each extension is a SEQUENCE of OID, optional critical BOOLEAN defaulting to false, and an
  // OCTET STRING value; the first critical one ends the scan, so extensions after it are not
  // checked for form.
  while (extensions.length != 0) {
    QSV_Span seq;
    QSV_Span id;
    bool critical = false;
    QSV_REQUIRE(QSV_Der_Expect(&extensions, &seq, QSV_TAG_SEQUENCE));
    QSV_REQUIRE(QSV_Der_Expect(&seq, &id, QSV_TAG_OID));
    QSV_REQUIRE(QSV_Der_OptionalBoolean(&seq, &critical, false));
    QSV_REQUIRE(QSV_Der_Expect(&seq, nullptr, QSV_TAG_OCTET_STRING) && seq.length == 0);
    if (critical) return QSV_ASN1_CRITICAL_EXTENSION;
  }
  return QSV_ASN1_OK;
}

}  // namespace

// ContentInfo is an OID and an explicit [0] holding exactly one element; *content receives that
// whole inner element, and both outputs are written only on success.
int32_t QSV_ParseContentInfo(QSV_Span element, QSV_Span* contentType, QSV_Span* content) {
  if (contentType == nullptr || content == nullptr) return QSV_ASN1_BAD_ARGUMENT;
  QSV_Span seq;
  QSV_Span type;
  QSV_Span explicitContent;
  QSV_Span inner;
  QSV_REQUIRE(WholeSequence(element, &seq));
  QSV_REQUIRE(QSV_Der_Expect(&seq, &type, QSV_TAG_OID));
  QSV_REQUIRE(QSV_Der_Expect(&seq, &explicitContent, QSV_TAG_CONTEXT_CONSTRUCTED + 0));
  QSV_REQUIRE(seq.length == 0);
  QSV_REQUIRE(QSV_Der_AnyElement(&explicitContent, &inner) && explicitContent.length == 0);
  *contentType = type;
  *content = inner;
  return QSV_ASN1_OK;
}

// eContent is optional; when it is absent *content is an empty span, and outputs are written only
// on success.
int32_t QSV_ParseEncapsulatedContentInfo(QSV_Span element, QSV_Span* type, QSV_Span* content) {
  if (type == nullptr || content == nullptr) return QSV_ASN1_BAD_ARGUMENT;
  QSV_Span seq;
  QSV_Span eType;
  QSV_Span octets;
  bool present = false;
  QSV_REQUIRE(WholeSequence(element, &seq));
  QSV_REQUIRE(QSV_Der_Expect(&seq, &eType, QSV_TAG_OID));
  QSV_REQUIRE(QSV_Der_OptionalExplicitOctetString(&seq, &octets, &present,
                                                  QSV_TAG_CONTEXT_CONSTRUCTED + 0));
  QSV_REQUIRE(seq.length == 0);
  *type = eType;
  *content = present ? octets : QSV_Span{};
  return QSV_ASN1_OK;
}

int32_t QSV_ParseAttributes(QSV_Span element, uint32_t tag, QSV_List** out) {
  if (out == nullptr) return QSV_ASN1_BAD_ARGUMENT;
  QSV_Span content;
  // The element must be exactly one element with the given tag, and its content must not be empty.
  QSV_REQUIRE(QSV_Der_Expect(&element, &content, tag) && element.length == 0);
  QSV_REQUIRE(content.length != 0);
  QSV_List* list = nullptr;
  QSV_TRY(NewList(ReleaseAttribute, &list));
  int32_t code = QSV_ASN1_OK;
  while (code == QSV_ASN1_OK && content.length != 0) {
    QSV_Span attributeElement;
    if (!QSV_Der_AnyElement(&content, &attributeElement)) {
      code = QSV_ASN1_MALFORMED;
      break;
    }
    QSV_Attribute* attribute = AllocRecord<QSV_Attribute>();
    // When the values list cannot be created the record has no list, so only the record is freed
    // instead of calling ReleaseAttribute.
    if (attribute == nullptr || NewList(ReleaseSpan, &attribute->values) != QSV_ASN1_OK) {
      FreeRecord(attribute);
      code = QSV_ASN1_NO_MEMORY;
      break;
    }
    // The attribute is pushed before it is parsed, so on a parse failure QSV_List_Free below
    // releases it together with the earlier ones.
    if (QSV_List_PushBack(list, attribute) != QSV_OK) {
      ReleaseAttribute(attribute);
      code = QSV_ASN1_NO_MEMORY;
      break;
    }
    code = ParseAttribute(attributeElement, attribute);
  }
  if (code != QSV_ASN1_OK) {
    QSV_List_Free(list);
    return code;
  }
  *out = list;
  return QSV_ASN1_OK;
}

int32_t QSV_SignerInfo_Parse(QSV_Span element, QSV_SignerInfo** out) {
  if (out == nullptr) return QSV_ASN1_BAD_ARGUMENT;
  QSV_SignerInfo* signer = AllocRecord<QSV_SignerInfo>();
  if (signer == nullptr) return QSV_ASN1_NO_MEMORY;
  // On failure QSV_SignerInfo_Free releases any attribute lists already built, and *out is left
  // untouched.
  int32_t code = ParseSignerContent(element, signer);
  if (code != QSV_ASN1_OK) {
    QSV_SignerInfo_Free(signer);
    return code;
  }
  *out = signer;
  return QSV_ASN1_OK;
}

// Only the attribute lists are owned; the record's spans point into the parsed input and are not
// freed.
void QSV_SignerInfo_Free(QSV_SignerInfo* signer) {
  if (signer == nullptr) return;
  QSV_List_Free(signer->signedAttributes);
  QSV_List_Free(signer->unsignedAttributes);
  FreeRecord(signer);
}

int32_t QSV_SignedData_Parse(QSV_Span element, QSV_SignedData** out) {
  if (out == nullptr) return QSV_ASN1_BAD_ARGUMENT;
  // On any failure the partly built record goes to QSV_SignedData_Free, whose lists release their
  // certificates and signers through the callbacks given here.
  QSV_SignedData* sd = AllocRecord<QSV_SignedData>();
  if (sd == nullptr) return QSV_ASN1_NO_MEMORY;
  int32_t code = NewList(ReleaseAlgorithm, &sd->digestAlgorithms);
  if (code == QSV_ASN1_OK) code = NewList(ReleaseCertificate, &sd->certificates);
  if (code == QSV_ASN1_OK) code = NewList(ReleaseSigner, &sd->signers);
  if (code == QSV_ASN1_OK) code = ParseSignedDataContent(element, sd);
  if (code != QSV_ASN1_OK) {
    QSV_SignedData_Free(sd);
    return code;
  }
  *out = sd;
  return QSV_ASN1_OK;
}

void QSV_SignedData_Free(QSV_SignedData* signedData) {
  if (signedData == nullptr) return;
  QSV_List_Free(signedData->digestAlgorithms);
  QSV_List_Free(signedData->certificates);
  QSV_List_Free(signedData->signers);
  FreeRecord(signedData);
}

int32_t QSV_TstInfo_Parse(QSV_Span element, QSV_TstInfo* out) {
  if (out == nullptr) return QSV_ASN1_BAD_ARGUMENT;
  // Parsed into a local value and assigned to *out only after every check passes, so *out is
  // untouched on failure.
  QSV_TstInfo t;
  QSV_Span seq;
  QSV_Span imprint;
  bool present = false;
  QSV_REQUIRE(WholeSequence(element, &seq));
  QSV_REQUIRE(QSV_Der_Uint64(&seq, &t.version, QSV_TAG_INTEGER));
  QSV_REQUIRE(QSV_Der_Expect(&seq, &t.policy, QSV_TAG_OID));
  QSV_REQUIRE(QSV_Der_Expect(&seq, &imprint, QSV_TAG_SEQUENCE));
  QSV_TRY(QSV_ParseAlgorithmId(&imprint, &t.imprintAlgorithm));
  QSV_REQUIRE(QSV_Der_Expect(&imprint, &t.hashedMessage, QSV_TAG_OCTET_STRING));
  QSV_REQUIRE(imprint.length == 0);
  QSV_REQUIRE(QSV_Der_Expect(&seq, &t.serialNumber, QSV_TAG_INTEGER));
  QSV_REQUIRE(QSV_Der_GeneralizedTime(&seq, &t.genTime, true));
  QSV_TRY(ParseAccuracy(&seq, &t));
  // ordering defaults to false when the BOOLEAN is absent; nonce and tsa are optional, and tsa is
  // kept as a whole element.
  QSV_REQUIRE(QSV_Der_OptionalBoolean(&seq, &t.ordering, false));
  if (QSV_Der_PeekTag(seq, QSV_TAG_INTEGER)) {
    QSV_REQUIRE(QSV_Der_Expect(&seq, &t.nonce, QSV_TAG_INTEGER));
  }
  if (QSV_Der_PeekTag(seq, QSV_TAG_CONTEXT_CONSTRUCTED + 0)) {
    QSV_REQUIRE(QSV_Der_ExpectElement(&seq, &t.tsa, QSV_TAG_CONTEXT_CONSTRUCTED + 0));
  }
  QSV_Span extensions;
  QSV_REQUIRE(QSV_Der_Optional(&seq, &extensions, &present, QSV_TAG_CONTEXT_CONSTRUCTED + 1));
  QSV_REQUIRE(seq.length == 0);
  // Extensions are checked only after the trailing-bytes check has passed.
  if (present) QSV_TRY(CheckTstExtensions(extensions));
  *out = t;
  return QSV_ASN1_OK;
}

// A SEQUENCE of AlgorithmIdentifier and OCTET STRING, optionally followed by one more element of
// any kind that is skipped; a second extra element fails.
int32_t QSV_ParseFileDigest(QSV_Span element, QSV_AlgorithmId* algorithm, QSV_Span* digest) {
  if (algorithm == nullptr || digest == nullptr) return QSV_ASN1_BAD_ARGUMENT;
  QSV_Span seq;
  QSV_AlgorithmId a;
  QSV_Span d;
  QSV_REQUIRE(WholeSequence(element, &seq));
  QSV_TRY(QSV_ParseAlgorithmId(&seq, &a));
  QSV_REQUIRE(QSV_Der_Expect(&seq, &d, QSV_TAG_OCTET_STRING));
  if (seq.length != 0) QSV_REQUIRE(QSV_Der_AnyElement(&seq, nullptr));
  QSV_REQUIRE(seq.length == 0);
  *algorithm = a;
  *digest = d;
  return QSV_ASN1_OK;
}
