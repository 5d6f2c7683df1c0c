/*
 * Provides a minimal filtering subsystem. Its parser accepts the known condition keys, checks each
 * value for control characters and records each pair in the builder. The builder's GetResult then
 * packs the recorded pairs into a filter object. A reader creates one parser and one builder,
 * calls Parse for each attribute of an entry, and then calls GetResult, which empties the builder
 * for the next entry.
 */
#include <strings.h>

#include <cstring>

#include "oxa/text/convert.h"
#include "varno/index/filtering.h"

namespace updater {
namespace filtering {
namespace {

const char* const kKeys[] = {
    "componentid", "os",       "osold",    "lang",      "platform",      "app",   "appname",
    "arch",        "sysarch",  "instrset", "target",    "applicationid", "build", "generic",
    "updater",     "location", "wqt",      "packageid", "pzrmode",       "patch", "quvappname"};

// A conversion failure answers an empty string, which then is no filter key.
std::string ToUtf8(const u16string_t& text) {
  oxa::types::string_t out;
  if (oxa::Failed(oxa::text::AppendUtf16AsUtf8(text.data(), text.data() + text.size(), out, 0)))
    return {};
  return std::string(out.data(), out.size());
}

bool IsFilterKey(const std::string& key) {
  // Keys are compared without case, and any key that starts with "Gen" is accepted along with the
  // listed ones.
  if (strncasecmp(key.c_str(), "Gen", 3) == 0) return true;
  for (const char* k : kKeys) {
    if (strcasecmp(k, key.c_str()) == 0) return true;
  }
  return false;
}

class Filter : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
               public oxa::object::Ifaces<IFilter, IConditionList> {
 public:
  explicit Filter(std::vector<Condition> conditions) : conditions_(std::move(conditions)) {}
  const std::vector<Condition>& Conditions() const override { return conditions_; }

 private:
  std::vector<Condition> conditions_;
};

class TreeBuilder : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                    public oxa::object::Ifaces<ITreeBuilder> {
 public:
  void Add(std::string key, std::string value) {
    pending_.emplace_back(std::move(key), std::move(value));
  }
  [[nodiscard]] oxa::result_t GetResult(IFilter** filter) override {
    if (filter == nullptr) return oxa::kErrInvalidArgument;
    // Moving the pending conditions out and then clearing them leaves the builder empty for the
    // next entry.
    auto made = oxa::MakeObject<Filter>(std::move(pending_));
    pending_.clear();
    *filter = made.get();
    (*filter)->AddRef();
    return oxa::kOk;
  }

 private:
  std::vector<IConditionList::Condition> pending_;
};

class AttributeParser : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                        public oxa::object::Ifaces<IAttributeParser> {
 public:
  [[nodiscard]] oxa::result_t Parse(const u16string_t& key, const u16string_t& value,
                                    ITreeBuilder* builder) override {
    if (builder == nullptr) return oxa::kErrInvalidArgument;
    const std::string k = ToUtf8(key);
    if (!IsFilterKey(k)) return oxa::kErrNotSupported;
    // Any control character other than tab makes the value invalid.
    for (char16_t c : value) {
      if (c < 0x20 && c != '\t') return oxa::kErrInvalidArgument;
    }
    // Only builders of this subsystem are handed to its parsers.
    static_cast<TreeBuilder*>(builder)->Add(k, ToUtf8(value));
    return oxa::kOk;
  }
};

class Subsystem : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                  public oxa::object::Ifaces<IFilteringSubsystem> {
 public:
  // The new object's reference is handed to the caller through Detach.
  [[nodiscard]] oxa::result_t CreateAttributeParser(IAttributeParser** parser) override {
    if (parser == nullptr) return oxa::kErrInvalidArgument;
    *parser = oxa::MakeObject<AttributeParser>().Detach();
    return oxa::kOk;
  }
  [[nodiscard]] oxa::result_t CreateTreeBuilder(ITreeBuilder** builder) override {
    if (builder == nullptr) return oxa::kErrInvalidArgument;
    *builder = oxa::MakeObject<TreeBuilder>().Detach();
    return oxa::kOk;
  }
};

}  // namespace

oxa::intrusive_ptr<IFilteringSubsystem> CreateStandInFilteringSubsystem() {
  return oxa::intrusive_ptr<IFilteringSubsystem>(oxa::MakeObject<Subsystem>().get());
}

}  // namespace filtering
}  // namespace updater
