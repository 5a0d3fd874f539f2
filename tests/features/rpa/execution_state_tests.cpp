#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/features/rpa/command_fixture.hpp"
#include "features/rpa/execution_state.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"
#include "features/rpa/commands.hpp"
#include "tests/support/allocation_sweep.hpp"

namespace halcyra::rpa {
namespace {

namespace fs = std::filesystem;
using json::Json;

using testing::failure_of;

class RunState : public testing::RpaCommandTest {
 protected:
  RpaRunState& state() { return RpaRunState::of(app_.app()); }
};

TEST_F(RunState, OneExecutionAtATimeAndTheQueue) {
  EXPECT_EQ(json::dump(value_of("rpa_get_execution_status")),
            R"({"phase":"idle","executionId":null,"workflowId":null,"currentNodeId":null,"message":"等待运行","errorMessage":null})");
  std::stop_token first = state().start_execution("exec-1", "wf-1");
  EXPECT_EQ(failure_of([&] { state().start_execution("exec-2", "wf-2"); }), "已有 RPA 流程正在运行");
  for (int i = 0; i < 7; ++i) state().enqueue_run("wf-" + std::to_string(i));
  state().enqueue_run("wf-0");  // already queued, room left: no change, no failure
  EXPECT_EQ(state().queued().size(), 7u);
  state().enqueue_run("wf-7");
  // A full queue refuses the ninth request whether or not its id is already queued.
  for (const char* id : {"wf-9", "wf-3"}) {
    EXPECT_EQ(failure_of([&] { state().enqueue_run(id); }), "运行队列已满") << id;
  }
  EXPECT_EQ(state().queued().size(), 8u);
  EXPECT_EQ(state().dequeue_run(), "wf-0");
  EXPECT_EQ(state().queued().size(), 7u);

  // Stopping cancels the run, empties the queue and answers "stopping".
  RpaExecutionStatus stopping = state().stop_execution();
  EXPECT_EQ(stopping.phase, "stopping");
  EXPECT_EQ(stopping.message, "正在停止流程");
  EXPECT_TRUE(first.stop_requested());
  EXPECT_TRUE(state().queued().empty());
  EXPECT_EQ(state().dequeue_run(), std::nullopt);
  EXPECT_EQ(failure_of([&] { state().start_execution("exec-2", "wf-2"); }), "已有 RPA 流程正在运行");

  // The finished event ends the phase; a new run may start and gets a fresh token.
  rpa_emit_execution_event(app_.app(), "exec-1", "wf-1", "finished", std::nullopt, "流程已停止",
                           std::nullopt, "stopped");
  std::stop_token second = state().start_execution("exec-2", "wf-2");
  EXPECT_FALSE(second.stop_requested());
  EXPECT_EQ(state().status().message, "流程已开始");
}

TEST_F(RunState, EventsSetTheStatusAndGoToTheLogAndTheFrontEnd) {
  state().start_execution("exec-1", "wf-1");
  rpa_emit_execution_event(app_.app(), "exec-1", "wf-1", "nodeFailed", "n1", "boom", std::nullopt, "running");
  EXPECT_EQ(state().status().errorMessage, "boom");
  EXPECT_EQ(state().status().currentNodeId, "n1");
  rpa_emit_execution_event(app_.app(), "exec-1", "wf-1", "nodeStarted", "n2", "go", std::nullopt, "running");
  EXPECT_EQ(state().status().errorMessage, std::nullopt);

  RpaVariables variables = rpa_initial_variables({{" count ", "3"}, {"name", " Ada "}, {"count", "[1]"}});
  EXPECT_EQ(variables.at("count"), Json::array({1}));
  EXPECT_EQ(variables.at("name"), Json(" Ada "));
  RpaNode node = testing::node("n3", "desktopClick");
  rpa_pause_at_node(app_.app(), "exec-1", "wf-1", variables, node, "breakpoint", RpaSecretMask{});
  EXPECT_EQ(state().status().phase, "paused");

  auto log = value_of("rpa_get_execution_log", {{"executionId", "exec-1"}});
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2]["message"], "暂停在 desktopClick");
  EXPECT_EQ(log[2]["reason"], "breakpoint");
  EXPECT_EQ(log[2]["variables"]["name"], (Json{{"type", "string"}, {"value", " Ada "}}));
  EXPECT_EQ(log[2]["variables"]["count"], (Json{{"type", "array"}, {"value", "[1]"}}));
  EXPECT_NE(log[0]["timestamp"].get<std::string>().find("+00:00"), std::string::npos);
  auto emitted = app_.events().wait_for("rpa:execution-event");
  ASSERT_TRUE(emitted);
  EXPECT_NE(emitted->payload.find("\"nodeFailed\""), std::string::npos);

  // An execution id that could leave the logs folder writes no line.
  rpa_emit_execution_event(app_.app(), "../escape", "wf-1", "log", std::nullopt, "m", std::nullopt, "running");
  EXPECT_FALSE(fs::exists(app_.data_dir() / "rpa" / "escape.jsonl"));
}

TEST_F(RunState, DebugBreakpointsStepsAndResume) {
  EXPECT_EQ(error_of("rpa_set_debug_breakpoint", {{"nodeId", " "}, {"enabled", true}}), "断点节点不能为空");
  // Outside a debug run nothing changes.
  ASSERT_TRUE(app_.invoke("rpa_set_debug_breakpoint", {{"nodeId", "a"}, {"enabled", true}}).ok);
  EXPECT_FALSE(state().is_breakpoint("a"));
  EXPECT_EQ(failure_of([&] { state().wait_for_resume(); }), "当前不是调试运行");

  std::vector<RpaNode> nodes = {testing::node("s", "start"), testing::node("b", "log")};
  nodes[1].breakpoint = true;
  state().begin_debug("s", nodes);
  EXPECT_TRUE(state().is_breakpoint("s"));
  EXPECT_TRUE(state().is_breakpoint("b"));
  EXPECT_TRUE(state().take_step_request());
  EXPECT_FALSE(state().take_step_request());
  ASSERT_TRUE(app_.invoke("rpa_set_debug_breakpoint", {{"nodeId", "b"}, {"enabled", false}}).ok);
  EXPECT_FALSE(state().is_breakpoint("b"));

  EXPECT_EQ(failure_of([&] { state().debug_continue(); }), "当前没有暂停的调试");
  auto channel = state().wait_for_resume();
  std::thread stepper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state().debug_step();
  });
  std::stop_source stop;
  EXPECT_EQ(channel->wait(stop.get_token()), ResumeChannel::Outcome::kResumed);
  stepper.join();
  EXPECT_TRUE(state().take_step_request());

  // A receiver that went away: "调试已经结束".
  auto gone = state().wait_for_resume();
  gone->release_receiver();
  EXPECT_EQ(failure_of([&] { state().debug_continue(); }), "调试已经结束");

  // The end of the run drops the channel and wakes the waiting run.
  auto waiting = state().wait_for_resume();
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state().reset_debug_state();
  });
  EXPECT_EQ(waiting->wait(stop.get_token()), ResumeChannel::Outcome::kDropped);
  ender.join();
  EXPECT_FALSE(state().is_breakpoint("s"));
}


// Events and logs carry a value whole while it is small and its leading part when it is not.
TEST(EventValues, SmallValuesWholeLargeOnesCutToTheirLeadingPart) {
  Json storage;
  const RpaSecretMask no_secrets;
  Json small = Json::parse(R"({"a":[1,2.5,"x",null,true],"b":{"c":"d"}})");
  EXPECT_EQ(&rpa_event_value(small, storage, no_secrets), &small);  // no copy of a value that fits

  // A table of 10,000 rows of 20-character texts (about 240 KB): whole rows from the top.
  Json table = Json::array();
  for (int r = 0; r < 10000; ++r) {
    Json row = Json::array();
    for (int c = 0; c < 10; ++c) row.push_back(std::string(19, 'a' + c) + std::to_string(r % 10));
    table.push_back(std::move(row));
  }
  const Json& cut = rpa_event_value(table, storage, no_secrets);
  ASSERT_TRUE(cut.is_array());
  EXPECT_GT(cut.size(), 100u);
  EXPECT_LT(cut.size(), table.size());
  EXPECT_LE(json::dump(cut).size(), kRpaEventValueBytes + 64);
  for (std::size_t i = 0; i + 1 < cut.size(); ++i) ASSERT_EQ(cut[i], table[i]) << i;
  // The last row taken may itself be cut, never longer than the row it comes from.
  EXPECT_LE(cut.back().size(), table[cut.size() - 1].size());

  // A long text is cut on a character boundary and marked; the leading members of an object.
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "é";  // two bytes each
  const Json& cut_text = rpa_event_value(Json(text), storage, no_secrets);
  std::string got = cut_text.get<std::string>();
  EXPECT_TRUE(util::is_valid_utf8(got));
  EXPECT_TRUE(got.ends_with("…"));
  EXPECT_LE(got.size(), kRpaEventValueBytes + 3);
  EXPECT_EQ(text.substr(0, got.size() - 3), got.substr(0, got.size() - 3));
  Json object = Json::object();
  for (int i = 0; i < 5000; ++i) object["key" + std::to_string(i)] = std::string(30, 'v');
  const Json& cut_object = rpa_event_value(object, storage, no_secrets);
  ASSERT_TRUE(cut_object.is_object());
  EXPECT_LT(cut_object.size(), object.size());
  EXPECT_EQ(cut_object.begin().key(), "key0");

  // The pause snapshot describes the cut value: its type stays, its text is bounded.
  RpaVariables variables{{"table", table}, {"n", Json(3)}};
  Json snapshot = rpa_variables_snapshot(variables, no_secrets);
  EXPECT_EQ(snapshot["table"]["type"], Json("array"));
  EXPECT_LE(snapshot["table"]["value"].get<std::string>().size(), kRpaEventValueBytes + 64);
  EXPECT_EQ(snapshot["n"], Json::parse(R"({"type":"number","value":"3"})"));
}

// An allocation that fails while the run state's locks are held fails that call alone: the next
// call is answered, not refused as a broken state.
TEST_F(RunState, AnAllocationFailingUnderTheLockFailsThatCallAlone) {
  ipc::CommandTable table;
  register_rpa_commands(table);
  state().begin_debug(std::nullopt, {});
  auto answered = [](const ipc::Reply& reply) {
    auto answer = halcyra::testing::to_result(reply);
    EXPECT_TRUE(answer.ok) << answer.error;
  };
  const halcyra::testing::SweptCommand cases[] = {
      // A breakpoint of its own for each call, so that each inserts into the set.
      {"rpa_set_debug_breakpoint",
       [](std::size_t n) {
         return Json{
             {"nodeId", "a-node-id-longer-than-a-short-text-" + std::to_string(1000000 + n)},
             {"enabled", true}};
       },
       answered},
      {"rpa_get_execution_status", [](std::size_t) { return Json::object(); }, answered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_GT(halcyra::testing::sweep_allocation_failures(app_.app(), table, c), 0u);
  }
  EXPECT_TRUE(state().is_breakpoint("a-node-id-longer-than-a-short-text-1000000"));
  value_of("rpa_set_debug_breakpoint", Json{{"nodeId", "last"}, {"enabled", true}});
  EXPECT_TRUE(state().is_breakpoint("last"));
}

}  // namespace
}  // namespace halcyra::rpa
