#include <gtest/gtest.h>

#include "varno/http/address.h"

namespace VARNO {
namespace {

TEST(UrlParser, PlaceholderBuilds) { EXPECT_NO_THROW(Address("http://h/a", nullptr)); }

}  // namespace
}  // namespace VARNO
