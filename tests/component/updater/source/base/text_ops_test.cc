/*
 * Tests the text helpers: wide-to-UTF-8 conversion, and %name% expansion that looks in a product
 * variable source first and then in the process environment. It also covers folder-path expansion,
 * splitting at separator characters and authorization-target texts. MapVariables stands in for the
 * product source and counts its lookups.
 */
#include "varno/base/text_ops.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace VARNO {
namespace {

class MapVariables : public IVariableSource {
 public:
  std::map<NoCaseString, NoCaseString, NoCaseLess> values;
  int calls = 0;
  bool environmentVariable(const NoCaseString& name, NoCaseString& value) override {
    ++calls;
    auto it = values.find(name);
    if (it == values.end()) return false;
    value = it->second;
    return true;
  }
};

TEST(WideToUtf8, ShortestFormsAndFailures) {
  const wchar_t text[] = {0x41, 0x7FF, 0x800, 0xD800, 0xFFFF, 0x10000, 0x10FFFF, 0};
  std::string out;
  // Each code point is written in its shortest form, and the lone surrogate 0xD800 is encoded
  // rather than refused.
  ASSERT_EQ(WideToUtf8(text, out), oxa::kOk);
  EXPECT_EQ(out, "A\xDF\xBF\xE0\xA0\x80\xED\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");
  const wchar_t bad[] = {0x41, static_cast<wchar_t>(0x110000), 0};
  // A code point above 0x10FFFF fails the whole call, and out is left empty instead of holding the
  // partial "A".
  EXPECT_EQ(WideToUtf8(bad, out), oxa::kErrInvalidArgument);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(WideToUtf8(nullptr, out), oxa::kOk);
}

TEST(ExpandVariables, ProductThenEnvironment) {
  MapVariables vars;
  vars.values[NoCaseString("BaseFolder")] = NoCaseString("/data/bases");
  ::setenv("UPD_TEST_ENV_VAR", "envvalue", 1);
  NoCaseString path("%basefolder%/sub");
  ExpandEnvironmentStrings(path, &vars);
  EXPECT_EQ(path.str(), "/data/bases/sub");
  path = NoCaseString("%UPD_TEST_ENV_VAR%-%BaseFolder%");
  ExpandEnvironmentStrings(path, &vars);
  EXPECT_EQ(path.str(), "envvalue-/data/bases");
  // A lone percent sign expands to nothing, while an unknown name with no source at all is kept
  // exactly as written.
  EXPECT_EQ(ExpandVariable(&vars, NoCaseString("%")).str(), "");
  EXPECT_EQ(ExpandVariable(nullptr, NoCaseString("%NoSuchVarAnywhere%")).str(), "%NoSuchVarAnywhere%");
}

TEST(ExpandVariables, UnknownFirstStopsAndCyclesEnd) {
  MapVariables vars;
  vars.values[NoCaseString("Known")] = NoCaseString("k");
  NoCaseString text("%Unknown_Var_X%/%Known%");
  ExpandEnvironmentStrings(text, &vars);
  // The unknown first name stops the expansion, so %Known% after it stays unexpanded too.
  EXPECT_EQ(text.str(), "%Unknown_Var_X%/%Known%");
  vars.values[NoCaseString("A")] = NoCaseString("%B%");
  vars.values[NoCaseString("B")] = NoCaseString("%A%");
  text = NoCaseString("x%A%y");
  ExpandEnvironmentStrings(text, &vars);
  // A and B refer to each other, so expansion gives up and returns the original text after fewer
  // than ten lookups.
  EXPECT_EQ(text.str(), "x%A%y");
  EXPECT_LT(vars.calls, 10);
  text = NoCaseString("50% off");
  ExpandEnvironmentStrings(text, &vars);
  EXPECT_EQ(text.str(), "50% off");
}

TEST(ExpandVariables, FolderPathIsCanonizedAndConfined) {
  MapVariables vars;
  vars.values[NoCaseString("DataFolder")] = NoCaseString("/var/x\\y");
  NoCaseString path("%DataFolder%/./z");
  ASSERT_TRUE(ExpandFolderPath(path, &vars));
  // The backslash becomes a slash, the "." step is dropped and a trailing slash is added.
  EXPECT_EQ(path.str(), "/var/x/y/z/");
  vars.values[NoCaseString("Up")] = NoCaseString("../..");
  path = NoCaseString("a/%Up%");
  // Two ".." steps climb above the relative start "a", so the path is refused.
  EXPECT_FALSE(ExpandFolderPath(path, &vars));
}

TEST(SplitAtAny, DropsEmptyPieces) {
  const auto parts = SplitAtAny(NoCaseString(";,one;;two,"), ";,");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].str(), "one");
  EXPECT_EQ(parts[1].str(), "two");
  EXPECT_TRUE(SplitAtAny(NoCaseString(""), ";").empty());
}

TEST(AuthorizationTarget, Texts) {
  EXPECT_EQ(AuthorizationTargetText(0).str(), "authorization on server");
  EXPECT_EQ(AuthorizationTargetText(1).str(), "authorization on proxy");
  EXPECT_EQ(AuthorizationTargetText(-7).str(), "unknown authorization target -7");
}

}  // namespace
}  // namespace VARNO
