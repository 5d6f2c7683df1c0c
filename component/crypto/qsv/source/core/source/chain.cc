// Chain building and validation, and the signature checks they rest on.
#include "chain.h"

#include <cstring>

#include "crypto/qsv_core/der.h"
#include "crypto/qsv_core/hasher.h"
#include "crypto/qsv_core/oid.h"
#include "parse_util.h"

namespace oid = crypto::qsv::oid;

namespace {

// Bit positions in the keyUsage BIT STRING, counted from the first content bit, as passed to
// HasBit.
constexpr uint32_t kDigitalSignature = 0, kKeyCertSign = 5, kCrlSign = 6;
// The chain list holds the leaf first and the root last.
enum Position : uint32_t { kRoot = 0, kIntermediate = 1, kLeaf = 2 };

// Digest algorithm of a key: its digest parameter set, or the default of its
// parameter set; 0 when neither says.
[[nodiscard]] int32_t KeyInfo(const QSV_Certificate& c, uint32_t* paramSet,
                              uint32_t* digestAlgorithm, QSV_Span* key) {
  QSV_Span set, digestSet;
  // Either parse failing reports the key as malformed. An unknown set still succeeds with paramSet
  // 0, which callers reject.
  if (QSV_ParseGostKeyParameters(c.publicKeyAlgorithm.parameters, &set, &digestSet) != 0 ||
      QSV_ParseGostPublicKey(c.publicKey, key) != 0)
    return QSV_E_MALFORMED;
  *paramSet = QSV_GostParamSetNumber(set);
  if (digestSet.length == 0) {
    *digestAlgorithm = QSV_GostDefaultDigest(*paramSet);
  } else {
    QSV_AlgorithmId id{digestSet, {}};
    *digestAlgorithm = QSV_DigestAlgorithmNumber(id);
  }
  return QSV_OK;
}

[[nodiscard]] int32_t VerifyReversed(uint32_t paramSet, QSV_Span signature, QSV_Span digest,
                                     QSV_Span key) {
  if (signature.data == nullptr || signature.length == 0 || digest.data == nullptr ||
      digest.length == 0 || key.data == nullptr || key.length == 0 || paramSet < 1 || paramSet > 7)
    return QSV_E_BAD_ARGUMENT;
  // The signature is verified in reverse byte order, so a reversed copy is made and the caller's
  // bytes are left alone; for example 01 02 03 is passed as 03 02 01.
  auto* reversed = static_cast<uint8_t*>(QSV_Platform_Alloc(signature.length));
  if (reversed == nullptr) return QSV_E_NO_MEMORY;
  for (uint32_t i = 0; i < signature.length; ++i)
    reversed[i] = signature.data[signature.length - 1 - i];
  int32_t code = QSV_VerifyGostDigestSignature(paramSet, reversed, signature.length, digest.data,
                                               digest.length, key.data, key.length);
  QSV_Platform_Free(reversed);
  return code;
}

bool HasBit(const QSV_KeyUsage& usage, uint32_t bit) {
  if (!usage.present || usage.bits.length == 0) return false;
  // Stepping back one byte restores the unused-bit count that ParseKeyUsage split off. An absent
  // extension or empty bits reads every bit as clear.
  QSV_Span content{usage.bits.data - 1, usage.bits.length + 1};
  return QSV_Der_BitStringBit(content, bit) == 1;
}

// Key usage and extended key usage rules of a role at a position.
uint32_t UsageFlags(const QSV_Certificate& c, uint32_t role, Position position) {
  const auto& eku = c.extendedKeyUsage;
  switch (role) {
    case QSV_ROLE_NONE:
      return 0;
    // A code-signing leaf with keyUsage must assert digitalSignature, and every non-root
    // certificate must carry keyUsage. A leaf must also carry extendedKeyUsage, and where that
    // extension is present it must include code signing or any purpose.
    case QSV_ROLE_CODE_SIGNING: {
      uint32_t flags = 0;
      if (position == kLeaf && c.keyUsage.present && !HasBit(c.keyUsage, kDigitalSignature))
        flags |= QSV_InvalidUsage;
      if (position != kRoot && !c.keyUsage.present) flags |= QSV_InvalidUsage;
      if (eku.present && !(eku.flags & (QSV_EKU_CodeSigning | QSV_EKU_Any)))
        flags |= QSV_InvalidUsage;
      if (!eku.present && position == kLeaf) flags |= QSV_InvalidUsage;
      return flags;
    }
    // For these two roles the extension decides when present; without it only the root passes.
    case QSV_ROLE_TIME_STAMPING:
      if (eku.present)
        return (eku.flags & (QSV_EKU_TimeStamping | QSV_EKU_Any))
                   ? 0u
                   : static_cast<uint32_t>(QSV_InvalidUsage);
      return position == kRoot ? 0u : static_cast<uint32_t>(QSV_InvalidUsage);
    case QSV_ROLE_REVOCATION_DATABASE:
      if (c.keyUsage.present)
        return HasBit(c.keyUsage, kCrlSign) ? 0u : static_cast<uint32_t>(QSV_InvalidUsage);
      return position == kRoot ? 0u : static_cast<uint32_t>(QSV_InvalidUsage);
    default:
      return QSV_InvalidUsage;
  }
}

uint32_t Validity(const QSV_Certificate& c, uint64_t time) {
  // Both bounds are inclusive, so a time equal to notAfter is still valid.
  return (time < c.notBefore || time > c.notAfter) ? static_cast<uint32_t>(QSV_Expired) : 0u;
}

// Every offered purpose must begin with a permitted one.
bool PurposesPermitted(const QSV_Certificate& c, const QSV_Span* permitted, uint32_t count) {
  // A certificate offering no purposes passes.
  for (uint32_t i = 0; i < c.purposes.count; ++i) {
    bool found = false;
    for (uint32_t p = 0; p < count && !found; ++p)
      found = QSV_Span_PrefixMatch(permitted[p], c.purposes.oids[i]);
    if (!found) return false;
  }
  return true;
}

// index must be below the list count.
const QSV_Certificate* At(const QSV_List* list, uint32_t index) {
  QSV_ListNode* n = QSV_List_First(list);
  for (uint32_t i = 0; i < index; ++i) n = QSV_List_Next(n);
  return static_cast<const QSV_Certificate*>(QSV_List_Element(n));
}

const QSV_Certificate* Last(const QSV_List* list) {
  // This is the most recently pushed certificate; the list must not be empty.
  return static_cast<const QSV_Certificate*>(
      QSV_List_Element(QSV_List_Previous(QSV_List_End(list))));
}

[[nodiscard]] int32_t Incomplete(QSV_Tracker* tracker, QSV_List* chain, uint32_t extra) {
  // The tracker's return decides whether an incomplete chain is treated as an error.
  return tracker->ops->chainIncomplete(tracker, QSV_IncompleteChain | extra, chain);
}

}  // namespace

// Unlike a certificate signature, no leading unused-bit byte is stripped here. The requested
// digest must equal the key's own, so a 512-bit digest against a set-1 key fails before
// verification.
int32_t QSV_CheckSignatureValue(QSV_Span signature, uint32_t digestAlgorithm, QSV_Span digest,
                                const QSV_Certificate& key) {
  uint32_t paramSet = 0, keyDigest = 0;
  QSV_Span point;
  QSV_TRY(KeyInfo(key, &paramSet, &keyDigest, &point));
  if (keyDigest != digestAlgorithm || paramSet == 0) return QSV_E_SIGNATURE;
  return VerifyReversed(paramSet, signature, digest, point);
}

int32_t QSV_CheckCertificateSignature(const QSV_Certificate* issuer,
                                      const QSV_Certificate* subject) {
  if (issuer == nullptr || subject == nullptr) return QSV_E_BAD_ARGUMENT;
  uint32_t paramSet = 0, digestAlgorithm = 0;
  QSV_Span key;
  QSV_TRY(KeyInfo(*issuer, &paramSet, &digestAlgorithm, &key));
  if (paramSet == 0 || digestAlgorithm == 0) return QSV_E_MALFORMED;
  // Byte 0 is the unused-bit count and must be 0, and at least one signature byte must follow.
  if (subject->signature.length < 2 || subject->signature.data[0] != 0) return QSV_E_SIGNATURE;
  QSV_Buffer digest;
  // Hashes the whole TBS element, header included, with the issuer key's digest algorithm.
  QSV_TRY(QSV_Digest(digestAlgorithm, subject->tbs.data, subject->tbs.length, &digest));
  int32_t code =
      VerifyReversed(paramSet, QSV_Span{subject->signature.data + 1, subject->signature.length - 1},
                     QSV_Span{digest.data, digest.length}, key);
  QSV_Buffer_Free(&digest);
  return code;
}

int32_t QSV_CheckRoot(const QSV_Certificate* root) {
  if (root == nullptr) return QSV_E_BAD_ARGUMENT;
  if (!QSV_Span_Equal(root->subject, root->issuer) || !root->subjectKeyId.present ||
      root->subjectKeyId.value.length == 0 || !root->basicConstraints.present ||
      !root->basicConstraints.cA)
    return QSV_E_ROOT_NOT_SELF_SIGNED_CA;
  return QSV_CheckCertificateSignature(root, root);
}

// Problems accumulate as flags in *flags; only bad arguments or a negative revocation-checker code
// stop the walk. The root is checked here only for time, role usage and critical extensions.
int32_t QSV_ValidateChain(QSV_RevocationChecker* checker, uint32_t role, uint64_t time,
                          const QSV_List* chain, uint32_t* flags) {
  if (checker == nullptr || chain == nullptr || flags == nullptr || QSV_List_Count(chain) < 2)
    return QSV_E_BAD_ARGUMENT;
  const uint32_t count = QSV_List_Count(chain);
  const QSV_Certificate& root = *At(chain, count - 1);
  uint32_t found = Validity(root, time) | UsageFlags(root, role, kRoot);
  // Without a root limit, every intermediate is allowed: a chain of 4 starts at 3.
  int64_t pathLength = static_cast<int64_t>(count) - 1;
  if (root.basicConstraints.present && root.basicConstraints.pathLength != -1)
    pathLength = root.basicConstraints.pathLength;
  if (root.unrecognisedCriticalExtensions != 0) found |= QSV_UnconsumedCriticalExtension;
  const QSV_Span* permitted = root.purposes.oids;
  uint32_t permittedCount = root.purposes.count;
  QSV_Span expectedIssuer = root.subject;

  // From the root's child down to the leaf.
  QSV_ListNode* node = QSV_List_Previous(QSV_List_Previous(QSV_List_End(chain)));
  // index runs from count-2 down to 0 as node steps toward the front, so index 0 is the leaf.
  for (uint32_t index = count - 1; index-- > 0; node = QSV_List_Previous(node)) {
    const QSV_Certificate& x = *static_cast<const QSV_Certificate*>(QSV_List_Element(node));
    const Position position = index == 0 ? kLeaf : kIntermediate;
    found |= Validity(x, time);
    int32_t code = checker->ops->IsCertificateRevoked(checker, root.serialNumber, x.serialNumber,
                                                      time, &found);
    if (code < 0) return code;
    // Each certificate must name the subject of the one above it as its issuer.
    if (!QSV_Span_Equal(x.issuer, expectedIssuer)) found |= QSV_InvalidIssuer;
    found |= UsageFlags(x, role, position);
    bool offers = x.purposes.present && x.purposes.count != 0;
    // Code signing requires every non-root certificate to offer purposes. For other roles,
    // purposes are required only once an ancestor's list restricts them.
    if (role == QSV_ROLE_CODE_SIGNING && !offers)
      found |= QSV_InvalidPurpose;
    else if (permittedCount != 0 && (!offers || !PurposesPermitted(x, permitted, permittedCount)))
      found |= QSV_InvalidPurpose;
    const auto& bc = x.basicConstraints;
    if (position == kIntermediate) {
      expectedIssuer = x.subject;
      if (!bc.present || !bc.cA) found |= QSV_InvalidBasicContraints;
      // Only intermediates that are not self-issued consume path length. With root pathLength 1
      // and two such intermediates, the first drops it to 0 and the second is flagged.
      if (!QSV_Span_Equal(x.subject, x.issuer)) {
        if (pathLength > 0)
          --pathLength;
        else
          found |= QSV_InvalidBasicContraints;
      }
      // An intermediate's own limit can only tighten the remaining length.
      if (bc.present && bc.pathLength != -1 && bc.pathLength < pathLength)
        pathLength = bc.pathLength;
      if (!x.keyUsage.present || !HasBit(x.keyUsage, kKeyCertSign)) found |= QSV_InvalidUsage;
      if (x.unrecognisedCriticalExtensions != 0) found |= QSV_UnconsumedCriticalExtension;
      if (x.purposes.present) {
        permitted = x.purposes.oids;
        permittedCount = x.purposes.count;
      }
    } else {
      if (x.unrecognisedCriticalExtensions != 0) found |= QSV_UnconsumedCriticalExtension;
      bool keyCertSign = HasBit(x.keyUsage, kKeyCertSign);
      // A CA leaf with keyUsage must assert keyCertSign. A non-CA leaf may neither set a path
      // length nor assert keyCertSign.
      if (bc.present && bc.cA) {
        if (x.keyUsage.present && !keyCertSign) found |= QSV_InvalidBasicContraints;
      } else if (bc.present && bc.pathLength != -1) {
        found |= QSV_InvalidBasicContraints;
      } else if (keyCertSign) {
        found |= QSV_InvalidBasicContraints;
      }
    }
  }
  *flags = found;
  return QSV_OK;
}

// Builds the chain leaf first. Starting at startKeyId, it takes the first pooled certificate whose
// subject key identifier matches, then follows that certificate's authority key identifier. When
// nothing in the pool matches, the key is looked up among roots. *out is set as soon as the list
// exists, so the caller owns it on every later return.
int32_t QSV_BuildChain(QSV_Tracker* tracker, QSV_RevocationChecker* checker, uint64_t time,
                       const QSV_List* certificates, QSV_Span startKeyId,
                       QSV_Certificate* const* roots, uint32_t rootCount, QSV_List** out) {
  if (tracker == nullptr || checker == nullptr || certificates == nullptr || out == nullptr ||
      (roots == nullptr && rootCount != 0))
    return QSV_E_BAD_ARGUMENT;
  QSV_List* chain = nullptr;
  QSV_TRY(QSV_List_Create(nullptr, &chain));
  *out = chain;
  QSV_Span key = startKeyId;
  for (;;) {
    QSV_Certificate* found = nullptr;
    for (QSV_ListNode* n = QSV_List_First(certificates); n != QSV_List_End(certificates);
         n = QSV_List_Next(n)) {
      auto* c = static_cast<QSV_Certificate*>(QSV_List_Element(n));
      // An empty key never matches, so an empty startKeyId ends as incomplete.
      if (c->subjectKeyId.present && key.length != 0 &&
          QSV_Span_Equal(c->subjectKeyId.value, key)) {
        found = c;
        break;
      }
    }
    if (found == nullptr) break;
    bool hasAuthority =
        found->authorityKeyId.present && found->authorityKeyId.keyIdentifier.length != 0;
    if (!hasAuthority) return Incomplete(tracker, chain, 0);
    if (QSV_List_Count(chain) != 0) {
      const QSV_Certificate* last = Last(chain);
      int32_t code = QSV_CheckCertificateSignature(found, last);
      // Out-of-memory is passed straight up; any other failure is reported as an issuer mismatch.
      if (code == QSV_E_NO_MEMORY) return code;
      if (code != QSV_OK) {
        QSV_TRY(tracker->ops->reportIssuerMismatch(tracker, last, found));
        return Incomplete(tracker, chain, kQsvIssuerMismatch);
      }
      // A self-signed pooled certificate matches its own key and would repeat forever.
      if (last == found) return Incomplete(tracker, chain, 0);
    }
    if (QSV_List_Count(chain) >= kQsvMaxChainFromSignature) return Incomplete(tracker, chain, 0);
    QSV_TRY(QSV_List_PushBack(chain, found));
    key = found->authorityKeyId.keyIdentifier;
  }
  if (QSV_List_Count(chain) == 0) return Incomplete(tracker, chain, 0);
  // key now holds the last certificate's non-empty authority key identifier.
  QSV_Certificate* root = nullptr;
  for (uint32_t i = 0; i < rootCount && root == nullptr; ++i)
    if (roots[i] != nullptr && roots[i]->subjectKeyId.present &&
        QSV_Span_Equal(roots[i]->subjectKeyId.value, key))
      root = roots[i];
  if (root == nullptr) return Incomplete(tracker, chain, 0);
  const QSV_Certificate* last = Last(chain);
  int32_t code = QSV_CheckCertificateSignature(root, last);
  if (code == QSV_E_NO_MEMORY) return code;
  if (code != QSV_OK) {
    QSV_TRY(tracker->ops->reportIssuerMismatch(tracker, last, root));
    return Incomplete(tracker, chain, kQsvIssuerMismatch);
  }
  QSV_TRY(QSV_List_PushBack(chain, root));
  QSV_TRY(tracker->ops->chainBuilt(tracker, chain));
  uint32_t flags = 0;
  // The flags go to chainValidated, whose return is the result.
  QSV_TRY(QSV_ValidateChain(checker, tracker->ops->getRole(tracker), time, chain, &flags));
  return tracker->ops->chainValidated(tracker, chain, flags);
}
