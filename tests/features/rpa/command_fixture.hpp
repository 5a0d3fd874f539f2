// A test application with the RPA commands and the two questions most tests ask of a call.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.hpp"

namespace halcyra::rpa::testing {

class RpaCommandTest : public ::testing::Test {
 protected:
  json::Json value_of(const std::string& command, const json::Json& args = json::Json::object()) {
    auto result = app_.invoke(command, args);
    EXPECT_TRUE(result.ok) << command << ": " << result.error;
    return result.value;
  }
  std::string error_of(const std::string& command, const json::Json& args = json::Json::object()) {
    auto result = app_.invoke(command, args);
    EXPECT_FALSE(result.ok) << command;
    return result.error;
  }

  halcyra::testing::TestApp app_{false};
};

}  // namespace halcyra::rpa::testing
