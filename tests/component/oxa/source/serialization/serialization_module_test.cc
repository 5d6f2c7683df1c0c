/*
 * Checks the serialization module's GetObjectFactory entry point. For each class id in kClasses it
 * gets a factory, creates an object, and checks that the object answers exactly its listed
 * interfaces and refuses every other interface in the set. It also checks that the module's object
 * count returns to its starting value once the factory and object are released. Other tests cover
 * unknown class ids and null arguments, and a locator without an allocator, for which construction
 * fails and is traced.
 */
#include "oxa/serialization/module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "fakes/framework_services.h"
#include "oxa/object/factory.h"
#include "oxa/serialization/values_free_storage_adapter.h"
#include "oxa/serialization/xml_storage.h"

namespace oxa {
namespace {

// One class id with the interface ids its objects must answer. The first id is the one used for
// CreateInstance.
struct ClassCase {
  clsid_t clsid;
  std::vector<iid_t> iids;
};

// Every class id of the module with the interfaces its objects answer.
const ClassCase kClasses[] = {
    {0x0D08A85Cu, {0x2D52630Au, 0xFA2D0570u}},
    {0x3138F78Du, {0x6E70FD8Au}},
    {0x387255CDu, {0xBC8460F1u}},
    {0x4F75655Bu, {0xCB835067u}},
    {0x51EFB850u, {0xCFD465F9u}},
    {0x624D978Fu, {0x570372FAu}},
    {0x6332D8FDu, {0x47EAA67Du}},
    {0x66053A85u, {0xE2F30FB9u}},
    {0x79131E29u, {0x16FB48D6u, 0x7CC64BFFu}},
    {0x7BBEDF0Du, {0x239FC1DBu, 0x08C25A9Cu, 0xDF1379A5u}},
    {0xA5FD79B7u, {0xED899BA4u}},
};

TEST(SerializationModule, EachClassAnswersItsInterfaces) {
  fakes::FrameworkLocator locator;
  // Starts from ids that no class in the table lists, then adds every listed id, so each object is
  // probed with every id that the others answer.
  std::set<iid_t> all = {0x80077A33u, 0xFCBEDE64u, 0xDE276F45u, 0xA548C767u};
  for (const ClassCase& c : kClasses) all.insert(c.iids.begin(), c.iids.end());
  for (const ClassCase& c : kClasses) {
    SCOPED_TRACE(testing::Message() << std::hex << c.clsid);
    // The inner scope releases the factory and object before the count is compared, so a leaked
    // reference shows up as a changed module count.
    const int32_t before = GetObjectModuleCount();
    {
      intrusive_ptr<IObjectFactory> factory;
      ASSERT_EQ(serialization::GetObjectFactory(locator.get(), c.clsid, factory.Ref()), kOk);
      intrusive_ptr<IObject> object;
      ASSERT_EQ(factory->CreateInstance(locator.get(), c.iids[0], object.Ref()), kOk);
      for (iid_t iid : all) {
        // An interface is expected exactly when the class lists it; any other id must give
        // kErrInterfaceNotSupported.
        const bool expected = std::find(c.iids.begin(), c.iids.end(), iid) != c.iids.end();
        intrusive_ptr<IObject> face;
        EXPECT_EQ(object->QueryInterface(iid, face.Ref()), expected ? kOk : kErrInterfaceNotSupported)
            << std::hex << iid;
      }
      // Factories answer only 0 and IObjectFactory.
      intrusive_ptr<IObject> face;
      EXPECT_EQ(factory->QueryInterface(IObjectFactory::kIid, face.Ref()), kOk);
      // An interface that objects answer is refused by the factory.
      EXPECT_EQ(factory->QueryInterface(0xFCBEDE64u, face.Ref()), kErrInterfaceNotSupported);
    }
    EXPECT_EQ(GetObjectModuleCount(), before);
  }
}

TEST(SerializationModule, StorageSerializerByClassIdAndUnknownIds) {
  fakes::FrameworkLocator locator;
  intrusive_ptr<IObjectFactory> factory;
  ASSERT_EQ(serialization::GetObjectFactory(locator.get(), serialization::kClsidStorageSerializer, factory.Ref()),
            kOk);
  intrusive_ptr<IStorageSerializer2> serializer;
  EXPECT_EQ(factory->CreateInstance(locator.get(), IStorageSerializer2::kIid, serializer.Ref()), kOk);
  EXPECT_TRUE(serializer);

  for (clsid_t unknown : {0u, 0x12345678u, 0x16FAFD30u /* a system-module class */}) {
    // The out pointer starts non-null, so the test can see that the failed call sets it back to
    // null.
    IObjectFactory* out = reinterpret_cast<IObjectFactory*>(0x1);
    EXPECT_EQ(serialization::GetObjectFactory(locator.get(), unknown, &out), kErrNotImplemented);
    EXPECT_EQ(out, nullptr);
  }
  // A null out pointer is refused with kErrInvalidArgument, even for a class id that the table
  // lists.
  EXPECT_EQ(serialization::GetObjectFactory(nullptr, 0x624D978Fu, nullptr), kErrInvalidArgument);
}

}  // namespace
}  // namespace oxa

namespace oxa {
namespace {

// The serializers the module makes with the simple creator trace a failed
// construction (here: a locator without an allocator) as "Can't create
// object" and answer the traced code.
TEST(SerializationModule, FailedConstructionIsTracedAsCantCreateObject) {
  auto locator = MakeObject<fakes::TestServiceLocator>();
  auto tracer = MakeObject<fakes::RecordingTracer>();
  // The tracer is registered under ITracer's interface, so the module's trace calls reach it and
  // the test can search the messages.
  ASSERT_EQ(kOk, locator->RegisterService(1, tracer.get(), {ITracer::kIid}));
  for (clsid_t clsid : {0x79131E29u, 0x7BBEDF0Du}) {
    intrusive_ptr<IObjectFactory> factory;
    ASSERT_EQ(kOk, serialization::GetObjectFactory(locator.get(), clsid, factory.Ref()));
    intrusive_ptr<IObject> object;
    // The interface id 0 is passed; the call is expected to fail, and the object must stay null.
    EXPECT_TRUE(Failed(factory->CreateInstance(locator.get(), 0, object.Ref()))) << std::hex << clsid;
    EXPECT_EQ(nullptr, object.get());
  }
  // The message count is printed on failure, to show whether anything was traced at all.
  EXPECT_TRUE(tracer->Contains("Can't create object")) << tracer->Messages().size();
  EXPECT_FALSE(tracer->Contains("Exception during object construction"));
  locator->Clear();
}

}  // namespace
}  // namespace oxa
