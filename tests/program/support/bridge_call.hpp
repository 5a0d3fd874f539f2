// A call over the bridge of a served back end, for the tests that start the built program.
#pragma once

#include <gtest/gtest.h>

#include <httplib.h>

#include <string>

#include "json/json.hpp"
#include "tests/program/support/program_process.hpp"

namespace halcyra::program {

// The command's result, or the text "no response" when the bridge answered nothing; a status
// other than 200 fails the test.
inline json::Json bridge_call(const BridgeInfo& bridge, const std::string& command,
                              const json::Json& args) {
  httplib::Client client("127.0.0.1", bridge.port);
  client.set_read_timeout(60, 0);
  auto response = client.Post(("/invoke/" + command).c_str(),
                              {{"Authorization", "Bearer " + bridge.token}}, json::dump(args),
                              "application/json");
  if (!response) return "no response";
  EXPECT_EQ(response->status, 200) << command << ": " << response->body;
  return json::parse(response->body);
}

}  // namespace halcyra::program
