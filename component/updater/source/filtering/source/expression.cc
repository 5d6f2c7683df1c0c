/*
 * Holds the helpers shared across the filtering code: strict int32 parsing, conversion between
 * UTF-16 and wide text (with ASCII lowercasing), trimming and splitting, and the expression
 * language. Expression text is cut into tokens by TokenList, and ParseExpression walks the tokens
 * by recursive descent through a shared iterator. The prefix operators "or", "and", "hr" and "not"
 * take a parenthesised operand list. Leaves become string, regexp, range or number filters made by
 * an IFilterFactory. Failures are thrown, and the noexcept entry points turn them into result
 * codes.
 */
#include <cstdio>
#include <typeinfo>

#include "filtering_internal.h"

namespace updater {
namespace filtering {

// Accepts an optional sign and then digits only; "", "+", " 5" and "1e3" throw std::bad_cast.
// Example: "-2147483648" accumulates 2147483648 and is negated to INT32_MIN.
int32_t ParseInt32(wview text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == U'+' || text[i] == U'-')) negative = text[i++] == U'-';
  if (i == text.size()) throw std::bad_cast();
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < U'0' || text[i] > U'9') throw std::bad_cast();
    value = value * 10 + (text[i] - U'0');
    // 2147483648 is allowed here so the negative limit can pass. Stopping right past it keeps very
    // long digit strings from overflowing int64.
    if (value > int64_t{2147483648}) throw std::bad_cast();
  }
  if (negative) value = -value;
  // Catches "+2147483648", which passed the loop but does not fit when positive.
  if (value > INT32_MAX || value < INT32_MIN) throw std::bad_cast();
  return static_cast<int32_t>(value);
}

// Widens each UTF-16 unit on its own, so surrogate pairs are not joined, and lowercases ASCII
// letters only.
void Lower16ToWide(const u16string_t& text, wstring& out) {
  out.resize(text.size());
  const char16_t* in = text.data();
  char32_t* d = out.data();
  for (size_t i = 0, n = text.size(); i < n; ++i) {
    const char32_t c = in[i];
    // Unsigned wraparound makes one compare enough: 'B' (66) gives 1 and becomes 'b' (98), while
    // '@' (64) wraps to a huge value and is kept as is.
    d[i] = c - U'A' < 26 ? c + 32 : c;
  }
}

wstring Lower16ToWide(const u16string_t& text) {
  wstring out;
  Lower16ToWide(text, out);
  return out;
}

void AssignWide(u16string_t& out, wview text) {
  size_t units = text.size();
  // Each code point above 0xFFFF needs a second UTF-16 unit, so `units` is the exact output
  // length.
  for (char32_t c : text) units += c > 0xFFFF;
  out.resize_for_overwrite(static_cast<u16string_t::size_type>(units));
  char16_t* d = out.data();
  // A fast path for the case where every code point fits in a single unit.
  if (units == text.size()) {  // no pairs to make
    for (char32_t c : text) *d++ = static_cast<char16_t>(c);
    return;
  }
  for (char32_t c : text) {
    if (c > 0xFFFF) {
      // For U+1F600: c becomes 0xF600, giving high unit 0xD800+0x3D = 0xD83D and low unit
      // 0xDC00+0x200 = 0xDE00.
      c -= 0x10000;
      *d++ = static_cast<char16_t>(0xD800 + (c >> 10));
      *d++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      *d++ = static_cast<char16_t>(c);
    }
  }
}

u16string_t WideToU16(wview text) {
  u16string_t out;
  AssignWide(out, text);
  return out;
}

// Joins surrogate pairs into code points. A high surrogate without a following low one, or a lone
// low surrogate, throws std::bad_cast.
wstring Utf16ToWide(const u16string_t& text) {
  wstring out;
  out.reserve(text.size());
  for (uint32_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) throw std::bad_cast();
      // The index is advanced past the low unit it consumes.
      out += 0x10000 + ((c - 0xD800) << 10) + (char32_t(text[++i]) - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      throw std::bad_cast();
    } else {
      out += c;
    }
  }
  return out;
}

wstring Trim(const wstring& text) { return wstring(TrimView(text)); }

// Splits at any character in `separators` and keeps empty pieces: "a::b" gives "a", "", "b", and
// empty text gives one empty string.
std::vector<wstring> Split(const wstring& text, const char32_t* separators) {
  std::vector<wstring> out;
  const std::u32string_view set(separators);
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || set.find(text[i]) != std::u32string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The flags win in the order range, regexp, literal. Only unflagged text is checked for
// parentheses, keywords, a bare "*" (an open range) or a plain word.
Token ClassifyToken(const wstring& text, bool literal, bool regexp, bool range) {
  if (range) return {kTokenRange, text};
  if (regexp) return {kTokenRegexp, text};
  if (literal) return {kTokenLiteral, text};
  if (text == U"(") return {kTokenOpen, text};
  if (text == U")") return {kTokenClose, text};
  if (text == U"or" || text == U"and" || text == U"not" || text == U"hr" || text == U"r")
    return {kTokenKeyword, text};
  if (text == U"*") return {kTokenRange, text};
  return {kTokenWord, text};
}

// "#...#" delimits a literal, taken verbatim with spaces and commas. "[...]" makes one range token
// with its commas kept. Outside these, spaces and commas only separate tokens, and "(" and ")" are
// tokens of their own. Example: "or(1,[2,*])" gives or, (, 1, range "2,*", ).
TokenList::TokenList(const wstring& text) {
  wstring buffer;
  bool inLiteral = false;
  bool inRange = false;
  auto emit = [&] {
    if (!buffer.empty()) tokens_.push_back(ClassifyToken(buffer, false, false, false));
    buffer.clear();
  };
  for (char32_t c : text) {
    if (c == U'#') {
      if (inLiteral) {
        // A literal that directly follows the keyword "r" becomes a regexp token, as in "r#a.*#".
        const bool regexp = !tokens_.empty() && tokens_.back().kind == kTokenKeyword &&
                            tokens_.back().text == U"r";
        tokens_.push_back(ClassifyToken(buffer, true, regexp, false));
        buffer.clear();
        inLiteral = false;
      } else {
        emit();
        inLiteral = true;
      }
    } else if (inLiteral) {
      buffer += c;
    } else if (c == U'(' || c == U')') {
      emit();
      tokens_.push_back(ClassifyToken(wstring(1, c), false, false, false));
    } else if (c == U' ') {
    } else if (c == U'[') {
      // Text gathered before "[" is emitted first so it is not merged into the range.
      emit();
      inRange = true;
    } else if (c == U']') {
      // An empty "[]" produces no token.
      if (!buffer.empty()) tokens_.push_back(ClassifyToken(buffer, false, false, true));
      buffer.clear();
      inRange = false;
    } else if (c == U',' && !inRange) {
      emit();
    } else {
      buffer += c;
    }
  }
  emit();
}

// Range text is "*" or exactly "low,high" with "*" allowed on either side: "2,*" gives low 2 and
// an open high end. Any other number of commas throws.
Range ParseRangeToken(const wstring& text) {
  Range r;
  if (text == U"*") {
    r.lowUnbounded = r.highUnbounded = true;
    return r;
  }
  const auto pieces = Split(text, U",");
  if (pieces.size() != 2) OXA_THROW_RESULT(oxa::kErrInvalidArgument);
  if (pieces[0] == U"*") r.lowUnbounded = true; else r.low = ParseInt32(pieces[0]);
  if (pieces[1] == U"*") r.highUnbounded = true; else r.high = ParseInt32(pieces[1]);
  return r;
}

namespace {

// Builds a leaf through the factory overload for `value`, then stores it as a plain IFilter in
// `out`.
template <class I, class V>
oxa::result_t MakeLeaf(IFilterFactory* factory, const V& value, oxa::intrusive_ptr<IFilter>& out) {
  oxa::intrusive_ptr<I> leaf;
  const oxa::result_t r = factory->CreateFilterObject(value, leaf.Ref());
  if (oxa::Failed(r)) return r;
  out = leaf;
  return oxa::kOk;
}

}  // namespace

thread_local int WalkLevel::depth_ = 0;

// The depth counter is per thread, so nested walks on one thread share one limit and separate
// threads do not interfere.
WalkLevel::WalkLevel() {
  if (depth_ >= kMaxFilterDepth) OXA_THROW_RESULT(oxa::kErrOutOfRange);
  ++depth_;
}

// Reads one expression starting at `current` and leaves `current` just past it, which is what lets
// the operand loop continue. Example: tokens and ( 1 [3,5] ) build an "and" sequence holding a
// number filter and a range filter.
oxa::result_t ParseExpression(IFilterFactory* factory, TokenIter& current, TokenIter end,
                              oxa::intrusive_ptr<IFilter>& out, int depth) {
  if (factory == nullptr || current == end) return oxa::kErrInvalidArgument;
  // Bounds the recursion so deeply nested input fails with kErrOutOfRange instead of exhausting
  // the stack.
  if (depth >= kMaxExpressionDepth) return oxa::kErrOutOfRange;
  const Token& token = *current;
  switch (token.kind) {
    case kTokenOpen:
    case kTokenClose:
      return oxa::kErrInvalidArgument;
    case kTokenKeyword: {
      // "r" only marks the next literal as a regexp during tokenizing, so here it is skipped and
      // the next expression is parsed.
      if (token.text == U"r") {
        ++current;
        return ParseExpression(factory, current, end, out, depth + 1);
      }
      // Any keyword other than or, and and hr is "not".
      const uint32_t op = token.text == U"or" ? kFilterOr : token.text == U"and" ? kFilterAnd
                          : token.text == U"hr" ? kFilterHr : kFilterNegate;
      ++current;
      if (current == end || current->kind != kTokenOpen) return oxa::kErrInvalidArgument;
      oxa::intrusive_ptr<ISequence> seq;
      oxa::intrusive_ptr<IFilter> result;
      // "not" has no sequence; its result appears only after its operand is parsed.
      if (op != kFilterNegate) {
        const oxa::result_t r = factory->CreateFilterObject(op, seq.Ref());
        if (oxa::Failed(r)) return r;
        result = seq;
      }
      ++current;
      if (current == end) return oxa::kErrInvalidArgument;
      for (;;) {
        if (current->kind == kTokenClose) {
          ++current;
          // Reached on ")" : for or, and and hr the sequence exists even when empty, so "or()"
          // succeeds, while "not()" has no result and fails.
          if (!result) return oxa::kErrInvalidArgument;
          out = result;
          return oxa::kOk;
        }
        oxa::intrusive_ptr<IFilter> operand;
        const oxa::result_t r = ParseExpression(factory, current, end, operand, depth + 1);
        if (oxa::Failed(r)) return r;
        if (op == kFilterNegate) {
          // "not" takes exactly one operand; a second one fails.
          if (result) return oxa::kErrUnexpected;
          oxa::intrusive_ptr<IFilterNegate> negation;
          const oxa::result_t n = factory->CreateFilterObject(operand.get(), negation.Ref());
          if (oxa::Failed(n)) return n;
          result = oxa::QueryInterfaceT<IFilter>(negation.get());
        } else {
          const oxa::result_t a = seq->Add(operand.get());
          if (oxa::Failed(a)) return a;
        }
        // Input that ends before ")" fails.
        if (current == end) return oxa::kErrInvalidArgument;
      }
    }
    case kTokenLiteral:
      ++current;
      return MakeLeaf<IFilterString>(factory, WideToU16(token.text), out);
    case kTokenRegexp:
      ++current;
      return MakeLeaf<IFilterRegexp>(factory, WideToU16(token.text), out);
    case kTokenRange: {
      ++current;
      return MakeLeaf<IFilterRange>(factory, ParseRangeToken(token.text), out);
    }
    case kTokenWord: {
      ++current;
      return MakeLeaf<IFilterNumber>(factory, ParseInt32(token.text), out);
    }
    default:
      return oxa::kErrUnexpected;
  }
}

// Unlike ParseFilterExpression's internal users, it gets a fresh token list from UTF-16 text and
// hands its reference to `*out` by Detach. Any thrown error becomes a result code.
oxa::result_t ParseFilterExpression(IFilterFactory* factory, const u16string_t& text,
                                    IFilter** out) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  try {
    TokenList list(Utf16ToWide(text));
    TokenIter current = list.tokens().begin();
    oxa::intrusive_ptr<IFilter> filter;
    const oxa::result_t r = ParseExpression(factory, current, list.tokens().end(), filter);
    if (oxa::Failed(r)) return r;
    *out = filter.Detach();
    return oxa::kOk;
  } catch (...) {
    return oxa::CurrentExceptionToResultCode();
  }
}

// Never returns null: a null locator, a failed lookup or a null interface all throw
// GetInterfaceException.
oxa::intrusive_ptr<oxa::ITracer> RequireTracer(oxa::IServiceLocator* locator) {
  oxa::intrusive_ptr<oxa::ITracer> tracer;
  const oxa::result_t r = locator == nullptr
                              ? oxa::kErrInterfaceNotSupported
                              : locator->GetInterface(oxa::ITracer::kIid, 0, tracer.Ref());
  if (oxa::Failed(r) || !tracer) {
    throw oxa::GetInterfaceException(oxa::ITracer::kIid, OXA_FILE, __LINE__,
                                     oxa::Failed(r) ? r : oxa::kErrInterfaceNotSupported);
  }
  return tracer;
}

// The message prefix is "updf", a tab and the method name; snprintf truncates it to fit 160 bytes.
oxa::result_t TraceFilteringException(oxa::IServiceLocator* locator, const char* method) noexcept {
  char message[160];
  std::snprintf(message, sizeof message, "updf\t%s: ", method);
  // The trace gets the whole chain; the answer is the short translation.
  static_cast<void>(oxa::TraceCurrentException(locator, message));
  return oxa::CurrentExceptionToResultCode();
}

}  // namespace filtering
}  // namespace updater
