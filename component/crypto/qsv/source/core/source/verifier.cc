// Verifier objects and file verification.
#include <cstring>
#include <new>

#include "chain.h"
#include "crypto/qsv_core/hasher.h"
#include "crypto/qsv_core/oid.h"
#include "crypto/qsv_core/trailer.h"
#include "internal.h"
#include "parse_util.h"
#include "signer.h"
#include "verifier_internal.h"

namespace oid = crypto::qsv::oid;
using crypto::qsv::detail::AllocRecord;
using crypto::qsv::detail::FreeRecord;

namespace {

// Passed to QSV_Trailer_Scan as its block size; 1u << 20 is 1,048,576 bytes.
constexpr uint32_t kScanBlock = 1u << 20;
// Capacity of every digest array here, so any algorithm's digest size must not exceed 64 bytes.
constexpr uint32_t kMaxDigest = 64;

// Drops one reference. Only the call that brings the count to zero frees the roots, the checker
// reference and the record. A null pointer is ignored, which lets the failure paths of create and
// clone call this unconditionally.
void ReleaseAnchors(QSV_TrustAnchors* anchors) {
  if (anchors == nullptr || QSV_Platform_AtomicDecrement(&anchors->references) != 0) return;
  // count holds only the roots that were parsed, so each freed entry is a real certificate.
  for (uint32_t i = 0; i < anchors->count; ++i) QSV_Certificate_Free(anchors->roots[i]);
  QSV_Platform_Free(anchors->roots);
  // Balances the AddRef taken in QSV_Verifier_Create.
  if (anchors->checker != nullptr) anchors->checker->ops->Release(anchors->checker);
  FreeRecord(anchors);
}

QSV_Span SpanOf(const uint8_t* data, uint32_t length) { return QSV_Span{data, length}; }

// A request's fixed parts.
struct Request {
  // Borrowed for the duration of one verification; the request owns none of its fields.
  QSV_Verifier* verifier;
  QSV_Span purpose;
  uint32_t role;
  QSV_ResultHandler* handler;
};

// The embedded signature set (trailer body) against the signed-part digest.
[[nodiscard]] int32_t CheckSignatureSet(const Request& request, QSV_Span body,
                                        QSV_Span signedDigest, uint32_t* flags) {
  *flags = 0;
  // A malformed set is a verdict, not an error: the function returns QSV_OK with
  // QSV_MalformedContent in *flags, and Conclude carries that on.
  QSV_Span type, content, set;
  if (QSV_ParseContentInfo(body, &type, &content) != 0 ||
      !QSV_Span_Equal(type, oid::EmbeddedSignatureSetContentType()) ||
      !QSV_Der_Expect(&content, &set, QSV_TAG_SET) || content.length != 0) {
    *flags = QSV_MalformedContent;
    return QSV_OK;
  }
  // The elements are collected before any is checked: a set that does not
  // read to its end is malformed as a whole.
  uint32_t elements = 0;
  // Counts elements only. If a set has exactly kQsvMaxSignaturesPerSet elements, it passes. If one
  // more follows, the check fires at that element and the set is rejected.
  for (QSV_Span rest = set, element; rest.length != 0; ++elements) {
    if (!QSV_Der_AnyElement(&rest, &element) || elements == kQsvMaxSignaturesPerSet) {
      *flags = QSV_MalformedContent;
      return QSV_OK;
    }
  }
  const QSV_TrustAnchors& anchors = *request.verifier->anchors;
  QSV_TrackerSetup setup;
  setup.digestAlgorithm = anchors.digestAlgorithm;
  setup.role = request.role;
  setup.purpose = request.purpose;
  setup.contentDigest = signedDigest;
  setup.verifier = request.verifier;
  setup.checker = anchors.checker;
  setup.roots = anchors.roots;
  setup.rootCount = anchors.count;
  setup.handler = request.handler;
  QSV_Tracker* tracker = nullptr;
  // The tracker holds the per-signature state and the policy callbacks; it is freed on every path
  // after this point.
  QSV_TRY(QSV_Tracker_CreateSignature(setup, &tracker));
  const QSV_TrackerOps& o = *tracker->ops;
  int32_t code = QSV_OK;
  while (set.length != 0 && code == QSV_OK) {
    QSV_Span element;
    static_cast<void>(QSV_Der_AnyElement(&set, &element));  // every element was read above
    // Asked before each element. A result of zero or below ends the loop, and that result becomes
    // the return code.
    int32_t more = o.askMoreSignatures(tracker);
    if (more <= 0) {
      code = more;
      break;
    }
    QSV_SignedData* sd = nullptr;
    // Only out-of-memory aborts. Any other parse failure leaves sd null, and that element is still
    // reported to the handler as malformed.
    if (QSV_SignedData_Parse(element, &sd) == QSV_ASN1_NO_MEMORY) {
      code = QSV_E_NO_MEMORY;
      break;
    }
    // The handler sees every signature, parsed or not (null then).
    code = o.beginSignature(tracker, sd);
    uint32_t found = 0;
    // When beginSignature fails, endSignature is never called for this element.
    if (code != QSV_OK) {
      QSV_SignedData_Free(sd);
      break;
    }
    if (sd == nullptr) {
      found = QSV_MalformedContent;
    } else {
      QSV_Span eType, eContent, digest;
      QSV_AlgorithmId algorithm;
      // The signature must carry a file digest made with the verifier's own algorithm that equals
      // the digest of the signed part. A malformed structure and a mismatch give different flags.
      if (QSV_ParseEncapsulatedContentInfo(sd->encapContentInfo, &eType, &eContent) != 0 ||
          !QSV_Span_Equal(eType, oid::FileDigestContentType()) ||
          QSV_ParseFileDigest(eContent, &algorithm, &digest) != 0)
        found = QSV_MalformedContent;
      else if (QSV_DigestAlgorithmNumber(algorithm) != anchors.digestAlgorithm ||
               !QSV_Span_Equal(digest, signedDigest))
        found = QSV_SignatureValueNotMatched;
      if (found == 0) {
        code = QSV_VerifySigners(tracker, sd);
      } else {
        // A negative answer is an error. Zero skips signer checks for this element but still ends
        // it with the found flags. Any positive answer verifies the signers despite the mismatch.
        int32_t anyway = o.askVerifyUnmatched(tracker, found);
        if (anyway < 0)
          code = anyway;
        else if (anyway != 0)
          code = QSV_VerifySigners(tracker, sd);
      }
    }
    // Runs even when found is nonzero, so the tracker records the failure.
    if (code == QSV_OK) code = o.endSignature(tracker, sd, found);
    QSV_SignedData_Free(sd);
  }
  if (code == QSV_OK) {
    uint32_t sets[4], combined = 0;
    // Runs only after a clean loop. Every element has been begun and ended, and the combined flags
    // of the best signature become *flags.
    code = QSV_Tracker_BestSignature(tracker, sets, &combined);
    *flags = combined;
  }
  QSV_Tracker_Free(tracker);
  return code;
}

// signedPart is the digest of the bytes before the trailer and whole is the digest of all bytes.
// Only the first size bytes of each are meaningful.
struct Digests {
  uint8_t signedPart[kMaxDigest] = {};
  uint8_t whole[kMaxDigest] = {};
  uint32_t size = 0;
};

// H(digest || extra) in place.
[[nodiscard]] int32_t Rehash(uint32_t algorithm, uint8_t* digest, uint32_t size, QSV_Span extra) {
  // Result overwrites the first size bytes of digest. For example, with size 32 and 5 extra bytes,
  // a 37-byte buffer is hashed and its first 32 output bytes are kept.
  uint8_t joined[kMaxDigest];
  std::memcpy(joined, digest, size);
  QSV_Buffer buffer;
  auto* all = static_cast<uint8_t*>(QSV_Platform_Alloc(size + extra.length));
  if (all == nullptr) return QSV_E_NO_MEMORY;
  std::memcpy(all, joined, size);
  if (extra.length != 0) std::memcpy(all + size, extra.data, extra.length);
  int32_t code = QSV_Digest(algorithm, all, size + extra.length, &buffer);
  QSV_Platform_Free(all);
  if (code != QSV_OK) return code;
  std::memcpy(digest, buffer.data, size);
  QSV_Buffer_Free(&buffer);
  return QSV_OK;
}

// Steps shared by every form after the digests are known.
[[nodiscard]] int32_t Conclude(const Request& request, uint64_t signedLength,
                               uint64_t trailerLength, uint64_t total, Digests* d,
                               const QSV_Buffer* trailer, bool trailerAtEnd, QSV_Span extra,
                               bool hasExtra) {
  // Order matters: extra data is folded in first, then the digests are reported, then the embedded
  // trailer is checked, then catalogs, then the verdict.
  const uint32_t algorithm = request.verifier->anchors->digestAlgorithm;
  QSV_ResultHandler* h = request.handler;
  if (hasExtra) {
    // The handler sees the digests before the extra data is folded in.
    QSV_TRY(QSV_HANDLER_CALL(h, OnExtraData, 0, extra.data, extra.length, algorithm, d->size,
                             d->signedPart, d->whole));
    // Without a trailer the signed-part digest is unused, so it is left as it is.
    if (trailer != nullptr) QSV_TRY(Rehash(algorithm, d->signedPart, d->size, extra));
    // The Ex forms pass hasExtra even when the extra data is empty, so their digests become
    // H(digest) and differ from the plain forms.
    QSV_TRY(Rehash(algorithm, d->whole, d->size, extra));
  }
  QSV_TRY(QSV_HANDLER_CALL(h, OnContentDigests, 0, signedLength, trailerLength, total, algorithm,
                           d->size, d->signedPart, d->whole, request.purpose.data,
                           request.purpose.length));
  uint32_t embedded = 0;
  if (trailer != nullptr) {
    QSV_Buffer body;
    int32_t code = QSV_DecodeTrailer(trailer->data, trailer->length, &body);
    // An undecodable trailer becomes a malformed verdict. Other decode failures, such as
    // out-of-memory, abort.
    if (code == QSV_E_MALFORMED) {
      embedded = QSV_MalformedContent;
    } else if (code != QSV_OK) {
      return code;
    } else if (!trailerAtEnd) {
      // Bytes after the last trailer are covered by no signature.
      embedded = QSV_MalformedContent;
      QSV_Buffer_Free(&body);
    } else {
      code = CheckSignatureSet(request, SpanOf(body.data, body.length),
                               SpanOf(d->signedPart, d->size), &embedded);
      QSV_Buffer_Free(&body);
      if (code != QSV_OK) return code;
    }
    // Added whatever the outcome, so the status always shows that an embedded signature was
    // present.
    embedded |= QSV_Signed | QSV_Embedded;
    QSV_TRY(QSV_HANDLER_CALL(h, OnEmbeddedSignatureStatus, 0, embedded));
  }
  uint32_t catalog = 0;
  // Catalogs are consulted only when the embedded signature did not already give trust. They are
  // keyed by the whole-content digest, not the signed part.
  if (!(embedded & QSV_Trusted))
    QSV_TRY(QSV_Internal_CatalogLookup(request.verifier, request.purpose, SpanOf(d->whole, d->size),
                                       h, &catalog));
  const bool trusted = ((embedded | catalog) & QSV_Trusted) != 0;
  // The handler gets the verdict before an untrusted result is turned into QSV_E_NOT_TRUSTED.
  QSV_TRY(QSV_HANDLER_CALL(h, OnFinalVerdict, 0, trusted ? 1u : 0u));
  return trusted ? QSV_OK : QSV_E_NOT_TRUSTED;
}

[[nodiscard]] int32_t VerifyContent(const Request& request, QSV_ReadFn read, void* context,
                                    const uint8_t* buffer, uint64_t size, QSV_Span extra,
                                    bool hasExtra) {
  // The filter reads from either a callback or a buffer and reports the content kind.
  QSV_PeReadFilter* filter = nullptr;
  QSV_ReadFn filtered = nullptr;
  uint32_t kind = 0;
  QSV_TRY(read != nullptr
              ? QSV_PeReadFilter_CreateCallback(read, context, &filter, &filtered, &kind)
              : QSV_PeReadFilter_CreateBuffer(buffer, size, &filter, &filtered, &kind));
  const uint32_t algorithm = request.verifier->anchors->digestAlgorithm;
  QSV_Hasher* hasher = nullptr;
  int32_t code = QSV_Internal_NewPlainHasher(algorithm, &hasher);
  Digests d;
  d.size = QSV_GetDigestSize(algorithm);
  QSV_TrailerScan scan;
  if (code == QSV_OK)
    code =
        QSV_Trailer_Scan(filtered, filter, kScanBlock, true, &scan, hasher, d.signedPart, d.whole);
  // Freed before the result is checked, so success and failure both release them.
  QSV_Hasher_Free(hasher);
  QSV_PeReadFilter_Free(filter);
  // A negative result is an error. Zero means a trailer was found; any other value means the
  // content has no trailer.
  if (code < 0) {
    QSV_Buffer_Free(&scan.trailer);
    return code;
  }
  const bool found = code == 0;
  // Cleared so no partial signed-part digest is kept when there is no trailer.
  if (!found) std::memset(d.signedPart, 0, sizeof(d.signedPart));
  // For example, with 1000 bytes total and a 100-byte trailer at offset 900, 900 bytes are signed
  // and the trailer ends at the end. An 80-byte trailer there would leave 20 uncovered bytes, and
  // Conclude would mark it malformed.
  const uint64_t signedLength = found ? scan.trailerOffset : scan.total;
  const uint64_t trailerLength = found ? scan.trailer.length : 0;
  code = QSV_HANDLER_CALL(request.handler, OnContentKind, 0, kind);
  if (code == QSV_OK)
    code = Conclude(request, signedLength, trailerLength, scan.total, &d,
                    found ? &scan.trailer : nullptr,
                    found && signedLength + trailerLength == scan.total, extra, hasExtra);
  QSV_Buffer_Free(&scan.trailer);
  return code;
}

// Entry checks shared by the file forms; a null handler uses a collector.
[[nodiscard]] int32_t VerifyEntry(QSV_Verifier* verifier, QSV_ReadFn read, void* context,
                                  const uint8_t* buffer, uint64_t size, const uint8_t* purpose,
                                  uint32_t purposeLength, const uint8_t* extra,
                                  uint32_t extraLength, bool hasExtra, QSV_ResultHandler* handler) {
  // Failure of the initialization check takes precedence over argument errors.
  if (!QSV_IsInitialized()) return QSV_E_NOT_INITIALIZED;
  // A null buffer is accepted only with size zero; a null purpose or extra is accepted only with
  // zero length.
  if (verifier == nullptr || (read == nullptr && buffer == nullptr && size != 0) ||
      (purpose == nullptr && purposeLength != 0) || (extra == nullptr && extraLength != 0))
    return QSV_E_BAD_ARGUMENT;
  // Lives on this stack frame, so a handler substituted here is valid until VerifyContent returns.
  QSV_ResultCollector collector;
  if (handler == nullptr) {
    QSV_TRY(QSV_ResultCollector_Init(&collector));
    handler = &collector.handler;
  }
  // Stands in for a null zero-size buffer so the buffer filter always receives a non-null pointer.
  static const uint8_t kEmpty = 0;
  Request request{verifier, SpanOf(purpose, purposeLength), QSV_ROLE_CODE_SIGNING, handler};
  return VerifyContent(request, read, context, buffer != nullptr ? buffer : &kEmpty, size,
                       SpanOf(extra, extraLength), hasExtra);
}

// The caller supplies the whole-content digest itself, so there is no trailer, the lengths are
// reported as zero and only catalogs can grant trust.
[[nodiscard]] int32_t DigestEntry(QSV_Verifier* verifier, uint32_t algorithm, const uint8_t* digest,
                                  uint32_t digestLength, const uint8_t* purpose,
                                  uint32_t purposeLength, const uint8_t* extra,
                                  uint32_t extraLength, bool hasExtra, QSV_ResultHandler* handler) {
  if (!QSV_IsInitialized()) return QSV_E_NOT_INITIALIZED;
  if (verifier == nullptr || digest == nullptr || algorithm == 0 ||
      (purpose == nullptr && purposeLength != 0) || (extra == nullptr && extraLength != 0))
    return QSV_E_BAD_ARGUMENT;
  // Only the verifier's single digest algorithm is accepted, and its length must match exactly.
  if (algorithm != kQsvVerifierDigestAlgorithm) return QSV_E_UNSUPPORTED_DIGEST;
  if (digestLength != QSV_GetDigestSize(algorithm)) return QSV_E_BAD_ARGUMENT;
  QSV_ResultCollector collector;
  if (handler == nullptr) {
    QSV_TRY(QSV_ResultCollector_Init(&collector));
    handler = &collector.handler;
  }
  Request request{verifier, SpanOf(purpose, purposeLength), QSV_ROLE_CODE_SIGNING, handler};
  Digests d;
  d.size = digestLength;
  std::memcpy(d.whole, digest, digestLength);
  // Content kind zero is reported because no content was read.
  QSV_TRY(QSV_HANDLER_CALL(handler, OnContentKind, 0, 0u));
  return Conclude(request, 0, 0, 0, &d, nullptr, false, SpanOf(extra, extraLength), hasExtra);
}

}  // namespace

int32_t QSV_Verifier_Create(const uint8_t* const* roots, const uint32_t* lengths, uint32_t count,
                            QSV_RevocationChecker* checker, QSV_ResultHandler* handler,
                            QSV_Verifier** out) {
  if (!QSV_IsInitialized()) return QSV_E_NOT_INITIALIZED;
  // Every pointer, and at least one root, is required.
  if (roots == nullptr || lengths == nullptr || count == 0 || checker == nullptr ||
      handler == nullptr || out == nullptr)
    return QSV_E_BAD_ARGUMENT;
  auto* anchors = AllocRecord<QSV_TrustAnchors>();
  if (anchors == nullptr) return QSV_E_NO_MEMORY;
  anchors->roots = static_cast<QSV_Certificate**>(QSV_Platform_Alloc(sizeof(void*) * count));
  if (anchors->roots == nullptr) {
    FreeRecord(anchors);
    return QSV_E_NO_MEMORY;
  }
  // Taken before any root is parsed, so ReleaseAnchors can release it on every failure path below.
  checker->ops->AddRef(checker);
  anchors->checker = checker;
  int32_t code = QSV_OK;
  // Stops at the first failure. count grows only for parsed roots, so a root that fails
  // QSV_CheckRoot is still stored and later freed by ReleaseAnchors.
  for (uint32_t i = 0; i < count && code == QSV_OK; ++i) {
    QSV_Certificate* root = nullptr;
    code = roots[i] == nullptr
               ? QSV_E_BAD_ARGUMENT
               : QSV_Asn1ToResult(QSV_Certificate_Parse(roots[i], lengths[i], &root));
    if (code == QSV_OK) {
      anchors->roots[anchors->count++] = root;
      code = QSV_CheckRoot(root);
    }
    // Out-of-memory is not blamed on the root. The handler's answer to a bad root is ignored, and
    // the failure code stands.
    if (code != QSV_OK && code != QSV_E_NO_MEMORY)
      static_cast<void>(
          QSV_HANDLER_CALL(handler, OnBadRootCertificate, 0, i, roots[i], lengths[i]));
  }
  auto* verifier = code == QSV_OK ? AllocRecord<QSV_Verifier>() : nullptr;
  if (code == QSV_OK && verifier == nullptr) code = QSV_E_NO_MEMORY;
  if (code == QSV_OK) {
    verifier->anchors = anchors;
    // A negative handler result refuses creation: the verifier record is freed and the anchors are
    // released. Any other result succeeds.
    code = QSV_HANDLER_CALL(handler, OnVerifierCreated, 0,
                            reinterpret_cast<const QSV_RootRecord*>(anchors->roots), anchors->count,
                            checker);
    if (code < 0) {
      FreeRecord(verifier);
    } else {
      code = QSV_OK;
      *out = verifier;
      return QSV_OK;
    }
  }
  ReleaseAnchors(anchors);
  return code;
}

int32_t QSV_Verifier_Clone(const QSV_Verifier* verifier, QSV_Verifier** out) {
  if (!QSV_IsInitialized()) return QSV_E_NOT_INITIALIZED;
  if (verifier == nullptr || out == nullptr) return QSV_E_BAD_ARGUMENT;
  auto* clone = AllocRecord<QSV_Verifier>();
  if (clone == nullptr) return QSV_E_NO_MEMORY;
  // Catalogs are copied one by one, while the anchors are shared.
  if (verifier->catalogCount != 0) {
    clone->catalogs = static_cast<QSV_LoadedCatalog**>(
        QSV_Platform_Alloc(sizeof(void*) * verifier->catalogCount));
    if (clone->catalogs == nullptr) {
      FreeRecord(clone);
      return QSV_E_NO_MEMORY;
    }
    for (uint32_t i = 0; i < verifier->catalogCount; ++i) {
      int32_t code = QSV_Internal_CopyCatalog(verifier->catalogs[i], &clone->catalogs[i]);
      if (code != QSV_OK) {
        // catalogCount covers only the copies made so far, and anchors is still null, so Free
        // releases exactly what was built.
        QSV_Verifier_Free(clone);
        return code;
      }
      clone->catalogCount = i + 1;
    }
  }
  // The original and the clone now share the anchors. Whichever of them is freed last frees the
  // anchors.
  QSV_Platform_AtomicIncrement(&verifier->anchors->references);
  clone->anchors = verifier->anchors;
  *out = clone;
  return QSV_OK;
}

// Accepts null. Owned catalogs are freed, and the shared anchors lose one reference.
void QSV_Verifier_Free(QSV_Verifier* verifier) {
  if (verifier == nullptr) return;
  for (uint32_t i = 0; i < verifier->catalogCount; ++i)
    QSV_Internal_FreeCatalog(verifier->catalogs[i]);
  QSV_Platform_Free(verifier->catalogs);
  ReleaseAnchors(verifier->anchors);
  FreeRecord(verifier);
}

int32_t QSV_VerifyFileStream(QSV_Verifier* verifier, QSV_ReadFn read, void* context,
                             const uint8_t* purpose, uint32_t purposeLength,
                             QSV_ResultHandler* handler) {
  // When the library is uninitialized, VerifyEntry reports that instead of the null reader.
  if (read == nullptr && QSV_IsInitialized()) return QSV_E_BAD_ARGUMENT;
  return VerifyEntry(verifier, read, context, nullptr, 0, purpose, purposeLength, nullptr, 0, false,
                     handler);
}

int32_t QSV_VerifyFileStreamEx(QSV_Verifier* verifier, QSV_ReadFn read, void* context,
                               const uint8_t* purpose, uint32_t purposeLength, const uint8_t* extra,
                               uint32_t extraLength, QSV_ResultHandler* handler) {
  if (read == nullptr && QSV_IsInitialized()) return QSV_E_BAD_ARGUMENT;
  return VerifyEntry(verifier, read, context, nullptr, 0, purpose, purposeLength, extra,
                     extraLength, true, handler);
}

// A null buffer with size zero verifies empty content.
int32_t QSV_VerifyFileBuffer(QSV_Verifier* verifier, const uint8_t* buffer, uint64_t size,
                             const uint8_t* purpose, uint32_t purposeLength,
                             QSV_ResultHandler* handler) {
  return VerifyEntry(verifier, nullptr, nullptr, buffer, size, purpose, purposeLength, nullptr, 0,
                     false, handler);
}

int32_t QSV_VerifyFileBufferEx(QSV_Verifier* verifier, const uint8_t* buffer, uint64_t size,
                               const uint8_t* purpose, uint32_t purposeLength, const uint8_t* extra,
                               uint32_t extraLength, QSV_ResultHandler* handler) {
  return VerifyEntry(verifier, nullptr, nullptr, buffer, size, purpose, purposeLength, extra,
                     extraLength, true, handler);
}

int32_t QSV_VerifyFileDigest(QSV_Verifier* verifier, uint32_t algorithm, const uint8_t* digest,
                             uint32_t digestLength, const uint8_t* purpose, uint32_t purposeLength,
                             QSV_ResultHandler* handler) {
  return DigestEntry(verifier, algorithm, digest, digestLength, purpose, purposeLength, nullptr, 0,
                     false, handler);
}

int32_t QSV_VerifyFileDigestEx(QSV_Verifier* verifier, uint32_t algorithm, const uint8_t* digest,
                               uint32_t digestLength, const uint8_t* purpose,
                               uint32_t purposeLength, const uint8_t* extra, uint32_t extraLength,
                               QSV_ResultHandler* handler) {
  return DigestEntry(verifier, algorithm, digest, digestLength, purpose, purposeLength, extra,
                     extraLength, true, handler);
}

// Skips the initialization and argument checks and the collector substitution, so the caller must
// pass a valid verifier and handler. It uses no purpose, no extra data and the caller's role.
int32_t QSV_Internal_VerifyBuffer(QSV_Verifier* verifier, const uint8_t* buffer, uint64_t size,
                                  uint32_t role, QSV_ResultHandler* handler) {
  Request request{verifier, QSV_Span{}, role, handler};
  return VerifyContent(request, nullptr, nullptr, buffer, size, QSV_Span{}, false);
}
