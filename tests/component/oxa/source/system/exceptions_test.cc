/*
 * Tests the exception classes and the text built from result codes. FormatResultCodeText turns a
 * message and a code into "message: 0x%08x (name)" and drops the prefix when the message is empty.
 * Each exception class supplies its own what() name and description, can be cloned or rethrown as
 * its dynamic type together with its inner chain, and records a throw site cut down to a path
 * below the framework root. GetExceptionDisplayText joins a chain into one line. Test strings are
 * held in exception_string_t and converted to std::u16string so that gtest can compare and print
 * them.
 */
#include "oxa/exceptions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "oxa/result_code_text.h"
#include "oxa/rtl/error_handling.h"

namespace oxa {
namespace {

using String16 = exception_string_t;

std::u16string Std(const String16& s) { return std::u16string(s.data(), s.size()); }

std::u16string Description(const Exception& e) {
  // The output starts filled, so the test shows that GetDescription replaces the text and does not
  // append to it.
  String16 out(u"old text is replaced");
  e.GetDescription(out);
  return Std(out);
}

TEST(ResultCodeText, ComposesMessageCodeAndName) {
  struct Case {
    const char16_t* message;
    uint32_t code;
    const char16_t* text;
  } cases[] = {
      {u"Cannot get system time", 0x80000046u, u"Cannot get system time: 0x80000046 (Invalid argument)"},
      {u"", 0x80010102u, u"0x80010102 (File not found)"},
      {u"", 0x8000004Bu, u"0x8000004b (Unspecified error)"},
      {u"", 0x80060004u, u"0x80060004 (Unknown result code)"},
      {u"", 0u, u"0x00000000 (No error)"},
      {u"x", 1u, u"x: 0x00000001 (False)"},
  };
  for (const Case& c : cases) {
    String16 out;
    FormatResultCodeText(String16(c.message), static_cast<result_t>(c.code), out);
    EXPECT_EQ(std::u16string(c.text), Std(out)) << std::hex << c.code;
  }
  // The output may be the message itself.
  String16 same(u"in place");
  // The message and the output are the same object, so the formatter must read the message before
  // writing the result.
  FormatResultCodeText(same, kErrOutOfMemory, same);
  EXPECT_EQ(u"in place: 0x80000041 (Out of memory)", Std(same));
}

TEST(Exceptions, WhatAndDescriptions) {
  const String16 msg(u"bad thing");
  struct Case {
    const Exception* e;
    const char* what;
    const char16_t* description;
  };
  ResultCodeException rc("f", 1, kErrInvalidArgument, msg);
  SystemException sys("f", 1, kErrFileNotFound);
  datetime::TimeSystemError time("f", 1, kErrInvalidArgument, String16(u"Cannot get system time"));
  CheckResultFailedException check("f", 1, kErrNotFound);
  GetInterfaceException gi(0x6EF3329Bu, "f", 1, kErrInterfaceNotSupported);
  CreateInstanceException ci(0x12345678u, "f", 1, kErrNotImplemented);
  InvalidResultException ir("f", 1, kErrInvalidResult);
  InvalidArgumentException ia("f", 1, kErrInvalidArgument);
  BadQueryInterfaceException bq(0x9CCA5603u, "f", 1);
  BadQueryInterfaceException bq_msg(0xABCDEF01u, "f", 1, msg);
  RuntimeError rt("f", 1, msg);
  CheckFailedException cf("f", 1);
  // The base class with an arbitrary code 7 describes itself by its message alone and keeps the
  // what() text of std::exception.
  Exception base("f", 1, 7, msg);
  const Case cases[] = {
      {&rc, "ResultCodeException", u"bad thing: 0x80000046 (Invalid argument)"},
      {&sys, "SystemException", u"0x80010102 (File not found)"},
      {&time, "TimeSystemError", u"Cannot get system time: 0x80000046 (Invalid argument)"},
      {&check, "CheckResultFailedException", u"0x8000004c (Not found)"},
      {&gi, "GetInterfaceException", u"0x80000001 (Interface not supported): iid:0x6ef3329b"},
      {&ci, "CreateInstanceException", u"0x80000043 (Not implemented): iid:0x12345678"},
      {&ir, "InvalidResultException", u"0x80000071 (Invalid result)"},
      {&ia, "InvalidArgumentException", u"0x80000046 (Invalid argument)"},
      {&bq, "BadQueryInterfaceException", u"iid:0x9cca5603"},
      {&bq_msg, "BadQueryInterfaceException", u"bad thing: iid:0xabcdef01"},
      {&rt, "RuntimeError", u"bad thing"},
      {&cf, "CheckFailedException", u""},
      {&base, std::exception().what(), u"bad thing"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.what, c.e->what());
    EXPECT_EQ(std::u16string(c.description), Description(*c.e)) << c.what;
    // The reserved field reads zero on every class in the table.
    EXPECT_EQ(0u, c.e->reserved()) << c.what;
  }
}

TEST(Exceptions, CopiesKeepTheirClassAndInnerChain) {
  ResultCodeException outer("system/source/timer", 12, kErrNotReady, String16(u"outer"));
  outer.SetInner(GetInterfaceException(0x6EF3329Bu, "rtl/objclient", 55, kErrInterfaceNotSupported));

  std::unique_ptr<Exception> clone(outer.Clone());
  EXPECT_NE(nullptr, dynamic_cast<ResultCodeException*>(clone.get()));
  EXPECT_STREQ("system/source/timer", clone->file());
  EXPECT_EQ(12, clone->line());
  EXPECT_EQ(u"outer", Std(clone->message()));
  ASSERT_NE(nullptr, clone->inner());
  EXPECT_NE(outer.inner(), clone->inner());  // cloned, not shared
  const auto* inner = dynamic_cast<const GetInterfaceException*>(clone->inner());
  ASSERT_NE(nullptr, inner);
  EXPECT_EQ(0x6EF3329Bu, inner->iid());
  EXPECT_EQ(55, inner->line());

  try {
    const Exception& as_base = *clone->inner();
    // Thrown through a base reference, the copy still carries its dynamic class, so the
    // GetInterfaceException handler catches it.
    as_base.ThrowCopy();
  } catch (const GetInterfaceException& e) {
    EXPECT_EQ(kErrInterfaceNotSupported, e.code());
  }

  // A time error copied through the framework becomes a SystemException.
  datetime::TimeSystemError time("system/source/datetime", 3, kErrInvalidArgument);
  std::unique_ptr<Exception> time_clone(time.Clone());
  EXPECT_NE(nullptr, dynamic_cast<SystemException*>(time_clone.get()));
  EXPECT_EQ(nullptr, dynamic_cast<datetime::TimeSystemError*>(time_clone.get()));
  bool caught_as_system = false;
  try {
    static_cast<const Exception&>(time).ThrowCopy();
  } catch (const datetime::TimeSystemError&) {
    ADD_FAILURE() << "ThrowCopy kept the time error class";
  } catch (const SystemException& e) {
    caught_as_system = true;
    EXPECT_EQ(kErrInvalidArgument, e.code());
  }
  EXPECT_TRUE(caught_as_system);

  // Assignment replaces the inner chain.
  Exception target("a", 1);
  target.SetInner(RuntimeError("b", 2));
  // Assigning from an exception without an inner one leaves the target without its old inner
  // exception.
  target = Exception("c", 3);
  EXPECT_EQ(nullptr, target.inner());
  EXPECT_STREQ("c", target.file());
}

TEST(Exceptions, ThrowSiteIsCutToFrameworkPath) {
  // Paths below component/oxa/source or component/oxa/include/oxa, or below src, keep the part
  // after that root with the extension cut; other paths keep only the base name, so
  // /tmp/other/thing.cc gives thing, and a bare name passes unchanged. static constexpr makes the
  // cut run at compile time.
  static constexpr auto timer = detail::CutFrameworkPath("/work/main/component/oxa/source/system/source/timer.cc");
  static constexpr auto objclient = detail::CutFrameworkPath("/x/component/oxa/include/oxa/rtl/objclient.h");
  static constexpr auto sdk = detail::CutFrameworkPath("/w/src/sdk/journal/journal.cc");
  static constexpr auto other = detail::CutFrameworkPath("/tmp/other/thing.cc");
  static constexpr auto plain = detail::CutFrameworkPath("plain");
  struct Case {
    const char* cut;
    const char* expected;
  } cases[] = {
      {timer.text, "system/source/timer"},
      {objclient.text, "rtl/objclient"},
      {sdk.text, "sdk/journal/journal"},
      {other.text, "thing"},
      {plain.text, "plain"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.expected, c.cut);

  try {
    OXA_CHECK_RESULT(kErrAccessDenied);
    FAIL();
  } catch (const CheckResultFailedException& e) {
    EXPECT_EQ(kErrAccessDenied, e.code());
    // This file lies under component/oxa/source, so its own path is cut to system/exceptions_test.
    EXPECT_STREQ("system/exceptions_test", e.file());  // the tests mirror the framework tree
    EXPECT_GT(e.line(), 0);
    EXPECT_TRUE(e.message().empty());
  }
  // kFalse counts as success, so the check does not throw on it.
  EXPECT_NO_THROW(OXA_CHECK_RESULT(kFalse));
  EXPECT_THROW(OXA_CHECK(1 + 1 == 3), CheckFailedException);
}

TEST(Exceptions, DisplayTextOfChain) {
  ResultCodeException outer("system/source/timer", 12, kErrNotReady, String16(u"outer"));
  outer.SetInner(RuntimeError("system/source/thread", 7, String16(u"inner")));
  String16 text;
  detail::GetExceptionDisplayText(outer, text);
  // Each link of the chain gives "Class - description. At file(line) ", and the links are joined
  // with a semicolon, outer first.
  EXPECT_EQ(
      u"ResultCodeException - outer: 0x80000063 (Not ready). At system/source/timer(12) "
      u";RuntimeError - inner. At system/source/thread(7) ",
      Std(text));
}

}  // namespace
}  // namespace oxa
