#include <typeinfo>

#include "filtering_internal.h"

namespace updater {
namespace filtering {
namespace {

constexpr oxa::result_t kIgnored = 1;

// `piece(view)` for every piece of `text` that is not empty once trimmed.
template <class F>
void ForEachTrimmed(wview text, wview separators, F&& piece) {
  ForEachPiece(text, separators, [&](wview raw) {
    const wview t = TrimView(raw);
    if (!t.empty()) piece(t);
  });
}

void ReadBound(wview piece, bool& unbounded, int32_t& bound) {
  if (piece == U"*") {
    unbounded = true;
    bound = 0;
  } else {
    bound = ParseInt32(piece);
  }
}

// Number sets separated by `separator`; sets left empty are dropped.
std::vector<NumberSet> ReadNumberSets(wview text, wview separator) {
  std::vector<NumberSet> sets;
  ForEachPiece(text, separator, [&](wview raw) {
    wview part = TrimView(raw);
    if (part.size() >= 2 && part.front() == U'[' && part.back() == U']') part = part.substr(1, part.size() - 2);
    NumberSet set;
    ForEachPiece(part, U",", [&](wview element) {
      const size_t dash = element.find(U'-');
      if (dash == wview::npos) {
        if (element == U"*") {
          Range all;
          all.lowUnbounded = all.highUnbounded = true;
          set.ranges.push_back(all);
        } else {
          set.numbers.push_back(ParseInt32(element));
        }
        return;
      }
      if (element.find(U'-', dash + 1) != wview::npos) OXA_THROW_RESULT(oxa::kErrInvalidArgument);
      Range r;
      ReadBound(element.substr(0, dash), r.lowUnbounded, r.low);
      ReadBound(element.substr(dash + 1), r.highUnbounded, r.high);
      set.ranges.push_back(r);
    });
    if (!set.ranges.empty() || !set.numbers.empty()) sets.push_back(std::move(set));
  });
  return sets;
}

NegatableAlternatives ReadAlternatives(wview part) {
  NegatableAlternatives value;
  if (!part.empty() && part[0] == U'!') {
    value.negated = true;
    part.remove_prefix(1);
  }
  ForEachPiece(part, U"-", [&](wview position) {
    std::vector<u16string_t> alternatives;
    ForEachPiece(TrimView(position), U",", [&](wview a) { alternatives.push_back(WideToU16(TrimView(a))); });
    value.positions.push_back(std::move(alternatives));
  });
  return value;
}

bool IsNameChar(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'*' || c == U'?';
}

ApplicationValue ReadApplication(wview part) {
  wview words[2];
  size_t count = 0;
  ForEachPiece(part, U" ", [&](wview w) {
    if (w.empty()) return;
    if (count == 2) OXA_THROW_RESULT(oxa::kErrInvalidArgument);
    words[count++] = w;
  });
  if (count == 0) OXA_THROW_RESULT(oxa::kErrInvalidArgument);
  ApplicationValue value;
  wview names = words[0];
  if (names[0] == U'!') {
    value.negated = true;
    names.remove_prefix(1);
  }
  value.pattern = WideToU16(names);
  ForEachPiece(names, U"|", [&](wview name) {
    for (char32_t c : name) {
      if (!IsNameChar(c)) OXA_THROW_RESULT(oxa::kErrInvalidArgument);
    }
    value.names.push_back(WideToU16(name));
  });
  if (count == 2) value.version = ReadNumberSets(words[1], U".");
  return value;
}

// Kinds of the remainder of an expression attribute's name.
bool ExpressionKind(const wstring& name, uint32_t& kind) {
  if (name == U"generic" || name == U"gen") {
    kind = kKindGeneric;
    return true;
  }
  wstring rest;
  if (name.size() > 7 && name.compare(0, 7, U"generic") == 0) rest = name.substr(7);
  if (rest.empty() && name.size() > 3 && name.compare(0, 3, U"gen") == 0) rest = name.substr(3);
  static const std::pair<const char32_t*, uint32_t> kKinds[] = {
      {U"componentid", kKindComponentId}, {U"os", kKindOs},          {U"osold", kKindOsOld},
      {U"lang", kKindLang},               {U"platform", kKindPlatform}, {U"app", kKindApplication},
      {U"arch", kKindArch},               {U"sysarch", kKindSysArch},   {U"target", kKindTarget},
      {U"applicationid", kKindApplicationId}, {U"build", kKindBuild},  {U"updater", kKindUpdater},
      {U"location", kKindLocation},       {U"wqt", kKindWqt},           {U"packageid", kKindPackageId},
      {U"pzrmode", kKindPzrMode},         {U"patch", kKindPatch},       {U"quvappname", kKindQuvAppName}};
  for (const auto& k : kKinds) {
    if (rest == k.first) {
      kind = k.second;
      return true;
    }
  }
  return false;
}

using StringAdd = oxa::result_t (IFilterBuilder::*)(const u16string_t&);
using SetAdd = oxa::result_t (IFilterBuilder::*)(const NumberSet&);
using AltAdd = oxa::result_t (IFilterBuilder::*)(const NegatableAlternatives&);

class StringParserImpl : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                         public oxa::object::Ifaces<IAttributeParser> {
 public:
  StringParserImpl(oxa::IServiceLocator* locator, IFilterFactory* factory, bool lenient)
      : locator_(locator), tracer_(RequireTracer(locator)), factory_(factory), lenient_(lenient) {}

  [[nodiscard]] oxa::result_t Parse(const u16string_t& name, const u16string_t& value,
                                    IFilterBuilder* builder) noexcept override {
    if (builder == nullptr) return oxa::kErrInvalidArgument;
    try {
      return Dispatch(Lower16ToWide(name), Lower16ToWide(value), builder);
    } catch (...) {
      return TraceFilteringException(locator_.get(), "StringParserImpl::Parse");
    }
  }

 private:
  oxa::result_t Dispatch(const wstring& name, wview value, IFilterBuilder* b) {
    if (name == U"componentid") return Strings(value, b, &IFilterBuilder::AddComponentFilter);
    if (name == U"os") return Alternatives(value, b, &IFilterBuilder::AddOsFilter);
    if (name == U"app" || name == U"appname") return Applications(value, b);
    if (name == U"arch") return Strings(value, b, &IFilterBuilder::AddArchFilter);
    if (name == U"sysarch") return Strings(value, b, &IFilterBuilder::AddSysArchFilter);
    if (name == U"instrset") return InstrSet(value, b);
    if (name == U"lang") return Alternatives(value, b, &IFilterBuilder::AddLanguageFilter);
    if (name == U"platform") return Alternatives(value, b, &IFilterBuilder::AddPlatformFilter);
    if (name == U"quvappname") return Strings(value, b, &IFilterBuilder::AddQuvAppNameFilter);
    if (name == U"target") return Sets(value, b, &IFilterBuilder::AddTargetFilter);
    if (name == U"updater") return Updaters(value, b);
    if (name == U"location") return Alternatives(value, b, &IFilterBuilder::AddLocationFilter);
    if (name == U"wqt") return Strings(value, b, &IFilterBuilder::AddWqtFilter);
    if (name == U"packageid") return Strings(value, b, &IFilterBuilder::AddPackageIdFilter);
    if (name == U"applicationid")
      return Sets(value.empty() ? U"0" : value, b, &IFilterBuilder::AddApplicationIdFilter);
    if (name == U"build") return Sets(value.empty() ? U"0" : value, b, &IFilterBuilder::AddBuildFilter);
    if (name.compare(0, 3, U"gen") == 0) return Expressions(name, value, b);
    if (name == U"osold") return Alternatives(value, b, &IFilterBuilder::AddOsOldFilter);
    if (name == U"pzrmode") return PzrMode(value, b);
    if (name == U"patch") return Strings(value, b, &IFilterBuilder::AddPatchFilter);
    return lenient_ ? kIgnored : oxa::kErrInvalidArgument;
  }

  // Each non-empty piece of `value` through `add` until one fails.
  template <class Add>
  static oxa::result_t EachTrimmed(wview value, wview separators, Add&& add) {
    oxa::result_t result = oxa::kOk;
    ForEachTrimmed(value, separators, [&](wview piece) {
      if (oxa::Succeeded(result)) {
        const oxa::result_t r = add(piece);
        if (oxa::Failed(r)) result = r;
      }
    });
    return result;
  }

  static oxa::result_t Strings(wview value, IFilterBuilder* b, StringAdd add) {
    return EachTrimmed(value, U",;", [&](wview piece) { return (b->*add)(WideToU16(piece)); });
  }

  static oxa::result_t Alternatives(wview value, IFilterBuilder* b, AltAdd add) {
    return EachTrimmed(value, U";", [&](wview part) { return (b->*add)(ReadAlternatives(part)); });
  }

  static oxa::result_t Sets(wview value, IFilterBuilder* b, SetAdd add) {
    if (value.empty()) return oxa::kOk;
    for (const auto& set : ReadNumberSets(value, U";")) {
      const oxa::result_t r = (b->*add)(set);
      if (oxa::Failed(r)) return r;
    }
    return oxa::kOk;
  }

  static oxa::result_t Updaters(wview value, IFilterBuilder* b) {
    return EachTrimmed(value, U";", [&](wview part) { return b->AddUpdaterFilter(ReadNumberSets(part, U".")); });
  }

  static oxa::result_t Applications(wview value, IFilterBuilder* b) {
    return EachTrimmed(value, U";",
                       [&](wview part) { return b->AddApplicationFilter(ReadApplication(part)); });
  }

  static oxa::result_t InstrSet(wview value, IFilterBuilder* b) {
    return EachTrimmed(value, U";", [&](wview part) {
      const size_t colon = part.find(U':');
      if (colon == wview::npos || part.find(U':', colon + 1) != wview::npos)
        OXA_THROW_RESULT(oxa::kErrInvalidArgument);
      const StringAdd add = TrimView(part.substr(0, colon)) == U"kernel" ? &IFilterBuilder::AddSysArchFilter
                                                                          : &IFilterBuilder::AddArchFilter;
      return Strings(part.substr(colon + 1), b, add);
    });
  }

  static oxa::result_t PzrMode(wview value, IFilterBuilder* b) {
    NegatableStrings set;
    bool first = true;
    ForEachPiece(value, U";", [&](wview piece) {
      wview t = TrimView(piece);
      if (first && !t.empty() && t[0] == U'!') {
        set.negated = true;
        t.remove_prefix(1);
      }
      first = false;
      set.values.push_back(WideToU16(t));
    });
    const oxa::result_t r = b->AddPzrModeFilter(set);
    return oxa::Failed(r) ? r : oxa::kOk;
  }

  oxa::result_t Expressions(const wstring& name, wview value, IFilterBuilder* b) {
    uint32_t kind = 0;
    if (!ExpressionKind(name, kind)) return oxa::kOk;
    for (const auto& part : Split(wstring(value), U";")) {
      if (part.empty()) continue;
      TokenList list(part);
      TokenIter current = list.tokens().begin();
      oxa::intrusive_ptr<IFilter> filter;
      oxa::result_t r = ParseExpression(factory_.get(), current, list.tokens().end(), filter);
      if (oxa::Failed(r)) return r;
      r = b->AddFilter(kind, filter.get());
      if (oxa::Failed(r)) return r;
    }
    return oxa::kOk;
  }

  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
  oxa::intrusive_ptr<oxa::ITracer> tracer_;
  oxa::intrusive_ptr<IFilterFactory> factory_;
  bool lenient_;
};

class StringExParserImpl : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                           public oxa::object::Ifaces<IStringParser> {
 public:
  StringExParserImpl(oxa::IServiceLocator* locator, IAttributeParser* parser)
      : locator_(locator), tracer_(RequireTracer(locator)), parser_(parser) {}

  [[nodiscard]] oxa::result_t Parse(const u16string_t& text, IFilterBuilder* builder) noexcept override {
    if (builder == nullptr || !parser_) return oxa::kErrInvalidArgument;
    if (text.empty()) return oxa::kOk;
    try {
      for (const auto& raw : Split(Utf16ToWide(text), U":")) {
        const wstring part = Trim(raw);
        if (part.empty()) return oxa::kErrInvalidArgument;
        const auto pieces = Split(part, U"=");
        if (pieces.size() != 2) return oxa::kErrInvalidArgument;
        const oxa::result_t r =
            parser_->Parse(WideToU16(Trim(pieces[0])), WideToU16(Trim(pieces[1])), builder);
        if (oxa::Failed(r)) return r;
      }
      return oxa::kOk;
    } catch (...) {
      return TraceFilteringException(locator_.get(), "StringParserImpl::Parse");
    }
  }

 private:
  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
  oxa::intrusive_ptr<oxa::ITracer> tracer_;
  oxa::intrusive_ptr<IAttributeParser> parser_;
};

}  // namespace

oxa::result_t CreateAttributeParser(oxa::IServiceLocator* locator, IFilterFactory* factory, bool lenient,
                                    IAttributeParser** out) noexcept {
  if (factory == nullptr) return oxa::kErrInvalidArgument;
  return CreateAndQuery<StringParserImpl>(locator, out, factory, lenient);
}

oxa::result_t CreateStringParser(oxa::IServiceLocator* locator, IAttributeParser* parser,
                                 IStringParser** out) noexcept {
  return CreateAndQuery<StringExParserImpl>(locator, out, parser);
}

}  // namespace filtering
}  // namespace updater
