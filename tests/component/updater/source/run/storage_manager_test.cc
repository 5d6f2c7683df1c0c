// The run's storage manager over a fake storage source, factory and storages.
#include "varno/run/storage_manager.h"

#include <gtest/gtest.h>

#include <map>

#include "oxa/exceptions.h"
#include "run_test_support.h"
#include "varno/run/local_files.h"

namespace {

using run_test::MemoryStorage;
using VARNO::NoCaseString;

// Fake storage source whose answers come from the three public tables below; a test fills them
// before building a manager, and `resolveCalls` shows how often the manager asked for a
// resolution.
class Source : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
               public oxa::object::Ifaces<updater::IStorageSource> {
 public:
  // Hands back every listed name in its listed order, including "NoPath" (no folder) and "cat"
  // (matched to the "Cat" category).
  oxa::result_t listStorageNames(std::vector<NoCaseString>& out) noexcept override {
    out = names;
    return oxa::kOk;
  }
  // The call is counted before the lookup, so names the table does not know are counted too; the
  // map key is the exact spelling in `name.str()`.
  oxa::result_t resolveStorageName(const NoCaseString& name, NoCaseString& out) noexcept override {
    ++resolveCalls;
    auto it = resolutions.find(name.str());
    if (it == resolutions.end()) return oxa::kErrNotFound;
    out = NoCaseString(it->second);
    return oxa::kOk;
  }
  // Only "Bases" and "Extra" have folders in the fixture, so "NoPath" and "cat" get kErrNotFound
  // here.
  oxa::result_t getStoragePath(const NoCaseString& name, NoCaseString& out) noexcept override {
    auto it = paths.find(name.str());
    if (it == paths.end()) return oxa::kErrNotFound;
    out = NoCaseString(it->second);
    return oxa::kOk;
  }
  std::vector<NoCaseString> names;
  std::map<std::string, std::string> resolutions;
  std::map<std::string, std::string> paths;
  int resolveCalls = 0;

 protected:
  // The protected destructor leaves destruction to the reference count of the object that
  // MakeObject builds.
  ~Source() = default;
};

// A plain factory (wrapped by the manager) that makes MemoryStorages.
class Factory : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                public oxa::object::Ifaces<updater::IDataStorageFactory> {
 public:
  // Every call is recorded as "name@path#flags", failing ones included, so tests can read the
  // exact flags and the order of creation.
  oxa::result_t createStorage(const NoCaseString& path, uint32_t flags, const NoCaseString& name,
                              oxa::IObject** out) noexcept override {
    created.push_back(name.str() + "@" + path.str() + "#" + std::to_string(flags));
    // The failing name returns before any storage is made, so `storages` gains no entry for it.
    if (name == failName) return oxa::kErrAccessDenied;
    auto storage = oxa::MakeObject<MemoryStorage>();
    // Each made storage is kept by name so tests can compare it with what the manager hands out;
    // Detach gives the caller the reference that `*out` carries.
    storages[name.str()] = storage;
    *out = static_cast<updater::IDataStorageUpdateable*>(storage.Detach());
    return oxa::kOk;
  }
  std::vector<std::string> created;
  std::map<std::string, oxa::intrusive_ptr<oxa::Object<MemoryStorage>>> storages;
  NoCaseString failName;

 protected:
  ~Factory() = default;
};

// Offers the one category "Cat"; each adaptor request records the name it was asked with and
// replaces `adaptor` with a fresh MemoryStorage.
class Categories : public VARNO::IUpdateableCategoriesProvider {
 public:
  std::vector<NoCaseString> getUpdateableCategories() override { return {"Cat"}; }
  oxa::intrusive_ptr<oxa::IObject> createStorageAdaptor(const NoCaseString& name, int32_t,
                                                        bool) override {
    asked.push_back(name.str());
    adaptor = oxa::MakeObject<MemoryStorage>();
    return oxa::intrusive_ptr<oxa::IObject>(
        static_cast<updater::IDataStorageUpdateable*>(adaptor.get()));
  }
  std::vector<std::string> asked;
  oxa::intrusive_ptr<oxa::Object<MemoryStorage>> adaptor;
};

// The listed names mix storages with folders, one with no folder and one that only a category
// provides; "Extra" already ends in a slash and "Bases" does not.
class StorageManagerTest : public ::testing::Test {
 protected:
  StorageManagerTest() : source_(oxa::MakeObject<Source>()), factory_(oxa::MakeObject<Factory>()) {
    source_->names = {"Bases", "Extra", "NoPath", "cat"};
    source_->paths = {{"Bases", "/store/bases"}, {"Extra", "/store/extra/"}};
  }
  // The manager keeps raw pointers to the fixture's source, factory, categories and log, so the
  // fixture must outlive every manager made here.
  std::unique_ptr<updater::StorageManager> Make(bool readOnly = false, int32_t second = 1) {
    return std::make_unique<updater::StorageManager>(source_.get(), factory_.get(), &categories_,
                                                     readOnly, second, log_);
  }
  oxa::intrusive_ptr<oxa::Object<Source>> source_;
  oxa::intrusive_ptr<oxa::Object<Factory>> factory_;
  Categories categories_;
  VARNO::Log log_;
};

TEST_F(StorageManagerTest, StoragesPerListedNameWithTheirFolders) {
  // A second flag of 0 sets 0x40000000 in the create flags, so with writable storages the value is
  // 0x80000000 + 0x40000000 + 1 = 3221225473.
  auto manager = Make(false, 0);
  // Create flags: 0x80000000, +1 when writable, +0x40000000 when the second flag is 0.
  EXPECT_EQ(factory_->created, (std::vector<std::string>{"Bases@/store/bases#3221225473",
                                                         "Extra@/store/extra/#3221225473"}));
  // "cat" matches the "Cat" category, so its storage comes from the adaptor and the factory never
  // sees it; the source spells it "cat", which is the name the adaptor is asked for.
  EXPECT_EQ(categories_.asked, std::vector<std::string>{"cat"});
  EXPECT_TRUE(manager->hasCategories());
  NoCaseString path;
  // getPath answers false when it finds a folder and true when it does not; the lookup ignores
  // case.
  EXPECT_FALSE(manager->getPath("bases", path));
  EXPECT_EQ(path, "/store/bases/");  // a slash is added
  EXPECT_FALSE(manager->getPath("Extra", path));
  EXPECT_EQ(path, "/store/extra/");
  EXPECT_TRUE(manager->getPath("NoPath", path));  // skipped: no folder
  EXPECT_EQ(manager->findStorage("BASES").get(),
            static_cast<updater::IDataStorageUpdateable*>(factory_->storages["Bases"].get()));
  std::vector<oxa::intrusive_ptr<updater::IDataStorageUpdateable>> all;
  manager->collectStorages(all);
  // Three storages: "Bases" and "Extra" from the factory and the category adaptor for "cat";
  // "NoPath" has none.
  EXPECT_EQ(all.size(), 3u);

  // The factory is shared, so this manager's entries follow the first one's; read-only with the
  // second flag at 1 leaves only 0x80000000, and "Extra" is last because creation follows the
  // listed order.
  auto readOnly = Make(true, 1);
  EXPECT_EQ(factory_->created.back(), "Extra@/store/extra/#2147483648");
}

TEST_F(StorageManagerTest, NamesResolveThroughTheSourceOnce) {
  // "C1" maps to a storage the manager has; "Self" maps to its own name.
  source_->resolutions = {{"C1", "Bases"}, {"Self", "Self"}};
  auto manager = Make();
  EXPECT_EQ(manager->findStorage("C1").get(),
            static_cast<updater::IDataStorageUpdateable*>(factory_->storages["Bases"].get()));
  EXPECT_EQ(manager->ResolveName("C1"), "Bases");
  // A name that resolves to itself has no storage and is not asked again.
  EXPECT_EQ(manager->findStorage("Self"), nullptr);
  EXPECT_EQ(manager->findStorage("Self"), nullptr);
  EXPECT_EQ(manager->ResolveName("Self"), "Self");
  // Unknown to the source: the name itself.
  EXPECT_EQ(manager->ResolveName("Other"), "Other");
  // Three distinct names ("C1", "Self", "Other") were asked about, each once, so every repeated
  // lookup was answered without asking the source again.
  EXPECT_EQ(source_->resolveCalls, 3);
}

TEST_F(StorageManagerTest, InstallStepsPerStorage) {
  auto manager = Make();
  // References into the factory's map let the test set the fake's results and read its counters
  // while the manager works on the same objects.
  auto& bases = *factory_->storages["Bases"];
  auto& extra = *factory_->storages["Extra"];
  // Unknown names.
  EXPECT_EQ(manager->markModified("nope"), oxa::kErrNotFound);
  EXPECT_EQ(manager->applyUpdate("nope"), oxa::kErrNotFound);
  EXPECT_EQ(manager->completeUpdate("nope"), oxa::kErrNotFound);
  // Complete without an apply calls nothing.
  EXPECT_EQ(manager->completeUpdate("Bases"), oxa::kOk);
  EXPECT_EQ(bases.committed, 0);
  // Apply opens the update; complete commits and closes it.
  EXPECT_EQ(manager->markModified("Bases"), oxa::kOk);
  EXPECT_EQ(manager->applyUpdate("Bases"), oxa::kOk);
  EXPECT_TRUE(manager->isUpdateOpen("Bases"));
  EXPECT_EQ(manager->completeUpdate("Bases"), oxa::kOk);
  EXPECT_EQ(bases.committed, 1);
  EXPECT_FALSE(manager->isUpdateOpen("Bases"));
  // A failed apply is returned and clears the modified flag.
  EXPECT_EQ(manager->markModified("Extra"), oxa::kOk);
  // Makes this storage's own apply step fail, so the manager's result is the storage's code.
  extra.applyResult = oxa::kErrAccessDenied;
  EXPECT_EQ(manager->applyUpdate("Extra"), oxa::kErrAccessDenied);
  // The failed apply leaves the storage neither modified nor open.
  EXPECT_FALSE(manager->isModified("Extra"));
  EXPECT_FALSE(manager->isUpdateOpen("Extra"));
  // A failed commit of an open update keeps it open and is not reported.
  extra.applyResult = oxa::kOk;
  EXPECT_EQ(manager->applyUpdate("Extra"), oxa::kOk);
  extra.commitResult = oxa::kErrAccessDenied;
  EXPECT_EQ(manager->completeUpdate("Extra"), oxa::kOk);
  EXPECT_TRUE(manager->isUpdateOpen("Extra"));
}

TEST_F(StorageManagerTest, ApplyAllAndCompleteAll) {
  auto manager = Make();
  // Only "Bases" is marked modified; "Extra" is applied all the same.
  auto& bases = *factory_->storages["Bases"];
  auto& extra = *factory_->storages["Extra"];
  ASSERT_EQ(manager->markModified("Bases"), oxa::kOk);
  bases.commitResult = oxa::kErrAccessDenied;  // a modified storage that cannot commit is skipped
  // applyAll reports the failure but goes on, so "Extra" is still applied and left open.
  EXPECT_EQ(manager->applyAll(), oxa::kErrAccessDenied);
  EXPECT_EQ(bases.applied, 0);
  EXPECT_EQ(extra.applied, 1);
  EXPECT_TRUE(manager->isUpdateOpen("Extra"));
  // Open ones are not applied again.
  bases.commitResult = oxa::kOk;
  // Once "Bases" can commit it is applied, and "Extra", already open, is not applied a second
  // time.
  EXPECT_EQ(manager->applyAll(), oxa::kOk);
  EXPECT_EQ(extra.applied, 1);
  EXPECT_EQ(bases.applied, 1);
  // completeAll commits every storage and answers the first failure.
  extra.commitResult = oxa::kErrLocked;
  EXPECT_EQ(manager->completeAll(), oxa::kErrLocked);
  // The failed commit leaves "Extra" open.
  EXPECT_TRUE(manager->isUpdateOpen("Extra"));
}

TEST_F(StorageManagerTest, AStorageThatCannotBeCreatedThrows) {
  // "Bases" is listed first and is created; creating "Extra" fails, and the factory's code reaches
  // the test in the exception.
  factory_->failName = "Extra";
  try {
    Make();
    FAIL() << "no exception";
  } catch (const oxa::SystemException& e) {
    EXPECT_EQ(e.code(), oxa::kErrAccessDenied);
  }
}

TEST_F(StorageManagerTest, WithoutASourceNothingIsFound) {
  // With no source and no categories, no names are listed, so the factory is never called and
  // names are never resolved.
  updater::StorageManager manager(nullptr, factory_.get(), nullptr, false, 1, log_);
  EXPECT_EQ(manager.findStorage("Bases"), nullptr);
  EXPECT_EQ(manager.ResolveName("C1"), "C1");
  NoCaseString path;
  EXPECT_TRUE(manager.getPath("Bases", path));
  EXPECT_TRUE(factory_->created.empty());
}

TEST_F(StorageManagerTest, HolderTellsTheProductAboutTheManager) {
  run_test::Callbacks cb;
  cb.config.storageSource =
      oxa::intrusive_ptr<oxa::IObject>(static_cast<updater::IStorageSource*>(source_.get()));
  cb.config.storageFactory =
      oxa::intrusive_ptr<oxa::IObject>(static_cast<updater::IDataStorageFactory*>(factory_.get()));
  // A nonzero value makes the holder build read-only storages, giving flags 0x80000000 =
  // 2147483648.
  cb.config.doNotUseStorage = 1;
  {
    VARNO::StorageManagerHolder holder(cb, &categories_, log_);
    EXPECT_NE(holder.manager().findStorage("Bases"), nullptr);
    // doNotUseStorage makes the storages read-only.
    EXPECT_EQ(factory_->created.front(), "Bases@/store/bases#2147483648");
  }
  // The holder tells the callbacks about the manager when it is built and again when it goes away
  // at the end of its scope.
  EXPECT_EQ(cb.calls, (std::vector<std::string>{"manager", "no manager"}));
  // Releases the config's references to the fixture's source and factory before the test ends.
  cb.config.storageSource.reset();
  cb.config.storageFactory.reset();
}

}  // namespace
