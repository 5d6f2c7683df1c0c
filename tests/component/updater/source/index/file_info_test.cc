#include "varno/index/file_info.h"

#include <gtest/gtest.h>

#include <utility>

#include "fakes/recording_filtering.h"
#include "varno/base/case_folding.h"
#include "varno/index/index_reader.h"

namespace VARNO {
namespace {

FileInfo Make(const char* name, const char* path, FileType type = base) {
  FileInfo f(name, path, type, false);
  f.localPath = NoCaseString("/l/") + path;
  return f;
}

std::vector<std::string> Names(const FileList& list) {
  std::vector<std::string> out;
  for (const auto& f : list)
    out.push_back(f.fileName.str() + "@" + f.relativeUrlPath.str() + "#" +
                  std::to_string(f.fileType));
  return out;
}

TEST(FileInfoTest, ConstructionAndTexts) {
  FileInfo f("a.dat", "x\\y/./z", patch, true);
  EXPECT_EQ(f.relativeUrlPath, "x/y/z/");
  EXPECT_EQ(f.size, -1);
  EXPECT_EQ(f.reserved, -1);
  EXPECT_TRUE(f.flags);
  EXPECT_EQ(f.toString(false),
            "patch, relative URL 'x/y/z/', local path '', original path '', size unknown, status "
            "'Unchanged'");
  f.inlineContent = {1};
  f.size = 10;
  f.date = "01012024 1200";
  f.fixName = "fx";
  f.blackListSolvePeriod = 3;
  f.transaction.changeStatus = added;
  f.transaction.currentLocation = "/c/";
  EXPECT_EQ(f.toString(true),
            "inlined patch, relative URL 'x/y/z/', local path '', original path '', size 10, date "
            "'01012024 1200', "
            "status 'Added',\n\t\t\ttransaction information: current location '/c/', new location "
            "'', fix 'fx', "
            "solve black list problem period 3 days");
  EXPECT_EQ(FileTypeText(3), "black list");
  EXPECT_EQ(FileTypeText(3, false), "Blst");
  EXPECT_EQ(FileTypeText(4, false), "Base");
  EXPECT_EQ(FileTypeText(9), "unexpected value (9)");
  EXPECT_STREQ(ChangeStatusText(3), "Unchanged");
  EXPECT_EQ(ParseChangeStatus("mODIFIED"), modified);
  EXPECT_EQ(ParseChangeStatus("gone"), unchanged);
  const std::pair<const char*, FileType> types[] = {{"Executable", patch},
                                                    {"DESC", index},
                                                    {"blst", blackList},
                                                    {"registry", signature6Registry},
                                                    {"xjkey", signature6PublicKey},
                                                    {"other", base}};
  for (const auto& t : types) EXPECT_EQ(ParseUpdateType(t.first), t.second) << t.first;
}

TEST(FileInfoTest, PredicatesAndParameters) {
  FileInfo f = Make("a", "/");
  EXPECT_TRUE(f.needsSignatureCheck(false));
  EXPECT_FALSE(f.needsSignatureCheck(true));
  f.signatureChecked = true;
  EXPECT_TRUE(f.isSignatureInvalid());
  f.signatureValid = true;
  EXPECT_TRUE(f.isSignatureValid());
  f.parameters = {{"Purpose", "p1"}, {"purpose", "p2"}, {"DiffsPath", "@ServerPath@diffs"}};
  EXPECT_EQ(f.purpose(), "p1");
  EXPECT_EQ(f.diffsPath(), "diffs/");
  f.relativeUrlPath = "bases/";
  EXPECT_EQ(f.diffsPath(), "bases/diffs/");
  EXPECT_EQ(f.pathParameter("Missing"), "");
}

// Only the index type is an index; only modified and added records changed
// (3 and values outside the enumeration, as read from a damaged record, are not).
TEST(FileInfoTest, IndexAndChangedPredicates) {
  const std::pair<FileType, bool> types[] = {{base, false},
                                             {patch, false},
                                             {index, true},
                                             {blackList, false},
                                             {signature6Registry, false},
                                             {signature6PublicKey, false}};
  for (const auto& t : types) EXPECT_EQ(Make("a", "/", t.first).isIndex(), t.second) << t.first;

  const std::pair<int32_t, bool> statuses[] = {
      {unchanged, false}, {modified, true}, {added, true}, {3, false}, {-1, false}};
  FileInfo f = Make("a", "/");
  for (const auto& s : statuses) {
    f.transaction.changeStatus = s.first;
    EXPECT_EQ(f.isChanged(), s.second) << s.first;
  }
}

// The file id is the un-inverted CRC-32 register over path and name; the
// value for bases/ + index.xml comes from Python's zlib (see make_indexes.py).
TEST(FileInfoTest, FileId) {
  FileInfo f("index.xml", "bases/", index, false);
  EXPECT_EQ(f.fileId(), 3232300235u);
  EXPECT_EQ(Crc32Update(0, "", 0), 0u);
}

TEST(FileInfoTest, NameOrder) {
  EXPECT_LT(CompareFileNames("readme.INI", "a.txt"), 0);
  EXPECT_LT(CompareFileNames("x.esm", "x.dll"), 0);
  EXPECT_LT(CompareFileNames("b.MFT", "a.dll"), 0);
  EXPECT_LT(CompareFileNames("ab", "abc"), 0);
  EXPECT_EQ(CompareFileNames("ABC", "abc"), 0);
  EXPECT_EQ(FileNameOrderClass("noext"), 4);
  EXPECT_EQ(FileNameOrderClass("x.\xC4\xB0NI"), 4);  // dotted capital I does not fold to "i"
  // The extension class follows full Unicode folding of the whole suffix:
  // foldings that land on an ordered extension, expansions that overshoot it,
  // and bytes that are not UTF-8 (each stands for itself).
  const struct {
    const char* name;
    int order;
  } kClasses[] = {
      {"x.ESM", 0},          {"x.e\xC5\xBFm", 0},  // long s folds to "s"
      {"m.Mft", 1},          {"a.dll", 2},
      {"INI.INI", 3},        {"x.esmx", 4},
      {"x.es", 4},           {"x.", 4},
      {"dir.dll/", 4},       {"x.\xC3\x9F", 4},  // sharp s folds to "ss"
      {"x.\xC3\x9F\xC3\x9F\xC3\x9F", 4}, {"x.dl\xC5", 4},
      {"x.\xFF\xFE\xFD", 4}, {".ini", 3},
  };
  for (const auto& c : kClasses) EXPECT_EQ(FileNameOrderClass(c.name), c.order) << c.name;
  // The class folds ASCII without the table: the table must agree.
  for (uint32_t cp = 0; cp < 0x80; ++cp) {
    uint32_t folded[3];
    ASSERT_EQ(LookupCaseFolding(cp, folded), 2);
    EXPECT_EQ(folded[2], cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp);
  }
  EXPECT_TRUE(FileOrderByServerPath(Make("z", "a/", blackList), Make("a", "a/")));
  EXPECT_FALSE(FileOrderByServerPath(Make("a", "a/"), Make("z", "a/", blackList)));
}

TEST(FileInfoTest, SortAndMerge) {
  FileList list;
  list.push_back(Make("b.dat", "p/"));
  list.push_back(Make("a.dat", "p/", patch));  // replaced by the later record of another type
  list.push_back(Make("a.dat", "p/"));
  list.back().transaction.sharedObject = std::make_shared<int>(1);
  list.push_back(Make("b.dat", "p/"));  // same kind: the earlier is erased
  list.back().updateDate.clear();
  list.front().updateDate = "01012024 1200";
  list.push_back(Make("c.dat", "p/"));
  list.back().inlineContent = {1};
  list.push_back(Make("c.dat", "p/"));
  list.back().inlineContent = {2};
  FileList removed;
  SortAndMergeFileList(list, FileOrderByServerPath, removed);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"a.dat@p/#0", "b.dat@p/#0", "c.dat@p/#0"}));
  EXPECT_EQ(Names(removed), (std::vector<std::string>{"a.dat@p/#1", "c.dat@p/#0"}));
  EXPECT_EQ(std::next(list.begin())->updateDate, "01012024 1200");
  EXPECT_EQ(std::next(list.begin(), 2)->inlineContent, (std::vector<uint8_t>{2}));

  FileInfo probe = Make("B.DAT", "P/");
  EXPECT_TRUE(list.contains(probe, FileOrderByServerPath));
  EXPECT_EQ(list.find(Make("zz", "p/"), FileOrderByServerPath), nullptr);
  EXPECT_TRUE(list.remove(probe, FileOrderByServerPath));
  EXPECT_FALSE(list.remove(probe, FileOrderByServerPath));
  EXPECT_EQ(list.size(), 2u);
  EXPECT_FALSE(AnyFileChanged(list));
  list.front().transaction.changeStatus = modified;
  EXPECT_TRUE(AnyFileChanged(list));

  FileList byLocal;
  byLocal.push_back(Make("a", "x/"));
  byLocal.push_back(Make("a", "y/"));
  byLocal.back().localPath = byLocal.front().localPath;
  SortAndDeduplicateFileList(byLocal, FileOrderByLocalPath);
  EXPECT_EQ(byLocal.size(), 1u);
}

class Context : public IFileContext {
 public:
  explicit Context(int* clones) : clones_(clones) {}
  std::unique_ptr<IFileContext> clone() const override {
    ++*clones_;
    return std::make_unique<Context>(clones_);
  }

 private:
  int* clones_;
};

TEST(FileInfoTest, CopySharesFilterAndClonesContext) {
  int clones = 0;
  auto subsystem = oxa::MakeObject<fakes::RecordingFilteringSubsystem>();
  oxa::intrusive_ptr<updater::filtering::ITreeBuilder> builder;
  ASSERT_EQ(subsystem->CreateTreeBuilder(builder.Ref()), oxa::kOk);
  FileInfo f = Make("a", "/");
  ASSERT_EQ(builder->GetResult(f.filter.Ref()), oxa::kOk);
  f.fileContext = std::make_unique<Context>(&clones);
  f.transaction.sharedObject = std::make_shared<int>(5);
  f.transaction.locationLists[1] = {"x"};
  f.customActions.push_back({"regcat", {}});
  FileInfo copy(f);
  EXPECT_EQ(copy.filter.get(), f.filter.get());
  EXPECT_EQ(clones, 1);
  EXPECT_EQ(f.transaction.sharedObject.use_count(), 2);
  EXPECT_EQ(copy.transaction.locationLists[1], f.transaction.locationLists[1]);
  FileInfo moved(std::move(copy));
  EXPECT_EQ(copy.filter, nullptr);  // NOLINT: the moved-from state is specified
  EXPECT_EQ(copy.fileContext, nullptr);
  EXPECT_NE(moved.fileContext, nullptr);
  moved = f;
  EXPECT_EQ(clones, 2);
}

class Categories : public IUpdateableCategoriesInfoProvider {
 public:
  NoCaseString categoryOf(const NoCaseString& id) override {
    return id == "a" || id == "b" ? "AB" : "";
  }
};

TEST(FileInfoTest, GroupingByCategory) {
  FileList list;
  list.push_back(Make("one", "/"));
  list.back().componentIds = {"a", "b", "c"};
  list.push_back(Make("two", "/"));
  Categories provider;
  FilesByCategory byCategory;
  byCategory.provider = &provider;
  byCategory.addFileList(list);
  EXPECT_EQ(byCategory.categories["AB"].size(), 2u);  // once per matching id
  EXPECT_EQ(byCategory.categories["c"].size(), 1u);
  EXPECT_EQ(byCategory.categories[""].size(), 1u);

  std::vector<IndexParam> params(1);
  params[0].componentIds = {"A", "c"};
  ParamsByCategory paramsByCategory;
  paramsByCategory.provider = &provider;
  paramsByCategory.requestedComponents = {"C"};
  paramsByCategory.addParamVector(params);
  EXPECT_EQ(paramsByCategory.categories.size(), 1u);
  EXPECT_EQ(paramsByCategory.categories["c"].size(), 1u);
}

}  // namespace
}  // namespace VARNO
