#include "varno/base/nocase_string.h"
#include <gtest/gtest.h>
