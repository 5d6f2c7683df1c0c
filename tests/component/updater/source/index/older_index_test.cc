/*
 * Tests how the older "UpdateFiles" index format is read through the shared harness. The tests
 * cover root attributes that pass down to every file record, path and variable expansion, filter
 * conditions, registry bodies sent to the sink, exact error texts, skipping of unknown elements,
 * the nesting limit and key-only reading. Each case builds a document with Older, reads it into a
 * new ReadResult and inspects the records, filters and sink entries.
 */
#include <gtest/gtest.h>

#include <string>

#include "index_test_support.h"

namespace VARNO {
namespace {

using testing_support::Conditions;
using testing_support::Pairs;
using testing_support::Read;
using testing_support::ReadResult;

// The default root holds only a valid UpdateDate, so cases that give just a body still parse.
std::string Older(const std::string& body,
                  const std::string& root = "UpdateDate=\"01012024 1200\"") {
  return "<UpdateFiles " + root + ">" + body + "</UpdateFiles>";
}

// Root attributes are copied to each file. BlackDate "bad" gives an empty blackListDate rather
// than a failure. ApplyPeriod and ApplyReaction fill applyPeriod and applyAction, and "K1;K2" is
// split on ';'. An unknown attribute such as Foo, together with the root's DiffsPath, ends up in
// parameters in the order given. diffsPath() replaces @ServerPath@ with the file's path:
// "bases/av/" + "d" + "/" gives "bases/av/d/".
TEST(OlderIndexTest, RootValuesAndFiles) {
  ReadResult r;
  Read(Older("<LocLang Lang=\"en\"/>"
             "<FileDescription Filename=\"a.dat\" UpdateType=\"patch\" ServerFolder=\"av\" "
             "FileSize=\"12\" "
             "FileDate=\"02022022 0101\" Foo=\"bar\" Arch=\"arm\" Body=\"QUJD\" Shell=\"xdif\" "
             "LocalPath=\"%BaseFolder%/p\"><OS Name=\"vov\"/></FileDescription>"
             "<Registry Filename=\"r\" UpdateType=\"REGISTRY\" Body=\"UkVH\" Sorted=\"false\" "
             "ComponentID=\" %Comp% ,x\">"
             "<LocLang Lang=\"de\"/></Registry>",
             "UpdateDate=\"01012024 1200\" BlackDate=\"bad\" SolvePeriod=\"4\" ApplyPeriod=\"ap\" "
             "ApplyReaction=\"ar\" ComponentID=\"K1;K2\" OS=\"lin\" DiffsPath=\"@ServerPath@d\" "
             "Realm=\"old\""),
       r);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.indexRecord.updateDate, "01012024 1200");
  EXPECT_EQ(r.indexRecord.blackListDate, "");
  EXPECT_EQ(r.indexRecord.blackListSolvePeriod, 4);
  EXPECT_EQ(r.indexRecord.parameter("Realm"), "old");
  ASSERT_EQ(r.contents.files.size(), 2u);
  const FileInfo& a = r.file(0);
  EXPECT_EQ(a.fileType, patch);
  EXPECT_EQ(a.relativeUrlPath, "bases/av/");
  EXPECT_EQ(a.localPath, "/base/p/");
  EXPECT_EQ(a.size, 12);
  EXPECT_EQ(a.applyPeriod, "ap");
  EXPECT_EQ(a.applyAction, "ar");
  EXPECT_EQ(a.componentIds, (std::vector<NoCaseString>{"K1", "K2"}));
  EXPECT_EQ(a.parameters, (std::vector<std::pair<NoCaseString, NoCaseString>>{
                              {"DiffsPath", "@ServerPath@d"}, {"Foo", "bar"}}));
  EXPECT_EQ(a.diffsPath(), "bases/av/d/");
  // Conditions come in this order: the root's ComponentID and OS, then the file's Arch, then the
  // OS child element recorded as "osold", and last the LocLang that came before the element.
  EXPECT_EQ(Conditions(a.filter.get()), (Pairs{{"ComponentID", "K1;K2"},
                                               {"OS", "lin"},
                                               {"Arch", "arm"},
                                               {"osold", "vov"},
                                               {"Lang", "en"}}));
  // The registry's own ComponentID replaces the root's. " %Comp% ,x" is trimmed, expanded and
  // split into "expanded" and "x", then joined again with ';' in the filter after OS. Only the
  // registry's body reaches the sink: the file's Body does not.
  const FileInfo& reg = r.file(1);
  EXPECT_EQ(reg.fileType, signature6Registry);
  EXPECT_TRUE(reg.sorted);  // only "0" is false
  EXPECT_EQ(reg.componentIds, (std::vector<NoCaseString>{"expanded", "x"}));
  EXPECT_EQ(Conditions(reg.filter.get()),
            (Pairs{{"OS", "lin"}, {"ComponentID", "expanded;x"}, {"Lang", "de"}}));
  ASSERT_EQ(r.sink.entries.size(), 1u);
  EXPECT_EQ(r.sink.entries[0].second, "REG");
}

// Each case must fail with exactly this message. The rejected cases are a missing Filename, a bad
// date, a name containing '/', a ServerFolder that climbs, an absolute LocalPath, and a LocalPath
// that starts with a variable the callbacks don't know.
TEST(OlderIndexTest, Failures) {
  const std::pair<std::string, std::string> cases[] = {
      {"<FileDescription UpdateType=\"base\"/>",
       "File name is not specified while parsing XML file section"},
      {"<FileDescription Filename=\"a\" FileDate=\"soon\"/>", "Invalid date format 'soon'"},
      {"<FileDescription Filename=\"a/b\"/>", "Invalid parameter 'Filename'"},
      {"<FileDescription Filename=\"a\" ServerFolder=\"../../x\"/>",
       "Invalid parameter 'ServerFolder'"},
      {"<FileDescription Filename=\"a\" LocalPath=\"/etc\"/>", "Invalid parameter 'LocalPath'"},
      {"<FileDescription Filename=\"a\" LocalPath=\"%HOME%/x\"/>", "Invalid parameter 'LocalPath'"},
  };
  // Every case gets a new ReadResult, so records or errors from an earlier case can't affect it.
  for (const auto& c : cases) {
    ReadResult r;
    Read(Older(c.first), r);
    EXPECT_FALSE(r.ok) << c.first;
    EXPECT_EQ(r.error, c.second) << c.first;
  }
}

// A FileDescription inside an unknown element is skipped. A file with no LocalPath keeps
// "%BaseFolder%" as originalLocalPath. Sorted="0" is the value that clears sorted.
TEST(OlderIndexTest, SkippedElementsAndDepth) {
  ReadResult r;
  Read(Older("<Other><FileDescription Filename=\"hidden\"/></Other><FileDescription "
             "Filename=\"seen\"/>"
             "<FileDescription Filename=\"s0\" Sorted=\"0\"/>"),
       r);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.contents.files.size(), 2u);
  EXPECT_EQ(r.file(0).fileName, "seen");
  EXPECT_EQ(r.file(0).originalLocalPath, "%BaseFolder%");
  EXPECT_FALSE(r.file(1).sorted);

  // 18 wrappers plus the root plus the innermost element make 20 levels. Twenty levels are
  // accepted, and one more nested element makes the read fail.
  std::string open, close;
  for (int i = 0; i < 18; ++i)
    open += "<X>", close += "</X>";  // with the root and the innermost: 20
  ReadResult twenty;
  Read("<UpdateFiles>" + open + "<X/>" + close + "</UpdateFiles>", twenty);
  EXPECT_TRUE(twenty.ok) << twenty.error;
  ReadResult deeper;
  Read("<UpdateFiles>" + open + "<X><X/></X>" + close + "</UpdateFiles>", deeper);
  EXPECT_FALSE(deeper.ok);
}

// In key-only mode, only entries whose UpdateType is xjkey (matched without regard to case) go to
// the sink, with tag 0. The "base" entry is left out. A key with no Body gives an empty entry.
TEST(OlderIndexTest, PublicKeysOnly) {
  ReadResult r;
  Read(Older("<FileDescription Filename=\"k\" UpdateType=\"xjkey\" Body=\"S0VZ\"/>"
             "<FileDescription Filename=\"b\" UpdateType=\"base\" Body=\"QQ==\"/>"
             "<Registry Filename=\"k2\" UpdateType=\"XjKEY\"/>"),
       r, 0, true);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.sink.entries.size(), 2u);
  EXPECT_EQ(r.sink.entries[0], (std::pair<uint32_t, std::string>{0, "KEY"}));
  EXPECT_EQ(r.sink.entries[1], (std::pair<uint32_t, std::string>{0, ""}));
}

}  // namespace
}  // namespace VARNO
