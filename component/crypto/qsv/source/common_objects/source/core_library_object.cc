/*
 * Wraps the core library's C calls in objects that acquire in the constructor and release in the
 * destructor: the base initialises the library and deinitialises it, and the verifier and hasher
 * create their core handles and free them. Each failing core call, meaning a negative code, is
 * turned into a thrown result through MapCoreResult, so a constructor that returns has seen a
 * non-negative code.
 */
#include "crypto/qsv/common_objects/core_library_object.h"

#include "crypto/qsv/common_objects/result_codes.h"
#include "oxa/rtl/error_handling.h"

namespace crypto {
namespace qsv {
namespace common_objects {

CoreLibraryObjectBase::CoreLibraryObjectBase() {
  const int32_t code = QSV_Init();
  // A throw here leaves the object unconstructed, so its destructor does not run and QSV_Deinit is
  // not called after a failed QSV_Init.
  if (code < 0) OXA_THROW_RESULT(MapCoreResult(code));
}

// The deinit code is discarded because a destructor has no way to report it.
CoreLibraryObjectBase::~CoreLibraryObjectBase() { static_cast<void>(QSV_Deinit()); }

CoreLibraryVerifier::CoreLibraryVerifier(const std::vector<RootSpan>& roots,
                                         QSV_RevocationChecker* checker,
                                         QSV_ResultHandler* handler) {
  // The core takes parallel arrays of pointers and lengths, so the spans are split into two
  // vectors that live until the create call returns.
  std::vector<const uint8_t*> data;
  std::vector<uint32_t> lengths;
  for (const RootSpan& root : roots) {
    data.push_back(root.data);
    lengths.push_back(root.length);
  }
  const int32_t code =
      QSV_Verifier_Create(data.data(), lengths.data(), static_cast<uint32_t>(roots.size()), checker,
                          handler, &verifier_);
  if (code < 0) OXA_THROW_RESULT(MapCoreResult(code));
}

// The unnamed int parameter only sets this cloning constructor apart from a copy constructor;
// verifier_ gets its own handle from QSV_Verifier_Clone.
CoreLibraryVerifier::CoreLibraryVerifier(const CoreLibraryVerifier& other, int) {
  const int32_t code = QSV_Verifier_Clone(other.verifier_, &verifier_);
  if (code < 0) OXA_THROW_RESULT(MapCoreResult(code));
}

CoreLibraryVerifier::~CoreLibraryVerifier() { QSV_Verifier_Free(verifier_); }

CoreLibraryHasher::CoreLibraryHasher(uint32_t algorithm) {
  const int32_t code = QSV_Hasher_Create(algorithm, &hasher_);
  if (code < 0) OXA_THROW_RESULT(MapCoreResult(code));
}

CoreLibraryHasher::~CoreLibraryHasher() { QSV_Hasher_Free(hasher_); }

}  // namespace common_objects
}  // namespace qsv
}  // namespace crypto
