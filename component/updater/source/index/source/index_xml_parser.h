// The reader of one current-layout index document (root "Update").
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "index_common.h"
#include "varno/base/xml_reader.h"

namespace VARNO {
namespace index_detail {

// What an attribute name means to an entry, worked out once per name.
enum class AttributeKind : unsigned char {
  other,
  name,
  srvPath,
  localPath,
  size,
  shell,
  shellAdd,
  applyAction,
  applyPeriod,
  fixName,
  customAction,
  diffsPath,
  date,
  nolt,
  nolt2,
  compId,
  filter,
  generic,
};

struct FilterAttribute;

struct AttributeClass {
  AttributeKind kind = AttributeKind::other;
  const FilterAttribute* filter = nullptr;  // set for every filter name but the generic ones
  bool rootOnly = false;
};

AttributeClass ClassifyAttribute(const NoCaseString& name);

// One attribute of an element, by reference into the element's list.
struct AttributeRef {
  const NoCaseString* name;
  const NoCaseString* value;
};
using AttributeRefs = std::vector<AttributeRef>;

// An element's own attributes laid over those it inherits, as one map
// would hold them (an own value replaces an inherited one of the same name,
// which keeps its spelling), without copying the inherited ones per entry.
class AttributeOverlay {
 public:
  // `own` in name order without repeats (see SortAttributes).
  AttributeOverlay(const AttributeRefs& own, const AttributeMap& inherited)
      : ownBegin_(own.data()), ownEnd_(own.data() + own.size()), inherited_(inherited) {}
  explicit AttributeOverlay(const AttributeMap& map) : inherited_(map) {}

  const NoCaseString* find(const NoCaseString& name) const;

  // `visit(name, value)` for each attribute, in name order.
  template <typename Visit>
  void forEach(Visit&& visit) const {
    const NoCaseLess less;
    const auto* o = ownBegin_;
    auto i = inherited_.begin();
    while (o != ownEnd_ || i != inherited_.end()) {
      if (i == inherited_.end() || (o != ownEnd_ && less(*o->name, i->first))) {
        visit(*o->name, *o->value);
        ++o;
      } else if (o == ownEnd_ || less(i->first, *o->name)) {
        visit(i->first, i->second);
        ++i;
      } else {
        visit(i->first, *o->value);
        ++o, ++i;
      }
    }
  }

 private:
  const AttributeRef* ownBegin_ = nullptr;
  const AttributeRef* ownEnd_ = nullptr;
  const AttributeMap& inherited_;
};

// Refers to the attributes read from one element in name order, as a map
// filled in document order would hold them: of a repeated name the first
// spelling stays and the last value wins. The strings stay where they are.
void SortAttributes(const LAX::Attributes& attributes, AttributeRefs& sorted);

class IndexXmlParser {
 public:
  IndexXmlParser(int version, int signatureMode, ReadContext& ctx);

  // Throws std::runtime_error or LAX::XmlException.
  void parse(LAX::Reader& reader, const char* documentEnd);
  void readPublicKeys(LAX::Reader& reader, const char* documentEnd);

 private:
  void applyRootAttributes(const AttributeMap& map);
  void parseElements(LAX::Reader& reader, const AttributeMap& inherited, int budget);
  void parseEntry(LAX::Reader& reader, const LAX::Element& element, FileType type,
                  const AttributeMap& inherited);
  void parseList(LAX::Reader& reader, const LAX::Element& element, int type,
                 const AttributeMap& inherited);
  void parseParam(const AttributeMap& map);
  void parseExclusion(LAX::Reader& reader, const LAX::Element& element,
                      std::vector<IndexExclusion>& target);
  void applyEntryAttributes(const AttributeOverlay& map, FileInfo& record);
  void applyFileAttribute(const AttributeClass& kind, const NoCaseString& name,
                          const NoCaseString& value, FileInfo& record);
  // True when the name is a filter attribute (then the condition is added).
  bool applyFilterAttribute(const NoCaseString& name, const NoCaseString& value);
  bool applyFilterAttribute(const AttributeClass& kind, const NoCaseString& name,
                            const NoCaseString& value);
  void mergeShells(const NoCaseString& value, FileInfo& record);
  // Counts `count` inherited attributes handed to one more element; throws
  // when the document's share is spent. Every entry goes through all it
  // inherits, so without a bound a few attributes over many entries
  // would cost far more than the document's size.
  void takeInherited(size_t count);

  int version_;
  const char* documentEnd_ = nullptr;
  ReadContext& ctx_;
  uint64_t downloadLimit_ = 0;
  size_t inheritedBudget_ = 0;
  AttributeKind signatureKind_;
  const char* keyElement_;
  const char* registryElement_;
  // Entries of one index mostly repeat a few condition sets: each set's
  // filter is built once and shared, and "%BaseFolder%" expanded once.
  std::unordered_map<std::string, oxa::intrusive_ptr<updater::filtering::IFilter>> filters_;
  std::string filterKey_;
  // The entry being applied, in name order (reused between entries).
  struct EntryAttribute {
    const NoCaseString* name;
    const NoCaseString* value;
    AttributeClass kind;
  };
  std::vector<EntryAttribute> attributes_;
  LAX::Attributes ownAttributes_;  // the entry's own, its capacity reused
  AttributeRefs ownSorted_;        // and those in name order
  bool offerConditions_ = true;
  bool baseFolderExpanded_ = false;
  NoCaseString baseFolder_;
  // Likewise each CompID value is normalized and split, and each date
  // checked, once.
  struct ComponentIds {
    NoCaseString normalized;
    std::vector<NoCaseString> ids;
  };
  std::unordered_map<std::string, ComponentIds> componentIds_;
  std::unordered_set<std::string> validDates_;
};

// Lays the element's attributes over `map` (a later name replaces).
void ReadAttributeMap(LAX::Reader& reader, const LAX::Element& element, AttributeMap& map);

}  // namespace index_detail
}  // namespace VARNO
