// Loading a revocation set: the container's databases, each verified under
// the trusted certificate it names, into a database revocation checker.
#include <cstring>
#include <new>

#include "chain.h"
#include "internal.h"
#include "parse_util.h"
#include "verifier_internal.h"

namespace {

// Forwards a diagnostic to the handler's OnMessage and discards its result, so a message never
// changes the code returned; index -1 marks the container as a whole, otherwise it is the database
// or entry index.
void Message(QSV_ResultHandler* h, const char* text, QSV_Span data, int32_t index, int32_t code) {
  static_cast<void>(QSV_HANDLER_CALL(h, OnMessage, 0, text, data.data, data.length, index, code));
}

// Frees the container when LoadDatabases leaves scope, on every return path.
struct ContainerGuard {
  QSV_RevocationContainer* container = nullptr;
  ~ContainerGuard() { QSV_RevocationContainer_Free(container); }
};

// Walks the container's databases in order and attaches each to the entry whose root serial number
// equals the database's identifier, verifying it under that root before loading it. The first
// failure is reported through Message and returned, so later databases are not looked at. After
// the walk, every entry that is not optional must hold a database.
[[nodiscard]] int32_t LoadDatabases(const uint8_t* image, uint32_t length,
                                    QSV_ResultHandler* handler, QSV_RevocationEntry* entries,
                                    uint32_t count) {
  ContainerGuard guard;
  int32_t code = QSV_RevocationContainer_Load(image, length, &guard.container);
  if (code != QSV_OK) {
    Message(handler, "Failed to load revocation databases container.", QSV_Span{}, -1, code);
    return code;
  }
  uint32_t databases = 0;
  QSV_TRY(QSV_RevocationContainer_GetCount(guard.container, &databases));
  for (uint32_t n = 0; n < databases; ++n) {
    const uint8_t* db = nullptr;
    uint32_t dbLength = 0;
    QSV_TRY(QSV_RevocationContainer_GetItem(guard.container, n, &db, &dbLength));
    const uint8_t* id = nullptr;
    uint32_t idLength = 0;
    // An empty item is refused as QSV_E_BAD_ARGUMENT before its identifier is read.
    code = dbLength == 0 ? QSV_E_BAD_ARGUMENT
                         : QSV_RevocationDb_ReadIdentifier(db, dbLength, &id, &idLength);
    const int32_t index = static_cast<int32_t>(n);
    if (code != QSV_OK) {
      Message(handler, "Failed to get revocation databases identifier.", QSV_Span{}, index, code);
      return code;
    }
    const QSV_Span identifier{id, idLength};
    QSV_RevocationEntry* entry = nullptr;
    // Linear search over all count entries; the first root whose serial number equals the
    // identifier wins.
    for (uint32_t i = 0; i < count && entry == nullptr; ++i)
      if (QSV_Span_Equal(entries[i].root->serialNumber, identifier)) entry = &entries[i];
    if (entry == nullptr) continue;  // a database for a root not trusted here
    // A second database naming the same root is refused rather than replacing the first; a
    // database the handler declined below leaves db null, so a later one for that root is then
    // accepted.
    if (entry->db != nullptr) {
      Message(handler, "Duplicate revocation database.", identifier, index,
              QSV_E_REVOCATION_DB_DUPLICATE);
      return QSV_E_REVOCATION_DB_DUPLICATE;
    }
    // The handler is told a check is starting; its answer is ignored.
    static_cast<void>(QSV_HANDLER_CALL(handler, OnRevocationDatabaseCheckBegin, 0));
    // The signature is checked, with the entry's root as the only trust anchor, before the bytes
    // are parsed as a database.
    code = QSV_VerifyRevocationDatabase(db, dbLength, entry->root->der.data,
                                        entry->root->der.length, handler);
    if (code != QSV_OK) {
      Message(handler, "Failed to verify signature of revocation database.", identifier, index,
              code);
      return code;
    }
    QSV_RevocationDb* loaded = nullptr;
    code = QSV_RevocationDb_Load(db, dbLength, &loaded);
    if (code != QSV_OK) {
      Message(handler, "Failed to load revocation database.", identifier, index, code);
      return code;
    }
    // A negative answer from the handler discards the loaded database and leaves the entry without
    // one, which the check below then reports as missing unless the entry is optional.
    if (QSV_HANDLER_CALL(handler, OnRevocationDatabaseLoaded, 0, loaded) < 0)
      QSV_RevocationDb_Free(loaded);
    else
      entry->db = loaded;
  }
  // Roots are never optional; further certificates are optional unless furtherRequired was set, so
  // only those can lack a database here.
  for (uint32_t i = 0; i < count; ++i) {
    if (entries[i].optional || entries[i].db != nullptr) continue;
    Message(handler, "Required revocation database is absent.", entries[i].root->serialNumber,
            static_cast<int32_t>(i), QSV_E_REVOCATION_DB_MISSING);
    return QSV_E_REVOCATION_DB_MISSING;
  }
  return QSV_OK;
}

}  // namespace

// Verifies one database image as a signed object of the revocation-database role, trusting only
// the given root certificate and using a checker created without data. Without a handler, a local
// collector receives the results.
int32_t QSV_VerifyRevocationDatabase(const uint8_t* image, uint32_t length, const uint8_t* root,
                                     uint32_t rootLength, QSV_ResultHandler* handler) {
  // Bad arguments report QSV_E_NOT_INITIALIZED instead when the library is not initialized; with
  // good arguments that state is not tested here.
  if (image == nullptr || length == 0 || root == nullptr || rootLength == 0)
    return QSV_IsInitialized() ? QSV_E_BAD_ARGUMENT : QSV_E_NOT_INITIALIZED;
  QSV_ResultCollector collector;
  if (handler == nullptr) {
    QSV_TRY(QSV_ResultCollector_Init(&collector));
    handler = &collector.handler;
  }
  QSV_RevocationChecker* checker = nullptr;
  QSV_TRY(QSV_RevocationChecker_CreateWithoutData(&checker));
  QSV_Verifier* verifier = nullptr;
  int32_t code = QSV_Verifier_Create(&root, &rootLength, 1, checker, handler, &verifier);
  // This function's reference to the checker is released right after QSV_Verifier_Create, whether
  // or not that call succeeded.
  checker->ops->Release(checker);
  if (code != QSV_OK) return code;
  code = QSV_Internal_VerifyBuffer(verifier, image, length, QSV_ROLE_REVOCATION_DATABASE, handler);
  QSV_Verifier_Free(verifier);
  return code;
}

// Parses the roots and the further certificates into one entry array, roots first, fills it from
// the container and hands it to QSV_RevocationChecker_CreateDatabase. Any negative code before
// that call frees all entries here.
int32_t QSV_RevocationSet_Load(const uint8_t* const* roots, const uint32_t* lengths, uint32_t count,
                               const uint8_t* const* further, const uint32_t* furtherLengths,
                               uint32_t furtherCount, uint32_t furtherRequired,
                               const uint8_t* container, uint32_t containerLength,
                               QSV_ResultHandler* handler, QSV_RevocationChecker** out) {
  if (!QSV_IsInitialized()) return QSV_E_NOT_INITIALIZED;
  // The last test keeps count + furtherCount from wrapping: with count 1, furtherCount may be at
  // most UINT32_MAX - 1.
  if (roots == nullptr || lengths == nullptr || count == 0 || handler == nullptr ||
      handler->table == nullptr || out == nullptr ||
      (furtherCount != 0 && (further == nullptr || furtherLengths == nullptr)) ||
      (containerLength != 0 && container == nullptr) || furtherCount > UINT32_MAX - count)
    return QSV_E_BAD_ARGUMENT;
  const uint32_t total = count + furtherCount;
  auto* entries =
      static_cast<QSV_RevocationEntry*>(QSV_Platform_Alloc(sizeof(QSV_RevocationEntry) * total));
  if (entries == nullptr) return QSV_E_NO_MEMORY;
  // Each entry is constructed in place, so every member starts at its default before parsing fills
  // root.
  for (uint32_t i = 0; i < total; ++i) new (&entries[i]) QSV_RevocationEntry();
  int32_t code = QSV_OK;
  for (uint32_t i = 0; i < total && code == QSV_OK; ++i) {
    const bool isRoot = i < count;
    // Index i maps to roots[i] below count and to further[i - count] from count on; with count 2
    // and furtherCount 1, entry 2 comes from further[0].
    const uint8_t* der = isRoot ? roots[i] : further[i - count];
    const uint32_t length = isRoot ? lengths[i] : furtherLengths[i - count];
    // Roots are always required; further entries are optional unless furtherRequired is nonzero.
    entries[i].optional = isRoot ? 0 : (furtherRequired ? 0 : 1);
    code = der == nullptr ? QSV_E_BAD_ARGUMENT
                          : QSV_Asn1ToResult(QSV_Certificate_Parse(der, length, &entries[i].root));
    if (code == QSV_OK) code = QSV_CheckRoot(entries[i].root);
    // The loop stops at the first bad certificate; the handler hears of it unless the failure was
    // memory.
    if (code != QSV_OK && code != QSV_E_NO_MEMORY)
      static_cast<void>(QSV_HANDLER_CALL(handler, OnBadRootCertificate, 0, i, der, length));
  }
  // With an empty container no database is loaded and the required-database check is not run.
  if (code == QSV_OK && containerLength != 0)
    code = LoadDatabases(container, containerLength, handler, entries, total);
  // The handler may veto the whole set with a negative result.
  if (code == QSV_OK) code = QSV_HANDLER_CALL(handler, OnRevocationSetLoaded, 0, entries, total);
  if (code < 0) {
    QSV_RevocationEntries_Free(entries, total);
    return code;
  }
  return QSV_RevocationChecker_CreateDatabase(entries, total, out);
}

// Builds a verifier whose trust anchors are the roots followed by the further certificates, with
// revocation data from the container. Results go to a local collector, and further certificates
// are loaded as optional because furtherRequired is 0.
int32_t QSV_Verifier_CreateWithRevocation(const uint8_t* const* roots, const uint32_t* lengths,
                                          uint32_t count, const uint8_t* const* further,
                                          const uint32_t* furtherLengths, uint32_t furtherCount,
                                          const uint8_t* container, uint32_t containerLength,
                                          QSV_Verifier** out) {
  if (!QSV_IsInitialized()) return QSV_E_NOT_INITIALIZED;
  if (out == nullptr || count == 0 || roots == nullptr || lengths == nullptr ||
      furtherCount > UINT32_MAX - count)
    return QSV_E_BAD_ARGUMENT;
  QSV_ResultCollector collector;
  QSV_TRY(QSV_ResultCollector_Init(&collector));
  QSV_RevocationChecker* checker = nullptr;
  QSV_TRY(QSV_RevocationSet_Load(roots, lengths, count, further, furtherLengths, furtherCount, 0,
                                 container, containerLength, &collector.handler, &checker));
  const uint32_t total = count + furtherCount;
  auto* all = static_cast<const uint8_t**>(QSV_Platform_Alloc(sizeof(void*) * total));
  auto* allLengths = static_cast<uint32_t*>(QSV_Platform_Alloc(sizeof(uint32_t) * total));
  int32_t code = QSV_E_NO_MEMORY;
  // If either array failed to allocate, the result stays QSV_E_NO_MEMORY; both pointers are still
  // passed to QSV_Platform_Free below.
  if (all != nullptr && allLengths != nullptr) {
    for (uint32_t i = 0; i < total; ++i) {
      all[i] = i < count ? roots[i] : further[i - count];
      allLengths[i] = i < count ? lengths[i] : furtherLengths[i - count];
    }
    code = QSV_Verifier_Create(all, allLengths, total, checker, &collector.handler, out);
  }
  QSV_Platform_Free(all);
  QSV_Platform_Free(allLengths);
  // The checker reference from QSV_RevocationSet_Load is released on every path past that call.
  checker->ops->Release(checker);
  return code;
}
