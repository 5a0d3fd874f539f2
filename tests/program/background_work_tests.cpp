// How the command line tells the end of work a command left running from the events that
// work sends: each rule fed the answer of its start and a stream of events, some of other work.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "program/background_work.hpp"

namespace halcyra::program {
namespace {

using json::Json;

struct Case {
  const char* name;
  std::string command;
  Json args;
  Json answer;
  std::vector<std::pair<std::string, Json>> events;  // fed in order until one ends the work
  std::optional<WorkEnd> end;                       // none: the work never ends on these
  std::string cancel_command;
};

TEST(BackgroundWork, EachRuleEndsItsOwnWorkOnlyAndSaysWhetherItSucceeded) {
  const std::string run_event = "rpa:execution-event";
  auto execution = [](const char* id, const char* workflow, const char* kind, const char* phase,
                      const char* message) {
    return Json{{"executionId", id}, {"workflowId", workflow}, {"kind", kind},
                {"phase", phase},    {"message", message}};
  };
  auto scan = [](std::uint64_t generation, bool scanning, bool finished, bool ready,
                 const char* message) {
    return Json{{"generation", generation}, {"scanning", scanning}, {"finished", finished},
                {"ready", ready},           {"message", message}};
  };
  auto progress = [](const char* task, const char* type, const char* message) {
    Json event{{"taskId", task}, {"type", type}};
    if (*message) event["message"] = message;
    return event;
  };
  const std::string voice = "sense-voice:download-progress";
  const Json run_args = {{"id", "wf-one-0001"}, {"headless", true}};
  const Case cases[] = {
      {"a run that completes",
       "rpa_run_workflow",
       run_args,
       {{"phase", "running"}, {"executionId", "x1"}},
       {{run_event, execution("x0", "wf-one-0001", "finished", "failed", "an older run")},
        {run_event, execution("x1", "wf-one-0001", "nodeStarted", "running", "")},
        {"cleanup:progress", execution("x1", "wf-one-0001", "finished", "failed", "other event")},
        {run_event, execution("x1", "wf-one-0001", "finished", "completed", "流程已完成")}},
       WorkEnd{true, ""},
       "rpa_stop_execution"},
      {"a run that fails",
       "rpa_run_workflow_from_node",
       run_args,
       {{"phase", "running"}, {"executionId", "x1"}},
       {{run_event, execution("x1", "wf-one-0001", "finished", "failed", "节点失败")}},
       WorkEnd{false, "节点失败"},
       "rpa_stop_execution"},
      {"a run queued behind another",
       "rpa_run_workflow",
       run_args,
       {{"phase", "running"}, {"executionId", ""}, {"message", "已加入队列"}},
       {{run_event, execution("x0", "wf-other-01", "finished", "completed", "")},
        {run_event, execution("x2", "wf-one-0001", "finished", "stopped", "已停止")}},
       WorkEnd{false, "已停止"},
       "rpa_stop_execution"},
      {"a scan with its result",
       "cleanup_start_scan",
       Json::object(),
       scan(3, true, false, false, ""),
       {{"cleanup:progress", scan(2, false, true, true, "an older scan")},
        {"cleanup:progress", scan(3, true, false, false, "")},
        {"cleanup:progress", scan(3, false, true, true, "")}},
       WorkEnd{true, ""},
       "cleanup_cancel_scan"},
      {"a cancelled scan",
       "cleanup_start_scan",
       Json::object(),
       scan(3, true, false, false, ""),
       {{"cleanup:progress", scan(3, false, true, false, "扫描已取消")}},
       WorkEnd{false, "扫描已取消"},
       "cleanup_cancel_scan"},
      // A later scan replaces it, and the replaced one's end is never published.
      {"a scan replaced by a newer one",
       "cleanup_start_scan",
       Json::object(),
       scan(3, true, false, false, ""),
       {{"cleanup:progress", scan(4, true, false, false, "")}},
       WorkEnd{false, "the scan was replaced by a newer one"},
       "cleanup_cancel_scan"},
      {"a download that ends",
       "senseVoiceStartDownload",
       Json::object(),
       {{"success", true}, {"taskId", "t1"}},
       {{voice, progress("t0", "done", "")},
        {voice, progress("t1", "progress", "")},
        {voice, progress("t1", "done", "")}},
       WorkEnd{true, ""},
       "senseVoiceCancelDownload"},
      {"a download that fails",
       "rag_model_start_download",
       Json::object(),
       {{"success", true}, {"taskId", "t1"}},
       {{voice, progress("t1", "error", "another feature's event")},
        {"rag-model:download-progress", progress("t1", "error", "下载失败")}},
       WorkEnd{false, "下载失败"},
       "rag_model_cancel_download"},
      {"a download still running",
       "officeFileStartLibreOfficeDownload",
       Json::object(),
       {{"success", true}, {"taskId", "t1"}},
       {{"office:libreoffice:download-progress", progress("t1", "progress", "")}},
       std::nullopt,
       "officeFileCancelLibreOfficeDownload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(starts_background_work(c.command));
    auto work = background_work_of(c.command, c.args, c.answer);
    ASSERT_TRUE(work);
    EXPECT_EQ(work->cancel_command, c.cancel_command);
    std::optional<WorkEnd> end;
    for (const auto& [name, payload] : c.events) {
      if (name != work->event) continue;
      if ((end = work->end_of(payload))) break;
    }
    ASSERT_EQ(end.has_value(), c.end.has_value());
    if (!end) continue;
    EXPECT_EQ(end->succeeded, c.end->succeeded);
    EXPECT_EQ(end->text, c.end->text);
  }
}

TEST(BackgroundWork, NoWaitWhereNoWorkWasLeftRunning) {
  EXPECT_FALSE(starts_background_work("greet"));
  EXPECT_FALSE(background_work_of("greet", Json::object(), "Hello"));
  // A refused start names no task: nothing to wait for.
  EXPECT_FALSE(background_work_of("senseVoiceStartDownload", Json::object(),
                                  {{"success", false}, {"error", "busy"}}));
  Json download = {{"success", true}, {"taskId", "t9"}};
  auto work = background_work_of("translationModelStartDownload", Json::object(), download);
  ASSERT_TRUE(work);
  EXPECT_EQ(work->cancel_args, (Json{{"taskId", "t9"}}));
}

}  // namespace
}  // namespace halcyra::program
