// Update filtering: attribute values and product-set strings become filter
// trees; a matcher holding this device's product filter tells whether an
// index entry applies. Every object here is a framework object (counted
// references) created through the filtering subsystem or the creation
// functions below, holding the service locator it was made with.
//
// Thread-safety: parsers, builders and product-set objects are used by one
// thread at a time. A matcher and the filters it holds may be matched from
// several threads at once (see filters.h).
#pragma once

#include <cstdint>
#include <vector>

#include "oxa/object.h"
#include "updater/filtering/filters.h"

namespace updater {
namespace filtering {

enum FilterAttributeKind : uint32_t {
  kKindApplication = 0,
  kKindTarget = 1,
  kKindApplicationId = 2,
  kKindBuild = 3,
  kKindComponentId = 4,
  kKindOs = 5,
  kKindOsOld = 6,
  kKindLang = 7,
  kKindArch = 8,
  kKindSysArch = 9,
  kKindGeneric = 10,
  kKindUpdater = 11,
  kKindLocation = 12,
  kKindWqt = 13,
  kKindPackageId = 14,
  kKindPzrMode = 15,
  kKindPatch = 16,
  kKindPlatform = 17,
  kKindQuvAppName = 18,
};
constexpr uint32_t kAttributeKindCount = 19;

// One set of admissible numbers.
struct NumberSet {
  std::vector<Range> ranges;
  std::vector<int32_t> numbers;
  friend bool operator==(const NumberSet& a, const NumberSet& b) {
    return a.ranges == b.ranges && a.numbers == b.numbers;
  }
};
using Version = std::vector<NumberSet>;

// Position i may take any of the strings of positions[i].
struct NegatableAlternatives {
  bool negated = false;
  std::vector<std::vector<u16string_t>> positions;
  friend bool operator==(const NegatableAlternatives& a, const NegatableAlternatives& b) {
    return a.negated == b.negated && a.positions == b.positions;
  }
};

struct ApplicationValue {
  bool negated = false;
  std::vector<u16string_t> names;
  Version version;
  u16string_t pattern;  // the names as written, without "!"; not used for filters
  friend bool operator==(const ApplicationValue& a, const ApplicationValue& b) {
    return a.negated == b.negated && a.names == b.names && a.version == b.version;
  }
};

struct NegatableStrings {
  bool negated = false;
  std::vector<u16string_t> values;
  friend bool operator==(const NegatableStrings& a, const NegatableStrings& b) {
    return a.negated == b.negated && a.values == b.values;
  }
};

// One product configuration as typed values; generic values never reach it.
struct ProductSet {
  std::vector<NumberSet> targets;
  std::vector<ApplicationValue> applications;
  std::vector<u16string_t> componentIds;
  std::vector<NegatableAlternatives> os;
  std::vector<NegatableAlternatives> languages;
  std::vector<NegatableAlternatives> platforms;
  std::vector<u16string_t> archs;
  std::vector<u16string_t> sysArchs;
  std::vector<Version> updaters;
  std::vector<NegatableAlternatives> locations;
  std::vector<u16string_t> wqts;
  std::vector<u16string_t> packageIds;
  std::vector<NegatableStrings> pzrModes;
  std::vector<u16string_t> patches;
  std::vector<u16string_t> quvAppNames;
  std::vector<NumberSet> builds;
  std::vector<NumberSet> applicationIds;
  std::vector<NegatableAlternatives> osOld;
  friend bool operator==(const ProductSet& a, const ProductSet& b) {
    return a.targets == b.targets && a.applications == b.applications &&
           a.componentIds == b.componentIds && a.os == b.os && a.languages == b.languages &&
           a.platforms == b.platforms && a.archs == b.archs && a.sysArchs == b.sysArchs &&
           a.updaters == b.updaters && a.locations == b.locations && a.wqts == b.wqts &&
           a.packageIds == b.packageIds && a.pzrModes == b.pzrModes && a.patches == b.patches &&
           a.quvAppNames == b.quvAppNames && a.builds == b.builds &&
           a.applicationIds == b.applicationIds && a.osOld == b.osOld;
  }
};

class IMatcher : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xF30686D3u;
  // 0 when `filter` matches the product filter, kErrNotFound when it does
  // not, kErrUnspecifiedError for a pair of filter types that cannot be
  // compared, kErrInvalidArgument for a null filter.
  [[nodiscard]] virtual oxa::result_t Match(IFilter* filter) = 0;
  // The product filter's text; kErrNotInitialized without one.
  [[nodiscard]] virtual oxa::result_t ToString(u16string_t& text) = 0;

 protected:
  ~IMatcher() = default;
};

// The operations every builder offers; values are only read.
class IFilterBuilder : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xC19539CBu;
  [[nodiscard]] virtual oxa::result_t AddFilter(uint32_t kind, IFilter* filter) = 0;
  [[nodiscard]] virtual oxa::result_t AddApplicationFilter(const ApplicationValue& value) = 0;
  [[nodiscard]] virtual oxa::result_t AddTargetFilter(const NumberSet& value) = 0;
  [[nodiscard]] virtual oxa::result_t AddApplicationIdFilter(const NumberSet& value) = 0;
  [[nodiscard]] virtual oxa::result_t AddBuildFilter(const NumberSet& value) = 0;
  [[nodiscard]] virtual oxa::result_t AddComponentFilter(const u16string_t& value) = 0;
  [[nodiscard]] virtual oxa::result_t AddOsFilter(const NegatableAlternatives& value) = 0;
  [[nodiscard]] virtual oxa::result_t AddOsOldFilter(const NegatableAlternatives& value) = 0;
  [[nodiscard]] virtual oxa::result_t AddLanguageFilter(const NegatableAlternatives& value) = 0;
  [[nodiscard]] virtual oxa::result_t AddPlatformFilter(const NegatableAlternatives& value) = 0;
  [[nodiscard]] virtual oxa::result_t AddArchFilter(const u16string_t& value) = 0;
  [[nodiscard]] virtual oxa::result_t AddSysArchFilter(const u16string_t& value) = 0;
  [[nodiscard]] virtual oxa::result_t AddUpdaterFilter(const Version& value) = 0;
  [[nodiscard]] virtual oxa::result_t AddLocationFilter(const NegatableAlternatives& value) = 0;
  [[nodiscard]] virtual oxa::result_t AddWqtFilter(const u16string_t& value) = 0;
  [[nodiscard]] virtual oxa::result_t AddPackageIdFilter(const u16string_t& value) = 0;
  [[nodiscard]] virtual oxa::result_t AddPzrModeFilter(const NegatableStrings& value) = 0;
  [[nodiscard]] virtual oxa::result_t AddPatchFilter(const u16string_t& value) = 0;
  [[nodiscard]] virtual oxa::result_t AddQuvAppNameFilter(const u16string_t& value) = 0;

 protected:
  ~IFilterBuilder() = default;
};

// One round's values as one filter tree; the call starts the next round.
class ITreeBuilder : public virtual IFilterBuilder {
 public:
  static constexpr oxa::iid_t kIid = 0xB09A23E5u;
  [[nodiscard]] virtual oxa::result_t GetResult(IFilter** filter) = 0;

 protected:
  ~ITreeBuilder() = default;
};

class IMatcherBuilder : public virtual IFilterBuilder {
 public:
  static constexpr oxa::iid_t kIid = 0x50CB3421u;
  [[nodiscard]] virtual oxa::result_t GetResult(IMatcher** matcher) = 0;

 protected:
  ~IMatcherBuilder() = default;
};

class IStringBuilder : public virtual IFilterBuilder {
 public:
  static constexpr oxa::iid_t kIid = 0x62D48417u;
  [[nodiscard]] virtual oxa::result_t GetResult(u16string_t& text) = 0;

 protected:
  ~IStringBuilder() = default;
};

class ICombinedBuilder : public virtual IFilterBuilder {
 public:
  static constexpr oxa::iid_t kIid = 0x70FCF903u;
  // 1 when generic values were dropped, else 0.
  [[nodiscard]] virtual oxa::result_t GetResult(ProductSet& record) = 0;

 protected:
  ~ICombinedBuilder() = default;
};

class IAttributeParser : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xC099D006u;
  // 0 when added, 1 for an ignored attribute, negative on failure.
  [[nodiscard]] virtual oxa::result_t Parse(const u16string_t& name, const u16string_t& value,
                                            IFilterBuilder* builder) = 0;

 protected:
  ~IAttributeParser() = default;
};

// name=value:name=value
class IStringParser : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xD727AA8Fu;
  [[nodiscard]] virtual oxa::result_t Parse(const u16string_t& text, IFilterBuilder* builder) = 0;

 protected:
  ~IStringParser() = default;
};

class IProductSetBuilder : public oxa::IObject {
 public:
  [[nodiscard]] virtual oxa::result_t AddCombinedFilters(const ProductSet& record) = 0;

 protected:
  ~IProductSetBuilder() = default;
};

class IProductSetTreeBuilder : public IProductSetBuilder {
 public:
  static constexpr oxa::iid_t kIid = 0x295C9453u;
  [[nodiscard]] virtual oxa::result_t GetResult(IFilter** filter) = 0;

 protected:
  ~IProductSetTreeBuilder() = default;
};

class IProductSetMatcherBuilder : public IProductSetBuilder {
 public:
  static constexpr oxa::iid_t kIid = 0x466537B2u;
  [[nodiscard]] virtual oxa::result_t GetResult(IMatcher** matcher) = 0;

 protected:
  ~IProductSetMatcherBuilder() = default;
};

class IProductSetStringBuilder : public IProductSetBuilder {
 public:
  static constexpr oxa::iid_t kIid = 0xA01852C8u;
  [[nodiscard]] virtual oxa::result_t GetResult(u16string_t& text) = 0;

 protected:
  ~IProductSetStringBuilder() = default;
};

// A part of a combined string: a view into the caller's text.
struct TextPart {
  const char16_t* begin;
  const char16_t* end;
};

class IProductSetStringSpliter : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xD2648833u;
  [[nodiscard]] virtual oxa::result_t SplitCombinedString(const char16_t* text, uint32_t length,
                                                          std::vector<TextPart>& parts) = 0;

 protected:
  ~IProductSetStringSpliter() = default;
};

// Product-set texts separated by "/".
class IProductSetParser : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x65B9250Eu;
  [[nodiscard]] virtual oxa::result_t ParseCombinedString(const u16string_t& text,
                                                          IProductSetBuilder* builder) = 0;
  [[nodiscard]] virtual oxa::result_t SplitCombinedString(const char16_t* text, uint32_t length,
                                                          std::vector<TextPart>& parts) = 0;

 protected:
  ~IProductSetParser() = default;
};

// Every operation creates a new object owned by the caller. `lenient`
// parsers ignore unknown attribute names (result 1) instead of failing.
class IFilteringSubsystem : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xBC1B15F8u;
  [[nodiscard]] virtual oxa::result_t CreateAttributeParser(IAttributeParser** out) = 0;
  [[nodiscard]] virtual oxa::result_t CreateAttributeParser(bool lenient, IAttributeParser** out) = 0;
  [[nodiscard]] virtual oxa::result_t CreateStringParser(IStringParser** out) = 0;
  [[nodiscard]] virtual oxa::result_t CreateStringParser(bool lenient, IStringParser** out) = 0;
  [[nodiscard]] virtual oxa::result_t CreateStringBuilder(IStringBuilder** out) = 0;
  // A tree builder memoised by content: equal value sets share one tree.
  [[nodiscard]] virtual oxa::result_t CreateTreeBuilder(ITreeBuilder** out) = 0;
  [[nodiscard]] virtual oxa::result_t CreateCombinedBuilder(ICombinedBuilder** out) = 0;
  [[nodiscard]] virtual oxa::result_t CreateMatcherBuilder(IMatcherBuilder** out) = 0;
  [[nodiscard]] virtual oxa::result_t CreateProductSetParser(IProductSetParser** out) = 0;
  [[nodiscard]] virtual oxa::result_t CreateProductSetStringBuilder(IProductSetStringBuilder** out) = 0;
  [[nodiscard]] virtual oxa::result_t CreateProductSetTreeBuilder(IProductSetTreeBuilder** out) = 0;
  [[nodiscard]] virtual oxa::result_t CreateProductSetMatcherBuilder(IProductSetMatcherBuilder** out) = 0;
  [[nodiscard]] virtual oxa::result_t CreateMatcher(IFilter* filter, IMatcher** out) = 0;

 protected:
  ~IFilteringSubsystem() = default;
};

// Creation functions; the out parameter receives one reference. Objects
// that trace (parsers, matchers) need an oxa::ITracer in the locator.
[[nodiscard]] oxa::result_t CreateFilteringSubsystem(oxa::IServiceLocator* locator,
                                                     IFilteringSubsystem** out) noexcept;
[[nodiscard]] oxa::result_t CreateMatcher(oxa::IServiceLocator* locator, IFilter* productFilter,
                                          IMatcher** out) noexcept;
[[nodiscard]] oxa::result_t CreateAttributeParser(oxa::IServiceLocator* locator, IFilterFactory* factory,
                                                  bool lenient, IAttributeParser** out) noexcept;
[[nodiscard]] oxa::result_t CreateStringParser(oxa::IServiceLocator* locator, IAttributeParser* parser,
                                               IStringParser** out) noexcept;
[[nodiscard]] oxa::result_t CreateMatcherFilterBuilder(oxa::IServiceLocator* locator,
                                                       IFilterFactory* factory, bool matcherMode,
                                                       IMatcherBuilder** out) noexcept;
[[nodiscard]] oxa::result_t CreateTreeFilterBuilder(oxa::IServiceLocator* locator, IFilterFactory* factory,
                                                    bool matcherMode, ITreeBuilder** out) noexcept;
[[nodiscard]] oxa::result_t CreateStringBuilderCache(oxa::IServiceLocator* locator,
                                                     IStringBuilder** out) noexcept;
[[nodiscard]] oxa::result_t CreateCombinedBuilderCache(oxa::IServiceLocator* locator,
                                                       ICombinedBuilder** out) noexcept;
[[nodiscard]] oxa::result_t CreateCachedTreeBuilder(oxa::IServiceLocator* locator, ITreeBuilder* inner,
                                                    ITreeBuilder** out) noexcept;
[[nodiscard]] oxa::result_t CreateProductSetStringSpliter(oxa::IServiceLocator* locator,
                                                          IProductSetStringSpliter** out) noexcept;
[[nodiscard]] oxa::result_t CreateProductSetParser(oxa::IServiceLocator* locator,
                                                   IProductSetParser** out) noexcept;
[[nodiscard]] oxa::result_t CreateProductSetStringBuilder(oxa::IServiceLocator* locator,
                                                          IProductSetStringBuilder** out) noexcept;
[[nodiscard]] oxa::result_t CreateProductSetMatcherBuilder(oxa::IServiceLocator* locator,
                                                           IProductSetMatcherBuilder** out) noexcept;
[[nodiscard]] oxa::result_t CreateProductSetTreeBuilder(oxa::IServiceLocator* locator,
                                                        IProductSetTreeBuilder** out) noexcept;

// The filtering subsystem's class id and the component's class-object
// lookup: a static factory (counting only the component's objects) for that
// id, kErrNotImplemented with a null factory for any other.
constexpr oxa::clsid_t kFilteringSubsystemClassId = 0x5C0A7F53u;
[[nodiscard]] oxa::result_t GetFilteringClassObject(oxa::clsid_t clsid, oxa::IObjectFactory** out) noexcept;

// Parses one expression of the filter language (prefix form, e.g.
// or(#a#, r#b*#, [1,5], 7)) into a filter. Keywords are lower case.
[[nodiscard]] oxa::result_t ParseFilterExpression(IFilterFactory* factory, const u16string_t& text,
                                                  IFilter** out) noexcept;

// Feeds every list of `record` to `builder`, in record order; throws a
// result-code exception with the first negative answer.
void FillBuilder(const ProductSet& record, IFilterBuilder* builder);

}  // namespace filtering
}  // namespace updater
