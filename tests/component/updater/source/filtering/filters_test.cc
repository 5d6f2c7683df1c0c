/*
 * Checks the individual filter objects: their type numbers, text forms and digests, a sequence's
 * changes and enumerators, the factory's argument checks, and the wildcard matcher. Each digest is
 * compared with md5sum run over a file holding the byte layout that the case spells out, so the
 * table's bytes document each digest's format. A digest is a tag followed by UTF-16 units,
 * little-endian numbers or the children's digests. The wildcard matcher is checked by hand-picked
 * cases and by random pairs judged by Python's fnmatchcase through the shell.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "filtering_test_support.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace filters_test {
namespace {

using namespace filtering_test;
using Bytes = std::vector<uint8_t>;

// Two lowercase hex digits per byte, the form that md5sum prints.
std::string Hex(const Bytes& b) {
  std::string out;
  char buf[3];
  for (uint8_t c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

Bytes Hash(IFilter* f) {
  Bytes d;
  EXPECT_EQ(f->GetHash(d), oxa::kOk);
  return d;
}

// UTF-16 units as bytes, low byte first: u"ab" gives 61 00 62 00.
Bytes Units(const std::u16string& s) {
  Bytes out;
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A tag's characters without the terminating zero.
Bytes Tag(const char* t) { return Bytes(t, t + std::strlen(t)); }
// Two's complement, low byte first: Le(1) gives 01 00 00 00 and Le(-7) gives f9 ff ff ff.
Bytes Le(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  return {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
}

// md5sum over files holding the described byte strings.
std::vector<std::string> Md5sums(const std::vector<Bytes>& inputs) {
  // Files are named by their position, so the sums come back in the order of the inputs.
  fakes::TempDir dir;
  std::string files;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string path = dir.path() + "/" + std::to_string(i);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(inputs[i].data()),
                                                static_cast<std::streamsize>(inputs[i].size()));
    files += " " + path;
  }
  std::istringstream out(fakes::ShellOutput("md5sum" + files));
  std::vector<std::string> sums;
  std::string sum, name;
  while (out >> sum >> name) sums.push_back(sum);
  return sums;
}

TEST(FilterObjects, TextFormsAndDigestsAgreeWithMd5sumOfTheDescribedBytes) {
  auto f = Factory();
  auto leaf = [](auto&& make) {
    // false adopts the reference the factory returned instead of adding another one.
    intrusive_ptr<IFilter> out(make(), false);
    return out;
  };
  auto str = [&](const char* s) {
    return leaf([&] { IFilterString* p = nullptr; EXPECT_EQ(f->CreateFilterObject(U(s), &p), 0); return static_cast<IFilter*>(p); });
  };
  auto pattern = [&](const char* s) {
    return leaf([&] { IFilterRegexp* p = nullptr; EXPECT_EQ(f->CreateFilterObject(U(s), &p), 0); return static_cast<IFilter*>(p); });
  };
  auto number = [&](int32_t n) {
    return leaf([&] { IFilterNumber* p = nullptr; EXPECT_EQ(f->CreateFilterObject(n, &p), 0); return static_cast<IFilter*>(p); });
  };
  auto range = [&](Range r) {
    return leaf([&] { IFilterRange* p = nullptr; EXPECT_EQ(f->CreateFilterObject(r, &p), 0); return static_cast<IFilter*>(p); });
  };
  auto negate = [&](IFilter* inner) {
    return leaf([&] { IFilterNegate* p = nullptr; EXPECT_EQ(f->CreateFilterObject(inner, &p), 0); return static_cast<IFilter*>(p); });
  };
  // Creates a sequence of the given type and adds the children in order; the returned pointer
  // adopts the factory's reference.
  auto seq = [&](uint32_t type, std::vector<intrusive_ptr<IFilter>> children) {
    ISequence* p = nullptr;
    EXPECT_EQ(f->CreateFilterObject(type, &p), 0);
    for (auto& c : children) EXPECT_EQ(p->Add(c.get()), 0);
    return intrusive_ptr<IFilter>(p, false);
  };

  auto ab = str("ab");
  auto one = number(1);
  struct Case {
    intrusive_ptr<IFilter> filter;
    uint32_t type;
    const char* text;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {ab, 1, "#ab#", Cat({Tag("S"), Units(u"ab")})},
      {str(""), 1, "##", Tag("S")},
      {str("\xd0\xb6"), 1, "#\xd0\xb6#", Cat({Tag("S"), Units(u"\u0436")})},
      {pattern("a?c*"), 3, "R#a?c*#", Cat({Tag("R"), Units(u"a?c*")})},
      {one, 4, "1", Cat({Tag("N"), Le(1)})},
      {number(-7), 4, "-7", Cat({Tag("N"), Le(-7)})},
      {number(INT32_MIN), 4, "-2147483648", Cat({Tag("N"), Le(INT32_MIN)})},
      {range({false, 1, true, 0}), 2, "[1, *]", Cat({Tag("RN"), Le(1), Tag("I")})},
      {range({true, 0, false, -3}), 2, "[*, -3]", Cat({Tag("RIN"), Le(-3)})},
      {range({true, 0, true, 0}), 2, "*", Tag("RII")},
      {negate(ab.get()), 8, "NOT (#ab#)", Cat({Tag("N"), Hash(ab.get())})},
      {seq(6, {}), 6, "AND ()", Tag("A")},
      {seq(5, {}), 5, "OR ()", Tag("O")},
      {seq(5, {ab, one}), 5, "OR (#ab#, 1)", Cat({Tag("O"), Hash(ab.get()), Hash(one.get())})},
      {seq(7, {one, ab}), 7, "HR (1, #ab#)", Cat({Tag("H"), Hash(one.get()), Hash(ab.get())})},
  };
  std::vector<Bytes> inputs;
  for (const auto& c : cases) inputs.push_back(c.bytes);
  const auto sums = Md5sums(inputs);
  // There must be one sum per case, or the indexes below would pair cases with the wrong sums.
  ASSERT_EQ(sums.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    uint32_t type = 0;
    cases[i].filter->GetType(type);
    EXPECT_EQ(type, cases[i].type);
    EXPECT_EQ(Text(cases[i].filter.get()), cases[i].text);
    EXPECT_EQ(Hex(Hash(cases[i].filter.get())), sums[i]);
  }
}

TEST(FilterObjects, SequenceDigestFollowsChangesAndEnumeratorsAreIndependent) {
  auto f = Factory();
  intrusive_ptr<ISequence> seq;
  ASSERT_EQ(f->CreateFilterObject(uint32_t{kFilterAnd}, seq.Ref()), 0);
  const Bytes empty = Hash(seq.get());
  intrusive_ptr<IFilterNumber> n1, n2;
  ASSERT_EQ(f->CreateFilterObject(1, n1.Ref()), 0);
  ASSERT_EQ(f->CreateFilterObject(2, n2.Ref()), 0);
  ASSERT_EQ(seq->Add(n1.get()), 0);
  ASSERT_EQ(seq->Add(n2.get()), 0);
  const Bytes two = Hash(seq.get());
  EXPECT_NE(empty, two);
  // Replace(n2, n1) puts n1 in n2's place, so the sequence holds 1 twice and its digest moves away
  // from that of 1, 2.
  ASSERT_EQ(seq->Replace(n2.get(), n1.get()), 0);
  EXPECT_EQ(Text(seq.get()), "AND (1, 1)");
  EXPECT_NE(Hash(seq.get()), two);

  // Nested walks: the second enumerator is not the embedded one in use.
  intrusive_ptr<IFilterEnum> outer, inner;
  ASSERT_EQ(seq->GetEnumerator(outer.Ref()), 0);
  ASSERT_EQ(seq->GetEnumerator(inner.Ref()), 0);
  EXPECT_NE(outer.get(), inner.get());
  int pairs = 0;
  intrusive_ptr<IFilter> a, b;
  while (outer->Next(a.Ref()) == oxa::kOk) {
    // Reset rewinds the inner walk for each outer child, so two children give 2 × 2 = 4 pairs.
    inner->Reset();
    while (inner->Next(b.Ref()) == oxa::kOk) ++pairs;
  }
  EXPECT_EQ(pairs, 4);
  outer.reset();
  inner.reset();
  // Released, the embedded one is handed out again, from the first child.
  intrusive_ptr<IFilterEnum> again;
  ASSERT_EQ(seq->GetEnumerator(again.Ref()), 0);
  uint32_t count = 0;
  again->GetCount(count);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(again->Next(a.Ref()), oxa::kOk);
  again.reset();

  // The view shows the children in order, also past the first two (which
  // the sequence holds inside itself).
  intrusive_ptr<IFilterNumber> n3;
  ASSERT_EQ(f->CreateFilterObject(3, n3.Ref()), 0);
  ASSERT_EQ(seq->Add(n3.get()), 0);
  IFilter* const* children = nullptr;
  // The view counts every child, also the third one, which is held past the first two.
  seq->GetView(children, count);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(children[0], static_cast<IFilter*>(n1.get()));
  EXPECT_EQ(children[1], static_cast<IFilter*>(n1.get()));
  EXPECT_EQ(children[2], static_cast<IFilter*>(n3.get()));
  EXPECT_EQ(Text(seq.get()), "AND (1, 1, 3)");
}

TEST(FilterObjects, FactoryRejectsBadArguments) {
  auto f = Factory();
  intrusive_ptr<ISequence> seq;
  // Only sequence types are accepted by this overload, so type 8 (NOT) and type 4 (number) are
  // rejected.
  EXPECT_EQ(f->CreateFilterObject(uint32_t{8}, seq.Ref()), oxa::kErrInvalidArgument);
  EXPECT_EQ(f->CreateFilterObject(uint32_t{4}, seq.Ref()), oxa::kErrInvalidArgument);
  intrusive_ptr<IFilterNegate> neg;
  EXPECT_EQ(f->CreateFilterObject(static_cast<IFilter*>(nullptr), neg.Ref()), oxa::kErrInvalidArgument);
  intrusive_ptr<IFilter> any;
  // The plain IFilter overload for strings is not implemented; strings and patterns come from
  // their own overloads.
  EXPECT_EQ(f->CreateFilterObject(U("x"), any.Ref()), oxa::kErrNotImplemented);
}

TEST(FilterObjects, WildcardCases) {
  struct Case {
    std::u16string pattern, text;
    bool match;
  };
  // Matching is case-sensitive: * matches any run of characters, including an empty one, ? matches
  // exactly one character, and the pattern must cover the whole text.
  const Case cases[] = {
      {u"a*c", u"abc", true},  {u"a*c", u"ac", true},  {u"a*c", u"abbc", true}, {u"a*c", u"abcd", false},
      {u"a?c", u"abc", true},  {u"a?c", u"ac", false}, {u"A*", u"abc", false},   {u"", u"", true},
      {u"", u"a", false},      {u"*", u"", true},      {u"*", u"xyz", true},     {u"**a", u"ba", true},
      {u"a*b*c", u"aXbYbZc", true}, {u"*ab", u"aab", true}, {u"?*", u"", false},
  };
  for (const auto& c : cases) {
    // WildcardMatch takes the pattern as a pointer and length, then the text the same way.
    EXPECT_EQ(WildcardMatch(c.pattern.data(), c.pattern.size(), c.text.data(), c.text.size()), c.match)
        << S(u16string_t(c.pattern.c_str())) << " / " << S(u16string_t(c.text.c_str()));
  }
}

// 10,000 random pairs over a small alphabet against Python's fnmatchcase
// ("[" is left out of the alphabet: fnmatch reads it as a class).
TEST(FilterObjects, WildcardAgreesWithPythonFnmatchcase) {
  // A fixed seed keeps the sample the same on every run.
  std::mt19937 rng(20261213);
  const char alphabet[] = "ab*?";
  const char text_alphabet[] = "ab";
  auto word = [&](const char* set, int setSize, int maxLen) {
    std::string s;
    const int n = static_cast<int>(rng() % (maxLen + 1));
    for (int i = 0; i < n; ++i) s += set[rng() % setSize];
    return s;
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  // Patterns have up to 7 characters from ab*? and texts up to 8 from ab; either may be empty.
  for (int i = 0; i < 10000; ++i) pairs.emplace_back(word(alphabet, 4, 7), word(text_alphabet, 2, 8));
  fakes::TempDir dir;
  const std::string path = dir.path() + "/pairs";
  {
    std::ofstream out(path);
    // One pair per line, separated by a tab. Neither alphabet holds a tab or a newline, so the
    // script's split recovers the pair exactly.
    for (const auto& p : pairs) out << p.first << "\t" << p.second << "\n";
  }
  const std::string script =
      "import fnmatch,sys\n"
      "for line in open(sys.argv[1]):\n"
      "    p, t = line.rstrip('\\n').split('\\t')\n"
      "    sys.stdout.write('1' if fnmatch.fnmatchcase(t, p) else '0')\n";
  const std::string script_path = dir.path() + "/oracle.py";
  std::ofstream(script_path) << script;
  // The script prints one 0 or 1 per pair, in file order, with no separators, so expected[i]
  // answers pairs[i].
  const std::string expected = fakes::ShellOutput("python3 " + script_path + " " + path);
  ASSERT_EQ(expected.size(), pairs.size());
  int mismatches = 0, matches = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const u16string_t p = U(pairs[i].first), t = U(pairs[i].second);
    const bool ours = WildcardMatch(p.data(), p.size(), t.data(), t.size());
    matches += ours;
    // Every mismatch is counted, but only the first four are reported.
    if (ours != (expected[i] == '1') && ++mismatches < 5)
      ADD_FAILURE() << pairs[i].first << " / " << pairs[i].second;
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(matches, 1000);  // the sample exercises both answers
}

}  // namespace
}  // namespace filters_test
