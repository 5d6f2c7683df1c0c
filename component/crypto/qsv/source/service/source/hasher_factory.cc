// The hasher factory and its hashers: the core's GOST R 34.11-2012 digests
// as framework objects.
#include "crypto/qsv/common_objects/core_library_object.h"
#include "crypto/qsv/common_objects/result_codes.h"
#include "crypto/qsv/service/qsv_service.h"
#include "object_util.h"
#include "oxa/object/service_strategy.h"

namespace crypto {
namespace qsv {
namespace service {

namespace {

using common_objects::MapCoreResult;
using common_objects::TraceQsvException;

// Every non-negative core code collapses to kOk.
[[nodiscard]] oxa::result_t Mapped(int32_t code) {
  return code < 0 ? MapCoreResult(code) : oxa::kOk;
}

class QsvHasherImpl : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                      public oxa::object::Ifaces<IQsvHasher>,
                      public common_objects::CoreLibraryHasher {
 public:
  QsvHasherImpl(oxa::ITracer* tracer, uint32_t algorithm)
      : CoreLibraryHasher(algorithm), tracer_(tracer) {}

  // The parameter is passed unchanged to the core's Begin, which restarts the digest.
  [[nodiscard]] oxa::result_t Reset(uintptr_t parameter) noexcept override {
    return Mapped(QSV_Hasher_Begin(CoreHasher(), parameter));
  }
  // Because the loop is do-while, an empty span still makes one core call, with length 0.
  [[nodiscard]] oxa::result_t Update(ByteSpan data) noexcept override {
    // In pieces the core's 32-bit lengths can carry.
    const uint8_t* p = data.begin;
    do {
      const size_t left = static_cast<size_t>(data.end - p);
      // Caps each piece at 0x40000000 bytes. Example: 0xC0000000 bytes go to the core as three
      // pieces of 0x40000000.
      const uint32_t piece = left > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(left);
      const int32_t code = QSV_Hasher_Update(CoreHasher(), p, piece);
      if (code < 0) return MapCoreResult(code);
      p += piece;
    } while (p != data.end);
    return oxa::kOk;
  }
  uint32_t GetDigestSize() noexcept override { return QSV_Hasher_GetDigestSize(CoreHasher()); }
  uint32_t GetAlgorithm() noexcept override { return QSV_Hasher_GetAlgorithm(CoreHasher()); }
  // The whole range from outBegin to outEnd is given to the core as the output capacity. A
  // reversed range is rejected before the core is called.
  [[nodiscard]] oxa::result_t Final(uint8_t* outBegin, uint8_t* outEnd) noexcept override {
    if (outBegin == nullptr || outEnd < outBegin) return oxa::kErrInvalidArgument;
    return Mapped(
        QSV_Hasher_Final(CoreHasher(), outBegin, static_cast<uint32_t>(outEnd - outBegin)));
  }
  // The extra bytes go to the core together with the output range in a single final call.
  [[nodiscard]] oxa::result_t FinalRehash(ByteSpan extra, uint8_t* outBegin,
                                          uint8_t* outEnd) noexcept override {
    if (outBegin == nullptr || outEnd < outBegin) return oxa::kErrInvalidArgument;
    return Mapped(QSV_Hasher_FinalRehash(CoreHasher(), extra.begin, extra.size(), outBegin,
                                         static_cast<uint32_t>(outEnd - outBegin)));
  }

 protected:
  ~QsvHasherImpl() = default;

 private:
  oxa::intrusive_ptr<oxa::ITracer> tracer_;
};

class QsvHasherFactoryImpl : public oxa::ObjectRootEx<oxa::TracerStrategy>,
                             public oxa::object::Ifaces<IQsvHasherFactory>,
                             public common_objects::CoreLibraryObjectBase {
 public:
  explicit QsvHasherFactoryImpl(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}

  // Each call makes a new hasher with its own core state. A tracer from the locator is required.
  // Any pointer already in *out is released after the new one is stored.
  [[nodiscard]] oxa::result_t CreateHasher(uint32_t algorithm, IQsvHasher** out) noexcept override {
    if (out == nullptr || GetTracer() == nullptr) return oxa::kErrInvalidArgument;
    IQsvHasher* hasher = nullptr;
    const oxa::result_t r = CreateInstance<QsvHasherImpl>(
        GetTracer(), IQsvHasher::kIid, reinterpret_cast<void**>(&hasher), GetTracer(), algorithm);
    if (oxa::Failed(r)) return r;
    IQsvHasher* old = *out;
    *out = hasher;
    if (old != nullptr) old->Release();
    return oxa::kOk;
  }

 protected:
  ~QsvHasherFactoryImpl() = default;
};

}  // namespace

// *out is cleared first, so every failure leaves it null. The local reference is dropped on
// return, and *out keeps what QueryInterface handed out.
oxa::result_t CreateHasherFactory(oxa::IServiceLocator* locator, oxa::iid_t iid,
                                  void** out) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  try {
    oxa::intrusive_ptr<oxa::Object<QsvHasherFactoryImpl>> factory =
        oxa::MakeObject<QsvHasherFactoryImpl>(locator);
    return factory->QueryInterface(iid, out);
  } catch (...) {
    return oxa::TraceCurrentException(locator, "qsv: ");
  }
}

}  // namespace service
}  // namespace qsv
}  // namespace crypto
