// The task operations on a real main-database file: the agent's list in the requirements
// table, its JSON forms, the planner link and the save's single transaction.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/database.hpp"
#include "features/agent_tools/task_operations.hpp"
#include "features/agent_tools/task_store.hpp"
#include "tests/support/recorded_plans.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error.hpp"

namespace halcyra::agent_tools {
namespace {

using json::Json;

constexpr const char* kConversation = "conv-1";
constexpr const char* kProject = "proj-1";

struct TaskDb {
  testing::TempDir dir;
  std::string path;

  TaskDb() {
    db::open_main_database(dir.path().string());
    path = db::database_file(dir.path().string());
  }
  db::Connection connect() { return db::Connection::open(path); }

  TaskToolResult create(const std::string& subject, const std::string& description = "Plan",
                        std::optional<std::string> metadata = std::nullopt,
                        std::optional<std::string> active_form = std::nullopt) {
    TaskCreateRequest request{path, "/p", kProject, kConversation, subject, description,
                              std::move(active_form), std::move(metadata)};
    return task_create(request);
  }
  TaskToolResult get(const std::string& id) {
    return task_get(TaskGetRequest{path, "/p", kProject, kConversation, id});
  }
  TaskToolResult list() { return task_list(TaskListRequest{path, "/p", kProject, kConversation}); }
  TaskToolResult update(TaskUpdateRequest request) {
    request.db_path = path;
    request.project_id = kProject;
    request.conversation_id = kConversation;
    return task_update(request);
  }
  TaskToolResult output(const std::string& id, std::optional<bool> block) {
    return task_output(TaskOutputRequest{path, "/p", kProject, kConversation, id, block, 30000});
  }
  TaskToolResult stop(std::optional<std::string> task_id, std::optional<std::string> shell_id) {
    return task_stop(TaskStopRequest{path, "/p", kProject, kConversation, std::move(task_id),
                                     std::move(shell_id)});
  }
  // One column of the conversation's row for the task id.
  std::optional<std::string> column(const std::string& task_id, const std::string& name) {
    auto c = connect();
    return c.query_value<std::optional<std::string>>(
        "SELECT CAST(" + name + " AS TEXT) FROM requirements WHERE conversation_id = ? AND "
                                "task_id = ?",
        kConversation, task_id);
  }
  std::int64_t row_count() {
    auto c = connect();
    return c.query_value<std::int64_t>("SELECT COUNT(*) FROM requirements");
  }
};

TaskUpdateRequest update_of(const std::string& id) {
  TaskUpdateRequest request;
  request.task_id = id;
  return request;
}

Json data_of(const TaskToolResult& result) {
  EXPECT_TRUE(result.success) << result.message;
  return json::parse(result.data);
}

Json ui_of(const TaskToolResult& result) {
  return json::parse(result.ui_tasks);
}

TEST(AgentTasks, CreateAnswersTheTaskAndTheWholeList) {
  TaskDb db;
  auto first = db.create("  Write tests  ", "\n Plan the tests \n", std::nullopt, "   ");
  EXPECT_EQ(first.data,
            R"({"task":{"id":"1","subject":"Write tests","description":"Plan the tests",)"
            R"("plannerRequirementId":null}})");
  EXPECT_EQ(first.message, "ok");
  Json task = ui_of(first)[0];
  std::vector<std::string> keys;
  for (auto it = task.begin(); it != task.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "subject", "description", "activeForm", "status",
                                            "owner", "blocks", "blockedBy", "metadata",
                                            "createdAt", "updatedAt"}));
  EXPECT_TRUE(task["activeForm"].is_null());
  EXPECT_EQ(task["blocks"], Json::array());
  EXPECT_TRUE(task["createdAt"].is_number_integer());
  EXPECT_EQ(db.column("1", "active_form"), std::nullopt);
  EXPECT_EQ(db.column("1", "status"), "pending");
  EXPECT_EQ(db.column("1", "blocks"), "[]");

  auto second = db.create("B", "Plan", R"({"plannerRequirementId":"x","k":1})", "Writing");
  EXPECT_EQ(data_of(second)["task"]["id"], "2");
  EXPECT_EQ(data_of(second)["task"]["plannerRequirementId"], "x");
  EXPECT_EQ(ui_of(second).size(), 2u);
  EXPECT_EQ(db.column("2", "metadata"), R"({"plannerRequirementId":"x","k":1})");

  struct Refusal {
    std::string subject, description, message;
  };
  for (const auto& r : std::vector<Refusal>{{" \t", "d", "TaskCreate 缺少必填参数: subject"},
                                            {"s", "  ", "TaskCreate 缺少必填参数: description"}}) {
    auto refused = db.create(r.subject, r.description);
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.message, r.message);
    EXPECT_EQ(refused.data, "null");
    EXPECT_EQ(refused.ui_tasks, "null");
  }
  // Metadata that is not JSON is dropped without a failure.
  auto loose = db.create("C", "Plan", "{not json");
  EXPECT_TRUE(ui_of(loose)[2]["metadata"].is_null());
}

TEST(AgentTasks, GetListAndSummaries) {
  TaskDb db;
  EXPECT_EQ(db.list().data, R"({"tasks":[]})");
  EXPECT_EQ(db.list().ui_tasks, "[]");
  db.create("One", std::string(170, 'd'));
  db.create("Two");
  db.create("Hidden", "Plan", R"({"_internal":true})");
  db.create("Shown", "Plan", R"({"_internal":"true","plannerRequirementId":7})");
  auto blocked = update_of("2");
  blocked.add_blocked_by = std::vector<std::string>{"1", "4"};
  blocked.status = "in_progress";
  db.update(blocked);
  auto done = update_of("1");
  done.status = "completed";
  db.update(done);

  EXPECT_EQ(data_of(db.get(" 3 "))["task"]["subject"], "Hidden");
  EXPECT_EQ(db.get("03").data, R"({"task":null})");
  EXPECT_EQ(db.get("  ").message, "TaskGet 缺少必填参数: taskId");

  auto listed = db.list();
  Json tasks = data_of(listed)["tasks"];
  ASSERT_EQ(tasks.size(), 3u);  // the hidden one is left out of the summaries only
  EXPECT_EQ(ui_of(listed).size(), 4u);
  EXPECT_EQ(tasks[0]["descriptionPreview"], std::string(160, 'd') + "…");
  EXPECT_EQ(tasks[0]["status"], "completed");
  EXPECT_EQ(tasks[1]["blockedBy"], Json::array({"4"}));  // 1 is completed
  EXPECT_EQ(tasks[2]["plannerRequirementId"], 7);
  std::string summary = json::dump(tasks[1]);
  EXPECT_EQ(summary.substr(0, summary.find(",\"updatedAt\"")),
            R"({"id":"2","subject":"Two","descriptionPreview":"Plan","status":"in_progress",)"
            R"("owner":null,"blockedBy":["4"],"plannerRequirementId":null)");
}

TEST(AgentTasks, UpdateFieldsStatusesLinksAndMetadata) {
  TaskDb db;
  db.create("One", "Plan", R"({"b":2,"c":3})");
  db.create("Two");

  auto merge = update_of(" 1 ");
  merge.metadata = R"({"a":1,"b":null})";
  merge.subject = "One";  // unchanged: not listed
  merge.owner = " agent ";
  merge.status = "completed";
  merge.add_blocks = std::vector<std::string>{"2", "2", "9", "1"};
  auto merged = db.update(merge);
  EXPECT_EQ(merged.data,
            R"({"success":true,"taskId":"1","updatedFields":["owner","status","metadata",)"
            R"("blocks"],"statusChange":{"from":"pending","to":"completed"},)"
            R"("verificationNudgeNeeded":false})");
  Json ui = ui_of(merged);
  EXPECT_EQ(json::dump(ui[0]["metadata"]), R"({"a":1,"c":3})");
  EXPECT_EQ(ui[0]["blocks"], Json::array({"2"}));
  EXPECT_EQ(ui[1]["blockedBy"], Json::array({"1"}));
  EXPECT_EQ(db.column("1", "status"), "complete");
  EXPECT_EQ(db.column("1", "owner"), "agent");
  EXPECT_EQ(db.column("2", "blocked_by"), R"(["1"])");
  EXPECT_EQ(data_of(db.get("1"))["task"]["status"], "completed");

  // Only the required keys: nothing listed, no status change, still saved.
  EXPECT_EQ(db.update(update_of("2")).data,
            R"({"success":true,"taskId":"2","updatedFields":[],"statusChange":null,)"
            R"("verificationNudgeNeeded":false})");
  // A non-object patch is listed but changes nothing; blank text is no patch.
  auto array_patch = update_of("1");
  array_patch.metadata = "[1]";
  EXPECT_EQ(data_of(db.update(array_patch))["updatedFields"], Json::array({"metadata"}));
  auto blank_patch = update_of("1");
  blank_patch.metadata = "  ";
  EXPECT_EQ(data_of(db.update(blank_patch))["updatedFields"], Json::array());

  for (const char* status : {" deleted ", "Deleted", "done"}) {
    auto bad = update_of("1");
    bad.status = status;
    auto refused = db.update(bad);
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.message, "TaskUpdate status 非法: " + trim_text(status));
  }
  EXPECT_EQ(db.update(update_of("7")).data,
            R"({"success":false,"taskId":"7","updatedFields":[],"error":"Task not found"})");
  EXPECT_EQ(db.update(update_of(" ")).message, "TaskUpdate 缺少必填参数: taskId");
  auto no_project = update_of("1");
  no_project.project_id = "  ";
  no_project.db_path = db.path;
  no_project.conversation_id = kConversation;
  EXPECT_EQ(task_update(no_project).message, "projectId 不能为空，禁止写入无项目归属的任务");
}

TEST(AgentTasks, DeleteRemovesTheTaskAndItsLinks) {
  TaskDb db;
  for (const char* s : {"One", "Two", "Three"}) db.create(s);
  auto link = update_of("2");
  link.add_blocked_by = std::vector<std::string>{"1"};
  link.add_blocks = std::vector<std::string>{"3"};
  db.update(link);
  auto remove = update_of("2");
  remove.status = "deleted";
  remove.subject = "ignored";
  auto deleted = db.update(remove);
  EXPECT_EQ(deleted.data,
            R"({"success":true,"taskId":"2","updatedFields":["deleted"],"error":null,)"
            R"("statusChange":{"from":"pending","to":"deleted"}})");
  Json ui = ui_of(deleted);
  ASSERT_EQ(ui.size(), 2u);
  EXPECT_EQ(ui[0]["blocks"], Json::array());
  EXPECT_EQ(ui[1]["blockedBy"], Json::array());
  EXPECT_EQ(db.column("2", "status"), "cancelled");
  EXPECT_EQ(db.column("2", "subject"), "Two");
}

TEST(AgentTasks, OutputReportsWithoutWaiting) {
  TaskDb db;
  db.create("Run", "Plan", R"({"task_type":"shell","output":"all green","exitCode":0})");
  db.create("Odd", "Plan", R"({"output":5,"exitCode":9223372036854775808})");
  EXPECT_EQ(db.output("1", std::nullopt).data,
            R"({"retrieval_status":"timeout","task":{"task_id":"1","task_type":"shell",)"
            R"("status":"pending","description":"Plan","output":"all green","exitCode":0}})");
  EXPECT_EQ(data_of(db.output("1", false))["retrieval_status"], "not_ready");
  EXPECT_EQ(json::dump(data_of(db.output("2", true))["task"]),
            R"({"task_id":"2","task_type":"task","status":"pending","description":"Plan",)"
            R"("output":"","exitCode":null})");
  auto done = update_of("1");
  done.status = "completed";
  db.update(done);
  for (auto block : {std::optional<bool>{}, std::optional<bool>{true}, std::optional<bool>{false}})
    EXPECT_EQ(data_of(db.output(" 1 ", block))["retrieval_status"], "success");
  EXPECT_EQ(db.output("9", true).data, R"({"retrieval_status":"not_ready","task":null})");
  EXPECT_EQ(db.output("", true).message, "TaskOutput 缺少必填参数: taskId");
}

TEST(AgentTasks, StopCancelsAndIsFinal) {
  TaskDb db;
  db.create("Build", "Plan");
  db.create("Test", "Plan", R"({"command":"npm test","task_type":"shell"})");
  db.create("Done", "Plan");
  auto done = update_of("3");
  done.status = "completed";
  db.update(done);

  auto stopped = db.stop(std::nullopt, "2");
  EXPECT_EQ(stopped.data,
            R"x({"message":"Successfully stopped task: 2 (npm test)","task_id":"2",)x"
            R"x("task_type":"shell","command":"npm test"})x");
  EXPECT_EQ(ui_of(stopped)[1]["status"], "cancelled");
  EXPECT_EQ(db.column("2", "status"), "cancelled");
  EXPECT_EQ(data_of(db.stop("1", "2"))["message"], "Successfully stopped task: 1 (Build)");

  struct Refusal {
    std::optional<std::string> task_id, shell_id;
    std::string message;
  };
  for (const auto& r : std::vector<Refusal>{
           {std::nullopt, std::nullopt, "TaskStop 缺少必填参数: task_id"},
           {" ", "3", "TaskStop 缺少必填参数: task_id"},
           {"2", std::nullopt, "No task found with ID: 2"},
           {"3", std::nullopt, "Task 3 is not running (status: completed)"}}) {
    auto refused = db.stop(r.task_id, r.shell_id);
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.message, r.message);
  }
  EXPECT_EQ(db.get("2").data, R"({"task":null})");
  EXPECT_EQ(db.output("2", true).data, R"({"retrieval_status":"not_ready","task":null})");
}

TEST(AgentTasks, CancelledIdsAreNeverHandedOutAgain) {
  TaskDb db;
  for (const char* s : {"One", "Two", "Three"}) db.create(s);
  db.stop("3", std::nullopt);
  auto next = db.create("Four");
  EXPECT_EQ(data_of(next)["task"]["id"], "4");
  EXPECT_EQ(db.column("3", "status"), "cancelled");
  EXPECT_EQ(db.column("3", "subject"), "Three");
  EXPECT_EQ(db.row_count(), 4);
}

TEST(AgentTasks, LoadReadsOddRowsAsThePlanningBoardLeavesThem) {
  TaskDb db;
  {
    auto c = db.connect();
    auto insert = [&](const char* id, const char* subject, const char* status, const char* blocks,
                      const char* metadata, const char* created) {
      c.execute(
          "INSERT INTO requirements (conversation_id, task_id, subject, status, blocks, metadata, "
          "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
          kConversation, id, subject, status, blocks, metadata, created);
    };
    insert("10", "ten", "complete", "[1,2]", "{oops", "2025-05-01T10:20:30.123Z");
    insert("2", "two", "Complete", "not json", "[]", "2025-05-01 10:20:30");
    insert("abc", "letters", "pending", "[\"2\"]", "{}", "2025-05-01t10:20:30+02:00");
    insert("+11", "blob", "pending", "[]", "{}", "2025-05-01T10:20:30Z");
    insert("1", "one", "pending", "[]", "{}", "2025-05-01T10:20:30Z");
    c.execute("UPDATE requirements SET subject = x'4142' WHERE task_id = '+11'");
  }
  TaskStore store = load(db.path, kConversation);
  std::vector<std::string> ids;
  for (const auto& t : store.tasks) ids.push_back(t.task_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"abc", "1", "2", "10"}));
  EXPECT_EQ(store.next_id, 12u);  // "+11" (left out: a blob subject) still holds its id
  EXPECT_EQ(store.tasks[3].status, "completed");
  EXPECT_EQ(store.tasks[2].status, "Complete");
  EXPECT_TRUE(store.tasks[3].blocks.empty());
  EXPECT_TRUE(store.tasks[2].blocks.empty());
  EXPECT_FALSE(store.tasks[3].metadata.has_value());
  EXPECT_EQ(store.tasks[3].created_at, 1746094830123);
  EXPECT_EQ(store.tasks[0].created_at, 1746094830000 - 2 * 3600 * 1000);
  EXPECT_EQ(store.tasks[1].created_at, 1746094830000);
  EXPECT_GT(store.tasks[2].created_at, 1746094830000);  // no offset: the current time

  struct Failure {
    std::string path, prefix;
  };
  testing::TempDir empty;
  for (const auto& f : std::vector<Failure>{
           {"", "dbPath 不能为空"},
           {(empty.path() / "fresh.db").string(), "查询任务失败: no such table: requirements"},
           {(empty.path() / "none" / "x.db").string(), "无法打开数据库: "}}) {
    try {
      load(f.path, kConversation);
      ADD_FAILURE() << f.path;
    } catch (const util::Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(f.prefix, 0), 0u) << e.what();
    }
  }
}

TEST(AgentTasks, PlannerLinkTakesOnlyAFreeRequirement) {
  TaskDb db;
  std::int64_t free_row = 0, owned_row = 0, other_project_row = 0;
  {
    auto c = db.connect();
    c.execute("INSERT INTO planner_tabs (id, name, project_id, sort_order) VALUES (7, 'Later', ?, 0)",
              kProject);
    c.execute("INSERT INTO planner_tabs (id, name, project_id, sort_order) VALUES (3, 'First', ?, 5)",
              kProject);
    c.execute("INSERT INTO requirements (project_id, subject, created_at) VALUES (?, 'Board item', "
              "'2020-01-01T00:00:00.000Z')",
              kProject);
    free_row = c.last_insert_rowid();
    c.execute("INSERT INTO requirements (project_id, subject, conversation_id, task_id, status) "
              "VALUES (?, 'Someone else''s', 'conv-other', '1', 'in_progress')",
              kProject);
    owned_row = c.last_insert_rowid();
    c.execute("INSERT INTO requirements (project_id, subject) VALUES ('proj-2', 'Elsewhere')");
    other_project_row = c.last_insert_rowid();
  }
  auto linked = db.create("Take it", "Plan",
                          R"({"plannerRequirementId":")" + std::to_string(free_row) + "\"}");
  EXPECT_EQ(data_of(linked)["task"]["plannerRequirementId"], std::to_string(free_row));
  EXPECT_EQ(db.row_count(), 3);  // no row inserted
  {
    auto c = db.connect();
    auto row = c.prepare("SELECT id, created_at, tab_id, tab_name FROM requirements WHERE "
                         "conversation_id = ? AND task_id = '1'");
    row.bind_all(kConversation);
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.row().get<std::int64_t>(0), free_row);
    EXPECT_EQ(row.row().get<std::string>(1), "2020-01-01T00:00:00.000Z");
    EXPECT_EQ(row.row().get<std::int64_t>(2), 3);  // the tab with the lowest id
    EXPECT_EQ(row.row().get<std::string>(3), "First");
  }
  for (std::int64_t target : {owned_row, other_project_row}) {
    auto refused = db.create("Try", "Plan", R"({"plannerRequirementId":)" +
                                                std::to_string(target) + "}");
    ASSERT_TRUE(refused.success) << refused.message;
  }
  auto c = db.connect();
  EXPECT_EQ(c.query_value<std::string>("SELECT conversation_id || '/' || task_id || '/' || "
                                       "subject || '/' || status FROM requirements WHERE id = ?",
                                       owned_row),
            "conv-other/1/Someone else's/in_progress");
  EXPECT_EQ(c.query_value<std::optional<std::string>>(
                "SELECT conversation_id FROM requirements WHERE id = ?", other_project_row),
            std::nullopt);
  EXPECT_EQ(db.row_count(), 5);  // both tasks got rows of their own
}

// A task's times are set once: the create's answer, the list, the stored row and the answers
// after later saves all carry the same createdAt; a task no call changed keeps its updatedAt.
TEST(AgentTasks, TaskTimesAreTheSameEverywhere) {
  TaskDb db;
  auto times_of = [](const Json& list, const std::string& id) {
    for (const auto& task : list)
      if (task["id"] == id)
        return std::make_pair(task["createdAt"].get<std::int64_t>(), task["updatedAt"].get<std::int64_t>());
    ADD_FAILURE() << "no task " << id;
    return std::make_pair(std::int64_t{0}, std::int64_t{0});
  };
  auto stored_ms = [&](const std::string& id, const char* column) {
    return rfc3339_to_millis(db.column(id, column).value_or("")).value_or(-1);
  };
  auto first = times_of(ui_of(db.create("One")), "1");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // so the two clocks would differ
  auto second_reply = ui_of(db.create("Two"));
  auto second = times_of(second_reply, "2");
  EXPECT_NE(first.first, second.first);
  struct Seen {
    const char* where;
    Json list;
  };
  const Seen seen[] = {{"second create's answer", second_reply},
                       {"list", ui_of(db.list())},
                       {"get", Json::array({data_of(db.get("1"))["task"], data_of(db.get("2"))["task"]})}};
  for (const auto& s : seen) {
    EXPECT_EQ(times_of(s.list, "1"), first) << s.where;
    EXPECT_EQ(times_of(s.list, "2"), second) << s.where;
  }
  for (const auto& [id, times] : {std::make_pair(std::string("1"), first), std::make_pair(std::string("2"), second)}) {
    EXPECT_EQ(stored_ms(id, "created_at"), times.first) << id;
    EXPECT_EQ(stored_ms(id, "updated_at"), times.second) << id;
  }
  // Changing the second task moves its updatedAt only.
  auto request = update_of("2");
  request.status = "in_progress";
  ASSERT_TRUE(db.update(request).success);
  Json after = ui_of(db.list());
  EXPECT_EQ(times_of(after, "1"), first);
  EXPECT_EQ(times_of(after, "2").first, second.first);
  EXPECT_GE(times_of(after, "2").second, second.second);
  EXPECT_EQ(stored_ms("2", "updated_at"), times_of(after, "2").second);
}

TEST(AgentTasks, PlanningLinkForms) {
  struct Case {
    const char* metadata;
    std::optional<std::int64_t> link;
  };
  const Case cases[] = {{R"({"plannerRequirementId":42})", 42},
                        {R"({"plannerRequirementId":"42"})", 42},
                        {R"({"plannerRequirementId":"+42"})", 42},
                        {R"({"plannerRequirementId":"-3"})", -3},
                        {R"({"plannerRequirementId":42.0})", std::nullopt},
                        {R"({"plannerRequirementId":"42a"})", std::nullopt},
                        {R"({"plannerRequirementId":"-"})", std::nullopt},
                        {R"({"plannerRequirementId":""})", std::nullopt},
                        {R"({"plannerRequirementId":9223372036854775808})", std::nullopt},
                        {R"({"plannerRequirementId":"9223372036854775808"})", std::nullopt},
                        {R"({"plannerRequirementId":"-9223372036854775808"})", INT64_MIN},
                        {R"([42])", std::nullopt}};
  for (const auto& c : cases)
    EXPECT_EQ(planning_link(parse_metadata(std::string(c.metadata))), c.link) << c.metadata;
}

TEST(AgentTasks, AFailedSaveLeavesEveryRowAsItWas) {
  TaskDb db;
  db.create("One");
  db.create("Two");
  db.create("Three");
  {
    auto c = db.connect();
    c.execute_batch(
        "CREATE TRIGGER refuse_two BEFORE UPDATE ON requirements WHEN NEW.task_id = '2' AND "
        "NEW.owner = 'me' BEGIN SELECT RAISE(ABORT, 'row two refused'); END;");
  }
  std::vector<std::optional<std::string>> before;
  for (const char* id : {"1", "2", "3"}) before.push_back(db.column(id, "updated_at"));

  // Linking 1 -> 2 and 2 -> 3 writes all three rows; row 2's write fails.
  auto request = update_of("2");
  request.owner = "me";
  request.add_blocked_by = std::vector<std::string>{"1"};
  request.add_blocks = std::vector<std::string>{"3"};
  auto failed = db.update(request);
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.message, "更新任务失败 (task_id=2): row two refused");
  for (const char* id : {"1", "2", "3"}) {
    EXPECT_EQ(db.column(id, "blocks"), "[]") << id;
    EXPECT_EQ(db.column(id, "blocked_by"), "[]") << id;
  }
  std::vector<std::optional<std::string>> after;
  for (const char* id : {"1", "2", "3"}) after.push_back(db.column(id, "updated_at"));
  EXPECT_EQ(after, before);
  EXPECT_EQ(db.column("2", "owner"), std::nullopt);
}

// A save writes only the rows of the tasks that changed (a task cancelled before stays as it
// is), and finds them through the index on the conversation and the task id.
TEST(AgentTasks, ASaveWritesOnlyTheTasksThatChanged) {
  TaskDb db;
  for (const char* s : {"One", "Two", "Three", "Four"}) db.create(s);
  auto remove = update_of("4");
  remove.status = "deleted";
  db.update(remove);
  const auto cancelled_at = db.column("4", "updated_at");
  auto written = [&] {
    auto c = db.connect();
    std::vector<std::string> ids;
    c.prepare("SELECT task_id FROM written ORDER BY rowid").for_each([&](const db::Row& row) {
      ids.push_back(row.get<std::string>(0));
    });
    c.execute("DELETE FROM written");
    return ids;
  };
  db.connect().execute_batch(
      "CREATE TABLE written (task_id TEXT); CREATE TRIGGER log_writes AFTER UPDATE ON "
      "requirements BEGIN INSERT INTO written VALUES (NEW.task_id); END;");
  halcyra::testing::RecordedPlans plans;
  auto start = update_of("2");
  start.status = "in_progress";
  EXPECT_TRUE(db.update(start).success);
  EXPECT_EQ(written(), std::vector<std::string>{"2"});
  EXPECT_EQ(db.column("2", "status"), "in_progress");
  db.create("Five");
  EXPECT_EQ(written(), std::vector<std::string>{});
  EXPECT_EQ(db.column("4", "updated_at"), cancelled_at);
  // A link changes both ends.
  auto link = update_of("3");
  link.add_blocked_by = std::vector<std::string>{"1"};
  db.update(link);
  EXPECT_EQ(written(), (std::vector<std::string>{"1", "3"}));

  const auto update = plans.of({"UPDATE requirements SET subject = ?"});
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0].plan, std::vector<std::string>{"SEARCH requirements USING COVERING INDEX "
                                                     "idx_requirements_conversation_task "
                                                     "(conversation_id=? AND task_id=?)"});
  for (const auto& plan : plans.of({"FROM requirements WHERE conversation_id = ?"}))
    EXPECT_FALSE(plan.scans()) << plan.sql;
}

// The diagnostic lines go to standard error, in order, each written before the step it names
// (TaskCreate's before any check, the save's before its checks and before each insert).
TEST(AgentTasks, DiagnosticLinesOnStandardError) {
  TaskDb db;
  const std::string head = "[TaskCreate] dbPath=" + db.path + " conversationId=conv-1 projectId=proj-1";
  const std::string save = "[store::save] db_path=" + db.path + " conversation_id=conv-1 project_id=proj-1";
  const std::string insert = "[store::save] INSERT task_id=";
  struct Case {
    std::function<TaskToolResult()> run;
    std::string lines;
  };
  const Case cases[] = {
      // Refused before anything else: only TaskCreate's line, the subject as received.
      {[&] { return db.create("  "); }, head + " subject=  \n"},
      {[&] { return db.create(" First ", " "); }, head + " subject= First \n"},
      // The first task: no planner tab yet, so tab_id is None; the subject is the trimmed one.
      {[&] { return db.create(" First "); },
       head + " subject= First \n" + save + " tasks_count=1\n" + insert +
           "1 conversation_id=conv-1 project_id=proj-1 tab_id=None subject=First\n"},
      // Known tasks are updated without a line; the new one names the project's first tab.
      {[&] {
         db.connect().execute(
             "INSERT INTO planner_tabs (id, name, project_id, sort_order) VALUES (12, 'Now', ?, 0)",
             kProject);
         return db.create("Second");
       },
       head + " subject=Second\n" + save + " tasks_count=2\n" + insert +
           "2 conversation_id=conv-1 project_id=proj-1 tab_id=Some(12) subject=Second\n"},
      // A status change saves the list: the save's line, no insert.
      {[&] {
         auto request = update_of("1");
         request.status = "in_progress";
         return db.update(request);
       },
       save + " tasks_count=2\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    c.run();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.lines);
  }

  // The save's line comes before its own checks, with the values as received.
  ::testing::internal::CaptureStderr();
  std::vector<AgentTask> none;
  EXPECT_THROW(agent_tools::save(db.path, "conv-1", "  ", none), util::Error);
  EXPECT_THROW(agent_tools::save("", "conv-1", "proj-1", none), util::Error);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[store::save] db_path=" + db.path + " conversation_id=conv-1 project_id=   tasks_count=0\n"
            "[store::save] db_path= conversation_id=conv-1 project_id=proj-1 tasks_count=0\n");
}

TEST(AgentTasks, MetadataMergeAndPreview) {
  struct Case {
    const char* current;  // nullptr: absent
    const char* patch;
    const char* expected;  // nullptr: absent
  };
  const Case cases[] = {{R"({"b":2,"c":3})", R"({"a":1,"b":null})", R"({"a":1,"c":3})"},
                        {R"({"a":1,"b":2,"c":3})", R"({"a":null})", R"({"c":3,"b":2})"},
                        {R"({"a":1,"b":2,"c":3})", R"({"b":5,"d":4})", R"({"a":1,"b":5,"c":3,"d":4})"},
                        {R"({"a":1})", R"({"x":null})", R"({"a":1})"},
                        {R"("text")", R"({"k":1})", R"({"k":1})"},
                        {nullptr, R"({"k":null})", R"({})"},
                        {nullptr, "[1]", nullptr},
                        {R"({"a":1})", "null", R"({"a":1})"}};
  for (const auto& c : cases) {
    std::optional<Json> current;
    if (c.current) current = json::parse(c.current);
    auto merged = merge_metadata(current, json::parse(c.patch));
    if (!c.expected) {
      EXPECT_FALSE(merged.has_value());
    } else {
      ASSERT_TRUE(merged.has_value()) << c.patch;
      EXPECT_EQ(json::dump(*merged), c.expected) << c.current << " + " << c.patch;
    }
  }
  EXPECT_EQ(description_preview(" \n" + std::string(160, 'x') + "\n "), std::string(160, 'x'));
  std::string chinese;
  for (int i = 0; i < 161; ++i) chinese += "字";
  EXPECT_EQ(description_preview(chinese), chinese.substr(0, 480) + "…");
  EXPECT_EQ(description_preview("   "), "");
}

}  // namespace
}  // namespace halcyra::agent_tools
