// The shutdown forwarder, file properties, secure strings and the
// component-state walk.
#include "updater/tasks/task_objects.h"

#include <gtest/gtest.h>

// Named, so that its helpers stay apart from the other test files built with it.
namespace task_objects_test {
namespace {

using namespace updater;

// Records the reason and flags it is given and answers kFalse, so the test can see the forwarder
// pass both arguments and the answer through unchanged.
class Target : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
               public oxa::object::Ifaces<IShutdowner> {
 public:
  oxa::result_t Shutdown(uint32_t r, uint32_t f) noexcept override {
    reason = r;
    flags = f;
    return oxa::kFalse;
  }
  uint32_t reason = 0;
  uint32_t flags = 0;
};

TEST(Shutdowner, ForwardsAndKeepsTheTargetAlive) {
  oxa::intrusive_ptr<oxa::Object<Target>> target = oxa::MakeObject<Target>();
  IShutdowner* forwarder = nullptr;
  ASSERT_EQ(oxa::kOk, CreateShutdowner(target.get(), &forwarder));
  ASSERT_NE(nullptr, forwarder);
  // A raw pointer kept so the target can be inspected after the test drops its own reference; the
  // forwarder's reference keeps it valid.
  Target* raw = target.get();
  target.reset();  // the forwarder holds its own reference
  EXPECT_EQ(oxa::kFalse, forwarder->Shutdown(7, 9));
  EXPECT_EQ(7u, raw->reason);
  EXPECT_EQ(9u, raw->flags);
  void* face = nullptr;
  // QueryInterface hands out a counted reference, released separately from the forwarder itself.
  ASSERT_EQ(oxa::kOk, forwarder->QueryInterface(IShutdowner::kIid, &face));
  static_cast<IShutdowner*>(face)->Release();
  forwarder->Release();
  // The out pointer starts non-null so the test can prove a failed creation clears it.
  IShutdowner* none = reinterpret_cast<IShutdowner*>(1);
  EXPECT_EQ(oxa::kErrInvalidArgument, CreateShutdowner(nullptr, &none));
  EXPECT_EQ(nullptr, none);
}

TEST(FileProperties, CustomAttributesWithoutRegardToCase) {
  VARNO::FileInfo file("a.avc", "/", VARNO::base, false);
  file.parameters.emplace_back("Purpose", "engine");
  file.parameters.emplace_back("Size", "\xd0\xb1");  // UTF-8 of U+0431
  // Lookups ignore the case of the attribute name, and values come back converted from UTF-8 to
  // UTF-16.
  FilePropertiesImpl properties(file);
  oxa::types::u16string_t value;
  ASSERT_EQ(oxa::kOk, properties.GetProperty("purpose", &value));
  EXPECT_EQ(oxa::types::u16string_t(u"engine"), value);
  ASSERT_EQ(oxa::kOk, properties.GetProperty("SIZE", &value));
  EXPECT_EQ(oxa::types::u16string_t(u"\u0431"), value);
  EXPECT_EQ(oxa::kErrNotFound, properties.GetProperty("Missing", &value));
  void* face = nullptr;
  EXPECT_EQ(oxa::kOk, properties.QueryInterface(IFileProperties::kIid, &face));
  // The object itself is the interface pointer. An unknown interface id is refused.
  EXPECT_EQ(&properties, face);
  EXPECT_EQ(oxa::kErrInterfaceNotSupported, properties.QueryInterface(0x12345678u, &face));
}

TEST(SecureString, WipedAndCopied) {
  SecureString secret(u"p4ssw0rd-longer-than-inline");
  SecureString copy = secret;
  EXPECT_EQ(secret.text(), copy.text());
  // Wiping the copy empties only the copy. Assigning from the original afterwards gives back the
  // full text, so the original was untouched.
  copy.Wipe();
  EXPECT_TRUE(copy.text().empty());
  copy = secret;
  EXPECT_EQ(u"p4ssw0rd-longer-than-inline", copy.text());
  // Assign takes a pointer and a count of units.
  copy.Assign(u"ab", 2);
  EXPECT_EQ(u"ab", copy.text());
}

TEST(ComponentStates, WalkStopsOutsideTwoToFive) {
  struct Case {
    std::vector<int32_t> states;
    bool expected;
  };
  // Empty gives false and {3} gives true. {2,4,3} passes through 2 and 4 to reach the 3. A 1 or 6
  // before the 3 stops the walk, and {5,2} has no 3.
  const Case cases[] = {{{}, false},        {{3}, true},     {{2, 4, 3}, true},
                        {{2, 1, 3}, false}, {{5, 2}, false}, {{6, 3}, false}};
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, HasComponentInState3(c.states)) << c.states.size();
}

}  // namespace
}  // namespace task_objects_test
