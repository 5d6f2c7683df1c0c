// The two revocation checker kinds: without revocation data, and over the
// databases of a loaded revocation set.
#include "crypto/qsv_core/revocation.h"
#include "crypto/qsv_core/structures.h"
#include "parse_util.h"

namespace {

using crypto::qsv::detail::AllocRecord;
using crypto::qsv::detail::FreeRecord;

// Implements two reference-counted revocation checkers behind one ops table of add-ref, release,
// certificate check and signature check. The kind without data answers every check by adding
// QSV_RevocationCheckSkipped. The database kind owns an array of entries, each a root certificate
// with an optional revocation database. It picks the entry whose root serial matches, looks the
// certificate or signature up there, and adds QSV_Revoked when it is listed. Checks only add bits
// to the caller's flags and never clear them, and a record is freed by the release whose decrement
// yields zero.
struct DatabaseChecker {
  QSV_RevocationChecker base;
  QSV_RevocationEntry* entries;
  uint32_t count;
};

// Shared by both kinds, since the reference count lives in the common base.
void AddRef(QSV_RevocationChecker* checker) {
  if (checker != nullptr) QSV_Platform_AtomicIncrement(&checker->references);
}

// The record of the kind without data holds nothing else, so freeing it is all that release has to
// do.
void ReleaseWithoutData(QSV_RevocationChecker* checker) {
  if (checker != nullptr && QSV_Platform_AtomicDecrement(&checker->references) == 0)
    FreeRecord(checker);
}

// The inputs are ignored, and every certificate is reported as unchecked rather than as not
// revoked.
[[nodiscard]] int32_t SkipCertificate(QSV_RevocationChecker* checker, QSV_Span, QSV_Span, uint64_t,
                                      uint32_t* flags) {
  if (checker == nullptr || flags == nullptr) return QSV_E_BAD_ARGUMENT;
  *flags |= QSV_RevocationCheckSkipped;
  return QSV_OK;
}

[[nodiscard]] int32_t SkipSignature(QSV_RevocationChecker* checker, QSV_Span, QSV_Span, uint32_t,
                                    QSV_Span, uint32_t* flags) {
  if (checker == nullptr || flags == nullptr) return QSV_E_BAD_ARGUMENT;
  *flags |= QSV_RevocationCheckSkipped;
  return QSV_OK;
}

const QSV_RevocationCheckerOps kWithoutDataOps = {AddRef, ReleaseWithoutData, SkipCertificate,
                                                  SkipSignature};

void ReleaseDatabase(QSV_RevocationChecker* checker) {
  if (checker == nullptr || QSV_Platform_AtomicDecrement(&checker->references) != 0) return;
  // The cast holds because kDatabaseOps is installed only on DatabaseChecker records, whose first
  // member is the base.
  auto* self = reinterpret_cast<DatabaseChecker*>(checker);
  QSV_RevocationEntries_Free(self->entries, self->count);
  FreeRecord(self);
}

// The database of a root's entry: -8 for an unknown root; a null *db with
// RevocationCheckSkipped added for a root without a database.
[[nodiscard]] int32_t DatabaseOf(QSV_RevocationChecker* checker, QSV_Span rootSerial,
                                 uint32_t* flags, const QSV_RevocationDb** db) {
  if (checker == nullptr || flags == nullptr) return QSV_E_BAD_ARGUMENT;
  const auto* self = reinterpret_cast<const DatabaseChecker*>(checker);
  // Linear search: entries without a root are skipped, and the first root with an equal serial
  // decides, so later entries with the same serial are never consulted.
  for (uint32_t i = 0; i < self->count; ++i) {
    const QSV_RevocationEntry& entry = self->entries[i];
    if (entry.root == nullptr || !QSV_Span_Equal(entry.root->serialNumber, rootSerial)) continue;
    *db = entry.db;
    if (entry.db == nullptr) *flags |= QSV_RevocationCheckSkipped;
    return QSV_OK;
  }
  return QSV_E_NOT_FOUND;
}

[[nodiscard]] int32_t DatabaseCertificate(QSV_RevocationChecker* checker, QSV_Span rootSerial,
                                          QSV_Span serial, uint64_t time, uint32_t* flags) {
  const QSV_RevocationDb* db = nullptr;
  // An unknown root fails the check with the lookup's error instead of being marked skipped.
  QSV_TRY(DatabaseOf(checker, rootSerial, flags, &db));
  if (db == nullptr) return QSV_OK;
  uint64_t revokedFrom = 0;
  int32_t code = QSV_RevocationDb_FindCertificate(db, serial, &revokedFrom);
  // A serial absent from the database counts as not revoked; other lookup errors propagate.
  if (code == QSV_E_NOT_LISTED) return QSV_OK;
  if (code != QSV_OK) return code;
  // Revocation applies from its listed time onward. With revokedFrom at 100, a time of 99 leaves
  // the flags alone and a time of 100 adds QSV_Revoked.
  if (time >= revokedFrom) *flags |= QSV_Revoked;
  return QSV_OK;
}

[[nodiscard]] int32_t DatabaseSignature(QSV_RevocationChecker* checker, QSV_Span rootSerial,
                                        QSV_Span serial, uint32_t algorithm, QSV_Span digest,
                                        uint32_t* flags) {
  const QSV_RevocationDb* db = nullptr;
  QSV_TRY(DatabaseOf(checker, rootSerial, flags, &db));
  if (db == nullptr) return QSV_OK;
  int32_t code = QSV_RevocationDb_FindSignature(db, algorithm, digest, serial);
  if (code == QSV_E_NOT_LISTED) return QSV_OK;
  if (code != QSV_OK) return code;
  *flags |= QSV_Revoked;
  return QSV_OK;
}

const QSV_RevocationCheckerOps kDatabaseOps = {AddRef, ReleaseDatabase, DatabaseCertificate,
                                               DatabaseSignature};

}  // namespace

int32_t QSV_RevocationChecker_CreateWithoutData(QSV_RevocationChecker** out) {
  if (out == nullptr) return QSV_E_BAD_ARGUMENT;
  auto* checker = AllocRecord<QSV_RevocationChecker>();
  if (checker == nullptr) return QSV_E_NO_MEMORY;
  checker->ops = &kWithoutDataOps;
  // The caller owns the single initial reference and releases it through the ops table.
  checker->references = 1;
  *out = checker;
  return QSV_OK;
}

// count must match the array. Each entry's root and database are freed before the array.
void QSV_RevocationEntries_Free(QSV_RevocationEntry* entries, uint32_t count) {
  if (entries == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    QSV_Certificate_Free(entries[i].root);
    QSV_RevocationDb_Free(entries[i].db);
  }
  QSV_Platform_Free(entries);
}

int32_t QSV_RevocationChecker_CreateDatabase(QSV_RevocationEntry* entries, uint32_t count,
                                             QSV_RevocationChecker** out) {
  // Ownership of entries passes to this call on every path, including failure. A null array is
  // accepted only with count zero, which gives a checker that knows no roots.
  if (out == nullptr || (entries == nullptr && count != 0)) {
    QSV_RevocationEntries_Free(entries, count);
    return QSV_E_BAD_ARGUMENT;
  }
  auto* checker = AllocRecord<DatabaseChecker>();
  if (checker == nullptr) {
    QSV_RevocationEntries_Free(entries, count);
    return QSV_E_NO_MEMORY;
  }
  checker->base.ops = &kDatabaseOps;
  checker->base.references = 1;
  checker->entries = entries;
  checker->count = count;
  *out = &checker->base;
  return QSV_OK;
}
