/*
 * Reads update site lists from XML documents. SiteListParser walks the UpdaterSettingsSection root
 * and fills, through references, the sites, update periods, shuffle TTL, urgent sites, DGA
 * settings and a redirect target, choosing elements by the list kind. ReadSiteListFile loads each
 * file (unpacking .xms packages), parses it into a fresh Document and follows redirects to files
 * beside or below the current one, keeping only the last document parsed. LoadSiteList adds
 * default sites when reading fails. Parse errors are thrown inside and turned into a false result
 * by SiteListParser::parse.
 */
#include "varno/sources/site_list.h"

#include <strings.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>

#include "varno/base/local_file.h"
#include "varno/base/result_codes.h"
#include "varno/base/xml_reader.h"
#include "varno/formats/squeeze.h"

namespace VARNO {
namespace {

// Depth passed to skipElement when the rest of an element is discarded.
constexpr int kSkipDepth = 20;

// Names compare without case and by exact length, so "site" does not match "site2".
bool NameIs(const LAX::Element& e, const char* name) {
  const size_t n = std::strlen(name);
  return e.nameLength == n && strncasecmp(e.name, name, n) == 0;
}

bool AttrIs(const NoCaseString& attr, const char* name) {
  const size_t n = std::strlen(name);
  return attr.size() == n && strncasecmp(attr.data(), name, n) == 0;
}

[[noreturn]] void Fail(const char* message) { throw std::runtime_error(message); }

// Digits only (leading zeros allowed), within 32 bits.
bool ParseUnsigned32(const NoCaseString& text, uint32_t& out) {
  // Accepts digits only, with no sign, blanks or empty text; the check after each digit stops
  // before UINT32_MAX is exceeded.
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text.str()) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
    if (v > UINT32_MAX) return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

// An optional sign and digits, within the signed 32-bit range.
bool ParseSigned32(const NoCaseString& text, int32_t& out) {
  const std::string& s = text.str();
  size_t at = 0;
  bool negative = false;
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) negative = s[at++] == '-';
  if (at == s.size()) return false;
  int64_t v = 0;
  for (; at < s.size(); ++at) {
    if (s[at] < '0' || s[at] > '9') return false;
    v = v * 10 + (s[at] - '0');
    // Same bound as in the unsigned case, so "-2147483648" gets through while "2147483648" fails.
    if (v > int64_t(INT32_MAX) + 1) return false;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// Plain lists use site2 elements and secure lists use site; insecure and other kinds accept both.
bool IsSiteElement(const LAX::Element& e, uint32_t kind) {
  switch (kind) {
    case kSiteListPlain: return NameIs(e, "site2");
    case kSiteListSecure: return NameIs(e, "site");
    default: return NameIs(e, "site") || NameIs(e, "site2");
  }
}

bool IsSitesListElement(const LAX::Element& e, uint32_t kind) {
  switch (kind) {
    case kSiteListPlain: return NameIs(e, "sites_list");
    case kSiteListSecure: return NameIs(e, "secure_sites_list");
    case kSiteListInsecure: return NameIs(e, "insecure_sites_list");
    default: return NameIs(e, "secure_sites_list") || NameIs(e, "insecure_sites_list");
  }
}

// Plain lists have no urgent list.
bool IsUrgentListElement(const LAX::Element& e, uint32_t kind) {
  switch (kind) {
    case kSiteListPlain: return false;
    case kSiteListSecure: return NameIs(e, "urgent_sites_list");
    case kSiteListInsecure: return NameIs(e, "insecure_urgent_sites_list");
    default: return NameIs(e, "urgent_sites_list") || NameIs(e, "insecure_urgent_sites_list");
  }
}

// Whatever is left of the child is skipped before it is closed, so unread content does not upset
// the caller's loop.
void EndChild(LAX::Reader& reader, const LAX::Element& e) {
  reader.skipElement(e, kSkipDepth);
  if (reader.endElement(e) != 0) Fail("endElement failed");
}

// Defaults are difference folder "diffs/" and weight 1 when the attribute is absent, 0 or
// unreadable. Unknown attributes are ignored; a missing or non-network URL aborts the whole
// document.
SiteInfo ReadSite(LAX::Reader& reader, const LAX::Element& e) {
  LAX::Attributes attributes;
  reader.readAttributes(e, attributes);
  SiteInfo site("", "", "diffs/", 0);
  for (const auto& a : attributes) {
    if (AttrIs(a.first, "url")) {
      site.url = a.second;
    } else if (AttrIs(a.first, "region")) {
      site.region = a.second;
    } else if (AttrIs(a.first, "weight")) {
      int32_t w = 0;
      site.weight = a.second.toLong(w) ? static_cast<double>(static_cast<uint32_t>(w)) : 1.0;
    } else if (AttrIs(a.first, "diff_url")) {
      site.differenceFolder = a.second;
    }
  }
  if (site.url.empty()) Fail("No site URL specified while parsing site information");
  // A site is a server on the network; a local path would be read by the
  // local-file transport as if it were the maker's server.
  if (!site.url.startsWith("http://") && !site.url.startsWith("https://") &&
      !site.url.startsWith("ftp://"))
    Fail("Site URL is not a network address");
  if (site.weight == 0) site.weight = 1.0;
  site.parseRegions();
  return site;
}

// Reads the kind's site elements among the children of `list` into `out`.
void ReadSites(LAX::Reader& reader, const LAX::Element& list, uint32_t kind, std::vector<SiteInfo>& out) {
  // A self-closing list element holds no sites.
  if (!reader.hasContent(list)) return;
  for (;;) {
    LAX::Element child;
    // A non-zero result means there are no more children, which ends the list.
    if (reader.readElement(child, 0) != 0) return;
    if (IsSiteElement(child, kind)) {
      // The cap counts entries already in `out`, so sites from several list elements share one
      // limit.
      if (out.size() >= kMaxSitesPerDocument) Fail("Too many sites");
      out.push_back(ReadSite(reader, child));
    }
    EndChild(reader, child);
  }
}

// The first text node of an element's content, as written.
std::string ElementText(LAX::Reader& reader, const LAX::Element& e, const char* documentEnd) {
  // The text runs from the reader's position to the next '<' in the whole document, without entity
  // decoding; nothing here moves the reader, and EndChild skips the element afterwards.
  if (!reader.hasContent(e)) return std::string();
  if (reader.peek() != LAX::kNodeText) return std::string();
  const char* start = reader.position();
  const void* lt = std::memchr(start, '<', static_cast<size_t>(documentEnd - start));
  const char* stop = lt ? static_cast<const char*>(lt) : documentEnd;
  return std::string(start, stop);
}

void ReadDga(LAX::Reader& reader, const LAX::Element& e, uint32_t kind, std::optional<DgaSettings>& dga,
             const char* documentEnd) {
  // Starts from earlier DGA settings if there are any, but the numeric fields and https are reset:
  // 3 names used, 3 words per name, seed 0, 1000 candidates and a TTL of 604800 s (seven days). A
  // later element therefore keeps only the earlier dictionary and TLDs, and new tld children are
  // appended to those TLDs.
  DgaSettings settings = dga ? *dga : DefaultDgaSettings();
  settings.domains_to_use = 3;
  settings.parameters.second_level_domain_words = 3;
  settings.parameters.seed = 0;
  settings.parameters.total_domains_number = 1000;
  settings.parameters.domain_ttl = 604800;
  settings.https = kind == kSiteListSecure;
  LAX::Attributes attributes;
  reader.readAttributes(e, attributes);
  for (const auto& a : attributes) {
    uint32_t v = 0;
    if (AttrIs(a.first, "seed")) {
      if (!ParseUnsigned32(a.second, v)) Fail("Can't handle seed value");
      settings.parameters.seed = v;
    } else if (AttrIs(a.first, "total_domains_number")) {
      if (!ParseUnsigned32(a.second, v)) Fail("Can't handle total_domains_number value");
      if (v > kMaxDgaTotalDomains) Fail("total_domains_number too large");
      settings.parameters.total_domains_number = v;
    } else if (AttrIs(a.first, "domains_to_use")) {
      if (!ParseUnsigned32(a.second, v)) Fail("Can't handle domains_to_use value");
      if (v > kMaxDgaDomainsToUse) Fail("domains_to_use too large");
      settings.domains_to_use = v;
    } else if (AttrIs(a.first, "domain_ttl")) {
      if (!ParseUnsigned32(a.second, v)) Fail("Can't handle domain_ttl value");
      settings.parameters.domain_ttl = v;
    } else if (AttrIs(a.first, "second_level_domain_words")) {
      if (!ParseUnsigned32(a.second, v)) Fail("Can't handle second_level_domain_words value");
      settings.parameters.second_level_domain_words = v;
    }
  }
  // TLD text is passed through SanitizeUtf8, while the dictionary is kept as written, and the last
  // dictionary child wins.
  if (reader.hasContent(e)) {
    for (;;) {
      LAX::Element child;
      if (reader.readElement(child, 0) != 0) break;
      if (NameIs(child, "tld")) {
        if (settings.parameters.tlds.size() >= kMaxDgaTlds) Fail("Too many Top Level Domains");
        settings.parameters.tlds.push_back(SanitizeUtf8(ElementText(reader, child, documentEnd)));
      } else if (NameIs(child, "dictionary")) {
        settings.parameters.sld_dictionary = ElementText(reader, child, documentEnd);
      }
      EndChild(reader, child);
    }
  }
  // Both lists are checked only after all children are read.
  if (settings.parameters.tlds.empty()) Fail("Missing Top Level Domain list");
  if (settings.parameters.sld_dictionary.empty()) Fail("Missing Second Level Domain dictionary");
  dga = std::move(settings);
}

}  // namespace

DgaSettings DefaultDgaSettings() { return DgaSettings(); }

SiteListParser::SiteListParser(std::vector<SiteInfo>& sites, SiteListUpdatePeriods& periods, int32_t& ttl,
                               uint32_t kind, UrgentSitesSettings& urgent, std::optional<DgaSettings>& dga,
                               NoCaseString& redirect, Log& log)
    : log_(log),
      sites_(sites),
      periods_(periods),
      ttl_(ttl),
      kind_(kind),
      urgent_(urgent),
      dga_(dga),
      redirect_(redirect) {}

// On failure error_ holds the exception message. The outputs may already hold what was read before
// the error, which is why ReadSiteListFile parses into a fresh Document.
bool SiteListParser::parse(const std::vector<uint8_t>& bytes) {
  error_.clear();
  try {
    parseDocument(bytes);
    return true;
  } catch (const LAX::XmlException& e) {
    error_ = e.what();
  } catch (const std::exception& e) {
    error_ = e.what();
  }
  return false;
}

void SiteListParser::parseDocument(const std::vector<uint8_t>& bytes) {
  const char* data = reinterpret_cast<const char*>(bytes.data());
  const char* end = data + bytes.size();
  LAX::Reader reader(data, bytes.size());
  LAX::Element root;
  reader.readElement(root, LAX::kReadRequired);
  if (!NameIs(root, "UpdaterSettingsSection")) Fail("Root tag missing");
  // A root without content succeeds and leaves the outputs unchanged.
  if (!reader.hasContent(root)) return;
  for (;;) {
    LAX::Element child;
    if (reader.readElement(child, 0) != 0) break;
    LAX::Attributes attributes;
    if (IsSitesListElement(child, kind_)) {
      ReadSites(reader, child, kind_, sites_);
    } else if (NameIs(child, "UpdatePeriod")) {
      reader.readAttributes(child, attributes);
      ReadSiteListUpdatePeriods(attributes, periods_);
    } else if (NameIs(child, "UpdateShufflePeriod")) {
      reader.readAttributes(child, attributes);
      for (const auto& a : attributes) {
        // Only the first TTL attribute is read; -1 is the lowest value accepted.
        if (!AttrIs(a.first, "TTL")) continue;
        int32_t ttl = 0;
        if (!ParseSigned32(a.second, ttl)) Fail("Can't handle TTL value");
        if (ttl < -1) Fail("TTL too negative");
        ttl_ = ttl;
        break;
      }
    } else if (IsUrgentListElement(child, kind_)) {
      ReadSites(reader, child, kind_, urgent_.sites);
    } else if (NameIs(child, "urgent_sites_settings")) {
      // The default delay applies whenever this element appears, even when it has no
      // delay_before_use attribute.
      urgent_.delay_before_use = kDefaultUrgentDelay;
      reader.readAttributes(child, attributes);
      for (const auto& a : attributes) {
        if (!AttrIs(a.first, "delay_before_use")) continue;
        uint32_t delay = 0;
        if (!ParseUnsigned32(a.second, delay)) Fail("Can't handle delay_before_use value");
        urgent_.delay_before_use = delay;
        break;
      }
    } else if (NameIs(child, "dga_settings")) {
      ReadDga(reader, child, kind_, dga_, end);
    } else if (NameIs(child, "redirect")) {
      reader.readAttributes(child, attributes);
      for (const auto& a : attributes) {
        // The last "to" attribute wins; it is stored sanitised.
        if (AttrIs(a.first, "to")) redirect_ = NoCaseString(SanitizeUtf8(a.second.str()));
      }
    }
    EndChild(reader, child);
  }
  static_cast<void>(log_);
}

// Scans back to the last dot before any '/': "lists/x.xms" gives "xms", while "a/b.c/d" and "x."
// give an empty text.
NoCaseString FileExtension(const NoCaseString& path) {
  const std::string& s = path.str();
  for (size_t i = s.size(); i > 0; --i) {
    if (s[i - 1] == '/') return NoCaseString();
    if (s[i - 1] == '.') return NoCaseString(s.substr(i));
  }
  return NoCaseString();
}

// "dir/a.xml" with "b.xml" gives "dir/b.xml", and "/a.xml" gives "/b.xml"; a current path without
// a slash returns the target unchanged.
NoCaseString PrependFolder(const NoCaseString& current, const NoCaseString& target) {
  const size_t slash = current.str().rfind('/');
  if (slash == std::string::npos) return target;
  std::string folder = current.str().substr(0, slash == 0 ? 1 : slash);
  if (folder.back() != '/') folder += '/';
  return NoCaseString(folder + target.str());
}

// Copies valid UTF-8 and replaces each invalid part with U+FFFD. Bytes that cannot start a
// sequence (80 to C1, F5 to FF) each become one replacement. For E2 82 41, the valid prefix E2 82
// becomes one replacement and 'A' is kept.
std::string SanitizeUtf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  const size_t n = bytes.size();
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
  while (i < n) {
    const uint8_t b = at(i);
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      // The narrowed second-byte ranges refuse overlong forms after E0 and F0, surrogates after
      // ED, and values above U+10FFFF after F4.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // The longest valid prefix is replaced by one U+FFFD.
    size_t good = 1;
    // need is 0 only for bytes that cannot start a sequence, which then advance by one byte.
    bool complete = need > 0;
    for (size_t k = 0; k < need; ++k) {
      const size_t p = i + 1 + k;
      const uint8_t l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
      if (p >= n || at(p) < l || at(p) > h) {
        complete = false;
        break;
      }
      ++good;
    }
    if (complete) {
      out.append(bytes, i, need + 1);
      i += need + 1;
    } else {
      out += "\xEF\xBF\xBD";
      i += need == 0 ? 1 : good;
    }
  }
  return out;
}

// The size is checked against kMaxSiteListBytes before reading, on the data read and on the
// unpacked entry. Empty files fail, and an .xms file must unpack to exactly one entry.
bool ReadSiteListBytes(const NoCaseString& path, std::vector<uint8_t>& bytes, Log& log) {
  LocalFile file(path, log);
  if (file.size() > kMaxSiteListBytes) return false;
  std::vector<uint8_t> data;
  if (!isSuccess(file.readAll(data)) || data.empty() || data.size() > kMaxSiteListBytes) return false;
  if (FileExtension(path).str() == "xms") {
    std::vector<std::unique_ptr<SqueezedFileEntry>> entries;
    if (UnpackSqueezedFile({path.str(), std::move(data)}, entries, nullptr) != 0 || entries.size() != 1) return false;
    if (entries[0]->data.size() > kMaxSiteListBytes) return false;
    data = std::move(entries[0]->data);
  }
  bytes = std::move(data);
  return true;
}

namespace {

// A redirect may name a file beside or below the document, never above it.
bool ConfinedTarget(const NoCaseString& target) {
  // Components are split on both '/' and '\'; any component that is exactly "..", or an embedded
  // NUL, refuses the target. "sub/../x.xml" is refused, "sub/x..xml" accepted.
  const std::string& s = target.str();
  if (s.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= s.size()) {
    size_t stop = s.find_first_of("/\\", start);
    if (stop == std::string::npos) stop = s.size();
    if (s.compare(start, stop - start, "..") == 0) return false;
    start = stop + 1;
  }
  return true;
}

// Longer chains are refused like cycles.
constexpr size_t kMaxSiteListRedirects = 16;

// One parsed document's results with the values they start from; ReadSiteListFile keeps only the
// last one.
struct Document {
  std::vector<SiteInfo> sites;
  SiteListUpdatePeriods periods{120, 20};
  int32_t ttl = kNoShuffleTtl;
  UrgentSitesSettings urgent;
  std::optional<DgaSettings> dga;
};

}  // namespace

// Follows the redirect chain from `path`. A file that cannot be read, or a refused redirect, ends
// the chain with the last document parsed; a cycle or an overlong chain fails the call.
bool ReadSiteListFile(std::vector<SiteInfo>& sites, SiteListUpdatePeriods& periods, int32_t& ttl,
                      const NoCaseString& path, uint32_t kind, UrgentSitesSettings& urgent,
                      std::optional<DgaSettings>& dga, Log& log) {
  NoCaseString current = path;
  std::vector<std::string> visited;
  std::optional<Document> last;
  for (;;) {
    std::vector<uint8_t> bytes;
    if (!ReadSiteListBytes(current, bytes, log)) break;
    Document doc;
    // Each document starts from the caller's TTL, not from the previous document's.
    doc.ttl = ttl;
    NoCaseString redirect;
    SiteListParser parser(doc.sites, doc.periods, doc.ttl, kind, doc.urgent, doc.dga, redirect, log);
    // With kSiteListAny a parse error anywhere in the chain fails the call; for other kinds it
    // ends the chain and the last good document is used.
    if (!parser.parse(bytes)) {
      if (kind == kSiteListAny) return false;
      break;
    }
    last = std::move(doc);
    if (redirect.empty()) break;
    if (!ConfinedTarget(redirect)) break;
    // Spellings of one file ("./x.xml", "a//x.xml") compare as one path.
    NoCaseString target(
        std::filesystem::path(PrependFolder(current, redirect).str()).lexically_normal().string());
    // The current file is added to visited before the check, so a redirect to itself, or to any
    // earlier file, fails.
    visited.push_back(std::filesystem::path(current.str()).lexically_normal().string());
    for (const std::string& v : visited) {
      if (v == target.str()) return false;
    }
    // More than 16 visited files are refused like a cycle.
    if (visited.size() > kMaxSiteListRedirects) return false;
    current = std::move(target);
  }
  // If the first file cannot be read or parsed, the caller's outputs stay untouched.
  if (!last) return false;
  // Sites are appended to the caller's list; the other outputs are replaced.
  sites.insert(sites.end(), last->sites.begin(), last->sites.end());
  periods = last->periods;
  ttl = last->ttl;
  urgent = std::move(last->urgent);
  dga = std::move(last->dga);
  return true;
}

bool LoadSiteList(std::vector<SiteInfo>& sites, int32_t& ttl, const NoCaseString& path, uint32_t kind,
                  const SiteLists& defaults, bool insecure, bool noFallback, UrgentSitesSettings& urgent,
                  std::optional<DgaSettings>& dga, Log& log) {
  // The snapshots restore sites and urgent settings before defaults are appended; periods read
  // here are discarded.
  const std::vector<SiteInfo> savedSites = sites;
  const UrgentSitesSettings savedUrgent = urgent;
  SiteListUpdatePeriods periods(120, 20);
  if (ReadSiteListFile(sites, periods, ttl, path, kind, urgent, dga, log)) return true;
  sites = savedSites;
  urgent = savedUrgent;
  // With noFallback the failure is returned; otherwise the default sites for the secure or
  // insecure choice are appended and the call succeeds.
  if (noFallback) return false;
  AppendDefaultSites(sites, defaults, insecure);
  return true;
}

// Only periods and ttl reach the caller, and kSiteListAny makes a parse error anywhere in the
// chain a failure.
bool ReadSiteList(const NoCaseString& path, SiteListUpdatePeriods& periods, int32_t& ttl, Log& log) {
  std::vector<SiteInfo> sites;
  UrgentSitesSettings urgent;
  std::optional<DgaSettings> dga;
  return ReadSiteListFile(sites, periods, ttl, path, kSiteListAny, urgent, dga, log);
}

}  // namespace VARNO
