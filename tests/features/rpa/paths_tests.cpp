#include <gtest/gtest.h>

#include <string>

#include "features/rpa/paths.hpp"
#include "tests/features/rpa/env_override.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"

namespace halcyra::rpa {
namespace {

using testing::EnvOverride;

TEST(ExpandHomePath, Cases) {
  EnvOverride home("HOME", "/home/ada");
  EnvOverride profile("USERPROFILE", nullptr);
  // The text comes from the path reader, which trimmed what the author typed; what is left,
  // a placeholder's value included, is kept to its last byte.
  EXPECT_EQ(rpa_expand_home_path("~/docs/a.txt"), "/home/ada/docs/a.txt");
  EXPECT_EQ(rpa_expand_home_path("~/docs/a.txt "), "/home/ada/docs/a.txt ");
  EXPECT_EQ(rpa_expand_home_path("d.txt\n"), "d.txt\n");
  EXPECT_EQ(rpa_expand_home_path(" ~/x"), " ~/x");  // a name beginning with a blank
  EXPECT_EQ(rpa_expand_home_path("~/"), "/home/ada/");
  EXPECT_EQ(rpa_expand_home_path("~"), "~");
  EXPECT_EQ(rpa_expand_home_path("~\\docs"), "~\\docs");
  EXPECT_EQ(rpa_expand_home_path("C:\\x\\y"), "C:\\x\\y");
  EXPECT_EQ(rpa_expand_home_path("rel/a"), "rel/a");
  EXPECT_EQ(testing::failure_of([] { rpa_expand_home_path("   "); }), "路径不能为空");
  EXPECT_EQ(testing::failure_of([] { rpa_expand_home_path(" \t\n"); }), "路径不能为空");
  {
    EnvOverride no_home("HOME", nullptr);
    EnvOverride windows("USERPROFILE", "/profiles/ada/");
    EXPECT_EQ(rpa_expand_home_path("~/x"), "/profiles/ada/x");
  }
  EnvOverride no_home("HOME", nullptr);
  EXPECT_EQ(testing::failure_of([] { rpa_expand_home_path("~/x"); }), "无法确定用户主目录");
}

}  // namespace
}  // namespace halcyra::rpa
