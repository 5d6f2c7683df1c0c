// What the index readers need of the filtering subsystem: an attribute
// parser that adds one condition (key, value) to a tree builder, and the
// tree builder that yields the filter of the conditions added since its
// previous result. The matcher tells whether an entry's filter applies to
// this installation. All are framework objects (counted references).
//
// StandIn* is a small subsystem used until the real one lands: it accepts
// the readers' filter keys (and names beginning with "Gen"), refuses values
// with control characters, and its filters keep their conditions readable
// through IConditionList. Objects are used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/result_codes.h"
#include "oxa/types/string.h"

namespace updater {
namespace filtering {

using oxa::types::u16string_t;

class IFilter : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x5E2B7A01u;

 protected:
  ~IFilter() = default;
};

class ITreeBuilder : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x5E2B7A02u;
  // The filter of the conditions added since the previous call; `*filter`
  // carries a reference for the caller.
  [[nodiscard]] virtual oxa::result_t GetResult(IFilter** filter) = 0;

 protected:
  ~ITreeBuilder() = default;
};

class IAttributeParser : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x5E2B7A03u;
  // Negative: not a filter key, or the value does not parse.
  [[nodiscard]] virtual oxa::result_t Parse(const u16string_t& key, const u16string_t& value,
                                            ITreeBuilder* builder) = 0;

 protected:
  ~IAttributeParser() = default;
};

class IFilteringSubsystem : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x5E2B7A04u;
  [[nodiscard]] virtual oxa::result_t CreateAttributeParser(IAttributeParser** parser) = 0;
  [[nodiscard]] virtual oxa::result_t CreateTreeBuilder(ITreeBuilder** builder) = 0;

 protected:
  ~IFilteringSubsystem() = default;
};

class IMatcher : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x5E2B7A05u;
  // 0 when the entry applies, non-zero when it does not.
  virtual int32_t Match(IFilter* filter) = 0;
  [[nodiscard]] virtual oxa::result_t ToText(u16string_t& text) = 0;

 protected:
  ~IMatcher() = default;
};

// The conditions a stand-in filter was built from, in the order added.
class IConditionList : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x5E2B7A06u;
  using Condition = std::pair<std::string, std::string>;  // key, value as UTF-8
  virtual const std::vector<Condition>& Conditions() const = 0;

 protected:
  ~IConditionList() = default;
};

oxa::intrusive_ptr<IFilteringSubsystem> CreateStandInFilteringSubsystem();

}  // namespace filtering
}  // namespace updater
