// One node run directly in an execution context of its own, as the runner runs it, with its
// failure turned into text so a table of cases can compare it.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "features/rpa/runner.hpp"
#include "tests/features/rpa/command_fixture.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"

namespace halcyra::rpa::testing {

class RpaNodeTest : public RpaCommandTest {
 protected:
  RpaNodeTest(const std::string& execution_id, const std::string& workflow_id)
      : ctx_{app_.app(), execution_id, workflow_id, stop_.get_token(), {}, std::nullopt} {}

  // The node's message, or "failed: " and the reason.
  std::string run(const std::string& kind, json::Json config) {
    try {
      return rpa_execute_node(ctx_, node("n", kind, std::move(config))).message;
    } catch (const std::exception& e) {
      return std::string("failed: ") + e.what();
    }
  }
  // Runs a reading kind with its output stored in "out": that value, or none (message then
  // holds what the node answered).
  std::optional<json::Json> stored_out(const std::string& kind, json::Json config,
                                       std::string& message) {
    config["outputVariable"] = "out";
    ctx_.variables.erase("out");
    message = run(kind, std::move(config));
    if (!ctx_.variables.contains("out")) return std::nullopt;
    return ctx_.variables["out"];
  }
  // The stored value, else the node's message.
  json::Json out(const std::string& kind, json::Json config) {
    std::string message;
    auto value = stored_out(kind, std::move(config), message);
    return value ? std::move(*value) : json::Json(message);
  }

  std::stop_source stop_;
  RpaExecutionContext ctx_;
};

}  // namespace halcyra::rpa::testing
