// The six task commands through the command table: the request readers' refusals outside the
// reply, the application database used whatever dbPath says, the replies as JSON texts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "db/connection.hpp"
#include "db/database.hpp"
#include "tests/features/agent_tools/area_app.hpp"

namespace halcyra::agent_tools {
namespace {

using json::Json;
using namespace halcyra::testing;

Json base_request() {
  return {{"projectPath", "/work/p"}, {"projectId", "p1"}, {"conversationId", "c1"}};
}

Json with(Json request, const Json& extra) {
  for (auto it = extra.begin(); it != extra.end(); ++it) request[it.key()] = it.value();
  return request;
}

TEST(AgentTaskCommands, RunOnTheApplicationDatabase) {
  AgentToolsApp app;
  auto listed = app.invoke("agentTaskList", {{"req", base_request()}});
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.dump(), R"({"success":true,"message":"ok","data":"{\"tasks\":[]}",)"
                           R"("ui_tasks":"[]"})");

  auto created = app.invoke(
      "agentTaskCreate",
      {{"req", with(base_request(), {{"dbPath", "/nowhere/other.db"}, {"subject", "Ship"},
                                     {"description", "Plan"}, {"activeForm", nullptr}})}});
  ASSERT_TRUE(created.ok) << created.error;
  EXPECT_EQ(created.value["data"],
            R"({"task":{"id":"1","subject":"Ship","description":"Plan","plannerRequirementId":null}})");
  auto c = db::Connection::open(db::database_file(app.data_dir().string()));
  EXPECT_EQ(c.query_value<std::string>(
                "SELECT subject || '/' || project_id FROM requirements WHERE conversation_id = 'c1'"),
            "Ship/p1");

  auto updated = app.invoke("agentTaskUpdate",
                            {{"req", with(base_request(), {{"taskId", "1"}, {"status", "completed"}})}});
  ASSERT_TRUE(updated.ok) << updated.error;
  EXPECT_EQ(json::parse(updated.value["data"].get<std::string>())["statusChange"]["to"],
            "completed");
  auto got = app.invoke("agentTaskGet", {{"req", with(base_request(), {{"taskId", "1"}})}});
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(json::parse(got.value["data"].get<std::string>())["task"]["status"], "completed");
  auto output = app.invoke("agentTaskOutput", {{"req", with(base_request(), {{"taskId", "1"}})}});
  ASSERT_TRUE(output.ok);
  EXPECT_EQ(json::parse(output.value["data"].get<std::string>())["retrieval_status"], "success");
  auto stop = app.invoke("agentTaskStop", {{"req", with(base_request(), {{"taskId", "1"}})}});
  ASSERT_TRUE(stop.ok);
  EXPECT_EQ(stop.dump(), R"x({"success":false,"message":"Task 1 is not running (status: )x"
                         R"x(completed)","data":"null","ui_tasks":"null"})x");
}

// agentTaskCreate twice: each task's createdAt is the one its create answered, in the second
// create's answer and in the list, whatever the second save did.
TEST(AgentTaskCommands, CreateTwiceKeepsEachTasksCreatedAt) {
  AgentToolsApp app;
  auto create = [&](const std::string& subject) {
    auto reply = app.invoke("agentTaskCreate",
                            {{"req", with(base_request(), {{"subject", subject}, {"description", "Plan"}})}});
    EXPECT_TRUE(reply.ok) << reply.error;
    return json::parse(reply.value["ui_tasks"].get<std::string>());
  };
  auto created_at = [](const Json& tasks, const std::string& id) -> Json {
    for (const auto& task : tasks)
      if (task["id"] == id) return task["createdAt"];
    return nullptr;
  };
  Json first = create("One");
  Json one = created_at(first, "1");
  ASSERT_TRUE(one.is_number_integer());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Json second = create("Two");
  Json two = created_at(second, "2");
  ASSERT_TRUE(two.is_number_integer());
  EXPECT_EQ(created_at(second, "1"), one);
  auto listed = app.invoke("agentTaskList", {{"req", base_request()}});
  ASSERT_TRUE(listed.ok) << listed.error;
  Json list = json::parse(listed.value["ui_tasks"].get<std::string>());
  EXPECT_EQ(created_at(list, "1"), one);
  EXPECT_EQ(created_at(list, "2"), two);
}

TEST(AgentTaskCommands, UnreadableRequestsAreRejected) {
  AgentToolsApp app;
  struct Case {
    const char* command;
    Json req;
    std::string error;
  };
  const Case cases[] = {
      {"agentTaskCreate",
       with(base_request(), {{"subject", "s"}, {"description", "d"}, {"metadata", {{"a", 1}}}}),
       "invalid args `req` for command `agentTaskCreate`: invalid type: map, expected a string"},
      {"agentTaskCreate", with(base_request(), {{"subject", "s"}}),
       "invalid args `req` for command `agentTaskCreate`: missing field `description`"},
      {"agentTaskGet", with(base_request(), {{"task_id", "1"}}),
       "invalid args `req` for command `agentTaskGet`: missing field `taskId`"},
      {"agentTaskGet", with(base_request(), {{"taskId", "1"}, {"dbPath", nullptr}}),
       "invalid args `req` for command `agentTaskGet`: invalid type: null, expected a string"},
      {"agentTaskList", {{"projectPath", "/p"}},
       "invalid args `req` for command `agentTaskList`: missing field `projectId`"},
      {"agentTaskOutput", with(base_request(), {{"taskId", "1"}, {"timeout", -1}}),
       "invalid args `req` for command `agentTaskOutput`: invalid value: integer `-1`, expected u32"},
      {"agentTaskOutput", with(base_request(), {{"taskId", "1"}, {"timeout", 30000.0}}),
       "invalid args `req` for command `agentTaskOutput`: invalid type: floating point `30000.0`, "
       "expected u32"},
      {"agentTaskUpdate", with(base_request(), {{"taskId", "1"}, {"addBlocks", "2"}}),
       "invalid args `req` for command `agentTaskUpdate`: invalid type: string \"2\", expected a "
       "sequence"},
  };
  for (const auto& c : cases) {
    auto result = app.invoke(c.command, {{"req", c.req}});
    EXPECT_FALSE(result.ok) << c.command << " " << result.dump();
    EXPECT_EQ(result.error, c.error);
  }
  auto missing = app.invoke("agentTaskStop", Json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error,
            "invalid args `req` for command `agentTaskStop`: command agentTaskStop missing "
            "required key req");
  // The array form lists every key in order; timeout's bounds are inclusive.
  auto array = app.invoke("agentTaskGet", {{"req", {"", "/p", "p1", "c1", "9"}}});
  ASSERT_TRUE(array.ok) << array.error;
  EXPECT_EQ(array.value["data"], R"({"task":null})");
  EXPECT_FALSE(app.invoke("agentTaskGet", {{"req", {"", "/p", "p1", "c1"}}}).ok);
  auto widest = app.invoke(
      "agentTaskOutput", {{"req", with(base_request(), {{"taskId", "1"}, {"timeout", 4294967295u},
                                                        {"block", nullptr}})}});
  ASSERT_TRUE(widest.ok) << widest.error;
  // A stop without either id is read, and refused inside the reply.
  auto no_id = app.invoke("agentTaskStop", {{"req", with(base_request(), {{"shell_id", "1"}})}});
  ASSERT_TRUE(no_id.ok) << no_id.error;
  EXPECT_EQ(no_id.value["message"], "TaskStop 缺少必填参数: task_id");
}

}  // namespace
}  // namespace halcyra::agent_tools
