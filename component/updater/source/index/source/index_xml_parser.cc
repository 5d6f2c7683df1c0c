/*
 * Reads the element-based index layouts into file records, params and exclusion rules. The root's
 * attributes fill the index record and also form the map that nested elements inherit. Fork
 * elements extend that map, list elements expand each row into an entry, and each entry sees its
 * own attributes over the inherited ones through AttributeOverlay. ClassifyAttribute decides
 * whether a name sets a record field, is offered to the attribute parser as a filter condition, or
 * is kept as a plain parameter. Entries with an identical condition set share one filter. Budgets
 * on nesting depth, entry counts and inherited-map copies bound the work a document can cause.
 */
#include "index_xml_parser.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

#include "varno/base/paths.h"

namespace VARNO {
namespace index_detail {

// Links an index attribute name to the key under which its value is offered to the attribute
// parser, and to the exception text used when the parser rejects it.
struct FilterAttribute {
  std::string_view name;
  const char* key;
  const char* failure;
};

namespace {

// Names that count as root attributes. Those not already given a kind in MakeKnownNames are
// classified with kind `other`.
const std::string_view kRootOnly[] = {
    "Format", "Date", "BlstDate", "BlstSolvePeriod", "MaxConnectionCount", "Nolt", "Nolt2"};

const FilterAttribute kFilterAttributes[] = {
    {"CompID", "componentid", "Can't parse Component filter"},
    {"OS", "os", "Can't parse OS filter"},
    {"App", "app", "Can't parse App filter"},
    {"Lang", "lang", "Can't parse Lang filter"},
    {"Arch", "arch", "Can't parse Arch filter"},
    {"SysArch", "sysarch", "Can't parse SysArch filter"},
    {"Updater", "updater", "Can't parse Updater filter"},
    {"Location", "location", "Can't parse Location filter"},
    {"Wqt", "wqt", "Can't parse Wqt filter"},
    {"PackageID", "packageid", "Can't parse PackageId filter"},
    {"Target", "target", "Can't parse Target filter"},
    {"PzrMode", "pzrmode", "Can't parse PzrMode filter"},
    {"Patch", "patch", "Can't parse Patch filter"},
    {"Platform", "platform", "Can't parse Platform filter"},
    {"QuvAppName", "quvappname", "Can't parse QuvAppName filter"},
};

// Inherited attributes all entries together may receive: one per byte of
// the document (an inherited attribute reaches an entry that is itself
// several bytes long), with room for small documents.
constexpr size_t kInheritedPerByte = 1;
// The budget is measured from the root's name to the document end. A 10,000-byte document gets
// max(65536, 10000) = 65536 copies; a 1 MiB document gets about 1,048,576.
constexpr size_t kMinInheritedBudget = 1u << 16;

// Names are compared against many literals per attribute: lengths first.
bool Is(const NoCaseString& name, std::string_view literal) noexcept {
  // The length test runs before the case-blind equals call, so most literals are rejected without
  // comparing characters.
  return name.size() == literal.size() && name.equals(literal.data(), literal.size());
}

// Lowers ASCII letters only; every other byte is returned unchanged.
char Lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Length and first and last letters, case-blind: one integer compare rules
// out nearly every other known name.
constexpr uint32_t NameKey(size_t size, char first, char last) noexcept {
  // For "Name": (4 << 16) | ('n' << 8) | 'e' = 0x46E65.
  return static_cast<uint32_t>(size) << 16 | static_cast<uint32_t>(static_cast<unsigned char>(first)) << 8 |
         static_cast<unsigned char>(last);
}

struct KnownName {
  std::string_view name;
  AttributeKind kind;
  const FilterAttribute* filter;
  bool rootOnly;
  uint32_t key;
};

KnownName Known(std::string_view name, AttributeKind kind, bool rootOnly = false,
                const FilterAttribute* filter = nullptr) {
  // Reads name[0], so names must be non-empty; every literal passed in is.
  return {name, kind, filter, rootOnly, NameKey(name.size(), Lower(name[0]), Lower(name.back()))};
}

// The list holds the explicit kinds first, then root-only names not yet listed, then the filters.
// Date, Nolt and Nolt2 are already listed, so Format, BlstDate, BlstSolvePeriod and
// MaxConnectionCount are added as `other`. CompID gets the compId kind and every other filter gets
// `filter`. Each filter points into kFilterAttributes, whose static storage keeps the pointer
// valid.
std::vector<KnownName> MakeKnownNames() {
  std::vector<KnownName> out = {
      Known("Name", AttributeKind::name),
      Known("SrvPath", AttributeKind::srvPath),
      Known("LocalPath", AttributeKind::localPath),
      Known("Size", AttributeKind::size),
      Known("Shell", AttributeKind::shell),
      Known("ShellAdd", AttributeKind::shellAdd),
      Known("ApplyAction", AttributeKind::applyAction),
      Known("ApplyPeriod", AttributeKind::applyPeriod),
      Known("FixName", AttributeKind::fixName),
      Known("CustomAction", AttributeKind::customAction),
      Known("DiffsPath", AttributeKind::diffsPath),
      Known("Date", AttributeKind::date, true),
      Known("Nolt", AttributeKind::nolt, true),
      Known("Nolt2", AttributeKind::nolt2, true),
  };
  for (std::string_view n : kRootOnly) {
    if (std::none_of(out.begin(), out.end(), [&](const KnownName& k) { return k.name == n; }))
      out.push_back(Known(n, AttributeKind::other, true));
  }
  for (const auto& f : kFilterAttributes) {
    out.push_back(Known(f.name, f.name == "CompID" ? AttributeKind::compId : AttributeKind::filter,
                        false, &f));
  }
  return out;
}

bool IsGeneric(const NoCaseString& name) { return name.startsWith("Gen"); }

}  // namespace

// The bucket index is the name's length, so an empty name or one longer than every known name goes
// straight to the generic test. For "compid" (length 6), Format's key ('f','t') differs from
// ('c','d'), so only CompID is compared. The memcmp fails, the case-blind equals succeeds, and the
// result is compId. An unknown name not starting with "Gen" gets a default AttributeClass.
AttributeClass ClassifyAttribute(const NoCaseString& name) {
  // Known names by length: a name is compared with the few of its length.
  static const std::vector<std::vector<KnownName>> byLength = [] {
    std::vector<std::vector<KnownName>> out;
    for (KnownName& k : MakeKnownNames()) {
      if (out.size() <= k.name.size()) out.resize(k.name.size() + 1);
      out[k.name.size()].push_back(k);
    }
    return out;
  }();
  if (!name.empty() && name.size() < byLength.size()) {
    const uint32_t key = NameKey(name.size(), Lower(name[0]), Lower(name[name.size() - 1]));
    for (const KnownName& k : byLength[name.size()]) {
      // Mostly spelt as known: the exact bytes first, then without case.
      if (k.key == key && (std::memcmp(name.data(), k.name.data(), k.name.size()) == 0 ||
                           name.equals(k.name.data(), k.name.size())))
        return {k.kind, k.filter, k.rootOnly};
    }
  }
  // An unknown name starting with "Gen" is a generic filter condition, offered under its own name.
  if (IsGeneric(name)) return {AttributeKind::generic, nullptr, false};
  return {};
}

namespace {

bool IsRootOnly(const NoCaseString& name) { return ClassifyAttribute(name).rootOnly; }

// Length-prefixed, so that no two condition lists share a key.
void AppendKeyPart(std::string& key, const NoCaseString& text) {
  // The raw size_t bytes come before the text, so ("ab","c") and ("a","bc") give different keys.
  // The key is only compared within this process.
  const size_t size = text.size();
  key.append(reinterpret_cast<const char*>(&size), sizeof size);
  key.append(text.data(), size);
}

// Pieces at `separator`; "\" makes the next character literal.
std::vector<NoCaseString> SplitEscaped(const NoCaseString& text, char separator, size_t cap) {
  // Empty text yields one empty piece. "a\;b;c" split at ';' gives ["a;b", "c"]. A trailing
  // backslash is dropped. A separator met once `cap` pieces exist throws, so at most `cap` pieces
  // are returned.
  std::vector<NoCaseString> out(1);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (++i < text.size()) out.back() += text[i];
    } else if (c == separator) {
      if (out.size() >= cap) throw std::runtime_error("Too many entries in index");
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

bool ParseUnsigned64(const NoCaseString& text, uint64_t& out) {
  // Accepts decimal digits only, with no sign or spaces. With v = 1844674407370955161: d = 5
  // passes, giving UINT64_MAX; d = 6 fails, because (UINT64_MAX - 6) / 10 = 1844674407370955160 <
  // v.
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// Called for every child, handled or not, so unknown elements and unread content are skipped
// before the element is closed.
void EndChild(LAX::Reader& reader, const LAX::Element& element) {
  reader.skipElement(element, 20);
  if (reader.endElement(element) != 0) throw std::runtime_error("endElement failed");
}

// A null name never matches, so when keyElement_ or registryElement_ is null those elements are
// skipped like unknown ones. The length must be equal, and letter case is ignored.
bool NameIs(const LAX::Element& e, const char* name) {
  return name != nullptr && std::strlen(name) == e.nameLength &&
         strncasecmp(e.name, name, e.nameLength) == 0;
}

}  // namespace

const NoCaseString* AttributeOverlay::find(const NoCaseString& name) const {
  // ownBegin_..ownEnd_ must be sorted and free of duplicates, as SortAttributes leaves them; an
  // own value hides an inherited one.
  const auto* own = std::lower_bound(
      ownBegin_, ownEnd_, name,
      [](const AttributeRef& a, const NoCaseString& n) { return *a.name < n; });
  if (own != ownEnd_ && !(name < *own->name)) return own->value;
  const auto found = inherited_.find(name);
  return found != inherited_.end() ? &found->second : nullptr;
}

// The refs point into `attributes`, which must outlive `sorted`. The stable sort keeps equal names
// in document order, and the merge step keeps the later value: [b=1, a=2, b=3] becomes [a=2, b=3].
void SortAttributes(const LAX::Attributes& attributes, AttributeRefs& sorted) {
  sorted.clear();
  for (const auto& a : attributes) sorted.push_back({&a.first, &a.second});
  const auto less = [](const AttributeRef& a, const AttributeRef& b) { return *a.name < *b.name; };
  // An element has a handful of attributes: sorted by insertion (stable, no
  // buffer); a long list by merging.
  constexpr size_t kInsertionLimit = 16;
  if (sorted.size() <= kInsertionLimit) {
    for (size_t i = 1; i < sorted.size(); ++i) {
      const AttributeRef moving = sorted[i];
      size_t j = i;
      while (j > 0 && less(moving, sorted[j - 1])) {
        sorted[j] = sorted[j - 1];
        --j;
      }
      sorted[j] = moving;
    }
  } else {
    std::stable_sort(sorted.begin(), sorted.end(), less);
  }
  size_t kept = 0;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (kept > 0 && !less(sorted[kept - 1], sorted[i])) {
      sorted[kept - 1].value = sorted[i].value;
    } else {
      sorted[kept++] = sorted[i];
    }
  }
  sorted.resize(kept);
}

void ReadAttributeMap(LAX::Reader& reader, const LAX::Element& element, AttributeMap& map) {
  LAX::Attributes attributes;
  attributes.reserve(8);  // an entry's usual count, without regrowing
  reader.readAttributes(element, attributes);
  // insert_or_assign lets the element's values replace inherited ones already in the map; a name
  // repeated within the element keeps its last value.
  for (auto& a : attributes) map.insert_or_assign(std::move(a.first), std::move(a.second));
}

IndexXmlParser::IndexXmlParser(int version, int signatureMode, ReadContext& ctx)
    : version_(version), ctx_(ctx) {
  // The mode selects which attribute kind holds an entry's signature and which element names carry
  // keys and registries. Mode 2 and unknown modes leave both names null.
  switch (signatureMode) {
    case 0:
      signatureKind_ = AttributeKind::nolt, keyElement_ = "Key", registryElement_ = "Reg";
      break;
    case 1:
      signatureKind_ = AttributeKind::nolt2, keyElement_ = "Key2", registryElement_ = "Reg2";
      break;
    case 2:
      signatureKind_ = AttributeKind::nolt2, keyElement_ = nullptr, registryElement_ = nullptr;
      break;
    default:
      signatureKind_ = AttributeKind::nolt, keyElement_ = nullptr, registryElement_ = nullptr;
      break;
  }
}

void IndexXmlParser::parse(LAX::Reader& reader, const char* documentEnd) {
  documentEnd_ = documentEnd;
  LAX::Element root;
  // documentEnd_ bounds the later scans for inline content. The root map is applied to the index
  // record and is also inherited by every child; root-only names reaching entries are then dropped
  // in applyFileAttribute.
  reader.readElement(root, LAX::kReadRequired);
  if (!NameIs(root, "Update")) throw std::runtime_error("Root tag missing");
  inheritedBudget_ = std::max(kMinInheritedBudget,
                              kInheritedPerByte * static_cast<size_t>(documentEnd - root.name));
  AttributeMap map;
  ReadAttributeMap(reader, root, map);
  applyRootAttributes(map);
  if (reader.hasContent(root)) parseElements(reader, map, 20);
}

// Empty values are skipped. A non-numeric MaxDownloadSizeKB is ignored, while zero throws.
// MaxConnectionCount, Realm and Purpose become record parameters; other names are not used here.
void IndexXmlParser::applyRootAttributes(const AttributeMap& map) {
  FileInfo& record = ctx_.indexRecord;
  for (const auto& a : map) {
    const NoCaseString& name = a.first;
    const NoCaseString& value = a.second;
    if (value.empty()) continue;
    if (Is(name, "Date")) {
      if (!value.isValidDate()) throw std::runtime_error("Wrong Date tag format");
      record.updateDate = value;
    } else if (Is(name, "BlstDate")) {
      if (!value.isValidDate()) throw std::runtime_error("Wrong BlstDate tag format");
      record.blackListDate = value;
    } else if (Is(name, "BlstSolvePeriod")) {
      if (!value.toLong(record.blackListSolvePeriod))
        throw std::runtime_error("Wrong BlstSolvePeriod tag format");
    } else if (Is(name, "MaxDownloadSizeKB")) {
      uint64_t kb = 0;
      if (!ParseUnsigned64(value, kb)) continue;
      if (kb == 0) throw std::runtime_error("Zero MaxDownloadSizeKB meaningless");
      // Saturates rather than wrapping to a small limit (or to 0, no limit).
      downloadLimit_ = kb > UINT64_MAX / 1024 ? UINT64_MAX : kb * 1024;
    } else if (Is(name, "MaxConnectionCount") || Is(name, "Realm") || Is(name, "Purpose")) {
      record.parameters.emplace_back(name, value);
    }
  }
}

void IndexXmlParser::parseElements(LAX::Reader& reader, const AttributeMap& inherited, int budget) {
  // `budget` counts only Fork nesting, starting at 20 from parse(). Each Fork or Param copies the
  // inherited map, and that copy is charged to inheritedBudget_ first. The bare base, index, patch
  // and similar names are FileType values.
  if (budget == 0) throw std::runtime_error("Parse error: too deep index file XML structure");
  for (;;) {
    LAX::Element child;
    if (reader.readElement(child, 0) != 0) return;
    if (NameIs(child, "Fork")) {
      takeInherited(inherited.size());
      AttributeMap map = inherited;
      ReadAttributeMap(reader, child, map);
      if (reader.hasContent(child)) parseElements(reader, map, budget - 1);
    } else if (NameIs(child, "File")) {
      parseEntry(reader, child, base, inherited);
    } else if (NameIs(child, "Files")) {
      parseList(reader, child, base, inherited);
    } else if (NameIs(child, "Index")) {
      parseEntry(reader, child, index, inherited);
    } else if (NameIs(child, "Indexes")) {
      parseList(reader, child, index, inherited);
    } else if (NameIs(child, "Patch")) {
      parseEntry(reader, child, patch, inherited);
    } else if (NameIs(child, "Patches")) {
      parseList(reader, child, patch, inherited);
    } else if (NameIs(child, "Blst")) {
      parseEntry(reader, child, blackList, inherited);
    } else if (NameIs(child, "Blsts")) {
      parseList(reader, child, blackList, inherited);
    } else if (NameIs(child, keyElement_)) {
      parseEntry(reader, child, signature6PublicKey, inherited);
    } else if (NameIs(child, registryElement_)) {
      if (version_ != 1)
        throw std::runtime_error("Hash registries supported only in 2.0 format version");
      parseEntry(reader, child, signature6Registry, inherited);
    } else if (NameIs(child, "Param")) {
      takeInherited(inherited.size());
      AttributeMap map = inherited;
      ReadAttributeMap(reader, child, map);
      parseParam(map);
    } else if (NameIs(child, "Params")) {
      // -1 marks Params rows, which parseList hands to parseParam instead of building records.
      parseList(reader, child, -1, inherited);
    } else if (NameIs(child, "Exclude")) {
      parseExclusion(reader, child, ctx_.out.excludes);
    } else if (NameIs(child, "IncludeOnly")) {
      parseExclusion(reader, child, ctx_.out.includeOnly);
    }
    EndChild(reader, child);
  }
}

void IndexXmlParser::parseEntry(LAX::Reader& reader, const LAX::Element& element, FileType type,
                                const AttributeMap& inherited) {
  // ownAttributes_ and ownSorted_ are members reused across entries, so the overlay is only valid
  // until the next parseEntry. Inline content runs from the element's end to the next '<', or to
  // documentEnd_. Whitespace-only content is ignored, and base64 is the default encoding.
  takeInherited(inherited.size());
  reader.readAttributes(element, ownAttributes_);
  SortAttributes(ownAttributes_, ownSorted_);
  const AttributeOverlay map(ownSorted_, inherited);
  FileInfo& record = AppendRecord(ctx_);
  record.fileType = type;
  if (reader.hasContent(element)) {
    const char* first = element.end;
    const char* last = static_cast<const char*>(
        std::memchr(first, '<', static_cast<size_t>(documentEnd_ - first)));
    if (last == nullptr) last = documentEnd_;
    const bool blank = std::all_of(
        first, last, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
    if (!blank) {
      const NoCaseString* encoding = map.find(NoCaseString("InlineEncoding"));
      if (encoding == nullptr || *encoding == "base64") {
        record.inlineContent = Base64DecodeStd(first, static_cast<size_t>(last - first));
      } else if (*encoding == "text") {
        record.inlineContent.assign(first, last);
      } else {
        throw std::runtime_error("Unexpected InlineEncoding");
      }
    }
  }
  applyEntryAttributes(map, record);
}

// Item names the columns and List holds rows split at ';', with cells split at '|'. Other
// attributes of the list element are added to the inherited map for every row.
void IndexXmlParser::parseList(LAX::Reader& reader, const LAX::Element& element, int type,
                               const AttributeMap& inherited) {
  AttributeMap own;
  ReadAttributeMap(reader, element, own);
  const auto list = own.find(NoCaseString("List"));
  if (list == own.end()) throw std::runtime_error("Mandatory attribute 'List' missed");
  const auto item = own.find(NoCaseString("Item"));
  if (item == own.end()) throw std::runtime_error("Mandatory attribute 'Item' missed");
  const std::vector<NoCaseString> columns = SplitEscaped(item->second, ';', kMaxListRows);
  const std::vector<NoCaseString> rows = SplitEscaped(list->second, ';', kMaxListRows);
  AttributeMap baseMap = inherited;
  for (const auto& a : own) {
    if (!(Is(a.first, "List")) && !(Is(a.first, "Item"))) baseMap[a.first] = a.second;
  }
  size_t appColumns = 0, appPos = 0;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (Is(columns[i], "App")) ++appColumns, appPos = i;
  }
  for (const auto& row : rows) {
    std::vector<NoCaseString> values = SplitEscaped(row, '|', columns.size() + kMaxListRows);
    // The App column may itself contain '|'. When there is exactly one App column, the surplus
    // cells are joined back into it. With Item "Name;App;Size" and row "a|x|y|5", surplus is 1,
    // App becomes "x|y", and the values become [a, x|y, 5].
    if (values.size() < columns.size() || (values.size() > columns.size() && appColumns != 1)) {
      throw std::runtime_error("Values count mistmatch in list node");
    }
    if (values.size() > columns.size()) {
      const size_t surplus = values.size() - columns.size();
      for (size_t k = 1; k <= surplus; ++k) {
        values[appPos] += '|';
        values[appPos] += values[appPos + k];
      }
      values.erase(values.begin() + static_cast<std::ptrdiff_t>(appPos + 1),
                   values.begin() + static_cast<std::ptrdiff_t>(appPos + 1 + surplus));
    }
    takeInherited(baseMap.size());
    AttributeMap map = baseMap;
    for (size_t i = 0; i < columns.size(); ++i) map[columns[i]] = values[i].trim();
    if (type < 0) {
      parseParam(map);
      continue;
    }
    // Rows are built apart from AppendRecord and take the index record's URL path and index id;
    // the limit is checked just before the push.
    FileInfo record(NoCaseString(), NoCaseString("/"), static_cast<FileType>(type), false);
    record.relativeUrlPath = ctx_.indexRecord.relativeUrlPath;
    record.indexId = ctx_.indexRecord.indexId;
    applyEntryAttributes(AttributeOverlay(map), record);
    if (ctx_.out.files.size() >= kMaxIndexEntries)
      throw std::runtime_error("Too many entries in index");
    ctx_.out.files.push_back(std::move(record));
  }
}

bool IndexXmlParser::applyFilterAttribute(const NoCaseString& name, const NoCaseString& value) {
  return applyFilterAttribute(ClassifyAttribute(name), name, value);
}

// Returns true for any filter-condition name, whether or not it was offered. When offerConditions_
// is false, a cached filter will be reused, so the parser is not fed. Known filters are offered
// under their fixed lowercase key, and generic names under their own name.
bool IndexXmlParser::applyFilterAttribute(const AttributeClass& kind, const NoCaseString& name,
                                          const NoCaseString& value) {
  if (kind.filter != nullptr) {
    if (offerConditions_ && oxa::Failed(OfferCondition(ctx_, kind.filter->key, value)))
      throw std::runtime_error(kind.filter->failure);
    return true;
  }
  if (kind.kind == AttributeKind::generic) {
    if (offerConditions_ && oxa::Failed(OfferCondition(ctx_, name.c_str(), value)))
      throw std::runtime_error("Can't parse Generic filter");
    return true;
  }
  return false;
}

// CompID is both split into the param's ids and offered as a normalized condition. Names that are
// neither root-only nor filters are ignored. Every name/value pair is passed before TakeFilter
// builds the param's filter.
void IndexXmlParser::parseParam(const AttributeMap& map) {
  IndexParam param;
  for (const auto& a : map) {
    if (a.second.empty()) continue;
    if (Is(a.first, "Key")) {
      param.key = a.second;
    } else if (Is(a.first, "Data")) {
      param.data = a.second;
    } else if (Is(a.first, "CompID")) {
      const NoCaseString normalized = NormalizeComponentIds(ctx_, a.second, false);
      param.componentIds = SplitComponentIds(normalized);
      applyFilterAttribute(a.first, normalized);
    } else if (!IsRootOnly(a.first)) {
      applyFilterAttribute(a.first, a.second);
    }
  }
  param.filter = TakeFilter(ctx_, "Can't get filter for param");
  if (ctx_.out.params.size() >= kMaxIndexEntries)
    throw std::runtime_error("Too many entries in index");
  ctx_.out.params.push_back(std::move(param));
}

// Only the literal "true" sets endOfLife. The rule's filter is taken before children are read, so
// the conditions of a single Except build a separate filter; a second Except throws.
void IndexXmlParser::parseExclusion(LAX::Reader& reader, const LAX::Element& element,
                                    std::vector<IndexExclusion>& target) {
  AttributeMap map;
  ReadAttributeMap(reader, element, map);
  IndexExclusion rule;
  for (const auto& a : map) {
    if (a.second.empty()) continue;
    if (Is(a.first, "EOL")) {
      rule.endOfLife = a.second == "true";
    } else if (Is(a.first, "CompID")) {
      applyFilterAttribute(a.first, NormalizeComponentIds(ctx_, a.second, false));
    } else if (!IsRootOnly(a.first)) {
      applyFilterAttribute(a.first, a.second);
    }
  }
  rule.filter = TakeFilter(ctx_, "Can't get filter for exclusion");
  if (reader.hasContent(element)) {
    for (;;) {
      LAX::Element child;
      if (reader.readElement(child, 0) != 0) break;
      if (NameIs(child, "Except")) {
        if (rule.exceptFilter) throw std::runtime_error("Duplicated except tag");
        AttributeMap exceptMap;
        ReadAttributeMap(reader, child, exceptMap);
        for (const auto& a : exceptMap) {
          if (a.second.empty() || IsRootOnly(a.first)) continue;
          applyFilterAttribute(a.first, Is(a.first, "CompID")
                                            ? NormalizeComponentIds(ctx_, a.second, false)
                                            : a.second);
        }
        rule.exceptFilter = TakeFilter(ctx_, "Can't get filter for except");
      }
      EndChild(reader, child);
    }
  }
  if (target.size() >= kMaxIndexEntries) throw std::runtime_error("Too many entries in index");
  target.push_back(std::move(rule));
}

// The first pass classifies every attribute and builds filterKey_ from the filter-relevant
// non-empty name/value pairs. The second pass applies the attributes. Offering sets
// offerConditions_ back to true on every exit, a throw included, so params and exclusions read
// later always offer their conditions.
void IndexXmlParser::applyEntryAttributes(const AttributeOverlay& map, FileInfo& record) {
  if (record.fileType > signature6PublicKey) throw std::runtime_error("Unexpected file type");
  filterKey_.clear();
  attributes_.clear();
  map.forEach([&](const NoCaseString& name, const NoCaseString& value) {
    attributes_.push_back({&name, &value, ClassifyAttribute(name)});
    const AttributeClass& kind = attributes_.back().kind;
    if (value.empty() || (kind.filter == nullptr && kind.kind != AttributeKind::generic)) return;
    AppendKeyPart(filterKey_, name);
    AppendKeyPart(filterKey_, value);
  });
  // A condition set seen before was accepted then: its filter is reused and
  // its conditions are not offered again.
  const auto known = filters_.find(filterKey_);
  struct Offering {
    bool& flag;
    ~Offering() { flag = true; }
  } offering{offerConditions_};
  offerConditions_ = known == filters_.end();
  for (const EntryAttribute& a : attributes_) {
    const NoCaseString& value = *a.value;
    if (value.empty()) continue;
    // For index entries, Date is validated once per distinct value and stored as the entry's date.
    // For other types it is root-only and is dropped in applyFileAttribute.
    if (record.fileType == index && a.kind.kind == AttributeKind::date) {
      if (validDates_.count(value.str()) == 0) {
        if (!value.isValidDate()) throw std::runtime_error("Wrong Date tag format");
        validDates_.insert(value.str());
      }
      record.date = value;
      continue;
    }
    applyFileAttribute(a.kind, *a.name, value, record);
  }
  // Registry inline content is registered under the index's id; public-key content is registered
  // with id 0.
  if (record.fileType == signature6Registry) {
    const NoCaseString* sorted = map.find(NoCaseString("Sorted"));
    record.sorted = sorted != nullptr && *sorted == "true";
    if (!record.inlineContent.empty() && ctx_.checker != nullptr) {
      ctx_.checker->addRegistry(record.inlineContent.data(), record.inlineContent.size(),
                                ctx_.indexRecord.indexId);
    }
  }
  if (record.fileType == signature6PublicKey && !record.inlineContent.empty() &&
      ctx_.checker != nullptr) {
    ctx_.checker->addRegistry(record.inlineContent.data(), record.inlineContent.size(), 0);
  }
  if (record.fileName.empty())
    throw std::runtime_error("File name is not specified while parsing XML");
  if ((record.fileType == base || record.fileType == patch || record.fileType == blackList) &&
      record.componentIds.empty()) {
    throw std::runtime_error("CompID is not specified while parsing XML");
  }
  // The default folder is expanded once per parser and cached. originalLocalPath keeps the
  // unexpanded text, and a failed expansion is not treated as an error here.
  if (record.originalLocalPath.empty()) {
    if (!baseFolderExpanded_) {
      baseFolder_ = BaseFolderText();
      static_cast<void>(ExpandFolderPath(baseFolder_, &ctx_.callbacks));
      baseFolderExpanded_ = true;
    }
    record.localPath = baseFolder_;
    record.originalLocalPath = BaseFolderText();
  }
  // An entry without conditions has an empty key, so all such entries share one filter.
  if (offerConditions_) {
    record.filter = TakeFilter(ctx_, "Can't get filter for file");
    filters_.emplace(filterKey_, record.filter);
  } else {
    record.filter = known->second;
  }
  record.maxDownloadSize = downloadLimit_;
}

void IndexXmlParser::applyFileAttribute(const AttributeClass& kind, const NoCaseString& name,
                                        const NoCaseString& value, FileInfo& record) {
  switch (kind.kind) {
    // Record fields are handled in the switch. Signature kinds are decoded; filters and root-only
    // names are dropped. Everything else becomes a parameter, and DiffsPath is checked after its
    // first "@ServerPath@" is removed.
    case AttributeKind::name:
      CheckName(value, "Invalid parameter 'Name'");
      record.fileName = value;
      return;
    case AttributeKind::srvPath: {
      NoCaseString path;
      // Callers skip empty values, so value[0] exists. A leading separator makes the path start at
      // the server root; otherwise the value is appended to the index's URL path, so "a/" + "b"
      // gives "a/b".
      if (value[0] == '/' || value[0] == '\\') {
        path = value.substr(1);
      } else {
        path = ctx_.indexRecord.relativeUrlPath + value;
      }
      CheckRelativePath(path, "Invalid parameter 'SrvPath'");
      if (!CanonizeFolderPath(path)) throw std::runtime_error("Invalid parameter 'SrvPath'");
      record.relativeUrlPath = path;
      return;
    }
    case AttributeKind::localPath:
      // The path is checked before expansion, so only a leading %Name% that `variables` knows may
      // make it absolute.
      CheckLocalPath(value, ctx_.callbacks, "Invalid parameter 'LocalPath'");
      record.localPath = value;
      record.originalLocalPath = value;
      if (!ExpandFolderPath(record.localPath, &ctx_.callbacks))
        throw std::runtime_error("Invalid parameter 'LocalPath'");
      return;
    case AttributeKind::size:
      if (!value.toLong(record.size)) throw std::runtime_error("Invalid parameter 'Size'");
      return;
    case AttributeKind::shell:
      ShellListParser<std::vector<ShellType::Enum>>().parse(value, record.shells);
      return;
    case AttributeKind::shellAdd:
      mergeShells(value, record);
      return;
    case AttributeKind::applyAction:
      record.applyAction = value;
      return;
    case AttributeKind::applyPeriod:
      record.applyPeriod = value;
      return;
    case AttributeKind::fixName:
      record.fixName = value;
      return;
    case AttributeKind::customAction:
      record.customActionText = value;
      CustomActionListParser<std::vector<CustomAction>>().parse(value, record.customActions);
      return;
    case AttributeKind::compId: {
      // Normalization is cached per raw value text, so repeated CompID strings are resolved once;
      // each record gets its own copy of the ids.
      auto known = componentIds_.find(value.str());
      if (known == componentIds_.end()) {
        NoCaseString normalized = NormalizeComponentIds(ctx_, value, false);
        std::vector<NoCaseString> ids = SplitComponentIds(normalized);
        known =
            componentIds_.emplace(value.str(), ComponentIds{std::move(normalized), std::move(ids)})
                .first;
      }
      record.componentIds = known->second.ids;
      applyFilterAttribute(kind, name, known->second.normalized);
      return;
    }
    default:
      break;
  }
  if (kind.kind == signatureKind_) {
    record.signature = Base64DecodeStd(value.data(), value.size());
  } else if (applyFilterAttribute(kind, name, value) || kind.rootOnly) {
    // a filter condition, or a root attribute reaching the entry by inheritance
  } else {
    if (kind.kind == AttributeKind::diffsPath) {
      NoCaseString path = value;
      static_cast<void>(path.replaceFirst("@ServerPath@", ""));
      CheckRelativePath(path, "Invalid parameter 'DiffsPath'");
    }
    if (record.parameters.size() >= kMaxIndexEntries)
      throw std::runtime_error("Too many entries in index");
    record.parameters.emplace_back(name, value);
  }
}

void IndexXmlParser::takeInherited(size_t count) {
  // Throws once the inherited-map copies charged so far would exceed the budget set in parse().
  if (count > inheritedBudget_) throw std::runtime_error("Too many entries in index");
  inheritedBudget_ -= count;
}

void IndexXmlParser::mergeShells(const NoCaseString& value, FileInfo& record) {
  std::vector<ShellType::Enum> added;
  ShellListParser<std::vector<ShellType::Enum>>().parse(value, added);
  // Without an earlier Shell, the type's default list is used. Both lists are sorted by
  // CompareShells and merged, and std::unique then drops adjacent repeats.
  if (record.shells.empty()) {
    switch (record.fileType) {
      case index:
        record.shells = {ShellType::Xdif, ShellType::Xjz, ShellType::None};
        break;
      case signature6Registry:
      case signature6PublicKey:
        record.shells = {ShellType::None};
        break;
      default:
        record.shells = {ShellType::Bdif, ShellType::None};
        break;
    }
  }
  std::stable_sort(record.shells.begin(), record.shells.end(), CompareShells);
  std::stable_sort(added.begin(), added.end(), CompareShells);
  std::vector<ShellType::Enum> merged;
  std::merge(record.shells.begin(), record.shells.end(), added.begin(), added.end(),
             std::back_inserter(merged), CompareShells);
  merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
  record.shells = std::move(merged);
}

// Reads only key elements directly under the root. Root attributes are not applied, the inherited
// map is empty, and Fork is not entered. With a null keyElement_, nothing is read.
void IndexXmlParser::readPublicKeys(LAX::Reader& reader, const char* documentEnd) {
  documentEnd_ = documentEnd;
  LAX::Element root;
  reader.readElement(root, LAX::kReadRequired);
  if (!NameIs(root, "Update")) throw std::runtime_error("Root tag missing");
  if (!reader.hasContent(root)) return;
  const AttributeMap empty;
  for (;;) {
    LAX::Element child;
    if (reader.readElement(child, 0) != 0) return;
    if (NameIs(child, keyElement_)) parseEntry(reader, child, signature6PublicKey, empty);
    EndChild(reader, child);
  }
}

}  // namespace index_detail
}  // namespace VARNO
