/*
 * Collects filter values passed to the builder interfaces and turns them into a filter tree, a
 * ProductSet or a text form. Trees are memoised by an MD5 digest of a byte serialization of the
 * stored values. Each Add* call appends one value to a per-kind storage, and each GetResult
 * variant consumes the storages and empties them. For a tree, GetFromCache serializes the storages
 * with KeyWriter (WriteFilter handles generic filters), digests the bytes and compares them with
 * the bytes kept for that digest. On a miss, Replay feeds the same values in the same order to the
 * inner builder, and the result is cached.
 */
#include <array>
#include <cstring>
#include <algorithm>
#include <unordered_map>

#include "filtering_internal.h"
#include "varno/base/md5.h"

namespace updater {
namespace filtering {
namespace {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 16>;  // MD5 of the serialized values
using Generic = std::pair<uint32_t, oxa::intrusive_ptr<IFilter>>;

// The key serialization: every value behind its kind's tag; strings and
// lists carry their length so that no two contents share a byte string.
// Lengths take one byte below 255 (most keys then fit one MD5 block fewer).
// Bytes go straight into a buffer whose room outlives one key.
class KeyWriter {
 public:
  // Writes into `bytes` from its start; `bytes` keeps its size as room and
  // `used()` tells how much of it this key took.
  explicit KeyWriter(Bytes& bytes) : bytes_(bytes) {}
  size_t used() const { return used_; }
  template <size_t N>
  void Tag(const char (&tag)[N]) { Put(tag, N - 1); }
  void Int(uint32_t v) {
    // Always little-endian whatever the host order: 0x01020304 is written as 04 03 02 01.
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 24)};
    Put(b, 4);
  }
  void Len(size_t n) {
    // A length of 254 takes one byte, FE; a length of 300 takes five, FF 2C 01 00 00. The FF
    // marker is therefore never a short length.
    if (n < 0xFF) {
      const uint8_t b = static_cast<uint8_t>(n);
      Put(&b, 1);
    } else {
      const uint8_t b = 0xFF;
      Put(&b, 1);
      Int(static_cast<uint32_t>(n));
    }
  }
  void Flag(bool negated) {
    // Negation costs two bytes, and the tag differs from every other tag that can stand at the
    // same spot.
    if (negated) Tag("BT"); else Tag("BF");
  }
  void Str(const u16string_t& s) {
    Tag("S");
    // The length counts UTF-16 units, not bytes: u"ab" writes S 02 then 4 bytes.
    Len(s.size());
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Both branches give identical bytes, so keys match across hosts of either byte order.
    Put(s.data(), s.size() * sizeof(char16_t));  // units are already little-endian
#else
    for (char16_t c : s) {
      const uint8_t b[2] = {static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>(c >> 8)};
      Put(b, 2);
    }
#endif
  }
  void Set(const NumberSet& set) {
    // Layout: V, the range count and 10 bytes per range, then V, the number count and 4 bytes per
    // number. An empty set is "V" 00 "V" 00.
    Tag("V");
    Len(set.ranges.size());
    for (const Range& r : set.ranges) Ends(r);
    Tag("V");
    Len(set.numbers.size());
    for (int32_t n : set.numbers) Int(static_cast<uint32_t>(n));
  }
  void Ends(const Range& r) {
    // Each range takes 10 bytes: a low flag byte, the low int, a high flag byte and the high int.
    // The bound values are written even when unbounded.
    const uint8_t low = r.lowUnbounded, high = r.highUnbounded;
    Put(&low, 1);
    Int(static_cast<uint32_t>(r.low));
    Put(&high, 1);
    Int(static_cast<uint32_t>(r.high));
  }
  void Version(const updater::filtering::Version& v) {
    Tag("V");
    Len(v.size());
    for (const auto& set : v) Set(set);
  }
  void Strings(const std::vector<u16string_t>& list) {
    Tag("V");
    Len(list.size());
    for (const auto& s : list) Str(s);
  }
  void Alternatives(const NegatableAlternatives& a) {
    // The flag comes first, then one string list per position, each list carrying its own count.
    Flag(a.negated);
    Tag("V");
    Len(a.positions.size());
    for (const auto& p : a.positions) Strings(p);
  }

 private:
  // Inlined, so that the short constant-size writes need no call.
  [[gnu::always_inline]] void Put(const void* data, size_t n) {
    // Only growth takes the out-of-line path; once the buffer has grown, later keys of similar
    // size copy without reallocating.
    if (bytes_.size() - used_ < n) Grow(n);
    std::memcpy(bytes_.data() + used_, data, n);
    used_ += n;
  }
  // Starting from an empty buffer, a 3-byte write resizes it to max(0, 0+3+256) = 259. Later, with
  // 258 used and 4 more needed, it resizes to max(518, 518) = 518.
  [[gnu::noinline]] void Grow(size_t n) { bytes_.resize(std::max(bytes_.size() * 2, used_ + n + 256)); }

  // A reference to the caller's buffer, which must outlive this writer; used_ starts at 0, so each
  // key overwrites the previous one.
  Bytes& bytes_;
  size_t used_ = 0;
};

// The value of a leaf filter, read through its own face.
template <class Face, class Value>
Value LeafValue(IFilter* filter) {
  auto leaf = oxa::QueryInterfaceT<Face>(filter);
  // A filter whose type code names a face it does not support is reported by throwing, which ends
  // the whole serialization.
  if (!leaf) OXA_THROW_RESULT(oxa::kErrInterfaceNotSupported);
  Value value{};
  Check(leaf->GetValue(value));
  return value;
}

// A filter written whole into a key: its type code, then its value (texts
// with their length) or its children (with their count), so that no two
// different trees write the same bytes. The filters' own digests cannot
// serve here: they share tags between types.
void WriteFilter(KeyWriter& w, IFilter* filter) {
  const WalkLevel level;
  uint32_t type = 0;
  filter->GetType(type);
  w.Int(type);
  switch (type) {
    case kFilterString:
      // Strings and regexps write the same value shape, but the type code written just before
      // keeps them apart.
      w.Str(LeafValue<IFilterString, u16string_t>(filter));
      return;
    case kFilterRegexp:
      w.Str(LeafValue<IFilterRegexp, u16string_t>(filter));
      return;
    case kFilterNumber:
      w.Int(static_cast<uint32_t>(LeafValue<IFilterNumber, int32_t>(filter)));
      return;
    case kFilterRange:
      w.Ends(LeafValue<IFilterRange, Range>(filter));
      return;
    case kFilterNegate: {
      // A negation adds no bytes of its own beyond its type code; the inner tree follows directly.
      auto negation = oxa::QueryInterfaceT<IFilterNegate>(filter);
      if (!negation) OXA_THROW_RESULT(oxa::kErrInterfaceNotSupported);
      oxa::intrusive_ptr<IFilter> inner;
      Check(negation->GetValue(inner.Ref()));
      WriteFilter(w, inner.get());
      return;
    }
    case kFilterOr:
    case kFilterAnd:
    case kFilterHr: {
      auto sequence = oxa::QueryInterfaceT<ISequence>(filter);
      if (!sequence) OXA_THROW_RESULT(oxa::kErrInterfaceNotSupported);
      IFilter* const* children = nullptr;
      uint32_t count = 0;
      // The children are borrowed from the sequence's view; count is written before them so that a
      // shorter tree cannot prefix a longer one.
      sequence->GetView(children, count);
      w.Tag("V");
      w.Len(count);
      // The recursion is as deep as the tree.
      for (uint32_t i = 0; i < count; ++i) WriteFilter(w, children[i]);
      return;
    }
    default:
      // Any unknown type throws; GetFromCache catches the exception and the tree is then built
      // without being cached.
      OXA_THROW_RESULT(oxa::kErrInvalidType);
  }
}

// Keys are MD5 digests: any eight of their bytes are an even hash.
struct KeyHash {
  size_t operator()(const Key& key) const noexcept {
    uint64_t h;
    // Takes the first eight digest bytes in host order; where size_t is 32 bits, the cast keeps
    // only part of them.
    std::memcpy(&h, key.data(), sizeof h);
    return static_cast<size_t>(h);
  }
};

// The text form of the string builder.
class TextWriter {
 public:
  void Str(const u16string_t& s) { text_ += s; }
  void Lit(const char16_t* s) { text_ += s; }
  void Num(int32_t n) { AppendDecimal(text_, n); }
  void Bound(bool unbounded, int32_t v) {
    if (unbounded) Lit(u"*"); else Num(v);
  }
  void Set(const NumberSet& set) {
    // A lone number prints bare, e.g. 7, with no brackets.
    if (set.numbers.size() == 1 && set.ranges.empty()) return Num(set.numbers[0]);
    for (const Range& r : set.ranges) {
      // Any range unbounded at both ends makes the whole set print as "*", dropping its other
      // members.
      if (r.lowUnbounded && r.highUnbounded) return Lit(u"*");
    }
    Lit(u"[");
    for (size_t i = 0; i < set.ranges.size(); ++i) {
      if (i) Lit(u",");
      Bound(set.ranges[i].lowUnbounded, set.ranges[i].low);
      Lit(u"-");
      Bound(set.ranges[i].highUnbounded, set.ranges[i].high);
    }
    // Ranges first, then numbers: ranges {1-5, *-9} and numbers {7, 8} give "[1-5,*-9,7,8]". An
    // empty set gives "[]".
    if (!set.ranges.empty() && !set.numbers.empty()) Lit(u",");
    for (size_t i = 0; i < set.numbers.size(); ++i) {
      if (i) Lit(u",");
      Num(set.numbers[i]);
    }
    Lit(u"]");
  }
  void Version(const updater::filtering::Version& v) {
    for (size_t i = 0; i < v.size(); ++i) {
      // Version components join with dots, e.g. "1.[2-4].*".
      if (i) Lit(u".");
      Set(v[i]);
    }
  }
  void Joined(const std::vector<u16string_t>& list, const char16_t* sep) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) Lit(sep);
      Str(list[i]);
    }
  }
  // A negated entry keeps its "!" so that the text reads back the same.
  void Alternatives(const NegatableAlternatives& a) {
    if (a.negated) Lit(u"!");
    for (size_t i = 0; i < a.positions.size(); ++i) {
      // Positions {{"a","b"},{"c"}} give "a,b-c", or "!a,b-c" when negated.
      if (i) Lit(u"-");
      Joined(a.positions[i], u",");
    }
  }
  void Application(const ApplicationValue& a) {
    if (a.negated) Lit(u"!");
    // Names {"x","y"} with version 1.2 give "x|y 1.2".
    Joined(a.names, u"|");
    Lit(u" ");
    Version(a.version);
  }
  void PzrMode(const NegatableStrings& s) {
    if (s.negated) Lit(u"!");
    Joined(s.values, u",");
  }
  template <class T, class F>
  void Section(const char16_t* key, const std::vector<T>& values, F write) {
    // Empty lists leave no section at all. Key "wqt" with values {"x","y"} gives "wqt=x;y:", and
    // the trailing colon of the last section is trimmed by GetResult.
    if (values.empty()) return;
    Lit(key);
    Lit(u"=");
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) Lit(u";");
      write(values[i]);
    }
    Lit(u":");
  }
  u16string_t& text() { return text_; }

 private:
  u16string_t text_;
};

// Indexed by attribute kind, and used only to name the generic sections in Text.
const char16_t* const kKeyNames[kAttributeKindCount] = {
    u"app",     u"target",   u"applicationid", u"build", u"componentid", u"os",      u"osold",
    u"lang",    u"arch",     u"sysarch",       u"",      u"updater",     u"location", u"wqt",
    u"packageid", u"pzrmode", u"patch",        u"platform", u"quvappname"};

class FilterBuilderCacheImpl : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                               public IStringBuilder,
                               public IMatcherBuilder,
                               public ITreeBuilder,
                               public ICombinedBuilder {
 public:
  using interfaces =
      oxa::InterfaceList<IStringBuilder, IFilterBuilder, IMatcherBuilder, ITreeBuilder, ICombinedBuilder>;

  // inner may be null for the string and combined factories; the tree GetResult then returns
  // kErrNotInitialized.
  FilterBuilderCacheImpl(oxa::IServiceLocator* locator, ITreeBuilder* inner)
      : locator_(locator), inner_(inner) {}

  template <class T>
  oxa::result_t Store(std::vector<T>& storage, const T& value) noexcept {
    // Allocation failures are caught here and turned into a traced result code, keeping the
    // noexcept contract.
    try {
      storage.push_back(value);
      return oxa::kOk;
    } catch (...) {
      return TraceFilteringException(locator_.get(), "FilterBuilderCacheImpl::StoreValue");
    }
  }
  oxa::result_t AddFilter(uint32_t kind, IFilter* f) noexcept override {
    return Store(s_.generic, Generic(kind, f));
  }
  oxa::result_t AddApplicationFilter(const ApplicationValue& v) noexcept override {
    const oxa::result_t r = Store(s_.record.applications, v);
    // The stored copy loses its pattern, which Serialize never writes, so a replayed value carries
    // nothing the key leaves out.
    if (oxa::Succeeded(r)) s_.record.applications.back().pattern.clear();
    return r;
  }
  oxa::result_t AddTargetFilter(const NumberSet& v) noexcept override { return Store(s_.record.targets, v); }
  oxa::result_t AddApplicationIdFilter(const NumberSet& v) noexcept override {
    return Store(s_.record.applicationIds, v);
  }
  oxa::result_t AddBuildFilter(const NumberSet& v) noexcept override { return Store(s_.record.builds, v); }
  oxa::result_t AddComponentFilter(const u16string_t& v) noexcept override {
    return Store(s_.record.componentIds, v);
  }
  oxa::result_t AddOsFilter(const NegatableAlternatives& v) noexcept override { return Store(s_.record.os, v); }
  oxa::result_t AddOsOldFilter(const NegatableAlternatives& v) noexcept override {
    return Store(s_.record.osOld, v);
  }
  oxa::result_t AddLanguageFilter(const NegatableAlternatives& v) noexcept override {
    return Store(s_.record.languages, v);
  }
  oxa::result_t AddPlatformFilter(const NegatableAlternatives& v) noexcept override {
    return Store(s_.record.platforms, v);
  }
  oxa::result_t AddArchFilter(const u16string_t& v) noexcept override { return Store(s_.record.archs, v); }
  oxa::result_t AddSysArchFilter(const u16string_t& v) noexcept override { return Store(s_.record.sysArchs, v); }
  oxa::result_t AddUpdaterFilter(const Version& v) noexcept override { return Store(s_.record.updaters, v); }
  oxa::result_t AddLocationFilter(const NegatableAlternatives& v) noexcept override {
    return Store(s_.record.locations, v);
  }
  oxa::result_t AddWqtFilter(const u16string_t& v) noexcept override { return Store(s_.record.wqts, v); }
  oxa::result_t AddPackageIdFilter(const u16string_t& v) noexcept override {
    return Store(s_.record.packageIds, v);
  }
  oxa::result_t AddPzrModeFilter(const NegatableStrings& v) noexcept override {
    return Store(s_.record.pzrModes, v);
  }
  oxa::result_t AddPatchFilter(const u16string_t& v) noexcept override { return Store(s_.record.patches, v); }
  oxa::result_t AddQuvAppNameFilter(const u16string_t& v) noexcept override {
    return Store(s_.record.quvAppNames, v);
  }

  // Tree result, memoised by the key of the stored values.
  oxa::result_t GetResult(IFilter** out) noexcept override {
    if (out == nullptr) return oxa::kErrInvalidArgument;
    // Checked before any work, so a builder without an inner tree builder keeps its storages.
    if (!inner_) return oxa::kErrNotInitialized;
    try {
      Key key;
      oxa::intrusive_ptr<IFilter> filter;
      // A failed key computation leaves keyed false, and the tree built below is then not
      // memoised.
      const bool keyed = oxa::Succeeded(GetFromCache(key, filter));
      if (!filter) {
        // Replay feeds the inner builder every stored value, so the inner builder must start empty
        // for each build.
        Replay(inner_.get());
        Check(inner_->GetResult(filter.Ref()));
        // A digest already taken by other values keeps them: this tree is
        // built again next time.
        if (keyed)
          cache_.try_emplace(key,
                             Memo{Bytes(keyBytes_.data(), keyBytes_.data() + keyUsed_), filter});
      }
      // The reference handed out through QueryInterface belongs to the caller; the cache keeps its
      // own.
      Check(filter->QueryInterface(IFilter::kIid, reinterpret_cast<void**>(out)));
      // Clearing keeps the vectors' capacity for the next record. On an exception it is skipped,
      // and the stored values remain.
      ClearStorages();
      return oxa::kOk;
    } catch (...) {
      return TraceFilteringException(locator_.get(), "FilterBuilderCacheImpl::GetResult");
    }
  }

  oxa::result_t GetResult(IMatcher** out) noexcept override {
    // The matcher is built over the same memoised tree, so it shares the cache.
    return MatcherOverTree(locator_.get(), out, [this](IFilter** tree) { return GetResult(tree); });
  }

  oxa::result_t GetResult(ProductSet& record) noexcept override {
    // Generic filters are not part of a ProductSet and are discarded here.
    record = std::move(s_.record);
    const bool hadGeneric = !s_.generic.empty();
    s_ = Storages();
    // The return value 1 tells the caller that generic filters were given and dropped.
    return hadGeneric ? 1 : 0;
  }

  oxa::result_t GetResult(u16string_t& out) noexcept override {
    try {
      u16string_t text = Text();
      // Only the last section's terminating colon is removed; a text of a single ":" is kept as it
      // is.
      if (text.size() >= 2 && text.back() == u':') text.pop_back();
      out.swap(text);
      // Resetting to a fresh Storages releases the vectors' memory, unlike ClearStorages.
      s_ = Storages();
      return oxa::kOk;
    } catch (...) {
      return TraceFilteringException(locator_.get(), "IStringBuilder::GetResult");
    }
  }

  // 0 with the cached filter, 1 when absent; `key` receives the 16 bytes.
  // A hit needs the very same serialization, not only its digest.
  oxa::result_t GetFromCache(Key& key, oxa::intrusive_ptr<IFilter>& filter) noexcept {
    try {
      // Reuses keyBytes_, so only the first keyUsed_ bytes belong to this key.
      keyUsed_ = Serialize(keyBytes_);
      uint8_t d[16];
      VARNO::CalculateMd5(keyBytes_.data(), keyUsed_, d);
      std::memcpy(key.data(), d, sizeof d);
      auto it = cache_.find(key);
      if (it == cache_.end()) return 1;
      const Bytes& stored = it->second.bytes;
      // A matching digest with different bytes is treated as a miss, so a digest collision can
      // never return a wrong tree.
      if (stored.size() != keyUsed_ || !std::equal(stored.begin(), stored.end(), keyBytes_.begin()))
        return 1;
      filter = it->second.filter;
      return oxa::kOk;
    } catch (...) {
      return TraceFilteringException(locator_.get(), "FilterBuilderCacheImpl::GetFromCache");
    }
  }

 private:
  struct Storages {
    ProductSet record;
    std::vector<Generic> generic;
  };
  // A cached tree and the serialization it was built for.
  struct Memo {
    Bytes bytes;
    oxa::intrusive_ptr<IFilter> filter;
  };

  // Empties every storage.
  void ClearStorages() noexcept {
    // ProductSet must be exactly 18 vector-sized members; adding a field breaks the build until it
    // is cleared here.
    static_assert(sizeof(ProductSet) == 18 * sizeof(std::vector<int>), "a new storage needs clearing here");
    ProductSet& r = s_.record;
    r.targets.clear();
    r.applications.clear();
    r.componentIds.clear();
    r.os.clear();
    r.languages.clear();
    r.platforms.clear();
    r.archs.clear();
    r.sysArchs.clear();
    r.updaters.clear();
    r.locations.clear();
    r.wqts.clear();
    r.packageIds.clear();
    r.pzrModes.clear();
    r.patches.clear();
    r.quvAppNames.clear();
    r.builds.clear();
    r.applicationIds.clear();
    r.osOld.clear();
    s_.generic.clear();
  }

  // Storage by storage in key order.
  void Replay(IFilterBuilder* b) const {
    const ProductSet& r = s_.record;
    // Follows Serialize's order, generic filters included between sysArchs and updaters, so a key
    // always stands for one call sequence.
    for (const auto& v : r.applications) Check(b->AddApplicationFilter(v));
    for (const auto& v : r.targets) Check(b->AddTargetFilter(v));
    for (const auto& v : r.applicationIds) Check(b->AddApplicationIdFilter(v));
    for (const auto& v : r.builds) Check(b->AddBuildFilter(v));
    for (const auto& v : r.componentIds) Check(b->AddComponentFilter(v));
    for (const auto& v : r.os) Check(b->AddOsFilter(v));
    for (const auto& v : r.osOld) Check(b->AddOsOldFilter(v));
    for (const auto& v : r.languages) Check(b->AddLanguageFilter(v));
    for (const auto& v : r.platforms) Check(b->AddPlatformFilter(v));
    for (const auto& v : r.archs) Check(b->AddArchFilter(v));
    for (const auto& v : r.sysArchs) Check(b->AddSysArchFilter(v));
    for (const auto& g : s_.generic) Check(b->AddFilter(g.first, g.second.get()));
    for (const auto& v : r.updaters) Check(b->AddUpdaterFilter(v));
    for (const auto& v : r.locations) Check(b->AddLocationFilter(v));
    for (const auto& v : r.wqts) Check(b->AddWqtFilter(v));
    for (const auto& v : r.packageIds) Check(b->AddPackageIdFilter(v));
    for (const auto& v : r.pzrModes) Check(b->AddPzrModeFilter(v));
    for (const auto& v : r.patches) Check(b->AddPatchFilter(v));
    for (const auto& v : r.quvAppNames) Check(b->AddQuvAppNameFilter(v));
  }

  template <size_t N, class T, class F>
  static void Each(KeyWriter& w, const char (&tag)[N], const std::vector<T>& list, F write) {
    for (const auto& v : list) {
      w.Tag(tag);
      write(v);
    }
  }

  // The key's bytes into `out` (its room reused); answers their count.
  size_t Serialize(Bytes& out) const {
    const ProductSet& r = s_.record;
    // One target set holding only the number 5 serializes to "TGT" "V" 00 "V" 01 05 00 00 00, 11
    // bytes in all.
    KeyWriter w(out);
    Each(w, "A", r.applications, [&](const ApplicationValue& a) {
      w.Flag(a.negated);
      w.Strings(a.names);
      w.Version(a.version);
    });
    Each(w, "TGT", r.targets, [&](const NumberSet& s) { w.Set(s); });
    Each(w, "APPID", r.applicationIds, [&](const NumberSet& s) { w.Set(s); });
    Each(w, "BLD", r.builds, [&](const NumberSet& s) { w.Set(s); });
    Each(w, "C", r.componentIds, [&](const u16string_t& s) { w.Str(s); });
    Each(w, "O", r.os, [&](const NegatableAlternatives& a) { w.Alternatives(a); });
    Each(w, "OSOLD", r.osOld, [&](const NegatableAlternatives& a) { w.Alternatives(a); });
    Each(w, "L", r.languages, [&](const NegatableAlternatives& a) { w.Alternatives(a); });
    Each(w, "PLATFORM", r.platforms, [&](const NegatableAlternatives& a) { w.Alternatives(a); });
    Each(w, "U", r.archs, [&](const u16string_t& s) { w.Str(s); });
    Each(w, "K", r.sysArchs, [&](const u16string_t& s) { w.Str(s); });
    Each(w, "G", s_.generic, [&](const Generic& g) {
      // The kind is written before the tree, so the same filter under two kinds gives different
      // keys.
      w.Int(g.first);
      WriteFilter(w, g.second.get());
    });
    Each(w, "SU", r.updaters, [&](const updater::filtering::Version& v) { w.Version(v); });
    Each(w, "L2", r.locations, [&](const NegatableAlternatives& a) { w.Alternatives(a); });
    Each(w, "WQT", r.wqts, [&](const u16string_t& s) { w.Str(s); });
    Each(w, "PKGID", r.packageIds, [&](const u16string_t& s) { w.Str(s); });
    Each(w, "PZRMODE", r.pzrModes, [&](const NegatableStrings& s) {
      w.Flag(s.negated);
      w.Strings(s.values);
    });
    Each(w, "PATCH", r.patches, [&](const u16string_t& s) { w.Str(s); });
    Each(w, "QUVAPP", r.quvAppNames, [&](const u16string_t& s) { w.Str(s); });
    return w.used();
  }

  u16string_t Text() const {
    const ProductSet& r = s_.record;
    TextWriter w;
    // The section order matches Serialize and Replay, with the generic sections after sysarch.
    auto str = [&](const u16string_t& s) { w.Str(s); };
    auto set = [&](const NumberSet& s) { w.Set(s); };
    auto alt = [&](const NegatableAlternatives& a) { w.Alternatives(a); };
    w.Section(u"app", r.applications, [&](const ApplicationValue& a) { w.Application(a); });
    w.Section(u"target", r.targets, set);
    w.Section(u"applicationid", r.applicationIds, set);
    w.Section(u"build", r.builds, set);
    w.Section(u"componentid", r.componentIds, str);
    w.Section(u"os", r.os, alt);
    w.Section(u"osold", r.osOld, alt);
    w.Section(u"lang", r.languages, alt);
    w.Section(u"platform", r.platforms, alt);
    w.Section(u"arch", r.archs, str);
    w.Section(u"sysarch", r.sysArchs, str);
    // Generic filters are grouped by kind in ascending kind order, keeping insertion order within
    // a kind. Each group gets its own section, named "generic" plus the kind's name.
    for (uint32_t kind = 0; kind < kAttributeKindCount; ++kind) {
      std::vector<IFilter*> filters;
      for (const auto& g : s_.generic) {
        if (g.first == kind) filters.push_back(g.second.get());
      }
      u16string_t key = u"generic";
      key += kKeyNames[kind];
      w.Section(key.c_str(), filters, [&](IFilter* f) {
        u16string_t t;
        // The filter's own text form is used unchanged; a failure here ends Text and GetResult
        // traces it.
        Check(f->ToString(t));
        w.Str(t);
      });
    }
    w.Section(u"updater", r.updaters, [&](const updater::filtering::Version& v) { w.Version(v); });
    w.Section(u"location", r.locations, alt);
    w.Section(u"wqt", r.wqts, str);
    w.Section(u"packageid", r.packageIds, str);
    w.Section(u"pzrmode", r.pzrModes, [&](const NegatableStrings& s) { w.PzrMode(s); });
    w.Section(u"patch", r.patches, str);
    w.Section(u"quvappname", r.quvAppNames, str);
    // Moving out of the writer avoids copying the text.
    return std::move(w.text());
  }

  // Kept to trace exceptions through TraceFilteringException.
  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
  // The builder that really builds the trees; it is null for the string and combined variants.
  oxa::intrusive_ptr<ITreeBuilder> inner_;
  Storages s_;
  // Grows with each distinct key and is never pruned; each entry holds a reference to its tree.
  std::unordered_map<Key, Memo, KeyHash> cache_;
  Bytes keyBytes_;      // room for a key's serialization, kept between keys
  size_t keyUsed_ = 0;  // how much of it the last key took
};

}  // namespace

// Copies a record into any builder, in an order of its own that differs from Replay's. Check
// handles each call's result.
void FillBuilder(const ProductSet& r, IFilterBuilder* b) {
  for (const auto& v : r.targets) Check(b->AddTargetFilter(v));
  for (const auto& v : r.applications) Check(b->AddApplicationFilter(v));
  for (const auto& v : r.componentIds) Check(b->AddComponentFilter(v));
  for (const auto& v : r.os) Check(b->AddOsFilter(v));
  for (const auto& v : r.languages) Check(b->AddLanguageFilter(v));
  for (const auto& v : r.platforms) Check(b->AddPlatformFilter(v));
  for (const auto& v : r.archs) Check(b->AddArchFilter(v));
  for (const auto& v : r.sysArchs) Check(b->AddSysArchFilter(v));
  for (const auto& v : r.builds) Check(b->AddBuildFilter(v));
  for (const auto& v : r.applicationIds) Check(b->AddApplicationIdFilter(v));
  for (const auto& v : r.osOld) Check(b->AddOsOldFilter(v));
  for (const auto& v : r.updaters) Check(b->AddUpdaterFilter(v));
  for (const auto& v : r.locations) Check(b->AddLocationFilter(v));
  for (const auto& v : r.wqts) Check(b->AddWqtFilter(v));
  for (const auto& v : r.packageIds) Check(b->AddPackageIdFilter(v));
  for (const auto& v : r.pzrModes) Check(b->AddPzrModeFilter(v));
  for (const auto& v : r.patches) Check(b->AddPatchFilter(v));
  for (const auto& v : r.quvAppNames) Check(b->AddQuvAppNameFilter(v));
}

oxa::result_t CreateStringBuilderCache(oxa::IServiceLocator* locator, IStringBuilder** out) noexcept {
  // Created without an inner builder, so the tree result is unavailable and only the text and
  // record results work.
  return CreateAndQuery<FilterBuilderCacheImpl>(locator, out, nullptr);
}

oxa::result_t CreateCombinedBuilderCache(oxa::IServiceLocator* locator, ICombinedBuilder** out) noexcept {
  return CreateAndQuery<FilterBuilderCacheImpl>(locator, out, nullptr);
}

oxa::result_t CreateCachedTreeBuilder(oxa::IServiceLocator* locator, ITreeBuilder* inner,
                                      ITreeBuilder** out) noexcept {
  // A cached tree builder needs an inner builder to replay into, so null is refused at creation.
  if (inner == nullptr) return oxa::kErrInvalidArgument;
  return CreateAndQuery<FilterBuilderCacheImpl>(locator, out, inner);
}

}  // namespace filtering
}  // namespace updater
