// The update appliers: registrations, the per-run provider and its holder,
// the bases applier over the process-wide bases facade while scans hold the
// old engine, and the revocation-list applier over the real revocation
// database provider.
#include "zemsdk/update_appliers/appliers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app_core/service_manager/storage_update_delegate.h"
#include "bases_storage/bases_facade.h"
#include "component/crypto/qsv/source/service/qsv_test_support.h"
#include "crypto/qsv/crl_provider/crl_provider.h"
#include "crypto/qsv/service/qsv_service.h"
#include "engine_bases.h"
#include "fakes/framework_services.h"
#include "fakes/temp_dir.h"
#include "zemsdk/qsv/crl_data_storage.h"
#include "zemsdk/update_appliers/appliers_provider.h"

namespace {

using namespace zemsdk::update_appliers;
using app_core::service_manager::IStorageUpdateDelegate;
using app_core::service_manager::StorageUpdate;
using zemsdk::IAppliersProviderHolder;
using zemsdk::IAppliersProviderHolderConstruct;

// Each test builds its own fake locator and a provider holder created through it, so registered
// services and runs are not shared between Holder instances.
struct Holder {
  fakes::FrameworkLocator locator;
  oxa::intrusive_ptr<IAppliersProviderHolder> holder;
  Holder() {
    EXPECT_EQ(zemsdk::CreateAppliersProviderHolder(locator.get(), IAppliersProviderHolder::kIid,
                                                   holder.Ref()),
              oxa::kOk);
  }
  // Starts a run through the holder's construct interface with the given request and returns that
  // run's provider. The holder owns the provider, and the next Construct replaces it, which
  // destroys the appliers the previous run made.
  IAppliersProvider* Construct(const zemsdk::UpdateRequest& request = {}) {
    oxa::intrusive_ptr<IAppliersProviderHolderConstruct> construct;
    EXPECT_EQ(holder->QueryInterface(IAppliersProviderHolderConstruct::kIid, construct.Ref()),
              oxa::kOk);
    EXPECT_EQ(construct->Construct(request), oxa::kOk);
    return holder->GetProvider();
  }
};

TEST(ApplierRegistry, TheProductsThreeComponentsWithoutCategories) {
  const ApplierRegistry& appliers = GetApplierRegistry();
  // The built-in registry holds exactly three components, and they iterate as QSVCRL, Updater,
  // WUBAUR.
  ASSERT_EQ(appliers.size(), 3u);
  auto it = appliers.begin();
  EXPECT_EQ(it++->first, "QSVCRL");
  EXPECT_EQ(it++->first, "Updater");
  EXPECT_EQ(it->first, "WUBAUR");
  EXPECT_EQ(appliers.at("QSVCRL").dataKind, kQsvCrlApplierData);
  EXPECT_EQ(appliers.at("WUBAUR").dataKind, kNoApplierData);
  Holder h;
  IAppliersProvider* provider = h.Construct();
  // None of the built-ins has a category, and the lookup below finds none of them, so
  // FindComponentRegistration only answers for category registrations.
  EXPECT_TRUE(provider->GetCategoryRegistry().empty());
  for (const char* id : {"WUBAUR", "Updater", "QSVCRL", "other"}) {
    EXPECT_EQ(provider->FindComponentRegistration(id), nullptr) << id;
  }
}

// Checks which registration wins when several claim the same key. The second "Databases"
// registration adds only a registration for DBC. The WUBAUR registration collides with a built-in
// component and loses to it.
TEST(ApplierRegistry, CategoryRegistrationsAndFirstComeKeys) {
  int made = 0;
  ApplierRegistration category;
  category.category = "Databases";
  category.components = {"DBA", "DBB"};
  category.creator = [&made](std::unique_ptr<IApplier>& out, std::unique_ptr<IApplierData>) {
    ++made;
    out = std::make_unique<UpdaterApplier>();
  };
  RegisterApplier(category);
  ApplierRegistration again = category;
  again.components = {"DBC"};
  // This registration shares the creator with the first one, so it would also increment `made` if
  // it were used to build an applier.
  RegisterApplier(again);  // the category is taken; only the new component is added
  ApplierRegistration wubaur;
  wubaur.components = {"WUBAUR"};
  wubaur.creator = category.creator;
  RegisterApplier(wubaur);

  Holder h;
  IAppliersProvider* provider = h.Construct();
  ASSERT_EQ(provider->GetCategoryRegistry().size(), 1u);
  const ApplierRegistration* found = provider->FindComponentRegistration("DBB");
  ASSERT_NE(found, nullptr);
  // DBB resolves to the first category registration with both of its components, not to a
  // registration of its own.
  EXPECT_EQ(found->components, (std::vector<std::string>{"DBA", "DBB"}));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->category, "Databases");
  found = provider->FindComponentRegistration("DBC");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->components, std::vector<std::string>{"DBC"});
  // The category, not its components, names the applier.
  EXPECT_NE(provider->GetApplier("Databases"), nullptr);
  EXPECT_EQ(provider->GetApplier("DBA"), nullptr);
  // WUBAUR is still the built-in bases applier, so the later registration with the counting
  // creator was ignored; `made` is 1 because only the Databases applier was created.
  EXPECT_NE(dynamic_cast<AvBasesApplier*>(provider->GetApplier("WUBAUR")), nullptr);
  EXPECT_EQ(made, 1);
}

// A registered applier that counts its lives.
struct Lives {
  // These counters are static and therefore persist across tests; only AppliersLiveForOneRun
  // registers and reads them.
  static inline int made = 0, destroyed = 0;
  struct Applier : UpdaterApplier {
    ~Applier() override { ++destroyed; }
  };
  static void Register() {
    ApplierRegistration r;
    r.components = {"COUNTED"};
    r.creator = [](std::unique_ptr<IApplier>& out, std::unique_ptr<IApplierData> data) {
      // COUNTED requests no data kind, so its creator receives no applier data.
      EXPECT_EQ(data, nullptr);
      ++made;
      out = std::make_unique<Applier>();
    };
    RegisterApplier(r);
  }
};

TEST(AppliersProviderHolder, AppliersLiveForOneRun) {
  Lives::Register();
  Holder h;
  // A holder that has not run Construct yet has no provider.
  EXPECT_EQ(h.holder->GetProvider(), nullptr);
  oxa::intrusive_ptr<IAppliersProviderHolder> same;
  // Interface id 0 returns the holder itself, and that reference counts toward its lifetime along
  // with h.holder.
  EXPECT_EQ(h.holder->QueryInterface(0, same.Ref()), oxa::kOk);
  EXPECT_EQ(same.get(), h.holder.get());
  oxa::intrusive_ptr<oxa::IObject> none;
  EXPECT_EQ(h.holder->QueryInterface(0x12345678u, none.Ref()), oxa::kErrInterfaceNotSupported);

  IAppliersProvider* provider = h.Construct();
  IApplier* wubaur = provider->GetApplier("WUBAUR");
  ASSERT_NE(wubaur, nullptr);
  EXPECT_EQ(provider->GetApplier("WUBAUR"), wubaur);
  EXPECT_EQ(provider->GetApplier("wubaur"), nullptr);  // ids are exact
  EXPECT_EQ(provider->GetApplier("unknown"), nullptr);
  EXPECT_NE(provider->GetApplier("COUNTED"), nullptr);
  EXPECT_NE(provider->GetApplier("COUNTED"), nullptr);
  // Appliers are cached per run: two lookups of COUNTED built one object.
  EXPECT_EQ(Lives::made, 1);
  EXPECT_EQ(Lives::destroyed, 0);
  IApplier* updater = provider->GetApplier("Updater");
  ASSERT_NE(updater, nullptr);
  // The Updater applier accepts any folder, including one that does not exist.
  EXPECT_EQ(updater->OnInstalled("/nowhere"), oxa::kOk);
  EXPECT_EQ(updater->OnRemoved("/nowhere"), oxa::kOk);

  // A new run drops the appliers made so far.
  provider = h.Construct();
  EXPECT_EQ(Lives::destroyed, 1);
  EXPECT_NE(provider->GetApplier("COUNTED"), nullptr);
  EXPECT_EQ(Lives::made, 2);
  // Both references must be dropped before the holder and its current run are destroyed, which
  // accounts for the second destruction.
  same.reset();
  h.holder.reset();
  EXPECT_EQ(Lives::destroyed, 2);
}

TEST(AppliersProviderHolder, RevocationApplierNeedsItsData) {
  Holder h;
  IAppliersProvider* provider = h.Construct();
  IApplier* first = provider->GetApplier("QSVCRL");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(provider->GetApplier("QSVCRL"), first);

  // A provider built directly with an empty data map has no revocation-list data, so it cannot
  // create that applier and throws instead of returning null.
  AppliersProviderImpl without({});
  try {
    static_cast<void>(without.GetApplier("QSVCRL"));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "QsvCrl data not provided");
  }
  std::map<int32_t, std::unique_ptr<IApplierData>> wrongKind;
  // Data of the wrong kind stored under the revocation-list key is also refused with a
  // runtime_error.
  wrongKind[kQsvCrlApplierData] = std::make_unique<AvApplierData>(h.locator.get());
  AppliersProviderImpl wrong(std::move(wrongKind));
  EXPECT_THROW(static_cast<void>(wrong.GetApplier("QSVCRL")), std::runtime_error);
}

TEST(ApplierRegistry, OnlyConfinedFoldersAreApplied) {
  struct Case {
    const char* folder;
    bool confined;
  } cases[] = {{"/srv/app/b", true},
               {"/srv/app/b/", true},
               {"/", true},
               {"/srv/..foo/b", true},
               {"", false},
               {"b", false},
               {"./b", false},
               {"/srv/../etc", false},
               {"/srv/app/..", false},
               {"/srv/./b", false},
               {"/srv/app/.", false}};
  // A folder is confined only if it is absolute and contains no "." or ".." components; "..foo" is
  // an ordinary name, and a trailing slash or the root "/" still passes.
  for (const Case& c : cases) EXPECT_EQ(IsConfinedFolder(c.folder), c.confined) << c.folder;
  // The 9-byte string keeps the NUL and the "/x" after it, so the whole path is checked rather
  // than the confined prefix "/srv/b".
  EXPECT_FALSE(IsConfinedFolder(std::string("/srv/b\0/x", 9)));
  auto facade = bases_storage::CreateBasesFacade();
  AvBasesApplier applier(*facade);
  // The folder is refused before the facade is touched, so this answer differs from the reload
  // failure in the next test.
  EXPECT_EQ(applier.OnInstalled("/srv/../tmp"), oxa::kErrInvalidArgument);
}

TEST(AvBasesApplier, FailedReloadIsBasesCorrupted) {
  // A facade that never loaded answers -55 to a reload.
  auto facade = bases_storage::CreateBasesFacade();
  // A reload failure is reported as kErrBasesCorrupted for both installation and removal.
  AvBasesApplier applier(*facade);
  EXPECT_EQ(applier.OnInstalled("/tmp"), oxa::kErrBasesCorrupted);
  EXPECT_EQ(applier.OnRemoved("/tmp"), oxa::kErrBasesCorrupted);
}

uint32_t RecordsOf(bases_storage::IAvBasesContext* context) {
  return context->GetEngineContext()->GetRecordsCount();
}

// The database of one or two signatures, replaced as the updater replaces
// files (the loaded engine's own files are never rewritten in place).
void WriteDatabase(const std::string& folder, bool second) {
  std::vector<fixtures::TestSignature> signatures{
      {scantest::kEicarThreat, fixtures::EicarTestString()}};
  if (second) signatures.push_back({"Second-Marker", "VYL-SECOND-TEST-MARKER"});
  const std::string path = folder + "/" + scantest::kDbName;
  // Writes to a ".new" file and then renames it over the target, so readers see either the old
  // file or the complete new one, never a partial write.
  fixtures::WriteFile(path + ".new", fixtures::DatabaseText(1577836800, signatures), 0600);
  ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

// The registered bases applier reloads the process-wide facade while scans
// go on: a scan holding the old engine finishes on it, the next scan gets the
// new bases. Scanning threads run through the reload (TSan).
TEST(AvBasesApplier, ReloadsUnderARunningScan) {
  fakes::TempDir dir;
  const std::string bases = dir.path() + "/b", temp = dir.path() + "/t";
  // The initial bases hold a single signature, so 1 record means the old engine and 2 means the
  // reloaded one.
  scantest::MakeScanBases(bases);
  ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
  IBasesFacade& facade = bases_storage::GetBasesFacade();
  ASSERT_EQ(facade.LoadBases(bases, scantest::kDbName, temp), 0);
  bases_storage::IBasesReader* reader = facade.GetBasesReader();
  // This context is held across the reload and stands for a scan that is already running.
  bases_storage::IAvBasesContext* scan = reader->AcquireContext();
  ASSERT_NE(scan, nullptr);
  ASSERT_EQ(RecordsOf(scan), 1u);

  std::atomic<bool> stop{false};
  std::atomic<int> scanned{0}, wrong{0};
  std::vector<std::thread> scanners;
  for (int t = 0; t < 2; ++t) {
    scanners.emplace_back([&] {
      while (!stop.load()) {
        bases_storage::IAvBasesContext* c = reader->AcquireContext();
        const uint32_t n = RecordsOf(c);
        // A context must see either the old engine or the new one; any other count means a scanner
        // got a half-switched engine.
        if (n != 1u && n != 2u) ++wrong;
        reader->ReleaseContext(c);
        ++scanned;
      }
    });
  }

  WriteDatabase(bases, true);
  Holder h;
  IApplier* applier = h.Construct()->GetApplier("WUBAUR");
  ASSERT_NE(applier, nullptr);
  // The folder given is the temp folder, but the new record comes from the bases folder passed to
  // LoadBases, which is where WriteDatabase wrote.
  EXPECT_EQ(applier->OnInstalled(temp), oxa::kOk);
  // The running scan keeps its engine; a new scan gets the new bases.
  EXPECT_EQ(RecordsOf(scan), 1u);
  bases_storage::IAvBasesContext* next = reader->AcquireContext();
  // After the reload a fresh acquire returns a different context from the one still held.
  EXPECT_NE(next, scan);
  EXPECT_EQ(RecordsOf(next), 2u);
  reader->ReleaseContext(next);
  reader->ReleaseContext(scan);
  stop = true;
  for (auto& t : scanners) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(scanned.load(), 0);
  bases_storage::IAvBasesContext* after = reader->AcquireContext();
  EXPECT_EQ(RecordsOf(after), 2u);
  reader->ReleaseContext(after);

  // Damaged bases: the reload fails and the engine in use stays.
  ASSERT_EQ(unlink((bases + "/" + scantest::kDbName).c_str()), 0);
  EXPECT_EQ(applier->OnInstalled(temp), oxa::kErrBasesCorrupted);
  after = reader->AcquireContext();
  EXPECT_EQ(RecordsOf(after), 2u);
  reader->ReleaseContext(after);
}

// The revocation-list applier over the real provider; checked through the
// verifiers the signature service makes after each update.
class QsvCrlApplierTest : public ::testing::Test {
 protected:
  // Status flag bits that the checks mask out of a verification result.
  static constexpr uint32_t kSkipped = 0x10, kRevoked = 0x800;

  void SetUp() override {
    using namespace qsvtest;
    roots_ = oxa::MakeObject<TestRootProviders>();
    // Only the "publisher" root is trusted, and the CRL provider starts from the issue1 files, so
    // checks pass until a later issue is installed.
    roots_->Set({RootDer("publisher")});
    ASSERT_EQ(holder_.locator.locator()->RegisterService(
                  100, static_cast<crypto::qsv::trusted_root_provider::IQsvTrustedRootProvider*>(
                           roots_.get())),
              oxa::kOk);
    ASSERT_EQ(crypto::qsv::crl_provider::CreateCrlProvider(
                  holder_.locator.get(), zemsdk::QsvCrlDataStorage::Create(Files("issue1")).get(),
                  crypto::qsv::crl_provider::IQsvCrlProvider::kIid, provider_.Ref()),
              oxa::kOk);
    ASSERT_EQ(holder_.locator.locator()->RegisterService(101, provider_.get()), oxa::kOk);
    ASSERT_EQ(crypto::qsv::service::CreateService(
                  holder_.locator.get(), crypto::qsv::service::IQsvService::kIid, service_.Ref()),
              oxa::kOk);
    // The applier is taken from a new run after the root provider, the CRL provider and the
    // service are all registered in the same locator.
    applier_ = holder_.Construct()->GetApplier("QSVCRL");
    ASSERT_NE(applier_, nullptr);
  }

  oxa::result_t Install(const std::string& set) {
    return applier_->OnInstalled(qsvtest::Files(set));
  }

  // Code and flags of the good file under a new mode-1 verifier (or `v`).
  std::pair<uint32_t, uint32_t> Check(crypto::qsv::service::IQsvSignatureVerifier* v = nullptr) {
    oxa::intrusive_ptr<crypto::qsv::service::IQsvSignatureVerifier> made;
    if (v == nullptr) {
      EXPECT_EQ(service_->CreateVerifier(1, 1, made.Ref()), oxa::kOk);
      v = made.get();
    }
    oxa::intrusive_ptr<crypto::qsv::service::IQsvSignatureVerificationResult> result;
    const oxa::result_t code = v->Verify(qsvtest::OpenRead(qsvtest::Files("good")).get(),
                                         crypto::qsv::ByteSpan{}, result.Ref());
    uint32_t flags = 0;
    if (result) {
      EXPECT_EQ(result->GetStatus(&flags), oxa::kOk);
    }
    return {static_cast<uint32_t>(code), flags};
  }

  Holder holder_;
  oxa::intrusive_ptr<oxa::Object<qsvtest::TestRootProviders>> roots_;
  oxa::intrusive_ptr<crypto::qsv::crl_provider::IQsvCrlProvider> provider_;
  oxa::intrusive_ptr<crypto::qsv::service::IQsvService> service_;
  IApplier* applier_ = nullptr;
};

TEST_F(QsvCrlApplierTest, InstalledDatabaseIsUsedByTheNextVerifier) {
  oxa::intrusive_ptr<crypto::qsv::service::IQsvSignatureVerifier> before;
  ASSERT_EQ(service_->CreateVerifier(1, 1, before.Ref()), oxa::kOk);
  // `before` is created while issue1 is in use and is kept so the test can check it again after
  // the update.
  auto [code, flags] = Check(before.get());
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(flags & (kSkipped | kRevoked), 0u);  // the root has its database

  ASSERT_EQ(Install("issue2"), oxa::kOk);
  std::tie(code, flags) = Check();
  // A verifier created after installing issue2 reports the good file's signature as revoked.
  EXPECT_EQ(code, 0x80000106u);
  EXPECT_NE(flags & kRevoked, 0u);
  // A verifier made earlier keeps the databases it was made with.
  EXPECT_EQ(Check(before.get()).first, 0u);
}

TEST_F(QsvCrlApplierTest, RefusedDatabasesLeaveTheOldOneInUse) {
  fakes::TempDir emptyFile;
  qsvtest::WriteBytes(emptyFile / "qsvcrl.rdb", {});
  // The refused sources are: unreadable, unsigned and empty sets, an older issue, a folder holding
  // an empty database file, a missing folder, a path with "..", and a relative path.
  for (const std::string& folder :
       {qsvtest::Files("garbage"), qsvtest::Files("unsigned"), qsvtest::Files("empty"),
        qsvtest::Files("issue0") /* older than the current one */, emptyFile.path(),
        std::string("/nonexistent"), qsvtest::Files("issue2") + "/../issue2",
        std::string("issue2")}) {
    EXPECT_EQ(applier_->OnInstalled(folder), oxa::kErrUnspecifiedError) << folder;
    EXPECT_EQ(Check().first, 0u) << folder;
  }
  // Nothing was left pending by the refusals.
  ASSERT_EQ(Install("issue2"), oxa::kOk);
  EXPECT_EQ(Check().first, 0x80000106u);
  // Once newer data is in use, the older issue is refused.
  EXPECT_EQ(Install("issue1"), oxa::kErrUnspecifiedError);
  const auto [code, flags] = Check();
  EXPECT_EQ(code, 0x80000106u);
  EXPECT_EQ(flags & (kSkipped | kRevoked), kRevoked);
}

// Verifiers are made and used on several threads while an update is applied
// (TSan): each sees either the old or the new data.
TEST_F(QsvCrlApplierTest, VerifiersWhileAnUpdateIsApplied) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        // Each thread creates three verifiers while the install runs, and each must get either the
        // old result (0) or the new one.
        const uint32_t code = Check().first;
        if (code != 0u && code != 0x80000106u) ++wrong;
      }
    });
  }
  EXPECT_EQ(Install("issue2"), oxa::kOk);
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(Check().first, 0x80000106u);
}

// A provider whose delegate answers as told and records the calls.
class ScriptedProvider : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                         public oxa::object::Ifaces<crypto::qsv::crl_provider::IQsvCrlProvider,
                                                    IStorageUpdateDelegate> {
 public:
  // The value OnStorageUpdated returns; setting it to a nonzero value makes the applier treat the
  // prepare step as refused.
  oxa::result_t prepareAnswer = oxa::kOk;
  // Records delegate calls in order, so the test can check that commit follows only an accepted
  // prepare.
  std::vector<std::string> calls;
  [[nodiscard]] oxa::result_t GetContainerHolder(
      crypto::qsv::crl_provider::IQsvCrlContainerHolder**) noexcept override {
    return oxa::kErrNotImplemented;
  }
  [[nodiscard]] oxa::result_t OnStorageUpdated(storage::IDataStorage* storage,
                                               const StorageUpdate& update) noexcept override {
    calls.push_back("prepare");
    EXPECT_NE(storage, nullptr);
    EXPECT_EQ(update.items.size(), 1u);
    if (!update.items.empty()) {
      // The applier hands over exactly one item, the database file qsvcrl.rdb.
      EXPECT_EQ(std::u16string(update.items[0].c_str()), u"qsvcrl.rdb");
    }
    return prepareAnswer;
  }
  [[nodiscard]] oxa::result_t CommitUpdate(storage::IDataStorage*,
                                           const StorageUpdate&) noexcept override {
    calls.push_back("commit");
    // A distinctive nonzero code, so the test can see that OnInstalled passes the commit's answer
    // through unchanged.
    return 0x12;
  }
  [[nodiscard]] oxa::result_t RollbackUpdate() noexcept override {
    calls.push_back("rollback");
    return oxa::kOk;
  }

 protected:
  ~ScriptedProvider() = default;
};

// A provider without the update face.
class ProviderOnly : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                     public oxa::object::Ifaces<crypto::qsv::crl_provider::IQsvCrlProvider> {
 public:
  [[nodiscard]] oxa::result_t GetContainerHolder(
      crypto::qsv::crl_provider::IQsvCrlContainerHolder**) noexcept override {
    return oxa::kErrNotImplemented;
  }

 protected:
  ~ProviderOnly() = default;
};

TEST(QsvCrlApplier, DelegateAnswersAndMissingServices) {
  Holder h;
  IApplier* applier = h.Construct()->GetApplier("QSVCRL");
  ASSERT_NE(applier, nullptr);
  // No provider at all.
  EXPECT_EQ(applier->OnInstalled("/tmp"), oxa::kErrUnspecifiedError);
  EXPECT_EQ(applier->OnRemoved("/tmp"), oxa::kErrUnspecifiedError);

  auto scripted = oxa::MakeObject<ScriptedProvider>();
  ASSERT_EQ(h.locator.locator()->RegisterService(
                200, static_cast<crypto::qsv::crl_provider::IQsvCrlProvider*>(scripted.get())),
            oxa::kOk);
  scripted->prepareAnswer = 1;  // not taken: no commit
  // A refused prepare fails the installation and is not followed by a commit.
  EXPECT_EQ(applier->OnInstalled("/tmp"), oxa::kErrUnspecifiedError);
  scripted->prepareAnswer = oxa::kOk;  // taken: the commit's answer
  EXPECT_EQ(applier->OnInstalled("/tmp"), 0x12);
  // Removal calls only the rollback, and returns its answer.
  EXPECT_EQ(applier->OnRemoved("/tmp"), oxa::kOk);
  EXPECT_EQ(scripted->calls,
            (std::vector<std::string>{"prepare", "prepare", "commit", "rollback"}));
  // The scripted provider is removed so the next registration is the only CRL provider the applier
  // can find.
  ASSERT_EQ(h.locator.locator()->UnregisterService(200), oxa::kOk);

  ASSERT_EQ(h.locator.locator()->RegisterService(
                201, static_cast<crypto::qsv::crl_provider::IQsvCrlProvider*>(
                         oxa::MakeObject<ProviderOnly>().get())),
            oxa::kOk);
  // A provider that lacks the storage-update interface cannot take an update, so both calls fail.
  EXPECT_EQ(applier->OnInstalled("/tmp"), oxa::kErrUnspecifiedError);
  EXPECT_EQ(applier->OnRemoved("/tmp"), oxa::kErrUnspecifiedError);
}

}  // namespace
