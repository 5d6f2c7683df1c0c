/*
 * Reads an older-layout index by walking its elements depth-first and passing each start and end
 * to handlers that keep their own stack of element names. The root's attributes fill the index
 * record and keep the few values that file entries inherit. Each "FileDescription" or "Registry"
 * element appends a record, offers its conditions and stays pending until its end, when the
 * collected conditions become the record's filter. "LocLang" and "OS" children add conditions to
 * the pending record, and any other element is skipped with everything inside it. readPublicKeys
 * handles only the root's direct children whose UpdateType is "XjKEY", through the same file
 * handling.
 */
#include "older_index.h"

#include <stdexcept>

#include "varno/base/paths.h"

namespace VARNO {
namespace index_detail {

namespace {

// Root attributes that a file entry takes over when its own is blank; ComponentID is also
// normalized and split on the way.
const char* const kInherited[] = {"Target", "ComponentID", "OS", "AppName", "Arch", "SysArch"};

// Linear search, so of a repeated name the first value is returned; an absent name gives an empty
// string.
NoCaseString ValueOf(const LAX::Attributes& attributes, const char* name) {
  for (const auto& a : attributes) {
    if (a.first == name) return a.second;
  }
  return NoCaseString();
}

}  // namespace

bool OlderIndexReader::walk(LAX::Reader& reader, int depth) {
  // A call at depth 20 or more returns false at once, so a walk started at 0 reads twenty nested
  // levels.
  if (depth + 1 > 20) return false;
  for (;;) {
    LAX::Element element;
    // A nonzero result means there is no further element at this level, which ends the loop as a
    // success.
    if (reader.readElement(element, 0) != 0) return true;
    LAX::Attributes attributes;
    reader.readAttributes(element, attributes);
    start(NoCaseString(element.name, element.nameLength), attributes);
    // Children are walked before end() so that a file's LocLang and OS conditions are offered
    // while its record is still pending.
    if (reader.hasContent(element) && !walk(reader, depth + 1)) return false;
    end();
    reader.skipElement(element, 20);
    if (reader.endElement(element) != 0) return false;
  }
}

void OlderIndexReader::start(const NoCaseString& name, const LAX::Attributes& attributes) {
  // An empty current name means this is the first element, which becomes current without being
  // pushed.
  if (current_.empty()) {
    current_ = name;
  } else if (!(current_ == name)) {
    // The name stack is capped at 64 entries; a deeper document throws rather than growing it.
    if (enclosing_.size() >= 64)
      throw std::runtime_error("Parse error: too deep index file XML structure");
    enclosing_.push_back(current_);
    current_ = name;
  }
  // Inside a skipped element each descendant only deepens the count, so none of them reaches the
  // handlers; end() unwinds one per element.
  if (skipDepth_ != 0) {
    ++skipDepth_;
    return;
  }
  if (name == "UpdateFiles") {
    rootAttributes(attributes);
  } else if (name == "FileDescription" || name == "Registry") {
    file(attributes);
  } else if (name == "LocLang") {
    const NoCaseString lang = ValueOf(attributes, "Lang");
    // A LocLang directly under the root sets the language for every file that names none;
    // elsewhere a non-blank Lang becomes a condition of the pending file and marks it as having
    // its own language.
    if (!enclosing_.empty() && enclosing_.back() == "UpdateFiles") {
      rootLanguage_ = lang;
    } else if (!IsBlank(lang)) {
      offer("Lang", lang);
      fileLanguage_ = true;
    }
  } else if (name == "OS") {
    offer("osold", ValueOf(attributes, "Name"));
  } else {
    ++skipDepth_;
  }
}

void OlderIndexReader::end() {
  // end() runs for every element, but only the one that left a pending record finishes it: the
  // root language is offered if the file set none, then the conditions offered so far are taken as
  // its filter.
  if ((current_ == "FileDescription" || current_ == "Registry") && pending_ != nullptr) {
    if (!fileLanguage_ && !rootLanguage_.empty()) offer("Lang", rootLanguage_);
    pending_->filter = TakeFilter(ctx_, "Can't get filter for file");
    pending_ = nullptr;
  }
  if (!enclosing_.empty()) {
    current_ = enclosing_.back();
    enclosing_.pop_back();
  }
  if (skipDepth_ != 0) --skipDepth_;
}

void OlderIndexReader::offer(const char* key, const NoCaseString& value) {
  static_cast<void>(OfferCondition(ctx_, key, value));  // a refused condition is not a failure here
}

void OlderIndexReader::rootAttributes(const LAX::Attributes& attributes) {
  FileInfo& record = ctx_.indexRecord;
  for (const auto& a : attributes) {
    const NoCaseString& name = a.first;
    const NoCaseString& value = a.second;
    if (name == "UpdateDate") {
      // An invalid date is ignored here, whereas an invalid FileDate on a file throws.
      if (value.isValidDate()) record.updateDate = value;
    } else if (name == "BlackDate") {
      if (value.isValidDate()) record.blackListDate = value;
    } else if (name == "SolvePeriod") {
      if (!value.empty()) static_cast<void>(value.toLong(record.blackListSolvePeriod));
    } else if (name == "ApplyPeriod") {
      if (!value.empty()) record.applyPeriod = value;
    } else if (name == "ApplyReaction") {
      if (!value.empty()) record.applyAction = value;
    } else if (name == "Realm") {
      if (!value.empty()) record.parameters.emplace_back(NoCaseString("Realm"), value);
    } else if (name == "DiffsPath") {
      // The path is checked as relative with its first "@ServerPath@" removed; the stored value is
      // later copied into each file's parameters.
      NoCaseString path = value;
      static_cast<void>(path.replaceFirst("@ServerPath@", ""));
      CheckRelativePath(path, "Invalid parameter 'DiffsPath'");
      rootValues_[name] = value;
    } else {
      // Other names are kept only when listed in kInherited; the rest of the root's attributes are
      // dropped.
      for (const char* n : kInherited) {
        if (name == n) rootValues_[name] = value;
      }
    }
  }
}

void OlderIndexReader::file(const LAX::Attributes& attributes) {
  fileLanguage_ = false;
  FileInfo& record = AppendRecord(ctx_);
  // Apply period and action start from the root's values and are replaced by the element's own, if
  // it has them.
  record.applyPeriod = ctx_.indexRecord.applyPeriod;
  record.applyAction = ctx_.indexRecord.applyAction;
  for (const char* n : kInherited) {
    const auto root = rootValues_.find(NoCaseString(n));
    // An inherited value is used only when the root gave a non-empty one and the element's own is
    // blank, so the element's own attribute wins.
    if (root == rootValues_.end() || root->second.empty() || !IsBlank(ValueOf(attributes, n)))
      continue;
    NoCaseString value = root->second;
    if (value == "" || !(NoCaseString(n) == "ComponentID")) {
      offer(n, value);
      continue;
    }
    // An empty normalization result keeps the raw value, which is then split into the record's
    // component ids and offered as the condition.
    const NoCaseString normalized = NormalizeComponentIds(ctx_, value, true);
    if (!normalized.empty()) value = normalized;
    record.componentIds = SplitComponentIds(value);
    offer(n, value);
  }
  const auto diffs = rootValues_.find(NoCaseString("DiffsPath"));
  if (diffs != rootValues_.end() && !diffs->second.empty()) {
    record.parameters.emplace_back(NoCaseString("DiffsPath"), diffs->second);
  }
  for (const auto& a : attributes) {
    const NoCaseString& name = a.first;
    NoCaseString value = a.second;
    // Blank attributes are dropped entirely: they neither replace an inherited value nor become
    // conditions.
    if (IsBlank(value)) continue;
    if (name == "ComponentID") {
      const NoCaseString normalized = NormalizeComponentIds(ctx_, value, true);
      if (!normalized.empty()) value = normalized;
      record.componentIds = SplitComponentIds(value);
    }
    // Every attribute is offered as a condition first; acceptance only decides whether an
    // unrecognized name is kept, e.g. a refused "Foo" is stored as the parameter ("Foo", value).
    const bool condition = oxa::Succeeded(OfferCondition(ctx_, name.c_str(), value));
    if (name == "UpdateType") {
      record.fileType = ParseUpdateType(value);
    } else if (name == "Filename") {
      CheckName(value, "Invalid parameter 'Filename'");
      record.fileName = value;
    } else if (name == "ServerFolder") {
      CheckRelativePath(value, "Invalid parameter 'ServerFolder'");
      // ServerFolder is appended to the index's own relative URL path, whereas RelativeSrvPath
      // replaces it.
      record.relativeUrlPath = ctx_.indexRecord.relativeUrlPath + value;
    } else if (name == "RelativeSrvPath") {
      CheckRelativePath(value, "Invalid parameter 'RelativeSrvPath'");
      record.relativeUrlPath = value;
    } else if (name == "LocalPath") {
      CheckLocalPath(value, ctx_.callbacks, "Invalid parameter 'LocalPath'");
      record.localPath = value;
      record.originalLocalPath = value;
    } else if (name == "FileSize") {
      static_cast<void>(value.toLong(record.size));
    } else if (name == "FileDate") {
      if (!value.isValidDate())
        throw std::invalid_argument("Invalid date format '" + value.str() + "'");
      record.date = value;
    } else if (name == "FixName") {
      record.fixName = value;
    } else if (name == "SolvePeriod") {
      static_cast<void>(value.toLong(record.blackListSolvePeriod));
    } else if (name == "Body") {
      record.inlineContent = Base64DecodeStd(value.data(), value.size());
    } else if (name == "Nolt") {
      record.signature = Base64DecodeStd(value.data(), value.size());
    } else if (name == "ApplyPeriod") {
      record.applyPeriod = value;
    } else if (name == "ApplyReaction") {
      record.applyAction = value;
    } else if (name == "CustomAction") {
      record.customActionText = value;
      CustomActionListParser<std::vector<CustomAction>>().parse(value, record.customActions);
    } else if (name == "Shell") {
      ShellListParser<std::vector<ShellType::Enum>>().parse(value, record.shells);
    } else if (name == "Sorted") {
      // Any value but "0" turns sorting on.
      record.sorted = !(value == "0");
    } else if (!condition) {
      if (record.parameters.size() >= kMaxIndexEntries)
        throw std::runtime_error("Too many entries in index");
      record.parameters.emplace_back(name, value);
    }
  }
  // With no LocalPath the base folder text is used, before the environment expansion below.
  if (record.originalLocalPath.empty()) {
    record.localPath = BaseFolderText();
    record.originalLocalPath = BaseFolderText();
  }
  if (record.fileName.empty()) {
    throw std::invalid_argument("File name is not specified while parsing XML file section");
  }
  // Expansion comes before canonization so that values brought in by %Name% are checked by
  // CanonizeFolderPath too.
  ExpandEnvironmentStrings(record.localPath, &ctx_.callbacks);
  ExpandEnvironmentStrings(record.relativeUrlPath, &ctx_.callbacks);
  if (!CanonizeFolderPath(record.localPath))
    throw std::runtime_error("Invalid parameter 'LocalPath'");
  if (!CanonizeFolderPath(record.relativeUrlPath))
    throw std::runtime_error("Invalid parameter 'ServerFolder'");
  // Registry and public key entries hand their decoded Body to the checker; a registry is tied to
  // this index's id, a public key to 0.
  if (record.fileType == signature6Registry && ctx_.checker != nullptr) {
    ctx_.checker->addRegistry(record.inlineContent.data(), record.inlineContent.size(),
                              ctx_.indexRecord.indexId);
  } else if (record.fileType == signature6PublicKey && ctx_.checker != nullptr) {
    ctx_.checker->addRegistry(record.inlineContent.data(), record.inlineContent.size(), 0);
  }
  // Left pending until end(), which attaches the filter; meanwhile LocLang and OS children add
  // conditions to it.
  pending_ = &record;
}

void OlderIndexReader::readPublicKeys(LAX::Reader& reader) {
  LAX::Element root;
  // Returns without reading anything when the root is not "UpdateFiles" or has no children.
  if (reader.readElement(root, 0) != 0) return;
  if (!(NoCaseString(root.name, root.nameLength) == "UpdateFiles") || !reader.hasContent(root))
    return;
  for (;;) {
    LAX::Element child;
    if (reader.readElement(child, 0) != 0) return;
    const NoCaseString name(child.name, child.nameLength);
    LAX::Attributes attributes;
    reader.readAttributes(child, attributes);
    // current_ is set so that end() recognizes the element and attaches the filter to the record
    // file() just appended; deeper levels are skipped whole.
    if ((name == "Registry" || name == "FileDescription") &&
        ValueOf(attributes, "UpdateType") == "XjKEY") {
      current_ = name;
      file(attributes);
      end();
    }
    reader.skipElement(child, 20);
    if (reader.endElement(child) != 0) return;
  }
}

}  // namespace index_detail
}  // namespace VARNO
