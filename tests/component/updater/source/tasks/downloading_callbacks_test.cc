// The downloading layer: the product's veto on files to download, custom
// connections from a connection factory, and the settings it takes from the
// observer and the configuration.
#include "updater/tasks/downloading_callbacks.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tasks_test_locator.h"

namespace {

using oxa::types::u16string_t;
using updater::DownloadingUpdaterTaskCallbacks;

class Observer : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                 public oxa::object::Ifaces<updater::IBaseFileDownloadFilter,
                                            updater::IPatchFileDownloadFilter,
                                            updater::IMultipleConectionsObserver> {
 public:
  using interfaces =
      oxa::InterfaceList<updater::IBaseFileDownloadFilter, updater::IPatchFileDownloadFilter,
                         updater::IMultipleConectionsObserver>;
  oxa::result_t CheckFile(const updater::FileInfo& file,
                          updater::IFileProperties* properties) noexcept override {
    const std::string name(file.filename.begin(), file.filename.end());
    asked.push_back(name);
    u16string_t value;
    if (properties != nullptr && oxa::Succeeded(properties->GetProperty("Tag", &value))) {
      asked.back() += "=" + std::string(value.begin(), value.end());
    }
    auto it = answers.find(name);
    return it == answers.end() ? oxa::kOk : it->second;
  }
  oxa::result_t AllowMultipleConnections(bool* allowed) noexcept override {
    *allowed = true;
    return oxa::kOk;
  }
  std::vector<std::string> asked;
  std::map<std::string, oxa::result_t> answers;
};

class Factory : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                public oxa::object::Ifaces<updater::ICustomConnectionFactory> {
 public:
  oxa::result_t CreateConnection(const char*, uint32_t,
                                 VARNO::ICustomTransport**) noexcept override {
    return answer;
  }
  oxa::result_t answer = oxa::kErrNotSupported;
};

class DownloadingCallbacksTest : public ::testing::Test {
 protected:
  std::unique_ptr<DownloadingUpdaterTaskCallbacks> Make(oxa::IObject* observer) {
    return std::make_unique<DownloadingUpdaterTaskCallbacks>(
        locator_.get(), updater::UpdaterSettings(), updater::ExtendedTaskSettings(), observer, 0,
        0);
  }
  VARNO::FileList Files() {
    VARNO::FileList files;
    for (auto [name, type] : {std::pair{"a.bin", VARNO::base},
                              {"skip.bin", VARNO::base},
                              {"p.dif", VARNO::patch},
                              {"i.xml", VARNO::index}}) {
      VARNO::FileInfo file(name, "bases/", type, false);
      file.transaction.changeStatus = VARNO::added;
      file.parameters.emplace_back("Tag", "t");
      files.push_back(file);
    }
    return files;
  }

  class NoChecker : public VARNO::CallbackInterface::ILocalIndexSignatureChecker {
   public:
    bool checkSignature(const VARNO::FileInfo&) override { return true; }
  } checker_;
  tasks_test::TaskLocator locator_;
};

TEST_F(DownloadingCallbacksTest, ProductFiltersFilesOfKindsZeroAndOne) {
  bool done = false;
  {
    auto plain = Make(nullptr);
    VARNO::FileList files = Files();
    EXPECT_EQ(plain->checkFilesToDownload(files, {}, checker_, done, 0), 0);
    for (const auto& f : files) EXPECT_EQ(f.transaction.changeStatus, VARNO::added);
  }
  auto observer = oxa::MakeObject<Observer>();
  observer->answers["skip.bin"] = 1;
  auto callbacks = Make(static_cast<updater::IBaseFileDownloadFilter*>(observer.get()));
  VARNO::FileList files = Files();
  EXPECT_EQ(callbacks->checkFilesToDownload(files, {}, checker_, done, 0), 0);
  EXPECT_EQ(observer->asked, (std::vector<std::string>{"a.bin=t", "skip.bin=t", "p.dif=t"}))
      << "index files are not asked about";
  std::vector<int32_t> statuses;
  for (const auto& f : files) statuses.push_back(f.transaction.changeStatus);
  EXPECT_EQ(statuses,
            (std::vector<int32_t>{VARNO::added, VARNO::unchanged, VARNO::added, VARNO::added}));

  observer->answers["p.dif"] = oxa::kErrAccessDenied;
  files = Files();
  EXPECT_EQ(callbacks->checkFilesToDownload(files, {}, checker_, done, 0), 27);
}

TEST_F(DownloadingCallbacksTest, CustomConnectionsComeFromTheFactory) {
  VARNO::Source source("http://127.0.0.1/", 5, false, "diffs/", false);
  oxa::intrusive_ptr<VARNO::ICustomTransport> transport;
  EXPECT_EQ(Make(nullptr)->CreateCustomConnection(source, transport), 0) << "no factory";
  EXPECT_FALSE(transport);

  auto factory = oxa::MakeObject<Factory>();
  ASSERT_EQ(locator_.locator()->RegisterService(locator_.locator()->NextServiceId(), factory.get(),
                                                {updater::ICustomConnectionFactory::kIid}),
            oxa::kOk);
  auto callbacks = Make(nullptr);
  EXPECT_EQ(callbacks->CreateCustomConnection(source, transport), 0) << "not supported";
  EXPECT_FALSE(transport);
  factory->answer = oxa::kErrAccessDenied;
  EXPECT_EQ(callbacks->CreateCustomConnection(source, transport), 28);
}

TEST_F(DownloadingCallbacksTest, SettingsFromObserverAndConfiguration) {
  auto observer = oxa::MakeObject<Observer>();
  auto callbacks = Make(static_cast<updater::IBaseFileDownloadFilter*>(observer.get()));
  EXPECT_EQ(callbacks->configuration().simultaneousConnections, 0);
  callbacks->SetDownloadTaskSettings();
  EXPECT_EQ(callbacks->configuration().simultaneousConnections, 1);
  const VARNO::ClientIdentity identity = callbacks->clientIdentity();
  EXPECT_EQ(identity.identity.str().substr(0, 1), "*");
  EXPECT_TRUE(identity.second.empty()) << "no encoder in the locator";
  const VARNO::SiteLists sites = callbacks->GetDefaultSiteLists();
  EXPECT_FALSE(sites.secure.empty() && sites.insecure.empty());
}

}  // namespace
