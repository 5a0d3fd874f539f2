// The shell commands' test application: a command line run and a cancel, as the page calls them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.hpp"

namespace halcyra::shell::testing {

class ShellCommandFixture : public ::testing::Test {
 protected:
  halcyra::testing::TestApp app_{false};
  json::Json run(const json::Json& params) {
    auto r = app_.invoke("shell_execute_command", {{"params", params}});
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  }
  json::Json cancel(const std::string& id) {
    auto r = app_.invoke("shell_cancel_command", {{"clientRequestId", id}});
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  }
};

}  // namespace halcyra::shell::testing
