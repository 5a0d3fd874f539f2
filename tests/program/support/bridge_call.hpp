// A call over the bridge of a served back end, for the tests that start the built program.
#pragma once

#include <gtest/gtest.h>

#include <httplib.h>

#include <string>
#include <utility>

#include "json/json.hpp"
#include "tests/program/support/program_process.hpp"

namespace halcyra::program {

// What the bridge answered a command: its status and its body (a failed command's is its error
// text, quoted), or status 0 and the text "no response" when it answered nothing.
struct BridgeReply {
  int status = 0;
  json::Json body;
};
inline BridgeReply bridge_reply(const BridgeInfo& bridge, const std::string& command,
                                const json::Json& args) {
  httplib::Client client("127.0.0.1", bridge.port);
  client.set_read_timeout(60, 0);
  auto response = client.Post(("/invoke/" + command).c_str(),
                              {{"Authorization", "Bearer " + bridge.token}}, json::dump(args),
                              "application/json");
  if (!response) return {0, "no response"};
  return {response->status, json::parse(response->body)};
}

// The command's result, or the text "no response" when the bridge answered nothing; a status
// other than 200 fails the test.
inline json::Json bridge_call(const BridgeInfo& bridge, const std::string& command,
                              const json::Json& args) {
  BridgeReply reply = bridge_reply(bridge, command, args);
  if (reply.status != 0) {
    EXPECT_EQ(reply.status, 200) << command << ": " << json::dump(reply.body);
  }
  return std::move(reply.body);
}

}  // namespace halcyra::program
