// The tables are generated at compile time from the published π, A and the
// iteration constants, so the source shows only the published values.
#include "streebog.h"

#include <cstddef>

namespace gost::streebog {
namespace {

// π of the standard.
constexpr uint8_t kPi[256] = {
    252, 238, 221, 17,  207, 110, 49,  22,  251, 196, 250, 218, 35,  197, 4,   77,
    233, 119, 240, 219, 147, 46,  153, 186, 23,  54,  241, 187, 20,  205, 95,  193,
    249, 24,  101, 90,  226, 92,  239, 33,  129, 28,  60,  66,  139, 1,   142, 79,
    5,   132, 2,   174, 227, 106, 143, 160, 6,   11,  237, 152, 127, 212, 211, 31,
    235, 52,  44,  81,  234, 200, 72,  171, 242, 42,  104, 162, 253, 58,  206, 204,
    181, 112, 14,  86,  8,   12,  118, 18,  191, 114, 19,  71,  156, 183, 93,  135,
    21,  161, 150, 41,  16,  123, 154, 199, 243, 145, 120, 111, 157, 158, 178, 177,
    50,  117, 25,  61,  255, 53,  138, 126, 109, 84,  198, 128, 195, 189, 13,  87,
    223, 245, 36,  169, 62,  168, 67,  201, 215, 121, 214, 246, 124, 34,  185, 3,
    224, 15,  236, 222, 122, 148, 176, 188, 220, 232, 40,  80,  78,  51,  10,  74,
    167, 151, 96,  115, 30,  0,   98,  68,  26,  184, 56,  130, 100, 159, 38,  65,
    173, 69,  70,  146, 39,  94,  85,  47,  140, 163, 165, 125, 105, 213, 149, 59,
    7,   88,  179, 64,  134, 172, 29,  247, 48,  55,  107, 228, 136, 217, 231, 137,
    225, 27,  131, 73,  76,  63,  248, 254, 141, 83,  170, 144, 202, 216, 133, 97,
    32,  113, 103, 164, 45,  43,  9,   91,  203, 155, 37,  208, 190, 229, 108, 82,
    89,  166, 116, 210, 230, 244, 180, 192, 209, 102, 175, 194, 57,  75,  99,  182};

// Rows of the matrix A of the linear map l: bit 63 - i of a word selects kA[i].
constexpr uint64_t kA[64] = {
    0x8e20faa72ba0b470, 0x47107ddd9b505a38, 0xad08b0e0c3282d1c, 0xd8045870ef14980e,
    0x6c022c38f90a4c07, 0x3601161cf205268d, 0x1b8e0b0e798c13c8, 0x83478b07b2468764,
    0xa011d380818e8f40, 0x5086e740ce47c920, 0x2843fd2067adea10, 0x14aff010bdd87508,
    0x0ad97808d06cb404, 0x05e23c0468365a02, 0x8c711e02341b2d01, 0x46b60f011a83988e,
    0x90dab52a387ae76f, 0x486dd4151c3dfdb9, 0x24b86a840e90f0d2, 0x125c354207487869,
    0x092e94218d243cba, 0x8a174a9ec8121e5d, 0x4585254f64090fa0, 0xaccc9ca9328a8950,
    0x9d4df05d5f661451, 0xc0a878a0a1330aa6, 0x60543c50de970553, 0x302a1e286fc58ca7,
    0x18150f14b9ec46dd, 0x0c84890ad27623e0, 0x0642ca05693b9f70, 0x0321658cba93c138,
    0x86275df09ce8aaa8, 0x439da0784e745554, 0xafc0503c273aa42a, 0xd960281e9d1d5215,
    0xe230140fc0802984, 0x71180a8960409a42, 0xb60c05ca30204d21, 0x5b068c651810a89e,
    0x456c34887a3805b9, 0xac361a443d1c8cd2, 0x561b0d22900e4669, 0x2b838811480723ba,
    0x9bcf4486248d9f5d, 0xc3e9224312c8c1a0, 0xeffa11af0964ee50, 0xf97d86d98a327728,
    0xe4fa2054a80b329c, 0x727d102a548b194e, 0x39b008152acb8227, 0x9258048415eb419d,
    0x492c024284fbaec0, 0xaa16012142f35760, 0x550b8e9e21f7a530, 0xa48b474f9ef5dc18,
    0x70a6a56e2440598e, 0x3853dc371220a247, 0x1ca76e95091051ad, 0x0edd37c48a08a6d8,
    0x07e095624504536c, 0x8d70c431ac02a736, 0xc83862965601dd1b, 0x641c314b2b8ee083};

// The iteration constants C1..C12 as the standard writes them, most
// significant hex digit first.
constexpr const char* kConstantsHex[12] = {
    "b1085bda1ecadae9ebcb2f81c0657c1f2f6a76432e45d016714eb88d7585c4fc"
    "4b7ce09192676901a2422a08a460d31505767436cc744d23dd806559f2a64507",
    "6fa3b58aa99d2f1a4fe39d460f70b5d7f3feea720a232b9861d55e0f16b50131"
    "9ab5176b12d699585cb561c2db0aa7ca55dda21bd7cbcd56e679047021b19bb7",
    "f574dcac2bce2fc70a39fc286a3d843506f15e5f529c1f8bf2ea7514b1297b7b"
    "d3e20fe490359eb1c1c93a376062db09c2b6f443867adb31991e96f50aba0ab2",
    "ef1fdfb3e81566d2f948e1a05d71e4dd488e857e335c3c7d9d721cad685e353f"
    "a9d72c82ed03d675d8b71333935203be3453eaa193e837f1220cbebc84e3d12e",
    "4bea6bacad4747999a3f410c6ca923637f151c1f1686104a359e35d7800fffbd"
    "bfcd1747253af5a3dfff00b723271a167a56a27ea9ea63f5601758fd7c6cfe57",
    "ae4faeae1d3ad3d96fa4c33b7a3039c02d66c4f95142a46c187f9ab49af08ec6"
    "cffaa6b71c9ab7b40af21f66c2bec6b6bf71c57236904f35fa68407a46647d6e",
    "f4c70e16eeaac5ec51ac86febf240954399ec6c7e6bf87c9d3473e33197a93c9"
    "0992abc52d822c3706476983284a05043517454ca23c4af38886564d3a14d493",
    "9b1f5b424d93c9a703e7aa020c6e41414eb7f8719c36de1e89b4443b4ddbc49a"
    "f4892bcb929b069069d18d2bd1a5c42f36acc2355951a8d9a47f0dd4bf02e71e",
    "378f5a541631229b944c9ad8ec165fde3a7d3a1b258942243cd955b7e00d0984"
    "800a440bdbb2ceb17b2b8a9aa6079c540e38dc92cb1f2a607261445183235adb",
    "abbedea680056f52382ae548b2e4f3f38941e71cff8a78db1fffe18a1b336103"
    "9fe76702af69334b7a1e6c303b7652f43698fad1153bb6c374b4c7fb98459ced",
    "7bcd9ed0efc889fb3002c6cd635afe94d8fa6bbbebab07612001802114846679"
    "8a1d71efea48b9caefbacd1d7d476e98dea2594ac06fd85d6bcaa4cd81f32d1b",
    "378ee767f11631bad21380b00449b17acda43c32bcdf1d77f82012d430219f9b"
    "5d80ef9d1891cc86e71da4aa88e12852faf417d5d9b21b9948bc924af11bd720"};

// Precomputed tables built by MakeTables: lps folds the byte substitution π and the linear map l
// into one lookup per input byte, and c holds the twelve iteration constants as Blocks.
struct Tables {
  // lps[k][v] is l applied to a word whose byte k is π(v) and whose other bytes are zero; since l
  // is linear over XOR, the image of any word is the XOR of the eight entries its bytes pick, and
  // the table takes 8 × 256 × 8 = 16384 bytes.
  uint64_t lps[8][256];
  // c[i] is the constant C(i+1) in the word order of Block, word 0 holding the least significant
  // 64 bits.
  uint64_t c[12][8];
};

// Maps one lowercase hex digit to its value, for example '7' to 7 and 'c' to 12; it checks nothing
// itself and relies on the static_assert below.
constexpr uint64_t HexDigit(char ch) {
  return ch <= '9' ? static_cast<uint64_t>(ch - '0') : static_cast<uint64_t>(ch - 'a' + 10);
}

// Every constant must be exactly 128 lowercase hex digits, i.e. 512 bits; run at compile time, a
// wrong character or length fails the build rather than feeding HexDigit a bad digit or sending
// MakeTables past the end of a string.
constexpr bool AllConstantsHave128Digits() {
  for (const char* hex : kConstantsHex) {
    int n = 0;
    while (hex[n] != 0) {
      if (!((hex[n] >= '0' && hex[n] <= '9') || (hex[n] >= 'a' && hex[n] <= 'f'))) return false;
      ++n;
    }
    if (n != 128) return false;
  }
  return true;
}
static_assert(AllConstantsHave128Digits(), "an iteration constant is mistyped");

// Runs entirely at compile time because kTables is constexpr, so no table work happens at
// start-up.
constexpr Tables MakeTables() {
  Tables t{};
  for (int k = 0; k < 8; ++k) {
    for (int v = 0; v < 256; ++v) {
      uint64_t acc = 0;
      // Bit b of byte k is bit 8k + b of the word, and kA's rule maps bit j to row 63 - j; for k =
      // 1, b = 0 that is bit 8 and row kA[55].
      for (int b = 0; b < 8; ++b) {
        if ((kPi[v] >> b) & 1) acc ^= kA[63 - (8 * k + b)];
      }
      t.lps[k][v] = acc;
    }
  }
  for (int i = 0; i < 12; ++i) {
    // Word w is hex digits [128 - 16(w + 1), 128 - 16w).
    for (int w = 0; w < 8; ++w) {
      uint64_t word = 0;
      // For w = 0 the range is digits 112 to 127, the last sixteen hex digits, so the standard's
      // least significant word becomes word 0; w = 7 takes digits 0 to 15.
      for (int d = 128 - 16 * (w + 1); d < 128 - 16 * w; ++d) {
        // Each digit shifts in as a 4-bit nibble, so the first digit of the range ends as the
        // word's top nibble.
        word = (word << 4) | HexDigit(kConstantsHex[i][d]);
      }
      t.c[i][w] = word;
    }
  }
  return t;
}

// Each lps row is 2048 bytes and c starts at byte 16384, so aligning the struct to 64 bytes puts
// every row and the c array on a 64-byte boundary.
alignas(64) constexpr Tables kTables = MakeTables();

// out = LPS(a ^ b). Output word w gathers byte w of every input word.
inline void LpsXor(const uint64_t* a, const uint64_t* b, uint64_t* out) {
  const auto& t = kTables.lps;
  // x is built whole before any output word is written, so out may be the same array as a or b.
  uint64_t x[8];
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) x[k] = a[k] ^ b[k];
#pragma GCC unroll 8
  for (int w = 0; w < 8; ++w) {
    // Shifting every input word by 8w takes byte w of each, which is the transposition P; indexing
    // table k with the byte from word k then applies π and l in the same step.
    const int s = 8 * w;
    out[w] = t[0][(x[0] >> s) & 0xff] ^ t[1][(x[1] >> s) & 0xff] ^ t[2][(x[2] >> s) & 0xff] ^
             t[3][(x[3] >> s) & 0xff] ^ t[4][(x[4] >> s) & 0xff] ^ t[5][(x[5] >> s) & 0xff] ^
             t[6][(x[6] >> s) & 0xff] ^ t[7][(x[7] >> s) & 0xff];
  }
}

}  // namespace

// Updates h in place. K1 = LPS(h ^ n) comes first and s starts as the message block; after twelve
// rounds k holds K13, and K13 ^ s is E(K1, m).
void Compress(Block h, const Block n, const Block m) {
  // E(K, m): twelve rounds s = LPS(K_i ^ s) with K_{i+1} = LPS(K_i ^ C_i).
  // Both updates of a round read K_i only, so they run side by side.
  uint64_t k[8];
  uint64_t s[8];
  uint64_t next_s[8];
  uint64_t next_k[8];
  LpsXor(h, n, k);
  for (int j = 0; j < 8; ++j) s[j] = m[j];
  for (int i = 0; i < 12; ++i) {
    // Both results go to scratch arrays because each still needs the current k; writing k first
    // would hand the s update the next round's key.
    LpsXor(k, s, next_s);
    LpsXor(k, kTables.c[i], next_k);
    for (int j = 0; j < 8; ++j) {
      s[j] = next_s[j];
      k[j] = next_k[j];
    }
  }
  // k ^ s completes E; XOR with the old h and with m gives g_N.
  for (int j = 0; j < 8; ++j) h[j] ^= k[j] ^ s[j] ^ m[j];
}

// Words are added least significant first; the carry out of word 7 is dropped, which is the
// reduction mod 2^512.
void Add512(Block a, const Block b) {
  uint64_t carry = 0;
  for (int i = 0; i < 8; ++i) {
    const uint64_t sum = a[i] + b[i];
    // An unsigned sum that wraps is smaller than either addend, so c1 is the carry out of a[i] +
    // b[i].
    const uint64_t c1 = sum < a[i];
    a[i] = sum + carry;
    // Adding the incoming carry can wrap only when sum is all ones, and then c1 is 0, so at most
    // one carry is set; a[i] = 2^64 - 1, b[i] = 1 gives sum 0, c1 = 1, and with carry-in 1 a[i]
    // becomes 1 with no second carry.
    carry = c1 | (a[i] < sum);
  }
}

void AddSmall512(Block a, uint64_t v) {
  a[0] += v;
  // After the addition a[0] is smaller than v exactly when it wrapped; for a[0] = 2^64 - 1 and v =
  // 2 it becomes 1, so the carry goes on.
  if (a[0] >= v) return;
  // The carry moves up one word at a time and stops at the first word that does not wrap to zero;
  // past word 7 it is dropped.
  for (int i = 1; i < 8 && ++a[i] == 0; ++i) {
  }
}

}  // namespace gost::streebog
