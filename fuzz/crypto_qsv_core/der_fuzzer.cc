// The DER readers and every structure parser on arbitrary bytes: no crash,
// no leak, and a certificate that parses keeps its spans inside its copy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypto/qsv_core/der.h"
#include "crypto/qsv_core/structures.h"

namespace {

// An empty span counts as inside whatever its pointer; otherwise both its start and its end must
// fall within the buffer.
bool Inside(QSV_Span span, const QSV_Buffer& buffer) {
  return span.length == 0 ||
         (span.data >= buffer.data && span.data + span.length <= buffer.data + buffer.length);
}

void Certificate(const uint8_t* data, uint32_t size) {
  QSV_Certificate* c = nullptr;
  // On a failed parse there is nothing to free or check.
  if (QSV_Certificate_Parse(data, size, &c) != 0) return;
  // Every span the parser reports must point into the certificate's own DER copy, not into the
  // caller's input.
  if (!Inside(c->tbs, c->der) || !Inside(c->subject, c->der) || !Inside(c->publicKey, c->der) ||
      !Inside(c->signature, c->der))
    abort();
  QSV_Certificate_Free(c);
}

void Cms(QSV_Span input) {
  QSV_Span type, content;
  // If the ContentInfo wrapper parses, its content replaces the input; otherwise the raw bytes go
  // straight to the SignedData parser.
  if (QSV_ParseContentInfo(input, &type, &content) == 0) input = content;
  QSV_SignedData* sd = nullptr;
  if (QSV_SignedData_Parse(input, &sd) == 0) {
    QSV_Span eType, eContent;
    // The encapsulated content is fed to both the timestamp parser and the file-digest parser,
    // whatever its type.
    if (QSV_ParseEncapsulatedContentInfo(sd->encapContentInfo, &eType, &eContent) == 0) {
      QSV_TstInfo tst;
      static_cast<void>(QSV_TstInfo_Parse(eContent, &tst));
      QSV_AlgorithmId algorithm;
      QSV_Span digest;
      static_cast<void>(QSV_ParseFileDigest(eContent, &algorithm, &digest));
    }
    QSV_SignedData_Free(sd);
  }
  // The same input is also tried directly as a TstInfo and a SignerInfo, so these parsers see the
  // bytes unwrapped as well.
  QSV_TstInfo tst;
  static_cast<void>(QSV_TstInfo_Parse(input, &tst));
  QSV_SignerInfo* signer = nullptr;
  if (QSV_SignerInfo_Parse(input, &signer) == 0) QSV_SignerInfo_Free(signer);
}

void Readers(QSV_Span cursor) {
  // Walk elements with every reader until one refuses.
  for (int guard = 0; guard < 64 && cursor.length != 0; ++guard) {
    // The primitive readers advance only this copy, so the cursor moves solely by the header's
    // element length.
    QSV_Span copy = cursor;
    uint64_t u;
    int64_t s;
    bool b;
    static_cast<void>(QSV_Der_Uint64(&copy, &u, QSV_TAG_INTEGER));
    static_cast<void>(QSV_Der_Int64(&copy, &s, QSV_TAG_INTEGER));
    static_cast<void>(QSV_Der_Boolean(&copy, &b));
    static_cast<void>(QSV_Der_Time(&copy, &u));
    static_cast<void>(QSV_Der_GeneralizedTime(&copy, &u, true));
    QSV_DerElement e;
    if (!QSV_Der_ReadHeader(cursor, &e)) return;
    // A header claiming more than what remains would push the cursor past the input.
    if (e.element.length > cursor.length) abort();
    static_cast<void>(QSV_Der_BitStringCheck(e.content));
    QSV_Span inner = e.content;
    static_cast<void>(QSV_Der_AnyElement(&inner, nullptr));
    cursor.data += e.element.length;
    cursor.length -= e.element.length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The 1 MiB limit lets the size fit the 32-bit lengths the parsers take.
  if (size == 0 || size > (1u << 20)) return 0;
  uint32_t n = static_cast<uint32_t>(size);
  Certificate(data, n);
  Cms(QSV_Span{data, n});
  Readers(QSV_Span{data, n});
  return 0;
}
