// Archive objects on several threads share one record store: the updater's
// registrations and date may come while a start-up unpacks.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "bases_test_support.h"
#include "fakes/temp_dir.h"

namespace zemsdk {
namespace {

// A date set for the next save survives a start-up's unpack in between,
// which reads the records file again.
TEST(BasesArchiveConcurrency, ADateWaitingForTheNextSaveOutlivesAnUnpack) {
  // The first unpack writes the records file, so the second unpack below reads an existing one
  // again.
  fakes::TempDir dir;
  const std::string folder = dir / "unpack";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  bases_test::ArchivePlan plan;
  plan.members = {{"Data/d.dat", "d"}};
  const std::string archive = dir / "bases.aac";
  const bases_test::Region region = bases_test::MakeArchive(archive, plan);
  ASSERT_EQ(bases_test::UnpackFile(archive, region, folder, kArchArm).code, 0);
  // This object is separate from the ones UnpackFile creates, so the date must survive an unpack
  // made through another object.
  auto archive_object = CreateBasesArchive();
  archive_object->SetPrimaryIndexDate(1234);
  ASSERT_EQ(bases_test::UnpackFile(archive, region, folder, kArchArm).code, 0);
  EXPECT_EQ(archive_object->GetPrimaryIndexDate(), 1234);
}

TEST(BasesArchiveConcurrency, UnpackAndRegistrationsShareTheRecords) {
  fakes::TempDir dir;
  const std::string folder = dir / "unpack";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  bases_test::ArchivePlan plan;
  plan.members = {{"Bases/arm/e.mox", std::string(30000, 'e')}, {"Data/d.dat", "d"}};
  const std::string archive = dir / "bases.aac";
  const bases_test::Region region = bases_test::MakeArchive(archive, plan);
  ASSERT_EQ(bases_test::UnpackFile(archive, region, folder, kArchArm).code, 0);
  // The registered file lies in the "d" folder, so its record key is "d/registered.dat", the key
  // the final check looks for.
  const std::string registered = folder + "/d/registered.dat";
  bases_test::WriteFile(registered, "from the updater");

  // Both threads run 15 rounds at once, so unpacks reread and rewrite the records while
  // registrations and date changes go on.
  constexpr int kRounds = 15;
  std::thread unpacker([&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(bases_test::UnpackFile(archive, region, folder, kArchArm).code, 0);
    }
  });
  std::thread updater([&] {
    auto archive_object = CreateBasesArchive();
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(archive_object->RegisterFiles({registered}, "upd").code, 0);
      archive_object->SetPrimaryIndexDate(i);
      EXPECT_EQ(archive_object->GetPrimaryIndexDate(), i);
      // This object never unpacks, yet it must name the "b" folder of the tree the unpacks fill.
      EXPECT_EQ(archive_object->GetBasesFolder(), folder + "/b");
    }
  });
  unpacker.join();
  updater.join();
  // After both threads end, every record must match its file and the registration must still be
  // there.
  const fakes::CommandResult check = bases_test::CheckBifDat(folder);
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find("\"key\": \"d/registered.dat\""), std::string::npos);
}

}  // namespace
}  // namespace zemsdk
