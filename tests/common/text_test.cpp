#include <gtest/gtest.h>
#include "common/text.h"
TEST(Placeholder, Builds) { EXPECT_EQ(sg::trim(L" a "), L"a"); }
