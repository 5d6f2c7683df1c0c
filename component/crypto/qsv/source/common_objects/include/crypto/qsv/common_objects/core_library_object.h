// Bases of the service layer's objects that hold core objects: the core
// library stays initialised while any of them lives.
#pragma once

#include <cstdint>
#include <vector>

#include "crypto/qsv_core/hasher.h"
#include "crypto/qsv_core/revocation.h"
#include "crypto/qsv_core/verifier.h"

namespace crypto {
namespace qsv {
namespace common_objects {

// QSV_Init on construction (a failure throws oxa::ResultCodeException with
// the mapped code), QSV_Deinit on destruction.
class CoreLibraryObjectBase {
 public:
  CoreLibraryObjectBase();
  CoreLibraryObjectBase(const CoreLibraryObjectBase&) = delete;
  CoreLibraryObjectBase& operator=(const CoreLibraryObjectBase&) = delete;

 protected:
  ~CoreLibraryObjectBase();
};

// Owns one core verifier: made from roots and a checker, or cloned.
class CoreLibraryVerifier : public CoreLibraryObjectBase {
 public:
  struct RootSpan {
    const uint8_t* data;
    uint32_t length;
  };
  // The core takes its own reference on the checker. `handler` may be null.
  CoreLibraryVerifier(const std::vector<RootSpan>& roots, QSV_RevocationChecker* checker,
                      QSV_ResultHandler* handler);
  explicit CoreLibraryVerifier(const CoreLibraryVerifier& other, int /*clone*/);

 protected:
  ~CoreLibraryVerifier();
  QSV_Verifier* CoreVerifier() const noexcept { return verifier_; }

 private:
  QSV_Verifier* verifier_ = nullptr;
};

// Owns one core hasher of an algorithm (1: 256-bit, 2: 512-bit).
class CoreLibraryHasher : public CoreLibraryObjectBase {
 public:
  explicit CoreLibraryHasher(uint32_t algorithm);

 protected:
  ~CoreLibraryHasher();
  QSV_Hasher* CoreHasher() const noexcept { return hasher_; }

 private:
  QSV_Hasher* hasher_ = nullptr;
};

}  // namespace common_objects
}  // namespace qsv
}  // namespace crypto
