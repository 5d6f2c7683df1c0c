// The filter expression language, the attribute value syntaxes and the
// product-set strings on arbitrary input. The first byte picks the road (and
// for attributes the name); the rest are UTF-16 code units, one per byte, or
// little-endian pairs when the road's high bit is set. A parsed expression
// prints to a text that parses back to the same digest; every tree that is
// built can be printed, hashed and matched without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fakes/test_service_locator.h"
#include "oxa/tracer/tracer_impl.h"
#include "updater/filtering/filtering.h"

namespace {

using namespace updater::filtering;
using oxa::intrusive_ptr;

const char16_t* const kNames[] = {u"componentid", u"os",       u"osold",     u"lang",     u"platform", u"app",
                                  u"appname",     u"arch",     u"sysarch",   u"instrset", u"target",   u"applicationid",
                                  u"build",       u"generic",  u"gen",       u"updater",  u"location", u"wqt",
                                  u"packageid",   u"pzrmode",  u"patch",     u"quvappname", u"genericos", u"genarch",
                                  u"unknown"};

struct Fixture {
  Fixture() {
    auto l = fakes::MakeTestServiceLocator();
    if (oxa::Failed(l->RegisterService(1, static_cast<oxa::ITracer*>(oxa::MakeObject<oxa::tracer::TracerImpl>().get()))))
      std::abort();
    locator = l.Detach();
    intrusive_ptr<IProductSetParser> parser;
    intrusive_ptr<IProductSetMatcherBuilder> builder;
    if (oxa::Failed(CreateFilteringSubsystem(locator, subsystem.Ref())) ||
        oxa::Failed(subsystem->CreateProductSetParser(parser.Ref())) ||
        oxa::Failed(subsystem->CreateProductSetMatcherBuilder(builder.Ref())) ||
        oxa::Failed(parser->ParseCombinedString(u16string_t(u"os=vovuru-4:arch=arm:app=vylaur 1.2:target=7"),
                                                builder.get())) ||
        oxa::Failed(builder->GetResult(matcher.Ref())) || oxa::Failed(CreateFilterFactory(factory.Ref()))) {
      std::abort();
    }
  }
  oxa::IServiceLocator* locator;
  intrusive_ptr<IFilteringSubsystem> subsystem;
  intrusive_ptr<IMatcher> matcher;
  intrusive_ptr<IFilterFactory> factory;
};

// Text and digest never fail for a tree the library built; matching ends in
// a defined answer.
void Exercise(Fixture& f, IFilter* filter) {
  u16string_t text;
  std::vector<uint8_t> digest;
  if (oxa::Failed(filter->ToString(text)) || oxa::Failed(filter->GetHash(digest)) || digest.size() != 16)
    std::abort();
  const oxa::result_t m = f.matcher->Match(filter);
  if (m != oxa::kOk && m != oxa::kErrNotFound && m != oxa::kErrUnspecifiedError) std::abort();
}

// Upper-case keywords of the text form, folded outside literals.
u16string_t FoldKeywords(const u16string_t& text) {
  u16string_t out;
  bool literal = false;
  for (char16_t c : text) {
    if (c == u'#') literal = !literal;
    out += (!literal && c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 0x2000) return 0;
  static Fixture f;
  const uint8_t road = data[0];
  u16string_t text;
  if (road & 0x80) {
    for (size_t i = 1; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  } else {
    for (size_t i = 1; i < size; ++i) text += static_cast<char16_t>(data[i]);
  }
  switch (road & 0x3) {
    case 0: {  // one expression
      intrusive_ptr<IFilter> filter;
      if (oxa::Failed(ParseFilterExpression(f.factory.get(), text, filter.Ref()))) break;
      Exercise(f, filter.get());
      u16string_t printed;
      intrusive_ptr<IFilter> again;
      std::vector<uint8_t> a, b;
      if (oxa::Failed(filter->ToString(printed)) ||
          oxa::Failed(ParseFilterExpression(f.factory.get(), FoldKeywords(printed), again.Ref())) ||
          oxa::Failed(filter->GetHash(a)) || oxa::Failed(again->GetHash(b)) || a != b) {
        std::abort();
      }
      break;
    }
    case 1: {  // one attribute, as an index reader hands it over
      intrusive_ptr<IAttributeParser> parser;
      intrusive_ptr<ITreeBuilder> tree;
      intrusive_ptr<IStringBuilder> strings;
      if (oxa::Failed(f.subsystem->CreateAttributeParser((road >> 2) & 1, parser.Ref())) ||
          oxa::Failed(f.subsystem->CreateTreeBuilder(tree.Ref())) ||
          oxa::Failed(f.subsystem->CreateStringBuilder(strings.Ref()))) {
        std::abort();
      }
      const u16string_t name(kNames[(road >> 3) % (sizeof kNames / sizeof kNames[0])]);
      if (oxa::Failed(parser->Parse(name, text, tree.get()))) break;
      intrusive_ptr<IFilter> filter;
      if (oxa::Failed(tree->GetResult(filter.Ref()))) std::abort();
      Exercise(f, filter.get());
      u16string_t out;
      if (oxa::Failed(parser->Parse(name, text, strings.get())) || oxa::Failed(strings->GetResult(out))) std::abort();
      break;
    }
    default: {  // a combined product-set string
      intrusive_ptr<IProductSetParser> parser;
      intrusive_ptr<IProductSetTreeBuilder> tree;
      intrusive_ptr<IProductSetStringBuilder> strings;
      if (oxa::Failed(f.subsystem->CreateProductSetParser(parser.Ref())) ||
          oxa::Failed(f.subsystem->CreateProductSetTreeBuilder(tree.Ref())) ||
          oxa::Failed(f.subsystem->CreateProductSetStringBuilder(strings.Ref()))) {
        std::abort();
      }
      if (oxa::Failed(parser->ParseCombinedString(text, tree.get()))) break;
      intrusive_ptr<IFilter> filter;
      if (oxa::Failed(tree->GetResult(filter.Ref()))) std::abort();
      Exercise(f, filter.get());
      u16string_t out;
      if (oxa::Failed(parser->ParseCombinedString(text, strings.get())) || oxa::Failed(strings->GetResult(out)))
        std::abort();
      break;
    }
  }
  return 0;
}
