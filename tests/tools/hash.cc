// hash ALGO FILE: prints the lowercase hex digest of FILE ("-" for standard
// input) in the byte order `rhash` prints. ALGO is streebog256, streebog512 or
// gost94 (the GOST R 34.11-94 test parameter set). Exit status 0 on success,
// 1 when the file cannot be read, 2 on a usage error.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qsv/gost/gost12_hash.h"
#include "qsv/gost/gost94_hash.h"

namespace {

// The hash behind one algorithm name.
class Hasher {
 public:
  // Update reports failure by returning false, and Final by returning an empty vector; main turns
  // either one into exit status 1 without printing a digest.
  virtual ~Hasher() = default;
  virtual bool Update(const uint8_t* data, size_t length) = 0;
  virtual std::vector<uint8_t> Final() = 0;
};

class Streebog : public Hasher {
 public:
  // The context is built inside memory_ rather than allocated. size passes the buffer's capacity
  // in, and ok_ records whether Init succeeded, so Update and Final fail at once instead of using
  // a null ctx_.
  explicit Streebog(uint32_t bits) {
    uint32_t size = sizeof(memory_);
    ok_ = Gost12_HashInit(memory_, &size, bits, &ctx_) == GOST12_OK;
  }
  bool Update(const uint8_t* data, size_t length) override {
    return ok_ && Gost12_HashUpdate(ctx_, data, length) == GOST12_OK;
  }
  std::vector<uint8_t> Final() override {
    // 64 bytes is enough for the 512-bit digest. The library writes the real digest length back
    // into length, and the vector is shrunk to it for the 256-bit variant.
    std::vector<uint8_t> digest(64);
    uint32_t length = 64;
    if (!ok_ || Gost12_HashFinal(ctx_, digest.data(), &length) != GOST12_OK) return {};
    digest.resize(length);
    return digest;
  }

 private:
  alignas(8) uint8_t memory_[GOST12_HASH_CONTEXT_SIZE];
  Gost12HashContext* ctx_ = nullptr;
  bool ok_ = false;
};

class Gost94 : public Hasher {
 public:
  Gost94() {
    std::memcpy(sbox_.rows, Gost89_TestHashParamSet, sizeof(sbox_.rows));
    // Any seed will do: the masks never change a digest.
    for (uint32_t i = 0; i < 16; ++i) generator_.state[i] = 0x9E3779B9u * (i + 1);
    generator_.seeded = 1;
    // The context is cleared before Init, and ok_ is true only when both calls succeed.
    ok_ = Gost94_HashClear(&ctx_) == GOST_LEGACY_OK &&
          Gost94_HashInit(&ctx_, &sbox_, &generator_, nullptr) == GOST_LEGACY_OK;
  }
  bool Update(const uint8_t* data, size_t length) override {
    return ok_ && Gost94_HashUpdate(&ctx_, data, length) == GOST_LEGACY_OK;
  }
  std::vector<uint8_t> Final() override {
    // A GOST R 34.11-94 digest is always 32 bytes, so no length comes back from Final.
    std::vector<uint8_t> digest(32);
    if (!ok_ || Gost94_HashFinal(&ctx_, digest.data()) != GOST_LEGACY_OK) return {};
    return digest;
  }

 private:
  Gost89SBox sbox_{};
  GostGeneratorRecord generator_{};
  Gost94HashContext ctx_{};
  bool ok_ = false;
};

int Usage() {
  std::fprintf(stderr, "usage: hash streebog256|streebog512|gost94 FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Usage();
  const std::string algo = argv[1];
  // All three hashers are built before the name is checked, but only the selected one ever
  // receives data. The pointer stays valid because they all live until main returns.
  Streebog s256(256), s512(512);
  Gost94 g94;
  Hasher* hasher = algo == "streebog256"   ? static_cast<Hasher*>(&s256)
                   : algo == "streebog512" ? static_cast<Hasher*>(&s512)
                   : algo == "gost94"      ? static_cast<Hasher*>(&g94)
                                           : nullptr;
  if (hasher == nullptr) return Usage();

  const bool from_stdin = std::strcmp(argv[2], "-") == 0;
  // "-" maps to descriptor 0, which is why close is skipped for standard input further down.
  const int fd = from_stdin ? 0 : open(argv[2], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "hash: %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal is retried instead of being reported as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "hash: %s: %s\n", argv[2], std::strerror(errno));
      return 1;
    }
    if (n == 0) break;
    if (!hasher->Update(buffer.data(), static_cast<size_t>(n))) return 1;
  }
  if (!from_stdin) close(fd);
  const std::vector<uint8_t> digest = hasher->Final();
  if (digest.empty()) return 1;
  // Each byte becomes two lowercase hex digits, in the order Final returned them.
  for (uint8_t b : digest) std::printf("%02x", b);
  std::printf("\n");
  return 0;
}
