// Helpers shared by the two index layouts: filter conditions, component-id
// normalization, confinement of names and paths, standard base64.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "varno/index/index_reader.h"

namespace VARNO {
namespace index_detail {

using AttributeMap = std::map<NoCaseString, NoCaseString, NoCaseLess>;

// What both layouts read with.
struct ReadContext {
  IComponentNameResolver* resolver;
  FileInfo& indexRecord;
  IndexContents& out;
  IRegistrySink* checker;
  IIndexCallbacks& callbacks;
  updater::filtering::IAttributeParser* parser;
  updater::filtering::ITreeBuilder* builder;
  bool resolveNames;
};

// The attribute parser's answer for one condition.
[[nodiscard]] oxa::result_t OfferCondition(ReadContext& ctx, const char* key,
                                           const NoCaseString& value);
// The tree builder's filter; throws runtime_error(message) on failure.
oxa::intrusive_ptr<updater::filtering::IFilter> TakeFilter(ReadContext& ctx, const char* message);
// Pieces at ";" and ",", trimmed, joined with ";", each followed by its
// resolved name when that differs; `expand` expands %Name% in each piece.
NoCaseString NormalizeComponentIds(ReadContext& ctx, const NoCaseString& value, bool expand);
std::vector<NoCaseString> SplitComponentIds(const NoCaseString& normalized);
bool IsBlank(const NoCaseString& text);
// A file name: not empty is not required here, but no separator, NUL or
// control character.
void CheckName(const NoCaseString& name, const char* message);
// A path from an index: not absolute, no ".." segment, no NUL or control
// character.
void CheckRelativePath(const NoCaseString& path, const char* message);
// A local folder from an index: a leading %Name% may make it absolute; what
// follows must pass CheckRelativePath.
// A leading %Name% must be one of the product's own folder variables
// (`variables` knows it): the process environment may not choose where
// index entries are written.
void CheckLocalPath(const NoCaseString& path, IVariableSource& variables, const char* message);
// Appends a record, refusing more than kMaxIndexEntries.
FileInfo& AppendRecord(ReadContext& ctx);
const NoCaseString& BaseFolderText();

}  // namespace index_detail
}  // namespace VARNO
