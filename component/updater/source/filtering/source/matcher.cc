/*
 * Decides whether a stored product filter matches a query filter by dispatching on the pair of
 * filter type codes. Handlers are registered per unordered pair of codes, and a 0 in a key stands
 * for any filter as the first argument. Resolve tries the exact pair first, then an "any" handler
 * for the higher code, then one for the lower, and records whether the arguments must be swapped.
 * The constructor registers the handlers and then precomputes every pair of codes below kDense, so
 * only larger codes go through the map. Composite handlers recurse through Compare, and a pair
 * with no handler throws MultiFuncException, which Match turns into an error code.
 */
#include <algorithm>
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
  // Carries the two type codes Compare found no handler for, in the order they were compared.
  MultiFuncException(T first, T second)
      : std::runtime_error("filtering::MultiFuncException"), first(first), second(second) {}
  T first, second;
};

namespace {

// A filter whose GetType fails without writing keeps 9, which has no key of its own. It can match
// only through the "any" handler of the other filter's code, as against a sequence through {0, 5}.
uint32_t TypeOf(IFilter* filter) {
  uint32_t type = 9;
  filter->GetType(type);
  return type;
}

// A sequence's children as a read-only view: matching takes no references
// and hands out no enumerator, so concurrent matches share nothing mutable.
struct SequenceView {
  // The static_cast assumes a sequence: only handlers whose key holds a sequence code build a
  // view, and only on the argument of that code.
  explicit SequenceView(IFilter* sequence) { static_cast<ISequence*>(sequence)->GetView(first, count); }
  IFilter* const* begin() const { return first; }
  IFilter* const* end() const { return first + count; }
  IFilter* const* first;
  uint32_t count;
};

u16string_t StringOf(IFilter* f) {
  const char16_t *b, *e;
  static_cast<IFilterString*>(f)->GetView(b, e);
  // Copies the view into an owned string of e - b code units.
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

// Both bounds are inclusive, and an unbounded side passes any value. With low 3 and an unbounded
// high, 10 holds; with low 3 and high 5, 6 fails. The int64_t parameter takes an int32_t number
// without loss.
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

  // The product is always the first argument of Compare and the query the second. A pair with no
  // handler gives kErrUnspecifiedError without tracing; any other exception, including one a
  // handler raises, is traced and converted.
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
  using Handler = bool (*)(const MatcherImpl&, IFilter*, IFilter*);
  using Key = std::pair<uint32_t, uint32_t>;
  struct Entry {
    Handler handler;
    bool swapped;  // registered for the reversed pair: takes its arguments swapped
  };

  // Keys are kept with the smaller code first, so Resolve can find a pair in either order. A
  // registration given with the larger code first is marked swapped so its handler still gets its
  // own argument order. Registering a pair again replaces the earlier entry.
  void Register(uint32_t a, uint32_t b, Handler h) {
    if (a <= b) {
      handlers_[{a, b}] = {h, false};
    } else {
      handlers_[{b, a}] = {h, true};
    }
  }

  // The handler for a pair of type codes and whether it takes them swapped
  // (the smaller code first, "any" keys last); null when none applies.
  const Entry* Resolve(uint32_t ta, uint32_t tb, bool& swap) const {
    const uint32_t tlo = std::min(ta, tb), thi = std::max(ta, tb);
    // Starts true when the first code is higher, so a handler under (tlo, thi) receives the
    // lower-coded filter first.
    swap = ta > tb;
    auto it = handlers_.find({tlo, thi});
    // With no exact pair, a handler taking any filter against the higher code already wants the
    // lower-coded filter first.
    if (it == handlers_.end()) it = handlers_.find({0, thi});
    if (it == handlers_.end()) {
      // A handler for the lower code takes the higher-coded filter as its "any" argument, so the
      // order flips. Resolve(5, 9) finds {0, 5} here with swap true, so the code-9 filter goes
      // first and the sequence second.
      it = handlers_.find({0, tlo});
      swap = !swap;
    }
    if (it == handlers_.end()) return nullptr;
    // A swapped registration flips once more to restore the handler's own order.
    if (it->second.swapped) swap = !swap;
    return &it->second;
  }

  bool Compare(IFilter* a, IFilter* b) const {
    const WalkLevel level;
    const uint32_t ta = TypeOf(a), tb = TypeOf(b);
    bool swap = false;
    Handler h = nullptr;
    // Codes below kDense use the precomputed table, and larger codes use the map. Both come from
    // Resolve, so the two paths agree.
    if (ta < kDense && tb < kDense) {
      h = dense_[ta][tb];
      swap = denseSwap_[ta][tb];
    } else if (const Entry* e = Resolve(ta, tb, swap)) {
      h = e->handler;
    }
    if (h == nullptr) throw MultiFuncException<uint32_t>(ta, tb);
    return swap ? h(*this, b, a) : h(*this, a, b);
  }

  // Every pair of the known codes resolved once.
  void FillDenseTable() {
    // Must run after RegisterHandlers, as the constructor orders them. Filled earlier, the table
    // would hold only nulls and every comparison of small codes would throw.
    for (uint32_t x = 0; x < kDense; ++x) {
      for (uint32_t y = 0; y < kDense; ++y) {
        bool swap = false;
        const Entry* e = Resolve(x, y, swap);
        dense_[x][y] = e ? e->handler : nullptr;
        denseSwap_[x][y] = swap;
      }
    }
  }

  void RegisterHandlers() {
    // Equal means identical code units, with no case folding.
    Register(1, 1, [](const MatcherImpl&, IFilter* a, IFilter* b) {
      const char16_t *ab, *ae, *bb, *be;
      static_cast<IFilterString*>(a)->GetView(ab, ae);
      static_cast<IFilterString*>(b)->GetView(bb, be);
      return std::u16string_view(ab, ae - ab) == std::u16string_view(bb, be - bb);
    });
    Register(2, 2, [](const MatcherImpl&, IFilter* a, IFilter* b) {
      const Range x = RangeOf(a), y = RangeOf(b);
      // Ranges overlap with inclusive ends. For [1, 5] against [5, 9], 9 >= 1 and 5 >= 5, so true;
      // [1, 4] against [5, 9] fails the second test.
      return (x.lowUnbounded || y.highUnbounded || y.high >= x.low) &&
             (y.lowUnbounded || x.highUnbounded || x.high >= y.low);
    });
    Register(4, 4, [](const MatcherImpl&, IFilter* a, IFilter* b) { return NumberOf(a) == NumberOf(b); });
    Register(1, 3, [](const MatcherImpl&, IFilter* a, IFilter* b) {
      const char16_t *sb, *se;
      static_cast<IFilterString*>(a)->GetView(sb, se);
      // Only kOk from MatchText counts as a match; any other result, an error included, gives
      // false.
      return static_cast<IFilterRegexp*>(b)->MatchText(sb, static_cast<uint32_t>(se - sb)) == oxa::kOk;
    });
    Register(1, 4, [](const MatcherImpl&, IFilter* a, IFilter* b) {
      u16string_t number;
      // The string must equal exactly the decimal text that AppendDecimal makes for the number.
      AppendDecimal(number, NumberOf(b));
      return StringOf(a) == number;
    });
    Register(2, 4, [](const MatcherImpl&, IFilter* a, IFilter* b) { return InRange(RangeOf(a), NumberOf(b)); });
    Register(5, 5, [](const MatcherImpl& m, IFilter* a, IFilter* b) {
      const SequenceView x(a), y(b);
      // An empty sequence on either side matches everything; otherwise one matching pair of
      // children is enough.
      if (x.count == 0 || y.count == 0) return true;
      for (IFilter* cx : x) {
        for (IFilter* cy : y) {
          if (m.Compare(cx, cy)) return true;
        }
      }
      return false;
    });
    Register(0, 5, [](const MatcherImpl& m, IFilter* a, IFilter* b) {
      const SequenceView y(b);
      if (y.count == 0) return true;
      for (IFilter* cy : y) {
        if (m.Compare(a, cy)) return true;
      }
      return false;
    });
    Register(5, 7, [](const MatcherImpl& m, IFilter* a, IFilter* b) {
      const SequenceView x(a);
      // Each child is compared with the whole code-7 filter, not with its children.
      if (x.count == 0) return true;
      for (IFilter* cx : x) {
        if (m.Compare(cx, b)) return true;
      }
      return false;
    });
    Register(6, 6, [](const MatcherImpl& m, IFilter* a, IFilter* b) {
      const SequenceView x(a), y(b);
      // Lengths must be equal and elements match position by position, so two empty sequences
      // match.
      if (x.count != y.count) return false;
      for (uint32_t i = 0; i < x.count; ++i) {
        if (!m.Compare(x.first[i], y.first[i])) return false;
      }
      return true;
    });
    Register(0, 6, [](const MatcherImpl& m, IFilter* a, IFilter* b) {
      const SequenceView y(b);
      if (y.count == 0) return true;
      // Against any other filter a code-6 sequence may have at most one child: none matches
      // everything, and more than one throws, which Match reports as an error.
      if (y.count > 1) OXA_THROW_RESULT(oxa::kErrUnspecifiedError);
      return m.Compare(a, y.first[0]);
    });
    Register(7, 7, [](const MatcherImpl& m, IFilter* a, IFilter* b) {
      const SequenceView x(a), y(b);
      // Only the common prefix is compared, so [a, b] matches [a] and an empty side matches
      // anything.
      const uint32_t n = std::min(x.count, y.count);
      for (uint32_t i = 0; i < n; ++i) {
        if (!m.Compare(x.first[i], y.first[i])) return false;
      }
      return true;
    });
    Register(0, 7, [](const MatcherImpl& m, IFilter* a, IFilter* b) {
      const SequenceView y(b);
      // Only the first child takes part.
      if (y.count == 0) return true;
      return m.Compare(a, y.first[0]);
    });
    Register(0, 8, [](const MatcherImpl& m, IFilter* a, IFilter* b) {
      oxa::intrusive_ptr<IFilter> inner;
      Check(static_cast<IFilterNegate*>(b)->GetValue(inner.Ref()));
      // The comparison against the negated filter is inverted.
      return !m.Compare(a, inner.get());
    });
  }

  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
  oxa::intrusive_ptr<oxa::ITracer> tracer_;
  oxa::intrusive_ptr<IFilter> product_;
  static constexpr uint32_t kDense = 10;  // codes 0 to 8 and 9 for a failed GetType
  std::map<Key, Entry> handlers_;
  // Zero-initialised, so a pair with no handler stays null after FillDenseTable.
  Handler dense_[kDense][kDense] = {};
  bool denseSwap_[kDense][kDense] = {};
};

}  // namespace

oxa::result_t CreateMatcher(oxa::IServiceLocator* locator, IFilter* productFilter,
                            IMatcher** out) noexcept {
  // productFilter goes to the MatcherImpl constructor and becomes the first side of every Match.
  return CreateAndQuery<MatcherImpl>(locator, out, productFilter);
}

}  // namespace filtering
}  // namespace updater
