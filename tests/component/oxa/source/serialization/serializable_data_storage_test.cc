/*
 * Tests ISerializableDataStorage as made by its factory over an XML storage that is opened on a
 * string. SetUp registers IntSerializer as the storage serializer service before it creates the
 * factory, and the factory then makes the data storage over the XML root. After that, each
 * SaveData or LoadData of a named record goes through IntSerializer. Records() counts the nodes
 * under the XML root, so the tests can see directly whether a replaced, failed or cleared record
 * left anything behind. The text stays empty until the XML storage is committed.
 */
#include <gtest/gtest.h>

#include <string>

#include "fakes/framework_services.h"
#include "oxa/serialization/module.h"
#include "xml_test_support.h"

namespace oxa {
// Named, so that its helpers stay apart from the other test files built with it.
namespace serializable_data_storage_test {
namespace {

using namespace oxa_test;

// Stands in for the storage serializer: a record is one int32 kept as the
// value "v"; negative records fail half-way (after writing "v").
class IntSerializer : public ObjectRootEx<NoServiceStrategy>, public object::Ifaces<IStorageSerializer> {
 public:
  // The data storage only calls SerializeObject and DeserializeObject here, so the
  // descriptor-based entry points are left unimplemented.
  [[nodiscard]] result_t Serialize(IStorage*, const void*,
                                   const SerObjDescriptor*) noexcept override {
    return kErrNotImplemented;
  }
  [[nodiscard]] result_t Deserialize(IStorage*, void**, const SerObjDescriptor*) noexcept override {
    return kErrNotImplemented;
  }
  // The value is written before the sign is checked, so a negative record fails after its node
  // already holds data. This is how the test checks that a failed save is rolled back.
  [[nodiscard]] result_t SerializeObject(const SerObjectRef* object,
                                         IStorage* node) noexcept override {
    const int32_t v = *static_cast<const int32_t*>(object->object);
    const PropertyValue cell(v);
    const result_t r = node->WriteValue("v", &cell, nullptr);
    return v < 0 ? kErrInvalidArgument : r;
  }
  // The record's int32 is only overwritten when the read succeeds. Load starts from -1, so a
  // failed load leaves -1 there.
  [[nodiscard]] result_t DeserializeObject(SerObjectRef* object, IStorage* node) noexcept override {
    PropertyValue cell(int32_t{0});
    const result_t r = node->ReadValue("v", &cell, nullptr);
    if (Succeeded(r)) *static_cast<int32_t*>(object->object) = cell.Get<int32_t>();
    return r;
  }

 protected:
  // Protected destructor: instances live only through MakeObject's reference-counted pointer.
  ~IntSerializer() = default;
};

class SerializableDataStorageTest : public testing::Test {
 protected:
  // The order matters: the serializer must be registered before the storage is created, because
  // the factory refuses to create a storage when no serializer is registered.
  void SetUp() override {
    ASSERT_EQ(locator_.locator()->RegisterService(serialization::kClsidStorageSerializer,
                                                  MakeObject<IntSerializer>().get(), {IStorageSerializer::kIid}),
              kOk);
    ASSERT_EQ(XmlFactory()->OpenString(&text_, false, xml_.Ref()), kOk);
    factory_ = MakeSerializationObject<ISerializableDataStorageFactory>(
        serialization::kClsidSerializableDataStorageFactory, locator_.get());
    ASSERT_TRUE(factory_);
    ASSERT_EQ(factory_->CreateStorage(xml_.get(), data_.Ref()), kOk);
  }

  // The SerObjectRef points at the by-value parameter, and the type and context are left null,
  // because IntSerializer reads only the int32.
  [[nodiscard]] result_t Save(const char16_t* name, int32_t v) {
    SerObjectRef ref{&v, nullptr, nullptr};
    return data_->SaveData(types::u16string_t(name), &ref);
  }
  int32_t Load(const char16_t* name, result_t* r) {
    int32_t v = -1;
    SerObjectRef ref{&v, nullptr, nullptr};
    *r = data_->LoadData(types::u16string_t(name), &ref);
    return v;
  }
  // Starts at 99, so a failed GetNodeCount cannot pass as a count of 0 or 1.
  uint32_t Records() {
    uint32_t n = 99;
    EXPECT_EQ(xml_->GetNodeCount(&n), kOk);
    return n;
  }

  fakes::FrameworkLocator locator_;
  types::u16string_t text_;
  intrusive_ptr<IStorage> xml_;
  intrusive_ptr<ISerializableDataStorageFactory> factory_;
  intrusive_ptr<ISerializableDataStorage> data_;
};

// HasData answers kFalse or kOk instead of a bool. Loading or deleting a missing record answers
// kErrPathNotFound.
TEST_F(SerializableDataStorageTest, SaveLoadReplaceAndDelete) {
  const types::u16string_t name(u"state");
  EXPECT_EQ(data_->HasData(name), kFalse);
  ASSERT_EQ(Save(u"state", 7), kOk);
  EXPECT_EQ(data_->HasData(name), kOk);
  ASSERT_EQ(Save(u"state", 8), kOk);  // replaces
  // Saving under the same name twice leaves one record, not two.
  EXPECT_EQ(Records(), 1u);
  result_t r = kOk;
  EXPECT_EQ(Load(u"state", &r), 8);
  EXPECT_EQ(r, kOk);
  EXPECT_EQ(data_->DeleteData(name), kOk);
  EXPECT_EQ(data_->HasData(name), kFalse);
  Load(u"state", &r);
  EXPECT_EQ(r, kErrPathNotFound);
  EXPECT_EQ(data_->DeleteData(name), kErrPathNotFound);
}

// Saving -1 writes "v" and then fails, yet no "broken" node remains and the count is unchanged.
TEST_F(SerializableDataStorageTest, FailedSaveLeavesNoPartialRecord) {
  ASSERT_EQ(Save(u"keep", 1), kOk);
  EXPECT_EQ(Save(u"broken", -1), kErrInvalidArgument);
  EXPECT_EQ(data_->HasData(types::u16string_t(u"broken")), kFalse);
  EXPECT_EQ(Records(), 1u);
  // Failing over an existing record removes the old one too (it was deleted
  // before writing) but leaves nothing half-written.
  EXPECT_EQ(Save(u"keep", -2), kErrInvalidArgument);
  EXPECT_EQ(Records(), 0u);
}

// A fresh enumerator stands before the first record: GetName and GetData answer kErrOutOfRange
// until MoveNext succeeds, and again after MoveNext has answered kFalse.
TEST_F(SerializableDataStorageTest, EnumeratorWalksTheRecords) {
  intrusive_ptr<ISerializableDataStorageEnumerator> e;
  // A null out-pointer is refused.
  EXPECT_EQ(data_->CreateEnumerator(nullptr), kErrInvalidArgument);
  ASSERT_EQ(data_->CreateEnumerator(e.Ref()), kOk);
  types::u16string_t name;
  EXPECT_EQ(e->GetName(&name), kErrOutOfRange);
  EXPECT_EQ(e->MoveNext(), kFalse);

  ASSERT_EQ(Save(u"first", 1), kOk);
  ASSERT_EQ(Save(u"second", 2), kOk);
  // Reset is needed here because the records were saved after the enumerator was created.
  ASSERT_EQ(e->Reset(), kOk);
  int32_t v = 0;
  SerObjectRef ref{&v, nullptr, nullptr};
  EXPECT_EQ(e->GetData(&name, &ref), kErrOutOfRange);
  EXPECT_EQ(e->MoveNext(), kOk);
  ASSERT_EQ(e->GetName(&name), kOk);
  EXPECT_EQ(Utf8(name), "first");
  EXPECT_EQ(e->MoveNext(), kOk);
  ASSERT_EQ(e->GetData(&name, &ref), kOk);
  EXPECT_EQ(Utf8(name), "second");
  EXPECT_EQ(v, 2);
  EXPECT_EQ(e->MoveNext(), kFalse);
  EXPECT_EQ(e->GetName(&name), kErrOutOfRange);
  EXPECT_EQ(e->GetData(&name, &ref), kErrOutOfRange);
}

// Dropping the test's last pointer to the storage does not stop the enumerator. It still walks and
// reads the record saved before.
TEST_F(SerializableDataStorageTest, EnumeratorOutlivesTheCallersReference) {
  ASSERT_EQ(Save(u"only", 5), kOk);
  intrusive_ptr<ISerializableDataStorageEnumerator> e;
  ASSERT_EQ(data_->CreateEnumerator(e.Ref()), kOk);
  data_.reset();  // the enumerator still reads under the storage's lock
  ASSERT_EQ(e->MoveNext(), kOk);
  int32_t v = 0;
  SerObjectRef ref{&v, nullptr, nullptr};
  types::u16string_t name;
  ASSERT_EQ(e->GetData(&name, &ref), kOk);
  EXPECT_EQ(Utf8(name), "only");
  EXPECT_EQ(v, 5);
  EXPECT_EQ(e->MoveNext(), kFalse);
}

// Clear on an empty storage succeeds. Clearing three records leaves no nodes.
TEST_F(SerializableDataStorageTest, ClearRemovesEveryRecord) {
  EXPECT_EQ(data_->Clear(), kOk);
  for (const char16_t* n : {u"a", u"b", u"c"}) ASSERT_EQ(Save(n, 1), kOk);
  EXPECT_EQ(data_->Clear(), kOk);
  EXPECT_EQ(Records(), 0u);
  EXPECT_EQ(Utf8(text_), "");  // nothing committed yet
  EXPECT_EQ(xml_->Commit(), kOk);
  // After the commit, the XML text holds only an empty root element followed by a newline.
  EXPECT_EQ(Utf8(text_), "<root />\n");
}

// Once the serializer service is unregistered, the factory answers kErrInterfaceNotSupported and
// leaves the out pointer empty.
TEST_F(SerializableDataStorageTest, FactoryRefusesANullNodeAndAMissingSerializer) {
  intrusive_ptr<ISerializableDataStorage> other;
  EXPECT_EQ(factory_->CreateStorage(nullptr, other.Ref()), kErrInvalidArgument);
  EXPECT_EQ(factory_->CreateStorage(xml_.get(), nullptr), kErrInvalidArgument);
  ASSERT_EQ(locator_.locator()->UnregisterService(serialization::kClsidStorageSerializer), kOk);
  EXPECT_EQ(factory_->CreateStorage(xml_.get(), other.Ref()), kErrInterfaceNotSupported);
  EXPECT_FALSE(other);
}

}  // namespace
}  // namespace serializable_data_storage_test
}  // namespace oxa
