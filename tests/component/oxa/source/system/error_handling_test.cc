/*
 * Tests how the error handling functions turn the exception in flight into a result code and a
 * trace message. RecordingTracer keeps each level, first buffer size and message written, and
 * TracerLocator serves it through a service lookup. Translate throws and calls three translators
 * inside one catch block; Structured builds an oxa::exception with a result property. The tests
 * cover the code for each exception kind, trace text with prefixes and inner or nested exceptions,
 * buffer growth, locale encoding, structured display text and required lookups that throw.
 */
#include "oxa/rtl/error_handling.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "oxa/rtl/exception.h"
#include "oxa/rtl/objclient.h"
#include "oxa/rtl/query_interface_cast.h"
#include "oxa/types/string.h"

namespace oxa {
namespace {

using String16 = exception_string_t;

// Records every message; can refuse buffers.
class RecordingTracer final : public ITracer {
 public:
  // Every reference handed out must have been released by the end of the test.
  ~RecordingTracer() { EXPECT_EQ(0u, refs_); }
  uint32_t AddRef() noexcept override { return ++refs_; }
  uint32_t Release() noexcept override { return --refs_; }
  [[nodiscard]] result_t QueryInterface(iid_t, void** out) noexcept override {
    *out = nullptr;
    return kErrInterfaceNotSupported;
  }
  // A null buffer pointer only asks whether the level is traced. A null buffer starts a message,
  // unless refuse is set, and records level and size. A non-null buffer is grown with realloc; if
  // that fails, the old buffer is freed and set to null, so the caller holds nothing.
  [[nodiscard]] result_t AllocMessage(uint32_t level, char** buffer,
                                      uint32_t size) noexcept override {
    if (buffer == nullptr) return kErrTraceLevelOk;
    if (*buffer == nullptr) {
      if (refuse) return kErrNotMatched;
      levels.push_back(level);
      first_sizes.push_back(size);
      *buffer = static_cast<char*>(std::malloc(size));
      return *buffer != nullptr ? kOk : kErrOutOfMemory;
    }
    ++grows;
    char* grown = static_cast<char*>(std::realloc(*buffer, size));
    if (grown == nullptr) {
      std::free(*buffer);
      *buffer = nullptr;
      return kErrOutOfMemory;
    }
    *buffer = grown;
    return kOk;
  }
  // Takes ownership of the text and frees it; a negative length means the text ends at its
  // terminating zero.
  [[nodiscard]] result_t WriteMessage(char* text, int32_t length) noexcept override {
    messages.emplace_back(text, length < 0 ? std::strlen(text) : static_cast<size_t>(length));
    std::free(text);
    return kOk;
  }
  uint32_t refs() const { return refs_; }

  bool refuse = false;
  int grows = 0;
  std::vector<uint32_t> levels;
  std::vector<uint32_t> first_sizes;
  std::vector<std::string> messages;

 private:
  uint32_t refs_ = 0;
};

// Serves one tracer (or none) and counts references.
class TracerLocator final : public IServiceLocator {
 public:
  explicit TracerLocator(ITracer* tracer) : tracer_(tracer) {}
  // Fixed counts: the locator lives on the stack and is never freed through Release.
  uint32_t AddRef() noexcept override { return 2; }
  uint32_t Release() noexcept override { return 1; }
  [[nodiscard]] result_t QueryInterface(iid_t, void** out) noexcept override {
    *out = nullptr;
    return kErrInterfaceNotSupported;
  }
  [[nodiscard]] result_t GetInterface(iid_t iid, uint32_t service_id,
                                      void** out) noexcept override {
    ++lookups;
    *out = nullptr;
    // Only the tracer interface with service id 0 is served, with a reference added for the caller
    // to release.
    if (iid != ITracer::kIid || service_id != 0 || tracer_ == nullptr) return kErrInterfaceNotSupported;
    tracer_->AddRef();
    *out = tracer_;
    return kOk;
  }
  int lookups = 0;

 private:
  ITracer* tracer_;
};

struct Translation {
  result_t traced;
  result_t untraced;
  result_t short_code;
  std::string text;
};

// All three calls see the same exception because they run in one catch block. Exactly one message
// may result, at level 300 from a first buffer of 512 bytes, so only TraceExceptionChain writes.
Translation Translate(const std::function<void()>& thrower, const char* prefix = nullptr) {
  Translation t{};
  RecordingTracer tracer;
  try {
    thrower();
    ADD_FAILURE() << "nothing thrown";
  } catch (...) {
    t.traced = TraceExceptionChain(&tracer, prefix);
    t.untraced = GetCurrentExceptionResult();
    t.short_code = CurrentExceptionToResultCode();
  }
  EXPECT_EQ(1u, tracer.messages.size());
  if (!tracer.messages.empty()) t.text = tracer.messages[0];
  EXPECT_EQ(std::vector<uint32_t>{300}, tracer.levels);
  EXPECT_EQ(std::vector<uint32_t>{512}, tracer.first_sizes);
  return t;
}

// An oxa::exception whose "oxa.result" property holds `value` with `type_code`.
exception Structured(uint32_t type_code, int32_t value) {
  static const uint8_t program[] = {4, 0x0C, 4, detail::kOpPrimitive, detail::kKindInt32};
  static const detail::TypeEntry entry{program, nullptr};
  auto data = std::make_shared<exception::Data>();
  data->message = "structured";
  data->properties.push_back({exception::PropertyName("oxa.result"),
                              any_t(detail::DecodeTypeProgram(entry), &value, type_code)});
  return exception("sdk/thing", 9, data);
}

TEST(ErrorHandling, NoExceptionInFlight) {
  RecordingTracer tracer;
  EXPECT_EQ(kErrNoCurrentException, TraceExceptionChain(&tracer, "m"));
  EXPECT_EQ(kErrNoCurrentException, GetCurrentExceptionResult());
  EXPECT_EQ(kErrNoCurrentException, CurrentExceptionToResultCode());
  EXPECT_TRUE(tracer.messages.empty());
}

TEST(ErrorHandling, TranslationTable) {
  // traced is what both TraceExceptionChain and GetCurrentExceptionResult return, short_code what
  // CurrentExceptionToResultCode returns. Except for ResultCodeException, GetInterfaceException
  // and bad_alloc, every short code here is 0x8000004B. A success code like kFalse still traces as
  // a failure code but keeps its own short code. A null text skips the message check.
  struct Case {
    const char* name;
    std::function<void()> thrower;
    uint32_t traced;
    uint32_t short_code;
    const char* text;
  } cases[] = {
      {"success code", [] { throw ResultCodeException("a/b", 3, kFalse); }, 0x80000152u, 0x00000001u,
       "ResultCodeException - 0x00000001 (False). At a/b(3) "},
      {"failure code", [] { throw ResultCodeException("a/b", 4, kErrInvalidArgument, String16(u"why")); },
       0x80000046u, 0x80000046u, "ResultCodeException - why: 0x80000046 (Invalid argument). At a/b(4) "},
      {"get interface", [] { throw GetInterfaceException(0x6EF3329Bu, "rtl/objclient", 55, kErrInterfaceNotSupported); },
       0x80000001u, 0x80000001u,
       "GetInterfaceException - 0x80000001 (Interface not supported): iid:0x6ef3329b. At rtl/objclient(55) "},
      {"framework without code", [] { throw RuntimeError("x", 1, String16(u"oops")); }, 0x80000151u, 0x8000004Bu,
       "RuntimeError - oops. At x(1) "},
      {"bad query", [] { throw BadQueryInterfaceException(0x10u, "x", 2); }, 0x80000151u, 0x8000004Bu,
       "BadQueryInterfaceException - iid:0x00000010. At x(2) "},
      {"bad_alloc", [] { throw std::bad_alloc(); }, 0x80000041u, 0x80000041u, "std::bad_alloc"},
      {"bad_cast", [] { throw std::bad_cast(); }, 0x80000047u, 0x8000004Bu, "std::bad_cast"},
      {"length_error", [] { throw std::length_error("len"); }, 0x8000005Cu, 0x8000004Bu, "len"},
      {"out_of_range", [] { throw std::out_of_range("range"); }, 0x8000005Eu, 0x8000004Bu, "range"},
      {"invalid_argument", [] { throw std::invalid_argument("arg"); }, 0x80000046u, 0x8000004Bu, "arg"},
      {"runtime_error", [] { throw std::runtime_error("rt"); }, 0x80000151u, 0x8000004Bu, "rt"},
      {"int", [] { throw 42; }, 0x80000072u, 0x8000004Bu, "unknown exception"},
      {"structured failure", [] { throw Structured(20, static_cast<int32_t>(0x80000046u)); }, 0x80000046u,
       0x8000004Bu, "sdk/thing(9): structured. Properties:\noxa.result=-2147483578\nCall stack:\n"},
      {"structured success", [] { throw Structured(20, 3); }, 0x80000152u, 0x8000004Bu, nullptr},
      {"structured other type", [] { throw Structured(21, -5); }, 0x80000151u, 0x8000004Bu, nullptr},
      {"structured no data", [] { throw exception("f", 1); }, 0x80000151u, 0x8000004Bu,
       "f(1): Unknown exception."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Translation t = Translate(c.thrower);
    EXPECT_EQ(static_cast<result_t>(c.traced), t.traced);
    EXPECT_EQ(static_cast<result_t>(c.traced), t.untraced);
    EXPECT_EQ(static_cast<result_t>(c.short_code), t.short_code);
    if (c.text != nullptr) {
      EXPECT_EQ(c.text, t.text);
    }
  }
}

// The prefix comes first and the exception set with SetInner follows after a semicolon; the code
// is the outer exception's.
TEST(ErrorHandling, MessagePrefixAndInnerChainAreTraced) {
  const Translation t = Translate(
      [] {
        ResultCodeException e("system/source/timer", 12, kErrNotReady);
        e.SetInner(RuntimeError("system/source/thread", 7, String16(u"inner")));
        throw e;
      },
      "Exception during object construction: ");
  EXPECT_EQ(kErrNotReady, t.traced);
  EXPECT_EQ(
      "Exception during object construction: ResultCodeException - 0x80000063 (Not ready). "
      "At system/source/timer(12) ;RuntimeError - inner. At system/source/thread(7) ",
      t.text);
}

TEST(ErrorHandling, NestedExceptionsAreFollowedWhenTracing) {
  auto thrower = [] {
    try {
      throw ResultCodeException("a", 1, kErrOutOfMemory);
    } catch (...) {
      // The outer runtime_error carries the ResultCodeException, which the tracer follows and
      // appends after "; ".
      std::throw_with_nested(std::runtime_error("outer"));
    }
  };
  const Translation t = Translate(thrower);
  EXPECT_EQ(kErrExceptionHasNoResultCode, t.traced);  // the outer exception's code comes first
  EXPECT_EQ(kErrExceptionHasNoResultCode, t.untraced);
  EXPECT_EQ("outer; ResultCodeException - 0x80000041 (Out of memory). At a(1) ", t.text);
}

TEST(ErrorHandling, TracerFromLocatorAndRefusals) {
  RecordingTracer tracer;
  TracerLocator with(&tracer);
  TracerLocator without(nullptr);
  try {
    throw std::bad_alloc();
  } catch (...) {
    // The tracer is fetched from the locator and its reference is dropped again afterwards.
    EXPECT_EQ(kErrOutOfMemory, TraceCurrentException(&with, "m: "));
    EXPECT_EQ(0u, tracer.refs());
    ASSERT_EQ(1u, tracer.messages.size());
    EXPECT_EQ("m: std::bad_alloc", tracer.messages[0]);

    // With no tracer, or no locator at all, nothing is written but the code is still returned.
    EXPECT_EQ(kErrOutOfMemory, TraceCurrentException(&without, "m: "));
    EXPECT_EQ(kErrOutOfMemory, TraceCurrentException(nullptr, "m: "));
    EXPECT_EQ(kErrOutOfMemory, CurrentExceptionToResultCodeViaLocator(&with));
    EXPECT_EQ(0u, tracer.refs());

    tracer.refuse = true;  // a level the tracer does not pass
    // A refused buffer writes nothing, and the code stays the same.
    EXPECT_EQ(kErrOutOfMemory, TraceCurrentException(&with, "m: "));
    EXPECT_EQ(1u, tracer.messages.size());
  }
}

TEST(ErrorHandling, LongRecordsGrowTheBuffer) {
  RecordingTracer tracer;
  // 2000 bytes of prefix plus a 700-character message exceed the 512-byte first buffer, so the
  // tracer must be asked to grow it.
  const std::string prefix(2000, 'p');
  try {
    throw RuntimeError("f", 1, String16(std::u16string(700, u'm')));
  } catch (...) {
    EXPECT_EQ(kErrExceptionHasNoResultCode, TraceExceptionChain(&tracer, prefix.c_str()));
  }
  ASSERT_EQ(1u, tracer.messages.size());
  EXPECT_GT(tracer.grows, 0);
  EXPECT_EQ(prefix + "RuntimeError - " + std::string(700, 'm') + ". At f(1) ", tracer.messages[0]);
}

TEST(ErrorHandling, DisplayTextUsesTheLocaleEncoding) {
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  auto thrower = [] { throw RuntimeError("f", 1, String16(u"caf\u00e9 \U0001F600")); };
  std::setlocale(LC_CTYPE, "C");
  // In the C locale the text cannot be converted, so a fixed replacement is written instead.
  EXPECT_EQ("<Exception display text conversion error>", Translate(thrower).text);
  // C.UTF-8 may not exist on the machine; then only the C locale case is checked.
  if (std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr) {
    EXPECT_EQ("RuntimeError - caf\xC3\xA9 \xF0\x9F\x98\x80. At f(1) ", Translate(thrower).text);
  }
  // Restores the earlier locale so later tests are unaffected.
  std::setlocale(LC_CTYPE, saved.c_str());
}

TEST(ErrorHandling, StructuredExceptionDisplay) {
  static const uint8_t text_program[] = {4, 0, sizeof(types::basic_string_t<char>), detail::kOpPrimitive,
                                         detail::kKindString8};
  static const uint8_t u64_program[] = {4, 0x0C, 8, detail::kOpPrimitive, detail::kKindUInt64};
  const detail::TypeEntry text_entry{text_program, nullptr};
  const detail::TypeEntry u64_entry{u64_program, nullptr};
  auto data = std::make_shared<exception::Data>();
  data->message = "engine failed";
  const types::basic_string_t<char> name("scanner");
  const uint64_t big = 0xFFFFFFFFFFFFFFFFull;
  data->properties.push_back({exception::PropertyName("component"),
                              any_t(detail::DecodeTypeProgram(text_entry), &name, detail::kKindString8)});
  data->properties.push_back({exception::PropertyName("count"),
                              any_t(detail::DecodeTypeProgram(u64_entry), &big, detail::kKindUInt64)});
  data->properties.push_back({exception::PropertyName("blob"), any_t()});
  // With type code 35, the value is shown only as <typeid=35>.
  data->properties.back().value = any_t(detail::DecodeTypeProgram(u64_entry), &big, 35);
  // An address from a module's base up to base plus size shows as module!offset in hex. 0x1010
  // lies in libfoo.so's 0x1000..0x10FF, giving libfoo.so!10, and 0x4ABC gives libbar.so!abc.
  // 0x2000 and 0x10 lie in neither module and stay plain hex.
  data->modules = {{"libfoo.so", 0x1000, 0x100}, {"libbar.so", 0x4000, 0x1000}};
  data->call_stack = {0x1010, 0x4ABC, 0x2000, 0x10};
  exception e("sdk/engine", 77, data);
  EXPECT_EQ(
      "sdk/engine(77): engine failed. Properties:\n"
      "component=scanner\n"
      "count=18446744073709551615\n"
      "blob=<typeid=35>\n"
      "Call stack:\n"
      " 0# libfoo.so!10\n"
      " 1# libbar.so!abc\n"
      " 2# 2000\n"
      " 3# 10\n",
      e.DisplayText());

  auto bare = std::make_shared<exception::Data>();
  bare->message = "m";
  // Without properties the Properties section is left out, but the call stack heading stays.
  EXPECT_EQ("f(1): m. Call stack:\n", exception("f", 1, bare).DisplayText());

  // Inline names keep at most 31 bytes.
  exception::PropertyName long_name(std::string(40, 'n'));
  EXPECT_EQ(std::string(31, 'n'), long_name.view());
  EXPECT_EQ("", exception::PropertyName("").view());
}

class IFoo : public IObject {
 public:
  static constexpr iid_t kIid = 0x55550001u;

 protected:
  // The protected destructor stops deletion through an interface pointer.
  ~IFoo() = default;
};
// Foo implements IFoo only, so querying it for ITracer fails.
class Foo : public ObjectRootEx<NoServiceStrategy>, public object::Ifaces<IFoo> {};

TEST(ErrorHandling, RequiredLookupsThrow) {
  RecordingTracer tracer;
  TracerLocator with(&tracer);
  TracerLocator without(nullptr);
  {
    // The returned pointer holds the one reference the lookup took.
    intrusive_ptr<ITracer> t = GetInterface<ITracer>(&with);
    EXPECT_EQ(&tracer, t.get());
    EXPECT_EQ(1u, tracer.refs());
  }
  intrusive_ptr<ITracer> missing;
  try {
    // A failed required lookup throws GetInterfaceException naming the interface and leaves the
    // target pointer null.
    GetInterface(&without, missing);
    FAIL();
  } catch (const GetInterfaceException& e) {
    EXPECT_EQ(ITracer::kIid, e.iid());
    EXPECT_EQ(kErrInterfaceNotSupported, e.code());
    EXPECT_STREQ("rtl/objclient", e.file());
  }
  EXPECT_EQ(nullptr, missing);

  auto foo = MakeObject<Foo>();
  intrusive_ptr<IFoo> as_foo = query_interface_cast<IFoo>(foo);
  // One reference is held by foo and one by as_foo.
  EXPECT_EQ(2, foo->GetRefCount());
  EXPECT_EQ(nullptr, query_interface_cast<IFoo>(static_cast<IFoo*>(nullptr)));
  try {
    // A query the object does not answer throws with the requested iid and an empty message and
    // takes no reference, as the unchanged count afterwards shows.
    query_interface_cast<ITracer>(as_foo);
    FAIL();
  } catch (const BadQueryInterfaceException& e) {
    EXPECT_EQ(ITracer::kIid, e.iid());
    EXPECT_TRUE(e.message().empty());
  }
  EXPECT_EQ(2, foo->GetRefCount());
}

}  // namespace
}  // namespace oxa
