/*
 * Tests the text parsers: a semicolon-separated list of shell names, the ordering of shells, lists
 * of custom actions with quoted parameters, and name=value parameter sets. Each parse is followed
 * by checks on the parsed result and, where a toText writer exists, on the text it writes back,
 * which need not match the input.
 */
#include "varno/base/parsers.h"

#include <gtest/gtest.h>

#include <list>
#include <vector>

namespace VARNO {
namespace {

using Shells = std::vector<ShellType::Enum>;
using Actions = std::list<CustomAction>;

TEST(ShellList, ParsesAndWrites) {
  const ShellListParser<Shells> parser;
  Shells shells;
  // Names match case-blind, and toText writes them back in lowercase joined by ';'.
  ASSERT_TRUE(parser.parse(NoCaseString("xdif;BDIF;none"), shells));
  EXPECT_EQ(shells, (Shells{ShellType::Xdif, ShellType::Bdif, ShellType::None}));
  NoCaseString text;
  parser.toText(shells, text);
  EXPECT_EQ(text.str(), "xdif;bdif;none");

  shells.clear();
  // Parsing fails at " bdif", and the already parsed Xdif stays in the output.
  EXPECT_FALSE(parser.parse(NoCaseString("xdif; bdif"), shells));  // no trimming
  EXPECT_EQ(shells, (Shells{ShellType::Xdif}));
  shells.clear();
  EXPECT_TRUE(parser.parse(NoCaseString("xjz;xjzu;"), shells));  // trailing separator accepted
  EXPECT_EQ(shells.size(), 2u);
  EXPECT_FALSE(parser.parse(NoCaseString(""), shells));
  EXPECT_FALSE(parser.parse(NoCaseString("xdif;;bdif"), shells));  // an empty piece is no shell
}

TEST(ShellList, Order) {
  // Xdif sorts before Bdif and Xjz before None. A value outside the enum throws "Unexpected shell
  // value", while the known Xjzu throws "Unsupported shell value".
  EXPECT_TRUE(CompareShells(ShellType::Xdif, ShellType::Bdif));
  EXPECT_TRUE(CompareShells(ShellType::Xjz, ShellType::None));
  EXPECT_FALSE(CompareShells(ShellType::None, ShellType::Xdif));
  try {
    CompareShells(static_cast<ShellType::Enum>(7), ShellType::Xdif);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unexpected shell value");
  }
  try {
    CompareShells(ShellType::Xjzu, ShellType::Xdif);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported shell value");
  }
}

TEST(CustomActions, QuotedSeparatorsAndParameters) {
  const CustomActionListParser<Actions> parser;
  Actions actions;
  // A ';' inside quotes does not split actions, and parameter names are later looked up
  // case-blind, so "DEST" finds dest.
  ASSERT_TRUE(parser.parse(NoCaseString("regcat;copy dest='a;b' mode=x"), actions));
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions.front().name.str(), "regcat");
  EXPECT_TRUE(actions.front().params.empty());
  const CustomAction& copy = actions.back();
  EXPECT_EQ(copy.name.str(), "copy");
  ASSERT_EQ(copy.params.size(), 2u);
  EXPECT_EQ(copy.params.at(NoCaseString("DEST")).str(), "a;b");
  EXPECT_EQ(copy.params.at(NoCaseString("mode")).str(), "x");

  NoCaseString text;
  Parsing::CustomActionParser().toText(copy, text);
  // toText quotes every value, and writes a space after the name even for an action without
  // parameters.
  EXPECT_EQ(text.str(), "copy dest='a;b' mode='x'");
  text = NoCaseString();
  Parsing::CustomActionParser().toText(actions.front(), text);
  EXPECT_EQ(text.str(), "regcat ");

  actions.clear();
  EXPECT_FALSE(parser.parse(NoCaseString("copy dest='a;b"), actions));  // quote never closed
  // An action name starting with a digit is refused.
  EXPECT_FALSE(parser.parse(NoCaseString("1copy"), actions));
  EXPECT_FALSE(parser.parse(NoCaseString("copy x=1 $"), actions));  // text left over
}

TEST(ParamSet, LaterNameWinsAndValues) {
  const ParamSetTextParser parser;
  ParamSet set;
  // A later name replaces an earlier one that differs only in case, so "A=2" wins.
  ASSERT_TRUE(parser.parse(NoCaseString("a=1 A=2"), set));
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set.begin()->second.str(), "2");
  set.clear();
  // Blanks around names, '=' and values are skipped, and a name without '=' gets an empty value.
  ASSERT_TRUE(parser.parse(NoCaseString("  flag  b = 'x y'  c=z  "), set));
  EXPECT_EQ(set.at(NoCaseString("flag")).str(), "");
  EXPECT_EQ(set.at(NoCaseString("b")).str(), "x y");
  EXPECT_EQ(set.at(NoCaseString("c")).str(), "z");
  EXPECT_FALSE(parser.parse(NoCaseString("a='open"), set));
  set.clear();
  // Empty input is a successful parse into an empty set.
  EXPECT_TRUE(parser.parse(NoCaseString(""), set));
  EXPECT_TRUE(set.empty());
}

}  // namespace
}  // namespace VARNO
