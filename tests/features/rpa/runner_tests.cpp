#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "tests/features/rpa/command_fixture.hpp"
#include "features/rpa/execution_log.hpp"
#include "features/rpa/execution_state.hpp"
#include "features/rpa/graph_check.hpp"
#include "features/rpa/revisions.hpp"
#include "features/rpa/runner.hpp"
#include "util/error.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;
using testing::edge;
using testing::failure_of;
using testing::node;

RpaWorkflow workflow_of(std::string id, std::vector<RpaNode> nodes, std::vector<RpaEdge> edges,
                        std::vector<RpaVariable> variables = {}) {
  RpaWorkflow wf;
  wf.id = std::move(id);
  wf.name = "Runner test";
  wf.updatedAt = "2026-01-01T00:00:00+00:00";
  wf.nodes = std::move(nodes);
  wf.edges = std::move(edges);
  wf.variables = std::move(variables);
  return wf;
}

// Orders over table rows: rows with qty above 2 go through a try/catch whose try branch is a
// SSH node (its family is not built, so it fails and the catch branch logs the error).
RpaWorkflow orders_workflow() {
  return workflow_of(
      "wf-orders1",
      {node("s", "start"),
       node("fe", "foreach", {{"list", "${rows}"}, {"itemVariable", "row"}, {"indexVariable", "i"}}),
       node("c", "condition", {{"left", "${row.qty}"}, {"operator", "gt"}, {"right", 2}}),
       node("tc", "tryCatch", {{"errorVariable", "err"}}),
       node("js", "sshExec", {{"command", "true"}}),
       node("lg", "log", {{"message", "caught ${row.name}"}}),
       node("e", "end")},
      {edge("s", "fe"), edge("fe", "c", "body"), edge("fe", "e", "done"),
       edge("c", "tc", "true"), edge("c", "fe", "false"), edge("tc", "js", "try"),
       edge("tc", "lg", "catch"), edge("tc", "fe", "done")},
      {{"rows", R"([{"name":"a","qty":1},{"name":"b","qty":5},{"name":"c","qty":7}])"}});
}

class Runner : public testing::RpaCommandTest {
 protected:
  RpaExecutionContext context(const RpaWorkflow& wf) {
    return RpaExecutionContext{app_.app(), "exec-test", wf.id, stop_.get_token(),
                               rpa_initial_variables(wf.variables), std::nullopt};
  }
  // The node events of the run so far: (kind, nodeId, message).
  std::vector<std::string> node_events() {
    std::vector<std::string> out;
    for (const auto& event : app_.events().events()) {
      if (event.name != "rpa:execution-event") continue;
      Json payload = json::parse(event.payload);
      if (!payload["nodeId"].is_string()) continue;
      out.push_back(payload["kind"].get<std::string>() + " " +
                    payload["nodeId"].get<std::string>() + " " +
                    payload["message"].get<std::string>());
    }
    return out;
  }
  std::size_t count_of(const std::string& text) {
    auto events = node_events();
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), text));
  }
  std::stop_source stop_;
};

TEST_F(Runner, ForeachConditionTryCatchAndAFamilyNotBuilt) {
  RpaWorkflow wf = orders_workflow();
  ASSERT_EQ(rpa_check_workflow(wf), std::nullopt);
  auto ctx = context(wf);
  EXPECT_EQ(rpa_run_execution({}, std::string("s"), ctx, wf), RpaFlow::Stop);
  EXPECT_EQ(ctx.variables.at("i"), Json(2u));
  EXPECT_EQ(ctx.variables.at("row")["name"], Json("c"));
  std::string not_built = "节点类型 sshExec 所属的功能（SSH）在此版本中尚未提供";
  EXPECT_EQ(ctx.variables.at("err"), Json(not_built));
  EXPECT_EQ(count_of("nodeSucceeded c 条件结果：否"), 1u);
  EXPECT_EQ(count_of("nodeSucceeded c 条件结果：是"), 2u);
  EXPECT_EQ(count_of("nodeFailed js " + not_built), 2u);
  EXPECT_EQ(count_of("log tc 捕获异常：" + not_built), 2u);
  EXPECT_EQ(count_of("nodeSucceeded lg caught b"), 1u);
  EXPECT_EQ(count_of("nodeSucceeded tc 异常已处理"), 2u);
  EXPECT_EQ(count_of("nodeSucceeded fe 循环完成，共执行 3 次"), 1u);
  EXPECT_EQ(node_events().back(), "nodeSucceeded e 流程结束");
}

// A time limit that is no number fails its node with the node's own event, like any other
// parameter error, and the run ends with the same text.
TEST_F(Runner, ATimeLimitThatIsNoNumberFailsItsNode) {
  struct Case {
    RpaNode action;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {node("a", "log", {{"message", "hi"}, {"timeoutMs", "abc"}}), "「abc」不是数字"},
      {node("a", "wait", {{"waitMs", "soon"}}), "「soon」不是数字"},
  };
  for (const Case& c : cases) {
    RpaWorkflow wf = workflow_of("wf-limit01", {node("s", "start"), c.action, node("e", "end")},
                                 {edge("s", "a"), edge("a", "e")});
    auto ctx = context(wf);
    EXPECT_EQ(failure_of([&] { rpa_run_execution({}, std::string("s"), ctx, wf); }), c.failure);
    EXPECT_EQ(node_events().back(), "nodeFailed a " + c.failure);
  }
}

TEST_F(Runner, LoopsBreakContinueAndTheirLimits) {
  // loop of 5 whose body breaks at index 2: two iterations completed.
  RpaWorkflow wf = workflow_of(
      "wf-loops01",
      {node("s", "start"), node("lp", "loop", {{"count", 5}, {"indexVariable", "i"}}),
       node("c", "condition", {{"left", "${i}"}, {"operator", "equals"}, {"right", 2}}),
       node("b", "breakLoop"), node("k", "continueLoop"), node("e", "end")},
      {edge("s", "lp"), edge("lp", "c", "body"), edge("lp", "e", "done"), edge("c", "b", "true"),
       edge("c", "k", "false")});
  auto ctx = context(wf);
  EXPECT_EQ(rpa_run_execution({}, std::string("s"), ctx, wf), RpaFlow::Stop);
  EXPECT_EQ(count_of("nodeSucceeded lp 循环完成，共执行 2 次"), 1u);

  struct Case {
    RpaNode loop;
    std::string failure;
  };
  std::vector<Case> cases = {
      {node("lp", "loop", {{"count", 100001}}), "循环次数必须在 0 到 100000 之间"},
      {node("lp", "loop", {{"count", "x"}}), "「x」不是数字"},
      {node("lp", "foreach", {{"list", "{}"}}), "「{}」不是列表"},
      {node("lp", "whileLoop", {{"maxIterations", 3}, {"left", 1}, {"operator", "equals"}, {"right", 1}}),
       "条件循环超过最大次数 3"},
      {node("lp", "foreachDict", {{"dict", 4}}), "4 不是字典"},
  };
  for (const Case& c : cases) {
    RpaWorkflow failing = workflow_of("wf-loops02", {node("s", "start"), c.loop, node("e", "end")},
                                      {edge("s", "lp"), edge("lp", "e", "done")});
    auto fctx = context(failing);
    EXPECT_EQ(failure_of([&] { rpa_run_execution({}, std::string("s"), fctx, failing); }), c.failure);
    EXPECT_EQ(node_events().back(), "nodeFailed lp " + c.failure);
  }

  // foreachDict walks keys in document order; breakLoop outside a loop ends the walk.
  RpaWorkflow dict = workflow_of(
      "wf-loops03",
      {node("s", "start"),
       node("fd", "foreachDict", {{"dict", R"({"b":1,"a":2})"}, {"keyVariable", "k"}, {"valueVariable", "v"}}),
       node("b", "breakLoop")},
      {edge("s", "fd"), edge("fd", "b", "done")});
  auto dctx = context(dict);
  EXPECT_EQ(rpa_run_execution({}, std::string("s"), dctx, dict), RpaFlow::Break);
  EXPECT_EQ(dctx.variables.at("k"), Json("a"));
  EXPECT_EQ(dctx.variables.at("v"), Json(2));
}

TEST_F(Runner, StepLimitMissingNodesDisabledNodesAndTheEndNode) {
  // A path back to an earlier node without a loop node runs into the step limit.
  RpaWorkflow cycle = workflow_of("wf-cycle01", {node("a", "start"), node("b", "start")},
                                  {edge("a", "b"), edge("b", "a")});
  auto ctx = context(cycle);
  ctx.step_count = kRpaMaxSteps - 4;
  EXPECT_EQ(failure_of([&] { rpa_run_execution({}, std::string("a"), ctx, cycle); }),
            "执行步数超过上限，请检查流程是否陷入死循环");
  EXPECT_EQ(ctx.step_count, kRpaMaxSteps + 1);

  RpaWorkflow missing = workflow_of("wf-miss001", {node("a", "start")}, {edge("a", "zz")});
  auto mctx = context(missing);
  EXPECT_EQ(failure_of([&] { rpa_run_execution({}, std::string("a"), mctx, missing); }),
            "执行到了不存在的节点");
  EXPECT_EQ(mctx.step_count, 2u);

  // A disabled end node is skipped; the end node given by the run stops after it ran.
  RpaNode disabled_end = node("x", "end");
  disabled_end.disabled = true;
  RpaWorkflow wf = workflow_of("wf-ends0001",
                               {node("a", "start"), disabled_end, node("l", "log", {{"message", "m"}}),
                                node("e", "end")},
                               {edge("a", "x"), edge("x", "l"), edge("l", "e")});
  auto ectx = context(wf);
  EXPECT_EQ(rpa_run_execution({}, std::string("a"), ectx, wf), RpaFlow::Stop);
  EXPECT_EQ(count_of("log x 节点已禁用，已跳过"), 1u);
  EXPECT_EQ(count_of("nodeStarted x 开始执行 end"), 0u);
  auto end_ctx = context(wf);
  end_ctx.end_node_id = "l";
  EXPECT_EQ(rpa_run_execution({}, std::string("a"), end_ctx, wf), RpaFlow::Stop);
  EXPECT_EQ(count_of("nodeSucceeded e 流程结束"), 1u);

  // The stop signal ends the walk at the next step.
  stop_.request_stop();
  auto sctx = context(wf);
  EXPECT_EQ(failure_of([&] { rpa_run_execution({}, std::string("a"), sctx, wf); }), "流程已停止");
}

TEST_F(Runner, FlowNodesAndDispatch) {
  RpaWorkflow wf = workflow_of("wf-flow0001", {}, {});
  auto ctx = context(wf);
  ctx.variables["n"] = Json(3);
  struct Case {
    RpaNode node;
    std::string result;
  };
  std::vector<Case> cases = {
      {node("a", "assert", {{"left", "${n}"}, {"operator", "equals"}, {"right", 3}}), "断言通过"},
      {node("a", "assert", {{"left", 1}, {"operator", "equals"}, {"right", 2}}), "failed: 断言失败"},
      {node("a", "assert", {{"left", 1}, {"operator", "equals"}, {"right", 2}, {"message", " n=${n} "}}),
       "failed:  n=3 "},
      {node("a", "assert", {{"left", 1}, {"operator", "near"}, {"right", 2}}),
       "failed: 不支持的比较运算符：near"},
      {node("p", "probability", {{"probability", 100}}), "概率 100% ，本次命中 true"},
      {node("p", "probability", {{"probability", -5}}), "概率 0% ，本次未命中 false"},
      {node("p", "probability", {{"probability", 12.5}}), ""},
      {node("w", "wait", {{"waitMs", -10}}), "已等待 0 毫秒"},
      {node("w", "wait", {{"waitMs", "soon"}}), "failed: 「soon」不是数字"},
      {node("x", "end"), "failed: 控制节点 end 不能单独执行"},
      {node("x", "foreach"), "failed: 控制节点 foreach 不能单独执行"},
      {node("x", "forEach"), "failed: 不支持的节点类型：forEach"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      RpaNodeOutput out = rpa_execute_node(ctx, c.node);
      got = out.message + (out.handle ? " " + *out.handle : "");
    } catch (const util::Error& e) {
      got = std::string("failed: ") + e.what();
    }
    if (c.result.empty()) EXPECT_TRUE(got.starts_with("概率 12.5% ，本次")) << got;
    else EXPECT_EQ(got, c.result);
  }
}

TEST_F(Runner, SubWorkflowsShareTheRunAndNestAtMostEightDeep) {
  RpaWorkflow child = workflow_of(
      "wf-child001",
      {node("cs", "start"), node("cl", "log", {{"message", "child ${who}"}}), node("ce", "end")},
      {edge("cs", "cl"), edge("cl", "ce")}, {{"who", ""}});
  rpa_save_workflow(app_.app(), child);
  RpaWorkflow parent = workflow_of(
      "wf-parent01",
      {node("s", "start"), node("r", "runWorkflow", {{"workflowId", "wf-child001"}}), node("e", "end")},
      {edge("s", "r"), edge("r", "e")}, {{"who", "parent"}});
  auto ctx = context(parent);
  EXPECT_EQ(rpa_run_execution({}, std::string("s"), ctx, parent), RpaFlow::Stop);
  EXPECT_EQ(count_of("nodeSucceeded cl child parent"), 1u);
  EXPECT_EQ(count_of("nodeSucceeded r 子流程「wf-child001」执行完成"), 1u);
  EXPECT_EQ(ctx.depth, 0u);

  RpaWorkflow self = workflow_of(
      "wf-selfcall",
      {node("s", "start"), node("r", "runWorkflow", {{"workflowId", "wf-selfcall"}}), node("e", "end")},
      {edge("s", "r"), edge("r", "e")});
  rpa_save_workflow(app_.app(), self);
  auto sctx = context(self);
  EXPECT_EQ(failure_of([&] { rpa_run_execution({}, std::string("s"), sctx, self); }),
            "子流程嵌套超过 8 层");
  EXPECT_EQ(sctx.depth, 0u);
  EXPECT_EQ(count_of("nodeFailed r 子流程嵌套超过 8 层"), 9u);
}

// The run commands, end to end through the command table.
class RunCommands : public testing::RpaCommandTest {
 protected:
  void save(const RpaWorkflow& wf) { value_of("rpa_save_workflow", {{"workflow", json::encode(wf)}}); }
  // Waits (bounded) until the status has the phase.
  Json wait_for_phase(const std::string& phase) {
    Json status;
    for (int i = 0; i < 500; ++i) {
      status = value_of("rpa_get_execution_status");
      if (status["phase"] == Json(phase)) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "phase " << phase << " not reached: " << json::dump(status);
    return status;
  }
};

TEST_F(RunCommands, RunToTheEndWithTheRunLog) {
  save(orders_workflow());
  Json started = value_of("rpa_run_workflow", {{"id", "wf-orders1"}, {"headless", false}});
  EXPECT_EQ(started["phase"], Json("running"));
  EXPECT_EQ(started["message"], Json("流程已开始"));
  Json done = wait_for_phase("completed");
  EXPECT_EQ(done["message"], Json("流程已完成"));
  auto log = rpa_get_execution_log(app_.app(), done["executionId"].get<std::string>());
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log.front().kind, "started");
  EXPECT_EQ(log.back().kind, "finished");
  std::size_t with_variables = 0;
  for (const auto& event : log) {
    EXPECT_EQ(event.variables.has_value(), event.kind == "nodeSucceeded") << event.kind;
    if (event.variables) ++with_variables;
  }
  EXPECT_EQ(with_variables, 10u);  // s, c three times, tc twice, lg, fe, e

  EXPECT_EQ(error_of("rpa_run_workflow", {{"id", "wf-nothere"}, {"headless", false}}), "工作流不存在");
  EXPECT_EQ(error_of("rpa_run_workflow_from_node", {{"id", "wf-orders1"}, {"nodeId", "zz"}}),
            "指定的节点不存在");
}

// A run holding a large value sends and logs its leading part with every node's success, so
// a line costs a bounded size however large the run's variables grow; small ones go whole.
TEST_F(RunCommands, ALargeVariableGoesIntoEventsAndTheLogAsItsLeadingPart) {
  std::string rows = "[";
  for (int i = 0; i < 20000; ++i) rows += (i ? ",\"" : "\"") + std::string(20, 'r') + std::to_string(i) + "\"";
  rows += "]";
  save(workflow_of("wf-large01", {node("s", "start"), node("e", "end")}, {edge("s", "e")},
                   {{"big", rows}, {"small", "[1,2,3]"}}));
  value_of("rpa_run_workflow", {{"id", "wf-large01"}, {"headless", false}});
  Json done = wait_for_phase("completed");
  auto log = rpa_get_execution_log(app_.app(), done["executionId"].get<std::string>());
  Json whole = json::parse(rows);
  std::size_t succeeded = 0;
  for (const auto& event : log) {
    if (!event.variables) continue;
    ++succeeded;
    const Json& vars = event.variables->value;
    EXPECT_EQ(vars.at("small"), Json::parse("[1,2,3]"));
    const Json& big = vars.at("big");
    ASSERT_TRUE(big.is_array());
    EXPECT_GT(big.size(), 100u);
    EXPECT_LT(big.size(), whole.size());
    EXPECT_EQ(big[0], whole[0]);
    EXPECT_EQ(big[big.size() - 2], whole[big.size() - 2]);
  }
  EXPECT_EQ(succeeded, 2u);
  for (const auto& event : app_.events().events()) {
    if (event.name == "rpa:execution-event") {
      EXPECT_LT(event.payload.size(), kRpaEventValueBytes + 4096);
    }
  }
}

TEST_F(RunCommands, DebugPauseStepQueueAndStop) {
  save(orders_workflow());
  RpaWorkflow other = testing::linear_workflow("wf-linear1");
  save(other);
  EXPECT_EQ(error_of("rpa_debug_continue"), "当前没有暂停的调试");

  // A debug run pauses before its first node; a plain run is queued behind it, others refused.
  value_of("rpa_debug_workflow", {{"id", "wf-orders1"}});
  Json paused = wait_for_phase("paused");
  EXPECT_EQ(paused["currentNodeId"], Json("s"));
  Json queued = value_of("rpa_run_workflow", {{"id", "wf-linear1"}, {"headless", false}});
  EXPECT_EQ(queued["message"], Json("已加入队列"));
  EXPECT_EQ(queued["workflowId"], Json("wf-orders1"));
  EXPECT_EQ(error_of("rpa_run_workflow", {{"id", "wf-linear1"}, {"headless", true}}),
            "已有 RPA 流程正在运行");

  // Step pauses again at the next node; continue runs to the end; the queued run follows.
  value_of("rpa_debug_step");
  for (int i = 0; i < 500; ++i) {
    if (value_of("rpa_get_execution_status")["currentNodeId"] == Json("fe") &&
        value_of("rpa_get_execution_status")["phase"] == Json("paused"))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(value_of("rpa_get_execution_status")["currentNodeId"], Json("fe"));
  value_of("rpa_debug_continue");
  Json done = wait_for_phase("completed");
  for (int i = 0; i < 500 && done["workflowId"] != Json("wf-linear1"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done = value_of("rpa_get_execution_status");
  }
  EXPECT_EQ(done["workflowId"], Json("wf-linear1"));
  EXPECT_EQ(done["phase"], Json("completed"));

  // Stopping a paused run ends it as stopped.
  value_of("rpa_debug_workflow_from_node", {{"id", "wf-orders1"}, {"nodeId", "fe"}, {"endNodeId", "e"}});
  wait_for_phase("paused");
  EXPECT_EQ(value_of("rpa_stop_execution")["phase"], Json("stopping"));
  Json stopped = wait_for_phase("stopped");
  EXPECT_EQ(stopped["message"], Json("流程已停止"));
  EXPECT_EQ(error_of("rpa_debug_continue"), "当前没有暂停的调试");
}

// The queue's events: (executionId, workflowId, kind, nodeId, message, phase) of each event
// not sent by a run's own task.
std::vector<std::string> queue_events(halcyra::testing::TestApp& app) {
  std::vector<std::string> out;
  for (const auto& event : app.events().events()) {
    if (event.name != "rpa:execution-event") continue;
    Json e = json::parse(event.payload);
    if (e["message"].get<std::string>().rfind("队列中的流程无法开始：", 0) != 0) continue;
    std::string execution = e["executionId"].get<std::string>();
    out.push_back((execution == "queue" ? execution : "new") + " " +
                  e["workflowId"].get<std::string>() + " " + e["kind"].get<std::string>() + " " +
                  json::dump(e["nodeId"]) + " " + e["message"].get<std::string>() + " " +
                  e["phase"].get<std::string>());
  }
  return out;
}

TEST_F(RunCommands, QueuedRunsThatCannotStartAreReported) {
  // A stored workflow that no longer passes the graph check (saving refuses it, so the file is
  // written over): its start node is gone.
  RpaWorkflow broken = testing::linear_workflow("wf-broken1");
  save(broken);
  broken.nodes.erase(broken.nodes.begin());
  broken.edges.clear();
  std::ofstream(rpa_workflow_path(app_.app(), broken.id), std::ios::trunc)
      << json::dump(json::encode(broken));
  save(testing::linear_workflow("wf-linear1"));
  save(orders_workflow());
  const std::string check_failure = *rpa_check_workflow(broken);
  auto& state = RpaRunState::of(app_.app());

  // An empty queue: nothing happens.
  rpa_run_queue(app_.app());
  EXPECT_TRUE(queue_events(app_).empty());

  // While a debug run waits, the queued run cannot be registered: it is dropped with the event
  // under a new execution id, the rest of the queue waits, and the paused run keeps its status.
  value_of("rpa_debug_workflow", {{"id", "wf-orders1"}});
  Json paused = wait_for_phase("paused");
  state.enqueue_run("wf-linear1");
  state.enqueue_run("wf-gone0001");
  rpa_run_queue(app_.app());
  EXPECT_EQ(queue_events(app_),
            std::vector<std::string>{"new wf-linear1 log null 队列中的流程无法开始：已有 RPA 流程正在运行 failed"});
  EXPECT_EQ(state.queued(), std::vector<std::string>{"wf-gone0001"});
  Json still = value_of("rpa_get_execution_status");
  EXPECT_EQ(still["phase"], Json("paused"));
  EXPECT_EQ(still["executionId"], paused["executionId"]);

  // At the end of the debug run the queue drains: a missing workflow and one that fails the
  // check are reported under "queue", then the good one starts.
  state.enqueue_run("wf-broken1");
  state.enqueue_run("wf-linear1");
  value_of("rpa_debug_continue");
  Json done;
  for (int i = 0; i < 500; ++i) {
    done = value_of("rpa_get_execution_status");
    if (done["workflowId"] == Json("wf-linear1") && done["phase"] == Json("completed")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(done["phase"], Json("completed"));
  EXPECT_EQ(done["workflowId"], Json("wf-linear1"));
  auto events = queue_events(app_);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], "queue wf-gone0001 log null 队列中的流程无法开始：工作流不存在 failed");
  EXPECT_EQ(events[2], "queue wf-broken1 log null 队列中的流程无法开始：" + check_failure + " failed");
  // Both gather in the run log of the execution "queue".
  auto log = rpa_get_execution_log(app_.app(), "queue");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].workflowId, "wf-gone0001");
  EXPECT_EQ(log[1].workflowId, "wf-broken1");
}

TEST_F(RunCommands, ShuttingDownEndsAPausedDebugRun) {
  save(orders_workflow());
  value_of("rpa_debug_workflow", {{"id", "wf-orders1"}});
  wait_for_phase("paused");
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread([&app = app_.app(), done] {
    app.shutdown();
    done->set_value();
  }).detach();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the end of the process waited on the paused run";
}

}  // namespace
}  // namespace halcyra::rpa
