// The reader of an older-layout index (root "UpdateFiles"): a walk with
// start and end handlers over "FileDescription", "Registry", "LocLang" and
// "OS" elements.
#pragma once

#include <vector>

#include "index_common.h"
#include "varno/base/xml_reader.h"

namespace VARNO {
namespace index_detail {

class OlderIndexReader {
 public:
  explicit OlderIndexReader(ReadContext& ctx) : ctx_(ctx) {}

  // False when nesting passes 20 levels or an end tag fails; other failures
  // throw.
  bool walk(LAX::Reader& reader, int depth);
  void readPublicKeys(LAX::Reader& reader);

 private:
  void start(const NoCaseString& name, const LAX::Attributes& attributes);
  void end();
  void rootAttributes(const LAX::Attributes& attributes);
  void file(const LAX::Attributes& attributes);
  void offer(const char* key, const NoCaseString& value);

  ReadContext& ctx_;
  NoCaseString current_;
  std::vector<NoCaseString> enclosing_;
  int skipDepth_ = 0;
  NoCaseString rootLanguage_;
  AttributeMap rootValues_;
  bool fileLanguage_ = false;
  FileInfo* pending_ = nullptr;
};

}  // namespace index_detail
}  // namespace VARNO
