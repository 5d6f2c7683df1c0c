/*
 * Gives the index readers shared helpers that work on one ReadContext. They offer conditions to
 * the filtering parser and take the built filter, normalize component id lists, and refuse names
 * and paths that are absolute, climb with ".." or hold control characters. They also append file
 * records under the entry cap. Failures are std::runtime_error with the caller's message, except
 * that running out of memory during text conversion is std::bad_alloc.
 */
#include "index_common.h"

#include <algorithm>

#include "oxa/text/convert.h"
#include "varno/base/paths.h"

namespace VARNO {
namespace index_detail {

namespace {

updater::filtering::u16string_t ToU16(const char* text, size_t size) {
  updater::filtering::u16string_t out;
  const oxa::result_t r = oxa::text::AppendUtf8AsUtf16(text, text + size, out, 0);
  // Out of memory propagates as std::bad_alloc; any other conversion failure means the index text
  // is not valid UTF-8.
  if (r == oxa::kErrOutOfMemory) throw std::bad_alloc();
  if (oxa::Failed(r)) throw std::runtime_error("Invalid UTF-8 text in index");
  return out;
}

}  // namespace

// The parser's result goes back unchanged, so the caller decides what an unsupported key means.
oxa::result_t OfferCondition(ReadContext& ctx, const char* key, const NoCaseString& value) {
  return ctx.parser->Parse(ToU16(key, std::char_traits<char>::length(key)),
                           ToU16(value.data(), value.size()), ctx.builder);
}

oxa::intrusive_ptr<updater::filtering::IFilter> TakeFilter(ReadContext& ctx, const char* message) {
  oxa::intrusive_ptr<updater::filtering::IFilter> filter;
  // A failed build and a null filter both fail the entry with the given message.
  if (oxa::Failed(ctx.builder->GetResult(filter.Ref())) || !filter)
    throw std::runtime_error(message);
  return filter;
}

// Splits at ';' or ',', trims each piece, optionally expands %Name% variables and drops empty
// pieces; with name resolution on, a resolved name that differs follows its id. Example: "a, b;;c"
// with a resolving to Alpha gives "a;Alpha;b;c".
NoCaseString NormalizeComponentIds(ReadContext& ctx, const NoCaseString& value, bool expand) {
  NoCaseString joined;
  for (NoCaseString piece : SplitAtAny(value, ";,")) {
    piece.trim();
    if (expand) ExpandEnvironmentStrings(piece, &ctx.callbacks);
    if (piece.empty()) continue;
    if (!joined.empty()) joined += ';';
    joined += piece;
    if (ctx.resolveNames && ctx.resolver != nullptr) {
      const NoCaseString resolved = ctx.resolver->ResolveName(piece);
      if (!resolved.empty() && !(resolved == piece)) {
        joined += ';';
        joined += resolved;
      }
    }
  }
  return joined;
}

std::vector<NoCaseString> SplitComponentIds(const NoCaseString& normalized) {
  return SplitAtAny(normalized, ";,");
}

// Empty text, or text of spaces only, counts as blank; tabs do not.
bool IsBlank(const NoCaseString& text) { return text.find_first_not_of(" ") == NoCaseString::npos; }

namespace {

// "." or "..", by length first: nearly every name is neither.
bool IsDots(const NoCaseString& name) {
  return (name.size() == 1 || name.size() == 2) && name[0] == '.' && name[name.size() - 1] == '.';
}

}  // namespace

// Refuses control characters, DEL, either slash, and the names "." and ".."; an empty name passes.
void CheckName(const NoCaseString& name, const char* message) {
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '/' || c == '\\') throw std::runtime_error(message);
  }
  if (IsDots(name)) throw std::runtime_error(message);
}

void CheckRelativePath(const NoCaseString& path, const char* message) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) throw std::runtime_error(message);
  // A ':' as the second character marks a drive path such as "C:x", which is refused like a
  // leading slash.
  if (path.size() >= 2 && path[1] == ':') throw std::runtime_error(message);
  size_t start = 0;
  // The loop runs up to size() inclusive so that the last segment is checked too: "a/.." is
  // refused just as "a/../b" is, while "..." and "a..b" pass.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size()) {
      const unsigned char u = static_cast<unsigned char>(path[i]);
      if (u < 0x20 || u == 0x7F) throw std::runtime_error(message);
      if (path[i] != '/' && path[i] != '\\') continue;
    }
    if (i - start == 2 && path[start] == '.' && path[start + 1] == '.')
      throw std::runtime_error(message);
    start = i + 1;
  }
}

void CheckLocalPath(const NoCaseString& path, IVariableSource& variables, const char* message) {
  // A "%" without its closing one would hide the rest of the path from the
  // check (a variable is removed up to the next "%", and there is none).
  if (std::count(path.begin(), path.end(), '%') % 2 != 0) throw std::runtime_error(message);
  NoCaseString rest = path;
  // Only a leading variable is handled apart from the rest. It must be one the callbacks know, and
  // it is cut off together with the separators after it, so "%BaseFolder%\bin\x.dll" leaves
  // "bin\x.dll" for the relative check. The even count above guarantees that the closing '%'
  // exists.
  if (!rest.empty() && rest[0] == '%') {
    const size_t close = rest.find('%', 1);
    NoCaseString value;
    if (!variables.environmentVariable(rest.substr(1, close - 1), value))
      throw std::runtime_error(message);
    rest = rest.substr(close + 1);
    while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.erase(0, 1);
  }
  CheckRelativePath(RemoveVariables(rest), message);
}

FileInfo& AppendRecord(ReadContext& ctx) {
  // The cap is checked before adding, so at most kMaxIndexEntries records exist.
  if (ctx.out.files.size() >= kMaxIndexEntries)
    throw std::runtime_error("Too many entries in index");
  ctx.out.files.emplace_back(NoCaseString(), NoCaseString("/"), base, false);
  FileInfo& record = ctx.out.files.back();
  // A new record takes the index's folder and id; the reader fills in the rest.
  record.relativeUrlPath = ctx.indexRecord.relativeUrlPath;
  record.indexId = ctx.indexRecord.indexId;
  return record;
}

const NoCaseString& BaseFolderText() {
  // Built once, on first use.
  static const NoCaseString text("%BaseFolder%");
  return text;
}

}  // namespace index_detail
}  // namespace VARNO
