// The crawler's state without a job, its log and its job history.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "features/crawler/state.hpp"
#include "features/crawler/text.hpp"
#include "json/json.hpp"
#include "tests/features/crawler/crawler_fixture.hpp"
#include "tests/support/allocation_sweep.hpp"

namespace halcyra::crawler {
namespace {

using test::CrawlerApp;
using test::error_of;

TEST(CrawlerState, IdleAnswersAndTheLogLimit) {
  CrawlerApp app;
  const char* idle =
      R"({"phase":"idle","jobId":null,"sourceId":null,"mode":null,"startedAt":null,)"
      R"("finishedAt":null,"progress":0,"message":"当前没有运行中的采集任务","errorMessage":null})";
  EXPECT_EQ(app.invoke("content_crawler_get_status").dump(), idle);
  EXPECT_EQ(app.invoke("content_crawler_stop").dump(), idle);
  EXPECT_EQ(app.invoke("content_crawler_get_logs").dump(), "[]");
  EXPECT_EQ(app.invoke("content_crawler_get_history").dump(), "[]");

  CrawlerState& state = CrawlerState::of(app.app());
  for (int i = 1; i <= 501; ++i) state.append_log("info", "line " + std::to_string(i));
  struct Case {
    json::Json args;
    std::size_t size;
  };
  for (const Case& c : std::vector<Case>{{json::Json::object(), 100},
                                         {json::Json{{"limit", 0}}, 0},
                                         {json::Json{{"limit", 1000}}, 500},
                                         {json::Json{{"limit", nullptr}}, 100}}) {
    auto logs = app.invoke("content_crawler_get_logs", c.args);
    ASSERT_TRUE(logs.ok) << logs.error;
    ASSERT_EQ(logs.value.size(), c.size) << json::dump(c.args);
    if (c.size) {
      EXPECT_EQ(logs.value[0]["message"], "line 501");
    }
  }
  auto all = app.invoke("content_crawler_get_logs", json::Json{{"limit", 500}});
  EXPECT_EQ(all.value.back()["id"], 2) << "the oldest line went";
  std::string stamp = all.value[0]["timestamp"];
  EXPECT_NE(stamp.find("+00:00"), std::string::npos);
  EXPECT_EQ(stamp.find('Z'), std::string::npos);

  // A broken state lock: start and stop refuse, the readers answer idle and empty.
  state.poison_for_test();
  EXPECT_EQ(app.invoke("content_crawler_stop").error, "采集运行状态不可用");
  EXPECT_EQ(app.invoke("content_crawler_get_status").dump(), idle);
  EXPECT_EQ(app.invoke("content_crawler_get_logs").dump(), "[]");
}

// An allocation that fails while the state's lock is held fails that call alone: the readers
// answer the log and the status whole again right after (a broken lock would answer them empty).
TEST(CrawlerState, AnAllocationFailingUnderTheLockFailsThatCallAlone) {
  CrawlerApp app;
  CrawlerState& state = CrawlerState::of(app.app());
  for (int i = 1; i <= 30; ++i)
    state.append_log("info", "a line long enough for a block of its own, number " +
                                 std::to_string(i));
  ipc::CommandTable table;
  register_crawler_commands(table);
  struct Case {
    const char* command;
    json::Json args;
  };
  const Case cases[] = {
      {"content_crawler_get_logs", json::Json{{"limit", 500}}},
      {"content_crawler_get_status", json::Json::object()},
      {"content_crawler_stop", json::Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const auto whole = app.invoke(c.command, c.args);
    ASSERT_TRUE(whole.ok) << whole.error;
    const std::size_t failures = testing::sweep_allocation_failures(
        app.app(), table,
        {c.command, [&](std::size_t) { return c.args; },
         [&](const ipc::Reply& reply) {
           auto answer = testing::to_result(reply);
           ASSERT_TRUE(answer.ok) << answer.error;
           EXPECT_EQ(answer.value, whole.value);
         }});
    EXPECT_GT(failures, 0u);
  }
  EXPECT_EQ(app.invoke("content_crawler_get_logs", json::Json{{"limit", 500}}).value.size(), 30u);
}

TEST(CrawlerState, HistoryKeepsFiftyNewestFirst) {
  CrawlerApp app;
  CrawlerState& state = CrawlerState::of(app.app());
  HarvestRequest request;
  request.source_id = "weibo";
  for (int i = 1; i <= 51; ++i) {
    HarvestStatus status;
    status.job_id = "job-" + std::to_string(i);
    status.started_at = crawler_now_rfc3339();
    state.begin_job(request, status, "/out", HarvestStopToken());
    EXPECT_EQ(error_of([&] { state.begin_job(request, status, "/out", HarvestStopToken()); }),
              "已有采集任务正在运行");
    // A report of another job logs only.
    state.report_progress("someone-else", HarvestPhase::kCollecting, 50, "late", "info");
    EXPECT_NE(state.status().message, "late");
    EXPECT_EQ(state.status().progress, 0);
    if (i % 2) state.fail_job(*status.job_id, "坏了");
    else state.finish_job(*status.job_id, HarvestPhase::kStopped, "采集任务已停止", std::nullopt);
  }
  auto history = app.invoke("content_crawler_get_history");
  ASSERT_EQ(history.value.size(), 50u);
  EXPECT_EQ(history.value[0]["jobId"], "job-51");
  EXPECT_EQ(history.value[0]["status"], "failed");
  EXPECT_EQ(history.value[1]["status"], "stopped");
  EXPECT_EQ(history.value[49]["jobId"], "job-2");
  auto logs = app.invoke("content_crawler_get_logs", json::Json{{"limit", 2}});
  EXPECT_EQ(logs.value[0]["level"], "error");
  EXPECT_EQ(logs.value[0]["message"], "坏了");
}

}  // namespace
}  // namespace halcyra::crawler
