// Parsing and writing a 20 MB JSON document, against Python's json module
// (C accelerated) measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "oxa/serialization/json_grammar.h"
#include "test_paths.h"

namespace {

// Helper script that main runs twice: once to generate the document and once, after the C++
// benchmarks, to time Python's json on the same file.
const std::string kScript = std::string(VYL_BENCH_DIR) + "/json_peer.py";
// Both globals are filled by main before RunSpecifiedBenchmarks; the benchmarks only read g_text.
std::string g_path;
std::string g_text;

// Each iteration parses the whole text and destroys the tree, so building and freeing the tree are
// both timed; the throughput counts input bytes.
void BM_JsonParse(benchmark::State& state) {
  for (auto _ : state) {
    services::IJsonValue* root = nullptr;
    if (services::ParseDocument(g_text.data(), static_cast<uint32_t>(g_text.size()), &root) != oxa::kOk) {
      state.SkipWithError("parse failed");
      return;
    }
    root->Destroy();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_text.size()));
}

// Parses once outside the timed loop, then each iteration serialises that tree into a fresh
// string. The throughput counts output bytes, which differ between indented and compact formats.
void WriteBench(benchmark::State& state, const services::JsonFormat& format) {
  services::IJsonValue* root = nullptr;
  if (services::ParseDocument(g_text.data(), static_cast<uint32_t>(g_text.size()), &root) != oxa::kOk) {
    state.SkipWithError("parse failed");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    oxa::types::string_t out;
    services::JsonOutput<oxa::types::string_t> output(&out);
    if (services::WriteDocument(root, output, format) != oxa::kOk) {
      state.SkipWithError("write failed");
      // Uses break rather than return so the tree parsed above is still destroyed.
      break;
    }
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  root->Destroy();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_JsonWriteIndented(benchmark::State& state) { WriteBench(state, services::kJsonDefaultFormat); }
void BM_JsonWriteCompact(benchmark::State& state) { WriteBench(state, services::kJsonCompactFormat); }

// Bytes per second are reported in binary megabytes (MiB/s).
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_JsonWriteIndented)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_JsonWriteCompact)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/oxa_json_bench_XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a writable char
  // array.
  if (::mkdtemp(dir) == nullptr) return 1;
  g_path = std::string(dir) + "/doc.json";
  // The paths are wrapped in single quotes for the shell; if generation fails, the program exits
  // with status 1 before any benchmark runs.
  if (std::system(("python3 '" + kScript + "' generate '" + g_path + "' 20").c_str()) != 0) return 1;
  std::ifstream in(g_path, std::ios::binary);
  g_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::printf("document: %.1f MB\n", static_cast<double>(g_text.size()) / 1e6);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("python3 json, same document:\n");
  // Flushes so that this header appears before the child process writes its own output.
  std::fflush(stdout);
  const int r = std::system(("python3 '" + kScript + "' time '" + g_path + "'").c_str());
  // The temporary folder is removed whatever the Python run returned; only that run's status
  // decides the exit code.
  static_cast<void>(std::system(("rm -rf '" + std::string(dir) + "'").c_str()));
  return r == 0 ? 0 : 1;
}
