// AI and text-recognition nodes: workflows whose requests a stand-in front end answers
// through rpa_complete_ai_request, as the real one does.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "tests/features/rpa/command_fixture.hpp"
#include "features/rpa/nodes_ai.hpp"
#include "features/rpa/pending_requests.hpp"
#include "features/rpa/runner.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;
using testing::edge;
using testing::failure_of;
using testing::node;

struct Answer {
  std::optional<std::string> text;
  std::optional<std::string> error;
  bool answer = true;  // false: leave the request unanswered
};

class AiNodes : public testing::RpaCommandTest {
 protected:
  ~AiNodes() override {
    done_ = true;
    if (front_end_.joinable()) front_end_.join();
  }

  // Answers every request event as it arrives, with respond(payload).
  void answer_with(std::function<Answer(const Json&)> respond) {
    front_end_ = std::thread([this, respond = std::move(respond)] {
      std::set<std::string> seen;
      for (int i = 0; i < 4000 && !done_; ++i) {
        for (const auto& event : app_.events().events()) {
          if (event.name != "rpa:ai-request" && event.name != "rpa:ocr-request") continue;
          Json payload = json::parse(event.payload);
          std::string id = payload["requestId"].get<std::string>();
          if (!seen.insert(id).second) continue;
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(payload);
          }
          Answer answer = respond(payload);
          if (!answer.answer) continue;
          Json args = {{"requestId", id}};
          if (answer.text) args["text"] = *answer.text;
          if (answer.error) args["error"] = *answer.error;
          app_.invoke("rpa_complete_ai_request", args);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }

  RpaWorkflow workflow(std::vector<RpaNode> nodes, std::vector<RpaEdge> edges) {
    RpaWorkflow wf;
    wf.id = "wf-ai0001";
    wf.name = "AI";
    wf.nodes = std::move(nodes);
    wf.edges = std::move(edges);
    return wf;
  }
  // A workflow start -> the node (id "x") -> end, run to its end; the failure text or "".
  std::string run_one(RpaNode n, RpaExecutionContext& context) {
    RpaWorkflow wf = workflow({node("s", "start"), std::move(n), node("e", "end")},
                              {edge("s", "x"), edge("x", "e")});
    return failure_of([&] { rpa_run_execution({}, std::string("s"), context, wf); });
  }
  RpaExecutionContext context() {
    return RpaExecutionContext{app_.app(), "exec-ai", "wf-ai0001", stop_.get_token(), {},
                               std::nullopt};
  }
  std::vector<Json> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::stop_source stop_;
  std::atomic<bool> done_{false};
  std::thread front_end_;
  std::mutex mutex_;
  std::vector<Json> requests_;
};

TEST_F(AiNodes, AWorkflowOfChatJsonDedupeAndRoute) {
  answer_with([](const Json& request) -> Answer {
    std::string kind = request["kind"].get<std::string>();
    if (kind == "aiChat") return {"  b  ", std::nullopt};
    if (kind == "aiJson") return {"Here you go:\n```json\n{\"total\": 3}\n```\nDone.", std::nullopt};
    if (kind == "aiDedupe") return {"alpha\r\n\n  beta  \n", std::nullopt};
    return {request["prompt"].get<std::string>(), std::nullopt};  // aiRoute echoes its input
  });
  RpaWorkflow wf = workflow(
      {node("s", "start"),
       node("chat", "aiChat", {{"prompt", "pick one"}, {"systemPrompt", "sys"},
                               {"modelId", "m-1"}, {"outputVariable", "reply"}}),
       node("js", "aiJson", {{"input", "three things"}, {"outputVariable", "data"}}),
       node("dd", "aiDedupe", {{"input", "alpha, alpha, beta"}, {"outputVariable", "list"}}),
       node("rt", "aiRoute", {{"input", "${reply}"}, {"categories", "A，B | c"},
                              {"outputVariable", "route"}}),
       node("hit", "log", {{"message", "hit ${route} ${data.total}"}}),
       node("miss", "log", {{"message", "miss"}}), node("e", "end")},
      {edge("s", "chat"), edge("chat", "js"), edge("js", "dd"), edge("dd", "rt"),
       edge("rt", "hit", "true"), edge("rt", "miss", "false"), edge("hit", "e"),
       edge("miss", "e")});
  auto ctx = context();
  ASSERT_EQ(failure_of([&] { rpa_run_execution({}, std::string("s"), ctx, wf); }), "(no failure)");
  EXPECT_EQ(ctx.variables.at("reply"), Json("  b  "));  // stored exactly as received
  EXPECT_EQ(ctx.variables.at("data"), json::parse(R"({"total":3})"));
  EXPECT_EQ(ctx.variables.at("list"), json::parse(R"(["alpha","beta"])"));
  EXPECT_EQ(ctx.variables.at("route"), Json("b"));

  auto sent = requests();
  ASSERT_EQ(sent.size(), 4u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : sent[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"requestId", "executionId", "nodeId", "kind",
                                            "modelId", "system", "prompt", "imageBase64"}));
  EXPECT_EQ(sent[0]["requestId"].get<std::string>().size(), 36u);
  EXPECT_EQ(sent[0]["executionId"], Json("exec-ai"));
  EXPECT_EQ(sent[0]["system"], Json("sys"));
  EXPECT_EQ(sent[0]["modelId"], Json("m-1"));
  EXPECT_TRUE(sent[0]["imageBase64"].is_null());
  EXPECT_EQ(sent[1]["system"], Json("只输出合法 JSON，不要 Markdown，不要解释。"));
  EXPECT_EQ(sent[3]["system"], Json("只输出其中一个类别名称，不要解释。类别：A，B | c"));
  EXPECT_EQ(RpaPendingRequests::of(app_.app()).size(), 0u);

  // The route took its "true" edge, and the log there read the stored values.
  auto events = app_.events().events();
  bool hit_logged = false;
  for (const auto& event : events)
    if (event.name == "rpa:execution-event" &&
        json::parse(event.payload)["message"] == Json("hit b 3"))
      hit_logged = true;
  EXPECT_TRUE(hit_logged);
}

TEST_F(AiNodes, RouteMissStoresTheAnswerAndTakesFalse) {
  answer_with([](const Json&) -> Answer { return {" nothing ", std::nullopt}; });
  auto ctx = context();
  RpaNode route = node("x", "aiRoute", {{"input", "text"}, {"categories", "A,B"},
                                        {"outputVariable", "route"}});
  RpaWorkflow wf = workflow({node("s", "start"), route, node("t", "log", {{"message", "t"}}),
                             node("f", "log", {{"message", "f"}})},
                            {edge("s", "x"), edge("x", "t", "true"), edge("x", "f", "false")});
  ASSERT_EQ(failure_of([&] { rpa_run_execution({}, std::string("s"), ctx, wf); }), "(no failure)");
  EXPECT_EQ(ctx.variables.at("route"), Json("nothing"));
  bool miss = false;
  for (const auto& event : app_.events().events())
    if (event.name == "rpa:execution-event") {
      Json p = json::parse(event.payload);
      if (p["nodeId"] == Json("x") && p["message"] == Json("未命中类别：nothing")) miss = true;
      EXPECT_NE(p["nodeId"], Json("t"));
    }
  EXPECT_TRUE(miss);
}

TEST_F(AiNodes, FailuresOfTheRoundTrip) {
  answer_with([](const Json& request) -> Answer {
    std::string prompt = request.contains("prompt") ? request["prompt"].get<std::string>() : "";
    if (prompt == "err") return {"ignored", "  model refused  "};
    if (prompt == "blank-error") return {"  ", " \t"};
    if (prompt == "prose") return {"no json here", std::nullopt};
    if (prompt == "bad json") return {"{not json}", std::nullopt};
    if (prompt == "silent") return {std::nullopt, std::nullopt, false};
    return {std::nullopt, std::nullopt};
  });
  struct Case {
    RpaNode n;
    std::string failure;
  };
  std::vector<Case> cases = {
      {node("x", "aiChat", {{"prompt", "err"}}), "model refused"},
      {node("x", "aiJson", {{"input", "prose"}}), "模型输出中找不到 JSON"},
      {node("x", "aiChat", {{"prompt", "  "}}), "提问不能为空"},
      {node("x", "aiClassify", {{"input", "a"}}), "类别不能为空"},
      {node("x", "aiVision", {{"prompt", "p"}}), "图片路径不能为空"},
      {node("x", "aiChat", {{"prompt", "blank-error"}, {"outputVariable", "out"}}), "(no failure)"},
  };
  for (auto& c : cases) {
    auto ctx = context();
    EXPECT_EQ(run_one(c.n, ctx), c.failure) << c.n.kind;
  }
  auto ctx = context();
  EXPECT_TRUE(run_one(node("x", "aiJson", {{"input", "bad json"}}), ctx)
                  .starts_with("模型未返回合法 JSON："));

  // The runner's own limit of the node ends the wait: time-out, entry withdrawn.
  auto timed = context();
  timed.node_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  EXPECT_EQ(failure_of([&] { rpa_ai_nodes(timed, node("x", "aiChat", {{"prompt", "silent"}})); }),
            "AI 调用超时");
  EXPECT_EQ(RpaPendingRequests::of(app_.app()).size(), 0u);
}

TEST_F(AiNodes, StopDuringTheWaitWithdrawsTheRequest) {
  answer_with([](const Json&) -> Answer { return {std::nullopt, std::nullopt, false}; });
  auto ctx = context();
  auto run = std::async(std::launch::async, [&] {
    return failure_of([&] { rpa_ai_nodes(ctx, node("x", "aiSummarize", {{"input", "t"}})); });
  });
  std::optional<app::Event> request = app_.events().wait_for("rpa:ai-request");
  ASSERT_TRUE(request);
  stop_.request_stop();
  EXPECT_EQ(run.get(), "流程已停止");
  EXPECT_EQ(RpaPendingRequests::of(app_.app()).size(), 0u);
  // A late answer for that id, and one for an id nobody waits for, answer null.
  std::string id = json::parse(request->payload)["requestId"].get<std::string>();
  EXPECT_EQ(value_of("rpa_complete_ai_request", {{"requestId", id}, {"text", "late"}}), Json());
  EXPECT_EQ(value_of("rpa_complete_ai_request", {{"requestId", "unknown"}}), Json());
}

TEST_F(AiNodes, TextRecognitionOfAPictureFile) {
  answer_with([](const Json& request) -> Answer {
    std::string image = request["imageBase64"].get<std::string>();
    return {image.size() > 100 ? "   " : "recognised", std::nullopt};
  });
  auto small = app_.data_dir() / "small.png";
  util::write_file(small, "PNG");
  auto ctx = context();
  EXPECT_EQ(run_one(node("x", "imageOcr", {{"image", small.string()}, {"outputVariable", "t"}}), ctx),
            "(no failure)");
  EXPECT_EQ(ctx.variables.at("t"), Json("recognised"));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["imageBase64"], Json("UE5H"));
  EXPECT_EQ(sent[0].size(), 2u);

  // Exactly 4 MiB is sent (its blank answer then fails); one byte more is refused first.
  auto limit = app_.data_dir() / "limit.png";
  util::write_file(limit, std::string(4194304, 'x'));
  EXPECT_EQ(run_one(node("x", "imageOcr", {{"image", limit.string()}}), ctx), "没有识别出文字");
  auto over = app_.data_dir() / "over.png";
  util::write_file(over, std::string(4194305, 'x'));
  EXPECT_EQ(run_one(node("x", "imageOcr", {{"image", over.string()}}), ctx), "图片超过 4MB");
  EXPECT_EQ(run_one(node("x", "imageOcr", {}), ctx), "图片路径不能为空");
  EXPECT_TRUE(run_one(node("x", "imageOcr", {{"image", (app_.data_dir() / "none.png").string()}}), ctx)
                  .starts_with("无法读取图片："));
  EXPECT_EQ(requests().size(), 2u);
}

TEST(AiReplies, JsonPartAndListReply) {
  EXPECT_EQ(rpa_extract_json_text("Sure! {\"a\": [1]} hope it helps"), "{\"a\": [1]}");
  EXPECT_EQ(rpa_extract_json_text("  [1, 2]  "), "[1, 2]");
  EXPECT_EQ(failure_of([] { rpa_extract_json_text("plain words"); }), "模型输出中找不到 JSON");
  EXPECT_EQ(rpa_ai_list_reply("alpha\n\n  beta  "), json::parse(R"(["alpha","beta"])"));
  EXPECT_EQ(rpa_ai_list_reply(R"(["x","y"])"), json::parse(R"(["x","y"])"));
  EXPECT_EQ(rpa_ai_list_reply(R"({"k":1})"), json::parse(R"({"k":1})"));
}

}  // namespace
}  // namespace halcyra::rpa
