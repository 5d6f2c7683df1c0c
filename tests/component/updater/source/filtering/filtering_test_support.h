// Shared helpers of the filtering tests: a locator with a tracer, UTF-8
// conversions and short constructors of filters.
#pragma once

#include <string>

#include "fakes/recording_tracer.h"
#include "fakes/test_service_locator.h"
#include "oxa/text/convert.h"
#include "updater/filtering/filtering.h"

namespace filtering_test {

using namespace updater::filtering;
using oxa::intrusive_ptr;

inline u16string_t U(const std::string& text) { return oxa::text::Utf8ToUtf16(text.c_str()); }

inline std::string S(const u16string_t& text) {
  oxa::types::string_t out;
  if (oxa::Failed(oxa::text::AppendUtf16AsUtf8(text.data(), text.data() + text.size(), out, 0))) return "?";
  return std::string(out.data(), out.size());
}

// A locator that offers only a recording tracer.
class Locator {
 public:
  Locator() : locator_(fakes::MakeTestServiceLocator()), tracer_(oxa::MakeObject<fakes::RecordingTracer>()) {
    if (oxa::Failed(locator_->RegisterService(1, tracer_.get()))) std::abort();
  }
  ~Locator() { locator_->Clear(); }
  oxa::IServiceLocator* get() const { return locator_.get(); }
  fakes::RecordingTracer* tracer() const { return tracer_.get(); }

 private:
  intrusive_ptr<oxa::Object<fakes::TestServiceLocator>> locator_;
  intrusive_ptr<oxa::Object<fakes::RecordingTracer>> tracer_;
};

inline intrusive_ptr<IFilterFactory> Factory() {
  intrusive_ptr<IFilterFactory> f;
  if (oxa::Failed(CreateFilterFactory(f.Ref()))) std::abort();
  return f;
}

inline std::string Text(IFilter* f) {
  u16string_t t;
  const oxa::result_t r = f->ToString(t);
  return oxa::Failed(r) ? "error" : S(t);
}

// The parsed expression, or null with `code` set.
inline intrusive_ptr<IFilter> Parse(const std::string& expression, oxa::result_t* code = nullptr) {
  intrusive_ptr<IFilter> f;
  const oxa::result_t r = ParseFilterExpression(Factory().get(), U(expression), f.Ref());
  if (code != nullptr) *code = r;
  return f;
}

}  // namespace filtering_test
