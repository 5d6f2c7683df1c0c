// The constant identifier table.
#include "crypto/qsv_core/oid.h"

#include "crypto/qsv/publisher/publisher_constants.h"

namespace crypto {
namespace qsv {
namespace oid {
namespace {

// Expands the shared identifier table once so that each row becomes its own byte array named
// `k<name>Bytes`.
#define QSV_OID_BYTES(name, dotted, ...) constexpr uint8_t k##name##Bytes[] = {__VA_ARGS__};
QSV_OID_TABLE(QSV_OID_BYTES)
#undef QSV_OID_BYTES

struct Row {
  // The encoded identifier bytes, their count, and the dotted text form of the same row.
  const uint8_t* bytes;
  uint32_t length;
  const char* dotted;
};

// Rows are emitted in QSV_OID_TABLE order, while the accessors index this array with the `k<name>`
// constants. Those constants must therefore follow the same order.
constexpr Row kTable[kCount] = {
#define QSV_OID_ROW(name, dotted, ...) {k##name##Bytes, sizeof(k##name##Bytes), dotted},
    QSV_OID_TABLE(QSV_OID_ROW)
#undef QSV_OID_ROW
};
// Fails the build if a row is added or removed without updating the expected count.
static_assert(kCount == 82, "the table holds 82 identifiers");

// The length is taken from the array type, so it cannot drift from the bytes.
template <size_t N>
QSV_Span SpanOf(const uint8_t (&bytes)[N]) {
  return QSV_Span{bytes, static_cast<uint32_t>(N)};
}

}  // namespace

// Each `name()` accessor returns its row's bytes through the table rather than the array, so both
// paths give the same span.
#define QSV_OID_DEFINE(name, dotted, ...) \
  QSV_Span name() { return QSV_Span{kTable[k##name].bytes, kTable[k##name].length}; }
QSV_OID_TABLE(QSV_OID_DEFINE)
#undef QSV_OID_DEFINE

QSV_Span Entry(uint32_t index) {
  // An index past the end gives an empty span instead of reading outside the table.
  if (index >= kCount) return QSV_Span{};
  return QSV_Span{kTable[index].bytes, kTable[index].length};
}

// An index past the end gives an empty string.
const char* Dotted(uint32_t index) { return index >= kCount ? "" : kTable[index].dotted; }

// These identifiers come from the publisher constants rather than the table, so they have no index
// and no dotted form here.
QSV_Span PurposeListExtension() { return SpanOf(publisher::kPurposeListExtension); }
QSV_Span EmbeddedSignatureSetContentType() {
  return SpanOf(publisher::kEmbeddedSignatureSetContentType);
}
QSV_Span FileDigestContentType() { return SpanOf(publisher::kFileDigestContentType); }
QSV_Span CatalogContentType() { return SpanOf(publisher::kCatalogContentType); }

}  // namespace oid
}  // namespace qsv
}  // namespace crypto
