// Helpers shared inside the filtering library: wide texts, integer
// conversion, the expression tokenizer and parser, and the trace helper.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/rtl/error_handling.h"
#include "oxa/intrusive_ptr.h"
#include "updater/filtering/filtering.h"

namespace updater {
namespace filtering {

using wstring = std::u32string;
using wview = std::u32string_view;

void AppendDecimal(u16string_t& out, int64_t value);

// Whole-text signed 32-bit decimal ("+"/"-", digits); throws std::bad_cast.
int32_t ParseInt32(wview text);

wstring Lower16ToWide(const u16string_t& text);  // unit by unit, A-Z folded
void Lower16ToWide(const u16string_t& text, wstring& out);  // into `out`, keeping its room
u16string_t WideToU16(wview text);               // code points above 0xFFFF as pairs
void AssignWide(u16string_t& out, wview text);   // as WideToU16, keeping `out`'s room
wstring Utf16ToWide(const u16string_t& text);    // pairs combined; throws bad_cast
inline bool IsSpace(char32_t c) { return c == U' ' || (c >= 0x09 && c <= 0x0D); }
inline wview TrimView(wview text) {
  size_t b = 0, e = text.size();
  while (b < e && IsSpace(text[b])) ++b;
  while (e > b && IsSpace(text[e - 1])) --e;
  return text.substr(b, e - b);
}
wstring Trim(const wstring& text);
// Cuts at every character of `separators`, keeping empty pieces.
std::vector<wstring> Split(const wstring& text, const char32_t* separators);

// Split without copies: `piece(view)` for every piece, empty ones included.
// The views point into `text`.
template <class F>
void ForEachPiece(wview text, wview separators, F&& piece) {
  size_t start = 0;
  if (separators.size() <= 2 && !separators.empty()) {  // the usual cases, without a search per character
    const char32_t first = separators[0], second = separators.back();
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == first || text[i] == second) {
        piece(text.substr(start, i - start));
        start = i + 1;
      }
    }
    piece(text.substr(start));
    return;
  }
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || separators.find(text[i]) != wview::npos) {
      piece(text.substr(start, i - start));
      start = i + 1;
    }
  }
}

enum TokenKind : int32_t {
  kTokenKeyword = 1,
  kTokenOpen = 2,
  kTokenClose = 3,
  kTokenLiteral = 4,
  kTokenWord = 5,
  kTokenRange = 6,
  kTokenRegexp = 7,
};

struct Token {
  int32_t kind;
  wstring text;
};

class TokenList {
 public:
  explicit TokenList(const wstring& text);
  const std::vector<Token>& tokens() const { return tokens_; }

 private:
  std::vector<Token> tokens_;
};

Token ClassifyToken(const wstring& text, bool literal, bool regexp, bool range);
Range ParseRangeToken(const wstring& text);
using TokenIter = std::vector<Token>::const_iterator;

// Expressions from an index nest a few levels; deeper input is refused
// (kErrOutOfRange) before the recursion could exhaust the stack.
constexpr int kMaxExpressionDepth = 64;
// Every recursive walk over a filter tree (digests, texts, matching, the
// builder cache's keys) stops here: an expression inside a builder's kind
// sequences, with room to spare.
constexpr int kMaxFilterDepth = 128;

// One level of the calling thread's walk over a filter tree: a level beyond
// kMaxFilterDepth throws a result-code exception (kErrOutOfRange). The count
// is per thread, so concurrent walks of shared trees need no lock.
class WalkLevel {
 public:
  WalkLevel();
  ~WalkLevel() { --depth_; }
  WalkLevel(const WalkLevel&) = delete;
  WalkLevel& operator=(const WalkLevel&) = delete;

 private:
  static thread_local int depth_;
};

// One expression from `current`, `depth` levels down; word and bound
// conversions throw bad_cast; nesting beyond kMaxExpressionDepth answers
// kErrOutOfRange.
oxa::result_t ParseExpression(IFilterFactory* factory, TokenIter& current, TokenIter end,
                              oxa::intrusive_ptr<IFilter>& out, int depth = 0);

// Inside a catch block: traces the exception under "updf" with `method`
// and answers its code (own code, kErrOutOfMemory, kErrUnspecifiedError).
oxa::result_t TraceFilteringException(oxa::IServiceLocator* locator, const char* method) noexcept;

// The locator's tracer; throws oxa::GetInterfaceException without one.
oxa::intrusive_ptr<oxa::ITracer> RequireTracer(oxa::IServiceLocator* locator);

// Throws a result-code exception for a negative code.
inline void Check(oxa::result_t r) {
  if (oxa::Failed(r)) OXA_THROW_RESULT(r);
}

inline oxa::intrusive_ptr<ISequence> NewSequence(IFilterFactory* factory, uint32_t type) {
  oxa::intrusive_ptr<ISequence> seq;
  Check(factory->CreateFilterObject(type, seq.Ref()));
  return seq;
}

// Where one builder's trees take their objects from (single owner): slabs
// of a few dozen trees, each freed when its last object has ended.
class FilterArena {
 public:
  FilterArena() = default;
  FilterArena(const FilterArena&) = delete;
  FilterArena& operator=(const FilterArena&) = delete;
  ~FilterArena();

 private:
  friend struct ArenaAccess;
  void* slab_ = nullptr;
};

// Whether `factory` is this library's own (whose objects an arena can make).
bool IsOwnFactory(IFilterFactory* factory) noexcept;

// The library's filter objects made in `arena`, as its factory makes them.
oxa::intrusive_ptr<ISequence> ArenaSequence(FilterArena& arena, uint32_t type);
oxa::intrusive_ptr<IFilter> ArenaString(FilterArena& arena, const u16string_t& text);
oxa::intrusive_ptr<IFilter> ArenaPattern(FilterArena& arena, const u16string_t& pattern);
oxa::intrusive_ptr<IFilter> ArenaNumber(FilterArena& arena, int32_t value);
oxa::intrusive_ptr<IFilter> ArenaRange(FilterArena& arena, const Range& range);
oxa::intrusive_ptr<IFilter> ArenaNegation(FilterArena& arena, IFilter* inner);
// Adds `child` to an arena's sequence, taking over the caller's reference
// (released when the child cannot be added).
void AdoptChild(ISequence* sequence, IFilter* child);

// An empty builder tree: an "hr" root holding `count` empty "or" sequences,
// the one for kind k flagged k + 1; from `arena` when there is one (the
// library's own factory), from `factory` otherwise.
void NewKindTree(IFilterFactory* factory, FilterArena* arena, oxa::intrusive_ptr<ISequence>& root,
                 oxa::intrusive_ptr<ISequence>* kinds, uint32_t count);

// A matcher over the tree that `tree` (an out-parameter call) hands over.
template <class TreeResult>
oxa::result_t MatcherOverTree(oxa::IServiceLocator* locator, IMatcher** out, TreeResult tree) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  oxa::intrusive_ptr<IFilter> filter;
  const oxa::result_t r = tree(filter.Ref());
  if (oxa::Failed(r)) return r;
  return CreateMatcher(locator, filter.get(), out);
}

// An object that holds its locator; creation functions share this shape.
// The implementation's constructor takes (locator, args...).
template <class Impl, class Face, class... A>
oxa::result_t CreateAndQuery(oxa::IServiceLocator* locator, Face** out, A&&... args) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  try {
    auto object = oxa::MakeObject<Impl>(locator, std::forward<A>(args)...);
    return object->QueryInterface(Face::kIid, reinterpret_cast<void**>(out));
  } catch (...) {
    static_cast<void>(oxa::TraceCurrentException(locator, "Exception during object construction: "));
    return oxa::CurrentExceptionToResultCode();
  }
}

}  // namespace filtering
}  // namespace updater
