// Revocation database and container images: bounds first, in 64-bit
// arithmetic, then the sort order the look-ups rely on.
#include <cstring>
#include <new>

#include "crypto/qsv_core/revocation.h"
#include "parse_util.h"

namespace {

using crypto::qsv::detail::AllocRecord;
using crypto::qsv::detail::FreeRecord;

// Parses two little-endian binary images into records: a revocation database with sorted groups of
// revoked certificate serials and of revoked signature digests, and a container holding separate
// copies of item images. Each parser checks the magic, version and declared total length, then
// reads a table whose offset comes from the header. The table's entries must lie after the table
// in increasing, non-overlapping order. The database keeps one copy of its image with its groups
// pointing into it, and its look-ups rely on the sort order checked at load time to stop early.
// Records carry a tag that every accessor checks and Free clears.
constexpr uint32_t kDbMagic = 0x5A564C52;         // "ZVLR"
constexpr uint32_t kContainerMagic = 0x5A564C43;  // "ZVLC"
constexpr uint32_t kDbTag = 0x51524442;           // live-object tags
constexpr uint32_t kContainerTag = 0x51524443;
// These are header sizes: a database's section table offset must be at least 92, past its
// table-offset field at 88, and a container's must be at least 16, past its field at 12.
constexpr uint64_t kDbHeader = 92;
constexpr uint64_t kContainerHeader = 16;

// Reads little-endian fields below a limit; a read past it is -9.
class Reader {
 public:
  Reader(const uint8_t* bytes, uint64_t limit) : bytes_(bytes), limit_(limit) {}
  // The offset is checked against the limit before subtracting, so a large offset cannot wrap the
  // remaining-length test.
  [[nodiscard]] int32_t U32(uint64_t offset, uint32_t* out) const {
    if (offset > limit_ || limit_ - offset < 4) return QSV_E_READ_PAST_END;
    const uint8_t* p = bytes_ + offset;
    *out = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    return QSV_OK;
  }
  // The low word is read first, so the eight bytes at the offset read as one little-endian value,
  // and both halves are bounds-checked.
  [[nodiscard]] int32_t U64(uint64_t offset, uint64_t* out) const {
    uint32_t low = 0, high = 0;
    QSV_TRY(U32(offset, &low));
    QSV_TRY(U32(offset + 4, &high));
    *out = static_cast<uint64_t>(high) << 32 | low;
    return QSV_OK;
  }
  // Narrows later reads to the declared total length of the image.
  void Limit(uint64_t limit) { limit_ = limit; }

 private:
  const uint8_t* bytes_;
  uint64_t limit_;
};

// Little-endian load without a bounds check. The loop runs from the last byte down, so p[7] ends
// up as the high byte. Callers pass entries already validated against their group.
uint64_t LoadU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Magic, version, total length and the table offset of either image kind.
[[nodiscard]] int32_t CheckHeader(const uint8_t* image, uint64_t length, uint32_t magic,
                                  Reader* reader, uint64_t* total) {
  // The reader still uses the caller's length here, so a header field past the supplied bytes
  // fails as QSV_E_READ_PAST_END.
  if (image == nullptr || length == 0) return QSV_E_BAD_ARGUMENT;
  uint32_t value = 0, version = 0, t = 0;
  QSV_TRY(reader->U32(0, &value));
  if (value != magic) return QSV_E_MALFORMED;
  QSV_TRY(reader->U32(4, &version));
  if (version != kQsvRevocationImageVersion) return QSV_E_MALFORMED;
  QSV_TRY(reader->U32(8, &t));
  // A declared total beyond the supplied bytes is rejected, while a shorter total is accepted and
  // anything after it is ignored.
  if (t > length) return QSV_E_BAD_ARGUMENT;
  reader->Limit(t);
  *total = t;
  return QSV_OK;
}

[[nodiscard]] int32_t ReadDbIdentifier(const uint8_t* image, uint64_t length, Reader* reader,
                                       uint64_t* total, QSV_Span* identifier) {
  QSV_TRY(CheckHeader(image, length, kDbMagic, reader, total));
  uint32_t n = 0;
  QSV_TRY(reader->U32(12, &n));
  // n may not exceed the fixed identifier field, and the whole field must fit inside the declared
  // total.
  if (n > kQsvRevocationIdentifierField) return QSV_E_BAD_ARGUMENT;
  if (*total < 16 + kQsvRevocationIdentifierField) return QSV_E_READ_PAST_END;
  // The identifier is right-aligned in the field at offset 16, so for n = 3 it is the last three
  // bytes of the field. The span points into the caller's image.
  identifier->data = image + 16 + (kQsvRevocationIdentifierField - n);
  identifier->length = n;
  return QSV_OK;
}

}  // namespace

// A certificate group: K-byte serials each followed by a 64-bit time.
struct QSV_CertGroup {
  uint32_t keyLength, count;
  const uint8_t* entries;
};
// A signature group: A-byte digests each followed by a B-byte serial.
struct QSV_SignatureGroup {
  uint32_t algorithm, digestLength, serialLength, count;
  const uint8_t* entries;
};

// Owns its identifier, its image copy and both group arrays, and the destructor releases them.
// Group entries stay valid only as long as image does.
struct QSV_RevocationDb {
  uint32_t tag = kDbTag;
  uint32_t magic = kDbMagic;
  uint32_t version = 0;
  QSV_Buffer identifier;
  uint64_t issue = 0;
  QSV_Buffer image;  // the structure up to its total length; groups point into it
  QSV_CertGroup* certGroups = nullptr;
  uint32_t certGroupCount = 0;
  // The sum of counts over all certificate groups, which is the flat index range of
  // GetCertificate.
  uint32_t certCount = 0;
  QSV_SignatureGroup* signatureGroups = nullptr;
  uint32_t signatureGroupCount = 0;
  uint32_t signatureCount = 0;
  // Set once a section of that type has been parsed, so a second section of the same type is
  // rejected.
  bool hasCertificates = false, hasSignatures = false;
  ~QSV_RevocationDb() {
    QSV_Buffer_Free(&identifier);
    QSV_Buffer_Free(&image);
    QSV_Platform_Free(certGroups);
    QSV_Platform_Free(signatureGroups);
  }
};

struct QSV_RevocationContainer {
  uint32_t tag = kContainerTag;
  uint32_t version = 0;
  uint32_t count = 0;
  QSV_Buffer* items = nullptr;
  ~QSV_RevocationContainer() {
    for (uint32_t i = 0; i < count; ++i) QSV_Buffer_Free(&items[i]);
    QSV_Platform_Free(items);
  }
};

namespace {

// Accepts only a record still carrying the database tag, which Free clears.
bool IsDb(const QSV_RevocationDb* db) { return db != nullptr && db->tag == kDbTag; }

template <typename T>
T* AllocArray(uint32_t count) {
  // A count of zero yields null without allocating; the parsers call this only with a nonzero
  // count.
  if (count == 0) return nullptr;
  return static_cast<T*>(QSV_Platform_Alloc(sizeof(T) * count));
}

// Section of type 1 at `section` (size bytes, already inside the image).
[[nodiscard]] int32_t ParseCertificates(const uint8_t* section, uint64_t size,
                                        QSV_RevocationDb* db) {
  Reader r(section, size);
  uint32_t type = 0, groups = 0;
  // A section holds a type word, a group count and 12-byte group descriptors of key length, entry
  // count and offset. The count check keeps all descriptors inside the section; for example, size
  // 32 allows at most two.
  if (size < 8) return QSV_E_MALFORMED;
  QSV_TRY(r.U32(0, &type));
  QSV_TRY(r.U32(4, &groups));
  if (type != 1 || groups > (size - 8) / 12) return QSV_E_MALFORMED;
  if (groups != 0 && (db->certGroups = AllocArray<QSV_CertGroup>(groups)) == nullptr)
    return QSV_E_NO_MEMORY;
  uint64_t total = 0;
  for (uint32_t g = 0; g < groups; ++g) {
    uint32_t k = 0, e = 0, o = 0;
    QSV_TRY(r.U32(8 + 12ull * g, &k));
    QSV_TRY(r.U32(12 + 12ull * g, &e));
    QSV_TRY(r.U32(16 + 12ull * g, &o));
    uint64_t width = static_cast<uint64_t>(k) + 8;
    // The group's entries, each a key plus an eight-byte time, must fit between the group's offset
    // and the section end.
    if (o > size || static_cast<uint64_t>(e) * width > size - o) return QSV_E_MALFORMED;
    // Groups are ordered by non-decreasing key length; equal lengths in neighbouring groups are
    // allowed.
    if (g != 0 && k < db->certGroups[g - 1].keyLength) return QSV_E_MALFORMED;
    const uint8_t* entries = section + o;
    // Entries in a group must be sorted by key bytes under memcmp. Equal neighbours pass, so
    // duplicates are allowed and a look-up finds the first one.
    for (uint32_t i = 1; i < e; ++i)
      if (std::memcmp(entries + (i - 1) * width, entries + i * width, k) > 0)
        return QSV_E_MALFORMED;
    db->certGroups[g] = QSV_CertGroup{k, e, entries};
    // The group count advances only after a group has been fully checked.
    db->certGroupCount = g + 1;
    total += e;
  }
  // Each group count fits in 32 bits but their sum may not, and CountCertificates reports the sum
  // as 32 bits.
  if (total > UINT32_MAX) return QSV_E_MALFORMED;
  db->certCount = static_cast<uint32_t>(total);
  db->hasCertificates = true;
  return QSV_OK;
}

// Orders signature groups by algorithm, then digest length, then serial length. FindSignature uses
// the same order both to search and to stop.
bool GroupLess(const QSV_SignatureGroup& a, const QSV_SignatureGroup& b) {
  if (a.algorithm != b.algorithm) return a.algorithm < b.algorithm;
  if (a.digestLength != b.digestLength) return a.digestLength < b.digestLength;
  return a.serialLength < b.serialLength;
}

[[nodiscard]] int32_t ParseSignatures(const uint8_t* section, uint64_t size, QSV_RevocationDb* db) {
  Reader r(section, size);
  uint32_t type = 0, groups = 0;
  if (size < 8) return QSV_E_MALFORMED;
  QSV_TRY(r.U32(0, &type));
  QSV_TRY(r.U32(4, &groups));
  // Signature descriptors are 20 bytes: algorithm, digest length, serial length, entry count and
  // offset.
  if (type != 2 || groups > (size - 8) / 20) return QSV_E_MALFORMED;
  if (groups != 0 && (db->signatureGroups = AllocArray<QSV_SignatureGroup>(groups)) == nullptr)
    return QSV_E_NO_MEMORY;
  uint64_t total = 0;
  for (uint32_t g = 0; g < groups; ++g) {
    uint32_t f[5] = {};
    for (uint32_t i = 0; i < 5; ++i) QSV_TRY(r.U32(8 + 20ull * g + 4 * i, &f[i]));
    uint64_t width = static_cast<uint64_t>(f[1]) + f[2];
    // Entries without bytes would make any count fit.
    if (width == 0 && f[3] != 0) return QSV_E_MALFORMED;
    if (f[4] > size || static_cast<uint64_t>(f[3]) * width > size - f[4]) return QSV_E_MALFORMED;
    QSV_SignatureGroup group{f[0], f[1], f[2], f[3], section + f[4]};
    // Neighbouring groups must not decrease in GroupLess order; equal keys are accepted.
    if (g != 0 && GroupLess(group, db->signatureGroups[g - 1])) return QSV_E_MALFORMED;
    // Entries are compared over their full width, digest then serial, so they sort by digest
    // first.
    for (uint32_t i = 1; i < group.count; ++i)
      if (std::memcmp(group.entries + (i - 1) * width, group.entries + i * width, width) > 0)
        return QSV_E_MALFORMED;
    db->signatureGroups[g] = group;
    db->signatureGroupCount = g + 1;
    total += group.count;
  }
  if (total > UINT32_MAX) return QSV_E_MALFORMED;
  db->signatureCount = static_cast<uint32_t>(total);
  db->hasSignatures = true;
  return QSV_OK;
}

[[nodiscard]] int32_t ParseDb(const uint8_t* image, uint64_t length, QSV_RevocationDb* db) {
  Reader r(image, length);
  uint64_t total = 0;
  QSV_Span identifier;
  // Reads and checks the header; from here on r is limited to the declared total.
  QSV_TRY(ReadDbIdentifier(image, length, &r, &total, &identifier));
  QSV_TRY(QSV_Buffer_Copy(identifier.data, identifier.length, &db->identifier));
  QSV_TRY(r.U32(4, &db->version));
  QSV_TRY(r.U64(80, &db->issue));
  uint32_t x = 0, c = 0;
  QSV_TRY(r.U32(88, &x));
  // The section table starts at x with a count word, so it must start past the header and leave
  // room for that word.
  if (x < kDbHeader || static_cast<uint64_t>(x) + 4 > total) return QSV_E_BAD_ARGUMENT;
  QSV_TRY(r.U32(x, &c));
  // c descriptors of 12 bytes must fit after the count word; for example, a total of 200 with x at
  // 100 allows at most 8.
  if (c > (total - x - 4) / 12) return QSV_E_BAD_ARGUMENT;
  // Keep one copy of the structure; sections are parsed inside the copy.
  QSV_TRY(QSV_Buffer_Copy(image, static_cast<uint32_t>(total), &db->image));
  const uint8_t* copy = db->image.data;
  // Sections must lie after the table and after each other. With x at 100 and c at 2, the first
  // section may start no earlier than 128, and each later one no earlier than the end of the one
  // before.
  uint64_t floor = static_cast<uint64_t>(x) + 4 + 12ull * c;
  for (uint32_t s = 0; s < c; ++s) {
    uint32_t type = 0, size = 0, offset = 0;
    // The table is read from the caller's image through r, while section contents are parsed from
    // the copy.
    QSV_TRY(r.U32(x + 4 + 12ull * s, &type));
    QSV_TRY(r.U32(x + 8 + 12ull * s, &size));
    QSV_TRY(r.U32(x + 12 + 12ull * s, &offset));
    if (offset < floor || static_cast<uint64_t>(offset) + size > total) return QSV_E_BAD_ARGUMENT;
    floor = static_cast<uint64_t>(offset) + size;
    // Types other than 1 and 2 are skipped, but they still take part in the ordering and bounds
    // checks.
    if (type == 1) {
      if (db->hasCertificates) return QSV_E_MALFORMED;
      QSV_TRY(ParseCertificates(copy + offset, size, db));
    } else if (type == 2) {
      if (db->hasSignatures) return QSV_E_MALFORMED;
      QSV_TRY(ParseSignatures(copy + offset, size, db));
    }
  }
  return QSV_OK;
}

}  // namespace

int32_t QSV_RevocationDb_Load(const uint8_t* image, uint64_t length, QSV_RevocationDb** out) {
  if (image == nullptr || length == 0 || out == nullptr) return QSV_E_BAD_ARGUMENT;
  auto* db = AllocRecord<QSV_RevocationDb>();
  if (db == nullptr) return QSV_E_NO_MEMORY;
  // On failure the partly filled record is released and *out is left untouched.
  int32_t code = ParseDb(image, length, db);
  if (code != QSV_OK) {
    FreeRecord(db);
    return code;
  }
  *out = db;
  return QSV_OK;
}

int32_t QSV_RevocationDb_ReadIdentifier(const uint8_t* image, uint64_t length,
                                        const uint8_t** identifier, uint32_t* identifierLength) {
  if (identifier == nullptr || identifierLength == nullptr) return QSV_E_BAD_ARGUMENT;
  Reader r(image, length);
  uint64_t total = 0;
  QSV_Span id;
  QSV_TRY(ReadDbIdentifier(image, length, &r, &total, &id));
  *identifier = id.data;
  *identifierLength = id.length;
  return QSV_OK;
}

int32_t QSV_RevocationDb_FindCertificate(const QSV_RevocationDb* db, QSV_Span serial,
                                         uint64_t* time) {
  if (!IsDb(db) || time == nullptr || (serial.data == nullptr && serial.length != 0))
    return QSV_E_BAD_ARGUMENT;
  for (uint32_t g = 0; g < db->certGroupCount; ++g) {
    const QSV_CertGroup& group = db->certGroups[g];
    // Groups rise in key length, so a longer group means no later group can match, and a shorter
    // one is skipped.
    if (group.keyLength > serial.length) break;
    if (group.keyLength != serial.length) continue;
    uint64_t width = static_cast<uint64_t>(group.keyLength) + 8;
    // Entries are sorted, so the scan stops with QSV_E_NOT_LISTED at the first entry greater than
    // the serial.
    for (uint32_t i = 0; i < group.count; ++i) {
      const uint8_t* entry = group.entries + i * width;
      // A zero-length serial matches the first entry of a zero-length key group.
      int order = serial.length == 0 ? 0 : std::memcmp(entry, serial.data, serial.length);
      if (order > 0) return QSV_E_NOT_LISTED;
      if (order == 0) {
        *time = LoadU64(entry + group.keyLength);
        return QSV_OK;
      }
    }
  }
  return QSV_E_NOT_LISTED;
}

int32_t QSV_RevocationDb_FindSignature(const QSV_RevocationDb* db, uint32_t algorithm,
                                       QSV_Span digest, QSV_Span serial) {
  if (!IsDb(db) || (digest.data == nullptr && digest.length != 0) ||
      (serial.data == nullptr && serial.length != 0))
    return QSV_E_BAD_ARGUMENT;
  // The key carries the query's lengths, so only a group with the same algorithm, digest length
  // and serial length is searched. Groups before it are skipped, and the first group after it ends
  // the search.
  QSV_SignatureGroup key{algorithm, digest.length, serial.length, 0, nullptr};
  for (uint32_t g = 0; g < db->signatureGroupCount; ++g) {
    const QSV_SignatureGroup& group = db->signatureGroups[g];
    if (GroupLess(key, group)) break;
    if (GroupLess(group, key)) continue;
    uint64_t width = static_cast<uint64_t>(group.digestLength) + group.serialLength;
    for (uint32_t i = 0; i < group.count; ++i) {
      const uint8_t* entry = group.entries + i * width;
      int order = digest.length == 0 ? 0 : std::memcmp(entry, digest.data, digest.length);
      // Ties on the digest are broken by the serial; with an empty serial, the digest alone
      // decides.
      if (order == 0 && serial.length != 0)
        order = std::memcmp(entry + digest.length, serial.data, serial.length);
      if (order > 0) return QSV_E_NOT_LISTED;
      if (order == 0) return QSV_OK;
    }
  }
  return QSV_E_NOT_LISTED;
}

int32_t QSV_RevocationDb_CountCertificates(const QSV_RevocationDb* db, uint32_t* count) {
  if (!IsDb(db) || count == nullptr) return QSV_E_BAD_ARGUMENT;
  *count = db->certCount;
  return QSV_OK;
}

int32_t QSV_RevocationDb_GetCertificate(const QSV_RevocationDb* db, uint32_t index,
                                        QSV_Span* serial, uint64_t* time) {
  if (!IsDb(db) || serial == nullptr || time == nullptr) return QSV_E_BAD_ARGUMENT;
  // Maps a flat index over the groups in order. With counts 3 and 5, index 4 is past the first
  // group and becomes entry 1 of the second.
  for (uint32_t g = 0; g < db->certGroupCount; ++g) {
    const QSV_CertGroup& group = db->certGroups[g];
    if (index < group.count) {
      const uint8_t* entry = group.entries + index * (static_cast<uint64_t>(group.keyLength) + 8);
      *serial = QSV_Span{entry, group.keyLength};
      *time = LoadU64(entry + group.keyLength);
      return QSV_OK;
    }
    index -= group.count;
  }
  // An index at or past the total count returns QSV_E_NOT_LISTED.
  return QSV_E_NOT_LISTED;
}

int32_t QSV_RevocationDb_CountSignatures(const QSV_RevocationDb* db, uint32_t* count) {
  if (!IsDb(db) || count == nullptr) return QSV_E_BAD_ARGUMENT;
  *count = db->signatureCount;
  return QSV_OK;
}

int32_t QSV_RevocationDb_GetSignature(const QSV_RevocationDb* db, uint32_t index,
                                      uint32_t* algorithm, QSV_Span* digest, QSV_Span* serial) {
  if (!IsDb(db) || algorithm == nullptr || digest == nullptr || serial == nullptr)
    return QSV_E_BAD_ARGUMENT;
  for (uint32_t g = 0; g < db->signatureGroupCount; ++g) {
    const QSV_SignatureGroup& group = db->signatureGroups[g];
    if (index < group.count) {
      const uint8_t* entry =
          group.entries + index * (static_cast<uint64_t>(group.digestLength) + group.serialLength);
      *algorithm = group.algorithm;
      *digest = QSV_Span{entry, group.digestLength};
      *serial = QSV_Span{entry + group.digestLength, group.serialLength};
      return QSV_OK;
    }
    index -= group.count;
  }
  return QSV_E_NOT_LISTED;
}

int32_t QSV_RevocationDb_GetInfo(const QSV_RevocationDb* db, QSV_Span* identifier,
                                 uint64_t* issue) {
  if (!IsDb(db) || identifier == nullptr || issue == nullptr) return QSV_E_BAD_ARGUMENT;
  *identifier = QSV_Span{db->identifier.data, db->identifier.length};
  *issue = db->issue;
  return QSV_OK;
}

void QSV_RevocationDb_Free(QSV_RevocationDb* db) {
  if (!IsDb(db)) return;
  // The tag that IsDb checks is cleared before the record is released.
  db->tag = 0;
  FreeRecord(db);
}

namespace {

[[nodiscard]] int32_t ParseContainer(const uint8_t* image, uint64_t length,
                                     QSV_RevocationContainer* c) {
  Reader r(image, length);
  uint64_t total = 0;
  // The container header has the magic, version and total like a database, followed by the item
  // table offset at 12.
  QSV_TRY(CheckHeader(image, length, kContainerMagic, &r, &total));
  QSV_TRY(r.U32(4, &c->version));
  uint32_t x = 0, count = 0;
  QSV_TRY(r.U32(12, &x));
  if (x < kContainerHeader || static_cast<uint64_t>(x) + 4 > total) return QSV_E_BAD_ARGUMENT;
  QSV_TRY(r.U32(x, &count));
  // Each item descriptor is 8 bytes, size then offset, following the count word.
  if (count > (total - x - 4) / 8) return QSV_E_BAD_ARGUMENT;
  if (count != 0 && (c->items = AllocArray<QSV_Buffer>(count)) == nullptr) return QSV_E_NO_MEMORY;
  // Items, like database sections, must follow the table and each other without overlap.
  uint64_t floor = static_cast<uint64_t>(x) + 4 + 8ull * count;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t size = 0, offset = 0;
    QSV_TRY(r.U32(x + 4 + 8ull * i, &size));
    QSV_TRY(r.U32(x + 8 + 8ull * i, &offset));
    if (offset < floor || static_cast<uint64_t>(offset) + size > total) return QSV_E_BAD_ARGUMENT;
    floor = static_cast<uint64_t>(offset) + size;
    // Each buffer is constructed and counted before its copy, so the destructor frees exactly the
    // buffers constructed. Empty items stay as empty buffers.
    new (&c->items[i]) QSV_Buffer();
    c->count = i + 1;
    // Item bytes are copied from the caller's image, and the container does not keep the image
    // itself.
    if (size != 0) QSV_TRY(QSV_Buffer_Copy(image + offset, size, &c->items[i]));
  }
  return QSV_OK;
}

bool IsContainer(const QSV_RevocationContainer* c) {
  return c != nullptr && c->tag == kContainerTag;
}

}  // namespace

int32_t QSV_RevocationContainer_Load(const uint8_t* image, uint64_t length,
                                     QSV_RevocationContainer** out) {
  if (image == nullptr || length == 0 || out == nullptr) return QSV_E_BAD_ARGUMENT;
  auto* c = AllocRecord<QSV_RevocationContainer>();
  if (c == nullptr) return QSV_E_NO_MEMORY;
  int32_t code = ParseContainer(image, length, c);
  if (code != QSV_OK) {
    FreeRecord(c);
    return code;
  }
  *out = c;
  return QSV_OK;
}

void QSV_RevocationContainer_Free(QSV_RevocationContainer* container) {
  if (!IsContainer(container)) return;
  container->tag = 0;
  FreeRecord(container);
}

int32_t QSV_RevocationContainer_GetCount(const QSV_RevocationContainer* container,
                                         uint32_t* count) {
  if (!IsContainer(container) || count == nullptr) return QSV_E_BAD_ARGUMENT;
  *count = container->count;
  return QSV_OK;
}

int32_t QSV_RevocationContainer_GetItem(const QSV_RevocationContainer* container, uint32_t index,
                                        const uint8_t** image, uint32_t* length) {
  if (!IsContainer(container) || image == nullptr || length == nullptr) return QSV_E_BAD_ARGUMENT;
  if (index >= container->count) return QSV_E_ROOT_NOT_SELF_SIGNED_CA;
  *image = container->items[index].data;
  *length = container->items[index].length;
  return QSV_OK;
}

int32_t QSV_RevocationContainer_GetVersion(const QSV_RevocationContainer* container,
                                           uint32_t* version) {
  if (!IsContainer(container) || version == nullptr) return QSV_E_BAD_ARGUMENT;
  *version = container->version;
  return QSV_OK;
}
