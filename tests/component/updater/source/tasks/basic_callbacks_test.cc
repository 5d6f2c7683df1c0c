// The basic and credited callback layers over a framework locator with fake
// optional services: settings into the configuration, path variables (also
// from many core threads at once), index descriptions, the component set,
// the Internet check, background jobs and credits.
#include "updater/tasks/basic_callbacks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/framework_services.h"
#include "oxa/exceptions.h"
#include "tasks_test_locator.h"
#include "updater/tasks/observed_callbacks.h"

namespace {

using oxa::types::u16string_t;
using updater::BasicUpdaterTaskCallbacks;
using VARNO::NoCaseString;

// Expands a whole text such as "%Extra%" by exact, case-sensitive map lookup and answers
// kErrNotFound otherwise. The call counter is atomic because the concurrency test expands from
// several threads at once.
class CountingEnvironment : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                            public oxa::object::Ifaces<oxa::IEnvironment> {
 public:
  explicit CountingEnvironment(std::map<std::u16string, std::u16string> values)
      : values_(std::move(values)) {}
  oxa::result_t ExpandEnvironmentVars(const char16_t* text, u16string_t* out) noexcept override {
    ++calls;
    // A key includes the percent signs, so a hit here means the callbacks passed the name wrapped
    // as "%NAME%".
    auto it = values_.find(text);
    if (it == values_.end()) return oxa::kErrNotFound;
    *out = u16string_t(it->second.data(), it->second.size());
    return oxa::kOk;
  }
  std::atomic<int> calls{0};

 private:
  std::map<std::u16string, std::u16string> values_;
};

// Reports value through GetState and returns result; the Internet test changes both between calls
// to walk through its cases.
class NetworkState : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                     public oxa::object::Ifaces<updater::INetworkState> {
 public:
  oxa::result_t GetState(uint32_t* state) noexcept override {
    *state = value;
    return result;
  }
  uint32_t value = 0;
  oxa::result_t result = oxa::kOk;
};

// Always answers flag 0 with success; registering it shows the policy's effect on setpNotForced.
class SetpPolicy : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                   public oxa::object::Ifaces<updater::ISetpPolicy> {
 public:
  oxa::result_t GetSetpFlag(uint32_t* flag) noexcept override {
    *flag = 0;
    return oxa::kOk;
  }
};

// Check returns the fixed result given at construction; kOk means the token holds.
class Token : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
              public oxa::object::Ifaces<updater::IUpdateToken> {
 public:
  explicit Token(oxa::result_t answer) : answer_(answer) {}
  oxa::result_t Check() noexcept override { return answer_; }

 private:
  oxa::result_t answer_;
};

// The fields steer both requests. A failing firstResult means no first token; otherwise the first
// token answers firstAnswer. Every second request is counted, and it either fails with
// secondResult or hands back a token that always refuses. Detach hands the new reference to the
// caller.
class TokenProvider : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                      public oxa::object::Ifaces<updater::ITokenProvider> {
 public:
  oxa::result_t GetFirstToken(updater::IUpdateToken** out) noexcept override {
    if (oxa::Failed(firstResult)) return firstResult;
    *out = oxa::MakeObject<Token>(firstAnswer).Detach();
    return oxa::kOk;
  }
  oxa::result_t GetSecondToken(updater::IUpdateToken** out) noexcept override {
    ++secondAsked;
    if (oxa::Failed(secondResult)) return secondResult;
    *out = oxa::MakeObject<Token>(oxa::kErrAccessDenied).Detach();
    return oxa::kOk;
  }
  oxa::result_t firstResult = oxa::kOk;
  oxa::result_t firstAnswer = oxa::kOk;
  oxa::result_t secondResult = oxa::kOk;
  int secondAsked = 0;
};

// The observer's credentials: the first check holds, the second does not;
// the arguments of the last call are kept.
class Credentials : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                    public oxa::object::Ifaces<updater::IUpdateCredentials> {
 public:
  // Returns kFalse; the credit table below shows the observer credit counts this as holding.
  oxa::result_t CheckFirst(uint32_t a, uint32_t b) noexcept override {
    args = {a, b};
    return oxa::kFalse;
  }
  oxa::result_t CheckSecond(uint32_t a, uint32_t b) noexcept override {
    args = {a, b};
    return oxa::kErrAccessDenied;
  }
  std::pair<uint32_t, uint32_t> args{};
};

// Provides a single category "BASES" holding AVS and Core, which the component-set test expands
// from the name "bases".
class Legacy : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
               public oxa::object::Ifaces<updater::ILegacyUpdateableCategoriesProvider> {
 public:
  oxa::result_t GetCategories(
      oxa::types::vector_t<updater::UpdatableCategory>* out) noexcept override {
    updater::UpdatableCategory c;
    c.name = "BASES";
    c.components.push_back(oxa::types::string_t("AVS"));
    c.components.push_back(oxa::types::string_t("Core"));
    out->push_back(c);
    return oxa::kOk;
  }
};

// The base and temp folders refer to DataFolder, so the callbacks must expand variables through
// one another; Make builds the credited layer from the current settings with no observer.
class BasicCallbacksTest : public ::testing::Test {
 protected:
  BasicCallbacksTest() {
    settings_.dataFolder = u"/data/";
    settings_.basesFolder = u"%DataFolder%bases/";
    settings_.tempFolder = u"%DataFolder%temp/";
  }
  // Registers the object under the next unused service id with a single interface id and fails the
  // test if the locator refuses.
  template <class T>
  void Register(T* object, oxa::iid_t iid) {
    ASSERT_EQ(
        locator_->locator()->RegisterService(locator_->locator()->NextServiceId(), object, {iid}),
        oxa::kOk);
  }
  // The locator's default environment is removed first, so the counting environment is the only
  // one the callbacks can find.
  void ReplaceEnvironment(std::map<std::u16string, std::u16string> values) {
    ASSERT_EQ(locator_->locator()->UnregisterService(fakes::kEnvironmentServiceId), oxa::kOk);
    environment_ = oxa::MakeObject<CountingEnvironment>(std::move(values));
    Register<oxa::IEnvironment>(environment_.get(), oxa::IEnvironment::kIid);
  }
  std::unique_ptr<updater::CreditedUpdaterTaskCallbacks> Make(uint32_t flags = 0) {
    return std::make_unique<updater::CreditedUpdaterTaskCallbacks>(locator_->get(), settings_,
                                                                   extended_, nullptr, flags, 0);
  }

  // Replaces the locator, dropping every service registered so far; loops call it so one case's
  // services do not leak into the next.
  void Reset() { locator_ = std::make_unique<tasks_test::TaskLocator>(); }
  // Tries every id below NextServiceId for the thread-manager interface and unregisters the first
  // that answers; the test fails if none does.
  void DropThreadManager() {
    for (uint32_t id = 1; id < locator_->locator()->NextServiceId(); ++id) {
      // The thread manager's id; its header clashes with the core's.
      constexpr oxa::iid_t kThreadManagerIid = 0x7E948C48u;
      oxa::intrusive_ptr<oxa::IObject> manager;
      if (oxa::Succeeded(locator_->get()->GetInterface(kThreadManagerIid, id, manager.Ref()))) {
        ASSERT_EQ(locator_->locator()->UnregisterService(id), oxa::kOk);
        return;
      }
    }
    FAIL() << "no thread manager";
  }

  // environment_ stays null until ReplaceEnvironment runs, so a test reading its counter must call
  // that first.
  std::unique_ptr<tasks_test::TaskLocator> locator_ = std::make_unique<tasks_test::TaskLocator>();
  updater::UpdaterSettings settings_;
  updater::ExtendedTaskSettings extended_;
  oxa::intrusive_ptr<oxa::Object<CountingEnvironment>> environment_;
};

// With updateKinds 5 the configuration gets bases and hard links but not patches. extraValue
// becomes the network timeout and extraText the local region. Two sources are kept as given.
TEST_F(BasicCallbacksTest, SettingsFillTheConfiguration) {
  settings_.sources = {{5, u"http://127.0.0.1:1/", u"", false}, {2, u"", u"", false}};
  settings_.updateKinds = 5;
  settings_.extraValue = 12;
  settings_.extraText = u"eu";
  extended_.clearTempOnSuccess = false;
  auto callbacks = Make(1);
  const VARNO::UpdaterConfiguration& config = callbacks->configuration();
  EXPECT_EQ(config.sources.size(), 2u);
  // tempFolder "%DataFolder%temp/" with DataFolder "/data/" gives "/data/temp/".
  EXPECT_EQ(config.workFolder.str(), "/data/temp/");
  EXPECT_TRUE(config.updateObjects.bases);
  EXPECT_FALSE(config.updateObjects.patches);
  EXPECT_TRUE(config.updateObjects.hardLinks);
  EXPECT_EQ(config.networkTimeout, 12);
  EXPECT_EQ(config.localRegion.str(), "eu");
  EXPECT_EQ(config.clearTemporaryOnSuccess, 0);
  EXPECT_TRUE(config.filteringSubsystem);
  EXPECT_EQ(callbacks->baseFolder().str(), "/data/bases/") << "variables expand each other";
}

// Signature types 0 to 2 build normally. Type 3 makes the constructor throw oxa::SystemException
// with kErrNotSupported, and Make lets it propagate.
TEST_F(BasicCallbacksTest, SignatureTypeOutsideZeroToTwoFailsConstruction) {
  for (uint32_t type : {0u, 1u, 2u}) {
    settings_.signatureType = type;
    EXPECT_NO_THROW(Make()) << type;
  }
  settings_.signatureType = 3;
  try {
    Make();
    ADD_FAILURE() << "type 3 accepted";
  } catch (const oxa::SystemException& e) {
    EXPECT_EQ(e.code(), oxa::kErrNotSupported);
  }
}

// Without an environment the flag is 1. With %SETP% exactly "1" it is 0, and empty, "2" and "11"
// all give 1. A final case registers the policy alongside %SETP% "1" and gets 0.
TEST_F(BasicCallbacksTest, SetpFlagFollowsPolicyThenEnvironment) {
  struct Case {
    const char16_t* setp;  // null: no environment service
    uint8_t flag;
  } cases[] = {{nullptr, 1}, {u"1", 0}, {u"", 1}, {u"2", 1}, {u"11", 1}};
  for (const Case& c : cases) {
    // A fresh locator per case, so the environment replaced in one case is gone in the next.
    Reset();
    if (c.setp == nullptr) {
      ASSERT_EQ(locator_->locator()->UnregisterService(fakes::kEnvironmentServiceId), oxa::kOk);
    } else {
      ReplaceEnvironment({{u"%SETP%", c.setp}});
    }
    EXPECT_EQ(Make()->configuration().setpNotForced, c.flag) << (c.setp ? "with text" : "none");
  }
  Reset();
  ReplaceEnvironment({{u"%SETP%", u"1"}});
  Register<updater::ISetpPolicy>(oxa::MakeObject<SetpPolicy>().get(), updater::ISetpPolicy::kIid);
  EXPECT_EQ(Make()->configuration().setpNotForced, 0) << "the policy's answer";
}

// Names the settings define, such as DataFolder, resolve without asking the environment. Other
// names go to the environment once and are then reused whatever their case. Without an environment
// only the settings' names resolve, still fully expanded.
TEST_F(BasicCallbacksTest, VariablesComeFromSettingsThenOnceFromTheEnvironment) {
  ReplaceEnvironment({{u"%Extra%", u"/x"}});
  auto callbacks = Make();
  // Construction may already expand through the environment, so calls are counted from here on.
  const int atStart = environment_->calls.load();
  NoCaseString value;
  ASSERT_TRUE(callbacks->environmentVariable("datafolder", value));
  EXPECT_EQ(value.str(), "/data/");
  EXPECT_EQ(environment_->calls.load(), atStart) << "a registered value asks nobody";
  ASSERT_TRUE(callbacks->environmentVariable("Extra", value));
  ASSERT_TRUE(callbacks->environmentVariable("EXTRA", value));
  EXPECT_EQ(value.str(), "/x");
  // "Extra" and "EXTRA" together cost one environment call: the second lookup is answered from the
  // first, ignoring case.
  EXPECT_EQ(environment_->calls.load(), atStart + 1);
  EXPECT_FALSE(callbacks->environmentVariable("Unknown", value));
  // A failed lookup clears value rather than leaving the earlier "/x" in it.
  EXPECT_TRUE(value.empty());

  Reset();
  ASSERT_EQ(locator_->locator()->UnregisterService(fakes::kEnvironmentServiceId), oxa::kOk);
  auto bare = Make();
  EXPECT_FALSE(bare->environmentVariable("Extra", value));
  EXPECT_TRUE(bare->environmentVariable("BaseFolder", value));
  EXPECT_EQ(value.str(), "/data/bases/");
}

// Four threads each ask 50 times for 16 names the callbacks have not seen yet, all at once. Every
// answer must be found and equal "/vN"; wrong counts misses and mismatches together.
TEST_F(BasicCallbacksTest, WorkersExpandingNewNamesAtOnceAgree) {
  std::map<std::u16string, std::u16string> values;
  // Keys "%V0%" to "%V15%" map to "/v0" to "/v15".
  for (int i = 0; i < 16; ++i) {
    const std::string n = std::to_string(i);
    values[u"%V" + std::u16string(n.begin(), n.end()) + u"%"] =
        u"/v" + std::u16string(n.begin(), n.end());
  }
  ReplaceEnvironment(values);
  auto callbacks = Make();
  std::vector<std::thread> workers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 16; ++i) {
          NoCaseString value;
          const std::string n = std::to_string(i);
          if (!callbacks->environmentVariable(NoCaseString(("V" + n).c_str()), value) ||
              value.str() != "/v" + n) {
            ++wrong;
          }
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(wrong.load(), 0);
}

// "index/u0607ga.xml" splits at the last slash into a file name and a relative URL path. The
// primary file is an index whose original local path stays "%DataFolder%". The second site list is
// not an index, and its local path comes out expanded to "/data/".
TEST_F(BasicCallbacksTest, IndexDescriptionsFollowTheSettings) {
  settings_.primaryIndexPath = u"index/u0607ga.xml";
  settings_.secondIndexPath = u"updcfg.xml";
  auto callbacks = Make();
  VARNO::FileInfo primary = callbacks->primaryIndex(0);
  EXPECT_EQ(primary.fileName.str(), "u0607ga.xml");
  EXPECT_EQ(primary.relativeUrlPath.str(), "index/");
  EXPECT_TRUE(primary.isIndex());
  EXPECT_EQ(primary.originalLocalPath.str(), "%DataFolder%");
  EXPECT_TRUE(primary.localPath.empty()) << "the core takes the pass's product folder";
  VARNO::FileInfo second = callbacks->secondSiteListFile();
  EXPECT_EQ(second.fileName.str(), "updcfg.xml");
  EXPECT_FALSE(second.isIndex());
  EXPECT_EQ(second.localPath.str(), "/data/");

  extended_.indexLocalPath = u"%DataFolder%idx/";
  // An explicit indexLocalPath is passed on unexpanded, unlike the expanded "/data/" of the second
  // site list.
  EXPECT_EQ(Make()->primaryIndex(0).localPath.str(), "%DataFolder%idx/");
}

// With the legacy provider, "bases" expands to AVS and Core. A file is accepted only when all of
// its component ids are in the set; ids are compared ignoring case, so "other" matches the given
// "Other".
TEST_F(BasicCallbacksTest, ComponentSetExpandsCategories) {
  Register<updater::ILegacyUpdateableCategoriesProvider>(
      oxa::MakeObject<Legacy>().get(), updater::ILegacyUpdateableCategoriesProvider::kIid);
  auto callbacks = Make();
  oxa::types::vector_t<u16string_t> names;
  names.push_back(u16string_t(u"bases"));
  names.push_back(u16string_t(u"Other"));
  // Once the task settings are applied, the core is handed the callbacks' own categories adapter.
  callbacks->SetUpdateTaskSettings(updater::UpdateSettings(), names, true);
  EXPECT_EQ(callbacks->categoriesProvider(), &callbacks->categoriesAdapter());

  VARNO::FileInfo file("f", "/", VARNO::base, false);
  EXPECT_TRUE(callbacks->checkComponentFile(file, 0)) << "no components: accepted";
  file.componentIds = {"AVS", "other"};
  EXPECT_TRUE(callbacks->checkComponentFile(file, 0));
  file.componentIds.push_back("Missing");
  // "Missing" is in no category and was not given, so one unknown id rejects the whole file.
  EXPECT_FALSE(callbacks->checkComponentFile(file, 0));
  EXPECT_FALSE(callbacks->rejectDuplicateFiles("core", 0));
  EXPECT_TRUE(callbacks->rejectDuplicateFiles("bases", 0)) << "the category itself was replaced";
}

// Parts separated by "/" each carry an optional ";"-separated ComponentID list. "Core;AVS" plus
// "avs;Extra" collect into avs, core and extra, and the filter is switched on.
TEST_F(BasicCallbacksTest, ProductSetSelectsComponents) {
  auto callbacks = Make();
  updater::UpdateSettings task;
  task.productSet = u"OS=Vovuru:ComponentID=Core;AVS/OS=Vovuru:ComponentID=avs;Extra";
  callbacks->ApplyProductSet(task, false, false);
  std::vector<std::string> got;
  for (const auto& c : callbacks->configuration().updateObjects.components) got.push_back(c.str());
  EXPECT_EQ(got, (std::vector<std::string>{"avs", "core", "extra"})) << "sorted, no duplicates";
  EXPECT_TRUE(callbacks->configuration().updateObjects.filter);

  // A fresh callbacks object, since the first already holds a component list from its product set.
  auto open = Make();
  task.productSet = u"OS=Vovuru/OS=Vovuru:ComponentID=avs";
  open->ApplyProductSet(task, false, false);
  EXPECT_TRUE(open->configuration().updateObjects.components.empty())
      << "a part without components selects everything";
}

// With no network-state service the Internet is assumed available. With one, states 2 and 3 count
// as available and 0 and 1 do not. A failing GetState also counts as available.
TEST_F(BasicCallbacksTest, InternetCheckAsksTheNetworkState) {
  EXPECT_TRUE(Make()->isInternetAvailable()) << "no service";
  auto state = oxa::MakeObject<NetworkState>();
  Register<updater::INetworkState>(state.get(), updater::INetworkState::kIid);
  auto callbacks = Make();
  struct Case {
    uint32_t value;
    oxa::result_t result;
    bool available;
  } cases[] = {{2, oxa::kOk, true},
               {3, oxa::kOk, true},
               {1, oxa::kOk, false},
               {0, oxa::kOk, false},
               {0, oxa::kErrUnexpected, true}};
  for (const Case& c : cases) {
    state->value = c.value;
    state->result = c.result;
    EXPECT_EQ(callbacks->isInternetAvailable(), c.available) << c.value;
  }
}

// With the pool, runAsync queues through it. After the thread manager is dropped, hasThreadPool is
// false, yet runAsync still returns a controller whose wait returns kOk after running the job
// once.
TEST_F(BasicCallbacksTest, JobsRunWithOrWithoutThePool) {
  for (bool pool : {true, false}) {
    Reset();
    if (!pool) {
      // Runs on the locator Reset just created, which still has its thread manager.
      DropThreadManager();
    }
    auto callbacks = Make();
    EXPECT_EQ(callbacks->hasThreadPool(), pool);
    std::atomic<int> ran{0};
    auto controller = callbacks->runAsync([&] { ++ran; });
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->wait(), oxa::kOk);
    EXPECT_EQ(ran.load(), 1);
  }
}

// What each credit answers to its two checks and, mapped onto the core's
// credit, to acquire and release (0 holds, 1 does not).
TEST_F(BasicCallbacksTest, WhatEachCreditAnswers) {
  auto refusesSecond = oxa::MakeObject<TokenProvider>();  // first token holds, second not
  // GetFirstToken fails, so this provider has no token at all.
  auto noFirst = oxa::MakeObject<TokenProvider>();
  noFirst->firstResult = oxa::kErrUnexpected;
  // The first token refuses, and fetching the second fails.
  auto noSecond = oxa::MakeObject<TokenProvider>();
  noSecond->firstAnswer = oxa::kErrAccessDenied;
  noSecond->secondResult = oxa::kErrUnexpected;
  // Both tokens exist and both refuse.
  auto bothRefuse = oxa::MakeObject<TokenProvider>();
  bothRefuse->firstAnswer = oxa::kErrAccessDenied;
  auto credentials = oxa::MakeObject<Credentials>();

  // These credits are built before any provider is registered with the locator, so only
  // fromLocator, built below, can find the one registered afterwards.
  updater::UpdaterCredit noProvider(locator_->get(), nullptr);
  updater::UpdaterCredit given(locator_->get(), refusesSecond.get());
  updater::TokenProviderCredit firstNotGiven(locator_->get(), noFirst.get());
  updater::TokenProviderCredit secondNotGiven(locator_->get(), noSecond.get());
  updater::TokenProviderCredit refused(locator_->get(), bothRefuse.get());
  updater::ObserverCredit withoutCredentials(nullptr);
  updater::ObserverCredit observer(credentials.get());
  // fromLocator is given nullptr and built after this registration, and it answers like given,
  // which wraps the same provider directly.
  Register<updater::ITokenProvider>(refusesSecond.get(), updater::ITokenProvider::kIid);
  updater::TokenProviderCredit fromLocator(locator_->get(), nullptr);

  struct Row {
    const char* name;
    VARNO::ICredit* credit;
    std::function<bool()> first;
    std::function<bool()> second;
    bool holdsFirst;
    bool holdsSecond;
  };
  // Each row binds the credit by reference and checks with arguments 7 and 9, keeping the expected
  // outcome of each check.
  auto row = [](const char* name, auto& credit, bool first, bool second) {
    return Row{name,
               &credit,
               [&credit] { return credit.CheckFirst(7, 9); },
               [&credit] { return credit.CheckSecond(7, 9); },
               first,
               second};
  };
  const Row rows[] = {
      row("no token provider", noProvider, true, true),
      row("given provider, second token refuses", given, true, false),
      row("the locator's provider", fromLocator, true, false),
      row("first token not given", firstNotGiven, true, true),
      row("second token not given drops the first", secondNotGiven, true, true),
      row("both tokens refuse", refused, false, false),
      row("observer without credentials", withoutCredentials, false, false),
      row("observer credentials", observer, true, false),
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.first(), r.holdsFirst) << r.name;
    EXPECT_EQ(r.second(), r.holdsSecond) << r.name;
    // acquire follows the first check and release the second, each mapped to 0 for holding and 1
    // otherwise.
    EXPECT_EQ(r.credit->acquire(), r.holdsFirst ? 0 : 1) << r.name;
    EXPECT_EQ(r.credit->release(), r.holdsSecond ? 0 : 1) << r.name;
  }
  EXPECT_EQ(noFirst->secondAsked, 0) << "no second token without the first";
  EXPECT_EQ(noSecond->secondAsked, 1);
  // release was the last call on the observer credit, and it passed 0 and 0.
  EXPECT_EQ(credentials->args, (std::pair<uint32_t, uint32_t>{0, 0})) << "release passes no arguments";
  EXPECT_TRUE(observer.CheckFirst(7, 9));
  EXPECT_EQ(credentials->args, (std::pair<uint32_t, uint32_t>{7, 9})) << "arguments passed on";
  // The core's own credit when the layer has none takes nothing.
  EXPECT_EQ(VARNO::NullCredit::instance().acquire(), 0);
  EXPECT_EQ(VARNO::NullCredit::instance().release(), 0);
}

// The credited layer hands the core its token-provider credit, or none;
// the observed layer replaces it by the observer's credentials.
TEST_F(BasicCallbacksTest, CreditOfTheCreditedAndObservedLayers) {
  // Without an ITokenProvider service, the credited layer gives the core no credit at all.
  EXPECT_EQ(Make()->credit(), nullptr);
  auto provider = oxa::MakeObject<TokenProvider>();
  Register<updater::ITokenProvider>(provider.get(), updater::ITokenProvider::kIid);
  auto callbacks = Make();
  ASSERT_NE(callbacks->credit(), nullptr);
  EXPECT_NE(dynamic_cast<updater::TokenProviderCredit*>(callbacks->credit()), nullptr);
  // The provider's first token holds and its second refuses, so acquire gives 0 and release gives
  // 1.
  EXPECT_EQ(callbacks->credit()->acquire(), 0);
  EXPECT_EQ(callbacks->credit()->release(), 1) << "the second token refuses";

  auto credentials = oxa::MakeObject<Credentials>();
  updater::ObservedUpdaterTaskCallbacks observed(locator_->get(), settings_, extended_,
                                                 credentials.get(), 0, 0);
  ASSERT_NE(observed.credit(), nullptr);
  EXPECT_NE(dynamic_cast<updater::ObserverCredit*>(observed.credit()), nullptr);
  // CheckFirst's kFalse makes acquire 0, and CheckSecond's kErrAccessDenied makes release 1.
  EXPECT_EQ(observed.credit()->acquire(), 0);
  EXPECT_EQ(observed.credit()->release(), 1);
}

}  // namespace
