/*
 * Detects which index layout a document uses, reads single root attributes, and drives a full read
 * or a key-only read. IndexFileReader gets a tree builder and an attribute parser from the
 * filtering subsystem when it is constructed. Each read() builds a ReadContext from them and the
 * caller's sinks. Documents with an "Update" root and a 2.x or 3.x Format go to IndexXmlParser,
 * and all others go to OlderIndexReader. Any failure other than allocation becomes a false result,
 * is logged, and is kept in lastError_.
 */
#include "varno/index/index_reader.h"

#include <new>
#include <stdexcept>

#include "index_xml_parser.h"
#include "older_index.h"
#include "varno/base/xml_reader.h"

namespace VARNO {

using index_detail::AttributeMap;

// Returns 0 when the first element cannot be read, is not "Update", or has malformed attributes;
// the caller then uses the older reader. Otherwise it returns 1 for a Format starting "2." and 2
// for one starting "3.". A missing Format attribute keeps "Unspecified", which matches neither
// prefix and throws, as "4.0" would.
int DetectIndexFormat(const NoCaseString& document) {
  LAX::Reader reader(document.data(), document.size());
  LAX::Element root;
  LAX::Attributes attributes;
  try {
    if (reader.readElement(root, 0) != 0) return 0;
    if (!(NoCaseString(root.name, root.nameLength) == "Update")) return 0;
    reader.readAttributes(root, attributes);
  } catch (const LAX::XmlException&) {
    return 0;
  }
  NoCaseString format("Unspecified");
  for (const auto& a : attributes) {
    if (a.first == "Format") {
      format = a.second;
      break;
    }
  }
  if (format.startsWith("2.")) return 1;
  if (format.size() >= 2 && format[0] == '3' && format[1] == '.') return 2;
  throw std::runtime_error("Unsupported new format version");
}

// Accepts both root names. Under an "Update" root the date attribute is spelt "Date", so a request
// for "UpdateDate" is looked up under that name. XML errors are not caught here, so callers must
// catch LAX::XmlException.
NoCaseString GetIndexRootAttribute(const NoCaseString& document, const NoCaseString& name) {
  LAX::Reader reader(document.data(), document.size());
  LAX::Element root;
  if (reader.readElement(root, 0) != 0) return NoCaseString();
  const NoCaseString rootName(root.name, root.nameLength);
  const bool current = rootName == "Update";
  if (!current && !(rootName == "UpdateFiles")) return NoCaseString();
  LAX::Attributes attributes;
  reader.readAttributes(root, attributes);
  const NoCaseString wanted = current && name == "UpdateDate" ? NoCaseString("Date") : name;
  for (const auto& a : attributes) {
    if (a.first == wanted) return a.second;
  }
  return NoCaseString();
}

// `which` 0 asks for the date and any other value asks for Realm. An empty document, a date
// failing isValidDate, or an XML error all give an empty string.
NoCaseString ReadIndexRootValue(int which, const NoCaseString& document) {
  if (document.empty()) return NoCaseString();
  try {
    NoCaseString value = GetIndexRootAttribute(document, which == 0 ? "UpdateDate" : "Realm");
    if (which == 0 && !value.isValidDate()) return NoCaseString();
    return value;
  } catch (const LAX::XmlException&) {
    return NoCaseString();
  }
}

IndexFileReader::IndexFileReader(IComponentNameResolver* resolver, FileInfo& indexRecord,
                                 IndexContents& out, IRegistrySink* checker,
                                 [[maybe_unused]] uint8_t passKind, IIndexCallbacks& callbacks,
                                 Log& log)
    : resolver_(resolver),
      indexRecord_(indexRecord),
      out_(out),
      checker_(checker),
      callbacks_(callbacks),
      log_(log) {
  updater::filtering::IFilteringSubsystem* filtering =
      callbacks.configuration().filteringSubsystem.get();
  // Construction throws unless the subsystem and both objects exist, so read() can hand parser_
  // and builder_ on without checking them.
  if (filtering == nullptr) throw std::runtime_error("Filtering Subsystem not avaliable");
  if (oxa::Failed(filtering->CreateTreeBuilder(builder_.Ref())) || !builder_) {
    throw std::runtime_error("Tree Builder creation failed");
  }
  if (oxa::Failed(filtering->CreateAttributeParser(parser_.Ref())) || !parser_) {
    throw std::runtime_error("AttributeParser creation failed");
  }
}

IndexFileReader::~IndexFileReader() = default;

namespace {

// lastError is cleared before each run, so it only describes the latest read. bad_alloc is
// rethrown; every other std::exception is logged, stored and reported as false.
template <class Body>
bool Guarded(std::string& lastError, Log& log, Body&& body) {
  lastError.clear();
  try {
    return body();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    lastError = e.what();
    log.write(NoCaseString("index read failed: ") + e.what());
    return false;
  }
}

}  // namespace

bool IndexFileReader::parse(const NoCaseString& document) { return read(document, false); }

bool IndexFileReader::readPublicKeys(const NoCaseString& document) { return read(document, true); }

bool IndexFileReader::read(const NoCaseString& document, bool keysOnly) {
  const UpdaterConfiguration& config = callbacks_.configuration();
  // Rebuilt on each call from references to the members, so records go straight into out_ and
  // indexRecord_.
  index_detail::ReadContext ctx{
      resolver_,  indexRecord_,  out_,           checker_,
      callbacks_, parser_.get(), builder_.get(), config.resolveComponentNames != 0};
  return Guarded(lastError_, log_, [&] {
    // The size limit is checked before any parsing, format detection included.
    if (document.size() > kMaxIndexDocumentSize)
      throw std::runtime_error("Index document too large");
    const int version = DetectIndexFormat(document);
    LAX::Reader reader(document.data(), document.size());
    // IndexXmlParser reports failure only by throwing, so reaching `return true` means it
    // finished. The older reader's walk result is returned as it stands, and its key pass counts
    // as success when it does not throw.
    if (version != 0) {
      index_detail::IndexXmlParser parser(version, config.indexSignatureMode, ctx);
      const char* end = document.data() + document.size();
      keysOnly ? parser.readPublicKeys(reader, end) : parser.parse(reader, end);
      return true;
    }
    index_detail::OlderIndexReader older(ctx);
    if (!keysOnly) return older.walk(reader, 0);
    older.readPublicKeys(reader);
    return true;
  });
}

}  // namespace VARNO
