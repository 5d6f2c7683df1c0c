// Shared helpers of the filtering tests: a locator with a tracer, UTF-8
// conversions and short constructors of filters.
#pragma once

#include <string>

#include "fakes/recording_tracer.h"
#include "fakes/test_service_locator.h"
#include "updater/filtering/filtering.h"

namespace filtering_test {

using namespace updater::filtering;
using oxa::intrusive_ptr;

// UTF-8 to UTF-16, independent of the locale.
inline u16string_t U(const std::string& text) {
  u16string_t out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The sequence length comes from the lead byte alone: below 0x80 one byte, below 0xE0 two,
    // below 0xF0 three, otherwise four.
    const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // The mask keeps a lead byte's payload bits: 0x1F for two bytes, 0x0F for three and 0x07 for
    // four.
    char32_t cp = n == 1 ? c : c & (0x3F >> (n - 1));
    // Each continuation byte adds its low six bits. The bound stops a sequence that is cut short
    // by the end of the text.
    for (int k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    // i may step past the end after a truncated sequence, and the loop condition then ends the
    // loop.
    i += n;
    // Code points above 0xFFFF become a surrogate pair; for example, 0x10000 becomes 0xD800
    // followed by 0xDC00.
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// UTF-16 to UTF-8; unpaired surrogates come out as "?".
inline std::string S(const u16string_t& text) {
  std::string out;
  for (uint32_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate followed by a low one combines into one code point, and ++i consumes the
    // low unit.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(text[++i]) - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out += '?';
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A locator that offers only a recording tracer.
class Locator {
 public:
  // The tracer is registered as service 1. CreateMatcher fails with a locator that lacks it (see
  // the matcher test), so a failed registration aborts the run.
  Locator() : locator_(fakes::MakeTestServiceLocator()), tracer_(oxa::MakeObject<fakes::RecordingTracer>()) {
    if (oxa::Failed(locator_->RegisterService(1, tracer_.get()))) std::abort();
  }
  // Calls Clear on the locator before the members release it and the tracer.
  ~Locator() { locator_->Clear(); }
  oxa::IServiceLocator* get() const { return locator_.get(); }
  fakes::RecordingTracer* tracer() const { return tracer_.get(); }

 private:
  intrusive_ptr<oxa::Object<fakes::TestServiceLocator>> locator_;
  intrusive_ptr<oxa::Object<fakes::RecordingTracer>> tracer_;
};

inline intrusive_ptr<IFilterFactory> Factory() {
  intrusive_ptr<IFilterFactory> f;
  // A factory is required by every test, so a failed creation aborts the run instead of failing
  // later.
  if (oxa::Failed(CreateFilterFactory(f.Ref()))) std::abort();
  return f;
}

inline std::string Text(IFilter* f) {
  u16string_t t;
  const oxa::result_t r = f->ToString(t);
  // A failed ToString gives the text "error", so the comparison fails visibly instead of comparing
  // empty text.
  return oxa::Failed(r) ? "error" : S(t);
}

// The parsed expression, or null with `code` set.
inline intrusive_ptr<IFilter> Parse(const std::string& expression, oxa::result_t* code = nullptr) {
  intrusive_ptr<IFilter> f;
  const oxa::result_t r = ParseFilterExpression(Factory().get(), U(expression), f.Ref());
  // code is optional. Callers that omit it can only tell a failure by the null result.
  if (code != nullptr) *code = r;
  return f;
}

}  // namespace filtering_test
