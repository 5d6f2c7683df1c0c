#include "oxa/system/module.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "fakes/framework_services.h"
#include "fakes/schedule_storage.h"
#include "oxa/serialization/json_storage.h"
#include "oxa/object/factory.h"

namespace oxa {
namespace {

struct ClassCase {
  clsid_t clsid;
  std::vector<iid_t> iids;  // empty: not built yet, kErrNotImplemented
};

// Every class id of the system module with the interfaces it answers.
const ClassCase kClasses[] = {
    {0x1B494082u, {0x0BAD44EBu, 0x25854FBAu, 0xFE614BF3u}},  // thread pool
    {0x81AC2EDFu, {0xA574505Fu, 0xABDC1899u, 0xE6F54175u, 0x9B94957Fu, 0x3A5CCEFFu, 0xDAF44635u, 0x4D5BFE69u}},  // memory cache manager
    {0x002849BCu, {0xCCD50778u}},  // timer with its own pool
    {0x0BD71EB0u, {0xCCD50778u}},  // timer on the locator's pool
    {0x16FAFD30u, {0x6EF3329Bu, 0xFA0CE748u}},  // tracer
    {0x3D3C6B28u, {0x029286C5u, 0x46295B21u}},  // formatting channel
    {0x45D26B24u, {0x76ECFC46u, 0x029286C5u}},  // console channel
    {0x4887D3F5u, {0xDCF1A7DFu}},  // thread shared context provider
    {0x50346620u, {0x8B877874u}},
    {0x50BCFEFBu, {0x140002B4u, 0xD6CDC99Au}},  // file channel factory
    {0x525425F5u, {0xA53230CBu, 0xFE7DA4E6u}},
    {0x59E90960u, {0x75D05098u, 0xA96F285Bu, 0x3E301F74u}},  // proxy/stub factory registry
    {0x88130F32u, {0x58FA01BFu, 0x7E948C48u, 0xFE5341D4u, 0x9375D75Au, 0xFE614BF3u, 0x0BC03402u}},  // thread manager
    {0x9EC3658Au, {0x029286C5u, 0x70C7905Au}},  // demultiplexor channel
    {0xA762E747u, {0x1DAA4E9Au, 0xD70A98E2u, 0x128A5ADAu, 0xCDF64FDFu, 0xFE614BF3u}},  // scheduler
    {0xB493890Bu, {0x140002B4u, 0xD6CDC99Au}},  // file channel ex factory
    {0xC916B7E2u, {0x9AEB6639u, 0x454ADD63u}},  // rotating file channel factory
    {0xCA52FE06u, {0xA53230CBu, 0xFE7DA4E6u}},
    {0xCFC85774u, {0x4ECB4CA0u}},
    {0xD175B2A3u, {0x029286C5u, 0xC0D69049u}},  // memory channel
    {0xD7F83506u, {0xA53230CBu, 0xFE7DA4E6u, 0x9F0EFFD8u}},
    {0xE7E1F030u, {0x029286C5u, 0xFFE4F9ECu}},  // system log channel
    {0xE8A0F48Bu, {0xA53230CBu, 0xFE7DA4E6u}},
};

TEST(SystemModule, EachClassAnswersExactlyItsInterfaces) {
  fakes::FrameworkLocator locator;
  // The scheduler keeps its table in a storage node the locator offers.
  types::string_t text;
  intrusive_ptr<IStorage> storage;
  ASSERT_EQ(::services::CreateJsonStorageOnText(&text, nullptr, false, storage.Ref()), kOk);
  fakes::RegisterScheduleStorage(locator.locator(), storage.get());
  std::set<iid_t> all_iids = {0x80077A33u, 0x84B5BC07u, 0x9CCA5603u, 0x6EF3329Bu, 0xD8F8F033u};
  for (const ClassCase& c : kClasses) all_iids.insert(c.iids.begin(), c.iids.end());

  for (const ClassCase& c : kClasses) {
    SCOPED_TRACE(testing::Message() << std::hex << c.clsid);
    const int32_t before = GetObjectModuleCount();
    {
      intrusive_ptr<IObjectFactory> factory;
      const result_t r = system::GetObjectFactory(locator.get(), c.clsid, factory.Ref());
      if (c.iids.empty()) {
        EXPECT_EQ(r, kErrNotImplemented);
        EXPECT_EQ(factory, nullptr);
        continue;
      }
      ASSERT_EQ(r, kOk);
      intrusive_ptr<IObject> object;
      ASSERT_EQ(factory->CreateInstance(locator.get(), 0, object.Ref()), kOk);
      for (iid_t iid : all_iids) {
        SCOPED_TRACE(testing::Message() << "iid " << std::hex << iid);
        const bool expected = std::find(c.iids.begin(), c.iids.end(), iid) != c.iids.end();
        intrusive_ptr<IObject> face;
        EXPECT_EQ(object->QueryInterface(iid, face.Ref()), expected ? kOk : kErrInterfaceNotSupported);
        EXPECT_EQ(face != nullptr, expected);
      }
    }
    EXPECT_EQ(GetObjectModuleCount(), before);
  }
}

TEST(SystemModule, UnknownClassIdGivesNotImplementedAndNull) {
  for (clsid_t clsid : {0u, 0x12345678u, 0xFFFFFFFFu}) {
    IObjectFactory* out = reinterpret_cast<IObjectFactory*>(1);
    EXPECT_EQ(system::GetObjectFactory(nullptr, clsid, &out), kErrNotImplemented);
    EXPECT_EQ(out, nullptr);
  }
}

TEST(SystemModule, LocatorResolvesFrameworkClassesAndRefusesUnknownOnes) {
  fakes::FrameworkLocator locator;
  intrusive_ptr<IObject> object;
  EXPECT_EQ(CreateObjectInstance(locator.get(), 0x50346620u, 0x8B877874u, object.Ref()), kOk);
  EXPECT_EQ(CreateObjectInstance(locator.get(), 0x12345678u, 0, object.Ref()), kErrNotSupported);
  IObjectFactory* out = reinterpret_cast<IObjectFactory*>(1);
  EXPECT_EQ(fakes::FrameworkModuleResolver(locator.get(), 0x12345678u, &out), kErrNotImplemented);
  EXPECT_EQ(out, nullptr);
  // Serialization class ids are answered by the serialization module, the
  // others by the system module.
  for (clsid_t clsid : {0x79131E29u /* storage serializer */, 0x50346620u /* allocator factory */}) {
    SCOPED_TRACE(testing::Message() << std::hex << clsid);
    intrusive_ptr<IObjectFactory> factory;
    EXPECT_EQ(fakes::FrameworkModuleResolver(locator.get(), clsid, factory.Ref()), kOk);
    EXPECT_NE(factory, nullptr);
  }
  EXPECT_EQ(CreateObjectInstance(locator.get(), 0x79131E29u, 0, object.Ref()), kOk);
  EXPECT_NE(object, nullptr);
}

TEST(SystemModule, GlobalRegistriesAreNotServices) {
  fakes::FrameworkLocator locator;
  EXPECT_EQ(locator.locator()->RegisterModuleClass(0xD7F83506u, {0xA53230CBu}), kErrProhibited);
  EXPECT_EQ(locator.locator()->RegisterModuleClass(0x59E90960u, {0xA96F285Bu}), kErrProhibited);
}

}  // namespace
}  // namespace oxa
