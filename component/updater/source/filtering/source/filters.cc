/*
 * Implements the library's filter objects (text, wildcard pattern, number, range, negation and
 * or/and/hr sequences), the heap factory that makes them, the arena slabs that builder trees take
 * them from, and the wildcard matcher. Each class derives from FilterBase, which builds ToString
 * and GetHash from the class's own Print and Serialize; negations and sequences recurse into their
 * children through ChildText and ChildHash, with each level counted by WalkLevel. A digest is the
 * MD5 of a tag byte followed by a little-endian payload or the children's digests, computed once
 * per object and dropped again when a sequence changes. Heap objects come from Make through the
 * factory; arena objects are placed side by side in a slab whose live count frees the memory once
 * the arena has moved on and the last object in it has ended.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "filtering_internal.h"
#include "oxa/rtl/error_handling.h"
#include "updater/filtering/filters.h"
#include "varno/base/md5.h"

namespace updater {
namespace filtering {
namespace {

using Bytes = std::vector<uint8_t>;

// Each UTF-16 unit is written low byte first, so the digest input does not depend on the host's
// byte order: "ab" becomes 61 00 62 00.
void PutUnits(Bytes& out, const u16string_t& text) {
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
}

// Four bytes of the two's-complement value, least significant first: -1 gives FF FF FF FF, 258
// gives 02 01 00 00.
void PutInt(Bytes& out, int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A child's failure comes back unchanged through the exception.
void ChildHash(IFilter* child, Bytes& out) {
  // Each nested call counts one level on this thread, so a tree deeper than kMaxFilterDepth throws
  // here before the recursion goes further.
  const WalkLevel level;
  Bytes digest;
  const oxa::result_t r = child->GetHash(digest);
  if (oxa::Failed(r)) OXA_THROW_RESULT(r);
  // A parent's digest input holds each child's 16-byte digest, not the child's bytes, so its
  // length grows with the number of children only.
  out.insert(out.end(), digest.begin(), digest.end());
}

// The text counterpart of ChildHash: the child's printed form is appended, and a failure code is
// rethrown for the outer ToString to answer.
void ChildText(IFilter* child, u16string_t& out) {
  const WalkLevel level;
  u16string_t text;
  const oxa::result_t r = child->ToString(text);
  if (oxa::Failed(r)) OXA_THROW_RESULT(r);
  out += text;
}

// Digest cache and the text/digest plumbing shared by every filter class.
// `Impl` supplies Serialize (the tagged byte string) and Print (the text).
template <class Impl, class Iface, uint32_t kType>
class FilterBase : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public Iface {
 public:
  using interfaces = oxa::InterfaceList<Iface, IFilter>;

  // Fixed per class by the template argument; SequenceImpl passes 0 and overrides this with its
  // runtime type.
  void GetType(uint32_t& type) noexcept override { type = kType; }

  [[nodiscard]] oxa::result_t ToString(u16string_t& text) noexcept override {
    try {
      // Printing goes into a local string that is swapped in only on success, so `text` is
      // unchanged when Print throws partway.
      u16string_t out;
      static_cast<Impl*>(this)->Print(out);
      text.swap(out);
      return oxa::kOk;
    } catch (...) {
      return oxa::CurrentExceptionToResultCode();
    }
  }

  [[nodiscard]] oxa::result_t GetHash(Bytes& digest) noexcept override {
    try {
      // The acquire load pairs with the release store of kReady, so a reader that sees kReady also
      // sees all 16 bytes of digest_.
      if (state_.load(std::memory_order_acquire) == kReady) {
        digest.assign(digest_, digest_ + 16);
        return oxa::kOk;
      }
      Bytes bytes;
      // Serialize may recurse into children and throw; the catch turns that into a result code.
      static_cast<Impl*>(this)->Serialize(bytes);
      uint8_t d[16];
      VARNO::CalculateMd5(bytes.data(), bytes.size(), d);
      // The first thread to finish publishes; others answer their own equal
      // digest without waiting.
      uint8_t expected = kEmpty;
      // Only the thread that moves the state from kEmpty to kWriting writes digest_; any other
      // thread keeps its own result, so no one reads a half-written digest.
      if (state_.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) {
        std::memcpy(digest_, d, 16);
        state_.store(kReady, std::memory_order_release);
      }
      // Answered from the local copy in either case, which equals the cached digest while the
      // object is unchanged.
      digest.assign(d, d + 16);
      return oxa::kOk;
    } catch (...) {
      return oxa::CurrentExceptionToResultCode();
    }
  }

 protected:
  // REQUIRES: no concurrent use of the object (sequences change only so).
  void DropDigest() { state_.store(kEmpty, std::memory_order_relaxed); }

 private:
  // kWriting marks that one thread owns digest_ between the exchange and the kReady store.
  static constexpr uint8_t kEmpty = 0, kWriting = 1, kReady = 2;
  std::atomic<uint8_t> state_{kEmpty};
  // Meaningful only while state_ is kReady.
  uint8_t digest_[16];
};

class FilterStringImpl : public FilterBase<FilterStringImpl, IFilterString, kFilterString> {
 public:
  explicit FilterStringImpl(const u16string_t& text) : text_(text) {}
  [[nodiscard]] oxa::result_t GetValue(u16string_t& value) noexcept override {
    try {
      value = text_;
      return oxa::kOk;
    } catch (...) {
      return oxa::CurrentExceptionToResultCode();
    }
  }
  void GetView(const char16_t*& begin, const char16_t*& end) noexcept override {
    begin = text_.data();
    end = text_.data() + text_.size();
  }
  // Text between two '#' marks: "abc" prints as "#abc#".
  void Print(u16string_t& out) const {
    out += u'#';
    out += text_;
    out += u'#';
  }
  // Tag 'S' followed by the units, so "a" serializes as 53 61 00.
  void Serialize(Bytes& out) const {
    out.push_back('S');
    PutUnits(out, text_);
  }

 private:
  const u16string_t text_;
};

class FilterRegexpImpl : public FilterBase<FilterRegexpImpl, IFilterRegexp, kFilterRegexp> {
 public:
  explicit FilterRegexpImpl(const u16string_t& pattern) : pattern_(pattern) {}
  [[nodiscard]] oxa::result_t GetValue(u16string_t& value) noexcept override {
    try {
      value = pattern_;
      return oxa::kOk;
    } catch (...) {
      return oxa::CurrentExceptionToResultCode();
    }
  }
  // kOk on a match and kErrNotFound otherwise, through WildcardMatch at the end of this file.
  [[nodiscard]] oxa::result_t MatchText(const char16_t* text, uint32_t length) noexcept override {
    return WildcardMatch(pattern_.data(), pattern_.size(), text, length) ? oxa::kOk
                                                                         : oxa::kErrNotFound;
  }
  // A pattern "a*b" prints as "R#a*b#".
  void Print(u16string_t& out) const {
    out += u"R#";
    out += pattern_;
    out += u'#';
  }
  void Serialize(Bytes& out) const {
    out.push_back('R');
    PutUnits(out, pattern_);
  }

 private:
  const u16string_t pattern_;
};

class FilterNumberImpl : public FilterBase<FilterNumberImpl, IFilterNumber, kFilterNumber> {
 public:
  explicit FilterNumberImpl(int32_t value) : value_(value) {}
  [[nodiscard]] oxa::result_t GetValue(int32_t& value) noexcept override {
    value = value_;
    return oxa::kOk;
  }
  // Plain decimal, e.g. -12 prints as "-12".
  void Print(u16string_t& out) const { AppendDecimal(out, value_); }
  void Serialize(Bytes& out) const {
    out.push_back('N');
    PutInt(out, value_);
  }

 private:
  const int32_t value_;
};

class FilterRangeImpl : public FilterBase<FilterRangeImpl, IFilterRange, kFilterRange> {
 public:
  explicit FilterRangeImpl(const Range& range) : range_(range) {}
  [[nodiscard]] oxa::result_t GetValue(Range& value) noexcept override {
    value = range_;
    return oxa::kOk;
  }
  // Both ends open prints a single '*'; otherwise both ends appear in brackets with '*' for an
  // open end, so low 3 and high open prints "[3, *]".
  void Print(u16string_t& out) const {
    if (range_.lowUnbounded && range_.highUnbounded) {
      out += u'*';
      return;
    }
    out += u'[';
    if (range_.lowUnbounded) out += u'*'; else AppendDecimal(out, range_.low);
    out += u", ";
    if (range_.highUnbounded) out += u'*'; else AppendDecimal(out, range_.high);
    out += u']';
  }
  // Each end is 'I' when unbounded or 'N' with its four bytes, so low 1 and high open serializes
  // as R N 01 00 00 00 I.
  void Serialize(Bytes& out) const {
    out.push_back('R');
    for (int end = 0; end < 2; ++end) {
      const bool unbounded = end == 0 ? range_.lowUnbounded : range_.highUnbounded;
      if (unbounded) {
        out.push_back('I');
      } else {
        out.push_back('N');
        PutInt(out, end == 0 ? range_.low : range_.high);
      }
    }
  }

 private:
  const Range range_;
};

class FilterNegateImpl : public FilterBase<FilterNegateImpl, IFilterNegate, kFilterNegate> {
 public:
  // Holds a counted reference to `inner`; the factory and ArenaNegation refuse a null inner before
  // reaching here.
  explicit FilterNegateImpl(IFilter* inner) : inner_(inner) {}
  // Hands out a new reference that the caller must release.
  [[nodiscard]] oxa::result_t GetValue(IFilter** inner) noexcept override {
    if (inner == nullptr) return oxa::kErrInvalidArgument;
    *inner = inner_.get();
    inner_->AddRef();
    return oxa::kOk;
  }
  // A negated text "x" prints as "NOT (#x#)".
  void Print(u16string_t& out) const {
    out += u"NOT (";
    ChildText(inner_.get(), out);
    out += u')';
  }
  void Serialize(Bytes& out) const {
    out.push_back('N');
    ChildHash(inner_.get(), out);
  }

 private:
  const oxa::intrusive_ptr<IFilter> inner_;
};

// A sequence's children (counted references): the first two live inside
// the sequence, which is all that most sequences ever hold.
class Children {
 public:
  Children() = default;
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;
  // Releases each held reference; the array is freed only when it was moved off the inline pair.
  ~Children() {
    for (uint32_t i = 0; i < size_; ++i) data_[i]->Release();
    if (data_ != inline_) delete[] data_;
  }
  uint32_t size() const noexcept { return size_; }
  IFilter* operator[](size_t i) const noexcept { return data_[i]; }
  IFilter* const* data() const noexcept { return data_; }
  IFilter** begin() noexcept { return data_; }
  IFilter** end() noexcept { return data_ + size_; }
  IFilter* const* begin() const noexcept { return data_; }
  IFilter* const* end() const noexcept { return data_ + size_; }
  // Grows to exactly `n` slots, copying the pointers without touching their counts; a request that
  // already fits changes nothing.
  void reserve(uint32_t n) {
    if (n <= capacity_) return;
    IFilter** bigger = new IFilter*[n];
    std::copy(data_, data_ + size_, bigger);
    if (data_ != inline_) delete[] data_;
    data_ = bigger;
    capacity_ = n;
  }
  void push_back(IFilter* child) {
    // Capacity doubles (2, 4, 8, ...); the AddRef comes after the growth, so a failed allocation
    // leaves the child's count as it was.
    if (size_ == capacity_) reserve(capacity_ * 2);
    child->AddRef();
    data_[size_++] = child;
  }
  // Takes over the caller's reference; released again when no room is left.
  void adopt(IFilter* child) {
    // On a failed growth the adopted reference is released before rethrowing, so the caller owns
    // nothing after a throw.
    if (size_ == capacity_) {
      try {
        reserve(capacity_ * 2);
      } catch (...) {
        child->Release();
        throw;
      }
    }
    data_[size_++] = child;
  }

 private:
  // Holds the first two children while capacity_ is 2.
  IFilter* inline_[2];
  IFilter** data_ = inline_;
  uint32_t size_ = 0;
  uint32_t capacity_ = 2;
};

// A cursor over a sequence's children; refers to the vector directly.
class EnumCursor : public IFilterEnum {
 public:
  explicit EnumCursor(const Children* children) : children_(children) {}
  [[nodiscard]] oxa::result_t Next(IFilter** child) noexcept override {
    if (child == nullptr) return oxa::kErrInvalidArgument;
    // kFalse marks the end; the position stays at the count until Reset.
    if (position_ >= children_->size()) return oxa::kFalse;
    *child = (*children_)[position_++];
    (*child)->AddRef();
    return oxa::kOk;
  }
  void Reset() noexcept override { position_ = 0; }
  void GetCount(uint32_t& count) noexcept override { count = static_cast<uint32_t>(children_->size()); }

 protected:
  ~EnumCursor() = default;

 private:
  const Children* children_;
  size_t position_ = 0;
};

// The heap-made enumerator, handed out while the embedded one is in use.
class FilterEnumImpl : public oxa::ObjectRootEx<oxa::NoServiceStrategy>, public EnumCursor {
 public:
  using interfaces = oxa::InterfaceList<IFilterEnum>;
  explicit FilterEnumImpl(const Children* children) : EnumCursor(children) {}
};

// The enumerator a sequence embeds: its references are only a use count, so
// handing it out costs no allocation. The hand-out is a compare-and-swap, so
// two threads never share it.
class EmbeddedEnum final : public EnumCursor {
 public:
  explicit EmbeddedEnum(const Children* children) : EnumCursor(children) {}
  // Succeeds only when the use count is zero, setting it to 1 as the caller's reference; any
  // further caller gets false until every reference is released.
  bool TryTake() noexcept {
    int32_t expected = 0;
    return uses_.compare_exchange_strong(expected, 1, std::memory_order_acquire);
  }
  uint32_t AddRef() noexcept override { return static_cast<uint32_t>(uses_.fetch_add(1) + 1); }
  // Reaching zero frees nothing: the enumerator lives inside its sequence and becomes available to
  // TryTake again.
  uint32_t Release() noexcept override {
    return static_cast<uint32_t>(uses_.fetch_sub(1, std::memory_order_release) - 1);
  }
  [[nodiscard]] oxa::result_t QueryInterface(oxa::iid_t iid, void** out) noexcept override {
    // Only iid 0 and IFilterEnum's id are accepted.
    if (iid != 0 && iid != IFilterEnum::kIid) {
      *out = nullptr;
      return oxa::kErrInterfaceNotSupported;
    }
    AddRef();
    *out = static_cast<IFilterEnum*>(this);
    return oxa::kOk;
  }

 private:
  std::atomic<int32_t> uses_{0};
};

class SequenceImpl : public FilterBase<SequenceImpl, ISequence, 0> {
 public:
  explicit SequenceImpl(uint32_t type) : type_(type) {}

  void GetType(uint32_t& type) noexcept override { type = type_; }

  // The sequence takes its own reference; each change drops the cached digest so the next GetHash
  // recomputes it.
  [[nodiscard]] oxa::result_t Add(IFilter* child) noexcept override {
    if (child == nullptr) return oxa::kErrInvalidArgument;
    try {
      children_.push_back(child);
      DropDigest();
      return oxa::kOk;
    } catch (...) {
      return oxa::CurrentExceptionToResultCode();
    }
  }

  // Unlike Add, takes over the caller's reference and throws instead of answering a code.
  void Adopt(IFilter* child) {
    children_.adopt(child);
    DropDigest();
  }

  // Every slot holding `old` is replaced, each with a new reference; the AddRef comes before the
  // Release, so replacing a child with itself keeps it alive.
  [[nodiscard]] oxa::result_t Replace(IFilter* old, IFilter* replacement) noexcept override {
    if (replacement == nullptr) return oxa::kErrInvalidArgument;
    for (IFilter*& child : children_) {
      if (child == old) {
        replacement->AddRef();
        child->Release();
        child = replacement;
      }
    }
    DropDigest();
    return oxa::kOk;
  }

  [[nodiscard]] oxa::result_t GetEnumerator(IFilterEnum** out) noexcept override {
    if (out == nullptr) return oxa::kErrInvalidArgument;
    // The first enumerator costs no allocation; Reset rewinds a cursor left over from an earlier
    // use.
    if (embedded_.TryTake()) {
      embedded_.Reset();
      *out = &embedded_;
      return oxa::kOk;
    }
    try {
      *out = oxa::MakeObject<FilterEnumImpl>(&children_).Detach();
      return oxa::kOk;
    } catch (...) {
      return oxa::CurrentExceptionToResultCode();
    }
  }

  [[nodiscard]] oxa::result_t ForEach(IFilterVisitor& visitor) noexcept override {
    for (IFilter* child : children_) {
      const oxa::result_t r = visitor.Visit(child);
      // Any nonzero answer from the visitor, positive codes included, stops the walk and is
      // returned as it is.
      if (r != 0) return r;
    }
    return oxa::kOk;
  }

  // The pointers are borrowed, with no references taken; growth in push_back or Reserve frees the
  // array they point into.
  void GetView(IFilter* const*& children, uint32_t& count) noexcept override {
    children = children_.data();
    count = children_.size();
  }

  // A plain byte stored for callers; NewKindTree sets kind + 1 on each kind sequence.
  void SetFlag(uint8_t flag) noexcept override { flag_ = flag; }
  uint8_t GetFlag() noexcept override { return flag_; }
  // Lets NewKindTree reserve room first, so that the Adopt calls that follow cannot throw.
  void Reserve(uint32_t count) { children_.reserve(count); }

  void Print(u16string_t& out) const {
    // An or of "a" and 5 prints as "OR (#a#, 5)"; types outside kFilterOr..kFilterHr throw
    // kErrInvalidState.
    const char16_t* head = type_ == kFilterOr ? u"OR (" : type_ == kFilterAnd ? u"AND (" : u"HR (";
    if (type_ < kFilterOr || type_ > kFilterHr) OXA_THROW_RESULT(oxa::kErrInvalidState);
    out += head;
    for (size_t i = 0; i < children_.size(); ++i) {
      if (i != 0) out += u", ";
      ChildText(children_[i], out);
    }
    out += u')';
  }

  void Serialize(Bytes& out) const {
    if (type_ < kFilterOr || type_ > kFilterHr) OXA_THROW_RESULT(oxa::kErrInvalidState);
    // Tag 'O', 'A' or 'H', then each child's digest in order, so OR (a, b) and OR (b, a) hash
    // differently.
    out.push_back(type_ == kFilterOr ? 'O' : type_ == kFilterAnd ? 'A' : 'H');
    for (IFilter* child : children_) ChildHash(child, out);
  }

 private:
  const uint32_t type_;
  Children children_;
  uint8_t flag_ = 0;
  // Reads the children of this same sequence.
  EmbeddedEnum embedded_{&children_};
};

// Builder trees take their objects from slabs: each object keeps its own
// reference count and a slab's memory goes when its last object has ended
// and its arena has moved on.
struct Slab {
  std::atomic<uint32_t> live;  // objects still alive, plus one while current
  size_t used;                 // bytes handed out; only the arena's owner touches it
  // Bytes available after the header.
  size_t capacity;
};

// The acq_rel decrement makes every holder's writes visible to the thread that frees; only the one
// taking the count from 1 to 0 frees the memory.
void DropSlab(Slab* slab) noexcept {
  if (slab->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    slab->~Slab();
    ::operator delete(slab);
  }
}

// Records the slab so the object can give back its count when it is destroyed.
template <class Impl>
class InSlab : public Impl {
 public:
  template <class... A>
  explicit InSlab(Slab* slab, A&&... args) : Impl(std::forward<A>(args)...), slab_(slab) {}
  Slab* slab() const noexcept { return slab_; }

 private:
  Slab* const slab_;
};

// Used by oxa::Object in place of delete: runs the destructor in place and drops one slab count;
// the memory goes only with the whole slab.
struct SlabPolicy {
  template <class O>
  static void Destroy(O* object) noexcept {
    Slab* slab = object->slab();
    object->~O();
    DropSlab(slab);
  }
};

template <class Impl>
using SlabObject = oxa::Object<InSlab<Impl>, SlabPolicy>;

// Since the header and every object size are rounded up to this, each object in a slab starts at a
// multiple of it.
constexpr size_t kSlabAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
// With an alignment of 16, RoundUp(40) is 48 and RoundUp(48) stays 48.
constexpr size_t RoundUp(size_t n) { return (n + kSlabAlign - 1) / kSlabAlign * kSlabAlign; }
constexpr size_t kSlabHeader = RoundUp(sizeof(Slab));
// Below the heap's own mapping threshold, room for a few dozen trees.
constexpr size_t kSlabBytes = 64 * 1024 - kSlabHeader - 64;

// Heap creation for the factory: the reference MakeObject holds is detached to the caller, and any
// exception becomes a result code with *out left untouched.
template <class Impl, class Out, class... A>
oxa::result_t Make(Out** out, A&&... args) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  try {
    *out = oxa::MakeObject<Impl>(std::forward<A>(args)...).Detach();
    return oxa::kOk;
  } catch (...) {
    return oxa::CurrentExceptionToResultCode();
  }
}

class FilterFactoryImpl : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                          public oxa::object::Ifaces<IFilterFactory> {
 public:
  // Only the or, and and hr sequence types are accepted.
  [[nodiscard]] oxa::result_t CreateFilterObject(const uint32_t& type, ISequence** out) noexcept override {
    if (type < kFilterOr || type > kFilterHr) return oxa::kErrInvalidArgument;
    return Make<SequenceImpl>(out, type);
  }
  [[nodiscard]] oxa::result_t CreateFilterObject(const u16string_t& text, IFilterString** out) noexcept override {
    return Make<FilterStringImpl>(out, text);
  }
  [[nodiscard]] oxa::result_t CreateFilterObject(const u16string_t& pattern, IFilterRegexp** out) noexcept override {
    return Make<FilterRegexpImpl>(out, pattern);
  }
  [[nodiscard]] oxa::result_t CreateFilterObject(const u16string_t&, IFilter**) noexcept override {
    return oxa::kErrNotImplemented;
  }
  [[nodiscard]] oxa::result_t CreateFilterObject(int32_t value, IFilterNumber** out) noexcept override {
    return Make<FilterNumberImpl>(out, value);
  }
  [[nodiscard]] oxa::result_t CreateFilterObject(const Range& range, IFilterRange** out) noexcept override {
    return Make<FilterRangeImpl>(out, range);
  }
  [[nodiscard]] oxa::result_t CreateFilterObject(IFilter* inner, IFilterNegate** out) noexcept override {
    if (inner == nullptr) return oxa::kErrInvalidArgument;
    return Make<FilterNegateImpl>(out, inner);
  }
};

}  // namespace

// Friend of FilterArena and the only code that reads or replaces its slab.
struct ArenaAccess {
  // The arena's current slab with room for `bytes` (a new one when it is full).
  static Slab* SlabFor(FilterArena& arena, size_t bytes) {
    auto* slab = static_cast<Slab*>(arena.slab_);
    // A request larger than the standard slab gets a slab of its own size: 70000 bytes gives a
    // capacity of 70000.
    if (slab == nullptr || slab->capacity - slab->used < bytes) {
      const size_t capacity = std::max(bytes, kSlabBytes);
      void* memory = ::operator new(kSlabHeader + capacity);
      // live starts at 1, the arena's hold while this slab is current.
      auto* fresh = new (memory) Slab{{1}, 0, capacity};
      // The old slab loses only the arena's hold; it is freed now if no object in it is alive,
      // otherwise with its last object.
      if (slab != nullptr) DropSlab(slab);
      arena.slab_ = slab = fresh;
    }
    return slab;
  }

  template <class Impl, class... A>
  static SlabObject<Impl>* New(FilterArena& arena, A&&... args) {
    using O = SlabObject<Impl>;
    static_assert(alignof(O) <= kSlabAlign, "slab alignment");
    // Rounded so the next object in the slab stays aligned.
    constexpr size_t size = RoundUp(sizeof(O));
    Slab* slab = SlabFor(arena, size);
    void* room = reinterpret_cast<uint8_t*>(slab) + kSlabHeader + slab->used;
    // Counted before construction so the catch can give it back.
    slab->live.fetch_add(1, std::memory_order_relaxed);
    try {
      O* object = new (room) O(slab, std::forward<A>(args)...);
      // `used` advances only after a successful construction, so a failed one leaves its room to
      // the next object.
      slab->used += size;
      object->InitRefCount(1);  // the caller's reference, set before anyone else sees it
      return object;
    } catch (...) {
      DropSlab(slab);  // never the last count: the arena holds one
      throw;
    }
  }

  // A second reference to a sequence that `NewSequences` has just made and
  // no other thread can see yet, taken without an atomic increment.
  static void SecondReference(ISequence* fresh) noexcept {
    // Casts back down the chain that New and NewSequences build; valid only for sequences whose
    // dynamic type is SlabObject<SequenceImpl>.
    static_cast<SlabObject<SequenceImpl>*>(static_cast<InSlab<SequenceImpl>*>(static_cast<SequenceImpl*>(fresh)))
        ->InitRefCount(2);
  }

  // `count` empty sequences of `type` side by side, each handed to `out[i]`.
  static void NewSequences(FilterArena& arena, uint32_t type, oxa::intrusive_ptr<ISequence>* out,
                           uint32_t count) {
    using O = SlabObject<SequenceImpl>;
    constexpr size_t size = RoundUp(sizeof(O));
    // All `count` objects share one slab and sit side by side; their room and counts are taken up
    // front.
    Slab* slab = SlabFor(arena, size * count);
    uint8_t* room = reinterpret_cast<uint8_t*>(slab) + kSlabHeader + slab->used;
    slab->used += size * count;
    slab->live.fetch_add(count, std::memory_order_relaxed);
    uint32_t made = 0;
    try {
      for (; made < count; ++made) {
        O* object = new (room + made * size) O(slab, type);
        object->InitRefCount(1);
        // false adopts the reference InitRefCount set instead of adding another.
        out[made] = oxa::intrusive_ptr<ISequence>(static_cast<ISequence*>(object), false);
      }
    } catch (...) {
      // The places never filled give back their counts (the arena holds one).
      slab->live.fetch_sub(count - made, std::memory_order_relaxed);
      // Entries of `out` already filled keep their objects, and those objects keep their counts.
      throw;
    }
  }
};

// Gives up the arena's hold; objects still alive keep their slab until they end.
FilterArena::~FilterArena() {
  if (slab_ != nullptr) DropSlab(static_cast<Slab*>(slab_));
}

bool IsOwnFactory(IFilterFactory* factory) noexcept {
  // Only an object of this file's FilterFactoryImpl class answers true.
  return dynamic_cast<FilterFactoryImpl*>(factory) != nullptr;
}

void AdoptChild(ISequence* sequence, IFilter* child) {
  // `sequence` must be this library's SequenceImpl; the cast does no check.
  static_cast<SequenceImpl*>(sequence)->Adopt(child);
}

oxa::intrusive_ptr<ISequence> ArenaSequence(FilterArena& arena, uint32_t type) {
  // The same type check as the factory, thrown rather than answered.
  if (type < kFilterOr || type > kFilterHr) OXA_THROW_RESULT(oxa::kErrInvalidArgument);
  return oxa::intrusive_ptr<ISequence>(static_cast<ISequence*>(ArenaAccess::New<SequenceImpl>(arena, type)), false);
}

oxa::intrusive_ptr<IFilter> ArenaString(FilterArena& arena, const u16string_t& text) {
  // Each Arena function adopts the single reference that New set, without another AddRef.
  return oxa::intrusive_ptr<IFilter>(static_cast<IFilterString*>(ArenaAccess::New<FilterStringImpl>(arena, text)), false);
}

oxa::intrusive_ptr<IFilter> ArenaPattern(FilterArena& arena, const u16string_t& pattern) {
  return oxa::intrusive_ptr<IFilter>(static_cast<IFilterRegexp*>(ArenaAccess::New<FilterRegexpImpl>(arena, pattern)), false);
}

oxa::intrusive_ptr<IFilter> ArenaNumber(FilterArena& arena, int32_t value) {
  return oxa::intrusive_ptr<IFilter>(static_cast<IFilterNumber*>(ArenaAccess::New<FilterNumberImpl>(arena, value)), false);
}

oxa::intrusive_ptr<IFilter> ArenaRange(FilterArena& arena, const Range& range) {
  return oxa::intrusive_ptr<IFilter>(static_cast<IFilterRange*>(ArenaAccess::New<FilterRangeImpl>(arena, range)), false);
}

oxa::intrusive_ptr<IFilter> ArenaNegation(FilterArena& arena, IFilter* inner) {
  if (inner == nullptr) OXA_THROW_RESULT(oxa::kErrInvalidArgument);
  return oxa::intrusive_ptr<IFilter>(static_cast<IFilterNegate*>(ArenaAccess::New<FilterNegateImpl>(arena, inner)), false);
}

void NewKindTree(IFilterFactory* factory, FilterArena* arena, oxa::intrusive_ptr<ISequence>& root,
                 oxa::intrusive_ptr<ISequence>* kinds, uint32_t count) {
  oxa::intrusive_ptr<ISequence> tree;
  if (arena) {
    // The root comes first and reserves room for `count` children, so the adoptions below cannot
    // fail.
    ArenaAccess::NewSequences(*arena, kFilterHr, &tree, 1);
    static_cast<SequenceImpl*>(tree.get())->Reserve(count);
    ArenaAccess::NewSequences(*arena, kFilterOr, kinds, count);
    // The root's references are set with the kinds' own, and the room for
    // them is reserved: nothing below can fail.
    for (uint32_t kind = 0; kind < count; ++kind) {
      // Raises each kind's count from 1 to 2; AdoptChild then takes over that second reference for
      // the root.
      ArenaAccess::SecondReference(kinds[kind].get());
      AdoptChild(tree.get(), kinds[kind].get());
      kinds[kind]->SetFlag(static_cast<uint8_t>(kind + 1));
    }
    root = std::move(tree);
    return;
  }
  // Factory path: a failure throws through Check, leaving `kinds` partly filled and `root`
  // unchanged.
  tree = NewSequence(factory, kFilterHr);
  for (uint32_t kind = 0; kind < count; ++kind) kinds[kind] = NewSequence(factory, kFilterOr);
  for (uint32_t kind = 0; kind < count; ++kind) {
    Check(tree->Add(kinds[kind].get()));
    kinds[kind]->SetFlag(static_cast<uint8_t>(kind + 1));
  }
  root = std::move(tree);
}

void AppendDecimal(u16string_t& out, int64_t value) {
  // to_string gives ASCII digits and '-', so widening each char is exact: -42 becomes u"-42".
  const std::string digits = std::to_string(value);
  for (char c : digits) out += static_cast<char16_t>(c);
}

oxa::result_t CreateFilterFactory(IFilterFactory** out) noexcept {
  return Make<FilterFactoryImpl>(out);
}

// Greedy matching with one backtrack point: '*' takes any run of units, none included, '?' any
// single unit, anything else itself. After a mismatch past a star, the star absorbs one more text
// unit and matching resumes after it. For "a*c" on "abc", 'a' matches, the star records text
// position 1, 'c' fails against 'b', the star absorbs 'b', and 'c' matches.
bool WildcardMatch(const char16_t* pattern, uint32_t patternLength, const char16_t* text,
                   uint32_t textLength) noexcept {
  uint32_t p = 0, t = 0;
  bool starSeen = false;
  uint32_t starPattern = 0, starText = 0;
  // An empty text skips the loop, so only a pattern of stars (or an empty one) matches it.
  while (t < textLength) {
    if (p < patternLength && pattern[p] == u'*') {
      starSeen = true;
      // A later star replaces the earlier backtrack point; only the latest one is retried.
      starPattern = ++p;
      starText = t;
    } else if (p < patternLength && (pattern[p] == u'?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (starSeen) {
      p = starPattern;
      t = ++starText;
    } else {
      return false;
    }
  }
  while (p < patternLength && pattern[p] == u'*') ++p;
  // Trailing stars match the empty rest: "ab*" matches "ab".
  return p == patternLength;
}

}  // namespace filtering
}  // namespace updater
