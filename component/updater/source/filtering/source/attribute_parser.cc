/*
 * Turns textual filter attributes into calls on an IFilterBuilder. StringExParserImpl splits a
 * whole "name=value:name=value" text into pairs and hands each pair to an IAttributeParser.
 * StringParserImpl lowercases the name and the value and picks a handler by the name. Each handler
 * cuts the value into pieces, fills a reusable scratch structure and passes it to the matching
 * builder Add method. Names starting with "gen" instead go through the expression tokenizer and
 * ParseExpression, and the resulting filter is added by kind. Thrown exceptions never leave Parse;
 * they are traced and turned into result codes.
 */
#include <typeinfo>

#include "filtering_internal.h"

namespace updater {
namespace filtering {
namespace {

// Returned in place of kErrInvalidArgument for an attribute name Dispatch does not know, but only
// when the parser was made lenient.
constexpr oxa::result_t kIgnored = 1;

// `piece(view)` for every piece of `text` that is not empty once trimmed.
template <class F>
void ForEachTrimmed(wview text, wview separators, F&& piece) {
  ForEachPiece(text, separators, [&](wview raw) {
    const wview t = TrimView(raw);
    if (!t.empty()) piece(t);
  });
}

// Reads one side of an "a-b" element: "*" marks that side unbounded and leaves the bound at 0, any
// other text must parse as an int32 or ParseInt32 throws.
void ReadBound(wview piece, bool& unbounded, int32_t& bound) {
  if (piece == U"*") {
    unbounded = true;
    bound = 0;
  } else {
    bound = ParseInt32(piece);
  }
}

// Number sets separated by `separator` into `sets` (its elements' room is
// reused); sets left empty are dropped.
void ReadNumberSets(wview text, wview separator, std::vector<NumberSet>& sets) {
  // Counts filled sets. Entries of `sets` at or past this index are either reused on the next part
  // or cut off at the end, so no allocation is redone between calls.
  size_t count = 0;
  ForEachPiece(text, separator, [&](wview raw) {
    wview part = TrimView(raw);
    // Optional brackets around a set are stripped, so "[1,3-5]" and "1,3-5" read the same.
    if (part.size() >= 2 && part.front() == U'[' && part.back() == U']') part = part.substr(1, part.size() - 2);
    // Grows the vector only when every existing entry has been used. A reused entry is cleared
    // first because it still holds the previous call's numbers and ranges.
    if (count == sets.size()) sets.emplace_back();
    NumberSet& set = sets[count];
    set.ranges.clear();
    set.numbers.clear();
    // Trace of "1,3-5,*": "1" goes to numbers; "3-5" becomes a range with low 3 and high 5; "*"
    // becomes a range open at both ends. Elements reach ParseInt32 untrimmed, so a space inside an
    // element throws.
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
      // A second dash, as in "1-2-3", cannot form a range and is rejected.
      if (element.find(U'-', dash + 1) != wview::npos) OXA_THROW_RESULT(oxa::kErrInvalidArgument);
      Range r;
      ReadBound(element.substr(0, dash), r.lowUnbounded, r.low);
      ReadBound(element.substr(dash + 1), r.highUnbounded, r.high);
      set.ranges.push_back(r);
    });
    // A set with neither numbers nor ranges does not advance `count`, so the next part overwrites
    // it.
    if (!set.ranges.empty() || !set.numbers.empty()) ++count;
  });
  // Drops the stale entries left from an earlier, longer input and any trailing empty set.
  sets.resize(count);
}

// Fills `value`, reusing its room.
void ReadAlternatives(wview part, NegatableAlternatives& value) {
  // Cleared on every call because `value` is reused and may still be negated from the previous
  // attribute.
  value.negated = false;
  if (!part.empty() && part[0] == U'!') {
    value.negated = true;
    part.remove_prefix(1);
  }
  size_t count = 0;
  // "!a,b-c" gives negated=true with positions [["a","b"],["c"]]. Dashes split positions and
  // commas split the alternatives inside one position, each alternative trimmed.
  ForEachPiece(part, U"-", [&](wview position) {
    if (count == value.positions.size()) value.positions.emplace_back();
    std::vector<u16string_t>& alternatives = value.positions[count++];
    size_t n = 0;
    ForEachPiece(TrimView(position), U",", [&](wview a) {
      if (n == alternatives.size()) alternatives.emplace_back();
      AssignWide(alternatives[n++], TrimView(a));
    });
    // Shrinks to this call's count, because the reused vector may hold more alternatives from
    // earlier input.
    alternatives.resize(n);
  });
  value.positions.resize(count);
}

// Only ASCII letters plus the wildcards "*" and "?" may appear in an application name. Anything
// else, digits included, makes ReadApplication throw.
bool IsNameChar(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'*' || c == U'?';
}

// Fills `value`, reusing its room.
void ReadApplication(wview part, ApplicationValue& value) {
  wview words[2];
  size_t count = 0;
  // The value is "names [version]": runs of spaces give empty pieces, which are skipped, so at
  // most two words are allowed.
  ForEachPiece(part, U" ", [&](wview w) {
    if (w.empty()) return;
    if (count == 2) OXA_THROW_RESULT(oxa::kErrInvalidArgument);
    words[count++] = w;
  });
  // A value made only of spaces has no names word and is rejected.
  if (count == 0) OXA_THROW_RESULT(oxa::kErrInvalidArgument);
  wview names = words[0];
  value.negated = false;
  // Indexing is in range because empty words were never stored.
  if (names[0] == U'!') {
    value.negated = true;
    names.remove_prefix(1);
  }
  // `pattern` keeps the whole "a|b" text after any "!", while `names` below holds each alternative
  // on its own.
  AssignWide(value.pattern, names);
  size_t n = 0;
  // "word|excel" gives two names; each character is checked before the name is stored.
  ForEachPiece(names, U"|", [&](wview name) {
    for (char32_t c : name) {
      if (!IsNameChar(c)) OXA_THROW_RESULT(oxa::kErrInvalidArgument);
    }
    if (n == value.names.size()) value.names.emplace_back();
    AssignWide(value.names[n++], name);
  });
  value.names.resize(n);
  // The version word is read like "1.2.[3-5]", with dots between the sets. Without that word the
  // version is emptied, so an earlier attribute's version is not kept.
  if (count == 2) {
    ReadNumberSets(words[1], U".", value.version);
  } else {
    value.version.clear();
  }
}

// Kinds of the remainder of an expression attribute's name.
bool ExpressionKind(const wstring& name, uint32_t& kind) {
  // Maps what follows a "gen" or "generic" prefix to a kind. "gen" or "generic" alone gives the
  // generic kind. "genlang" and "genericlang" both give kKindLang. An unknown remainder returns
  // false.
  if (name == U"generic" || name == U"gen") {
    kind = kKindGeneric;
    return true;
  }
  wstring rest;
  // "generic" is tried first so that "genericos" yields "os" and not "ericos". The "gen" test runs
  // only when the longer prefix did not match.
  if (name.size() > 7 && name.compare(0, 7, U"generic") == 0) rest = name.substr(7);
  if (rest.empty() && name.size() > 3 && name.compare(0, 3, U"gen") == 0) rest = name.substr(3);
  static const std::pair<const char32_t*, uint32_t> kKinds[] = {
      {U"componentid", kKindComponentId}, {U"os", kKindOs},          {U"osold", kKindOsOld},
      {U"lang", kKindLang},               {U"platform", kKindPlatform}, {U"app", kKindApplication},
      {U"arch", kKindArch},               {U"sysarch", kKindSysArch},   {U"target", kKindTarget},
      {U"applicationid", kKindApplicationId}, {U"build", kKindBuild},  {U"updater", kKindUpdater},
      {U"location", kKindLocation},       {U"wqt", kKindWqt},           {U"packageid", kKindPackageId},
      {U"pzrmode", kKindPzrMode},         {U"patch", kKindPatch},       {U"quvappname", kKindQuvAppName}};
  // `rest` must equal a table entry exactly; a name with neither prefix leaves `rest` empty, and
  // no entry is empty.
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

// Parses one attribute at a time. Dispatch picks a handler from the lowercased name, and every
// handler reports to the builder through an IFilterBuilder member pointer or a direct Add call. It
// owns the factory used for "gen" expressions and keeps member scratch values between calls.
class StringParserImpl : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                         public oxa::object::Ifaces<IAttributeParser> {
 public:
  // RequireTracer throws when the locator offers no tracer, so construction needs a working
  // locator.
  StringParserImpl(oxa::IServiceLocator* locator, IFilterFactory* factory, bool lenient)
      : locator_(locator), tracer_(RequireTracer(locator)), factory_(factory), lenient_(lenient) {}

  [[nodiscard]] oxa::result_t Parse(const u16string_t& name, const u16string_t& value,
                                    IFilterBuilder* builder) noexcept override {
    if (builder == nullptr) return oxa::kErrInvalidArgument;
    try {
      // The scratch buffers keep their room from one attribute to the next.
      Lower16ToWide(name, name_);
      Lower16ToWide(value, value_);
      // Both texts arrive lowercased, so "OS=Win" is handled as name "os" with value "win", and
      // every comparison below uses lowercase literals.
      return Dispatch(name_, value_, builder);
    } catch (...) {
      // Parse errors thrown from any helper, such as std::bad_cast from ParseInt32, end here as a
      // traced result code.
      return TraceFilteringException(locator_.get(), "StringParserImpl::Parse");
    }
  }

 private:
  // Tests names in a fixed order and stops at the first match. Exact names come before the "gen"
  // prefix test, so names like "componentid" never reach Expressions.
  oxa::result_t Dispatch(const wstring& nameText, wview value, IFilterBuilder* b) {
    using namespace std::literals;
    const wview name = nameText;
    if (name == U"componentid"sv) return Strings(value, b, &IFilterBuilder::AddComponentFilter);
    if (name == U"os"sv) return Alternatives(value, b, &IFilterBuilder::AddOsFilter);
    if (name == U"app"sv || name == U"appname"sv) return Applications(value, b);
    if (name == U"arch"sv) return Strings(value, b, &IFilterBuilder::AddArchFilter);
    if (name == U"sysarch"sv) return Strings(value, b, &IFilterBuilder::AddSysArchFilter);
    if (name == U"instrset"sv) return InstrSet(value, b);
    if (name == U"lang"sv) return Alternatives(value, b, &IFilterBuilder::AddLanguageFilter);
    if (name == U"platform"sv) return Alternatives(value, b, &IFilterBuilder::AddPlatformFilter);
    if (name == U"quvappname"sv) return Strings(value, b, &IFilterBuilder::AddQuvAppNameFilter);
    if (name == U"target"sv) return Sets(value, b, &IFilterBuilder::AddTargetFilter);
    if (name == U"updater"sv) return Updaters(value, b);
    if (name == U"location"sv) return Alternatives(value, b, &IFilterBuilder::AddLocationFilter);
    if (name == U"wqt"sv) return Strings(value, b, &IFilterBuilder::AddWqtFilter);
    if (name == U"packageid"sv) return Strings(value, b, &IFilterBuilder::AddPackageIdFilter);
    if (name == U"applicationid"sv)
      return Sets(value.empty() ? U"0" : value, b, &IFilterBuilder::AddApplicationIdFilter);
    if (name == U"build"sv) return Sets(value.empty() ? U"0" : value, b, &IFilterBuilder::AddBuildFilter);
    // Any remaining name beginning with "gen" goes to Expressions, which quietly ignores
    // remainders it does not know, even when the parser is not lenient.
    if (name.compare(0, 3, U"gen"sv) == 0) return Expressions(nameText, value, b);
    if (name == U"osold"sv) return Alternatives(value, b, &IFilterBuilder::AddOsOldFilter);
    if (name == U"pzrmode"sv) return PzrMode(value, b);
    if (name == U"patch"sv) return Strings(value, b, &IFilterBuilder::AddPatchFilter);
    // Unknown names fail unless the parser is lenient.
    return lenient_ ? kIgnored : oxa::kErrInvalidArgument;
  }

  // Each non-empty piece of `value` through `add` until one fails.
  template <class Add>
  static oxa::result_t EachTrimmed(wview value, wview separators, Add&& add) {
    // Holds the first failure. Later pieces are still visited, because ForEachTrimmed cannot stop,
    // but are no longer passed to `add`.
    oxa::result_t result = oxa::kOk;
    ForEachTrimmed(value, separators, [&](wview piece) {
      if (oxa::Succeeded(result)) {
        const oxa::result_t r = add(piece);
        if (oxa::Failed(r)) result = r;
      }
    });
    return result;
  }

  // Both "," and ";" split the value, so "x86,x64;arm" yields three calls to `add`. Each piece is
  // converted into the member `text_`, and `add` receives a reference to it.
  oxa::result_t Strings(wview value, IFilterBuilder* b, StringAdd add) {
    return EachTrimmed(value, U",;", [&](wview piece) {
      AssignWide(text_, piece);
      return (b->*add)(text_);
    });
  }

  // Each ";" part becomes one NegatableAlternatives value, so "win-10;!mac" yields two builder
  // calls, the second one negated.
  oxa::result_t Alternatives(wview value, IFilterBuilder* b, AltAdd add) {
    return EachTrimmed(value, U";", [&](wview part) {
      ReadAlternatives(part, alternatives_);
      return (b->*add)(alternatives_);
    });
  }

  oxa::result_t Sets(wview value, IFilterBuilder* b, SetAdd add) {
    // With an empty value the builder is not called at all.
    if (value.empty()) return oxa::kOk;
    ReadNumberSets(value, U";", sets_);
    // Each set is added on its own: "1;3-5" calls `add` twice, and the first failure stops the
    // loop.
    for (const auto& set : sets_) {
      const oxa::result_t r = (b->*add)(set);
      if (oxa::Failed(r)) return r;
    }
    return oxa::kOk;
  }

  oxa::result_t Updaters(wview value, IFilterBuilder* b) {
    return EachTrimmed(value, U";", [&](wview part) {
      // One ";" part is one version whose dotted components become the sets; "1.2;3" gives two
      // AddUpdaterFilter calls.
      ReadNumberSets(part, U".", sets_);
      return b->AddUpdaterFilter(sets_);
    });
  }

  oxa::result_t Applications(wview value, IFilterBuilder* b) {
    return EachTrimmed(value, U";", [&](wview part) {
      // Every ";" part is parsed into the member `application_` before it is handed over, so the
      // builder sees one application value per call.
      ReadApplication(part, application_);
      return b->AddApplicationFilter(application_);
    });
  }

  oxa::result_t InstrSet(wview value, IFilterBuilder* b) {
    return EachTrimmed(value, U";", [&](wview part) {
      // Each part needs exactly one colon, as in "kernel:x64"; none or several throws.
      const size_t colon = part.find(U':');
      if (colon == wview::npos || part.find(U':', colon + 1) != wview::npos)
        OXA_THROW_RESULT(oxa::kErrInvalidArgument);
      // "kernel" (trimmed) routes the listed values to the system-architecture filter, and any
      // other prefix routes them to the architecture filter. The part after the colon then follows
      // the same rules as Strings.
      const StringAdd add = TrimView(part.substr(0, colon)) == U"kernel" ? &IFilterBuilder::AddSysArchFilter
                                                                          : &IFilterBuilder::AddArchFilter;
      return Strings(part.substr(colon + 1), b, add);
    });
  }

  // Unlike the other handlers it builds a local set and makes a single builder call for the whole
  // value.
  static oxa::result_t PzrMode(wview value, IFilterBuilder* b) {
    NegatableStrings set;
    bool first = true;
    ForEachPiece(value, U";", [&](wview piece) {
      wview t = TrimView(piece);
      // Only a "!" on the first piece negates the set; on later pieces it stays part of the text.
      if (first && !t.empty() && t[0] == U'!') {
        set.negated = true;
        t.remove_prefix(1);
      }
      first = false;
      // Pieces are trimmed but not skipped when empty, so an empty piece still adds an empty
      // string to the set.
      set.values.push_back(WideToU16(t));
    });
    const oxa::result_t r = b->AddPzrModeFilter(set);
    // A success code other than kOk is reported to the caller as kOk.
    return oxa::Failed(r) ? r : oxa::kOk;
  }

  oxa::result_t Expressions(const wstring& name, wview value, IFilterBuilder* b) {
    uint32_t kind = 0;
    // A name whose kind is unknown adds nothing and still counts as success.
    if (!ExpressionKind(name, kind)) return oxa::kOk;
    // Empty parts between ";" are skipped. A part made only of spaces gives no tokens and fails in
    // ParseExpression with kErrInvalidArgument.
    for (const auto& part : Split(wstring(value), U";")) {
      if (part.empty()) continue;
      TokenList list(part);
      TokenIter current = list.tokens().begin();
      oxa::intrusive_ptr<IFilter> filter;
      oxa::result_t r = ParseExpression(factory_.get(), current, list.tokens().end(), filter);
      if (oxa::Failed(r)) return r;
      // The whole parsed tree is added under the single kind taken from the attribute name.
      r = b->AddFilter(kind, filter.get());
      if (oxa::Failed(r)) return r;
    }
    return oxa::kOk;
  }

  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
  oxa::intrusive_ptr<oxa::ITracer> tracer_;
  oxa::intrusive_ptr<IFilterFactory> factory_;
  bool lenient_;
  // Scratch values handed to the builder by reference (one thread at a time).
  wstring name_, value_;
  u16string_t text_;
  NegatableAlternatives alternatives_;
  ApplicationValue application_;
  std::vector<NumberSet> sets_;
};

// Splits a full attribute string into name=value pairs and forwards each pair, trimmed, to the
// wrapped IAttributeParser, which does the work. It keeps a locator for tracing.
class StringExParserImpl : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                           public oxa::object::Ifaces<IStringParser> {
 public:
  StringExParserImpl(oxa::IServiceLocator* locator, IAttributeParser* parser)
      : locator_(locator), tracer_(RequireTracer(locator)), parser_(parser) {}

  [[nodiscard]] oxa::result_t Parse(const u16string_t& text, IFilterBuilder* builder) noexcept override {
    // A parser is required; without one every call fails.
    if (builder == nullptr || !parser_) return oxa::kErrInvalidArgument;
    // Empty text adds nothing and succeeds.
    if (text.empty()) return oxa::kOk;
    try {
      // "os=win:lang=en" gives two pairs. Utf16ToWide throws on a lone surrogate, which ends in
      // the catch below.
      for (const auto& raw : Split(Utf16ToWide(text), U":")) {
        const wstring part = Trim(raw);
        // An empty pair, as from "a=b::c=d" or a trailing ":", fails the whole call.
        if (part.empty()) return oxa::kErrInvalidArgument;
        const auto pieces = Split(part, U"=");
        // Exactly one "=" is required per pair; "a=b=c" fails. Pairs before a failing one have
        // already reached the builder.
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
  // The factory is needed later to build "gen" expression trees, so it is checked here.
  if (factory == nullptr) return oxa::kErrInvalidArgument;
  return CreateAndQuery<StringParserImpl>(locator, out, factory, lenient);
}

oxa::result_t CreateStringParser(oxa::IServiceLocator* locator, IAttributeParser* parser,
                                 IStringParser** out) noexcept {
  // The wrapped parser is not checked here; a null one makes each later Parse call fail.
  return CreateAndQuery<StringExParserImpl>(locator, out, parser);
}

}  // namespace filtering
}  // namespace updater
