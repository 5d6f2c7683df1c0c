#include <gtest/gtest.h>

#include "filtering_test_support.h"

namespace {
using namespace filtering_test;
}  // namespace
