#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "version.h"

// The version is generated from the project's: every other test compares against kVersion, so only
// this one notices a placeholder left unfilled.
TEST(Smoke, VersionGeneratedFromTheProject) {
  const std::string v(loomlink::kVersion);
  EXPECT_TRUE(std::regex_match(v, std::regex(R"(\d+\.\d+\.\d+)"))) << v;
  EXPECT_EQ(loomlink::kUserAgent, "LoomLink/" + v);
}
