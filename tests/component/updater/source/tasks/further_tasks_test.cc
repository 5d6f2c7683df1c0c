// The retranslation and sandbox callbacks (index categories, the sandbox's
// folders and primary index) and the verification tasks' answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fakes/temp_dir.h"
#include "tasks_test_locator.h"
#include "updater/tasks/further_callbacks.h"
#include "updater/tasks/rollback_files.h"
#include "updater/tasks/update_tasks.h"

namespace {

using VARNO::NoCaseString;

// Each case is a folder text checked against the allowed names, matched regardless of case as
// "%datafolder%sub/" shows. Text without any variable is allowed and an empty folder is not. Every
// %name% in the text must be in the set, so "%Bases%x/%Other%" fails on its second name.
TEST(SandboxFolders, OnlyFoldersOfSandboxVariablesAreAllowed) {
  // The empty string is one of the allowed names, which is why "%%x/" passes in the loop while the
  // bare "%%" at the end fails against a set holding only "DataFolder".
  const std::set<NoCaseString, VARNO::NoCaseLess> names{"DataFolder", "Bases", ""};
  struct Case {
    const char* folder;
    bool allowed;
  };
  for (const Case& c : {Case{"%DataFolder%", true}, Case{"%datafolder%sub/", true},
                        Case{"", false}, Case{"%Other%", false}, Case{"%Bases%x/%DataFolder%", true},
                        Case{"%Bases%x/%Other%", false}, Case{"plain/", true},
                        Case{"%%x/", true},            // an empty name, which is a variable here
                        Case{"%Bases%x/%trailing", true}}) {  // a last '%' alone is ignored
    EXPECT_EQ(updater::SandboxFolderAllowed(c.folder, names), c.allowed) << c.folder;
  }
  EXPECT_FALSE(updater::SandboxFolderAllowed("%%", {"DataFolder"}));
}

// Fixture shared by the tests below: a task locator and default updater settings, which a test may
// change before building its callbacks, as the sandbox index test does with the data folder and
// third index path.
class FurtherTasksTest : public ::testing::Test {
 protected:
  tasks_test::TaskLocator locator_;
  updater::UpdaterSettings settings_;
};

// Retranslation callbacks built from only a retranslation path: the configuration carries that
// path, keeps no rollback and lists no update objects, and applying a component fails with
// kErrUnspecifiedError.
TEST_F(FurtherTasksTest, IndexCategoriesOfRetranslationAndSandbox) {
  updater::RetranslationSettings retranslation;
  retranslation.retranslationPath = u"/r/";
  updater::RetranslationTaskCallbacks r(locator_.get(), settings_, updater::ExtendedTaskSettings(),
                                        retranslation, nullptr, 0, 0);
  EXPECT_EQ(r.configuration().retranslationFolder.str(), "/r/");
  EXPECT_EQ(r.configuration().keepRollback, 0);
  EXPECT_TRUE(r.configuration().updateObjects.empty()) << "the update pass is not requested";
  EXPECT_EQ(r.applyComponent("AVS", {}, false, false), oxa::kErrUnspecifiedError);
  updater::SandboxSettings sandbox;
  updater::SandboxUpdateCallbacks s(locator_.get(), settings_, updater::ExtendedTaskSettings(),
                                    sandbox, nullptr, 0, 0);
  VARNO::FileInfo index("index.xml", "bases/", VARNO::index, true);
  // The index's Category parameter decides acceptance. Retranslation takes only "retranslation".
  // The sandbox takes "Update;Selfupdate" but neither plain "Update" nor "retranslation".
  for (auto [category, retranslationOk, sandboxOk] :
       {std::tuple{"Update", false, false}, {"retranslation", true, false},
        {"Update;Selfupdate", false, true}}) {
    index.parameters = {{"Category", category}};
    // Retranslation gets an empty non-index file as the first index argument, while the sandbox
    // gets the same index twice; only the category varies between rows.
    EXPECT_EQ(r.acceptIndex("", VARNO::FileInfo("", "", VARNO::index, false), index),
              retranslationOk)
        << category;
    EXPECT_EQ(s.acceptIndex("", index, index), sandboxOk) << category;
  }
}

// primaryIndex splits indexRelativePathOnSource into file name and folder, so "sandbox/own.xml"
// gives "own.xml" and "sandbox/", and takes the local folder from indexLocalPath. DataFolder
// answers that same folder alongside the sandbox's own variables.
TEST_F(FurtherTasksTest, SandboxUnmarksFilesOutsideItsVariablesAndFindsItsIndex) {
  updater::SandboxSettings sandbox;
  sandbox.indexRelativePathOnSource = u"sandbox/own.xml";
  sandbox.indexLocalPath = u"/sandbox/data/";
  sandbox.updateSettings.environmentVars = {{u"SandboxBases", u"/sandbox/bases/"}};
  updater::SandboxUpdateCallbacks callbacks(locator_.get(), settings_,
                                            updater::ExtendedTaskSettings(), sandbox, nullptr, 0,
                                            0);
  const VARNO::FileInfo index = callbacks.primaryIndex(0);
  EXPECT_EQ(index.fileName.str(), "own.xml");
  EXPECT_EQ(index.relativeUrlPath.str(), "sandbox/");
  EXPECT_EQ(index.originalLocalPath.str(), "/sandbox/data/");
  NoCaseString value;
  ASSERT_TRUE(callbacks.environmentVariable("SandboxBases", value));
  EXPECT_EQ(value.str(), "/sandbox/bases/");
  ASSERT_TRUE(callbacks.environmentVariable("DataFolder", value));
  EXPECT_EQ(value.str(), "/sandbox/data/");

  // Three added files differ only in their original folder: the sandbox's own variable, a folder
  // variable not among the sandbox's, and an empty folder.
  VARNO::FileList files;
  for (const char* folder : {"%SandboxBases%", "%BaseFolder%", ""}) {
    VARNO::FileInfo file("f.bin", "bases/", VARNO::base, false);
    file.originalLocalPath = folder;
    file.transaction.changeStatus = VARNO::added;
    files.push_back(file);
  }
  // A checker that accepts every signature, so the outcome turns on the folder alone.
  class Trusted : public VARNO::CallbackInterface::ILocalIndexSignatureChecker {
   public:
    bool checkSignature(const VARNO::FileInfo&) override { return true; }
  } trusted;
  bool done = false;
  // checkFilesToDownload returns 0 and resets the change status to 0 for the files outside the
  // sandbox's variables, so only the %SandboxBases% file stays added.
  EXPECT_EQ(callbacks.checkFilesToDownload(files, {}, trusted, done, 0), 0);
  std::vector<int32_t> statuses;
  for (const auto& f : files) statuses.push_back(f.transaction.changeStatus);
  EXPECT_EQ(statuses, (std::vector<int32_t>{VARNO::added, 0, 0}));
}

// A link in the sandbox is not copied: neither its target's bytes nor a link
// reach the product's folder.
TEST_F(FurtherTasksTest, SandboxCopyNeverFollowsALink) {
  // Layout: a file beside found/ holding known text, found/good.bin as a regular file,
  // found/link.bin as a symbolic link to that outside file, and target/ as what %SandboxBases%
  // expands to.
  fakes::TempDir dir;
  const std::string found = dir.path() + "/found/";
  const std::string target = dir.path() + "/target/";
  ASSERT_EQ(::mkdir(found.c_str(), 0700), 0);
  {
    FILE* secret = std::fopen((dir.path() + "/secret").c_str(), "w");
    ASSERT_NE(secret, nullptr);
    std::fputs("secret", secret);
    std::fclose(secret);
    FILE* good = std::fopen((found + "good.bin").c_str(), "w");
    ASSERT_NE(good, nullptr);
    std::fputs("good", good);
    std::fclose(good);
  }
  ASSERT_EQ(::symlink((dir.path() + "/secret").c_str(), (found + "link.bin").c_str()), 0);
  updater::SandboxSettings sandbox;
  // The path is widened into UTF-16 one char at a time, which keeps the bytes of an ASCII temp
  // path unchanged.
  sandbox.updateSettings.environmentVars = {
      {u"SandboxBases", oxa::types::u16string_t(std::u16string(target.begin(), target.end()).c_str())}};
  updater::SandboxUpdateCallbacks callbacks(locator_.get(), settings_,
                                            updater::ExtendedTaskSettings(), sandbox, nullptr, 0,
                                            0);
  VARNO::FileList enumerated;
  for (const char* name : {"good.bin", "link.bin"}) {
    VARNO::FileInfo file(name, "bases/", VARNO::base, false);
    file.originalLocalPath = "%SandboxBases%";
    file.transaction.currentLocation = found.c_str();
    enumerated.push_back(file);
  }
  // CopyEnumerated returns the number of files copied: 1, good.bin only.
  EXPECT_EQ(callbacks.CopyEnumerated(enumerated), 1u);
  struct stat st {};
  EXPECT_EQ(::lstat((target + "good.bin").c_str(), &st), 0);
  // lstat rather than stat, so a link copied as a link would also be found, not just a copy of its
  // target's bytes.
  EXPECT_NE(::lstat((target + "link.bin").c_str(), &st), 0) << "the link's target was copied";
}

// A verification observer that offers every optional face and scripts its answers.
class VerificationObserver
    : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
      public oxa::object::Ifaces<updater::IVerificationProductCheck,
                                 updater::IVerificationCustomActions,
                                 updater::IVerifiedIndexObserver,
                                 updater::IVerifiedFileFlagObserver> {
 public:
  oxa::result_t CheckProductFile(const updater::VerificationFileRecord& record) override {
    products.push_back(record);
    return productAnswer;
  }
  oxa::result_t CheckCustomActions(
      const updater::FileInfo&, const std::vector<oxa::types::u16string_t>&,
      const std::map<uint32_t, oxa::intrusive_ptr<oxa::IObject>>& properties) override {
    withSerializer = properties.count(updater::kVerificationSerializerProperty) != 0;
    return customAnswer;
  }
  oxa::result_t OnIndexChecked(const updater::FileInfo&, int64_t updateDate, int64_t,
                               uint32_t) override {
    indexDates.push_back(updateDate);
    return fileAnswer;
  }
  oxa::result_t OnFileChecked(const updater::FileInfo&, bool failed) override {
    flags.push_back(failed);
    return fileAnswer;
  }
  // Each call is recorded here for the test to read back. The three answer fields are what the
  // matching faces return, and all start at 0.
  std::vector<updater::VerificationFileRecord> products;
  std::vector<int64_t> indexDates;
  std::vector<bool> flags;
  bool withSerializer = false;
  oxa::result_t productAnswer = 0, customAnswer = 0, fileAnswer = 0;

 protected:
  // The protected destructor keeps instances from being destroyed directly; they are made through
  // oxa::MakeObject, as the test below does.
  ~VerificationObserver() = default;
};

// The verification asks the observer's faces about the product's files, custom
// actions and every checked file; a mismatch is never accepted on silence.
TEST_F(FurtherTasksTest, VerificationAsksEveryFaceTheObserverOffers) {
  // Only the file-flag face is passed in, yet the assertions below expect the product-check,
  // custom-action and index faces to be called as well.
  auto observer = oxa::MakeObject<VerificationObserver>();
  updater::VerificationUpdaterTaskCallbacks v(
      locator_.get(), settings_, updater::ExtendedTaskSettings(), updater::TaskSettingsBase(),
      false, u"", static_cast<updater::IVerifiedFileFlagObserver*>(observer.get()), 0, 0);
  VARNO::FileInfo file("a.bin", "bases/", VARNO::base, false);
  file.localPath = "/bases/";
  file.transaction.changeStatus = VARNO::added;
  // Answer 0 accepts. The recorded file carries its name, its change kind and record kind 2. Any
  // nonzero answer, 5 here, rejects.
  EXPECT_TRUE(v.checkComponentFile(file, 0));
  ASSERT_EQ(observer->products.size(), 1u);
  EXPECT_EQ(observer->products[0].name, oxa::types::u16string_t(u"a.bin"));
  EXPECT_EQ(observer->products[0].changeKind, VARNO::added);
  EXPECT_EQ(observer->products[0].recordKind, 2);
  observer->productAnswer = 5;
  EXPECT_FALSE(v.checkComponentFile(file, 0));

  // With custom answer 0 the file stays subject to its checks.
  EXPECT_TRUE(v.checkFileCustomActions(file));
  observer->customAnswer = 1;
  EXPECT_FALSE(v.checkFileCustomActions(file)) << "1 exempts the file";

  struct Case {
    int32_t value;
    oxa::result_t answer;
    bool accepted;
  };
  // value is the check's result (0 for a match) and answer is the observer's reply. 0/0 is
  // accepted; 1/0 is rejected because a mismatch needs an explicit 1; 1/1 is accepted; 2/-7 is
  // rejected. Every call also pushes failed = value != 0.
  for (const Case& c : {Case{0, 0, true}, Case{1, 0, false}, Case{1, 1, true}, Case{2, -7, false}}) {
    observer->fileAnswer = c.answer;
    EXPECT_EQ(v.acceptFileCheckResult(file, c.value, nullptr), c.accepted)
        << c.value << " " << c.answer;
    EXPECT_EQ(observer->flags.back(), c.value != 0);
  }
  // The negative answer from the last case becomes the verification's overall result.
  EXPECT_EQ(v.verificationResult(), -7);

  VARNO::FileInfo index("i.xml", "bases/", VARNO::index, true);
  // The index's date text goes to OnIndexChecked as ParseBasesDate's value; with value 1 and
  // answer 1 the index is accepted.
  index.updateDate = "01032040 1200";
  observer->fileAnswer = 1;
  EXPECT_TRUE(v.acceptFileCheckResult(index, 1, nullptr));
  EXPECT_EQ(observer->indexDates, std::vector<int64_t>{updater::ParseBasesDate("01032040 1200")});
  EXPECT_EQ(observer->flags.size(), 4u) << "an index goes to the index face only";
}

// Both sandbox chains look for their three indexes in the sandbox: the
// primary at the sandbox's path on the source (else the task's) and local
// folder, the other two in the sandbox's data folder, expanded through the
// sandbox's own variables or left as written when that cannot be done.
TEST_F(FurtherTasksTest, SandboxIndexesAreLookedForInTheSandbox) {
  // The product's data folder and third index path are set so their effect shows in the case where
  // the sandbox gives neither path.
  settings_.dataFolder = u"/product/data/";
  settings_.thirdIndexPath = u"index/third.xml";
  struct Case {
    const char16_t* onSource;
    const char16_t* localPath;
    const char* primaryName;
    const char* primaryFolder;
    const char* primaryOriginal;
    const char* primaryLocal;  // null: the basic layer's choice stays
    const char* otherLocal;
  };
  // Row 1 gives both the sandbox's path and its folder. Row 2 gives its folder through a sandbox
  // variable, expanding to /sb/data/. Row 3 gives neither, so the task's primary name and
  // %DataFolder% remain and the other indexes use the product's data folder. Row 4 uses an unknown
  // variable and a folderless name, kept as written with an empty folder.
  const Case cases[] = {
      {u"sandbox/own.xml", u"/sandbox/data/", "own.xml", "sandbox/", "/sandbox/data/",
       "/sandbox/data/", "/sandbox/data/"},
      {u"", u"%SandboxRoot%/data/", "u1313g.xml", "index/", "%SandboxRoot%/data/", "/sb/data/",
       "/sb/data/"},
      {u"", u"", "u1313g.xml", "index/", "%DataFolder%", nullptr, "/product/data/"},
      {u"own.xml", u"%NoSuchSandboxVar%/x/", "own.xml", "", "%NoSuchSandboxVar%/x/",
       "%NoSuchSandboxVar%/x/", "%NoSuchSandboxVar%/x/"},
  };
  // Only SandboxRoot is defined, so %NoSuchSandboxVar% cannot be expanded.
  const oxa::types::vector_t<updater::SandboxEnvironmentVar> variables = {
      {u"SandboxRoot", u"/sb"}};
  for (const Case& c : cases) {
    updater::SandboxSettings sandbox;
    sandbox.indexRelativePathOnSource = c.onSource;
    sandbox.indexLocalPath = c.localPath;
    sandbox.updateSettings.environmentVars = variables;
    updater::SandboxUpdateCallbacks update(locator_.get(), settings_,
                                           updater::ExtendedTaskSettings(), sandbox, nullptr, 0, 0);
    // The enumerate chain takes the variables and index paths as plain arguments rather than
    // through SandboxSettings, and must agree with the update chain.
    updater::SandboxEnumerateCallbacks enumerate(
        locator_.get(), settings_, updater::ExtendedTaskSettings(), updater::TaskSettingsBase(),
        {}, variables, c.onSource, c.localPath, nullptr, 0, 0);
    // Plain basic callbacks with the same settings supply the expected local path for rows whose
    // primaryLocal is null.
    updater::BasicUpdaterTaskCallbacks plain(locator_.get(), settings_,
                                             updater::ExtendedTaskSettings(), nullptr, 0, 0);
    for (VARNO::CallbackInterface* callbacks :
         {static_cast<VARNO::CallbackInterface*>(&update),
          static_cast<VARNO::CallbackInterface*>(&enumerate)}) {
      const std::string label = std::string(callbacks == &update ? "update " : "enumerate ") +
                                NoCaseString(c.primaryOriginal).str();
      const VARNO::FileInfo primary = callbacks->primaryIndex(0);
      EXPECT_EQ(primary.fileName.str(), c.primaryName) << label;
      EXPECT_EQ(primary.relativeUrlPath.str(), c.primaryFolder) << label;
      EXPECT_TRUE(primary.isIndex()) << label;
      EXPECT_EQ(primary.originalLocalPath.str(), c.primaryOriginal) << label;
      EXPECT_EQ(primary.localPath.str(),
                c.primaryLocal != nullptr ? c.primaryLocal : plain.primaryIndex(0).localPath.str())
          << label;
      // The second site-list file keeps a fixed name and folder, and the first takes its name from
      // thirdIndexPath's file part. Both sit in otherLocal.
      const VARNO::FileInfo second = callbacks->secondSiteListFile();
      const VARNO::FileInfo third = callbacks->firstSiteListFile();
      EXPECT_EQ(second.fileName.str(), "updcfg2.xml") << label;
      EXPECT_EQ(second.relativeUrlPath.str(), "updates/upd/") << label;
      EXPECT_EQ(third.fileName.str(), "third.xml") << label;
      EXPECT_EQ(second.originalLocalPath.str(), "%DataFolder%") << label;
      EXPECT_EQ(second.localPath.str(), c.otherLocal) << label;
      EXPECT_EQ(third.localPath.str(), c.otherLocal) << label;
    }
  }
}

// The sandbox's variables are registered in order: a value may use an
// earlier one, a later pair of the same name replaces the earlier value.
TEST_F(FurtherTasksTest, SandboxVariablesAreRegisteredInOrder) {
  // SandboxRoot appears twice, and SandboxBases between them refers to it.
  const oxa::types::vector_t<updater::SandboxEnvironmentVar> variables = {
      {u"SandboxRoot", u"/sb"}, {u"SandboxBases", u"%SandboxRoot%/bases"}, {u"SandboxRoot", u"/other"}};
  updater::SandboxSettings sandbox;
  sandbox.updateSettings.environmentVars = variables;
  updater::SandboxUpdateCallbacks update(locator_.get(), settings_, updater::ExtendedTaskSettings(),
                                         sandbox, nullptr, 0, 0);
  updater::SandboxEnumerateCallbacks enumerate(
      locator_.get(), settings_, updater::ExtendedTaskSettings(), updater::TaskSettingsBase(), {},
      variables, u"", u"", nullptr, 0, 0);
  updater::BasicUpdaterTaskCallbacks plain(locator_.get(), settings_,
                                           updater::ExtendedTaskSettings(), nullptr, 0, 0);
  // The plain basic callbacks get the same variables through AddSandboxEnvironmentVariables, so
  // all three chains must answer alike.
  updater::AddSandboxEnvironmentVariables(plain, variables);
  for (VARNO::CallbackInterface* callbacks :
       {static_cast<VARNO::CallbackInterface*>(&update),
        static_cast<VARNO::CallbackInterface*>(&enumerate),
        static_cast<VARNO::CallbackInterface*>(&plain)}) {
    NoCaseString value;
    ASSERT_TRUE(callbacks->environmentVariable("SandboxRoot", value));
    // The later pair replaced "/sb".
    EXPECT_EQ(value.str(), "/other");
    ASSERT_TRUE(callbacks->environmentVariable("sandboxbases", value));
    // SandboxBases still reads "/sb/bases", expanded from SandboxRoot's value at the time it was
    // registered. The lowercase lookup shows names match regardless of case.
    EXPECT_EQ(value.str(), "/sb/bases");
  }
}

TEST_F(FurtherTasksTest, SandboxCopiesEnumeratedFilesFoundElsewhereOnly) {
  fakes::TempDir root;
  const std::string found = root.path() + "/found/";
  const std::string bases = root.path() + "/bases/";
  ASSERT_EQ(::mkdir(found.c_str(), 0700), 0);
  ASSERT_TRUE(fakes::TempDir::WriteFileAt(found, "a.bin", "A"));
  // A file of the same name in the working folder must never be taken.
  ASSERT_TRUE(fakes::TempDir::WriteFileAt(root.path(), "b.bin", "cwd"));
  updater::SandboxSettings sandbox;
  sandbox.updateSettings.environmentVars = {
      {u"SandboxBases", oxa::types::u16string_t(std::u16string(bases.begin(), bases.end()))}};
  updater::SandboxUpdateCallbacks callbacks(locator_.get(), settings_,
                                            updater::ExtendedTaskSettings(), sandbox, nullptr, 0,
                                            0);
  struct Case {
    const char* name;
    const char* folder;
    std::string location;
  };
  VARNO::FileList enumerated;
  for (const Case& c : {Case{"a.bin", "%SandboxBases%", found},  // copied
                        Case{"b.bin", "%SandboxBases%", ""},     // not found in the sandbox
                        Case{"a.bin", "%Other%", found},         // not the sandbox's folder
                        Case{"c.bin", "%SandboxBases%", found}}) {  // source missing
    VARNO::FileInfo file(c.name, "bases/", VARNO::base, false);
    file.originalLocalPath = c.folder;
    file.transaction.currentLocation = c.location.c_str();
    enumerated.push_back(file);
  }
  // getcwd with a null buffer allocates the result, freed below. Moving into root, where b.bin
  // sits, lets a lookup relative to the working folder find that file if an empty location were
  // used.
  char* previous = ::getcwd(nullptr, 0);
  ASSERT_NE(previous, nullptr);
  ASSERT_EQ(::chdir(root.path().c_str()), 0);
  const size_t copied = callbacks.CopyEnumerated(enumerated);
  // Restored with EXPECT rather than ASSERT, so the free and the remaining checks still run and
  // later tests keep the original working folder.
  EXPECT_EQ(::chdir(previous), 0);
  std::free(previous);
  // Only the first row is copied: b.bin has no location, the %Other% row is outside the sandbox's
  // folders, and c.bin's source does not exist.
  EXPECT_EQ(copied, 1u);
  EXPECT_EQ(::access((bases + "a.bin").c_str(), F_OK), 0);
  EXPECT_NE(::access((bases + "b.bin").c_str(), F_OK), 0);
}

// Nothing is installed here: the verification pass finds nothing (1), and
// a type above 2 never runs it.
TEST_F(FurtherTasksTest, VerificationTasksAnswerWithoutACoreResult) {
  // Types 0 and 2 make Verify return 1 and type 3 returns kErrUnexpected. No bases task exposes
  // ICoreResultCodeProvider, and the out pointer is left null.
  for (uint32_t type : {0u, 2u, 3u}) {
    updater::BasesVerifierSettings bases;
    bases.verificationType = type;
    oxa::intrusive_ptr<updater::IVerificationTask> task;
    ASSERT_EQ(updater::CreateBasesVerificationTask(locator_.get(), settings_, bases, task.Ref()),
              oxa::kOk);
    EXPECT_EQ(task->Verify(nullptr), type > 2 ? oxa::kErrUnexpected : 1) << type;
    void* provider = nullptr;
    EXPECT_EQ(task->QueryInterface(updater::ICoreResultCodeProvider::kIid, &provider),
              oxa::kErrInterfaceNotSupported);
    EXPECT_EQ(provider, nullptr);
  }
  updater::RetranslationVerifierSettings retranslation;
  // Types 7 and 3 are both past what these tasks run, so each Verify returns kErrUnexpected.
  retranslation.verificationType = 7;
  updater::SandboxVerifierSettings sandbox;
  sandbox.verificationType = 3;
  oxa::intrusive_ptr<updater::IVerificationTask> a, b;
  ASSERT_EQ(updater::CreateRetranslationVerificationTask(locator_.get(), settings_, retranslation,
                                                         a.Ref()),
            oxa::kOk);
  ASSERT_EQ(updater::CreateSandboxVerificationTask(locator_.get(), settings_, sandbox, b.Ref()),
            oxa::kOk);
  EXPECT_EQ(a->Verify(nullptr), oxa::kErrUnexpected);
  EXPECT_EQ(b->Verify(nullptr), oxa::kErrUnexpected);

  // A null out pointer is refused with kErrInvalidArgument.
  EXPECT_EQ(updater::CreateBasesVerificationTask(locator_.get(), settings_, {}, nullptr),
            oxa::kErrInvalidArgument);
}

// Overloads pick Update or Verify from the pointer's type, so one MadeTask can run either kind.
oxa::result_t RunTask(updater::IUpdateTask* task) { return task->Update(nullptr); }
oxa::result_t RunTask(updater::IVerificationTask* task) { return task->Verify(nullptr); }

// A task reduced to its object, for interface queries, and a callable that starts it.
struct MadeTask {
  oxa::intrusive_ptr<oxa::IObject> object;
  std::function<oxa::result_t()> run;
};

// Checks the creation code and wraps the task. The lambda captures the intrusive_ptr by value, so
// the task lives as long as run does.
template <class Task>
MadeTask Made(oxa::result_t created, const oxa::intrusive_ptr<Task>& task) {
  EXPECT_EQ(created, oxa::kOk);
  return {oxa::intrusive_ptr<oxa::IObject>(task.get()), [task] { return RunTask(task.get()); }};
}

// Every task kind answers the settings overlapper and the tweaker under both
// ids, and an overlapped field is what its run uses: a signature type that no
// run supports makes every kind fail before it starts.
TEST_F(FurtherTasksTest, OverlappedSettingsReachTheRunOfEveryTaskKind) {
  oxa::IServiceLocator* const locator = locator_.get();
  const updater::UpdaterSettings& settings = settings_;
  // Every kind is built with default extended settings ({}) from the same locator and settings.
  // The lambdas capture by reference and are used only inside this test.
  const std::vector<std::pair<const char*, std::function<MadeTask()>>> kinds{
      {"update",
       [&] {
         oxa::intrusive_ptr<updater::IUpdateTask> t;
         return Made(updater::CreateUpdateTask(locator, settings, {}, t.Ref()), t);
       }},
      {"recovery",
       [&] {
         oxa::intrusive_ptr<updater::IUpdateTask> t;
         return Made(updater::CreateRecoveryTask(locator, settings, {}, t.Ref()), t);
       }},
      {"rollback",
       [&] {
         oxa::intrusive_ptr<updater::IUpdateTask> t;
         return Made(updater::CreateRollbackTask(locator, settings, {}, t.Ref()), t);
       }},
      {"retranslation",
       [&] {
         oxa::intrusive_ptr<updater::IUpdateTask> t;
         return Made(updater::CreateRetranslationTask(locator, settings, {}, t.Ref()), t);
       }},
      {"sandbox",
       [&] {
         oxa::intrusive_ptr<updater::IUpdateTask> t;
         return Made(updater::CreateSandboxUpdateTask(locator, settings, {}, t.Ref()), t);
       }},
      {"bases verification",
       [&] {
         oxa::intrusive_ptr<updater::IVerificationTask> t;
         return Made(updater::CreateBasesVerificationTask(locator, settings, {}, t.Ref()), t);
       }},
      {"retranslation verification",
       [&] {
         oxa::intrusive_ptr<updater::IVerificationTask> t;
         return Made(
             updater::CreateRetranslationVerificationTask(locator, settings, {}, t.Ref()), t);
       }},
      {"sandbox verification",
       [&] {
         oxa::intrusive_ptr<updater::IVerificationTask> t;
         return Made(updater::CreateSandboxVerificationTask(locator, settings, {}, t.Ref()), t);
       }},
  };
  for (const auto& [kind, make] : kinds) {
    SCOPED_TRACE(kind);
    MadeTask task = make();
    ASSERT_TRUE(task.object);
    auto overlapper = oxa::QueryInterfaceT<updater::ISettingsOverlapper>(task.object.get());
    auto overlapper2 = oxa::QueryInterfaceT<updater::ISettingsOverlapper2>(task.object.get());
    // Both ids must lead to the same object: the static_cast views the second face as the first,
    // and the two pointers must be equal.
    ASSERT_TRUE(overlapper && overlapper2);
    EXPECT_EQ(static_cast<updater::ISettingsOverlapper*>(overlapper2.get()), overlapper.get());
    auto tweaker2 = oxa::QueryInterfaceT<updater::ITaskSettingsTweaker2>(task.object.get());
    ASSERT_TRUE(tweaker2);
    // The settings are tweaked through the second tweaker id and read back through the first, so
    // the index local path must round-trip.
    updater::ExtendedTaskSettings tweaked;
    tweaked.indexLocalPath = u"/tweaked/";
    EXPECT_EQ(tweaker2->Tweak(tweaked), oxa::kOk);
    updater::ExtendedTaskSettings back;
    EXPECT_EQ(oxa::QueryInterfaceT<updater::ITaskSettingsTweaker>(task.object.get())
                  ->GetTweaked(&back),
              oxa::kOk);
    EXPECT_EQ(back.indexLocalPath, oxa::types::u16string_t(u"/tweaked/"));

    // An empty source list and another third index path are accepted. OverlapField(3u) then sets a
    // value each run rejects, so all eight kinds return kErrNotSupported.
    EXPECT_EQ(overlapper->OverlapField(std::vector<updater::UpdaterSettings::Source>{}), oxa::kOk);
    EXPECT_EQ(overlapper->OverlapField(oxa::types::u16string_t(u"index/other.xml")), oxa::kOk);
    EXPECT_EQ(overlapper2->OverlapField(3u), oxa::kOk);
    EXPECT_EQ(task.run(), oxa::kErrNotSupported);
  }
}

}  // namespace
