// The client identity provider and the categories provider of a run.
#include <gtest/gtest.h>

#include <clocale>
#include <stdexcept>
#include <typeinfo>

#include "fakes/framework_services.h"
#include "zemsdk/update_appliers/appliers.h"
#include "zemsdk/update_appliers/appliers_provider.h"
#include "zemsdk/updater/categories_provider.h"
#include "zemsdk/updater/identity_provider.h"

namespace {

using updater::IdentityData;
using updater::IdentityDataHolder;
using updater::IUpdateClientIdentityProvider;

// Runs ParseGuid into a scratch buffer and returns the runtime_error message it throws, or an
// empty string when it returns normally; other exception types are not caught here.
std::string ParseError(const std::string& text) {
  uint8_t bytes[16];
  try {
    zemsdk::ParseGuid(text, bytes);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(ParseGuid, BracedTextAndDigitCounts) {
  uint8_t bytes[16];
  // Braces and dashes are skipped and the hex digits fill the bytes in text order, so the first
  // group 0123abcd gives 01 23 AB CD with no reordering of fields.
  zemsdk::ParseGuid("{0123abcd-4567-89ef-0123-456789abcdef}", bytes);
  const uint8_t expected[16] = {0x01, 0x23, 0xAB, 0xCD, 0x45, 0x67, 0x89, 0xEF,
                                0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(0, memcmp(bytes, expected, 16));
  // 32 hex digits with an uppercase tail, used to build cases of 31, 33 and 34 digits and to check
  // that uppercase digits parse like lowercase ones.
  const std::string hex32 = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "Invalid GUID. Not enough hexes"},
      {hex32.substr(0, 31), "Invalid GUID. Not enough hexes"},
      {"-{}-", "Invalid GUID. Not enough hexes"},
      {hex32 + "a", ""},  // one digit left over is ignored
      {hex32 + "ab", "Invalid GUID. Too much hexes"},
      {"01-23 45:67zz89ab" + hex32.substr(12), ""},
  };
  // Each text must give exactly its error. Traced for the last case: 01-23 45:67zz89ab holds 12
  // digits once the dash, space, colon and both z are skipped, and substr(12) adds 20, 32 in all,
  // so non-hex characters anywhere are ignored.
  for (const Case& c : cases) EXPECT_EQ(ParseError(c.text), c.error) << c.text;
  // 33 digits: the extra f has no partner and is dropped, so byte 15 still comes from the
  // uppercase EF pair before it.
  zemsdk::ParseGuid(hex32 + "f", bytes);
  EXPECT_EQ(bytes[15], 0xEF);
}

// Each test gets a fresh fake locator and a provider created through it; SetUp stops the test if
// creation does not answer kOk.
struct IdentityFixture : ::testing::Test {
  fakes::FrameworkLocator locator;
  oxa::intrusive_ptr<IUpdateClientIdentityProvider> provider;
  void SetUp() override {
    ASSERT_EQ(zemsdk::CreateUpdateClientIdentityProvider(
                  locator.get(), IUpdateClientIdentityProvider::kIid, provider.Ref()),
              oxa::kOk);
  }
  // Builds a request whose only varying part is the product version, which the provider splits
  // into the four build numbers.
  static zemsdk::UpdateRequest Request(const std::string& version) {
    zemsdk::UpdateRequest r;
    r.productCode = 2183;
    r.sessionId = 0x1201;
    r.installationId = "{0123abcd-4567-89ef-0123-456789abcdef}";
    r.productVersion = version;
    return r;
  }
};

TEST_F(IdentityFixture, ConstructAndCopyOut) {
  IdentityDataHolder holder;
  holder.record = std::make_unique<IdentityData>();
  // Before Construct: the caller's record is emptied.
  EXPECT_EQ(provider->GetIdentityInfo(&holder), oxa::kOk);
  EXPECT_EQ(holder.record, nullptr);

  // The Construct face is reached through QueryInterface here; the provider pointer also exposes
  // Construct directly, as used further down.
  oxa::intrusive_ptr<zemsdk::IUpdateClientIdentityProviderConstruct> construct;
  ASSERT_EQ(provider->QueryInterface(zemsdk::IUpdateClientIdentityProviderConstruct::kIid,
                                     construct.Ref()),
            oxa::kOk);
  ASSERT_EQ(construct->Construct(Request("1.3.0.33")), oxa::kOk);
  ASSERT_EQ(provider->GetIdentityInfo(&holder), oxa::kOk);
  ASSERT_NE(holder.record, nullptr);
  EXPECT_EQ(holder.record->appId, 2183u);
  // The record does not carry the session id as given: 0x1201 in the request reads back as 1.
  EXPECT_EQ(holder.record->sessionId, 1u);
  // Only the first and last GUID bytes are checked, 0x01 from the start of the text and 0xEF from
  // its end.
  EXPECT_EQ(holder.record->installationId[0], 0x01);
  EXPECT_EQ(holder.record->installationId[15], 0xEF);
  EXPECT_EQ(std::vector<int32_t>(holder.record->buildNumber, holder.record->buildNumber + 4),
            (std::vector<int32_t>{1, 3, 0, 33}));
  // The holder owns a copy: a later Construct does not change it.
  const IdentityData* first = holder.record.get();
  EXPECT_EQ(provider->Construct(Request("2.0.0.1")), oxa::kOk);
  EXPECT_EQ(holder.record->buildNumber[0], 1);
  ASSERT_EQ(provider->GetIdentityInfo(&holder), oxa::kOk);
  // Only GetIdentityInfo refreshes the holder, and it hands out a new record instead of
  // overwriting the one already held.
  EXPECT_NE(holder.record.get(), first);
  EXPECT_EQ(holder.record->buildNumber[0], 2);

  oxa::intrusive_ptr<oxa::IObject> other;
  // An unknown interface id is refused, while id 0 is answered with kOk.
  EXPECT_EQ(provider->QueryInterface(0x12345678u, other.Ref()), oxa::kErrInterfaceNotSupported);
  EXPECT_EQ(provider->QueryInterface(0, other.Ref()), oxa::kOk);
}

TEST_F(IdentityFixture, IncompleteVersionAndBadInstallationId) {
  // A three-part version fails Construct yet still leaves a record, with the missing fourth build
  // number as 0.
  EXPECT_EQ(provider->Construct(Request("1.3.0")), oxa::kErrUnspecifiedError);
  IdentityDataHolder holder;
  ASSERT_EQ(provider->GetIdentityInfo(&holder), oxa::kOk);
  ASSERT_NE(holder.record, nullptr);
  EXPECT_EQ(std::vector<int32_t>(holder.record->buildNumber, holder.record->buildNumber + 4),
            (std::vector<int32_t>{1, 3, 0, 0}));

  zemsdk::UpdateRequest bad = Request("1.3.0.33");
  bad.installationId = "0123";
  // A four-digit installation id fails Construct, and the failure is written to the tracer with
  // the function name and the ParseGuid message.
  EXPECT_TRUE(oxa::Failed(provider->Construct(bad)));
  EXPECT_TRUE(locator.tracer()->Contains("UpdateClientIdentityProvider::Construct"));
  EXPECT_TRUE(locator.tracer()->Contains("Invalid GUID. Not enough hexes"));
}

struct CategoriesFixture : ::testing::Test {
  fakes::FrameworkLocator locator;
  oxa::intrusive_ptr<zemsdk::IAppliersProviderHolder> holder;
  oxa::intrusive_ptr<updater::IUpdateableCategoriesProvider> categories;
  void SetUp() override {
    // Names travel in the locale's multibyte encoding, UTF-8 on the device.
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    ASSERT_EQ(zemsdk::CreateAppliersProviderHolder(
                  locator.get(), zemsdk::IAppliersProviderHolder::kIid, holder.Ref()),
              oxa::kOk);
    oxa::intrusive_ptr<zemsdk::IAppliersProviderHolderConstruct> construct;
    ASSERT_EQ(
        holder->QueryInterface(zemsdk::IAppliersProviderHolderConstruct::kIid, construct.Ref()),
        oxa::kOk);
    // An empty construct argument is enough for the holder in these tests.
    ASSERT_EQ(construct->Construct({}), oxa::kOk);
    // The categories provider needs this holder registered in the locator before it is created;
    // without it creation fails, as NeedsTheAppliersHolder shows.
    ASSERT_EQ(locator.locator()->RegisterService(300, holder.get()), oxa::kOk);
    ASSERT_EQ(zemsdk::CreateUpdaterCategoriesProvider(
                  locator.get(), updater::IUpdateableCategoriesProvider::kIid, categories.Ref()),
              oxa::kOk);
  }
};

TEST_F(CategoriesFixture, TheProductsAppliersHaveNoCategories) {
  oxa::types::vector_t<oxa::types::u16string_t> names;
  EXPECT_EQ(categories->GetCategories(&names), oxa::kOk);
  EXPECT_TRUE(names.empty());
  // Seeded so the test can tell that a not-found lookup leaves the output string untouched.
  oxa::types::u16string_t out(u"kept");
  for (const char16_t* id : {u"WUBAUR", u"QSVCRL", u"Updater"}) {
    EXPECT_EQ(categories->GetCategoryForComponent(oxa::types::u16string_t(id), &out),
              oxa::kErrNotFound);
  }
  EXPECT_EQ(std::u16string(out.c_str()), u"kept");
  EXPECT_EQ(categories->GetStoragePathForCategory(oxa::types::u16string_t(u"x"), &out),
            oxa::kErrNotFound);
}

TEST_F(CategoriesFixture, RegisteredCategoriesInByteOrderAsUtf16) {
  using zemsdk::update_appliers::ApplierRegistration;
  // Registered out of order on purpose. Traced: Z is byte 0x5A and a is 0x61, and the lead bytes
  // 0xD0 and 0xF0 of the two non-ASCII names sort after both, giving the expected order below.
  for (const char* name :
       {"\xD0\x91\xD0\xB0\xD0\xB7\xD1\x8B", "Zeta", "alpha", "\xF0\x9F\x98\x80"}) {
    ApplierRegistration r;
    r.category = name;
    r.components = {std::string("C-") + name};
    // A do-nothing creator; only the category and component names matter for these lookups.
    r.creator = [](auto&, auto) {};
    zemsdk::update_appliers::RegisterApplier(r);
  }
  oxa::types::vector_t<oxa::types::u16string_t> names;
  ASSERT_EQ(categories->GetCategories(&names), oxa::kOk);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(std::u16string(names[0].c_str()), u"Zeta");
  EXPECT_EQ(std::u16string(names[1].c_str()), u"alpha");
  EXPECT_EQ(std::u16string(names[2].c_str()), u"\u0411\u0430\u0437\u044B");
  EXPECT_EQ(std::u16string(names[3].c_str()), u"\U0001F600");  // a surrogate pair
  oxa::types::u16string_t out;
  ASSERT_EQ(categories->GetCategoryForComponent(oxa::types::u16string_t(u"C-Zeta"), &out),
            oxa::kOk);
  EXPECT_EQ(std::u16string(out.c_str()), u"Zeta");
  ASSERT_EQ(categories->GetCategoryForComponent(oxa::types::u16string_t(u"C-\U0001F600"), &out),
            oxa::kOk);
  EXPECT_EQ(std::u16string(out.c_str()), u"\U0001F600");

  // Invalid UTF-8 in a registered name is a bad cast, answered as a code.
  ApplierRegistration bad;
  bad.category = "\xC0\xAF";
  bad.components = {"BAD"};
  bad.creator = [](auto&, auto) {};
  zemsdk::update_appliers::RegisterApplier(bad);
  names.clear();
  // One undecodable name makes the whole listing fail instead of being skipped, and a lookup of
  // its own component fails too.
  EXPECT_TRUE(oxa::Failed(categories->GetCategories(&names)));
  EXPECT_TRUE(
      oxa::Failed(categories->GetCategoryForComponent(oxa::types::u16string_t(u"BAD"), &out)));
}

TEST(CategoriesProvider, NeedsTheAppliersHolder) {
  fakes::FrameworkLocator locator;
  oxa::intrusive_ptr<updater::IUpdateableCategoriesProvider> categories;
  // With no appliers holder registered in the locator, creation fails, leaves the pointer empty
  // and traces the source path of the categories code.
  EXPECT_TRUE(oxa::Failed(zemsdk::CreateUpdaterCategoriesProvider(
      locator.get(), updater::IUpdateableCategoriesProvider::kIid, categories.Ref())));
  EXPECT_FALSE(categories);
  EXPECT_TRUE(locator.tracer()->Contains("src/sdk/updater/impl/update_categories"));
}

}  // namespace
