/*
 * Checks the type-erased helper over types::vector_t<uint32_t>. Resize creates zeroed elements,
 * and GetElement accepts only indexes below the size and a non-null vector. The helper reports no
 * element type entry, but it gives the element size as 4.
 */
#include <gtest/gtest.h>

#include "oxa/metainfo/type_descriptor.h"

namespace oxa {
namespace {

TEST(SerVectorHelper, FollowsTheVectorSize) {
  SerVectorHelperForVector<uint32_t> helper;
  types::vector_t<uint32_t> v;
  EXPECT_EQ(helper.Resize(&v, 3), kOk);
  uint32_t n = 0;
  EXPECT_EQ(helper.GetSize(&v, &n), kOk);
  EXPECT_EQ(n, 3u);
  void* element = nullptr;
  ASSERT_EQ(helper.GetElement(&v, 2, &element), kOk);
  EXPECT_EQ(element, &v[2]);
  EXPECT_EQ(*static_cast<uint32_t*>(element), 0u);
  EXPECT_EQ(helper.GetElement(&v, 3, &element), kErrInvalidArgument);
  EXPECT_EQ(helper.GetElement(nullptr, 0, &element), kErrInvalidArgument);
  const detail::TypeEntry* type = nullptr;
  EXPECT_EQ(helper.GetElementType(&type), kErrNotFound);
  EXPECT_EQ(helper.GetElementSize(&n), kOk);
  EXPECT_EQ(n, 4u);
}

}  // namespace
}  // namespace oxa
