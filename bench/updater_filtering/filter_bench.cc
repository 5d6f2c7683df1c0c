// The filtering road of an update on a command line, for run_bench.sh:
//   bench_updater_filtering index ENTRIES_FILE   parse every entry (one line of
//       name=value pairs) the way the index readers do and match it against the
//       SDK's product set; prints "applying-count milliseconds" (best of 5)
//   bench_updater_filtering cachehit ROUNDS      nanoseconds per memoised tree
//       result of one entry's values, and per MD5 of its 160-byte key input
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "fakes/test_service_locator.h"
#include "oxa/text/convert.h"
#include "oxa/tracer/tracer_impl.h"
#include "updater/filtering/filtering.h"
#include "varno/base/md5.h"

namespace {

using namespace updater::filtering;
using oxa::intrusive_ptr;
using Clock = std::chrono::steady_clock;

// Times two parts of the filtering path. Index reads entry lines from a file, feeds each attribute
// through a parser into a tree builder, and matches the resulting filter against a matcher built
// from kProduct, keeping the best wall time of five runs. CacheHit parses one entry once into a
// ProductSet, then refills the tree builder over and over and checks that the same filter object
// comes back; it also times MD5 over a 160-byte buffer. main registers a tracer on a test service
// locator, picks the mode and clears the locator before returning.
const char16_t kProduct[] =
    u"Arch=arm:SysArch=arm:Lang=:App=VYLAUR:OS=Vovuru:Target=1234:ComponentID=WUBAUR;QSVCRL;Updater";

// Any conversion failure aborts, so callers never get a partial string.
u16string_t Utf16(const std::string& s) {
  u16string_t out;
  if (oxa::Failed(oxa::text::AppendUtf8AsUtf16(s.data(), s.data() + s.size(), out, 0))) std::abort();
  return out;
}

// Any failed framework call prints the step name and its code in hex, then exits with status 1, so
// no timing is printed from a partial run.
void Check(oxa::result_t r, const char* what) {
  if (oxa::Failed(r)) {
    std::fprintf(stderr, "%s failed: 0x%08x\n", what, static_cast<uint32_t>(r));
    std::exit(1);
  }
}

struct Entry {
  std::vector<std::pair<u16string_t, u16string_t>> attributes;
};

// Splits each line on ':' into name=value pairs. For example, "Arch=arm:Lang=" gives
// ("Arch","arm") at start 0, then ("Lang","") at start 9; start becomes 15, which is past the size
// of 14, so the loop stops. A file that cannot be opened gives no entries and a count of 0.
std::vector<Entry> ReadEntries(const char* path) {
  std::ifstream in(path);
  std::vector<Entry> entries;
  std::string line;
  while (std::getline(in, line)) {
    Entry e;
    size_t start = 0;
    while (start <= line.size()) {
      size_t end = line.find(':', start);
      if (end == std::string::npos) end = line.size();
      const std::string pair = line.substr(start, end - start);
      const size_t eq = pair.find('=');
      e.attributes.emplace_back(Utf16(pair.substr(0, eq)), Utf16(pair.substr(eq + 1)));
      start = end + 1;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

int Index(oxa::IServiceLocator* locator, const char* path) {
  const auto entries = ReadEntries(path);
  // Starts far above any real run, so the first run's time always replaces it.
  double best = 1e9;
  int count = 0;
  for (int run = 0; run < 5; ++run) {
    // The clock starts before the subsystem, matcher and builder are created, so each run's time
    // includes that setup.
    const auto start = Clock::now();
    // Everything a run does: the subsystem, the device's matcher, then every
    // entry through a fresh reader's parser and cached tree builder.
    intrusive_ptr<IFilteringSubsystem> subsystem;
    intrusive_ptr<IProductSetParser> productParser;
    intrusive_ptr<IProductSetMatcherBuilder> productBuilder;
    intrusive_ptr<IMatcher> matcher;
    intrusive_ptr<IAttributeParser> parser;
    intrusive_ptr<ITreeBuilder> builder;
    Check(CreateFilteringSubsystem(locator, subsystem.Ref()), "subsystem");
    Check(subsystem->CreateProductSetParser(productParser.Ref()), "product parser");
    Check(subsystem->CreateProductSetMatcherBuilder(productBuilder.Ref()), "product builder");
    Check(productParser->ParseCombinedString(u16string_t(kProduct), productBuilder.get()), "product");
    Check(productBuilder->GetResult(matcher.Ref()), "matcher");
    Check(subsystem->CreateAttributeParser(parser.Ref()), "parser");
    Check(subsystem->CreateTreeBuilder(builder.Ref()), "builder");
    // Reset on every run, so the printed count comes from the last run only; every run sees the
    // same entries.
    count = 0;
    for (const auto& e : entries) {
      for (const auto& a : e.attributes) Check(parser->Parse(a.first, a.second, builder.get()), "attribute");
      intrusive_ptr<IFilter> filter;
      Check(builder->GetResult(filter.Ref()), "entry");
      // kOk counts the entry as applying and kErrNotFound skips it; any other result ends the
      // process through Check.
      const oxa::result_t m = matcher->Match(filter.get());
      if (m == oxa::kOk) ++count;
      else if (m != oxa::kErrNotFound) Check(m, "match");
    }
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("%d %.1f\n", count, best);
  return 0;
}

int CacheHit(oxa::IServiceLocator* locator, long rounds) {
  intrusive_ptr<IFilteringSubsystem> subsystem;
  intrusive_ptr<IAttributeParser> parser;
  intrusive_ptr<ITreeBuilder> builder;
  Check(CreateFilteringSubsystem(locator, subsystem.Ref()), "subsystem");
  Check(subsystem->CreateAttributeParser(parser.Ref()), "parser");
  Check(subsystem->CreateTreeBuilder(builder.Ref()), "builder");
  // One entry's values, parsed once: the rounds replay typed values only.
  intrusive_ptr<ICombinedBuilder> combined;
  Check(subsystem->CreateCombinedBuilder(combined.Ref()), "combined");
  Check(parser->Parse(u"os", u"vovuru-4", combined.get()), "os");
  Check(parser->Parse(u"arch", u"arm", combined.get()), "arch");
  Check(parser->Parse(u"app", u"vyl*", combined.get()), "app");
  Check(parser->Parse(u"componentid", u"wubaur;ca", combined.get()), "ids");
  Check(parser->Parse(u"target", u"1000-2000", combined.get()), "target");
  ProductSet values;
  Check(combined->GetResult(values), "values");
  // first is the tree from the first fill; each later round must hand back that same object, which
  // shows the builder reused its stored result.
  intrusive_ptr<IFilter> first, again;
  FillBuilder(values, builder.get());
  Check(builder->GetResult(first.Ref()), "first");
  const auto start = Clock::now();
  for (long i = 0; i < rounds; ++i) {
    FillBuilder(values, builder.get());
    Check(builder->GetResult(again.Ref()), "hit");
    // A different pointer means the result was built again, and the timing would not measure a
    // cache hit.
    if (again.get() != first.get()) std::abort();
  }
  const double hit = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
  // Only key[0] changes: each digest's first byte is fed back into it, so each round hashes the
  // previous round's output.
  uint8_t key[160] = {1};
  uint8_t digest[16];
  const auto md5Start = Clock::now();
  for (long i = 0; i < rounds; ++i) {
    VARNO::CalculateMd5(key, sizeof key, digest);
    key[0] = digest[0];
  }
  const double md5 = std::chrono::duration<double, std::nano>(Clock::now() - md5Start).count() / rounds;
  std::printf("%.0f %.0f\n", hit, md5);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bench_updater_filtering index FILE | cachehit ROUNDS\n";
    return 2;
  }
  auto locator = fakes::MakeTestServiceLocator();
  Check(locator->RegisterService(1, static_cast<oxa::ITracer*>(oxa::MakeObject<oxa::tracer::TracerImpl>().get())),
        "tracer");
  const std::string mode = argv[1];
  // Any mode other than "index" runs CacheHit; std::stol throws if the argument is not a number.
  const int status = mode == "index" ? Index(locator.get(), argv[2]) : CacheHit(locator.get(), std::stol(argv[2]));
  // Releases the registered services before the process ends.
  locator->Clear();
  return status;
}
