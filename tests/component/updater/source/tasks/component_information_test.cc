// The extended component information, its property bag, the "New"/"Local"
// component information and the download filter, through a scripted
// download-filter service.
#include "updater/tasks/component_information.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "fakes/framework_services.h"
#include "updater/tasks/property_bag.h"

namespace {

using updater::ComponentInformation;
using updater::detail::IComponentInformation;
using VARNO::FileInfo;
using VARNO::NoCaseString;

// Ticks since 1601 of a UTC calendar time, computed independently.
int64_t Ticks(int year, int month, int day, int hour, int minute) {
  // Ticks rebuilds the expected value without the code under test. The zeroed std::tm leaves
  // seconds and the other unset fields at zero.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // timegm reads the fields as UTC, so the expectation is the same in any machine time zone.
  // Adding 11644473600 seconds moves the count from 1970 to 1601, and the factor 10,000,000 turns
  // seconds into 100-nanosecond ticks.
  return (static_cast<int64_t>(timegm(&tm)) + 11644473600LL) * 10000000LL;
}

// Every test file gets the same remote folder and local path, so tests only vary the name, kind,
// components and change status. The status defaults to 0, which the filter tests use for a file
// that does not change.
FileInfo Described(const char* name, VARNO::FileType kind, std::vector<NoCaseString> components,
                   int32_t status = 0) {
  FileInfo f(name, "/srv/", kind, false);
  // This local path is what the component information reports as a file's path, as the
  // download-filter test checks for a2.avc.
  f.localPath = "%BaseFolder%/";
  f.componentIds = std::move(components);
  f.transaction.changeStatus = status;
  return f;
}

TEST(PropertyBag, GetSetAndEnumerate) {
  auto bag = oxa::CreatePropertyBag();
  oxa::PropertyValue v;
  // A missing id gives kErrNotFound, not a default value.
  EXPECT_EQ(bag->Get(7, &v), oxa::kErrNotFound);
  ASSERT_EQ(bag->Set(9, oxa::PropertyValue(int32_t{90})), oxa::kOk);
  ASSERT_EQ(bag->Set(7, oxa::PropertyValue(true)), oxa::kOk);
  // Setting an id again replaces its value, so the count stays 2 and Get returns 91.
  ASSERT_EQ(bag->Set(9, oxa::PropertyValue(int32_t{91})), oxa::kOk);  // replaced
  uint32_t count = 0;
  ASSERT_EQ(bag->GetCount(&count), oxa::kOk);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(bag->Get(9, &v), oxa::kOk);
  EXPECT_EQ(v.Get<int32_t>(), 91);

  oxa::intrusive_ptr<oxa::IEnumProperties> e;
  ASSERT_EQ(bag->Enumerate(e.Ref()), oxa::kOk);
  // Enumerate keeps its own reference to the bag, so dropping the test's reference must not
  // invalidate the enumerator.
  bag.reset();  // the enumerator keeps the bag
  uint32_t id = 0;
  // Ids come in ascending order, 7 before 9, although 9 was set first. Next accepts a null value
  // pointer when only the id is wanted.
  ASSERT_EQ(e->Next(&id, nullptr), oxa::kOk);
  EXPECT_EQ(id, 7u);
  ASSERT_EQ(e->Next(&id, &v), oxa::kOk);
  EXPECT_EQ(id, 9u);
  // Past the last entry, Next reports kErrUnspecifiedError rather than a separate end code.
  EXPECT_EQ(e->Next(&id, &v), oxa::kErrUnspecifiedError);
  ASSERT_EQ(e->Reset(), oxa::kOk);
  // Skip(2) over exactly two entries succeeds and leaves the cursor at the end. Skip(3) from the
  // start runs past the end and returns 1, with the cursor still at the end.
  EXPECT_EQ(e->Skip(2), oxa::kOk);
  EXPECT_EQ(e->Next(nullptr, nullptr), oxa::kErrUnspecifiedError);
  ASSERT_EQ(e->Reset(), oxa::kOk);
  EXPECT_EQ(e->Skip(3), 1);
  EXPECT_EQ(e->Next(nullptr, nullptr), oxa::kErrUnspecifiedError);
}

TEST(ExtendedComponentInfo, PropertiesOfTheFirstIndex) {
  fakes::FrameworkLocator locator;
  // Only the first index file supplies properties. The base file is passed over, and the second
  // index's older date never appears.
  FileInfo base = Described("a.avc", VARNO::base, {"C"});
  FileInfo index = Described("i.xml", VARNO::index, {"C"});
  // The date text reads as DDMMYYYY hhmm. "01022021 1230" is 1 February 2021 at 12:30 UTC, which
  // matches Ticks(2021, 2, 1, 12, 30).
  index.date = "01022021 1230";
  index.blackListSolvePeriod = 0x12345;
  FileInfo second = Described("j.xml", VARNO::index, {"C"});
  second.date = "01012000 0000";
  std::vector<FileInfo*> files{&base, &index, &second};

  oxa::intrusive_ptr<updater::IExtendedComponentInfo> info;
  // With the flag false, the object exposes the index date but not the black-list period. With the
  // flag true, it is the other way round.
  ASSERT_EQ(updater::CreateExtendedComponentInfo(locator.get(), false, files, info.Ref()),
            oxa::kOk);
  oxa::PropertyValue v;
  ASSERT_EQ(info->GetProperty(updater::kPropertyFirstComponent, &v), oxa::kOk);
  EXPECT_EQ(v.tag(), 2u);
  EXPECT_FALSE(v.Get<bool>());
  ASSERT_EQ(info->GetProperty(updater::kPropertyIndexDate, &v), oxa::kOk);
  EXPECT_EQ(v.tag(), 12u);
  EXPECT_EQ(v.Get<oxa::PropertyDateTime>().ticks, Ticks(2021, 2, 1, 12, 30));
  EXPECT_EQ(info->GetProperty(updater::kPropertyBlackListSolvePeriod, &v), oxa::kErrNotFound);
  EXPECT_EQ(info->Reserved(), oxa::kErrNotImplemented);
  // The other date form gives the same value.
  index.date = "010220211230";
  // Creating again through info.Ref() replaces the object held before, so the new date form is
  // read afresh.
  ASSERT_EQ(updater::CreateExtendedComponentInfo(locator.get(), false, files, info.Ref()),
            oxa::kOk);
  ASSERT_EQ(info->GetProperty(updater::kPropertyIndexDate, &v), oxa::kOk);
  EXPECT_EQ(v.Get<oxa::PropertyDateTime>().ticks, Ticks(2021, 2, 1, 12, 30));

  ASSERT_EQ(updater::CreateExtendedComponentInfo(locator.get(), true, files, info.Ref()), oxa::kOk);
  ASSERT_EQ(info->GetProperty(updater::kPropertyBlackListSolvePeriod, &v), oxa::kOk);
  EXPECT_EQ(v.tag(), 8u);
  // Only the low 16 bits of 0x12345 come back: 0x2345.
  EXPECT_EQ(v.Get<uint16_t>(), 0x2345);
  EXPECT_EQ(info->GetProperty(updater::kPropertyIndexDate, &v), oxa::kErrNotFound);

  // An empty date leaves the property absent instead of giving tick 0.
  index.date = "";
  ASSERT_EQ(updater::CreateExtendedComponentInfo(locator.get(), false, files, info.Ref()),
            oxa::kOk);
  EXPECT_EQ(info->GetProperty(updater::kPropertyIndexDate, &v), oxa::kErrNotFound);

  std::vector<FileInfo*> noIndex{&base};
  updater::IExtendedComponentInfo* none = nullptr;
  // With no index among the files, creation fails with kErrUnexpected. The raw out pointer shows
  // that nothing is handed out.
  EXPECT_EQ(updater::CreateExtendedComponentInfo(locator.get(), false, noIndex, &none),
            oxa::kErrUnexpected);
  EXPECT_EQ(none, nullptr);
}

// A download filter whose session answers per category and records what it
// was offered.
struct Offer {
  std::string category;
  oxa::result_t localResult, newResult;
  // local and fresh are filled during the call, so the test can read them after the filter has
  // finished.
  ComponentInformation local, fresh;
};

class ScriptedSession : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                        public oxa::object::Ifaces<updater::IDownloadFilterSession> {
 public:
  // These point into the owning ScriptedService's members, so the service must outlive every
  // session it made.
  std::map<std::string, oxa::result_t>* answers = nullptr;
  std::vector<Offer>* offers = nullptr;
  oxa::result_t FilterCategory(const char* begin, const char* end, IComponentInformation* local,
                               IComponentInformation* fresh) noexcept override {
    Offer offer;
    offer.category.assign(begin, end);
    // Both results are kept even on failure. A failing GetComponentInformation can still fill
    // files, as the test without a new index shows.
    offer.localResult = local->GetComponentInformation(&offer.local);
    offer.newResult = fresh->GetComponentInformation(&offer.fresh);
    offers->push_back(offer);
    const auto found = answers->find(offer.category);
    // A category with no scripted answer gets 0, which these tests treat as keeping its files.
    return found == answers->end() ? 0 : found->second;
  }

 protected:
  ~ScriptedSession() = default;
};

class ScriptedService : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                        public oxa::object::Ifaces<updater::IDownloadFilterService> {
 public:
  oxa::result_t openAnswer = oxa::kOk;
  std::map<std::string, oxa::result_t> answers;
  std::vector<Offer> offers;
  oxa::result_t CreateSession(oxa::IServiceLocator*,
                              updater::IDownloadFilterSession** session) noexcept override {
    // The session is made and handed out even when openAnswer is a failure. Detach passes the only
    // reference to the caller.
    auto made = oxa::MakeObject<ScriptedSession>();
    made->answers = &answers;
    made->offers = &offers;
    *session = made.Detach();
    return openAnswer;
  }

 protected:
  ~ScriptedService() = default;
};

// Components named "CAT-x" belong to category "x".
struct Categories : VARNO::IUpdateableCategoriesInfoProvider {
  // "CAT-a" yields "a", and any other id yields an empty name. The test shows that such an id,
  // OWN, is still offered as a category under its own id.
  NoCaseString categoryOf(const NoCaseString& id) override {
    return id.startsWith("CAT-") ? NoCaseString(id.c_str() + 4) : NoCaseString();
  }
};

class DownloadFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The new index lists all three components. Together with the single registry entry, this lets
    // categories a and b carry New information.
    FileInfo index = Described("i.xml", VARNO::index, {"CAT-a", "CAT-b", "OWN"});
    index.updateDate = "01022021 1230";
    fresh_.push_back(index);
    fresh_.push_back(Described("a1.avc", VARNO::base, {"CAT-a"}, 1));
    FileInfo a2 = Described("a2.avc", VARNO::patch, {"CAT-a"}, 2);
    a2.applyPeriod = "24";
    a2.applyAction = "Reload";
    a2.fixName = "fix";
    fresh_.push_back(a2);
    FileInfo b = Described("b.avc", VARNO::blackList, {"CAT-b"}, 1);
    b.applyPeriod = "abc";
    fresh_.push_back(b);
    fresh_.push_back(Described("c.avc", VARNO::base, {"CAT-c"}, 0));  // no change
    // A file without components belongs to no category, so it is never offered and keeps its
    // status.
    fresh_.push_back(Described("none.avc", VARNO::base, {}, 1));      // no component
    fresh_.push_back(Described("own.avc", VARNO::base, {"OWN"}, 3));
    // The key file is in category a but is never described to the session.
    fresh_.push_back(Described("skip.key", VARNO::signature6PublicKey, {"CAT-a"}, 1));
    // The local side holds just the index and a1.avc, so the Local information for a lists one
    // file.
    local_.push_back(Described("i.xml", VARNO::index, {"CAT-a", "CAT-b", "OWN"}));
    local_.push_back(Described("a1.avc", VARNO::base, {"CAT-a"}));
    // The registry entry belongs to CAT-a, so it appears only in category a's New information.
    freshRegistry_.push_back({"HKLM\\a", "1", {"CAT-a"}, nullptr});
    service_ = oxa::MakeObject<ScriptedService>();
  }

  // The lists are rebuilt from the fixture each call, so edits to fresh_ take effect. The lambda
  // reads checkerAnswer_ when it is called, so tests can swap the checker after SetUp.
  int32_t Filter(std::set<NoCaseString, VARNO::NoCaseLess> requested = {}) {
    updater::DownloadFilterLists lists;
    lists.newFiles = &fresh_;
    lists.newRegistry = &freshRegistry_;
    lists.localFiles = &local_;
    return updater::FilterBasesWithDownloadFilter(
        locator_.get(), lists, [this](const FileInfo& f) { return checkerAnswer_(f); }, requested,
        &categories_);
  }
  // Registering under id 400 is what lets the filter reach the scripted service. Without it,
  // nothing is offered and Filter returns 1.
  void Offer() { ASSERT_EQ(locator_.locator()->RegisterService(400, service_.get()), oxa::kOk); }
  std::map<std::string, int32_t> Statuses() const {
    std::map<std::string, int32_t> out;
    for (const FileInfo& f : fresh_) out[f.fileName.str()] = f.transaction.changeStatus;
    return out;
  }

  fakes::FrameworkLocator locator_;
  VARNO::FileList fresh_, local_;
  std::vector<VARNO::IndexParam> freshRegistry_;
  Categories categories_;
  // By default the checker accepts every local file.
  std::function<bool(const FileInfo&)> checkerAnswer_ = [](const FileInfo&) { return true; };
  oxa::intrusive_ptr<oxa::Object<ScriptedService>> service_;
};

TEST_F(DownloadFilterTest, WithoutTheServiceNothingChanges) {
  const auto before = Statuses();
  // With no service, Filter returns 1 and no status changes.
  EXPECT_EQ(Filter(), 1);
  EXPECT_EQ(Statuses(), before);
}

TEST_F(DownloadFilterTest, RefusedCategoryLosesOnlyItsNewFiles) {
  Offer();
  service_->answers["b"] = 1;
  // Only the answer 1 drops files. Category a, answered 2, keeps a1.avc and a2.avc as they were.
  service_->answers["a"] = 2;  // another positive value keeps them
  auto expected = Statuses();
  // Filter returns 0 once a session has run.
  EXPECT_EQ(Filter(), 0);
  // Offered in case-blind order: named categories with changing new files
  // only (not "c": nothing changes; never the files without components).
  ASSERT_EQ(service_->offers.size(), 3u);
  EXPECT_EQ(service_->offers[0].category, "a");
  EXPECT_EQ(service_->offers[1].category, "b");
  EXPECT_EQ(service_->offers[2].category, "OWN");
  expected["b.avc"] = 0;
  expected["i.xml"] = 0;  // the index lists "b" too
  EXPECT_EQ(Statuses(), expected);

  const ::Offer& a = service_->offers[0];
  ASSERT_EQ(a.newResult, oxa::kOk);
  // Files keep their list order: a1.avc, then a2.avc.
  ASSERT_EQ(a.fresh.files.size(), 2u);  // kinds 0 and 1; the key file is skipped
  EXPECT_EQ(std::u16string(a.fresh.files[0].filename.c_str()), u"a1.avc");
  EXPECT_EQ(a.fresh.files[0].status, 1);
  EXPECT_EQ(a.fresh.files[0].file_type, 0);
  EXPECT_EQ(std::u16string(a.fresh.files[1].path.c_str()), u"%BaseFolder%/");
  EXPECT_EQ(a.fresh.files[1].status, 2);
  EXPECT_EQ(a.fresh.files[1].file_type, 1);
  // 864000000000 is 24 × 3600 × 10,000,000, so the text "24" is read as hours and stored in ticks.
  EXPECT_EQ(a.fresh.files[1].apply_period, 864000000000LL);
  EXPECT_EQ(std::u16string(a.fresh.files[1].apply_reaction.c_str()), u"Reload");
  EXPECT_EQ(std::u16string(a.fresh.files[1].fix_name.c_str()), u"fix");
  // The New date comes from the new index's updateDate.
  EXPECT_EQ(a.fresh.date, Ticks(2021, 2, 1, 12, 30));
  ASSERT_EQ(a.fresh.registryEntries.size(), 1u);
  EXPECT_EQ(std::u16string(a.fresh.registryEntries[0].key.c_str()), u"HKLM\\a");
  ASSERT_EQ(a.localResult, oxa::kOk);
  EXPECT_EQ(a.local.files.size(), 1u);
  // The local index has no updateDate, so the Local date is 0.
  EXPECT_EQ(a.local.date, 0);

  const ::Offer& b = service_->offers[1];
  ASSERT_EQ(b.fresh.files.size(), 1u);
  // The unreadable period "abc" yields 0 instead of failing the offer.
  EXPECT_EQ(b.fresh.files[0].apply_period, 0);  // "abc"
  EXPECT_EQ(b.fresh.files[0].file_type, 3);
}

TEST_F(DownloadFilterTest, RequestedComponentsAndCheckerAnswers) {
  Offer();
  checkerAnswer_ = [](const FileInfo&) { return false; };
  // Requesting only CAT-b limits the offers to category b. A refusing checker still leaves Filter
  // returning 1.
  EXPECT_EQ(Filter({"CAT-b"}), 1);
  ASSERT_EQ(service_->offers.size(), 1u);
  EXPECT_EQ(service_->offers[0].category, "b");
  // A refused local index: no "Local" information.
  EXPECT_EQ(service_->offers[0].localResult, oxa::kErrBasesCorrupted);

  service_->offers.clear();
  // The checker's exception does not escape Filter. It shows up as kErrUnspecifiedError for the
  // Local information.
  checkerAnswer_ = [](const FileInfo&) -> bool { throw std::runtime_error("checker broke"); };
  EXPECT_EQ(Filter({"CAT-b"}), 1);
  ASSERT_EQ(service_->offers.size(), 1u);
  EXPECT_EQ(service_->offers[0].localResult, oxa::kErrUnspecifiedError);

  // Without an index in the new list: no "New" information, files kept.
  service_->offers.clear();
  // pop_front removes i.xml, the first file pushed in SetUp.
  fresh_.pop_front();
  EXPECT_EQ(Filter({"CAT-a"}), 1);
  ASSERT_EQ(service_->offers.size(), 1u);
  EXPECT_EQ(service_->offers[0].newResult, oxa::kErrBasesCorrupted);
  // Even when it fails, the New information still lists a1.avc and a2.avc.
  EXPECT_EQ(service_->offers[0].fresh.files.size(), 2u);
}

TEST_F(DownloadFilterTest, ServiceAndSessionAnswers) {
  Offer();
  const auto before = Statuses();
  // A positive open answer of 3 skips filtering. No session call is made, and Filter returns 1.
  service_->openAnswer = 3;  // no filtering this time
  EXPECT_EQ(Filter(), 1);
  EXPECT_TRUE(service_->offers.empty());
  service_->openAnswer = oxa::kErrAccessDenied;
  // A failing open answer is returned unchanged.
  EXPECT_EQ(Filter(), oxa::kErrAccessDenied);
  service_->openAnswer = oxa::kOk;
  service_->answers["b"] = oxa::kErrInvalidState;  // after "a" was kept
  // A session failure ends the whole filter with that code. No file status changes, including
  // those of categories answered earlier.
  EXPECT_EQ(Filter(), oxa::kErrInvalidState);
  EXPECT_EQ(Statuses(), before);
}

}  // namespace
