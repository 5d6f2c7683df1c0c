// Parsers of X.509 certificates and CMS structures (ContentInfo, SignedData,
// SignerInfo, attributes, RFC 3161 TSTInfo) and the GOST key helpers.
// Parsers walk the strict DER reader and return the ASN.1 layer codes:
// 0 success, 2 malformed, 3 missing argument, 4 out of memory, 5 critical
// TSTInfo extension, 6 algorithm mismatch (1 when two passes disagree).
// Records are written only on success. Spans point into the parsed bytes:
// a certificate owns a copy of its DER; SignedData, SignerInfo and TSTInfo
// records point into the caller's buffer, which must outlive them.
// Records are not shared between threads while being freed.
#pragma once

#include <cstdint>

#include "crypto/qsv_core/types.h"

struct QSV_List;

struct QSV_AlgorithmId {
  QSV_Span oid;
  QSV_Span parameters;  // whole element; empty when absent
};

struct QSV_KeyUsage {
  bool present = false;
  bool critical = false;
  uint8_t unusedBits = 0;
  QSV_Span bits;  // the octets after the padding count
};

enum QSV_ExtendedKeyUsageFlag : uint32_t {
  QSV_EKU_ServerAuth = 0x1,
  QSV_EKU_ClientAuth = 0x2,
  QSV_EKU_CodeSigning = 0x4,
  QSV_EKU_EmailProtection = 0x8,
  QSV_EKU_TimeStamping = 0x10,
  QSV_EKU_OcspSigning = 0x20,
  QSV_EKU_Any = 0x40,
};

struct QSV_Certificate {
  uint64_t version = 0;
  QSV_Span serialNumber;  // INTEGER content as encoded
  QSV_AlgorithmId tbsSignatureAlgorithm;
  QSV_Span issuer;  // whole Name element
  uint64_t notBefore = 0;
  uint64_t notAfter = 0;
  QSV_Span subject;  // whole Name element
  QSV_AlgorithmId publicKeyAlgorithm;
  QSV_Span publicKey;  // BIT STRING content

  struct {
    bool present = false, critical = false;
    QSV_Span keyIdentifier, authorityCertIssuer, authorityCertSerialNumber;
  } authorityKeyId;
  struct {
    bool present = false, critical = false;
    QSV_Span value;
  } subjectKeyId;
  struct {
    bool present = false, critical = false, cA = false;
    int64_t pathLength = -1;
  } basicConstraints;
  QSV_KeyUsage keyUsage;
  struct {
    bool present = false, critical = false;
    uint32_t flags = 0;  // QSV_ExtendedKeyUsageFlag
    uint32_t count = 0;  // every listed purpose
  } extendedKeyUsage;
  struct {
    bool present = false, critical = false;
    QSV_Span extensionId, value;
  } crlDistributionPoints;
  struct {
    bool present = false, critical = false;
    QSV_Span* oids = nullptr;  // owned array
    uint32_t count = 0;
  } purposes;
  uint32_t unrecognisedExtensions = 0;
  uint32_t unrecognisedCriticalExtensions = 0;

  QSV_Span tbs;  // whole to-be-signed element
  QSV_AlgorithmId signatureAlgorithm;
  QSV_Span signature;  // BIT STRING content
  QSV_Buffer der;      // owned copy the spans point into
};

// Parses a certificate (exactly one element, nothing after) from a copy of der.
[[nodiscard]] int32_t QSV_Certificate_Parse(const uint8_t* der, uint32_t length,
                                            QSV_Certificate** out);
void QSV_Certificate_Free(QSV_Certificate* certificate);

// AlgorithmIdentifier content walk: SEQUENCE { OID, parameters OPTIONAL }.
[[nodiscard]] int32_t QSV_ParseAlgorithmId(QSV_Span* cursor, QSV_AlgorithmId* out);
// ContentInfo: SEQUENCE { OID, [0] EXPLICIT one element }, nothing after.
[[nodiscard]] int32_t QSV_ParseContentInfo(QSV_Span element, QSV_Span* contentType,
                                           QSV_Span* content);
// EncapsulatedContentInfo: SEQUENCE { OID, [0] EXPLICIT OCTET STRING OPTIONAL }.
[[nodiscard]] int32_t QSV_ParseEncapsulatedContentInfo(QSV_Span element, QSV_Span* type,
                                                       QSV_Span* content);

struct QSV_Attribute {
  QSV_Span type;
  QSV_List* values = nullptr;  // of QSV_Span*, each a whole element
};

struct QSV_SignerInfo {
  uint64_t version = 0;
  QSV_Span subjectKeyId;  // empty for the issuer-and-serial form
  QSV_AlgorithmId digestAlgorithm;
  QSV_Span signedAttrs;  // whole [0] element, empty when absent
  QSV_AlgorithmId signatureAlgorithm;
  QSV_Span signature;
  QSV_Span unsignedAttrs;                  // whole [1] element, empty when absent
  QSV_List* signedAttributes = nullptr;    // of QSV_Attribute*
  QSV_List* unsignedAttributes = nullptr;  // of QSV_Attribute*
};

struct QSV_SignedData {
  uint64_t version = 0;
  QSV_List* digestAlgorithms = nullptr;  // of QSV_AlgorithmId*
  QSV_Span encapContentInfo;             // whole element
  QSV_List* certificates = nullptr;      // of QSV_Certificate*
  QSV_List* signers = nullptr;           // of QSV_SignerInfo*
};

// SignedData from the content of a ContentInfo of type signedData (the
// SEQUENCE element itself), nothing after.
[[nodiscard]] int32_t QSV_SignedData_Parse(QSV_Span element, QSV_SignedData** out);
void QSV_SignedData_Free(QSV_SignedData* signedData);
[[nodiscard]] int32_t QSV_SignerInfo_Parse(QSV_Span element, QSV_SignerInfo** out);
void QSV_SignerInfo_Free(QSV_SignerInfo* signer);
// Attributes of a [0] or [1] attribute element (tag given), nothing after.
[[nodiscard]] int32_t QSV_ParseAttributes(QSV_Span element, uint32_t tag, QSV_List** out);

struct QSV_TstInfo {
  uint64_t version = 0;
  QSV_Span policy;
  QSV_AlgorithmId imprintAlgorithm;
  QSV_Span hashedMessage;
  QSV_Span serialNumber;
  uint64_t genTime = 0;
  bool hasAccuracy = false;
  uint32_t accuracySeconds = 0, accuracyMillis = 0, accuracyMicros = 0;
  bool ordering = false;
  QSV_Span nonce;  // INTEGER content, empty when absent
  QSV_Span tsa;    // whole [0] element, empty when absent
};
[[nodiscard]] int32_t QSV_TstInfo_Parse(QSV_Span element, QSV_TstInfo* out);

// Signed file-digest structure: SEQUENCE { AlgorithmIdentifier, OCTET STRING, any OPTIONAL }.
[[nodiscard]] int32_t QSV_ParseFileDigest(QSV_Span element, QSV_AlgorithmId* algorithm,
                                          QSV_Span* digest);

// GOST helpers. Parameter-set numbers: CryptoPro A, B, C = 1, 2, 3; TC26 256 A = 4;
// TC26 512 A, B, C = 5, 6, 7; 0 for anything else.
uint32_t QSV_GostParamSetNumber(QSV_Span oid);
// Digest algorithm (1: 256-bit, 2: 512-bit) of a parameter-set number; 0 outside 1..7.
uint32_t QSV_GostDefaultDigest(uint32_t paramSet);
// 1 or 2 for the GOST R 34.11-2012 digest identifiers without parameters, else 0.
uint32_t QSV_DigestAlgorithmNumber(const QSV_AlgorithmId& algorithm);
// Key parameters SEQUENCE { publicKeyParamSet OID, digestParamSet OID OPTIONAL }.
[[nodiscard]] int32_t QSV_ParseGostKeyParameters(QSV_Span parameters, QSV_Span* paramSet,
                                                 QSV_Span* digestParamSet);
// BIT STRING content with no padding holding exactly one OCTET STRING: the key.
[[nodiscard]] int32_t QSV_ParseGostPublicKey(QSV_Span bitString, QSV_Span* key);
// GOST R 34.10-2012 check of a signature (r || s, the module's byte order:
// callers reverse the DER value) over a digest with a public key X || Y.
// 0 verified, -3 bad argument or parameter-set number outside 1..7, -7, -12
// for a failing module step (context or key set-up), -13 when it does not verify.
[[nodiscard]] int32_t QSV_VerifyGostDigestSignature(uint32_t paramSet, const uint8_t* signature,
                                                    uint32_t signatureLength,
                                                    const uint8_t* digest, uint32_t digestLength,
                                                    const uint8_t* key, uint32_t keyLength);
// The certificate's algorithm consistency check (0 or 6, 2 for malformed parameters).
[[nodiscard]] int32_t QSV_CheckCertificateAlgorithms(const QSV_Certificate& certificate);
