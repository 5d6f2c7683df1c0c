/*
 * Builds the filter tree that attribute parsers feed. FilterBuilderImpl owns a root sequence with
 * one child sequence per attribute kind. Each Add call turns its value into a subtree through
 * Maker and appends that subtree to the kind's sequence. Maker makes the objects in the builder's
 * FilterArena when the factory is the library's own and through the factory otherwise. GetResult
 * hands out the tree, or a matcher over it, and then starts a new empty tree. The matcherMode flag
 * changes only how alternative lists are shaped.
 */
#include "filtering_internal.h"

namespace updater {
namespace filtering {
namespace {

// Only "*" and "?" make a value a pattern; the value is not escaped or otherwise checked.
bool HasWildcard(const u16string_t& s) {
  return s.find(u'*') != u16string_t::npos || s.find(u'?') != u16string_t::npos;
}

// Makes a tree's objects: in the builder's arena with the library's own
// factory, through the factory otherwise (same objects either way).
class Maker {
 public:
  // A null arena means every object goes through the factory.
  Maker(IFilterFactory* factory, FilterArena* arena) : factory_(factory), arena_(arena) {}

  // Adds `child` to `seq`, handing over the caller's reference when both are
  // the arena's (no count to raise and drop again).
  void Put(ISequence* seq, oxa::intrusive_ptr<IFilter>&& child) {
    // In the arena case AdoptChild takes the reference released by Detach. Otherwise Add takes its
    // own reference and `child` drops the caller's when the call ends.
    if (arena_) {
      AdoptChild(seq, child.Detach());
    } else {
      Check(seq->Add(child.get()));
    }
  }
  // Every filter object below is made through this same arena-or-factory choice, so objects from
  // the two sources are not mixed within one builder.
  oxa::intrusive_ptr<ISequence> Sequence(uint32_t type) {
    return arena_ ? ArenaSequence(*arena_, type) : NewSequence(factory_, type);
  }
  oxa::intrusive_ptr<IFilter> String(const u16string_t& s) {
    if (arena_) return ArenaString(*arena_, s);
    oxa::intrusive_ptr<IFilterString> p;
    Check(factory_->CreateFilterObject(s, p.Ref()));
    return p;
  }
  // A wildcard filter when `s` holds "*" or "?", a string filter otherwise.
  oxa::intrusive_ptr<IFilter> StringOrPattern(const u16string_t& s) {
    // Values without wildcards stay exact string filters.
    if (!HasWildcard(s)) return String(s);
    if (arena_) return ArenaPattern(*arena_, s);
    oxa::intrusive_ptr<IFilterRegexp> p;
    Check(factory_->CreateFilterObject(s, p.Ref()));
    return p;
  }
  oxa::intrusive_ptr<IFilter> Number(int32_t n) {
    if (arena_) return ArenaNumber(*arena_, n);
    oxa::intrusive_ptr<IFilterNumber> p;
    Check(factory_->CreateFilterObject(n, p.Ref()));
    return p;
  }
  oxa::intrusive_ptr<IFilter> RangeFilter(const Range& r) {
    if (arena_) return ArenaRange(*arena_, r);
    oxa::intrusive_ptr<IFilterRange> p;
    Check(factory_->CreateFilterObject(r, p.Ref()));
    return p;
  }
  oxa::intrusive_ptr<IFilter> Negation(IFilter* inner) {
    if (arena_) return ArenaNegation(*arena_, inner);
    oxa::intrusive_ptr<IFilterNegate> n;
    Check(factory_->CreateFilterObject(inner, n.Ref()));
    return n;
  }
  // "or" of numbers, then ranges.
  oxa::intrusive_ptr<ISequence> NumberSetFilter(const NumberSet& set) {
    // The set {1, 3-5} gives or(number 1, range 3..5).
    auto seq = Sequence(kFilterOr);
    for (int32_t n : set.numbers) Put(seq.get(), Number(n));
    for (const Range& r : set.ranges) Put(seq.get(), RangeFilter(r));
    return seq;
  }
  // Each version component becomes one child: "1.[2-4]" gives hr(or(1), or(range 2..4)). An empty
  // version gives an empty hr sequence.
  oxa::intrusive_ptr<ISequence> VersionFilter(const Version& version) {
    auto hr = Sequence(kFilterHr);
    for (const auto& set : version) Put(hr.get(), NumberSetFilter(set));
    return hr;
  }

 private:
  IFilterFactory* const factory_;
  FilterArena* const arena_;
};

// Serves the three builder interfaces with one object. The Add methods hand their values to the Do
// helpers, which all go through Build. The root and kind sequences are recreated by Reset after
// every GetResult.
class FilterBuilderImpl : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                          public IMatcherBuilder,
                          public ITreeBuilder {
 public:
  using interfaces = oxa::InterfaceList<IMatcherBuilder, IFilterBuilder, ITreeBuilder>;

  // SetFactory calls Reset, so the empty kind tree exists as soon as construction finishes.
  FilterBuilderImpl(oxa::IServiceLocator* locator, IFilterFactory* factory, bool matcherMode)
      : locator_(locator) {
    SetFactory(factory, matcherMode);
  }

#define VYL_FILTER_BUILDER_OPS                                                                     \
  [[nodiscard]] oxa::result_t AddFilter(uint32_t kind, IFilter* filter) noexcept override {        \
    return DoAddFilter(kind, filter);                                                              \
  }                                                                                                \
  [[nodiscard]] oxa::result_t AddApplicationFilter(const ApplicationValue& v) noexcept override { \
    return DoApplication(v);                                                                       \
  }                                                                                                \
  [[nodiscard]] oxa::result_t AddTargetFilter(const NumberSet& v) noexcept override {              \
    return DoNumberSet(kKindTarget, v);                                                            \
  }                                                                                                \
  [[nodiscard]] oxa::result_t AddApplicationIdFilter(const NumberSet& v) noexcept override {       \
    return DoNumberSet(kKindApplicationId, v);                                                     \
  }                                                                                                \
  [[nodiscard]] oxa::result_t AddBuildFilter(const NumberSet& v) noexcept override {               \
    return DoNumberSet(kKindBuild, v);                                                             \
  }                                                                                                \
  [[nodiscard]] oxa::result_t AddComponentFilter(const u16string_t& v) noexcept override {         \
    return DoString(kKindComponentId, v);                                                          \
  }                                                                                                \
  [[nodiscard]] oxa::result_t AddOsFilter(const NegatableAlternatives& v) noexcept override {      \
    return DoAlternatives(kKindOs, v);                                                             \
  }                                                                                                \
  [[nodiscard]] oxa::result_t AddOsOldFilter(const NegatableAlternatives& v) noexcept override {   \
    return DoAlternatives(kKindOsOld, v);                                                          \
  }                                                                                                \
  [[nodiscard]] oxa::result_t AddLanguageFilter(const NegatableAlternatives& v) noexcept override {\
    return DoAlternatives(kKindLang, v);                                                           \
  }                                                                                                \
  [[nodiscard]] oxa::result_t AddPlatformFilter(const NegatableAlternatives& v) noexcept override {\
    return DoAlternatives(kKindPlatform, v);                                                       \
  }                                                                                                \
  [[nodiscard]] oxa::result_t AddArchFilter(const u16string_t& v) noexcept override {              \
    return DoString(kKindArch, v);                                                                 \
  }                                                                                                \
  [[nodiscard]] oxa::result_t AddSysArchFilter(const u16string_t& v) noexcept override {           \
    return DoString(kKindSysArch, v);                                                              \
  }                                                                                                \
  [[nodiscard]] oxa::result_t AddUpdaterFilter(const Version& v) noexcept override {               \
    return DoVersion(v);                                                                           \
  }                                                                                                \
  [[nodiscard]] oxa::result_t AddLocationFilter(const NegatableAlternatives& v) noexcept override {\
    return DoAlternatives(kKindLocation, v);                                                       \
  }                                                                                                \
  [[nodiscard]] oxa::result_t AddWqtFilter(const u16string_t& v) noexcept override {               \
    return DoString(kKindWqt, v);                                                                  \
  }                                                                                                \
  [[nodiscard]] oxa::result_t AddPackageIdFilter(const u16string_t& v) noexcept override {         \
    return DoString(kKindPackageId, v);                                                            \
  }                                                                                                \
  [[nodiscard]] oxa::result_t AddPzrModeFilter(const NegatableStrings& v) noexcept override {      \
    return DoPzrMode(v);                                                                           \
  }                                                                                                \
  [[nodiscard]] oxa::result_t AddPatchFilter(const u16string_t& v) noexcept override {             \
    return DoString(kKindPatch, v);                                                                \
  }                                                                                                \
  [[nodiscard]] oxa::result_t AddQuvAppNameFilter(const u16string_t& v) noexcept override {        \
    return DoString(kKindQuvAppName, v);                                                           \
  }
  // The macro expands to one override per Add method, and each passes a fixed attribute kind where
  // its helper needs one.
  VYL_FILTER_BUILDER_OPS
#undef VYL_FILTER_BUILDER_OPS

  [[nodiscard]] oxa::result_t GetResult(IFilter** filter) noexcept override {
    if (filter == nullptr) return oxa::kErrInvalidArgument;
    if (!root_) return oxa::kErrNotInitialized;
    // The tree is handed out and then replaced, so a second GetResult returns a new tree holding
    // only the filters added since.
    const oxa::result_t r = root_->QueryInterface(IFilter::kIid, reinterpret_cast<void**>(filter));
    Reset();
    return r;
  }

  // The matcher is built from the tree GetResult returns, so the same reset applies.
  oxa::result_t GetResult(IMatcher** matcher) noexcept override {
    return MatcherOverTree(locator_.get(), matcher, [this](IFilter** tree) { return GetResult(tree); });
  }

 private:
  void SetFactory(IFilterFactory* factory, bool matcherMode) {
    factory_ = factory;
    ownFactory_ = IsOwnFactory(factory);
    matcherMode_ = matcherMode;
    Reset();
  }

  // Releases the old tree first. If making the new one throws, the error is traced and `root_`
  // stays null, so later calls return kErrNotInitialized.
  void Reset() noexcept {
    root_.reset();
    for (auto& k : kinds_) k.reset();
    try {
      oxa::intrusive_ptr<ISequence> root;
      // Fills `kinds_` with one sequence for each of the kAttributeKindCount kinds; `root_` holds
      // them all.
      NewKindTree(factory_.get(), ownFactory_ ? &arena_ : nullptr, root, kinds_, kAttributeKindCount);
      root_ = root;
    } catch (...) {
      static_cast<void>(TraceFilteringException(locator_.get(), "FilterBuilderImpl::Reset"));
    }
  }

  // Builds with `make` and adds the result to the kind's sequence.
  template <class Make>
  oxa::result_t Build(uint32_t kind, const char* method, Make make) noexcept {
    // A failed Reset leaves no root, and a kind outside the table is refused before any object is
    // made.
    if (!root_) return oxa::kErrNotInitialized;
    if (kind >= kAttributeKindCount) return oxa::kErrInvalidArgument;
    try {
      // Whatever `make` or Put throws is traced under `method` and returned as a result code, so
      // nothing is half added.
      Objects().Put(kinds_[kind].get(), make());
      return oxa::kOk;
    } catch (...) {
      return TraceFilteringException(locator_.get(), method);
    }
  }

  oxa::result_t DoAddFilter(uint32_t kind, IFilter* filter) noexcept {
    if (filter == nullptr) return oxa::kErrInvalidArgument;
    // The caller's filter is wrapped in a new reference and added as it is, with no conversion.
    return Build(kind, "FilterBuilderImpl::AddFilter", [&] { return oxa::intrusive_ptr<IFilter>(filter); });
  }

  oxa::result_t DoString(uint32_t kind, const u16string_t& v) noexcept {
    return Build(kind, "FilterBuilderImpl::AddStringFilter", [&] { return Objects().String(v); });
  }

  oxa::result_t DoNumberSet(uint32_t kind, const NumberSet& v) noexcept {
    return Build(kind, "FilterBuilderImpl::AddTargetFilter",
                 [&] { return oxa::intrusive_ptr<IFilter>(Objects().NumberSetFilter(v)); });
  }

  oxa::result_t DoVersion(const Version& v) noexcept {
    return Build(kKindUpdater, "AddUpdaterFilter",
                 [&] { return oxa::intrusive_ptr<IFilter>(Objects().VersionFilter(v)); });
  }

  oxa::result_t DoPzrMode(const NegatableStrings& v) noexcept {
    // "!a;b" gives not(or("a","b")). Values are always plain strings, even when they hold "*" or
    // "?".
    return Build(kKindPzrMode, "AddPzrModeFilter", [&] {
      Maker m = Objects();
      auto seq = m.Sequence(kFilterOr);
      for (const auto& s : v.values) m.Put(seq.get(), m.String(s));
      // Negation wraps the whole or sequence.
      return v.negated ? m.Negation(seq.get()) : oxa::intrusive_ptr<IFilter>(std::move(seq));
    });
  }

  oxa::result_t DoApplication(const ApplicationValue& v) noexcept {
    return Build(kKindApplication, "FilterBuilderImpl::AddApplicationFilter", [&] {
      Maker m = Objects();
      auto app = m.Sequence(kFilterAnd);
      auto names = m.Sequence(kFilterOr);
      for (const auto& name : v.names) {
        // A "*" name empties the name list, dropping names seen before it, and ends the loop.
        if (name == u"*") {
          names = m.Sequence(kFilterOr);
          break;
        }
        m.Put(names.get(), m.StringOrPattern(name));
      }
      // The result is and(names, version); an application with no version gets an empty hr
      // sequence.
      m.Put(app.get(), std::move(names));
      // Version components follow the same shape as in AddUpdaterFilter.
      m.Put(app.get(), m.VersionFilter(v.version));
      return v.negated ? m.Negation(app.get()) : oxa::intrusive_ptr<IFilter>(std::move(app));
    });
  }

  oxa::result_t DoAlternatives(uint32_t kind, const NegatableAlternatives& v) noexcept {
    return Build(kind, "FilterBuilderImpl::AddStringOrRegexp", [&] {
      Maker m = Objects();
      const auto& positions = v.positions;
      // True when any alternative at a position is "*".
      auto any = [](const std::vector<u16string_t>& position) {
        for (const auto& s : position) {
          if (s == u"*") return true;
        }
        return false;
      };
      // Trailing positions that are "*" (or hold nothing) go in tree mode;
      // in matcher mode the appended empty-string position comes last.
      size_t keep = positions.size();
      // Example: positions [["win"],["10"],["*"]]. Tree mode keeps 2 and builds hr("win","10").
      // Matcher mode keeps all 3 and builds hr("win","10",or(),"").
      if (!matcherMode_) {
        while (keep > 0 && (positions[keep - 1].empty() || any(positions[keep - 1]))) --keep;
      }
      auto hr = m.Sequence(kFilterHr);
      for (size_t i = 0; i < keep; ++i) {
        const auto& position = positions[i];
        // An empty position in the middle adds nothing, so the positions after it move up one
        // place in the hr sequence.
        if (position.empty()) continue;
        if (any(position)) {
          // A wildcard position still takes its place in the sequence, as an empty or.
          m.Put(hr.get(), m.Sequence(kFilterOr));
        } else if (position.size() == 1) {
          m.Put(hr.get(), m.StringOrPattern(position[0]));
        } else {
          auto alternatives = m.Sequence(kFilterOr);
          for (const auto& s : position) m.Put(alternatives.get(), m.StringOrPattern(s));
          m.Put(hr.get(), std::move(alternatives));
        }
      }
      // The empty string goes after all positions, including trailing wildcards.
      if (matcherMode_) m.Put(hr.get(), m.String(u16string_t()));
      // Negation wraps the whole hr sequence.
      return v.negated ? m.Negation(hr.get()) : oxa::intrusive_ptr<IFilter>(std::move(hr));
    });
  }

  // Maker is cheap to copy, holding two raw pointers that stay valid while this builder lives.
  Maker Objects() { return Maker(factory_.get(), ownFactory_ ? &arena_ : nullptr); }

  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
  oxa::intrusive_ptr<IFilterFactory> factory_;
  oxa::intrusive_ptr<ISequence> root_;
  oxa::intrusive_ptr<ISequence> kinds_[kAttributeKindCount];
  bool matcherMode_ = false;
  bool ownFactory_ = false;  // objects then come from `arena_`
  FilterArena arena_;
};

}  // namespace

// Both Create functions build the same object and differ only in which interface `out` receives.
oxa::result_t CreateMatcherFilterBuilder(oxa::IServiceLocator* locator, IFilterFactory* factory,
                                         bool matcherMode, IMatcherBuilder** out) noexcept {
  if (factory == nullptr) return oxa::kErrInvalidArgument;
  return CreateAndQuery<FilterBuilderImpl>(locator, out, factory, matcherMode);
}

oxa::result_t CreateTreeFilterBuilder(oxa::IServiceLocator* locator, IFilterFactory* factory,
                                      bool matcherMode, ITreeBuilder** out) noexcept {
  if (factory == nullptr) return oxa::kErrInvalidArgument;
  return CreateAndQuery<FilterBuilderImpl>(locator, out, factory, matcherMode);
}

}  // namespace filtering
}  // namespace updater
