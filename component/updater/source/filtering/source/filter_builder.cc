#include "filtering_internal.h"

namespace updater {
namespace filtering {
namespace {

bool HasWildcard(const u16string_t& s) {
  return s.find(u'*') != u16string_t::npos || s.find(u'?') != u16string_t::npos;
}

oxa::intrusive_ptr<IFilter> StringOrPattern(IFilterFactory* f, const u16string_t& s) {
  if (HasWildcard(s)) {
    oxa::intrusive_ptr<IFilterRegexp> p;
    Check(f->CreateFilterObject(s, p.Ref()));
    return p;
  }
  oxa::intrusive_ptr<IFilterString> p;
  Check(f->CreateFilterObject(s, p.Ref()));
  return p;
}

oxa::intrusive_ptr<IFilter> Negation(IFilterFactory* f, IFilter* inner) {
  oxa::intrusive_ptr<IFilterNegate> n;
  Check(f->CreateFilterObject(inner, n.Ref()));
  return n;
}

// "or" of numbers, then ranges.
oxa::intrusive_ptr<ISequence> NumberSetFilter(IFilterFactory* f, const NumberSet& set) {
  auto seq = NewSequence(f, kFilterOr);
  for (int32_t n : set.numbers) {
    oxa::intrusive_ptr<IFilterNumber> p;
    Check(f->CreateFilterObject(n, p.Ref()));
    Check(seq->Add(p.get()));
  }
  for (const Range& r : set.ranges) {
    oxa::intrusive_ptr<IFilterRange> p;
    Check(f->CreateFilterObject(r, p.Ref()));
    Check(seq->Add(p.get()));
  }
  return seq;
}

oxa::intrusive_ptr<ISequence> VersionFilter(IFilterFactory* f, const Version& version) {
  auto hr = NewSequence(f, kFilterHr);
  for (const auto& set : version) Check(hr->Add(NumberSetFilter(f, set).get()));
  return hr;
}

class FilterBuilderImpl : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                          public IMatcherBuilder,
                          public ITreeBuilder {
 public:
  using interfaces = oxa::InterfaceList<IMatcherBuilder, IFilterBuilder, ITreeBuilder>;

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
  VYL_FILTER_BUILDER_OPS
#undef VYL_FILTER_BUILDER_OPS

  [[nodiscard]] oxa::result_t GetResult(IFilter** filter) noexcept override {
    if (filter == nullptr) return oxa::kErrInvalidArgument;
    if (!root_) return oxa::kErrNotInitialized;
    const oxa::result_t r = root_->QueryInterface(IFilter::kIid, reinterpret_cast<void**>(filter));
    Reset();
    return r;
  }

  oxa::result_t GetResult(IMatcher** matcher) noexcept override {
    return MatcherOverTree(locator_.get(), matcher, [this](IFilter** tree) { return GetResult(tree); });
  }

 private:
  void SetFactory(IFilterFactory* factory, bool matcherMode) {
    factory_ = factory;
    matcherMode_ = matcherMode;
    Reset();
  }

  void Reset() noexcept {
    root_.reset();
    for (auto& k : kinds_) k.reset();
    try {
      oxa::intrusive_ptr<ISequence> root;
      NewKindTree(factory_.get(), arena_, root, kinds_, kAttributeKindCount);
      root_ = root;
    } catch (...) {
      static_cast<void>(TraceFilteringException(locator_.get(), "FilterBuilderImpl::Reset"));
    }
  }

  // Builds with `make` and adds the result to the kind's sequence.
  template <class Make>
  oxa::result_t Build(uint32_t kind, const char* method, Make make) noexcept {
    if (!root_) return oxa::kErrNotInitialized;
    if (kind >= kAttributeKindCount) return oxa::kErrInvalidArgument;
    try {
      oxa::intrusive_ptr<IFilter> filter = make();
      Check(kinds_[kind]->Add(filter.get()));
      return oxa::kOk;
    } catch (...) {
      return TraceFilteringException(locator_.get(), method);
    }
  }

  oxa::result_t DoAddFilter(uint32_t kind, IFilter* filter) noexcept {
    if (filter == nullptr) return oxa::kErrInvalidArgument;
    return Build(kind, "FilterBuilderImpl::AddFilter", [&] { return oxa::intrusive_ptr<IFilter>(filter); });
  }

  oxa::result_t DoString(uint32_t kind, const u16string_t& v) noexcept {
    return Build(kind, "FilterBuilderImpl::AddStringFilter", [&] {
      oxa::intrusive_ptr<IFilterString> s;
      Check(factory_->CreateFilterObject(v, s.Ref()));
      return oxa::intrusive_ptr<IFilter>(s);
    });
  }

  oxa::result_t DoNumberSet(uint32_t kind, const NumberSet& v) noexcept {
    return Build(kind, "FilterBuilderImpl::AddTargetFilter",
                 [&] { return oxa::intrusive_ptr<IFilter>(NumberSetFilter(factory_.get(), v)); });
  }

  oxa::result_t DoVersion(const Version& v) noexcept {
    return Build(kKindUpdater, "AddUpdaterFilter",
                 [&] { return oxa::intrusive_ptr<IFilter>(VersionFilter(factory_.get(), v)); });
  }

  oxa::result_t DoPzrMode(const NegatableStrings& v) noexcept {
    return Build(kKindPzrMode, "AddPzrModeFilter", [&] {
      IFilterFactory* f = factory_.get();
      auto seq = NewSequence(f, kFilterOr);
      for (const auto& s : v.values) {
        oxa::intrusive_ptr<IFilterString> p;
        Check(f->CreateFilterObject(s, p.Ref()));
        Check(seq->Add(p.get()));
      }
      return v.negated ? Negation(f, seq.get()) : oxa::intrusive_ptr<IFilter>(seq);
    });
  }

  oxa::result_t DoApplication(const ApplicationValue& v) noexcept {
    return Build(kKindApplication, "FilterBuilderImpl::AddApplicationFilter", [&] {
      IFilterFactory* f = factory_.get();
      auto app = NewSequence(f, kFilterAnd);
      auto names = NewSequence(f, kFilterOr);
      for (const auto& name : v.names) {
        if (name == u"*") {
          names = NewSequence(f, kFilterOr);
          break;
        }
        Check(names->Add(StringOrPattern(f, name).get()));
      }
      Check(app->Add(names.get()));
      Check(app->Add(VersionFilter(f, v.version).get()));
      return v.negated ? Negation(f, app.get()) : oxa::intrusive_ptr<IFilter>(app);
    });
  }

  oxa::result_t DoAlternatives(uint32_t kind, const NegatableAlternatives& v) noexcept {
    return Build(kind, "FilterBuilderImpl::AddStringOrRegexp", [&] {
      IFilterFactory* f = factory_.get();
      auto positions = v.positions;
      if (matcherMode_) positions.push_back({u16string_t()});
      struct Slot {
        oxa::intrusive_ptr<IFilter> filter;
        bool any;  // the empty "or" made from "*"
      };
      std::vector<Slot> slots;
      for (const auto& position : positions) {
        if (position.empty()) continue;
        Slot slot{nullptr, false};
        for (const auto& s : position) {
          if (s == u"*") slot = {NewSequence(f, kFilterOr), true};
        }
        if (!slot.any) {
          if (position.size() == 1) {
            slot.filter = StringOrPattern(f, position[0]);
          } else {
            auto alternatives = NewSequence(f, kFilterOr);
            for (const auto& s : position) Check(alternatives->Add(StringOrPattern(f, s).get()));
            slot.filter = alternatives;
          }
        }
        slots.push_back(std::move(slot));
      }
      while (!slots.empty() && slots.back().any) slots.pop_back();
      auto hr = NewSequence(f, kFilterHr);
      for (const auto& slot : slots) Check(hr->Add(slot.filter.get()));
      return v.negated ? Negation(f, hr.get()) : oxa::intrusive_ptr<IFilter>(hr);
    });
  }

  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
  oxa::intrusive_ptr<IFilterFactory> factory_;
  oxa::intrusive_ptr<ISequence> root_;
  oxa::intrusive_ptr<ISequence> kinds_[kAttributeKindCount];
  bool matcherMode_ = false;
  SequenceArena arena_;
};

}  // namespace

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
