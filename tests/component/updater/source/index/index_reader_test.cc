#include "varno/index/index_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fakes/peak_memory.h"
#include "index_test_support.h"

namespace VARNO {
namespace {

using testing_support::Conditions;
using testing_support::Pairs;
using testing_support::Read;
using testing_support::ReadResult;

std::string Doc(const std::string& body,
                const std::string& root = "Format=\"2.0\" Date=\"01012024 1200\"") {
  return "<?xml version=\"1.0\"?><Update " + root + ">" + body + "</Update>";
}

std::string Nest(int levels, const std::string& inner) {
  std::string open, close;
  for (int i = 0; i < levels; ++i) open += "<Fork>", close += "</Fork>";
  return open + inner + close;
}

struct FailureCase {
  std::string document;
  std::string error;
  int mode;
};

// Every failure of the current layout ends the read with its exact text.
TEST(IndexReaderTest, FailureTableTexts) {
  const std::string file = "<File Name=\"a\" CompID=\"c\"";
  const FailureCase cases[] = {
      {"<Update Date=\"01012024 1200\"/>", "Unsupported new format version", 0},
      {"<Update Format=\"3\"/>", "Unsupported new format version", 0},
      {Doc("<Reg Name=\"r\">AAAA</Reg>", "Format=\"3.0\""),
       "Hash registries supported only in 2.0 format version", 0},
      {Doc("", "Format=\"2.0\" Date=\"1x012024 1200\""), "Wrong Date tag format", 0},
      {Doc("", "Format=\"2.0\" BlstDate=\"x\""), "Wrong BlstDate tag format", 0},
      {Doc("", "Format=\"2.0\" BlstSolvePeriod=\"1x\""), "Wrong BlstSolvePeriod tag format", 0},
      {Doc("", "Format=\"2.0\" MaxDownloadSizeKB=\"0\""), "Zero MaxDownloadSizeKB meaningless", 0},
      {Doc(Nest(20, file + "/>")), "Parse error: too deep index file XML structure", 0},
      {Doc("<Files Item=\"Name\"/>"), "Mandatory attribute 'List' missed", 0},
      {Doc("<Files List=\"a\"/>"), "Mandatory attribute 'Item' missed", 0},
      {Doc("<Files Item=\"Name;Size\" List=\"a.dat|x|y\" CompID=\"c\"/>"),
       "Values count mistmatch in list node", 0},
      {Doc("<Files Item=\"Name;Size\" List=\"a.dat\" CompID=\"c\"/>"),
       "Values count mistmatch in list node", 0},
      {Doc(file + " InlineEncoding=\"hex\">00</File>"), "Unexpected InlineEncoding", 0},
      {Doc("<File CompID=\"c\"/>"), "File name is not specified while parsing XML", 0},
      {Doc("<Patch Name=\"p\"/>"), "CompID is not specified while parsing XML", 0},
      {Doc(file + " Size=\"12a\"/>"), "Invalid parameter 'Size'", 0},
      {Doc(file + " Size=\"2147483648\"/>"), "Invalid parameter 'Size'", 0},
      {Doc(file + " ShellAdd=\"xjzu\"/>"), "Unsupported shell value", 0},
      {Doc("<Exclude OS=\"x\"><Except App=\"a\"/><Except App=\"b\"/></Exclude>"),
       "Duplicated except tag", 0},
      {Doc("<Param Key=\"k\" Target=\"a\"/>"), "Can't parse Target filter", 0},
      {Doc("<Param Key=\"k\" App=\"x1\"/>"), "Can't parse App filter", 0},
      {Doc("<Param Key=\"k\" Generic=\"not()\"/>"), "Can't parse Generic filter", 0},
      {"<Update Format=\"2.0\"><Foo>", "skipEntity failed", 0},  // the pull reader stops first
      {Doc("<Foo>"), "XML:ending tag not found", 0},
      {"<Update Format=\"2.0\"><File", "XML:ending tag not found", 0},
      {Doc("<Index Name=\"i\" Date=\"1\"/>"), "Wrong Date tag format", 0},
  };
  for (const auto& c : cases) {
    ReadResult r;
    Read(c.document, r, c.mode);
    EXPECT_FALSE(r.ok) << c.document;
    EXPECT_EQ(r.error, c.error) << c.document;
  }
}

// Each filter attribute refuses an unparsable value with its own text.
TEST(IndexReaderTest, FilterAttributeFailureTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"CompID", "Can't parse Component filter"},
      {"OS", "Can't parse OS filter"},
      {"App", "Can't parse App filter"},
      {"Lang", "Can't parse Lang filter"},
      {"Arch", "Can't parse Arch filter"},
      {"SysArch", "Can't parse SysArch filter"},
      {"Updater", "Can't parse Updater filter"},
      {"Location", "Can't parse Location filter"},
      {"Wqt", "Can't parse Wqt filter"},
      {"PackageID", "Can't parse PackageId filter"},
      {"Target", "Can't parse Target filter"},
      {"PzrMode", "Can't parse PzrMode filter"},
      {"Patch", "Can't parse Patch filter"},
      {"Platform", "Can't parse Platform filter"},
      {"QuvAppName", "Can't parse QuvAppName filter"},
      {"GenRegion", "Can't parse Generic filter"},
      {"Generic", "Can't parse Generic filter"},
  };
  for (const auto& c : cases) {
    ReadResult r;
    Read(Doc(std::string("<Index Name=\"i\" ") + c.first + "=\"x&#2;y\"/>"), r);
    EXPECT_EQ(r.error, c.second) << c.first;
  }
}

// Names and paths from an index never leave their folders.
TEST(IndexReaderTest, UnsafeNamesAndPathsAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"Name=\"a/b\"", "Invalid parameter 'Name'"},
      {"Name=\"a\\b\"", "Invalid parameter 'Name'"},
      {"Name=\"..\"", "Invalid parameter 'Name'"},
      {"Name=\"a&#10;b\"", "Invalid parameter 'Name'"},
      {"Name=\"a\" SrvPath=\"../up\"", "Invalid parameter 'SrvPath'"},
      {"Name=\"a\" SrvPath=\"/x/../../up\"", "Invalid parameter 'SrvPath'"},
      {"Name=\"a\" LocalPath=\"/etc\"", "Invalid parameter 'LocalPath'"},
      {"Name=\"a\" LocalPath=\"%BaseFolder%/../x\"", "Invalid parameter 'LocalPath'"},
      // Only the product's own variables may start a path, never the process's.
      {"Name=\"a\" LocalPath=\"%HOME%\"", "Invalid parameter 'LocalPath'"},
      {"Name=\"a\" LocalPath=\"%PWD%/sub\"", "Invalid parameter 'LocalPath'"},
      // A "%" that is never closed hides nothing from the check.
      {"Name=\"a\" LocalPath=\"%BaseFolder/../../etc\"", "Invalid parameter 'LocalPath'"},
      {"Name=\"a\" LocalPath=\"%../../etc\"", "Invalid parameter 'LocalPath'"},
      {"Name=\"a\" LocalPath=\"sub/%x/../../../etc\"", "Invalid parameter 'LocalPath'"},
      {"Name=\"a\" LocalPath=\"%BaseFolder%/s%\"", "Invalid parameter 'LocalPath'"},
      {"Name=\"a\" LocalPath=\"%\"", "Invalid parameter 'LocalPath'"},
      {"Name=\"a\" DiffsPath=\"@ServerPath@../d\"", "Invalid parameter 'DiffsPath'"},
      {"Name=\"a\" DiffsPath=\"/abs\"", "Invalid parameter 'DiffsPath'"},
  };
  for (const auto& c : cases) {
    ReadResult r;
    Read(Doc("<Index " + c.first + "/>"), r);
    EXPECT_FALSE(r.ok) << c.first;
    EXPECT_EQ(r.error, c.second) << c.first;
  }
  ReadResult fine;
  Read(Doc("<Index Name=\"a\" LocalPath=\"%BaseFolder%/sub\" DiffsPath=\"@ServerPath@diffs\" "
           "SrvPath=\"/x/./y\"/>"),
       fine);
  ASSERT_TRUE(fine.ok) << fine.error;
  EXPECT_EQ(fine.file(0).localPath, "/base/sub/");
  ReadResult variableInside;
  Read(Doc("<Index Name=\"a\" LocalPath=\"%BaseFolder%/s%BaseFolder%t\"/>"), variableInside);
  EXPECT_TRUE(variableInside.ok) << variableInside.error;
  EXPECT_EQ(fine.file(0).relativeUrlPath, "x/y/");
  EXPECT_EQ(fine.file(0).diffsPath(), "x/y/diffs/");
}

TEST(IndexReaderTest, FormatVersions) {
  EXPECT_EQ(DetectIndexFormat("<Update Format=\"2.0\"/>"), 1);
  EXPECT_EQ(DetectIndexFormat("<!-- c --><?pi x?><Update Format=\"2.5\"/>"), 1);
  EXPECT_EQ(DetectIndexFormat("<Update Format=\"3.1\"/>"), 2);
  EXPECT_EQ(DetectIndexFormat("<UpdateFiles/>"), 0);
  EXPECT_EQ(DetectIndexFormat(""), 0);
  EXPECT_THROW(DetectIndexFormat("<Update Format=\"4.0\"/>"), std::runtime_error);
  ReadResult r;
  Read(Doc("<Reg Name=\"r\" Sorted=\"True\">UkVH</Reg>", "Format=\"2.5\""), r);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.file(0).sorted);
  ASSERT_EQ(r.sink.entries.size(), 1u);
  EXPECT_EQ(r.sink.entries[0].first, r.indexRecord.indexId);
  EXPECT_EQ(r.sink.entries[0].second, "REG");
}

// Fork attributes reach nested entries, the innermost winning; an index
// entry takes the root's Date; 19 nested Forks are still read.
TEST(IndexReaderTest, InheritanceThroughForks) {
  ReadResult r;
  Read(Doc("<Fork OS=\"a\" Lang=\"en\" X=\"1\"><Fork OS=\"b\"><Fork OS=\"c\" X=\"3\">"
           "<File Name=\"f\" CompID=\"k\"/><Index Name=\"i\"/></Fork></Fork></Fork>" +
           Nest(19, "<Index Name=\"deep\"/>")),
       r);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.contents.files.size(), 3u);
  EXPECT_EQ(Conditions(r.file(0).filter.get()),
            (Pairs{{"componentid", "k"}, {"lang", "en"}, {"os", "c"}}));
  EXPECT_EQ(r.file(0).parameter("X"), "3");
  EXPECT_EQ(r.file(1).date, "01012024 1200");
  EXPECT_EQ(r.indexRecord.updateDate, "01012024 1200");
  EXPECT_EQ(r.file(2).fileName, "deep");
}

// Attribute names match whatever their case; an entry's own value replaces
// an inherited one of the same name, which keeps the inherited spelling; of
// a name repeated on one element the first spelling and the last value count.
TEST(IndexReaderTest, AttributeNamesAndOverrides) {
  ReadResult r;
  Read(Doc("<Fork EXTRA=\"1\" os=\"a\" Other=\"o\">"
           "<File name=\"f\" COMPID=\"k\" Extra=\"2\" OS=\"b\" SIZE=\"7\" size=\"8\" "
           "Mine=\"x\" MINE=\"y\"/></Fork>"),
       r);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.contents.files.size(), 1u);
  const FileInfo& f = r.file(0);
  EXPECT_EQ(f.fileName, "f");
  EXPECT_EQ(f.size, 8);
  EXPECT_EQ(Conditions(f.filter.get()), (Pairs{{"componentid", "k"}, {"os", "b"}}));
  Pairs parameters;
  for (const auto& p : f.parameters) parameters.emplace_back(p.first.str(), p.second.str());
  EXPECT_EQ(parameters, (Pairs{{"EXTRA", "2"}, {"Mine", "y"}, {"Other", "o"}}));
}

// More attributes on one entry than are sorted by insertion: the same
// outcome, repeated names included.
TEST(IndexReaderTest, ManyAttributesOnOneEntry) {
  std::string attributes;
  Pairs want;
  for (int i = 19; i >= 0; --i) {
    const std::string name = "P" + std::string(1, static_cast<char>('a' + i));
    attributes += " " + name + "=\"" + std::to_string(i) + "\"";
    want.emplace_back(name, std::to_string(i));
  }
  attributes += " pc=\"last\"";  // a repeat: the first spelling, the last value
  std::sort(want.begin(), want.end());
  for (auto& p : want) {
    if (p.first == "Pc") p.second = "last";
  }
  ReadResult r;
  Read(Doc("<File Name=\"f\" CompID=\"k\"" + attributes + "/>"), r);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.contents.files.size(), 1u);
  Pairs parameters;
  for (const auto& p : r.file(0).parameters) parameters.emplace_back(p.first.str(), p.second.str());
  EXPECT_EQ(parameters, want);
}

TEST(IndexReaderTest, ListForms) {
  ReadResult r;
  Read(Doc("<Files Item=\"Name;App\" List=\"a.dat|x|y;b\\;c| z \" CompID=\"k\" Size=\"5\"/>"
           "<Params Item=\"Key;Data\" List=\"k1|d1;k2|d2\"/>"),
       r);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.contents.files.size(), 2u);
  EXPECT_EQ(r.file(0).fileName, "a.dat");
  EXPECT_EQ(Conditions(r.file(0).filter.get()), (Pairs{{"app", "x|y"}, {"componentid", "k"}}));
  EXPECT_EQ(r.file(1).fileName, "b;c");
  EXPECT_EQ(Conditions(r.file(1).filter.get()), (Pairs{{"app", "z"}, {"componentid", "k"}}));
  EXPECT_EQ(r.file(1).size, 5);
  ASSERT_EQ(r.contents.params.size(), 2u);
  EXPECT_EQ(r.contents.params[1].key, "k2");
  EXPECT_EQ(r.contents.params[1].data, "d2");
}

TEST(IndexReaderTest, InlineContent) {
  ReadResult r;
  Read(Doc("<File Name=\"a\" CompID=\"k\">QUJD\nREVG</File>"
           "<File Name=\"b\" CompID=\"k\"> \r\n\t </File>"
           "<Fork InlineEncoding=\"text\"><File Name=\"c\" CompID=\"k\">  keep &amp; "
           "</File></Fork>"),
       r);
  ASSERT_TRUE(r.ok) << r.error;
  // White space inside base64 counts as the value 0, as in every other
  // base64 text of the update engine: "QUJD\nREVG" reads as "QUJDAREVG".
  EXPECT_EQ(std::string(r.file(0).inlineContent.begin(), r.file(0).inlineContent.end()),
            std::string("ABC\x01\x11\x15"));
  EXPECT_TRUE(r.file(1).inlineContent.empty());
  EXPECT_EQ(std::string(r.file(2).inlineContent.begin(), r.file(2).inlineContent.end()),
            "  keep &amp; ");
}

TEST(IndexReaderTest, RootValuesAndDownloadLimit) {
  const std::pair<std::string, uint64_t> limits[] = {
      {"abc", 0}, {"1", 1024}, {"007", 7168}, {"18446744073709551615", UINT64_MAX}};
  for (const auto& l : limits) {
    ReadResult r;
    Read(Doc("<Index Name=\"i\"/>", "Format=\"2.0\" MaxDownloadSizeKB=\"" + l.first +
                                        "\" Realm=\"eu\" "
                                        "BlstSolvePeriod=\"3\" MaxConnectionCount=\"2\""),
         r);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.file(0).maxDownloadSize, l.second) << l.first;
    EXPECT_EQ(r.indexRecord.blackListSolvePeriod, 3);
    EXPECT_EQ(r.indexRecord.parameter("Realm"), "eu");
    EXPECT_EQ(r.indexRecord.parameter("MaxConnectionCount"), "2");
    EXPECT_EQ(r.file(0).parameter("MaxConnectionCount"), "");  // root-only on entries
  }
}

TEST(IndexReaderTest, EntryAttributes) {
  ReadResult r;
  Read(
      Doc("<Fork SrvPath=\"av\"><Index Name=\"i\" Foo=\"1\" Bar=\"\" Size=\"-1\" "
          "Shell=\"xjz\"/></Fork>"
          "<File Name=\"a\" CompID=\" a , b;;c \" SrvPath=\"/bases/av\" ShellAdd=\"xdif\" "
          "GenRegion=\"eu\" "
          "CustomAction=\"regcat; copy dest='x;y'\" Nolt=\"AAEC\" Nolt2=\"AwQ=\" FixName=\"fx\"/>"),
      r);
  ASSERT_TRUE(r.ok) << r.error;
  const FileInfo& i = r.file(0);
  EXPECT_EQ(i.relativeUrlPath, "bases/av/");
  EXPECT_EQ(i.size, -1);
  EXPECT_EQ(i.parameters, (std::vector<std::pair<NoCaseString, NoCaseString>>{{"Foo", "1"}}));
  EXPECT_EQ(i.shells, (std::vector<ShellType::Enum>{ShellType::Xjz}));
  EXPECT_EQ(i.originalLocalPath, "%BaseFolder%");
  EXPECT_EQ(i.localPath, "/base/");
  const FileInfo& a = r.file(1);
  EXPECT_EQ(a.relativeUrlPath, "bases/av/");
  EXPECT_EQ(a.componentIds, (std::vector<NoCaseString>{"a", "b", "c"}));
  EXPECT_EQ(Conditions(a.filter.get()), (Pairs{{"componentid", "a;b;c"}, {"GenRegion", "eu"}}));
  EXPECT_EQ(a.shells,
            (std::vector<ShellType::Enum>{ShellType::Xdif, ShellType::Bdif, ShellType::None}));
  EXPECT_EQ(a.signature, (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(a.customActions.size(), 2u);
  EXPECT_EQ(a.fixName, "fx");
  EXPECT_EQ(a.parameter("Nolt2"), "");  // root-only, not the signature in mode 0

  ReadResult m1;
  Read(Doc("<Index Name=\"i\" Nolt=\"AAEC\" Nolt2=\"AwQ=\"/><Key2 Name=\"k\">S0VZ</Key2><Key "
           "Name=\"old\"/>"),
       m1, 1);
  ASSERT_TRUE(m1.ok) << m1.error;
  EXPECT_EQ(m1.file(0).signature, (std::vector<uint8_t>{3, 4}));
  ASSERT_EQ(m1.contents.files.size(), 2u);  // "Key" means nothing in mode 1
  EXPECT_EQ(m1.file(1).fileType, signature6PublicKey);
}

TEST(IndexReaderTest, ParamsAndExclusions) {
  ReadResult r;
  Read(Doc("<Fork OS=\"o\"><Param Key=\"k\" Data=\"d\" CompID=\"x,y\" Date=\"1\" Foo=\"z\"/></Fork>"
           "<Exclude EOL=\"TRUE\" App=\"a\"><Except Lang=\"ru\"/><Other/></Exclude><IncludeOnly "
           "Wqt=\"1\"/>"),
       r);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.contents.params.size(), 1u);
  EXPECT_EQ(r.contents.params[0].componentIds, (std::vector<NoCaseString>{"x", "y"}));
  EXPECT_EQ(Conditions(r.contents.params[0].filter.get()),
            (Pairs{{"componentid", "x;y"}, {"os", "o"}}));
  ASSERT_EQ(r.contents.excludes.size(), 1u);
  EXPECT_TRUE(r.contents.excludes[0].endOfLife);
  EXPECT_EQ(Conditions(r.contents.excludes[0].filter.get()), (Pairs{{"app", "a"}}));
  EXPECT_EQ(Conditions(r.contents.excludes[0].exceptFilter.get()), (Pairs{{"lang", "ru"}}));
  ASSERT_EQ(r.contents.includeOnly.size(), 1u);
  EXPECT_FALSE(r.contents.includeOnly[0].endOfLife);
  EXPECT_EQ(r.contents.includeOnly[0].exceptFilter, nullptr);
}

// Entries read before a failure stay in the output.
TEST(IndexReaderTest, PartialOutputKept) {
  ReadResult r;
  Read(Doc("<Index Name=\"one\"/><Index Name=\"two\" Size=\"x\"/>"), r);
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(r.contents.files.size(), 2u);
  EXPECT_EQ(r.file(0).fileName, "one");
}

class Resolver : public IComponentNameResolver {
 public:
  NoCaseString ResolveName(const NoCaseString& id) override {
    return id == "a" ? "Alpha" : id == "b" ? "B" : "";
  }
};

TEST(IndexReaderTest, ResolvedComponentNames) {
  Resolver resolver;
  ReadResult r;
  testing_support::Read(Doc("<File Name=\"f\" CompID=\"a;b;c\"/>"), r, 0, false, &resolver);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.file(0).componentIds, (std::vector<NoCaseString>{"a", "Alpha", "b", "c"}));
}

TEST(IndexReaderTest, PublicKeysOnly) {
  ReadResult r;
  Read(Doc("<Key Name=\"k1\">QQ==</Key><Fork><Key Name=\"k2\">Qg==</Key></Fork><File Name=\"f\" "
           "CompID=\"c\"/>"
           "<Key Name=\"k3\">Qw==</Key>"),
       r, 0, true);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.contents.files.size(), 2u);
  EXPECT_EQ(r.file(1).fileName, "k3");
  ASSERT_EQ(r.sink.entries.size(), 2u);
  EXPECT_EQ(r.sink.entries[0], (std::pair<uint32_t, std::string>{0, "A"}));
  EXPECT_EQ(r.sink.entries[1], (std::pair<uint32_t, std::string>{0, "C"}));
}

TEST(IndexReaderTest, RootValues) {
  EXPECT_EQ(GetIndexRootAttribute("<Update Date=\"01012024 1200\"/>", "UpdateDate"),
            "01012024 1200");
  EXPECT_EQ(GetIndexRootAttribute("<UpdateFiles UpdateDate=\"x\" Realm=\"r\"/>", "realm"), "r");
  EXPECT_EQ(GetIndexRootAttribute("<Other Realm=\"r\"/>", "Realm"), "");
  EXPECT_EQ(ReadIndexRootValue(0, "<UpdateFiles UpdateDate=\"x\"/>"), "");
  EXPECT_EQ(ReadIndexRootValue(0, "<UpdateFiles UpdateDate=\"02022022 0101\"/>"), "02022022 0101");
  EXPECT_EQ(ReadIndexRootValue(1, "<Update Realm=\"eu\"/>"), "eu");
  EXPECT_EQ(ReadIndexRootValue(1, "<Update Realm=\"eu"), "");
  EXPECT_EQ(ReadIndexRootValue(1, ""), "");
}

// The reader's own set-up failures, through a subsystem that fails on demand.
class FailingSubsystem : public fakes::RecordingFilteringSubsystem {
 public:
  explicit FailingSubsystem(int which) : which_(which) {}
  [[nodiscard]] oxa::result_t CreateAttributeParser(
      updater::filtering::IAttributeParser** p) noexcept override {
    return which_ == 1 ? oxa::kErrUnexpected : RecordingFilteringSubsystem::CreateAttributeParser(p);
  }
  [[nodiscard]] oxa::result_t CreateTreeBuilder(updater::filtering::ITreeBuilder** b) noexcept override {
    if (which_ == 0) return oxa::kErrUnexpected;
    if (which_ == 2) {
      *b = oxa::MakeObject<NoFilterBuilder>().Detach();
      return oxa::kOk;
    }
    return RecordingFilteringSubsystem::CreateTreeBuilder(b);
  }

 private:
  // Every operation, GetResult included, fails.
  class NoFilterBuilder : public fakes::NullTreeBuilder {};
  int which_;
};

TEST(IndexReaderTest, FilteringSubsystemFailures) {
  FileInfo record("index.xml", "/", index, false);
  IndexContents out;
  Log log;
  testing_support::Callbacks callbacks;
  callbacks.config.filteringSubsystem.reset();
  try {
    IndexFileReader reader(nullptr, record, out, nullptr, 0, callbacks, log);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Filtering Subsystem not avaliable");
  }
  const char* texts[] = {"Tree Builder creation failed", "AttributeParser creation failed"};
  for (int which = 0; which < 2; ++which) {
    callbacks.config.filteringSubsystem = oxa::MakeObject<FailingSubsystem>(which);
    try {
      IndexFileReader reader(nullptr, record, out, nullptr, 0, callbacks, log);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), texts[which]);
    }
  }
  callbacks.config.filteringSubsystem = oxa::MakeObject<FailingSubsystem>(2);
  const std::pair<std::string, std::string> cases[] = {
      {"<Index Name=\"i\"/>", "Can't get filter for file"},
      {"<Param Key=\"k\"/>", "Can't get filter for param"},
      {"<Exclude/>", "Can't get filter for exclusion"},
  };
  for (const auto& c : cases) {
    IndexContents contents;
    IndexFileReader reader(nullptr, record, contents, nullptr, 0, callbacks, log);
    EXPECT_FALSE(reader.parse(NoCaseString(Doc(c.first))));
    EXPECT_EQ(reader.lastError(), c.second);
  }
}

// The entries' filters are those of update filtering: a device matcher
// picks the entries meant for it.
TEST(IndexReaderTest, EntryFiltersMatchTheDeviceProductSet) {
  ReadResult r;
  Read(Doc("<Index Name=\"a\" OS=\"Vovuru\" Arch=\"arm\"/>"
           "<Index Name=\"b\" OS=\"Linux\"/>"
           "<Index Name=\"c\" OS=\"!Vovuru\"/>"
           "<Index Name=\"d\" CompID=\"K1\" GenericArch=\"r#ar*#\"/>"),
       r);
  ASSERT_TRUE(r.ok) << r.error;
  auto subsystem = oxa::MakeObject<fakes::RecordingFilteringSubsystem>();
  oxa::intrusive_ptr<updater::filtering::IProductSetParser> parser;
  oxa::intrusive_ptr<updater::filtering::IProductSetMatcherBuilder> builder;
  ASSERT_EQ(subsystem->CreateProductSetParser(parser.Ref()), 0);
  ASSERT_EQ(subsystem->CreateProductSetMatcherBuilder(builder.Ref()), 0);
  const char16_t product[] = u"OS=Vovuru:Arch=arm:ComponentID=K1;K2";
  ASSERT_EQ(parser->ParseCombinedString(updater::filtering::u16string_t(product), builder.get()), 0);
  oxa::intrusive_ptr<updater::filtering::IMatcher> matcher;
  ASSERT_EQ(builder->GetResult(matcher.Ref()), 0);
  std::string applies;
  for (size_t i = 0; i < r.contents.files.size(); ++i) {
    applies += matcher->Match(r.file(i).filter.get()) == oxa::kOk ? "1" : "0";
  }
  EXPECT_EQ(applies, "1001");
}

// Entries repeating a condition set share its filter; any other set, also
// one whose names and values would run together, gets its own. CompID
// values, dates and the base folder are worked out once, yet each entry
// keeps its own.
TEST(IndexReaderTest, RepeatedConditionSetsShareAFilterOthersGetTheirOwn) {
  ReadResult r;
  Read(Doc("<File Name=\"a\" CompID=\"K1\" OS=\"Vovuru\"/>"
           "<File Name=\"b\" CompID=\"K1\" OS=\"Vovuru\" LocalPath=\"%BaseFolder%/s\"/>"
           "<File Name=\"c\" CompID=\"K1\" OS=\"Linux\"/>"
           "<File Name=\"d\" CompID=\"K1\"/>"
           "<File Name=\"e\" CompID=\"K1; K2\" OS=\"Vovuru\"/>"
           "<File Name=\"f\" CompID=\"K1\" GenA=\"bc\"/>"
           "<File Name=\"g\" CompID=\"K1\" GenAb=\"c\"/>"
           "<Index Name=\"i1\" Date=\"01012023 0800\"/>"
           "<Index Name=\"i2\" Date=\"01012023 0800\"/>"
           "<Index Name=\"i3\" Date=\"02012023 0800\"/>"),
       r);
  ASSERT_TRUE(r.ok) << r.error;
  const FileInfo &a = r.file(0), &b = r.file(1), &c = r.file(2), &d = r.file(3), &e = r.file(4),
                 &f = r.file(5), &g = r.file(6);
  EXPECT_EQ(a.filter.get(), b.filter.get());
  EXPECT_EQ(Conditions(b.filter.get()), (Pairs{{"componentid", "K1"}, {"os", "Vovuru"}}));
  EXPECT_EQ(Conditions(c.filter.get()), (Pairs{{"componentid", "K1"}, {"os", "Linux"}}));
  EXPECT_EQ(Conditions(d.filter.get()), (Pairs{{"componentid", "K1"}}));
  EXPECT_EQ(Conditions(e.filter.get()), (Pairs{{"componentid", "K1;K2"}, {"os", "Vovuru"}}));
  EXPECT_EQ(Conditions(f.filter.get()), (Pairs{{"componentid", "K1"}, {"GenA", "bc"}}));
  EXPECT_EQ(Conditions(g.filter.get()), (Pairs{{"componentid", "K1"}, {"GenAb", "c"}}));
  for (const FileInfo* x : {&a, &b, &c, &d, &f, &g})
    EXPECT_EQ(x->componentIds, (std::vector<NoCaseString>{"K1"})) << x->fileName;
  EXPECT_EQ(e.componentIds, (std::vector<NoCaseString>{"K1", "K2"}));
  EXPECT_EQ(a.localPath, "/base/");
  EXPECT_EQ(b.localPath, "/base/s/");
  EXPECT_EQ(c.localPath, "/base/");
  EXPECT_EQ(r.file(7).date, "01012023 0800");
  EXPECT_EQ(r.file(8).date, "01012023 0800");
  EXPECT_EQ(r.file(9).date, "02012023 0800");

  // A bad date after good ones is still refused.
  ReadResult bad;
  Read(Doc("<Index Name=\"i1\" Date=\"01012023 0800\"/><Index Name=\"i2\" Date=\"01012023 0800\"/>"
           "<Index Name=\"i3\" Date=\"1\"/>"),
       bad);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "Wrong Date tag format");
}

// Attributes every entry inherits are paid for once per entry: a document
// of 145 KB that hands 2,000 root attributes to 4,000 entries is refused
// within a memory bound, while ordinary inheritance over as many entries
// still reads.
TEST(IndexReaderTest, InheritedAttributesStayWithinTheDocumentsSize) {
  auto document = [](int attributes, int entries) {
    std::string root = "Format=\"2.0\" Date=\"01012024 1200\"";
    for (int i = 0; i < attributes; ++i) root += " A" + std::to_string(i) + "=\"v\"";
    std::string body;
    for (int i = 0; i < entries; ++i)
      body += "<File Name=\"f" + std::to_string(i) + "\" CompID=\"c\"/>";
    return Doc(body, root);
  };
  const std::string multiplying = document(2000, 4000);
  auto [grownKiB, read] = fakes::PeakGrowthKiB([&] {
    ReadResult r;
    Read(multiplying, r);
    return !r.ok && r.error == "Too many entries in index";
  });
  EXPECT_EQ(read, 1);
  EXPECT_GE(grownKiB, 0);
  EXPECT_LT(grownKiB, 64 << 10) << "for a document of " << multiplying.size() << " bytes";

  ReadResult ordinary;
  Read(document(20, 4000), ordinary);
  ASSERT_TRUE(ordinary.ok) << ordinary.error;
  EXPECT_EQ(ordinary.contents.files.size(), 4000u);
  EXPECT_EQ(ordinary.file(3999).parameters.size(), 20u);
}

}  // namespace
}  // namespace VARNO
