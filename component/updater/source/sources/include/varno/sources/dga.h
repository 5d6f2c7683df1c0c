// Domain generation: host names derived from the recipe a site list
// publishes (dictionary words, top-level domains, seed, period). Every
// client computes the same candidate set for a period and host; a random
// subset of it is used.
//
// Stateless functions; thread-safe. The words returned by ParseDictionary
// point into the caller's dictionary text, which must outlive them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace VARNO {

// Bounds on the counts a recipe may ask for; a recipe beyond them is
// refused when read and never generated.
constexpr uint32_t kMaxDgaTotalDomains = 100000;
constexpr uint32_t kMaxDgaDomainsToUse = 100;
constexpr uint32_t kMaxDgaWords = 6;
constexpr size_t kMaxDgaTlds = 1000;

struct DgaParameters {
  uint32_t seed = 0;
  uint32_t total_domains_number = 1000;
  uint32_t second_level_domain_words = 3;
  uint64_t domain_ttl = 604800;
  std::vector<std::string> tlds;
  std::string sld_dictionary;  // words separated by commas

  // Word count 1..6, non-zero period and candidate count (within the
  // bounds above), some TLDs, a dictionary of letters, digits, ',' and '-'.
  bool isValid() const;
};

}  // namespace VARNO

namespace updater::dga {

struct Word {
  size_t start = 0;
  size_t length = 0;
};

// The non-empty comma-separated words; throws oxa::CheckFailedException
// "Invalid SLD dictionary" when there is none.
std::vector<Word> ParseDictionary(const std::string& dictionary);

// The seed of the final random selection; the default reads /dev/urandom
// (std::system_error when it cannot).
using SelectionSeedSource = std::function<uint32_t()>;
uint32_t SystemRandomSeed();

// `now`: nanoseconds since 1970-01-01 UTC. Throws
// oxa::CheckFailedException for an empty dictionary, std::bad_alloc for more
// than six words per name, std::invalid_argument for no TLDs or more
// candidates than kMaxDgaTotalDomains.
std::vector<std::string> GenerateDomains(int64_t now, const std::string& host, uint32_t domains_to_use,
                                         const VARNO::DgaParameters& parameters,
                                         const SelectionSeedSource& seed_source = SystemRandomSeed);

}  // namespace updater::dga
