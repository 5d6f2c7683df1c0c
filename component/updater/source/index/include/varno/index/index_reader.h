// Update index readers: the current layout (root "Update", Format 2.x or
// 3.x) and the older one (root "UpdateFiles"), turning a document into file
// records, parameters and exclusion rules.
//
// Failures of the current layout are std::runtime_error with fixed texts
// (or LAX::XmlException); IndexFileReader::parse turns every failure into
// false and keeps what was appended before it; std::bad_alloc propagates.
// Names and paths taken from an index are confined: a file name holding a
// separator, NUL or control character, or a path that is absolute or climbs
// with "..", is refused like any other malformed entry. Counts and sizes
// are capped before anything is allocated.
//
// A reader, its output and its document belong to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "varno/base/log.h"
#include "varno/base/nocase_string.h"
#include "varno/base/text_ops.h"
#include "varno/index/configuration.h"
#include "varno/index/file_info.h"
#include "varno/index/filtering.h"

namespace VARNO {

struct IndexParam {
  NoCaseString key;
  NoCaseString data;
  std::vector<NoCaseString> componentIds;
  oxa::intrusive_ptr<updater::filtering::IFilter> filter;
};

struct IndexExclusion {
  bool endOfLife = false;
  oxa::intrusive_ptr<updater::filtering::IFilter> filter;
  oxa::intrusive_ptr<updater::filtering::IFilter> exceptFilter;
};

struct IndexContents {
  FileList files;
  std::vector<IndexParam> params;
  std::vector<IndexExclusion> excludes;
  std::vector<IndexExclusion> includeOnly;
};

// What the readers use of the product callbacks: the configuration and the
// values of %Name% variables.
class IIndexCallbacks : public IVariableSource {
 public:
  virtual const UpdaterConfiguration& configuration() = 0;

 protected:
  ~IIndexCallbacks() = default;
};

// What the readers use of the storage manager: the name a component id
// resolves to (empty when none).
class IComponentNameResolver {
 public:
  virtual NoCaseString ResolveName(const NoCaseString& componentId) = 0;

 protected:
  ~IComponentNameResolver() = default;
};

// What the readers use of the signature checker: the content of registry
// (tag: the index's id) and public-key (tag 0) entries.
class IRegistrySink {
 public:
  virtual void addRegistry(const uint8_t* data, size_t size, uint32_t tag) = 0;

 protected:
  ~IRegistrySink() = default;
};

// Limits on what one index may hold.
constexpr size_t kMaxIndexEntries = 1000000;
constexpr size_t kMaxListRows = 1000000;
constexpr size_t kMaxIndexDocumentSize = 256u * 1024u * 1024u;

// 0 older layout, 1 Format "2.", 2 Format "3."; throws
// std::runtime_error("Unsupported new format version").
int DetectIndexFormat(const NoCaseString& document);
// The value of the first attribute of that name on the root ("UpdateDate"
// means "Date" on an "Update" root); empty when absent.
NoCaseString GetIndexRootAttribute(const NoCaseString& document, const NoCaseString& name);
// which: 0 the index date (empty when not a valid date), 1 "Realm"; empty
// on any XML error.
NoCaseString ReadIndexRootValue(int which, const NoCaseString& document);

class IndexFileReader {
 public:
  // Throws std::runtime_error when the configuration names no filtering
  // subsystem or it cannot create its objects. `resolver` and `checker`
  // may be null.
  IndexFileReader(IComponentNameResolver* resolver, FileInfo& indexRecord, IndexContents& out,
                  IRegistrySink* checker, uint8_t passKind, IIndexCallbacks& callbacks, Log& log);
  ~IndexFileReader();
  IndexFileReader(const IndexFileReader&) = delete;
  IndexFileReader& operator=(const IndexFileReader&) = delete;

  bool parse(const NoCaseString& document);
  bool readPublicKeys(const NoCaseString& document);
  // The text of the last failure ("" after success).
  const std::string& lastError() const noexcept { return lastError_; }

 private:
  bool read(const NoCaseString& document, bool keysOnly);

  IComponentNameResolver* resolver_;
  FileInfo& indexRecord_;
  IndexContents& out_;
  IRegistrySink* checker_;
  IIndexCallbacks& callbacks_;
  Log& log_;
  oxa::intrusive_ptr<updater::filtering::IAttributeParser> parser_;
  oxa::intrusive_ptr<updater::filtering::ITreeBuilder> builder_;
  std::string lastError_;
};

}  // namespace VARNO
