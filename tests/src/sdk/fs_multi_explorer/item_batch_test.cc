#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "explorer_interface.h"
#include "fakes/test_tree.h"

namespace fs_multi_explorer {
namespace {

using detail::FsItemImpl;
using detail::ItemBatch;

// Every entry comes out as the producer put it in: path, name, type and
// folder (runs of one folder, a change of folder, none), ordinary items with
// the taker's error record, and made items (errors) untouched and in order.
TEST(ItemBatch, ItemsComeOutAsTheyWentIn) {
  fakes::WalkableTempDir tmp;
  fakes::MakeDir(tmp / "a");
  auto cache = std::make_shared<detail::DescriptorCache>(4);
  std::shared_ptr<const VerifiedFolder> root, a;
  ASSERT_EQ(VerifiedFolder::OpenRoot(cache, tmp.path(), false, &root, nullptr), 0);
  {
    FolderLease lease;
    ASSERT_EQ(root->Open(&lease), 0);
    ASSERT_EQ(VerifiedFolder::Identify(lease, "a", &a), 0);
  }

  struct Case {
    std::string path, name;
    uint32_t type;
    std::shared_ptr<const VerifiedFolder> folder;
  };
  const std::vector<Case> cases = {
      {"/r/f1", "f1", File, root},
      {"/r/f2", "f2", File, root},
      {"/r/a", "a", Directory, root},
      {"/r/a/x", "x", File, a},
      {"/r/a/y", "y", File, a},
      // A name that is not the end of its path, and an empty one.
      {"/r/b", "other", File, root},
      {"/r/", "", Directory, nullptr},
      {"/r/a/z", "z", File, a},
  };
  ItemBatch batch;
  auto error =
      std::make_shared<FsItemImpl>("/r/bad", std::string(), 0, MakeFsError(EACCES), nullptr);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    batch.AddObject(cases[i].path, cases[i].name, cases[i].type, cases[i].folder);
    if (i == 3) batch.AddItem(error);
  }
  ASSERT_EQ(batch.Size(), cases.size() + 1);
  const auto no_error = MakeFsError(0);
  std::size_t next = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (i == 4) {
      EXPECT_EQ(batch.Take(next++, no_error), error);
    }
    SCOPED_TRACE(cases[i].path);
    const auto item = batch.Take(next++, no_error);
    EXPECT_EQ(item->GetPath(), cases[i].path);
    EXPECT_EQ(item->GetName(), cases[i].name);
    EXPECT_EQ(item->GetType(), cases[i].type);
    EXPECT_EQ(item->GetFolder(), cases[i].folder);
    EXPECT_EQ(item->GetError(), no_error);
    EXPECT_EQ(item->GetAttachment(), nullptr);
  }
}

}  // namespace
}  // namespace fs_multi_explorer
