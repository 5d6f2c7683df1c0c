/*
 * Checks domain-generation parameters and builds candidate host names from a comma-separated word
 * dictionary and a list of top-level domains. GenerateDomains draws a full candidate list from a
 * Mersenne Twister seeded with a CRC32 of the period start, the parameter seed and a host name, so
 * all clients compute the same list for one period. A second engine, seeded from the caller's seed
 * source, then picks which candidates this client uses. UniformInt fixes the integer draws so the
 * sequence does not depend on the standard library's distributions.
 */
#include "varno/sources/dga.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <new>
#include <random>
#include <stdexcept>
#include <system_error>

#include "oxa/exceptions.h"
#include "varno/formats/crc32.h"

namespace VARNO {

// Dictionary characters must be letters, digits, commas (word separators) or hyphens; the word,
// candidate and TLD counts must lie within their limits.
bool DgaParameters::isValid() const {
  if (second_level_domain_words < 1 || second_level_domain_words > kMaxDgaWords) return false;
  if (domain_ttl == 0 || total_domains_number == 0 || total_domains_number > kMaxDgaTotalDomains) return false;
  if (tlds.empty() || tlds.size() > kMaxDgaTlds || sld_dictionary.empty()) return false;
  for (char c : sld_dictionary) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalpha(u) && !std::isdigit(u) && c != ',' && c != '-') return false;
  }
  return true;
}

}  // namespace VARNO

namespace updater::dga {
namespace {

// Capacity of Candidate::words; GenerateDomains refuses more words per name.
constexpr uint32_t kMaxWordsPerName = 6;

// One generated name, held as indices into the dictionary word list and the TLD list.
struct Candidate {
  std::array<uint32_t, kMaxWordsPerName> words{};
  uint32_t count = 0;
  uint32_t tld = 0;
};

// An integer from lo to hi inclusive by bucketed rejection, as the
// generation's recipe fixes it (every client must draw the same values).
uint32_t UniformInt(std::mt19937& engine, uint32_t lo, uint32_t hi) {
  // Example with lo 0 and hi 1: range is 1, 0xFFFFFFFF / 2 is 2147483647 with remainder 1, which
  // equals range, so the bucket becomes 2147483648 and every draw maps to 0 or 1 with no
  // rejection. With hi 2 the bucket is 1431655765, and only the draw 0xFFFFFFFF, which gives 3, is
  // rejected.
  const uint32_t range = hi - lo;
  if (range == 0) return lo;
  constexpr uint32_t kEngineRange = 0xFFFFFFFFu;
  // For the full 32-bit range the raw draw is used, since range + 1 would wrap to 0.
  if (range == kEngineRange) return lo + static_cast<uint32_t>(engine());
  uint32_t bucket = kEngineRange / (range + 1);
  if (kEngineRange % (range + 1) == range) ++bucket;
  for (;;) {
    const uint32_t value = static_cast<uint32_t>(engine()) / bucket;
    if (value <= range) return lo + value;
  }
}

// Writes lowest byte first, whatever the host byte order.
void PutLe32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Words are offsets into this exact string, so they must be read back from the same dictionary, as
// GenerateDomains does. Empty pieces are skipped: "ab,,cd," gives {0,2} and {4,2}.
std::vector<Word> ParseDictionary(const std::string& dictionary) {
  std::vector<Word> words;
  words.reserve(1000);
  size_t at = 0;
  while (at < dictionary.size()) {
    const size_t comma = dictionary.find(',', at);
    const size_t end = comma == std::string::npos ? dictionary.size() : comma;
    if (end > at) words.push_back({at, end - at});
    at = end + 1;
  }
  // A dictionary of commas only has no words and is refused.
  if (words.empty()) throw oxa::CheckFailedException(__FILE__, __LINE__, oxa::exception_string_t(u"Invalid SLD dictionary"));
  return words;
}

// Reads four bytes and combines them lowest byte first. Reads interrupted by a signal are retried,
// end of file counts as EIO, and errors throw std::system_error after the descriptor is closed.
uint32_t SystemRandomSeed() {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "/dev/urandom");
  uint8_t bytes[4];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "/dev/urandom");
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= uint32_t(bytes[i]) << (8 * i);
  return value;
}

std::vector<std::string> GenerateDomains(int64_t now, const std::string& host, uint32_t domains_to_use,
                                         const VARNO::DgaParameters& parameters,
                                         const SelectionSeedSource& seed_source) {
  // The period start is the time in seconds rounded down to a multiple of domain_ttl. Example: ttl
  // 604800 at 1000000 s leaves remainder 395200, so period_start is 604800 for every second up to
  // 1209599. A ttl of 0 uses the second itself.
  constexpr int64_t kNano = 1000000000;
  const int64_t seconds = now / kNano;
  int64_t r = 0;
  // A period beyond the signed range never ends: the remainder is the time itself.
  if (parameters.domain_ttl != 0)
    r = parameters.domain_ttl > uint64_t(INT64_MAX) ? seconds : seconds % int64_t(parameters.domain_ttl);
  const uint32_t period_start = static_cast<uint32_t>(static_cast<uint64_t>((now - r * kNano) / kNano));

  const std::vector<Word> words = ParseDictionary(parameters.sld_dictionary);
  // A Candidate holds at most six word indices.
  if (parameters.second_level_domain_words > kMaxWordsPerName) throw std::bad_alloc();
  if (parameters.tlds.empty()) throw std::invalid_argument("no top-level domains");
  if (parameters.total_domains_number > VARNO::kMaxDgaTotalDomains)
    throw std::invalid_argument("too many candidate domains");

  // Seed input: the period start and the parameter seed as little-endian words, followed by the
  // host name's bytes.
  uint8_t head[8];
  PutLe32(head, period_start);
  PutLe32(head + 4, parameters.seed);
  std::vector<uint8_t> mixed(head, head + sizeof head);
  mixed.insert(mixed.end(), host.begin(), host.end());
  const uint32_t mix = VARNO::Crc32Raw(mixed.data(), mixed.size());

  const uint32_t word_count = static_cast<uint32_t>(words.size());
  const uint32_t tld_count = static_cast<uint32_t>(parameters.tlds.size());
  // All candidates are drawn in a fixed order (each candidate's words, then its TLD) whatever
  // domains_to_use is, so every client of a period draws the same list.
  std::vector<Candidate> candidates(parameters.total_domains_number);
  {
    std::mt19937 engine(mix);
    for (Candidate& c : candidates) {
      c.count = parameters.second_level_domain_words;
      for (uint32_t i = 0; i < c.count; ++i) c.words[i] = UniformInt(engine, 0, word_count - 1);
      c.tld = UniformInt(engine, 0, tld_count - 1);
    }
  }

  // A partial Fisher-Yates shuffle: the first domains_to_use slots take distinct candidates chosen
  // by this client's seed. When domains_to_use covers the list, all candidates are kept in drawn
  // order.
  size_t keep = candidates.size();
  if (domains_to_use < candidates.size()) {
    std::mt19937 engine(seed_source());
    const uint32_t last = static_cast<uint32_t>(candidates.size() - 1);
    for (uint32_t i = 0; i < domains_to_use; ++i) {
      const uint32_t j = UniformInt(engine, i, last);
      std::swap(candidates[i], candidates[j]);
    }
    keep = domains_to_use;
  }

  std::vector<std::string> names;
  names.reserve(keep);
  for (size_t k = 0; k < keep; ++k) {
    const Candidate& c = candidates[k];
    std::string name;
    name.reserve(255);
    // Words are joined without separator, then '.' and the TLD follow: "red" and "fox" with TLD
    // "net" give "redfox.net".
    for (uint32_t i = 0; i < c.count; ++i) {
      const Word& w = words[c.words[i]];
      name.append(parameters.sld_dictionary, w.start, w.length);
    }
    name += '.';
    name += parameters.tlds[c.tld];
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace updater::dga
