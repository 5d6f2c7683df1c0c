// Test doubles shared by the serialization tests and fuzz targets: element
// access of std::vector members and a host that hands out one stream.
#pragma once

#include <cstdint>
#include <vector>

#include "oxa/metainfo/type_descriptor.h"
#include "oxa/serialization/binary_serializer.h"

namespace serialization_test {

// Element access of a std::vector<T> member; counts its resizes.
template <class T>
class VectorHelper final : public oxa::SerVectorHelper {
 public:
  [[nodiscard]] oxa::result_t Resize(void* c, uint32_t n) override {
    ++resizes;
    static_cast<std::vector<T>*>(c)->resize(n);
    return oxa::kOk;
  }
  [[nodiscard]] oxa::result_t GetSize(const void* c, uint32_t* n) override {
    *n = static_cast<uint32_t>(static_cast<const std::vector<T>*>(c)->size());
    return oxa::kOk;
  }
  [[nodiscard]] oxa::result_t GetElement(void* c, uint32_t i, void** out) override {
    auto* v = static_cast<std::vector<T>*>(c);
    if (i >= v->size()) return oxa::kErrInvalidArgument;
    *out = &(*v)[i];
    return oxa::kOk;
  }
  [[nodiscard]] oxa::result_t GetElementType(const oxa::detail::TypeEntry**) override {
    return oxa::kErrNotFound;
  }
  [[nodiscard]] oxa::result_t GetElementSize(uint32_t* n) override {
    *n = sizeof(T);
    return oxa::kOk;
  }
  int resizes = 0;
};

// Hands out one stream (not counted: the test keeps it alive).
class StreamHost final : public oxa::IBinaryStreamHost {
 public:
  explicit StreamHost(oxa::IIO* io) : io_(io) {}
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  [[nodiscard]] oxa::result_t QueryInterface(oxa::iid_t, void** out) noexcept override {
    *out = nullptr;
    return oxa::kErrInterfaceNotSupported;
  }
  [[nodiscard]] oxa::result_t IsSupported(oxa::iid_t iid) noexcept override {
    return iid == oxa::kBinaryStreamIid ? oxa::kOk : oxa::kErrInterfaceNotSupported;
  }
  [[nodiscard]] oxa::result_t GetStream(oxa::iid_t iid, void** out) noexcept override {
    *out = nullptr;
    if (iid != oxa::kBinaryStreamIid) return oxa::kErrInterfaceNotSupported;
    io_->AddRef();
    *out = io_;
    return oxa::kOk;
  }

 private:
  oxa::IIO* io_;
};

}  // namespace serialization_test
