#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "filtering_internal.h"

namespace updater {
namespace filtering {

// No handler for a pair of filter types.
template <class T>
class MultiFuncException : public std::runtime_error {
 public:
  MultiFuncException(T first, T second)
      : std::runtime_error("filtering::MultiFuncException"), first(first), second(second) {}
  T first, second;
};

namespace {

uint32_t TypeOf(IFilter* filter) {
  uint32_t type = 9;
  filter->GetType(type);
  return type;
}

// Walks a sequence's children with an enumerator released at scope end.
class Children {
 public:
  explicit Children(IFilter* sequence) {
    Check(static_cast<ISequence*>(sequence)->GetEnumerator(enum_.Ref()));
    enum_->GetCount(count_);
  }
  uint32_t count() const { return count_; }
  // Null when exhausted.
  oxa::intrusive_ptr<IFilter> Next() {
    oxa::intrusive_ptr<IFilter> child;
    const oxa::result_t r = enum_->Next(child.Ref());
    Check(r);
    if (r != oxa::kOk) child.reset();
    return child;
  }
  void Reset() { enum_->Reset(); }

 private:
  oxa::intrusive_ptr<IFilterEnum> enum_;
  uint32_t count_ = 0;
};

u16string_t StringOf(IFilter* f) {
  const char16_t *b, *e;
  static_cast<IFilterString*>(f)->GetView(b, e);
  return u16string_t(b, static_cast<uint32_t>(e - b));
}

int32_t NumberOf(IFilter* f) {
  int32_t v = 0;
  Check(static_cast<IFilterNumber*>(f)->GetValue(v));
  return v;
}

Range RangeOf(IFilter* f) {
  Range r;
  Check(static_cast<IFilterRange*>(f)->GetValue(r));
  return r;
}

bool InRange(const Range& r, int64_t n) {
  return (r.lowUnbounded || n >= r.low) && (r.highUnbounded || n <= r.high);
}

class MatcherImpl : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                    public oxa::object::Ifaces<IMatcher> {
 public:
  MatcherImpl(oxa::IServiceLocator* locator, IFilter* product)
      : locator_(locator), tracer_(RequireTracer(locator)), product_(product) {
    RegisterHandlers();
    FillDenseTable();
  }

  [[nodiscard]] oxa::result_t Match(IFilter* filter) noexcept override {
    if (filter == nullptr) return oxa::kErrInvalidArgument;
    if (!product_) return oxa::kErrNotInitialized;
    try {
      return Compare(product_.get(), filter) ? oxa::kOk : oxa::kErrNotFound;
    } catch (const MultiFuncException<uint32_t>&) {
      return oxa::kErrUnspecifiedError;
    } catch (...) {
      return TraceFilteringException(locator_.get(), "Match");
    }
  }

  [[nodiscard]] oxa::result_t ToString(u16string_t& text) noexcept override {
    if (!product_) return oxa::kErrNotInitialized;
    return product_->ToString(text);
  }

 private:
  using Handler = std::function<bool(IFilter*, IFilter*)>;
  using Key = std::pair<uint32_t, uint32_t>;

  void Register(uint32_t a, uint32_t b, Handler h) {
    if (a <= b) {
      handlers_[{a, b}] = std::move(h);
    } else {
      handlers_[{b, a}] = [h = std::move(h)](IFilter* x, IFilter* y) { return h(y, x); };
    }
  }

  // The handler for a pair of type codes and whether it takes them swapped
  // (the smaller code first, "any" keys last); null when none applies.
  const Handler* Resolve(uint32_t ta, uint32_t tb, bool& swap) const {
    const uint32_t tlo = std::min(ta, tb), thi = std::max(ta, tb);
    swap = ta > tb;
    auto it = handlers_.find({tlo, thi});
    if (it == handlers_.end()) it = handlers_.find({0, thi});
    if (it == handlers_.end()) {
      it = handlers_.find({0, tlo});
      swap = !swap;
    }
    return it == handlers_.end() ? nullptr : &it->second;
  }

  bool Compare(IFilter* a, IFilter* b) const {
    const uint32_t ta = TypeOf(a), tb = TypeOf(b);
    bool swap = false;
    const Handler* h = nullptr;
    if (ta < kDense && tb < kDense) {
      h = dense_[ta][tb];
      swap = denseSwap_[ta][tb];
    } else {
      h = Resolve(ta, tb, swap);
    }
    if (h == nullptr) throw MultiFuncException<uint32_t>(ta, tb);
    return swap ? (*h)(b, a) : (*h)(a, b);
  }

  // Every pair of the known codes resolved once.
  void FillDenseTable() {
    for (uint32_t x = 0; x < kDense; ++x) {
      for (uint32_t y = 0; y < kDense; ++y) {
        bool swap = false;
        dense_[x][y] = Resolve(x, y, swap);
        denseSwap_[x][y] = swap;
      }
    }
  }

  void RegisterHandlers() {
    Register(1, 1, [](IFilter* a, IFilter* b) {
      const char16_t *ab, *ae, *bb, *be;
      static_cast<IFilterString*>(a)->GetView(ab, ae);
      static_cast<IFilterString*>(b)->GetView(bb, be);
      return std::u16string_view(ab, ae - ab) == std::u16string_view(bb, be - bb);
    });
    Register(2, 2, [](IFilter* a, IFilter* b) {
      const Range x = RangeOf(a), y = RangeOf(b);
      return (x.lowUnbounded || y.highUnbounded || y.high >= x.low) &&
             (y.lowUnbounded || x.highUnbounded || x.high >= y.low);
    });
    Register(4, 4, [](IFilter* a, IFilter* b) { return NumberOf(a) == NumberOf(b); });
    Register(1, 3, [](IFilter* a, IFilter* b) {
      const char16_t *sb, *se;
      static_cast<IFilterString*>(a)->GetView(sb, se);
      return static_cast<IFilterRegexp*>(b)->MatchText(sb, static_cast<uint32_t>(se - sb)) == oxa::kOk;
    });
    Register(1, 4, [](IFilter* a, IFilter* b) {
      u16string_t number;
      AppendDecimal(number, NumberOf(b));
      return StringOf(a) == number;
    });
    Register(2, 4, [](IFilter* a, IFilter* b) { return InRange(RangeOf(a), NumberOf(b)); });
    Register(5, 5, [this](IFilter* a, IFilter* b) {
      Children x(a), y(b);
      if (x.count() == 0 || y.count() == 0) return true;
      while (auto cx = x.Next()) {
        y.Reset();
        while (auto cy = y.Next()) {
          if (Compare(cx.get(), cy.get())) return true;
        }
      }
      return false;
    });
    Register(0, 5, [this](IFilter* a, IFilter* b) {
      Children y(b);
      if (y.count() == 0) return true;
      while (auto cy = y.Next()) {
        if (Compare(a, cy.get())) return true;
      }
      return false;
    });
    Register(5, 7, [this](IFilter* a, IFilter* b) {
      Children x(a);
      if (x.count() == 0) return true;
      while (auto cx = x.Next()) {
        if (Compare(cx.get(), b)) return true;
      }
      return false;
    });
    Register(6, 6, [this](IFilter* a, IFilter* b) {
      Children x(a), y(b);
      if (x.count() != y.count()) return false;
      while (auto cx = x.Next()) {
        auto cy = y.Next();
        if (!Compare(cx.get(), cy.get())) return false;
      }
      return true;
    });
    Register(0, 6, [this](IFilter* a, IFilter* b) {
      Children y(b);
      if (y.count() == 0) return true;
      if (y.count() > 1) OXA_THROW_RESULT(oxa::kErrUnspecifiedError);
      return Compare(a, y.Next().get());
    });
    Register(7, 7, [this](IFilter* a, IFilter* b) {
      Children x(a), y(b);
      if (x.count() == 0 || y.count() == 0) return true;
      for (;;) {
        auto cx = x.Next();
        auto cy = y.Next();
        if (!cx || !cy) return true;
        if (!Compare(cx.get(), cy.get())) return false;
      }
    });
    Register(0, 7, [this](IFilter* a, IFilter* b) {
      Children y(b);
      if (y.count() == 0) return true;
      return Compare(a, y.Next().get());
    });
    Register(0, 8, [this](IFilter* a, IFilter* b) {
      oxa::intrusive_ptr<IFilter> inner;
      Check(static_cast<IFilterNegate*>(b)->GetValue(inner.Ref()));
      return !Compare(a, inner.get());
    });
  }

  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
  oxa::intrusive_ptr<oxa::ITracer> tracer_;
  oxa::intrusive_ptr<IFilter> product_;
  static constexpr uint32_t kDense = 10;  // codes 0 to 8 and 9 for a failed GetType
  std::map<Key, Handler> handlers_;
  const Handler* dense_[kDense][kDense] = {};
  bool denseSwap_[kDense][kDense] = {};
};

}  // namespace

oxa::result_t CreateMatcher(oxa::IServiceLocator* locator, IFilter* productFilter,
                            IMatcher** out) noexcept {
  return CreateAndQuery<MatcherImpl>(locator, out, productFilter);
}

}  // namespace filtering
}  // namespace updater
