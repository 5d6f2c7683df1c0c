/*
 * Exercises the object model: interface lookup by id, the one reference count shared by every
 * interface, the module and live-object counters, destruction on the last release, and
 * intrusive_ptr's counting rules. IFoo, IFoo2 and IBar are combined in FooBar, whose destructor
 * sets a flag the test owns, so a test can see exactly when the object goes. Throwing fails in its
 * constructor to check that counters and memory are put back. CountingPolicy builds objects in
 * CountingHeap blocks so a test can compare allocations with frees. Query wraps QueryInterface
 * with a non-null output so a test can see that a failed query writes null.
 */
#include "oxa/object.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace oxa {
namespace {

// Test interface with its own id; the protected destructor stops callers from deleting an object
// through an IFoo pointer, so lifetime is handled through Release.
class IFoo : public IObject {
 public:
  static constexpr iid_t kIid = 0x11110001u;
  virtual int Foo() = 0;

 protected:
  ~IFoo() = default;
};

// An extended interface: its base's id is answered at the same address.
class IFoo2 : public IFoo {
 public:
  static constexpr iid_t kIid = 0x11110002u;
  virtual int Foo2() = 0;

 protected:
  ~IFoo2() = default;
};

class IBar : public IObject {
 public:
  static constexpr iid_t kIid = 0x22220001u;
  virtual int Bar() = 0;

 protected:
  ~IBar() = default;
};

// IFoo is listed after IFoo2, so IFoo::kIid is answered at the IFoo2 base's address, while IBar is
// a separate base at another address; id 0 answers with IFoo2, as the first test checks.
class FooBar : public ObjectRootEx<NoServiceStrategy>, public object::Ifaces<IFoo2, IBar> {
 public:
  using interfaces = InterfaceList<IFoo2, IFoo, IBar>;

  // destroyed may be null; when given, it must outlive the object because the destructor writes
  // through it.
  explicit FooBar(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  int Foo() override { return 1; }
  int Foo2() override { return 2; }
  int Bar() override { return 3; }

 protected:
  // Protected so the object can only be ended through its release path; the static_assert at the
  // end checks that Object<FooBar> is not publicly destructible.
  ~FooBar() {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }

 private:
  bool* destroyed_;
};

// The constructor always throws, so no object is ever finished; used to check that MakeObject and
// CountingPolicy undo their counting and allocation.
class Throwing : public ObjectRootEx<NoServiceStrategy>, public object::Ifaces<IFoo> {
 public:
  Throwing() { throw std::runtime_error("construction failed"); }
  int Foo() override { return 0; }
};

// A test allocator that counts blocks and frees, to catch leaks and double frees.
struct CountingHeap {
  // Shared by every test in the file; each test that reads them resets both first.
  static inline int allocs = 0;
  static inline int frees = 0;
  static void* Allocate(size_t n) {
    ++allocs;
    return std::malloc(n);
  }
  static void Free(void* p) {
    ++frees;
    std::free(p);
  }
};

// Creation policy that places the object in a CountingHeap block and adopts it with a count of 1;
// the object's last Release ends in Destroy, as one counted free after the last release shows.
struct CountingPolicy {
  template <class T, class... A>
  static intrusive_ptr<Object<T, CountingPolicy>> Create(A&&... args) {
    using O = Object<T, CountingPolicy>;
    void* block = CountingHeap::Allocate(sizeof(O));
    O* o;
    // If the constructor throws, the raw block goes back to the heap and the exception continues,
    // so allocs and frees stay equal.
    try {
      o = new (block) O(std::forward<A>(args)...);
    } catch (...) {
      CountingHeap::Free(block);
      throw;
    }
    // The count starts at 1 for the returned pointer; false tells intrusive_ptr to adopt that
    // reference rather than add one, so GetRefCount reads 1.
    o->InitRefCount(1);
    return intrusive_ptr<O>(o, false);
  }
  template <class O>
  static void Destroy(O* o) noexcept {
    // Destroys in place, then frees the same address; this works because Create placed O at the
    // start of the block.
    o->~O();
    CountingHeap::Free(o);
  }
};

template <class I, class O>
I* Query(O* o, iid_t iid, result_t* rc) {
  // Non-null starting value, so a test can tell that QueryInterface wrote null on failure rather
  // than leaving the output untouched.
  void* out = reinterpret_cast<void*>(0x1);
  *rc = o->QueryInterface(iid, &out);
  return static_cast<I*>(out);
}

TEST(ObjectModel, QueryMapsIdsToInterfaceBasesAndCounts) {
  // Taken before creating, so the checks hold even when other objects are alive.
  const int32_t module_before = GetObjectModuleCount();
  bool destroyed = false;
  {
    intrusive_ptr<Object<FooBar>> obj = MakeObject<FooBar>(&destroyed);
    EXPECT_EQ(1, obj->GetRefCount());
    EXPECT_EQ(module_before + 1, GetObjectModuleCount());
    EXPECT_EQ(1, GetLiveObjectCount<FooBar>());

    result_t rc;
    // Id 0 answers with the first listed interface, IFoo2, at the same address a static cast
    // gives.
    IFoo2* primary = Query<IFoo2>(obj.get(), 0, &rc);
    ASSERT_EQ(kOk, rc);
    EXPECT_EQ(static_cast<IFoo2*>(obj.get()), primary);
    IFoo2* again = Query<IFoo2>(obj.get(), IFoo2::kIid, &rc);
    ASSERT_EQ(kOk, rc);
    EXPECT_EQ(primary, again);
    // 1 from MakeObject plus one per successful query gives 3.
    EXPECT_EQ(3, obj->GetRefCount());  // two queries, two references

    IFoo* base = Query<IFoo>(obj.get(), IFoo::kIid, &rc);
    ASSERT_EQ(kOk, rc);
    EXPECT_EQ(static_cast<IFoo*>(primary), base);
    EXPECT_EQ(1, base->Foo());

    IBar* bar = Query<IBar>(obj.get(), IBar::kIid, &rc);
    ASSERT_EQ(kOk, rc);
    // IBar is a separate base, so its pointer differs from the IFoo2 one even though both share
    // one count.
    EXPECT_NE(static_cast<void*>(primary), static_cast<void*>(bar));
    EXPECT_EQ(3, bar->Bar());
    EXPECT_EQ(5, obj->GetRefCount());

    // An unknown id asked through the IBar base fails, overwrites the sentinel with null and adds
    // no reference.
    IObject* none = Query<IObject>(static_cast<IBar*>(obj.get()), 0x33330001u, &rc);
    EXPECT_EQ(kErrInterfaceNotSupported, rc);
    EXPECT_EQ(nullptr, none);
    EXPECT_EQ(5, obj->GetRefCount());

    // AddRef and Release through any interface act on the one counter.
    EXPECT_EQ(4u, bar->Release());
    EXPECT_EQ(3u, base->Release());
    EXPECT_EQ(2u, again->Release());
    // After four releases only obj's reference is left, so the object lives on until the block
    // ends.
    EXPECT_EQ(1u, primary->Release());
    EXPECT_FALSE(destroyed);
  }
  // Leaving the block drops obj's last reference; the destructor runs and both counters return to
  // their starting values.
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(module_before, GetObjectModuleCount());
  EXPECT_EQ(0, GetLiveObjectCount<FooBar>());
}

TEST(ObjectModel, LastReleaseThroughSecondaryInterfaceFreesTheBlockOnce) {
  CountingHeap::allocs = CountingHeap::frees = 0;
  bool destroyed = false;
  IBar* bar = nullptr;
  {
    // Created through CountingPolicy so the single allocation and free can be counted.
    auto obj = CountingPolicy::Create<FooBar>(&destroyed);
    ASSERT_EQ(kOk, obj->QueryInterface(IBar::kIid, reinterpret_cast<void**>(&bar)));
  }
  EXPECT_FALSE(destroyed);
  // The last release comes through the secondary base; one alloc and one free show the block was
  // freed once, from its own start.
  EXPECT_EQ(0u, bar->Release());
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(1, CountingHeap::allocs);
  EXPECT_EQ(1, CountingHeap::frees);
}

TEST(ObjectModel, ModuleCountRestoredWhenConstructorThrows) {
  const int32_t module_before = GetObjectModuleCount();
  CountingHeap::allocs = CountingHeap::frees = 0;
  // Both creation paths must undo the module and live counts when the constructor throws, and
  // CountingPolicy must also return its block.
  EXPECT_THROW(MakeObject<Throwing>(), std::runtime_error);
  EXPECT_THROW(CountingPolicy::Create<Throwing>(), std::runtime_error);
  EXPECT_EQ(module_before, GetObjectModuleCount());
  EXPECT_EQ(0, GetLiveObjectCount<Throwing>());
  EXPECT_EQ(CountingHeap::allocs, CountingHeap::frees);
}

TEST(ObjectModel, ConcurrentReferencesDestroyExactlyOnce) {
  bool destroyed = false;
  auto obj = MakeObject<FooBar>(&destroyed);
  IBar* bar = nullptr;
  ASSERT_EQ(kOk, obj->QueryInterface(IBar::kIid, reinterpret_cast<void**>(&bar)));
  obj.reset();  // the queried reference keeps it alive
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads each take and drop two references per pass, 10000 passes; the count must come
    // back to the single queried reference with no early destruction.
    threads.emplace_back([bar] {
      for (int i = 0; i < 10000; ++i) {
        intrusive_ptr<IBar> p(bar);
        intrusive_ptr<IBar> q = p;
        EXPECT_EQ(3, q->Bar());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(destroyed);
  // The reference from QueryInterface is the last one; its release alone destroys the object.
  bar->Release();
  EXPECT_TRUE(destroyed);
}

TEST(IntrusivePtr, CountingRules) {
  auto obj = MakeObject<FooBar>();
  Object<FooBar>* raw = obj.get();
  {
    intrusive_ptr<IFoo2> a(raw);  // takes a reference
    EXPECT_EQ(2, raw->GetRefCount());
    intrusive_ptr<IFoo2> b = a;  // copy takes one
    EXPECT_EQ(3, raw->GetRefCount());
    auto& same = b;  // through a reference: the self-assignment is the point
    b = same;         // self-assignment keeps it alive, count unchanged
    EXPECT_EQ(3, raw->GetRefCount());
    a.swap(b);  // no counting
    EXPECT_EQ(3, raw->GetRefCount());
    // Moving hands the reference over: a becomes null and the count stays at 3.
    intrusive_ptr<IFoo2> c(std::move(a));
    EXPECT_EQ(nullptr, a);
    EXPECT_EQ(3, raw->GetRefCount());
    intrusive_ptr<IFoo> up = c;  // converting copy
    EXPECT_EQ(4, raw->GetRefCount());
  }
  // Leaving the block releases b, c and up (a is null): 4 - 3 leaves MakeObject's single
  // reference.
  EXPECT_EQ(1, raw->GetRefCount());

  // Ref() receives an already counted reference and releases what it held.
  intrusive_ptr<IBar> bar;
  ASSERT_EQ(kOk, raw->QueryInterface(IBar::kIid, bar.Ref()));
  EXPECT_EQ(2, raw->GetRefCount());
  ASSERT_EQ(kOk, raw->QueryInterface(IBar::kIid, bar.Ref()));
  // 2 is obj's reference plus the one bar holds; Ref released the first queried reference before
  // the second was written.
  EXPECT_EQ(2, raw->GetRefCount());
  EXPECT_EQ(3, bar->Bar());

  intrusive_ptr<IFoo> foo = QueryInterfaceT<IFoo>(bar.get());
  ASSERT_TRUE(foo);
  EXPECT_EQ(1, foo->Foo());
  // An id the object does not answer gives an empty pointer.
  EXPECT_FALSE(QueryInterfaceT<IAllocator>(bar.get()));
  // A null source also gives an empty pointer rather than a call through null.
  EXPECT_FALSE(QueryInterfaceT<IFoo>(static_cast<IBar*>(nullptr)));
}

TEST(ObjectModel, QueryByTable) {
  char object[32];
  // Parallel tables: ids[i] is answered at object + offsets[i]; 0x10 appears twice and the cases
  // expect the first entry, offset 0, to win.
  const iid_t ids[] = {0, 0x10u, 0x20u, 0x10u};
  const uint32_t offsets[] = {0, 0, 8, 16};
  struct Case {
    iid_t iid;
    void* expected;
  } cases[] = {
      {0, object}, {0x10u, object}, {0x20u, object + 8}, {0x30u, nullptr}, {0xFFFFFFFFu, nullptr},
  };
  for (const Case& c : cases) {
    // The count 4 covers every entry; ids absent from the table give null.
    EXPECT_EQ(c.expected, detail::QueryInterfaceByTable(object, c.iid, ids, offsets, 4)) << c.iid;
  }
}

// A public destructor would let the object be deleted or placed on the stack, bypassing its
// reference count.
static_assert(!std::is_destructible<Object<FooBar>>::value, "destructor must not be public");
// Fixes the ids of the object-model interfaces at compile time, so a changed id breaks the build
// instead of callers that query by number.
static_assert(IidOf<IAllocator> == 0x9CCA5603u && IidOf<ITracer> == 0x6EF3329Bu &&
                  IidOf<IServiceLocator> == 0x84B5BC07u && IidOf<IObjectFactory> == 0x80077A33u,
              "object-model interface ids");

}  // namespace
}  // namespace oxa
