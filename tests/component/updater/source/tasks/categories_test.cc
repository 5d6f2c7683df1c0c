// Updatable categories over a fake legacy provider: lookups, expansion of
// category names and custom attribute ids.
#include "updater/tasks/categories.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/shell_command.h"
#include "oxa/serialization/module.h"
#include "oxa/serialization/storage_serializer.h"
#include "tasks_test_locator.h"

namespace {

using oxa::types::u16string_t;
using updater::UpdatableCategory;

// Copies its list out and returns the stored result, even a failing one, so the adapter receives
// both the categories and the error.
class FakeLegacyProvider
    : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
      public oxa::object::Ifaces<updater::ILegacyUpdateableCategoriesProvider> {
 public:
  FakeLegacyProvider(oxa::types::vector_t<UpdatableCategory> categories, oxa::result_t result)
      : categories_(std::move(categories)), result_(result) {}
  oxa::result_t GetCategories(oxa::types::vector_t<UpdatableCategory>* out) noexcept override {
    *out = categories_;
    return result_;
  }

 protected:
  // With the destructor protected, code outside derived classes can neither delete it directly nor
  // create it on the stack.
  ~FakeLegacyProvider() = default;

 private:
  oxa::types::vector_t<UpdatableCategory> categories_;
  oxa::result_t result_;
};

// Builds a category whose component names are kept as given, with store type 0 and an empty store
// path unless told otherwise.
UpdatableCategory Category(const char* name, std::vector<const char*> components,
                           int32_t storeType = 0, const char16_t* storePath = u"") {
  UpdatableCategory c;
  c.name = name;
  for (const char* component : components) c.components.push_back(oxa::types::string_t(component));
  c.storeType = storeType;
  c.storePath = storePath;
  return c;
}

std::u16string Str(const u16string_t& s) { return std::u16string(s.data(), s.size()); }

class CategoriesTest : public ::testing::Test {
 protected:
  void Provide(oxa::types::vector_t<UpdatableCategory> categories,
               oxa::result_t result = oxa::kOk) {
    // The id is kept, so a test can name this provider in Make or unregister it later.
    serviceId_ = locator_.locator()->NextServiceId();
    ASSERT_EQ(
        locator_.locator()->RegisterService(
            serviceId_, oxa::MakeObject<FakeLegacyProvider>(std::move(categories), result).get(),
            {updater::ILegacyUpdateableCategoriesProvider::kIid}),
        oxa::kOk);
  }
  // Also registers the storage serializer class, which the adapter uses to trace the list in text
  // form. "Bases" is listed after "BASES" and differs only in case.
  void ProvideUsual() {
    ASSERT_EQ(oxa::kOk,
              locator_.locator()->RegisterModuleClass(oxa::serialization::kClsidStorageSerializer,
                                                      {oxa::IStorageSerializer::kIid}));
    oxa::types::vector_t<UpdatableCategory> list;
    list.push_back(Category("BASES", {"AVS", "Core"}));
    list.push_back(Category("Folder", {"Docs", "core"}, 1, u"/var/folder"));
    list.push_back(Category("Stored", {"Blob"}, 3));
    list.push_back(Category("Bases", {"Shadowed"}));
    Provide(std::move(list));
  }
  // With id 0 a missing provider is no error; a named id that is not registered makes creation
  // fail.
  oxa::result_t Make(uint32_t serviceId = 0) {
    return updater::CreateLegacyCategoriesAdapter(locator_.get(), serviceId, adapter_);
  }

  tasks_test::TaskLocator locator_;
  uint32_t serviceId_ = 0;
  oxa::intrusive_ptr<oxa::Object<updater::LegacyUpdateableCategoriesProviderAdapter>> adapter_;
};

TEST_F(CategoriesTest, LookupsIgnoreAsciiCaseOnly) {
  ProvideUsual();
  ASSERT_EQ(Make(), oxa::kOk);
  EXPECT_TRUE(locator_.tracer()->Contains("Categories info"));
  EXPECT_TRUE(locator_.tracer()->Contains("Shadowed")) << "the list in its text form";

  oxa::types::vector_t<u16string_t> names;
  names.push_back(u16string_t(u"stale"));
  // The stale entry is replaced, not kept: the answer is exactly the four provider names in order.
  ASSERT_EQ(adapter_->GetCategories(&names), oxa::kOk);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(Str(names[0]), u"BASES");
  EXPECT_EQ(Str(names[3]), u"Bases");

  struct Case {
    const char16_t* component;
    const char16_t* category;
  } cases[] = {
      {u"avs", u"BASES"},      {u"CORE", u"BASES"},  // first category listing it
      {u"docs", u"Folder"},    {u"Foo", u"Foo"},     // in no category: its own
      {u"Shadowed", u"Bases"}, {u"AVS\u00e9", u"AVS\u00e9"},
  };
  for (const Case& c : cases) {
    u16string_t out;
    EXPECT_EQ(adapter_->GetCategoryForComponent(u16string_t(c.component), &out), oxa::kOk);
    EXPECT_EQ(Str(out), c.category) << std::string(c.component, c.component + 3);
  }

  u16string_t path;
  // Only the store-type-1 category "Folder" has a path. Case is ignored, so "FOLDER" finds it,
  // while store types 0 and 3 and unknown names answer kErrNotFound.
  EXPECT_EQ(adapter_->GetStoragePathForCategory(u16string_t(u"FOLDER"), &path), oxa::kOk);
  EXPECT_EQ(Str(path), u"/var/folder");
  for (const char16_t* other : {u"bases", u"stored", u"missing"}) {
    EXPECT_EQ(adapter_->GetStoragePathForCategory(u16string_t(other), &path), oxa::kErrNotFound);
  }
}

// An 8-bit category name is widened one byte per UTF-16 unit. CategoryNameEquals folds only ASCII
// letters, and both lengths must match.
TEST_F(CategoriesTest, NonAsciiLettersMustMatchExactly) {
  oxa::types::vector_t<UpdatableCategory> list;
  list.push_back(Category("\xc3\xa9t\xc3\xa9", {"X"}));  // 8-bit name: each byte one unit
  Provide(std::move(list));
  ASSERT_EQ(Make(), oxa::kOk);
  u16string_t out;
  ASSERT_EQ(adapter_->GetCategoryForComponent(u16string_t(u"x"), &out), oxa::kOk);
  EXPECT_EQ(Str(out), std::u16string({0xc3, 0xa9, u't', 0xc3, 0xa9}));
  EXPECT_TRUE(updater::CategoryNameEquals(u"Bases", 5, u"bASES", 5));
  // Non-ASCII units are compared exactly, so a pair differing only there is unequal.
  EXPECT_FALSE(updater::CategoryNameEquals(u"\u00c9t\u00c9", 3, u"\u00e9t\u00e9", 3));
  EXPECT_FALSE(updater::CategoryNameEquals(u"Base", 4, u"Bases", 5));
}

// Each category name is replaced in place by its components, lower-cased and in order. Other names
// stay as written, and a repeated category expands again. "bases" and "BASES" both match the first
// category "BASES", not the later "Bases".
TEST_F(CategoriesTest, ExpansionReplacesCategoriesByLowerCasedComponents) {
  ProvideUsual();
  ASSERT_EQ(Make(), oxa::kOk);
  oxa::types::vector_t<u16string_t> names;
  for (const char16_t* n : {u"bases", u"Other", u"stored", u"BASES"})
    names.push_back(u16string_t(n));
  updater::ExpandCategoriesToComponents(*adapter_, names);
  std::vector<std::u16string> got;
  for (const u16string_t& n : names) got.push_back(Str(n));
  EXPECT_EQ(got,
            (std::vector<std::u16string>{u"avs", u"core", u"Other", u"blob", u"avs", u"core"}));
}

// With no provider and id 0, creation succeeds, every lookup answers kErrNotFound, and expansion
// leaves the names untouched.
TEST_F(CategoriesTest, WithoutProviderNothingIsFoundAndNothingExpands) {
  ASSERT_EQ(Make(), oxa::kOk);
  oxa::types::vector_t<u16string_t> names;
  u16string_t out;
  EXPECT_EQ(adapter_->GetCategories(&names), oxa::kErrNotFound);
  EXPECT_EQ(adapter_->GetCategoryForComponent(u16string_t(u"a"), &out), oxa::kErrNotFound);
  EXPECT_EQ(adapter_->GetStoragePathForCategory(u16string_t(u"a"), &out), oxa::kErrNotFound);
  names.push_back(u16string_t(u"Bases"));
  updater::ExpandCategoriesToComponents(*adapter_, names);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(Str(names[0]), u"Bases");
  // A named provider that is not there is an error.
  EXPECT_TRUE(oxa::Failed(Make(77)));
  // A failed creation leaves the adapter pointer empty.
  EXPECT_FALSE(adapter_);
}

// Store type 2 makes creation fail with kErrNotSupported and a trace line. The provider's own
// failure, here kErrMediaError, is returned unchanged.
TEST_F(CategoriesTest, ConstructionFailures) {
  {
    oxa::types::vector_t<UpdatableCategory> list;
    list.push_back(Category("Odd", {"X"}, 2));
    Provide(std::move(list));
    EXPECT_EQ(Make(serviceId_), oxa::kErrNotSupported);
    EXPECT_TRUE(locator_.tracer()->Contains("Unsupported category info"));
    EXPECT_FALSE(adapter_);
  }
  // The old provider is unregistered first, so the next Provide registers the only provider.
  ASSERT_EQ(locator_.locator()->UnregisterService(serviceId_), oxa::kOk);
  Provide({}, oxa::kErrMediaError);
  EXPECT_EQ(Make(serviceId_), oxa::kErrMediaError);
}

// The Python computes a table-driven CRC with a zero start value and no final inversion over the
// name. bytes.lower() changes only ASCII letters, so the case that counts is the one with high
// bytes.
TEST(CustomAttributeId, CrcOfTheLowerCasedName) {
  // Independent reference: the same register walk in Python.
  const std::string python = fakes::ShellOutput(
      "python3 -c \"import sys\n"
      "t=[]\n"
      "for i in range(256):\n"
      "  c=i\n"
      "  for _ in range(8): c=(c>>1)^0xEDB88320 if c&1 else c>>1\n"
      "  t.append(c)\n"
      "r=0\n"
      "for b in bytes([0x58,0xc3,0x89,0x2d]).lower(): r=t[(r^b)&255]^(r>>8)\n"
      "print('%08x'%r)\"");
  struct Case {
    std::string name;
    uint32_t id;
  } cases[] = {
      {"abc", 0xca6598d0u},
      {"ABC", 0xca6598d0u},
      {"X\xc3\x89-", static_cast<uint32_t>(std::stoul(python, nullptr, 16))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(updater::CustomAttributeId(c.name.data(), c.name.size()), c.id) << c.name;
  }
  // The first byte differs only in ASCII case, which is folded. The second byte also differs by
  // 0x20 but is above ASCII, so it is not folded and the id changes.
  EXPECT_NE(updater::CustomAttributeId("x\xe3\x89-", 4), cases[2].id)
      << "high bytes keep their case";
}

}  // namespace
