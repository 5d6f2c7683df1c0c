// The trailer scan on adversarial content: k fake trailers back to back, each
// announcing a body that ends inside the filler behind them, with "%%" at
// every announced end so that only the CRC-32 can reject them; a real
// trailer follows. Beside it, plain content of the same size. Bytes per
// second should stay flat as the size doubles.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "crypto/qsv_core/trailer.h"
#include "crypto/qsv_core/types.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kMagic[4] = {0x0D, 0x0A, 0x3D, 0x21};

void Base64(const uint8_t* bytes, uint32_t length, Bytes* out) {
  std::vector<char> text(QSV_Base64_EncodedSizeBound(length));
  QSV_Base64_Encode(bytes, length, text.data());
  out->insert(out->end(), text.begin(), text.end() - 1);
}

// Magic and header of a raw-body trailer of `length` bytes with this CRC.
Bytes Head(uint32_t length, uint32_t crc) {
  const uint8_t header[12] = {1,
                              0,
                              0,
                              static_cast<uint8_t>(length),
                              static_cast<uint8_t>(length >> 8),
                              static_cast<uint8_t>(length >> 16),
                              static_cast<uint8_t>(crc),
                              static_cast<uint8_t>(crc >> 8),
                              static_cast<uint8_t>(crc >> 16),
                              static_cast<uint8_t>(crc >> 24),
                              0,
                              0};
  Bytes out(kMagic, kMagic + 4);
  Base64(header, sizeof header, &out);
  return out;
}

Bytes Filler(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(random() % 0x0D);  // never the magic
  return out;
}

// About `size` bytes: k = size / 60 fakes of body length 20 k, then filler,
// then a valid trailer.
Bytes Adversarial(size_t size) {
  const uint32_t k = static_cast<uint32_t>(size / 60);
  const uint32_t body = 20 * k;
  Bytes content;
  for (uint32_t i = 0; i < k; ++i) {
    const Bytes head = Head(body, 0xDEADBEEF);
    content.insert(content.end(), head.begin(), head.end());
  }
  Bytes filler = Filler(2 * body + 22, 1);
  for (uint32_t i = 0; i < k; ++i) {
    const size_t end = 20 * i + 20 + body - content.size();
    filler[end] = filler[end + 1] = '%';
  }
  content.insert(content.end(), filler.begin(), filler.end());
  const Bytes real = Filler(300, 2);
  const Bytes head = Head(300, static_cast<uint32_t>(crc32(0, real.data(), 300)));
  content.insert(content.end(), head.begin(), head.end());
  content.insert(content.end(), real.begin(), real.end());
  content.push_back('%');
  content.push_back('%');
  return content;
}

void Scan(benchmark::State& state, const Bytes& content, int32_t expected) {
  if (QSV_Init() != 0) {
    state.SkipWithError("library initialisation failed");
    return;
  }
  for (auto _ : state) {
    const uint8_t* at = nullptr;
    uint32_t length = 0;
    const int32_t code = QSV_FindTrailerInBuffer(content.data(), content.size(), &at, &length);
    if (code != expected) {
      state.SkipWithError("unexpected scan result");
      break;
    }
    benchmark::DoNotOptimize(at);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(content.size()));
  state.counters["bytes"] = static_cast<double>(content.size());
  static_cast<void>(QSV_Deinit());
}

void BM_OverlappingFakeTrailers(benchmark::State& state) {
  Scan(state, Adversarial(static_cast<size_t>(state.range(0))), 0);
}

void BM_PlainContent(benchmark::State& state) {
  Scan(state, Filler(static_cast<size_t>(state.range(0)), 3), 1);
}

// 176 KiB to 22 MiB, doubling.
void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size = 176 << 10; size <= 22528 << 10; size *= 2) b->Arg(size);
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_OverlappingFakeTrailers)->Apply(Sizes);
BENCHMARK(BM_PlainContent)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
