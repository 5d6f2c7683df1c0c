/*
 * Provides the product-set parsers and builders of the filtering subsystem, and the subsystem's
 * class object. A combined string is a list of parts separated by '/'. ProductSetParserImpl parses
 * each part into a ProductSet record and passes each record to a caller's builder.
 * ProductSetBuilderImpl turns records into filter trees gathered under one OR sequence, while
 * ProductSetStringBuilderImpl turns them back into text joined with '/'. Both builders accumulate
 * across AddCombinedFilters calls until GetResult hands the result over and starts afresh.
 */
#include <set>

#include "filtering_internal.h"

namespace updater {
namespace filtering {
namespace {

using oxa::intrusive_ptr;

oxa::intrusive_ptr<IFilterFactory> NewFactory() {
  oxa::intrusive_ptr<IFilterFactory> factory;
  Check(CreateFilterFactory(factory.Ref()));
  return factory;
}

// Parts point into text and are not copied. Because the loop runs to i == length, the last part is
// always pushed: "a//b" gives "a", "" and "b", "a/" gives "a" and "", and an empty text gives one
// empty part.
std::vector<TextPart> SplitParts(const char16_t* text, uint32_t length) {
  std::vector<TextPart> parts;
  const char16_t* start = text;
  for (uint32_t i = 0; i <= length; ++i) {
    if (i == length || text[i] == u'/') {
      parts.push_back({start, text + i});
      start = text + i + 1;
    }
  }
  return parts;
}

class ProductSetParserImpl : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                             public IProductSetParser,
                             public IProductSetStringSpliter {
 public:
  using interfaces = oxa::InterfaceList<IProductSetParser, IProductSetStringSpliter>;

  // The attribute parser is built lenient, unlike the default of
  // FilteringSubsystemImpl::CreateAttributeParser. parser_ fills combined_ with the record of each
  // part.
  explicit ProductSetParserImpl(oxa::IServiceLocator* locator) : locator_(locator) {
    auto factory = NewFactory();
    oxa::intrusive_ptr<IAttributeParser> attributes;
    Check(CreateAttributeParser(locator, factory.get(), true, attributes.Ref()));
    Check(CreateStringParser(locator, attributes.get(), parser_.Ref()));
    Check(CreateCombinedBuilderCache(locator, combined_.Ref()));
  }

  oxa::result_t SplitCombinedString(const char16_t* text, uint32_t length,
                                    std::vector<TextPart>& parts) noexcept override {
    try {
      // A null text is read as length 0, giving one part whose begin and end are both null.
      parts = SplitParts(text, text == nullptr ? 0 : length);
      return oxa::kOk;
    } catch (...) {
      return TraceFilteringException(locator_.get(), "SplitCombinedString");
    }
  }

  oxa::result_t ParseCombinedString(const u16string_t& text, IProductSetBuilder* builder) noexcept override {
    if (!parser_ || !combined_) return oxa::kErrUnspecifiedError;
    if (builder == nullptr) return oxa::kErrInvalidArgument;
    try {
      // Each record is added before the next part is parsed, so a failure midway leaves the
      // earlier records already in builder.
      for (const TextPart& part : SplitParts(text.data(), text.size())) {
        const u16string_t piece(part.begin, static_cast<uint32_t>(part.end - part.begin));
        oxa::result_t r = parser_->Parse(piece, combined_.get());
        // A failed parse may leave part of a record in combined_, so Drain takes it out before the
        // parser's code is returned.
        if (oxa::Failed(r)) return Drain(r);
        ProductSet record;
        r = combined_->GetResult(record);
        // GetResult has already taken the record out of combined_, so these two returns need no
        // Drain.
        if (oxa::Failed(r)) return r;
        r = builder->AddCombinedFilters(record);
        if (oxa::Failed(r)) return r;
      }
      return oxa::kOk;
    } catch (...) {
      ProductSet scratch;
      // Discards the same way Drain does, so an exception from the parser or the builder leaves no
      // partial record for the next call.
      static_cast<void>(combined_->GetResult(scratch));
      return TraceFilteringException(locator_.get(), "ProductSetParserImpl::ParseCombinedString");
    }
  }

 private:
  // Leaves nothing behind for the next call.
  oxa::result_t Drain(oxa::result_t code) {
    ProductSet scratch;
    static_cast<void>(combined_->GetResult(scratch));
    return code;
  }

  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
  oxa::intrusive_ptr<IStringParser> parser_;
  oxa::intrusive_ptr<ICombinedBuilder> combined_;
};

class ProductSetBuilderImpl : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                              public IProductSetTreeBuilder,
                              public IProductSetMatcherBuilder {
 public:
  using interfaces = oxa::InterfaceList<IProductSetTreeBuilder, IProductSetMatcherBuilder>;

  // matcherMode goes to the tree builder: CreateProductSetMatcherBuilder passes true and
  // CreateProductSetTreeBuilder false. accumulated_ starts as an empty OR sequence.
  ProductSetBuilderImpl(oxa::IServiceLocator* locator, bool matcherMode) : locator_(locator) {
    factory_ = NewFactory();
    accumulated_ = NewSequence(factory_.get(), kFilterOr);
    Check(CreateTreeFilterBuilder(locator, factory_.get(), matcherMode, inner_.Ref()));
  }

  oxa::result_t AddCombinedFilters(const ProductSet& record) noexcept override {
    if (!inner_ || !accumulated_) return oxa::kErrUnspecifiedError;
    try {
      // inner_ builds the tree for one record, and GetResult takes it out so inner_ is ready for
      // the next record.
      FillBuilder(record, inner_.get());
      oxa::intrusive_ptr<IFilter> result;
      Check(inner_->GetResult(result.Ref()));
      // Duplicates are detected by object identity: the same IFilter returned twice is added once,
      // while two distinct objects with equal content are both kept.
      if (added_.insert(result.get()).second) Check(accumulated_->Add(result.get()));
      return oxa::kOk;
    } catch (...) {
      oxa::intrusive_ptr<IFilter> discarded;
      // Takes out whatever the failed fill left in inner_, so the next record starts from an empty
      // builder.
      static_cast<void>(inner_->GetResult(discarded.Ref()));
      return TraceFilteringException(locator_.get(), "ProductSetBuilderImpl::AddCombinedFilters");
    }
  }

  oxa::result_t GetResult(IFilter** out) noexcept override {
    if (out == nullptr) return oxa::kErrInvalidArgument;
    try {
      // The fresh sequence is made before anything is swapped, so if creating it throws, the
      // accumulated filters stay for a later call.
      auto fresh = NewSequence(factory_.get(), kFilterOr);
      oxa::intrusive_ptr<ISequence> taken = accumulated_;
      accumulated_ = fresh;
      // added_ is cleared with the swap; otherwise a filter added before would be skipped in the
      // new sequence. With no records added, the caller gets an empty OR sequence.
      added_.clear();
      return taken->QueryInterface(IFilter::kIid, reinterpret_cast<void**>(out));
    } catch (...) {
      return TraceFilteringException(locator_.get(), "ProductSetBuilderImpl::GetResult");
    }
  }

  oxa::result_t GetResult(IMatcher** out) noexcept override {
    // The matcher is built over the tree that GetResult(IFilter**) hands over, so this call also
    // empties the accumulation.
    return MatcherOverTree(locator_.get(), out, [this](IFilter** tree) { return GetResult(tree); });
  }

 private:
  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
  oxa::intrusive_ptr<IFilterFactory> factory_;
  oxa::intrusive_ptr<ITreeBuilder> inner_;
  oxa::intrusive_ptr<ISequence> accumulated_;
  // Raw pointers of filters already in accumulated_, used only for identity checks.
  std::set<IFilter*> added_;
};

class ProductSetStringBuilderImpl : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                                    public oxa::object::Ifaces<IProductSetStringBuilder> {
 public:
  explicit ProductSetStringBuilderImpl(oxa::IServiceLocator* locator) : locator_(locator) {}

  oxa::result_t AddCombinedFilters(const ProductSet& record) noexcept override {
    try {
      oxa::intrusive_ptr<IStringBuilder> builder;
      // A fresh string builder per record, so no text of one record carries into the next.
      Check(CreateStringBuilderCache(locator_.get(), builder.Ref()));
      FillBuilder(record, builder.get());
      u16string_t text;
      Check(builder->GetResult(text));
      // Empty texts are skipped, so the joined text never gets an empty part or a stray '/':
      // records giving "a", "" and "b" join to "a/b".
      if (!text.empty()) {
        if (!text_.empty()) text_ += u'/';
        text_ += text;
      }
      return oxa::kOk;
    } catch (...) {
      return TraceFilteringException(locator_.get(), "ProductSetStringBuilderImpl::AddCombinedFilters");
    }
  }

  oxa::result_t GetResult(u16string_t& out) noexcept override {
    // Clearing first and then swapping leaves text_ empty, so the next record starts a new string.
    out.clear();
    out.swap(text_);
    return oxa::kOk;
  }

 private:
  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
  u16string_t text_;
};

class FilteringSubsystemImpl : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                               public oxa::object::Ifaces<IFilteringSubsystem> {
 public:
  explicit FilteringSubsystemImpl(oxa::IServiceLocator* locator) : locator_(locator) {}

  oxa::result_t CreateAttributeParser(IAttributeParser** out) noexcept override {
    // The one-argument forms pass lenient false; only ProductSetParserImpl builds its attribute
    // parser lenient.
    return CreateAttributeParser(false, out);
  }
  oxa::result_t CreateAttributeParser(bool lenient, IAttributeParser** out) noexcept override {
    // Each parser or builder created here gets its own new filter factory.
    oxa::intrusive_ptr<IFilterFactory> factory;
    const oxa::result_t r = CreateFilterFactory(factory.Ref());
    if (oxa::Failed(r)) return r;
    return filtering::CreateAttributeParser(locator_.get(), factory.get(), lenient, out);
  }
  oxa::result_t CreateStringParser(IStringParser** out) noexcept override {
    return CreateStringParser(false, out);
  }
  oxa::result_t CreateStringParser(bool lenient, IStringParser** out) noexcept override {
    oxa::intrusive_ptr<IAttributeParser> parser;
    const oxa::result_t r = CreateAttributeParser(lenient, parser.Ref());
    if (oxa::Failed(r)) return r;
    return filtering::CreateStringParser(locator_.get(), parser.get(), out);
  }
  oxa::result_t CreateStringBuilder(IStringBuilder** out) noexcept override {
    return CreateStringBuilderCache(locator_.get(), out);
  }
  oxa::result_t CreateTreeBuilder(ITreeBuilder** out) noexcept override {
    oxa::intrusive_ptr<IFilterFactory> factory;
    oxa::result_t r = CreateFilterFactory(factory.Ref());
    if (oxa::Failed(r)) return r;
    oxa::intrusive_ptr<ITreeBuilder> inner;
    // The plain tree builder, made with matcherMode false, is wrapped by the cached builder the
    // caller receives.
    r = CreateTreeFilterBuilder(locator_.get(), factory.get(), false, inner.Ref());
    if (oxa::Failed(r)) return r;
    return CreateCachedTreeBuilder(locator_.get(), inner.get(), out);
  }
  oxa::result_t CreateCombinedBuilder(ICombinedBuilder** out) noexcept override {
    return CreateCombinedBuilderCache(locator_.get(), out);
  }
  oxa::result_t CreateMatcherBuilder(IMatcherBuilder** out) noexcept override {
    oxa::intrusive_ptr<IFilterFactory> factory;
    const oxa::result_t r = CreateFilterFactory(factory.Ref());
    if (oxa::Failed(r)) return r;
    return CreateMatcherFilterBuilder(locator_.get(), factory.get(), true, out);
  }
  oxa::result_t CreateProductSetParser(IProductSetParser** out) noexcept override {
    return filtering::CreateProductSetParser(locator_.get(), out);
  }
  oxa::result_t CreateProductSetStringBuilder(IProductSetStringBuilder** out) noexcept override {
    return filtering::CreateProductSetStringBuilder(locator_.get(), out);
  }
  oxa::result_t CreateProductSetTreeBuilder(IProductSetTreeBuilder** out) noexcept override {
    return filtering::CreateProductSetTreeBuilder(locator_.get(), out);
  }
  oxa::result_t CreateProductSetMatcherBuilder(IProductSetMatcherBuilder** out) noexcept override {
    return filtering::CreateProductSetMatcherBuilder(locator_.get(), out);
  }
  oxa::result_t CreateMatcher(IFilter* filter, IMatcher** out) noexcept override {
    return filtering::CreateMatcher(locator_.get(), filter, out);
  }

 private:
  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
};

// One static object: references only hold the component's object count.
class SubsystemClassObject final : public oxa::IObjectFactory {
 public:
  // The class object is a single static and is never freed. AddRef and Release only lock and
  // unlock the module and return the module's count.
  uint32_t AddRef() noexcept override { return static_cast<uint32_t>(oxa::ObjectModuleLock()); }
  uint32_t Release() noexcept override { return static_cast<uint32_t>(oxa::ObjectModuleUnlock()); }
  oxa::result_t QueryInterface(oxa::iid_t, void** out) noexcept override {
    // No interface is offered, and *out is nulled so callers see no stale pointer.
    if (out != nullptr) *out = nullptr;
    return oxa::kErrNotImplemented;
  }
  oxa::result_t CreateInstance(oxa::IServiceLocator* locator, oxa::iid_t iid, void** out) noexcept override {
    if (out == nullptr) return oxa::kErrInvalidArgument;
    *out = nullptr;
    // Each call makes a new subsystem; the local reference ends on return, so the object lives on
    // only through the reference QueryInterface gives the caller.
    intrusive_ptr<IFilteringSubsystem> subsystem;
    const oxa::result_t r = CreateFilteringSubsystem(locator, subsystem.Ref());
    if (oxa::Failed(r)) return r;
    return subsystem->QueryInterface(iid, out);
  }
};

}  // namespace

oxa::result_t GetFilteringClassObject(oxa::clsid_t clsid, oxa::IObjectFactory** out) noexcept {
  // A function-local static, created on the first call and kept for the rest of the process.
  static SubsystemClassObject factory;
  if (out == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  if (clsid != kFilteringSubsystemClassId) return oxa::kErrNotImplemented;
  // The caller gets a counted reference and balances it with Release, which only unlocks the
  // module.
  factory.AddRef();
  *out = &factory;
  return oxa::kOk;
}

oxa::result_t CreateFilteringSubsystem(oxa::IServiceLocator* locator, IFilteringSubsystem** out) noexcept {
  return CreateAndQuery<FilteringSubsystemImpl>(locator, out);
}
oxa::result_t CreateProductSetStringSpliter(oxa::IServiceLocator* locator,
                                            IProductSetStringSpliter** out) noexcept {
  // A splitter is a full ProductSetParserImpl, so it builds the parsers as well, though splitting
  // uses none of them.
  return CreateAndQuery<ProductSetParserImpl>(locator, out);
}
oxa::result_t CreateProductSetParser(oxa::IServiceLocator* locator, IProductSetParser** out) noexcept {
  return CreateAndQuery<ProductSetParserImpl>(locator, out);
}
oxa::result_t CreateProductSetStringBuilder(oxa::IServiceLocator* locator,
                                            IProductSetStringBuilder** out) noexcept {
  return CreateAndQuery<ProductSetStringBuilderImpl>(locator, out);
}
oxa::result_t CreateProductSetMatcherBuilder(oxa::IServiceLocator* locator,
                                             IProductSetMatcherBuilder** out) noexcept {
  // true selects matcher mode for the inner tree builder; the tree builder below passes false.
  return CreateAndQuery<ProductSetBuilderImpl>(locator, out, true);
}
oxa::result_t CreateProductSetTreeBuilder(oxa::IServiceLocator* locator,
                                          IProductSetTreeBuilder** out) noexcept {
  return CreateAndQuery<ProductSetBuilderImpl>(locator, out, false);
}

}  // namespace filtering
}  // namespace updater
