// Catalogs: CMS-signed lists of content digests, loaded into a verifier and
// consulted when a file has no trusted embedded signature.
#include <cstring>
#include <new>

#include "chain.h"
#include "crypto/qsv_core/der.h"
#include "crypto/qsv_core/oid.h"
#include "internal.h"
#include "parse_util.h"
#include "signer.h"
#include "verifier_internal.h"

namespace oid = crypto::qsv::oid;
using crypto::qsv::detail::AllocRecord;
using crypto::qsv::detail::FreeRecord;

namespace {

// Growth step and largest read request when a catalog is taken from a stream.
constexpr uint32_t kCatalogBlock = 64u * 1024;

// Frees only the first count groups and, in each, only its first count digests, so a partly filled
// catalog can be released.
void FreeGroups(QSV_CatalogGroup* groups, uint32_t count) {
  if (groups == nullptr) return;
  for (uint32_t g = 0; g < count; ++g) {
    for (uint32_t i = 0; i < groups[g].count; ++i) QSV_Buffer_Free(&groups[g].digests[i]);
    QSV_Platform_Free(groups[g].digests);
  }
  QSV_Platform_Free(groups);
}

// Null both for count 0 and for a failed allocation, so callers test count first; elements are
// value-initialised, so unfilled spans and counts start empty.
template <typename T>
T* AllocArray(uint32_t count) {
  if (count == 0) return nullptr;
  void* memory = QSV_Platform_Alloc(sizeof(T) * count);
  if (memory == nullptr) return nullptr;
  T* items = static_cast<T*>(memory);
  for (uint32_t i = 0; i < count; ++i) new (&items[i]) T();
  return items;
}

// Counts top-level elements without entering them; the span is a copy, so the caller's cursor is
// not consumed. A malformed element clears *ok and returns 0.
uint32_t CountElements(QSV_Span content, bool* ok) {
  uint32_t count = 0;
  QSV_Span element;
  while (content.length != 0) {
    if (!QSV_Der_AnyElement(&content, &element)) {
      *ok = false;
      return 0;
    }
    ++count;
  }
  return count;
}

// Catalog content: SEQUENCE OF SEQUENCE { AlgorithmIdentifier, SET OF
// SEQUENCE { OCTET STRING, SET OF Attribute OPTIONAL } }.
[[nodiscard]] int32_t ParseCatalogContent(QSV_Span element, QSV_LoadedCatalog* catalog) {
  QSV_Span groups;
  if (!QSV_Der_Expect(&element, &groups, QSV_TAG_SEQUENCE) || element.length != 0)
    return QSV_E_MALFORMED;
  bool ok = true;
  // Counting first sizes the group array exactly before any group is parsed.
  uint32_t groupCount = CountElements(groups, &ok);
  if (!ok) return QSV_E_MALFORMED;
  if (groupCount != 0 && (catalog->groups = AllocArray<QSV_CatalogGroup>(groupCount)) == nullptr)
    return QSV_E_NO_MEMORY;
  for (uint32_t g = 0; g < groupCount; ++g) {
    QSV_Span group, entries;
    QSV_AlgorithmId algorithm;
    if (!QSV_Der_Expect(&groups, &group, QSV_TAG_SEQUENCE) ||
        QSV_ParseAlgorithmId(&group, &algorithm) != 0 ||
        !QSV_Der_Expect(&group, &entries, QSV_TAG_SET) || group.length != 0)
      return QSV_E_MALFORMED;
    QSV_CatalogGroup& out = catalog->groups[g];
    // Raised before the group is filled, so if a later step fails, the caller's free of the
    // catalog also releases this group's digests.
    catalog->groupCount = g + 1;
    // An identifier without a known number gives 0, which never equals the verifier's digest
    // algorithm, so such groups are kept but skipped at lookup.
    out.algorithm = QSV_DigestAlgorithmNumber(algorithm);
    uint32_t count = CountElements(entries, &ok);
    if (!ok) return QSV_E_MALFORMED;
    if (count != 0 && (out.digests = AllocArray<QSV_Buffer>(count)) == nullptr)
      return QSV_E_NO_MEMORY;
    for (uint32_t i = 0; i < count; ++i) {
      QSV_Span entry, digest, attributes;
      if (!QSV_Der_Expect(&entries, &entry, QSV_TAG_SEQUENCE) ||
          !QSV_Der_Expect(&entry, &digest, QSV_TAG_OCTET_STRING))
        return QSV_E_MALFORMED;
      // Entry attributes are only checked for form: they are parsed, then dropped, and a parse
      // error rejects the whole catalog.
      if (entry.length != 0) {
        QSV_List* parsed = nullptr;
        if (!QSV_Der_ExpectElement(&entry, &attributes, QSV_TAG_SET) || entry.length != 0)
          return QSV_E_MALFORMED;
        int32_t code = QSV_ParseAttributes(attributes, QSV_TAG_SET, &parsed);
        QSV_List_Free(parsed);
        if (code != 0) return QSV_Asn1ToResult(code);
      }
      QSV_TRY(QSV_Buffer_Copy(digest.data, digest.length, &out.digests[i]));
      // The count follows the digests actually copied, for the same partial-free rule.
      out.count = i + 1;
    }
  }
  return QSV_OK;
}

// Replaces the pointer array with one a slot longer. On failure the old array and count are
// unchanged, and the catalog stays the caller's.
[[nodiscard]] int32_t AppendCatalog(QSV_Verifier* verifier, QSV_LoadedCatalog* catalog) {
  auto* grown = static_cast<QSV_LoadedCatalog**>(
      QSV_Platform_Alloc(sizeof(void*) * (static_cast<size_t>(verifier->catalogCount) + 1)));
  if (grown == nullptr) return QSV_E_NO_MEMORY;
  if (verifier->catalogCount != 0)
    std::memcpy(grown, verifier->catalogs, sizeof(void*) * verifier->catalogCount);
  grown[verifier->catalogCount] = catalog;
  QSV_Platform_Free(verifier->catalogs);
  verifier->catalogs = grown;
  ++verifier->catalogCount;
  return QSV_OK;
}

// Signers are verified through a catalog tracker first (ask for more signatures, begin, verify
// signers, end); the content is parsed only once at least one signer is trusted.
[[nodiscard]] int32_t LoadParsed(QSV_Verifier* verifier, const QSV_SignedData* sd,
                                 QSV_ResultHandler* handler, QSV_LoadedCatalog* catalog) {
  const QSV_TrustAnchors& anchors = *verifier->anchors;
  QSV_TrackerSetup setup;
  setup.digestAlgorithm = anchors.digestAlgorithm;
  setup.role = QSV_ROLE_CODE_SIGNING;
  setup.verifier = verifier;
  setup.checker = anchors.checker;
  setup.roots = anchors.roots;
  setup.rootCount = anchors.count;
  setup.handler = handler;
  QSV_Tracker* tracker = nullptr;
  QSV_TRY(QSV_Tracker_CreateCatalog(setup, &tracker));
  const QSV_TrackerOps& o = *tracker->ops;
  int32_t code = o.askMoreSignatures(tracker) < 0 ? QSV_E_BAD_ARGUMENT : QSV_OK;
  if (code == QSV_OK) code = o.beginSignature(tracker, sd);
  if (code == QSV_OK) code = QSV_VerifySigners(tracker, sd);
  if (code == QSV_OK) code = o.endSignature(tracker, sd, 0);
  // The trusted signers are read even after a failure, so the tracker's list can be emptied before
  // the tracker is freed.
  QSV_List* signers = QSV_Tracker_CatalogSigners(tracker);
  const uint32_t trusted = signers == nullptr ? 0 : QSV_List_Count(signers);
  // The handler hears the verdict, 1 when any signer is trusted, before a -17 is returned.
  if (code == QSV_OK) code = QSV_HANDLER_CALL(handler, OnFinalVerdict, 0, trusted != 0 ? 1u : 0u);
  if (code == QSV_OK && trusted == 0) code = QSV_E_NOT_TRUSTED;
  if (code == QSV_OK) {
    catalog->signers =
        static_cast<QSV_CatalogSigner**>(QSV_Platform_Alloc(sizeof(void*) * trusted));
    if (catalog->signers == nullptr) code = QSV_E_NO_MEMORY;
    // Popping takes ownership away from the tracker's list, so freeing the tracker leaves these
    // signers alive; signerCount counts those now owned.
    while (code == QSV_OK && QSV_List_Count(signers) != 0)
      catalog->signers[catalog->signerCount++] =
          static_cast<QSV_CatalogSigner*>(QSV_List_PopFront(signers));
  }
  QSV_Tracker_Free(tracker);
  if (code != QSV_OK) return code;

  QSV_Span type, content;
  if (QSV_ParseEncapsulatedContentInfo(sd->encapContentInfo, &type, &content) != 0 ||
      !QSV_Span_Equal(type, oid::CatalogContentType()))
    return QSV_E_MALFORMED;
  return ParseCatalogContent(content, catalog);
}

}  // namespace

// Accepts partly built catalogs, because every count reflects only filled items.
void QSV_Internal_FreeCatalog(QSV_LoadedCatalog* catalog) {
  if (catalog == nullptr) return;
  FreeGroups(catalog->groups, catalog->groupCount);
  for (uint32_t i = 0; i < catalog->signerCount; ++i) QSV_CatalogSigner_Free(catalog->signers[i]);
  QSV_Platform_Free(catalog->signers);
  FreeRecord(catalog);
}

// Deep copy of groups, digests and signers. Counts advance as items are copied, so a failure frees
// just what was made.
int32_t QSV_Internal_CopyCatalog(const QSV_LoadedCatalog* catalog, QSV_LoadedCatalog** out) {
  auto* copy = AllocRecord<QSV_LoadedCatalog>();
  if (copy == nullptr) return QSV_E_NO_MEMORY;
  int32_t code = QSV_OK;
  if (catalog->groupCount != 0 &&
      (copy->groups = AllocArray<QSV_CatalogGroup>(catalog->groupCount)) == nullptr)
    code = QSV_E_NO_MEMORY;
  for (uint32_t g = 0; g < catalog->groupCount && code == QSV_OK; ++g) {
    const QSV_CatalogGroup& from = catalog->groups[g];
    QSV_CatalogGroup& to = copy->groups[g];
    copy->groupCount = g + 1;
    to.algorithm = from.algorithm;
    if (from.count != 0 && (to.digests = AllocArray<QSV_Buffer>(from.count)) == nullptr)
      code = QSV_E_NO_MEMORY;
    for (uint32_t i = 0; i < from.count && code == QSV_OK; ++i) {
      code = QSV_Buffer_Copy(from.digests[i].data, from.digests[i].length, &to.digests[i]);
      to.count = i + 1;
    }
  }
  if (code == QSV_OK && catalog->signerCount != 0) {
    copy->signers =
        static_cast<QSV_CatalogSigner**>(QSV_Platform_Alloc(sizeof(void*) * catalog->signerCount));
    if (copy->signers == nullptr) code = QSV_E_NO_MEMORY;
    for (uint32_t i = 0; i < catalog->signerCount && code == QSV_OK; ++i) {
      code = QSV_CatalogSigner_Copy(catalog->signers[i], &copy->signers[i]);
      if (code == QSV_OK) copy->signerCount = i + 1;
    }
  }
  if (code != QSV_OK) {
    QSV_Internal_FreeCatalog(copy);
    return code;
  }
  *out = copy;
  return QSV_OK;
}

// Scans catalogs in load order, and groups whose algorithm matches the verifier's. In a group that
// lists the digest, each signer is checked for purpose and revocation and reported, and the scan
// returns at the first Trusted one. Otherwise *flags keeps the last signer's result, or 0 when no
// group lists the digest.
int32_t QSV_Internal_CatalogLookup(QSV_Verifier* verifier, QSV_Span purpose, QSV_Span digest,
                                   QSV_ResultHandler* handler, uint32_t* flags) {
  *flags = 0;
  const QSV_TrustAnchors& anchors = *verifier->anchors;
  QSV_RevocationChecker* checker = anchors.checker;
  for (uint32_t c = 0; c < verifier->catalogCount; ++c) {
    const QSV_LoadedCatalog& catalog = *verifier->catalogs[c];
    for (uint32_t g = 0; g < catalog.groupCount; ++g) {
      const QSV_CatalogGroup& group = catalog.groups[g];
      if (group.algorithm != anchors.digestAlgorithm) continue;
      bool listed = false;
      for (uint32_t i = 0; i < group.count && !listed; ++i)
        listed = QSV_Span_Equal(QSV_Span{group.digests[i].data, group.digests[i].length}, digest);
      if (!listed) continue;
      *flags = 0;
      for (uint32_t s = 0; s < catalog.signerCount; ++s) {
        const QSV_CatalogSigner& signer = *catalog.signers[s];
        // An empty purpose accepts every signer; otherwise a signer purpose must begin with the
        // requested bytes.
        bool offered = purpose.length == 0;
        for (uint32_t p = 0; p < signer.purposeCount && !offered; ++p)
          offered = QSV_Span_PrefixMatch(
              purpose, QSV_Span{signer.purposes[p].data, signer.purposes[p].length});
        if (!offered) {
          *flags = QSV_InvalidPurpose;
        } else {
          *flags = 0;
          int32_t code = checker->ops->IsSignatureRevoked(
              checker, QSV_Span{signer.rootSerial.data, signer.rootSerial.length},
              QSV_Span{signer.signerSerial.data, signer.signerSerial.length},
              anchors.digestAlgorithm, digest, flags);
          // A failing revocation query counts as Revoked, never Trusted.
          if (code != QSV_OK || (*flags & QSV_Revoked))
            *flags |= QSV_Revoked;
          else
            *flags |= QSV_Trusted;
        }
        // A failing handler call ends the lookup with its code.
        QSV_TRY(QSV_HANDLER_CALL(handler, OnCatalogEntry, 0, &signer, *flags));
        if (*flags & QSV_Trusted) return QSV_OK;
      }
    }
  }
  return QSV_OK;
}

int32_t QSV_LoadCatalog(QSV_Verifier* verifier, const uint8_t* bytes, uint32_t length,
                        QSV_ResultHandler* handler) {
  if (!QSV_IsInitialized()) return QSV_E_NOT_INITIALIZED;
  // The handler is required here; the default variants supply a collector.
  if (verifier == nullptr || bytes == nullptr || length == 0 || handler == nullptr)
    return QSV_E_BAD_ARGUMENT;
  QSV_Span type, content;
  if (QSV_ParseContentInfo(QSV_Span{bytes, length}, &type, &content) != 0 ||
      !QSV_Span_Equal(type, oid::CmsSignedData()))
    return QSV_E_MALFORMED;
  QSV_SignedData* sd = nullptr;
  int32_t code = QSV_SignedData_Parse(content, &sd);
  if (code != 0) return QSV_Asn1ToResult(code);
  auto* catalog = AllocRecord<QSV_LoadedCatalog>();
  // The digests are copied into owned buffers and the signers are moved out of the tracker, so the
  // SignedData and the caller's bytes can be released before the catalog is used.
  code = catalog == nullptr ? QSV_E_NO_MEMORY : LoadParsed(verifier, sd, handler, catalog);
  QSV_SignedData_Free(sd);
  for (uint32_t g = 0; code == QSV_OK && g < catalog->groupCount; ++g) {
    // Each group is announced in turn; a negative answer discards the whole catalog.
    int32_t answer = QSV_HANDLER_CALL(handler, OnCatalogLoaded, 0, catalog, g);
    if (answer < 0) code = answer;
  }
  if (code == QSV_OK) code = AppendCatalog(verifier, catalog);
  // On any failure the verifier is left as it was.
  if (code != QSV_OK) QSV_Internal_FreeCatalog(catalog);
  return code;
}

// Reads consecutive blocks at increasing offsets into a growing buffer until a read returns 0
// bytes, then loads the joined bytes as one buffer.
int32_t QSV_LoadCatalogStream(QSV_Verifier* verifier, QSV_ReadFn read, void* context,
                              QSV_ResultHandler* handler) {
  if (!QSV_IsInitialized()) return QSV_E_NOT_INITIALIZED;
  if (verifier == nullptr || read == nullptr || handler == nullptr) return QSV_E_BAD_ARGUMENT;
  uint8_t* joined = nullptr;
  uint64_t length = 0;
  int32_t code = QSV_OK;
  for (;;) {
    // Each pass allocates length plus one block and copies the old bytes, so exactly one block is
    // free after joined+length. After reading 100 bytes, the next buffer is 100+65536 bytes.
    uint8_t* grown = static_cast<uint8_t*>(QSV_Platform_Alloc(length + kCatalogBlock));
    if (grown == nullptr) {
      code = QSV_E_NO_MEMORY;
      break;
    }
    if (length != 0) std::memcpy(grown, joined, length);
    QSV_Platform_Free(joined);
    joined = grown;
    uint32_t count = 0;
    code = read(context, length, joined + length, kCatalogBlock, &count);
    if (code != QSV_OK) break;
    if (count == 0) break;
    // A count above the requested block size is rejected.
    if (count > kCatalogBlock) {
      code = QSV_E_BAD_ARGUMENT;
      break;
    }
    length += count;
    // Keeps the total plus the next block within 32 bits, because QSV_LoadCatalog takes a 32-bit
    // length.
    if (length > UINT32_MAX - kCatalogBlock) {
      code = QSV_E_MALFORMED;
      break;
    }
  }
  // An empty stream is malformed.
  if (code == QSV_OK)
    code = length == 0 ? QSV_E_MALFORMED
                       : QSV_LoadCatalog(verifier, joined, static_cast<uint32_t>(length), handler);
  QSV_Platform_Free(joined);
  return code;
}

int32_t QSV_LoadCatalogDefault(QSV_Verifier* verifier, const uint8_t* catalog, uint32_t length) {
  // The collector lives on this stack frame and is used only for the one call.
  QSV_ResultCollector collector;
  QSV_TRY(QSV_ResultCollector_Init(&collector));
  return QSV_LoadCatalog(verifier, catalog, length, &collector.handler);
}

int32_t QSV_LoadCatalogStreamDefault(QSV_Verifier* verifier, QSV_ReadFn read, void* context) {
  QSV_ResultCollector collector;
  QSV_TRY(QSV_ResultCollector_Init(&collector));
  return QSV_LoadCatalogStream(verifier, read, context, &collector.handler);
}
