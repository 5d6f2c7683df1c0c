// Base packers: the containers some base files are stored in ("WYF2": a table
// of separately packed entries; "WYT1": one packed data block; ZIP archives
// with deflated entries). Differences are made between unpacked forms, so a
// base is unpacked before patching and the result packed again; packing
// reproduces the publisher's bytes because the layout rules fix them.
//
// One static instance per packer lives for the life of the process; the
// packers keep no state, so they may be used from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "varno/formats/yield.h"

namespace VARNO {

// The result of a pack or unpack: cleared before every call, owns its bytes.
struct PackerOutput {
  const uint8_t* data = nullptr;
  size_t size = 0;
  std::unique_ptr<std::vector<uint8_t>> owner;

  void clear() noexcept {
    data = nullptr;
    size = 0;
    owner.reset();
  }
  void take(std::vector<uint8_t>&& bytes) {
    owner = std::make_unique<std::vector<uint8_t>>(std::move(bytes));
    data = owner->data();
    size = owner->size();
  }
};

// Unpacked forms larger than this are refused before anything is allocated
// (the patched image of a difference is itself capped near 30 MiB).
constexpr uint64_t kMaxUnpackedBaseSize = 128u << 20;

class Diff_Packer {
 public:
  virtual ~Diff_Packer() = default;
  // 2 Wyf, 3 Wyt, 4 ZIP.
  virtual int kind() const = 0;
  virtual bool isPacked(const uint8_t* data, size_t size) const = 0;
  // Unpacked form to packed form; false with `out` cleared on any fault.
  [[nodiscard]] virtual bool pack(const uint8_t* data, size_t size, PackerOutput& out,
                                  IYieldCpuContext& yield) const = 0;
  // Packed form to unpacked form; false with `out` cleared on any fault.
  [[nodiscard]] virtual bool unpack(const uint8_t* data, size_t size, PackerOutput& out,
                                    IYieldCpuContext& yield) const = 0;
};

// The packer of kind 2, 3 or 4; null otherwise.
const Diff_Packer* GetPackerByKind(int kind);
// The first of Wyf, Wyt, ZIP that recognises the bytes; null otherwise.
const Diff_Packer* DetectPacker(const uint8_t* data, size_t size);
// kind() of DetectPacker, or 0.
int GetPackedKind(const uint8_t* data, size_t size);
bool IsPackedByKind(int kind, const uint8_t* data, size_t size);
// Both with the null yield context; an unknown kind leaves `out` cleared.
[[nodiscard]] bool PackByKind(int kind, const uint8_t* data, size_t size, PackerOutput& out);
[[nodiscard]] bool UnpackByKind(int kind, const uint8_t* data, size_t size, PackerOutput& out);

}  // namespace VARNO
