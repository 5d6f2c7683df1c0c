/*
 * Computes MD5 digests. Md5Context gathers bytes into 64-byte blocks and passes each full block to
 * Transform, which runs the four rounds and adds the result into the running state a, b, c, d.
 * Init must come before Update. Final pads the message with 0x80, zeros and the 64-bit
 * little-endian bit count, writes the 16-byte digest, and makes any later Update or Final call do
 * nothing. CalculateMd5 runs this sequence over one buffer, and CalculateFileMd5 streams a file
 * through it in 64 KiB chunks.
 */
#include "varno/base/md5.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace VARNO {
namespace {

// n must be between 1 and 31; every caller passes a value from kS, which stays inside that range.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Sine-derived constants and rotation amounts of RFC 1321.
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,
                        14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// The 64 steps written out: with the message index and rotation fixed per step
// the compiler keeps everything in registers (about twice the looped speed).
#define VARNO_MD5_STEP(f, a, b, c, d, k, s, t) \
  a += f(b, c, d) + x[k] + t;                  \
  a = Rotl(a, s) + b

// F picks c where b has a bit set and d where it does not.
inline uint32_t F(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
// G picks b where d has a bit set and c where it does not.
inline uint32_t G(uint32_t b, uint32_t c, uint32_t d) { return c ^ (d & (b ^ c)); }
inline uint32_t H(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
inline uint32_t I(uint32_t b, uint32_t c, uint32_t d) { return c ^ (b | ~d); }

void Transform(Md5Context& ctx, const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    // Words are read little-endian byte by byte, so the result does not depend on the host's byte
    // order.
    x[i] = static_cast<uint32_t>(block[i * 4]) | (static_cast<uint32_t>(block[i * 4 + 1]) << 8) |
           (static_cast<uint32_t>(block[i * 4 + 2]) << 16) | (static_cast<uint32_t>(block[i * 4 + 3]) << 24);
  }
  uint32_t a = ctx.a, b = ctx.b, c = ctx.c, d = ctx.d;
  // Each pass does four steps with the roles of a, b, c, d turned by one; the rotation amounts
  // repeat every four steps, so kS[0..3] serve the whole round.
  for (int i = 0; i < 16; i += 4) {
    VARNO_MD5_STEP(F, a, b, c, d, i, kS[0], kT[i]);
    VARNO_MD5_STEP(F, d, a, b, c, i + 1, kS[1], kT[i + 1]);
    VARNO_MD5_STEP(F, c, d, a, b, i + 2, kS[2], kT[i + 2]);
    VARNO_MD5_STEP(F, b, c, d, a, i + 3, kS[3], kT[i + 3]);
  }
  for (int i = 16; i < 32; i += 4) {
    // Round two takes message words in the order (5i + 1) mod 16. Example: step 16 uses x[81 %
    // 16], which is x[1].
    VARNO_MD5_STEP(G, a, b, c, d, (5 * i + 1) % 16, kS[16], kT[i]);
    VARNO_MD5_STEP(G, d, a, b, c, (5 * i + 6) % 16, kS[17], kT[i + 1]);
    VARNO_MD5_STEP(G, c, d, a, b, (5 * i + 11) % 16, kS[18], kT[i + 2]);
    VARNO_MD5_STEP(G, b, c, d, a, (5 * i + 16) % 16, kS[19], kT[i + 3]);
  }
  for (int i = 32; i < 48; i += 4) {
    // Round three uses (3i + 5) mod 16, so step 32 uses x[101 % 16], which is x[5].
    VARNO_MD5_STEP(H, a, b, c, d, (3 * i + 5) % 16, kS[32], kT[i]);
    VARNO_MD5_STEP(H, d, a, b, c, (3 * i + 8) % 16, kS[33], kT[i + 1]);
    VARNO_MD5_STEP(H, c, d, a, b, (3 * i + 11) % 16, kS[34], kT[i + 2]);
    VARNO_MD5_STEP(H, b, c, d, a, (3 * i + 14) % 16, kS[35], kT[i + 3]);
  }
  for (int i = 48; i < 64; i += 4) {
    // Round four uses 7i mod 16, so step 48 uses x[0].
    VARNO_MD5_STEP(I, a, b, c, d, (7 * i) % 16, kS[48], kT[i]);
    VARNO_MD5_STEP(I, d, a, b, c, (7 * i + 7) % 16, kS[49], kT[i + 1]);
    VARNO_MD5_STEP(I, c, d, a, b, (7 * i + 14) % 16, kS[50], kT[i + 2]);
    VARNO_MD5_STEP(I, b, c, d, a, (7 * i + 21) % 16, kS[51], kT[i + 3]);
  }
  // The block's result is added to the state rather than replacing it, which chains each block to
  // the ones before.
  ctx.a += a;
  ctx.b += b;
  ctx.c += c;
  ctx.d += d;
}

#undef VARNO_MD5_STEP

void PutLe32(uint8_t* out, uint32_t v) {
  // Writes the least significant byte first.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

void Md5Context::Init() noexcept {
  a = 0x67452301;
  b = 0xefcdab89;
  c = 0x98badcfe;
  d = 0x10325476;
  // Clearing the counts, buffers and the finished flag lets a context be used again.
  bits_low = bits_high = 0;
  std::memset(buffer, 0, sizeof buffer);
  std::memset(digest, 0, sizeof digest);
  finished = false;
}

void Md5Context::Update(const void* data, size_t length) noexcept {
  // Does nothing after Final, for null data or for zero length.
  if (finished || data == nullptr || length == 0) return;
  const auto* in = static_cast<const uint8_t*>(data);
  // The number of bytes already waiting in buffer is the bit count over 8, taken mod 64. Example:
  // after 100 bytes, bits_low is 800 and used is 36.
  size_t used = (bits_low >> 3) & 63;
  // The bit count is 64-bit, kept as two words; lengths may exceed 2^29.
  const uint64_t add = static_cast<uint64_t>(length) << 3;
  const uint32_t old_low = bits_low;
  bits_low += static_cast<uint32_t>(add);
  // Carries one into bits_high when the low word wrapped around.
  bits_high += static_cast<uint32_t>(add >> 32) + (bits_low < old_low ? 1u : 0u);
  if (used) {
    const size_t take = length < 64 - used ? length : 64 - used;
    std::memcpy(buffer + used, in, take);
    used += take;
    in += take;
    length -= take;
    // Still short of a full block, so the bytes wait in buffer for the next call.
    if (used < 64) return;
    Transform(*this, buffer);
  }
  while (length >= 64) {
    Transform(*this, in);
    in += 64;
    length -= 64;
  }
  // The leftover bytes start at buffer[0], because any earlier partial block was either completed
  // or never there.
  if (length) std::memcpy(buffer, in, length);
}

void Md5Context::Final() noexcept {
  if (finished) return;
  uint8_t length_bytes[8];
  // The length is taken before padding, because the Update calls below add to the bit count.
  PutLe32(length_bytes, bits_low);
  PutLe32(length_bytes + 4, bits_high);
  const size_t used = (bits_low >> 3) & 63;
  static const uint8_t kPad[64] = {0x80};
  // Padding brings the total to 56 mod 64 so that the 8 length bytes end the last block. Example:
  // with 36 bytes used, 20 are padded; with 60 used, 60 are padded, running into the next block.
  Update(kPad, used < 56 ? 56 - used : 120 - used);
  Update(length_bytes, 8);
  PutLe32(digest, a);
  PutLe32(digest + 4, b);
  PutLe32(digest + 8, c);
  PutLe32(digest + 12, d);
  // Only the buffer is wiped; digest stays readable until the next Init.
  std::memset(buffer, 0, sizeof buffer);
  finished = true;
}

void CalculateMd5(const void* data, size_t length, uint8_t (&digest)[16]) noexcept {
  Md5Context ctx;
  ctx.Init();
  ctx.Update(data, length);
  ctx.Final();
  std::memcpy(digest, ctx.digest, 16);
}

// Returns false, leaving digest untouched, when the file cannot be opened or a read fails.
bool CalculateFileMd5(const NoCaseString& path, std::vector<uint8_t>& digest) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Md5Context ctx;
  ctx.Init();
  static constexpr size_t kChunk = 1 << 16;
  std::vector<uint8_t> chunk(kChunk);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), kChunk);
    // Interrupted reads are retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    ctx.Update(chunk.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return false;
  ctx.Final();
  digest.assign(ctx.digest, ctx.digest + 16);
  return true;
}

}  // namespace VARNO
