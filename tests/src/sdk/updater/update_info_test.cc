// The update description records: defaults, value semantics and their
// framework descriptors through the binary serializer.
#include "zemsdk/updater/update_info.h"

#include <gtest/gtest.h>

#include "fakes/framework_services.h"
#include "oxa/serialization/binary_serializer.h"
#include "oxa/serialization/module.h"

namespace {
// Named, so that its using-directive stays out of the test files batched after it.
namespace update_info_test {

using namespace updater;
using oxa::types::u16string_t;

// A default-built record and file entry must have empty strings and containers and zero numbers.
TEST(UpdateInfo, DefaultsAreEmpty) {
  const UpdateInfo info;
  EXPECT_TRUE(info.files.empty());
  EXPECT_TRUE(info.component.empty());
  EXPECT_EQ(0, info.release_date);
  const FileInfo file;
  EXPECT_TRUE(file.filename.empty() && file.path.empty() && file.apply_reaction.empty() &&
              file.fix_name.empty());
  EXPECT_EQ(0, file.status);
  EXPECT_EQ(0, file.file_type);
  EXPECT_EQ(0, file.apply_period);
}

TEST(UpdateInfo, FileTypeToObserver) {
  // File types 0 to 3 map to themselves; every other value tried, above the range or negative,
  // maps to 0.
  const std::pair<int32_t, int32_t> table[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3},
                                               {4, 0}, {5, 0}, {-1, 0}};
  for (const auto& row : table) EXPECT_EQ(row.second, FileTypeToObserver(row.first)) << row.first;
}

TEST(UpdateInfo, DescriptorsNameTheRecords) {
  // Checks the exact type id and name of each record's descriptor.
  EXPECT_EQ(0x996CD465u, UpdateInfoDescriptor()->type_id);
  EXPECT_STREQ("UpdateInfo", UpdateInfoDescriptor()->name);
  EXPECT_EQ(0x224BC44Fu, FileInfoDescriptor()->type_id);
  EXPECT_STREQ("FileInfo", FileInfoDescriptor()->name);
}

TEST(UpdateInfo, SerializesAndReadsBackEqual) {
  fakes::FrameworkLocator locator;
  // The binary serializer class must be registered with the fake locator before its interface can
  // be fetched below.
  ASSERT_EQ(oxa::kOk,
            locator.locator()->RegisterModuleClass(oxa::serialization::kClsidBinarySerializer,
                                                   {oxa::IBinarySerializer::kIid}));
  ASSERT_EQ(oxa::kOk, RegisterUpdateInfoDescriptors(locator.get()));
  ASSERT_EQ(oxa::kOk, RegisterUpdateInfoDescriptors(locator.get()));  // twice is harmless
  oxa::intrusive_ptr<oxa::IBinarySerializer> serializer;
  oxa::intrusive_ptr<oxa::IAllocator> allocator;
  ASSERT_EQ(oxa::kOk,
            locator.get()->GetInterface(oxa::IBinarySerializer::kIid, 0, serializer.Ref()));
  ASSERT_EQ(oxa::kOk, locator.get()->GetInterface(oxa::IAllocator::kIid, 0, allocator.Ref()));

  // Every field of the first file gets a non-default value so that a field lost in the round trip
  // shows up; the second file stays default.
  UpdateInfo info;
  info.component = u"AVS";
  info.release_date = 133547508000000000LL;
  FileInfo file;
  file.filename = u"base.avc";
  file.path = u"/data/b/";
  file.status = 2;
  file.apply_reaction = u"restart";
  file.apply_period = 36000000000LL * 24;
  file.file_type = 3;
  file.fix_name = u"fix1";
  info.files.push_back(file);
  info.files.push_back(FileInfo());

  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  // Serialize allocates the output buffer through the given allocator and reports its size; the
  // buffer is freed through the same allocator once read back.
  ASSERT_EQ(oxa::kOk,
            serializer->Serialize(&info, UpdateInfoDescriptor(), allocator.get(), &buffer, &size));
  UpdateInfo back;
  // Deserialize takes the address of a pointer to the target, here pointing at an existing record
  // to fill.
  void* target = &back;
  ASSERT_EQ(oxa::kOk, serializer->Deserialize(buffer, size, &target, UpdateInfoDescriptor()));
  allocator->Free(buffer);
  EXPECT_EQ(info.component, back.component);
  EXPECT_EQ(info.release_date, back.release_date);
  ASSERT_EQ(2u, back.files.size());
  EXPECT_EQ(file.filename, back.files[0].filename);
  EXPECT_EQ(file.path, back.files[0].path);
  EXPECT_EQ(2, back.files[0].status);
  EXPECT_EQ(file.apply_reaction, back.files[0].apply_reaction);
  EXPECT_EQ(file.apply_period, back.files[0].apply_period);
  EXPECT_EQ(3, back.files[0].file_type);
  EXPECT_EQ(file.fix_name, back.files[0].fix_name);
  // The default second entry survives the round trip as an entry with an empty file name.
  EXPECT_TRUE(back.files[1].filename.empty());

  // The descriptor's helper copies a whole record.
  UpdateInfo copy;
  UpdateInfoDescriptor()->helper->Copy(&info, &copy);
  // The copy carries both file entries along with their string fields.
  ASSERT_EQ(2u, copy.files.size());
  EXPECT_EQ(file.fix_name, copy.files[0].fix_name);
}

}  // namespace update_info_test
}  // namespace
