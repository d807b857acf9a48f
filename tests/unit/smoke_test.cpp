#include <gtest/gtest.h>
#include "links/adapter.h"
TEST(Smoke, Builds) { SUCCEED(); }
