// Storage categories and their adapters over an in-memory category storage:
// which categories the core is told about, reading files with their
// digests, writing files and properties into a builder, commit and abort.
#include "updater/tasks/storage_adapters.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "oxa/exceptions.h"
#include "storage/read_only_data_storage.h"
#include "tasks_test_locator.h"
#include "updater/tasks/categories.h"

namespace {

using oxa::types::u16string_t;

using tasks_test::Narrow;

// A stored file: its content bytes plus a property map keyed by property id. Items are held
// through shared_ptr, so streams, builder pending maps and the committed category map can all
// refer to one object.
struct Item {
  std::vector<uint8_t> bytes;
  std::map<uint32_t, oxa::PropertyValue> properties;
};
using Items = std::map<std::string, std::shared_ptr<Item>>;

// A stream over one item that also answers for its properties.
class ItemStream : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                   public oxa::object::Ifaces<oxa::IIO, oxa::IPropertyBag> {
 public:
  // Each stream has its own position but writes straight into the shared item, so writes are
  // visible wherever that item is held.
  explicit ItemStream(std::shared_ptr<Item> item) : item_(std::move(item)) {}
  // Reads the fewest of size and the bytes left after the position. A position at or past the end
  // reads 0 bytes and still returns kOk. For example, with 3 bytes at position 2, a request for 10
  // reads 1 byte.
  oxa::result_t Read(uint8_t* buffer, uint32_t size, uint32_t* read) noexcept override {
    const size_t n =
        std::min<size_t>(size, item_->bytes.size() - std::min(pos_, item_->bytes.size()));
    std::copy_n(item_->bytes.begin() + pos_, n, buffer);
    pos_ += n;
    *read = static_cast<uint32_t>(n);
    return oxa::kOk;
  }
  // Grows the item when position plus size passes its end, so sequential writes extend the file.
  oxa::result_t Write(const uint8_t* data, uint32_t size, uint32_t* written) noexcept override {
    if (item_->bytes.size() < pos_ + size) item_->bytes.resize(pos_ + size);
    std::copy_n(data, size, item_->bytes.begin() + pos_);
    pos_ += size;
    *written = size;
    return oxa::kOk;
  }
  // The origin argument is ignored, and the offset is always taken as an absolute position.
  oxa::result_t Seek(int32_t, int64_t offset, uint64_t* position) noexcept override {
    pos_ = static_cast<size_t>(offset);
    if (position != nullptr) *position = pos_;
    return oxa::kOk;
  }
  oxa::result_t GetPosition(uint64_t* position) noexcept override {
    *position = pos_;
    return oxa::kOk;
  }
  oxa::result_t GetSize(uint64_t* size) noexcept override {
    *size = item_->bytes.size();
    return oxa::kOk;
  }
  oxa::result_t SetSize(uint64_t size) noexcept override {
    item_->bytes.resize(size);
    return oxa::kOk;
  }
  oxa::result_t Flush() noexcept override { return oxa::kOk; }
  // A missing property id reports kErrNotFound. The read-only adapter turns that into a
  // zero-filled digest, as the md5only case shows.
  oxa::result_t Get(uint32_t id, oxa::PropertyValue* value) noexcept override {
    auto it = item_->properties.find(id);
    if (it == item_->properties.end()) return oxa::kErrNotFound;
    *value = it->second;
    return oxa::kOk;
  }
  oxa::result_t Set(uint32_t id, const oxa::PropertyValue& value) noexcept override {
    item_->properties[id] = value;
    return oxa::kOk;
  }
  oxa::result_t Enumerate(oxa::IEnumProperties**) noexcept override {
    return oxa::kErrNotImplemented;
  }
  oxa::result_t GetCount(uint32_t* count) noexcept override {
    *count = static_cast<uint32_t>(item_->properties.size());
    return oxa::kOk;
  }

 protected:
  ~ItemStream() = default;

 private:
  std::shared_ptr<Item> item_;
  size_t pos_ = 0;
};

// Detach returns a raw pointer carrying one reference. Callers either hand it out through an
// out-parameter or adopt it with intrusive_ptr(..., false) so no extra reference is added.
oxa::IIO* Open(const std::shared_ptr<Item>& item) {
  return oxa::MakeObject<ItemStream>(item).Detach();
}

// A read-only view over one category's items. An unknown name reports kErrFileNotFound, and the
// adapter turns that into success with no stream, as the "missing" case shows.
class MemoryStorage : public storage::ReadOnlyDataStorage {
 public:
  explicit MemoryStorage(Items& items) : items_(items) {}
  oxa::result_t OpenItem(const u16string_t& name, uint32_t, oxa::IIO** stream) noexcept override {
    auto it = items_.find(Narrow(name));
    if (it == items_.end()) return oxa::kErrFileNotFound;
    *stream = Open(it->second);
    return oxa::kOk;
  }

 private:
  Items& items_;
};

class MemoryBuilder : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                      public oxa::object::Ifaces<updater::IDataStorageBuilder> {
 public:
  // Writes go into pending until Commit. Only mode 1 is accepted, and opening a name replaces any
  // pending item of that name with a new empty one.
  explicit MemoryBuilder(Items& items) : items_(items) {}
  oxa::result_t OpenItem(const u16string_t& name, uint32_t mode,
                         oxa::IIO** stream) noexcept override {
    if (mode != 1) return oxa::kErrInvalidArgument;
    auto& item = pending[Narrow(name)];
    item = std::make_shared<Item>();
    *stream = Open(item);
    return oxa::kOk;
  }
  // Looks in pending first, then in the committed items, so the builder's view includes files
  // written in this session.
  oxa::result_t GetItem(const u16string_t& name, oxa::IIO** stream) noexcept override {
    auto it = pending.find(Narrow(name));
    if (it == pending.end()) it = items_.find(Narrow(name));
    if (it == items_.end()) return oxa::kErrPathNotFound;
    *stream = Open(it->second);
    return oxa::kOk;
  }
  // Only pending items have a property bag, so properties can be stored only for files written
  // through this builder.
  oxa::result_t GetItemProperties(const u16string_t& name,
                                  oxa::IPropertyBag** bag) noexcept override {
    auto it = pending.find(Narrow(name));
    if (it == pending.end()) return oxa::kErrNotFound;
    *bag = oxa::MakeObject<ItemStream>(it->second).Detach();
    return oxa::kOk;
  }
  // Copies every pending item into the shared category map and counts the call, so tests can tell
  // whether the adapter committed.
  oxa::result_t Commit() noexcept override {
    ++commits;
    for (auto& [name, item] : pending) items_[name] = item;
    return oxa::kOk;
  }

  Items pending;
  int commits = 0;

 private:
  Items& items_;
};

// Records each request as "build|open <name> <flag>" and keeps the last builder for inspection.
// OpenStorage reports notThere for an unknown category, kErrNotReady by default.
class MemoryFactory : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                      public oxa::object::Ifaces<updater::ICategoryStorageFactory,
                                                 updater::ICategoryStorageFactoryExtended> {
 public:
  oxa::result_t CreateBuilder(const u16string_t& name, bool flag,
                              updater::IDataStorageBuilder** out) noexcept override {
    calls.push_back("build " + Narrow(name) + (flag ? " 1" : " 0"));
    // items[...] creates the category's map on its first build, so commits have a map to copy
    // into.
    builder = oxa::MakeObject<MemoryBuilder>(items[Narrow(name)]);
    *out = oxa::intrusive_ptr<updater::IDataStorageBuilder>(builder.get()).Detach();
    return oxa::kOk;
  }
  oxa::result_t OpenStorage(const u16string_t& name, bool flag,
                            storage::IDataStorage** out) noexcept override {
    calls.push_back("open " + Narrow(name) + (flag ? " 1" : " 0"));
    if (items.count(Narrow(name)) == 0) return notThere;
    *out = oxa::MakeObject<MemoryStorage>(items[Narrow(name)]).Detach();
    return oxa::kOk;
  }

  std::map<std::string, Items> items;
  std::vector<std::string> calls;
  oxa::intrusive_ptr<oxa::Object<MemoryBuilder>> builder;
  oxa::result_t notThere = oxa::kErrNotReady;
};

// Lists four categories with store types 0, 3, 1 and 3. The provider keeps only the two with store
// type 3, in listed order.
class Legacy : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
               public oxa::object::Ifaces<updater::ILegacyUpdateableCategoriesProvider> {
 public:
  oxa::result_t GetCategories(
      oxa::types::vector_t<updater::UpdatableCategory>* out) noexcept override {
    for (auto [name, type] : {std::pair{"Bases", 0}, {"Stored", 3}, {"Folder", 1}, {"Crl", 3}}) {
      updater::UpdatableCategory c;
      c.name = name;
      c.storeType = type;
      out->push_back(c);
    }
    return oxa::kOk;
  }
};

// Returns n bytes counting up from the given value, wrapping modulo 256.
std::vector<uint8_t> Seq(uint8_t from, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + i);
  return v;
}

oxa::PropertyValue Prop(const std::vector<uint8_t>& bytes) {
  return oxa::PropertyValue(oxa::PropertyByteVector(bytes.data(), bytes.data() + bytes.size()));
}

std::vector<uint8_t> BytesOf(const oxa::PropertyValue& value) {
  const auto& v = value.byte_vector();
  return std::vector<uint8_t>(v.begin(), v.end());
}

std::string TextOf(const oxa::PropertyValue& value) { return Narrow(value.string16()); }

// Register adds the legacy category list and, when asked, the storage factory. Adaptor builds a
// new provider on each call and asks it for an adapter over "Stored", read-only or writable.
class StorageAdaptersTest : public ::testing::Test {
 protected:
  void Register(bool withFactory) {
    auto* l = locator_.locator();
    ASSERT_EQ(l->RegisterService(l->NextServiceId(), oxa::MakeObject<Legacy>().get(),
                                 {updater::ILegacyUpdateableCategoriesProvider::kIid}),
              oxa::kOk);
    if (withFactory) {
      ASSERT_EQ(l->RegisterService(l->NextServiceId(), AsFactory(),
                                   {updater::ICategoryStorageFactory::kIid}),
                oxa::kOk);
    }
  }
  updater::ICategoryStorageFactory* AsFactory() { return factory_.get(); }
  oxa::intrusive_ptr<oxa::IObject> Adaptor(bool readOnly) {
    updater::UpdateableCategoriesInfoProvider provider(locator_.get());
    return provider.createStorageAdaptor("Stored", 0, readOnly);
  }

  tasks_test::TaskLocator locator_;
  oxa::intrusive_ptr<oxa::Object<MemoryFactory>> factory_ = oxa::MakeObject<MemoryFactory>();
};

// With no legacy provider there are simply no categories. With storage categories but no factory,
// the provider's constructor throws GetInterfaceException naming the factory id. Once the factory
// is registered, only "Stored" and "Crl" are listed.
TEST_F(StorageAdaptersTest, ProviderListsDataStorageCategoriesOnly) {
  {
    updater::UpdateableCategoriesInfoProvider none(locator_.get());
    EXPECT_TRUE(none.getUpdateableCategories().empty()) << "no legacy provider: no categories";
  }
  Register(false);
  try {
    updater::UpdateableCategoriesInfoProvider provider(locator_.get());
    ADD_FAILURE() << "storage categories without a factory";
  } catch (const oxa::GetInterfaceException& e) {
    EXPECT_EQ(e.iid(), updater::ICategoryStorageFactory::kIid);
  }
  ASSERT_EQ(locator_.locator()->RegisterService(locator_.locator()->NextServiceId(), AsFactory(),
                                                {updater::ICategoryStorageFactory::kIid}),
            oxa::kOk);
  updater::UpdateableCategoriesInfoProvider provider(locator_.get());
  const auto names = provider.getUpdateableCategories();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].str(), "Stored");
  EXPECT_EQ(names[1].str(), "Crl");
}

// The adapter answers id 0 and three interface ids, and each face obtained is released. Any other
// id gets kErrInterfaceNotSupported. DeleteItem is not supported and returns kErrUnexpected.
TEST_F(StorageAdaptersTest, FacesAnswerTheirIdsOnly) {
  Register(true);
  auto adaptor = Adaptor(false);
  for (oxa::iid_t iid : {0u, updater::IStorageAdaptor::kIid, storage::IDataStorage::kIid,
                         updater::IDataStorageUpdateable::kIid}) {
    void* face = nullptr;
    ASSERT_EQ(adaptor->QueryInterface(iid, &face), oxa::kOk) << iid;
    static_cast<oxa::IObject*>(face)->Release();
  }
  void* other = nullptr;
  EXPECT_EQ(adaptor->QueryInterface(0x12345678u, &other), oxa::kErrInterfaceNotSupported);
  auto asStorage = oxa::QueryInterfaceT<storage::IDataStorage>(adaptor.get());
  EXPECT_EQ(asStorage->DeleteItem(u16string_t(u"x")), oxa::kErrUnexpected);
  VARNO::NoCaseString path;
  EXPECT_EQ(oxa::QueryInterfaceT<updater::IStorageAdaptor>(adaptor.get())->getAuxiliaryPath(path),
            oxa::kErrUnexpected)
      << "the core then uses the description's own folder";
}

// A read-only adapter opens its storage once, with flag 1, when it is created. OpenItemWithInfo
// fills 48 bytes: the 32-byte hash property, then the 16-byte MD5 property.
TEST_F(StorageAdaptersTest, ReadOnlyAdapterFillsDigestsFromProperties) {
  Register(true);
  auto& items = factory_->items["Stored"];
  auto full = std::make_shared<Item>();
  full->bytes = {1, 2, 3};
  full->properties[updater::kPropertyHash] = Prop(Seq(0, 32));
  full->properties[updater::kPropertyMd5] = Prop(Seq(100, 16));
  items["full"] = full;
  auto md5Only = std::make_shared<Item>();
  md5Only->properties[updater::kPropertyMd5] = Prop(Seq(7, 16));
  items["md5only"] = md5Only;
  auto shortHash = std::make_shared<Item>();
  shortHash->properties[updater::kPropertyHash] = Prop(Seq(0, 31));
  items["short"] = shortHash;
  auto text = std::make_shared<Item>();
  text->properties[updater::kPropertyMd5] = oxa::PropertyValue(u16string_t(u"abc"));
  items["text"] = text;

  auto adaptor = oxa::QueryInterfaceT<updater::IDataStorageUpdateable>(Adaptor(true).get());
  ASSERT_TRUE(adaptor);
  EXPECT_EQ(factory_->calls, (std::vector<std::string>{"open Stored 1"}));

  // Prefilled with 0xee so that any byte the adapter does not write stands out.
  std::vector<uint8_t> meta(48, 0xee);
  oxa::intrusive_ptr<oxa::IIO> io;
  ASSERT_EQ(adaptor->OpenItemWithInfo(u16string_t(u"full"), meta.data(), io.Ref()), oxa::kOk);
  ASSERT_TRUE(io);
  std::vector<uint8_t> expected = Seq(0, 32);
  for (uint8_t b : Seq(100, 16)) expected.push_back(b);
  EXPECT_EQ(meta, expected);

  io.reset();
  ASSERT_EQ(adaptor->OpenItemWithInfo(u16string_t(u"md5only"), meta.data(), io.Ref()), oxa::kOk);
  expected.assign(32, 0);
  for (uint8_t b : Seq(7, 16)) expected.push_back(b);
  EXPECT_EQ(meta, expected) << "a missing digest is zero-filled";

  // A 31-byte hash gives kErrInvalidSize, a string MD5 property gives kErrInvalidType, and an
  // absent file gives kOk. None of these returns a stream.
  struct Case {
    const char16_t* name;
    oxa::result_t code;
  } cases[] = {
      {u"short", oxa::kErrInvalidSize}, {u"text", oxa::kErrInvalidType}, {u"missing", oxa::kOk}};
  for (const Case& c : cases) {
    io.reset();
    EXPECT_EQ(adaptor->OpenItemWithInfo(u16string_t(c.name), meta.data(), io.Ref()), c.code);
    EXPECT_FALSE(io);
  }
}

// When the factory reports kErrNotReady, the adapter is still built and reports kErrNotFound for
// every file. Any other open failure, here access denied, throws SystemException while the adapter
// is being created.
TEST_F(StorageAdaptersTest, StorageNotThereYetMeansEveryFileIsMissing) {
  Register(true);
  auto adaptor = oxa::QueryInterfaceT<updater::IStorageAdaptorUpdate>(Adaptor(true).get());
  ASSERT_TRUE(adaptor);
  updater::DigestBlock digests{};
  oxa::intrusive_ptr<oxa::IIO> io;
  EXPECT_EQ(adaptor->GetFile(u16string_t(u"any"), &digests, io.Ref()), oxa::kErrNotFound);
  factory_->notThere = oxa::kErrAccessDenied;
  EXPECT_THROW(Adaptor(true), oxa::SystemException) << "only \"not ready\" is accepted";
}

// A writable adapter creates a builder at construction, with flag 1. If no file was written,
// commitChanges succeeds without calling the builder's Commit.
TEST_F(StorageAdaptersTest, BuilderWritesFilesAndCommitsOnlyWhenTouched) {
  Register(true);
  {
    auto untouched = oxa::QueryInterfaceT<updater::IDataStorageUpdateable>(Adaptor(false).get());
    EXPECT_EQ(untouched->commitChanges(), oxa::kOk);
    EXPECT_EQ(factory_->builder->commits, 0) << "a builder that received no file commits nothing";
  }
  EXPECT_EQ(factory_->calls.back(), "build Stored 1");

  auto adaptor = oxa::QueryInterfaceT<updater::IStorageAdaptorUpdate>(Adaptor(false).get());
  auto source = std::make_shared<Item>();
  // 40000 bytes, so the copy must loop over several chunks and keep their order.
  source->bytes = Seq(0, 40000);  // more than one copy chunk
  oxa::intrusive_ptr<oxa::IIO> in(Open(source), false);
  updater::DigestBlock digests{};
  // Distinct values from 200 upward, so a swapped or shifted split between the two digests would
  // show.
  for (size_t i = 0; i < digests.size(); ++i) digests[i] = static_cast<uint8_t>(200 + i);
  // PutFile copies the content, then stores the first 32 digest bytes as the hash property and the
  // rest as the MD5 property.
  ASSERT_EQ(adaptor->PutFile(u16string_t(u"f.bin"), digests, in.get()), oxa::kOk);
  auto& written = factory_->builder->pending.at("f.bin");
  EXPECT_EQ(written->bytes, source->bytes);
  EXPECT_EQ(BytesOf(written->properties.at(updater::kPropertyHash)),
            std::vector<uint8_t>(digests.begin(), digests.begin() + 32));
  EXPECT_EQ(BytesOf(written->properties.at(updater::kPropertyMd5)),
            std::vector<uint8_t>(digests.begin() + 32, digests.end()));

  // The builder's view includes what was just written.
  updater::DigestBlock back{};
  oxa::intrusive_ptr<oxa::IIO> io;
  ASSERT_EQ(adaptor->GetFile(u16string_t(u"f.bin"), &back, io.Ref()), oxa::kOk);
  EXPECT_EQ(back, digests);
  io.reset();
  // The builder's kErrPathNotFound is passed through unchanged for an unknown name.
  EXPECT_EQ(adaptor->GetFile(u16string_t(u"none"), &back, io.Ref()), oxa::kErrPathNotFound);

  // After a write, Commit calls the builder's Commit exactly once and the file reaches the
  // category map.
  ASSERT_EQ(adaptor->Commit(), oxa::kOk);
  EXPECT_EQ(factory_->builder->commits, 1);
  EXPECT_EQ(factory_->items["Stored"].count("f.bin"), 1u);
}

// After Abort, PutFile returns kErrUnexpected and Commit returns kOk without calling the builder,
// so "a" never reaches the category map. StoreAdditionalProperties then returns the same 27 as for
// a file never written.
TEST_F(StorageAdaptersTest, AbortRefusesWritesAndMakesCommitANoOp) {
  Register(true);
  auto adaptor = oxa::QueryInterfaceT<updater::IStorageAdaptorUpdate>(Adaptor(false).get());
  auto source = std::make_shared<Item>();
  source->bytes = {9};
  oxa::intrusive_ptr<oxa::IIO> in(Open(source), false);
  ASSERT_EQ(adaptor->PutFile(u16string_t(u"a"), updater::DigestBlock{}, in.get()), oxa::kOk);
  ASSERT_EQ(adaptor->Abort(), oxa::kOk);
  EXPECT_EQ(adaptor->PutFile(u16string_t(u"b"), updater::DigestBlock{}, in.get()),
            oxa::kErrUnexpected);
  EXPECT_EQ(adaptor->Commit(), oxa::kOk);
  EXPECT_EQ(factory_->builder->commits, 0);
  VARNO::FileInfo file("a", "/", VARNO::base, false);
  EXPECT_EQ(adaptor->StoreAdditionalProperties(u16string_t(u"a"), file), 27);
}

// The apply action, apply period and fix name are stored as UTF-16 string properties, and the
// index file type as a boolean. Each parameter goes under an id computed from its lower-cased
// name, so "ABC" lands under the id of "abc".
TEST_F(StorageAdaptersTest, AdditionalPropertiesUseTheCustomAttributeIds) {
  Register(true);
  auto adaptor = oxa::QueryInterfaceT<updater::IStorageAdaptorUpdate>(Adaptor(false).get());
  auto source = std::make_shared<Item>();
  oxa::intrusive_ptr<oxa::IIO> in(Open(source), false);
  ASSERT_EQ(adaptor->PutFile(u16string_t(u"idx"), updater::DigestBlock{}, in.get()), oxa::kOk);
  VARNO::FileInfo file("idx", "/", VARNO::index, false);
  file.applyAction = "reboot";
  file.applyPeriod = "24";
  file.fixName = "fix1";
  file.parameters.emplace_back("ABC", "value");
  ASSERT_EQ(adaptor->StoreAdditionalProperties(u16string_t(u"idx"), file), oxa::kOk);
  const auto& props = factory_->builder->pending.at("idx")->properties;
  EXPECT_EQ(TextOf(props.at(updater::kPropertyApplyAction)), "reboot");
  EXPECT_EQ(TextOf(props.at(updater::kPropertyApplyPeriod)), "24");
  EXPECT_EQ(TextOf(props.at(updater::kPropertyFixName)), "fix1");
  EXPECT_TRUE(props.at(updater::kPropertyIsIndex).Get<bool>());
  ASSERT_EQ(props.count(0xCA6598D0u), 1u) << "CRC-32 of \"abc\" started at 0, not inverted";
  EXPECT_EQ(TextOf(props.at(0xCA6598D0u)), "value");
  EXPECT_EQ(adaptor->StoreAdditionalProperties(u16string_t(u"unknown"), file), 27)
      << "no property bag for a file never written";
}

// The core's installation writes through the adaptor's IStorageAdaptor face:
// the item under its auxiliary path, its digests, then its properties.
TEST_F(StorageAdaptersTest, CoreWritesAnItemThroughTheAdaptorFace) {
  Register(true);
  auto object = Adaptor(false);
  auto face = oxa::QueryInterfaceT<updater::IStorageAdaptor>(object.get());
  auto source = std::make_shared<Item>();
  source->bytes = Seq(0, 100);
  oxa::intrusive_ptr<oxa::IIO> in(Open(source), false);
  // 48 digest bytes with values 10 to 57. The MD5 part starts at offset 32, so it is expected as
  // Seq(42, 16), since 10 + 32 = 42.
  std::vector<uint8_t> digests = Seq(10, 48);
  VARNO::FileInfo file("s.bin", "/", VARNO::base, false);
  file.fixName = "fix2";
  updater::StorageItem item;
  item.name = "s.bin";
  item.auxiliaryPath = "sub";
  item.content = in.get();
  item.digests = digests.data();
  item.file = &file;
  ASSERT_EQ(face->putItem(item), oxa::kOk);
  // The item is stored under auxiliaryPath, a slash, then the name.
  const auto& written = factory_->builder->pending.at("sub/s.bin");
  EXPECT_EQ(written->bytes, source->bytes);
  EXPECT_EQ(BytesOf(written->properties.at(updater::kPropertyMd5)), Seq(42, 16));
  EXPECT_EQ(TextOf(written->properties.at(updater::kPropertyFixName)), "fix2");
  // An item with no content stream is rejected with kErrInvalidArgument.
  item.content = nullptr;
  EXPECT_EQ(face->putItem(item), oxa::kErrInvalidArgument);
}

}  // namespace
