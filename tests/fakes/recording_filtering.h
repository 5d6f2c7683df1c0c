// A filtering subsystem for index reader tests: the real subsystem, whose
// attribute parser and tree builder also note the (name, value) pairs each
// filter was built from, so that tests can check what a reader handed over.
// The tree builder is the plain (not memoised) one, so every result is a new
// filter object and the notes are keyed by object. The subsystem brings its
// own locator with a recording tracer. A value holding the control
// character U+0002 is refused (kErrInvalidArgument) whatever its attribute,
// so that tests can make any attribute fail. Header-only; link updater_filtering
// and vyl_test_fakes. Objects are used by one thread at a time.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/recording_tracer.h"
#include "fakes/test_service_locator.h"
#include "updater/filtering/filtering.h"

namespace fakes {

using FilterConditions = std::vector<std::pair<std::string, std::string>>;

namespace detail {

inline std::string FilterTextUtf8(const oxa::types::u16string_t& text) {
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {  // surrogates pass as they are: the notes are for comparison only
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

struct ConditionNotes {
  std::mutex mutex;
  std::map<const void*, FilterConditions> byFilter;
};
inline ConditionNotes& Notes() {
  static ConditionNotes notes;
  return notes;
}

}  // namespace detail

// The pairs the filter was built from, in the order given; empty for a
// filter this subsystem did not make.
inline FilterConditions RecordedConditions(updater::filtering::IFilter* filter) {
  auto& notes = detail::Notes();
  std::lock_guard<std::mutex> lock(notes.mutex);
  auto it = notes.byFilter.find(filter);
  return it == notes.byFilter.end() ? FilterConditions() : it->second;
}

// A tree builder whose every operation answers kErrNotImplemented unless a
// derived class says otherwise.
class NullTreeBuilder : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                        public oxa::object::Ifaces<updater::filtering::ITreeBuilder> {
 public:
#define VYL_NULL_OP(NAME, T) \
  oxa::result_t NAME(T) noexcept override { return oxa::kErrNotImplemented; }
  oxa::result_t AddFilter(uint32_t, updater::filtering::IFilter*) noexcept override {
    return oxa::kErrNotImplemented;
  }
  VYL_NULL_OP(AddApplicationFilter, const updater::filtering::ApplicationValue&)
  VYL_NULL_OP(AddTargetFilter, const updater::filtering::NumberSet&)
  VYL_NULL_OP(AddApplicationIdFilter, const updater::filtering::NumberSet&)
  VYL_NULL_OP(AddBuildFilter, const updater::filtering::NumberSet&)
  VYL_NULL_OP(AddComponentFilter, const oxa::types::u16string_t&)
  VYL_NULL_OP(AddOsFilter, const updater::filtering::NegatableAlternatives&)
  VYL_NULL_OP(AddOsOldFilter, const updater::filtering::NegatableAlternatives&)
  VYL_NULL_OP(AddLanguageFilter, const updater::filtering::NegatableAlternatives&)
  VYL_NULL_OP(AddPlatformFilter, const updater::filtering::NegatableAlternatives&)
  VYL_NULL_OP(AddArchFilter, const oxa::types::u16string_t&)
  VYL_NULL_OP(AddSysArchFilter, const oxa::types::u16string_t&)
  VYL_NULL_OP(AddUpdaterFilter, const updater::filtering::Version&)
  VYL_NULL_OP(AddLocationFilter, const updater::filtering::NegatableAlternatives&)
  VYL_NULL_OP(AddWqtFilter, const oxa::types::u16string_t&)
  VYL_NULL_OP(AddPackageIdFilter, const oxa::types::u16string_t&)
  VYL_NULL_OP(AddPzrModeFilter, const updater::filtering::NegatableStrings&)
  VYL_NULL_OP(AddPatchFilter, const oxa::types::u16string_t&)
  VYL_NULL_OP(AddQuvAppNameFilter, const oxa::types::u16string_t&)
  VYL_NULL_OP(GetResult, updater::filtering::IFilter**)
#undef VYL_NULL_OP
};

class RecordingFilteringSubsystem : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                                    public oxa::object::Ifaces<updater::filtering::IFilteringSubsystem> {
 public:
  RecordingFilteringSubsystem() : locator_(MakeTestServiceLocator()) {
    if (oxa::Failed(locator_->RegisterService(1, oxa::MakeObject<RecordingTracer>().get())) ||
        oxa::Failed(updater::filtering::CreateFilteringSubsystem(locator_.get(), real_.Ref()))) {
      throw std::runtime_error("filtering subsystem");
    }
  }
  ~RecordingFilteringSubsystem() { locator_->Clear(); }

  oxa::IServiceLocator* locator() const { return locator_.get(); }

  oxa::result_t CreateAttributeParser(updater::filtering::IAttributeParser** out) noexcept override {
    oxa::intrusive_ptr<updater::filtering::IAttributeParser> inner;
    const oxa::result_t r = real_->CreateAttributeParser(inner.Ref());
    if (oxa::Failed(r)) return r;
    *out = oxa::MakeObject<Parser>(std::move(inner)).Detach();
    return oxa::kOk;
  }
  oxa::result_t CreateTreeBuilder(updater::filtering::ITreeBuilder** out) noexcept override {
    oxa::intrusive_ptr<updater::filtering::IFilterFactory> factory;
    oxa::intrusive_ptr<updater::filtering::ITreeBuilder> inner;
    oxa::result_t r = updater::filtering::CreateFilterFactory(factory.Ref());
    if (oxa::Succeeded(r))
      r = updater::filtering::CreateTreeFilterBuilder(locator_.get(), factory.get(), false, inner.Ref());
    if (oxa::Failed(r)) return r;
    *out = oxa::MakeObject<Builder>(std::move(inner)).Detach();
    return oxa::kOk;
  }

#define VYL_FORWARD(NAME, T) \
  oxa::result_t NAME(T out) noexcept override { return real_->NAME(out); }
  VYL_FORWARD(CreateStringParser, updater::filtering::IStringParser**)
  VYL_FORWARD(CreateStringBuilder, updater::filtering::IStringBuilder**)
  VYL_FORWARD(CreateCombinedBuilder, updater::filtering::ICombinedBuilder**)
  VYL_FORWARD(CreateMatcherBuilder, updater::filtering::IMatcherBuilder**)
  VYL_FORWARD(CreateProductSetParser, updater::filtering::IProductSetParser**)
  VYL_FORWARD(CreateProductSetStringBuilder, updater::filtering::IProductSetStringBuilder**)
  VYL_FORWARD(CreateProductSetTreeBuilder, updater::filtering::IProductSetTreeBuilder**)
  VYL_FORWARD(CreateProductSetMatcherBuilder, updater::filtering::IProductSetMatcherBuilder**)
#undef VYL_FORWARD
  oxa::result_t CreateAttributeParser(bool lenient, updater::filtering::IAttributeParser** out) noexcept override {
    return real_->CreateAttributeParser(lenient, out);
  }
  oxa::result_t CreateStringParser(bool lenient, updater::filtering::IStringParser** out) noexcept override {
    return real_->CreateStringParser(lenient, out);
  }
  oxa::result_t CreateMatcher(updater::filtering::IFilter* filter, updater::filtering::IMatcher** out) noexcept override {
    return real_->CreateMatcher(filter, out);
  }

 private:
  class Builder : public NullTreeBuilder {
   public:
    explicit Builder(oxa::intrusive_ptr<updater::filtering::ITreeBuilder> inner) : inner_(std::move(inner)) {}
    oxa::result_t GetResult(updater::filtering::IFilter** out) noexcept override {
      const oxa::result_t r = inner_->GetResult(out);
      if (oxa::Succeeded(r) && *out != nullptr) {
        auto& notes = detail::Notes();
        std::lock_guard<std::mutex> lock(notes.mutex);
        notes.byFilter[*out] = std::move(pending_);
      }
      pending_.clear();
      return r;
    }
    oxa::intrusive_ptr<updater::filtering::ITreeBuilder> inner_;
    FilterConditions pending_;
  };

  class Parser : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                 public oxa::object::Ifaces<updater::filtering::IAttributeParser> {
   public:
    explicit Parser(oxa::intrusive_ptr<updater::filtering::IAttributeParser> inner) : inner_(std::move(inner)) {}
    oxa::result_t Parse(const oxa::types::u16string_t& name, const oxa::types::u16string_t& value,
                        updater::filtering::IFilterBuilder* builder) noexcept override {
      for (char16_t c : value) {
        if (c == 0x0002) return oxa::kErrInvalidArgument;
      }
      auto* own = dynamic_cast<Builder*>(builder);
      if (own == nullptr) return inner_->Parse(name, value, builder);
      const oxa::result_t r = inner_->Parse(name, value, own->inner_.get());
      if (oxa::Succeeded(r)) own->pending_.emplace_back(detail::FilterTextUtf8(name), detail::FilterTextUtf8(value));
      return r;
    }

   private:
    oxa::intrusive_ptr<updater::filtering::IAttributeParser> inner_;
  };

  oxa::intrusive_ptr<oxa::Object<TestServiceLocator>> locator_;
  oxa::intrusive_ptr<updater::filtering::IFilteringSubsystem> real_;
};

}  // namespace fakes
