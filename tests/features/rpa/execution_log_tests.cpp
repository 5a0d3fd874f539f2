#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "features/rpa/execution_log.hpp"
#include "features/rpa/execution_state.hpp"
#include "tests/features/rpa/command_fixture.hpp"
#include "tests/support/test_support.hpp"
#include "util/files.hpp"

namespace halcyra::rpa {
namespace {

namespace fs = std::filesystem;
using halcyra::testing::TestApp;
using json::Json;

std::string event_line(const std::string& execution, const std::string& workflow,
                       const std::string& kind, const std::string& phase, const std::string& at,
                       const std::string& message = "m") {
  RpaExecutionEvent event;
  event.executionId = execution;
  event.workflowId = workflow;
  event.kind = kind;
  event.phase = phase;
  event.timestamp = at;
  event.message = message;
  return json::dump(json::encode(event)) + "\n";
}

TEST(ExecutionEvent, ReadingRules) {
  RpaExecutionEvent minimal = rpa_read_execution_event(
      R"({"executionId":"e","workflowId":"w","kind":"k","message":"m","phase":"p","nodeId":null,"extra":{"a":1}}  )");
  EXPECT_EQ(minimal.timestamp, "");
  EXPECT_FALSE(minimal.nodeId);
  EXPECT_EQ(json::dump(json::encode(minimal)),
            R"({"executionId":"e","workflowId":"w","kind":"k","nodeId":null,"message":"m","screenshotPath":null,"phase":"p","timestamp":""})");
  EXPECT_EQ(rpa_read_execution_event(R"(["e","w","k",null,"m",null,"p"])").phase, "p");
  EXPECT_EQ(json::dump(json::encode(*rpa_read_execution_event(
                R"({"executionId":"e","workflowId":"w","kind":"k","message":"m","phase":"p","variables":{"b":1,"a":2}})")
                .variables)),
            R"({"b":1,"a":2})");

  const std::pair<std::string, std::string> bad[] = {
      {R"({"ExecutionId":"e","workflowId":"w","kind":"k","message":"m","phase":"p"})", "missing field `executionId`"},
      {R"({"executionId":"e","workflowId":"w","kind":"k","kind":"k","message":"m","phase":"p"})", "duplicate field `kind`"},
      {R"({"executionId":"e","workflowId":"w","kind":"k","message":"m","phase":"p","timestamp":null})", "invalid type: null"},
      {R"({"executionId":"e","workflowId":"w","kind":"k","message":"m","phase":"p","variables":[1,2]})", "invalid type: sequence"},
      {R"(["e","w","k",null,"m",null])", "invalid length 6, expected struct RpaExecutionEvent with 10 elements"},
      {R"(["e","w","k",null,"m",null,"p","t",null,null,1])", "invalid length 11"},
      {R"({"executionId":"e","workflowId":"w","kind":"k","message":"m","phase":"p"}{})", "trailing characters"},
  };
  for (const auto& [line, expected] : bad) {
    try {
      rpa_read_execution_event(line);
      ADD_FAILURE() << line;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
      // Every fault, of the text or of the record, names where in the line it was found.
      EXPECT_NE(std::string(e.what()).find(" at line 1 column "), std::string::npos) << e.what();
    }
  }
}

class History : public testing::RpaCommandTest {
 protected:
  fs::path logs() { return app_.data_dir() / "rpa" / "logs"; }
  void put(const std::string& file, const std::string& text) {
    fs::create_directories(logs());
    util::write_file(logs() / file, text);
  }
  Json history(const Json& args = Json::object()) {
    return value_of("rpa_list_execution_history", args);
  }
};

TEST_F(History, FirstAndLastEventsMakeTheEntry) {
  put("a.jsonl", event_line("a", "w1", "started", "running", "2026-01-01T00:00:01+00:00") +
                     event_line("a", "w2", "nodeStarted", "running", "2026-01-01T00:00:02+00:00") +
                     "\r\n   \n" +
                     event_line("a", "w1", "finished", "completed", "2026-01-01T00:00:03+00:00", "流程已完成") +
                     "\n\n");
  put("b.jsonl", event_line("b", "w2", "started", "running", "2026-01-02T00:00:00+00:00"));
  put("c.jsonl", "\n  \n");
  put("d.jsonl", "");
  put("note.log", "not read");
  put("x.json", "not read");
  Json all = history();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(json::dump(all[0]),
            R"({"executionId":"b","workflowId":"w2","startedAt":"2026-01-02T00:00:00+00:00","finishedAt":null,"phase":"running","message":"m"})");
  EXPECT_EQ(json::dump(all[1]),
            R"({"executionId":"a","workflowId":"w1","startedAt":"2026-01-01T00:00:01+00:00","finishedAt":"2026-01-01T00:00:03+00:00","phase":"completed","message":"流程已完成"})");
  // The filter looks at the first event only.
  Json filtered = history({{"workflowId", "w2"}});
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0]["executionId"], "b");

  // A log that grows is read again; one that disappears leaves the history.
  put("b.jsonl", event_line("b", "w2", "started", "running", "2026-01-02T00:00:00+00:00") +
                     event_line("b", "w2", "finished", "stopped", "2026-01-02T00:00:09+00:00"));
  EXPECT_EQ(history({{"workflowId", "w2"}})[0]["phase"], "stopped");
  fs::remove(logs() / "b.jsonl");
  EXPECT_EQ(history().size(), 1u);
}

TEST_F(History, LongLinesAndMalformedEnds) {
  // A last line far longer than one read chunk.
  std::string big(300 * 1024, 'x');
  put("long.jsonl", event_line("l", "w", "started", "running", "t1") +
                        event_line("l", "w", "finished", "completed", "t2", big));
  Json all = history();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["message"].get<std::string>().size(), big.size());

  put("bad.jsonl", event_line("z", "w", "started", "running", "t") + "{not json\n");
  auto result = app_.invoke("rpa_list_execution_history");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error.rfind("执行日志格式错误：", 0), 0u) << result.error;
}

// The history and the log reader agree on every log: a log whose middle line is not a valid
// event fails both with the same text, whatever the filter, also after it was listed once.
TEST_F(History, AMalformedMiddleLineFailsTheHistoryAsItFailsTheReader) {
  const std::string head = event_line("run-2", "w", "started", "running", "t1");
  const std::string tail = event_line("run-2", "w", "finished", "completed", "t2");
  const std::string middles[] = {
      "{not json\n",
      "{\"executionId\":\"run-2\"}\n",
      [&] {  // a line whose message is not UTF-8
        std::string line = event_line("run-2", "w", "log", "running", "t1", "XX");
        return line.replace(line.find("XX"), 2, "\xff\xfe");
      }(),
  };
  for (const std::string& middle : middles) {
    put("run-2.jsonl", head + tail);
    ASSERT_EQ(history().size(), 1u);  // listed, so indexed
    put("run-2.jsonl", head + middle + tail);
    auto reader = app_.invoke("rpa_get_execution_log", {{"executionId", "run-2"}});
    ASSERT_FALSE(reader.ok) << middle;
    for (const Json& args : {Json::object(), Json{{"workflowId", "other"}}}) {
      auto listed = app_.invoke("rpa_list_execution_history", args);
      EXPECT_FALSE(listed.ok) << middle;
      EXPECT_EQ(listed.error, reader.error) << middle;
    }
  }
}

TEST_F(History, GetExecutionLog) {
  put("run-1.jsonl", event_line("run-1", "w", "started", "running", "t1") + "\n" +
                         event_line("run-1", "w", "finished", "completed", "t2"));
  auto result = app_.invoke("rpa_get_execution_log", {{"executionId", "run-1"}});
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_EQ(result.value.size(), 2u);
  EXPECT_EQ(result.value[1]["kind"], "finished");
  auto bad = app_.invoke("rpa_get_execution_log", {{"executionId", "../x"}});
  EXPECT_EQ(bad.error, "执行编号不合法");
  put("broken.jsonl", "{\"executionId\":1}\n");
  auto broken = app_.invoke("rpa_get_execution_log", {{"executionId", "broken"}});
  EXPECT_EQ(broken.error.rfind("执行日志格式错误：", 0), 0u) << broken.error;
}

// A fault of the record read from a log names the line's byte where reading stopped, as a
// fault of the JSON text does: the end of the value at fault, the object's end for a missing
// field, the end of the key given again.
TEST_F(History, ALogLineFaultNamesItsColumn) {
  const std::string head = event_line("run-3", "w", "started", "running", "t1");
  const std::pair<std::string, std::string> lines[] = {
      {R"({"executionId":"e","workflowId":"w","kind":"k","message":"m","phase":"p","timestamp":null})",
       "invalid type: null, expected a string at line 1 column 89"},
      {R"({"executionId":"e","workflowId":"w","kind":"k","kind":"k","message":"m","phase":"p"})",
       "duplicate field `kind` at line 1 column 53"},
      {R"({"executionId":"e","kind":"k","message":"m","phase":"p"}  )",
       "missing field `workflowId` at line 1 column 56"},
      {R"({"executionId":"e","workflowId":"w",)", "EOF while parsing a value at line 1 column 36"},
  };
  for (const auto& [line, error] : lines) {
    put("run-3.jsonl", head + line + "\n");
    auto reader = app_.invoke("rpa_get_execution_log", {{"executionId", "run-3"}});
    EXPECT_EQ(reader.error, "执行日志格式错误：" + error) << line;
  }
}

// Run logs stay within their bound: each start removes the oldest logs past the count and
// size limits (never its own), and a log that reached its own limit takes only the start and
// the finish of its execution, so the history still reads it whole.
TEST_F(History, LogsArePrunedWithinTheirBounds) {
  fs::path logs = app_.data_dir() / "rpa" / "logs";
  fs::create_directories(logs);
  auto& limits = RpaLogLimits::of(app_.app());
  limits.max_logs = 3;
  auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 5; ++i) {
    fs::path path = logs / ("old" + std::to_string(i) + ".jsonl");
    util::write_file(path, event_line("old" + std::to_string(i), "w", "finished", "completed", "t"));
    fs::last_write_time(path, now - std::chrono::hours(10 - i));
  }
  rpa_emit_execution_event(app_.app(), "fresh", "w", "started", std::nullopt, "流程已开始",
                           std::nullopt, "running");
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(logs)) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"old3.jsonl", "old4.jsonl", "fresh.jsonl"}));

  // A total size bound: a 1 MiB log goes first, being the oldest.
  limits.max_logs = 100;
  limits.max_total_bytes = 64 * 1024;
  fs::resize_file(logs / "old3.jsonl", 1 << 20);
  fs::last_write_time(logs / "old3.jsonl", now - std::chrono::hours(7));
  rpa_emit_execution_event(app_.app(), "next", "w", "started", std::nullopt, "流程已开始",
                           std::nullopt, "running");
  EXPECT_FALSE(fs::exists(logs / "old3.jsonl"));
  EXPECT_TRUE(fs::exists(logs / "old4.jsonl"));

  // A full log: node events are left out, the finish is written.
  util::write_file(logs / "next.jsonl", event_line("next", "w", "started", "running", "t0") +
                                           std::string(kRpaMaxLogBytes - 200, '\n'));
  auto size_before = fs::file_size(logs / "next.jsonl");
  RpaExecutionEvent line{"next", "w", "log", "n1", "a log line", std::nullopt, "running", "t1",
                         std::nullopt, std::nullopt};
  rpa_emit_execution(app_.app(), line);
  EXPECT_EQ(fs::file_size(logs / "next.jsonl"), size_before);
  rpa_emit_execution_event(app_.app(), "next", "w", "finished", std::nullopt, "流程已完成",
                           std::nullopt, "completed");
  auto events = rpa_read_execution_log(logs / "next.jsonl");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.back().kind, "finished");
}
}  // namespace
}  // namespace halcyra::rpa
