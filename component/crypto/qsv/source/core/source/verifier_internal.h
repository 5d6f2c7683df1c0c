// The verifier's records, shared by the verification and catalog sources.
#pragma once

#include <cstdint>

#include "crypto/qsv_core/structures.h"
#include "crypto/qsv_core/verifier.h"

struct QSV_CatalogGroup {
  uint32_t algorithm = 0;  // 1, 2 or 0 for anything else
  QSV_Buffer* digests = nullptr;
  uint32_t count = 0;
};

struct QSV_LoadedCatalog {
  QSV_CatalogGroup* groups = nullptr;
  uint32_t groupCount = 0;
  QSV_CatalogSigner** signers = nullptr;
  uint32_t signerCount = 0;
};

// Roots and checker, shared by a verifier and its clones; never changed
// after creation, reference count changed atomically.
struct QSV_TrustAnchors {
  uint32_t digestAlgorithm = kQsvVerifierDigestAlgorithm;
  QSV_Certificate** roots = nullptr;
  uint32_t count = 0;
  QSV_RevocationChecker* checker = nullptr;
  int32_t references = 1;
};

struct QSV_Verifier {
  QSV_TrustAnchors* anchors = nullptr;
  QSV_LoadedCatalog** catalogs = nullptr;
  uint32_t catalogCount = 0;
};

void QSV_Internal_FreeCatalog(QSV_LoadedCatalog* catalog);
[[nodiscard]] int32_t QSV_Internal_CopyCatalog(const QSV_LoadedCatalog* catalog,
                                               QSV_LoadedCatalog** out);
// Looks the digest up in the verifier's catalogs; *flags as the last signer
// tried left them, or empty when no digest matched.
[[nodiscard]] int32_t QSV_Internal_CatalogLookup(QSV_Verifier* verifier, QSV_Span purpose,
                                                 QSV_Span digest, QSV_ResultHandler* handler,
                                                 uint32_t* flags);
// Creation with a role for chains of the embedded signatures (the revocation
// database check uses its own role).
[[nodiscard]] int32_t QSV_Internal_VerifyBuffer(QSV_Verifier* verifier, const uint8_t* buffer,
                                                uint64_t size, uint32_t role,
                                                QSV_ResultHandler* handler);
