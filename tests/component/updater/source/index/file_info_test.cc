#include "varno/index/file_info.h"

#include <gtest/gtest.h>

namespace VARNO {
namespace {

TEST(FileInfoTest, Placeholder) { EXPECT_EQ(FileNameOrderClass("readme.INI"), 3); }

}  // namespace
}  // namespace VARNO
