// The agent workflow commands through the command table: creation with unique names, reading
// and listing, the four edits with their layout, the change event and the file writes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/features/agent_tools/area_app.hpp"
#include "util/files.hpp"

namespace halcyra::agent_tools {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace halcyra::testing;

struct Workflows {
  AgentToolsApp app;

  fs::path folder() const { return app.data_dir() / "agent-workflows"; }

  Json create(const std::string& name, const std::string& project = "p1") {
    auto result = app.invoke("agentCreateWorkflow",
                             {{"req", {{"name", name}, {"projectId", project}}}});
    EXPECT_TRUE(result.ok) << result.error;
    return result.value;
  }
  Json read(const std::string& id = "") {
    auto result = app.invoke("agentReadWorkflow", {{"req", {{"workflowId", id}}}});
    EXPECT_TRUE(result.ok) << result.error;
    return result.value;
  }
  Json edit(Json req) {
    auto result = app.invoke("agentEditWorkflow", {{"req", std::move(req)}});
    EXPECT_TRUE(result.ok) << result.error;
    return result.value;
  }
  Json document(const std::string& id) { return read(id)["data"]["workflow"]; }
  std::size_t changed_events() {
    std::size_t count = 0;
    for (const auto& event : app.events().events())
      if (event.name == "agent:workflow-changed") ++count;
    return count;
  }
};

const Json* node_of(const Json& doc, const std::string& kind, std::size_t nth = 0) {
  for (const auto& node : doc["nodes"])
    if (node["kind"] == kind && nth-- == 0) return &node;
  return nullptr;
}

bool has_edge(const Json& doc, const Json& from, const Json& to) {
  for (const auto& edge : doc["edges"])
    if (edge["source"] == from["id"] && edge["target"] == to["id"]) return true;
  return false;
}

TEST(AgentWorkflows, CreateWithUniqueNamesAndRefusals) {
  Workflows w;
  Json created = w.create("  Plan  ");
  ASSERT_EQ(created["success"], true) << created;
  EXPECT_EQ(created["message"], "已创建工作流「Plan」");
  std::string id = created["data"]["workflowId"];
  EXPECT_EQ(json::dump(created["data"]),
            R"({"workflowId":")" + id + R"(","name":"Plan","nodeCount":2})");
  auto event = w.app.events().wait_for("agent:workflow-changed");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, R"({"id":")" + id + "\"}");

  Json doc = w.document(id);
  EXPECT_EQ(doc["projectId"], "p1");
  const Json* start = node_of(doc, "start");
  const Json* end = node_of(doc, "end");
  ASSERT_TRUE(start && end);
  EXPECT_EQ((*start)["x"], 48.0);
  EXPECT_EQ((*end)["x"], 360.0);
  EXPECT_EQ((*end)["badge"], "结束");
  EXPECT_TRUE(has_edge(doc, *start, *end));
  std::string text = util::read_file(w.folder() / (id + ".json"));
  EXPECT_NE(text.find("\n  \"nodes\": [\n    {\n      \"id\": "), std::string::npos);
  EXPECT_NE(text.find("\"y\": 96.0,"), std::string::npos);
  EXPECT_NE(text.find("\"tools\": []"), std::string::npos);
  EXPECT_NE(text.back(), '\n');

  EXPECT_EQ(w.create("Plan")["data"]["name"], "Plan 2");
  EXPECT_EQ(w.create("Plan", "p2")["data"]["name"], "Plan");  // another project's name is free
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "名";
  EXPECT_EQ(w.create(eighty)["data"]["name"], eighty);
  std::string base78;
  for (int i = 0; i < 78; ++i) base78 += "名";
  EXPECT_EQ(w.create(eighty)["data"]["name"], base78 + " 2");

  std::size_t events_before = w.changed_events();
  struct Refusal {
    std::string name, project, message;
  };
  for (const auto& r : std::vector<Refusal>{
           {"", "  ", "当前没有打开的项目，不能创建工作流"},
           {" \t ", "p1", "工作流名称不能为空"},
           {eighty + "名", "p1", "工作流名称不能超过 80 个字符，也不能包含控制字符"},
           {"a\tb", "p1", "工作流名称不能超过 80 个字符，也不能包含控制字符"},
           {"a\u0085b", "p1", "工作流名称不能超过 80 个字符，也不能包含控制字符"}}) {
    Json refused = w.create(r.name, r.project);
    EXPECT_EQ(json::dump(refused),
              R"({"success":false,"message":")" + r.message + R"(","data":null})");
  }
  EXPECT_EQ(w.changed_events(), events_before);
  // projectId may be left out (and then no project is open); name may not.
  auto no_project = w.app.invoke("agentCreateWorkflow", {{"req", {{"name", "X"}}}});
  ASSERT_TRUE(no_project.ok);
  EXPECT_EQ(no_project.value["success"], false);
  auto no_name = w.app.invoke("agentCreateWorkflow", {{"req", {{"projectId", "p1"}}}});
  EXPECT_EQ(no_name.error,
            "invalid args `req` for command `agentCreateWorkflow`: missing field `name`");
}

TEST(AgentWorkflows, ReadAndListNewestFirst) {
  Workflows w;
  EXPECT_EQ(json::dump(w.read("   ")),
            R"({"success":true,"message":"共 0 个工作流","data":{"workflows":[]}})");
  std::string first = w.create("First")["data"]["workflowId"];
  std::string second = w.create("Second", "p2")["data"]["workflowId"];
  Json listed = w.read();
  EXPECT_EQ(listed["message"], "共 2 个工作流");
  ASSERT_EQ(listed["data"]["workflows"].size(), 2u);
  Json newest = listed["data"]["workflows"][0];
  EXPECT_EQ(newest["id"], second);
  std::vector<std::string> keys;
  for (auto it = newest.begin(); it != newest.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "projectId", "nodeCount", "updatedAt"}));

  Json one = w.read(" " + first + " ");
  EXPECT_EQ(one["message"], "已读取工作流「First」");
  EXPECT_EQ(one["data"]["workflow"]["nodes"][0].size(), 10u);

  struct Refusal {
    std::string id, message;
  };
  for (const auto& r : std::vector<Refusal>{{"1234567", "工作流 ID 不合法"},
                                            {std::string(81, 'a'), "工作流 ID 不合法"},
                                            {"../../etc/passwd", "工作流 ID 不合法"},
                                            {"abcdefgh", "工作流不存在"}}) {
    EXPECT_EQ(json::dump(w.read(r.id)),
              R"({"success":false,"message":")" + r.message + R"(","data":null})");
  }
  // Other extensions are skipped; a file whose inner id differs lists under the inner id.
  std::ofstream(w.folder() / "notes.txt") << "x";
  std::ofstream(w.folder() / "b.JSON") << "x";
  fs::copy_file(w.folder() / (first + ".json"), w.folder() / "other.json");
  EXPECT_EQ(w.read()["data"]["workflows"].size(), 3u);
  // One malformed file fails the whole listing.
  std::ofstream(w.folder() / "broken.json") << R"({"id":"abcdefgh","name":"x","updatedAt":"t",)"
                                               R"("nodes":[{"id":"n","employeeId":null}],"edges":[]})";
  Json broken = w.read();
  EXPECT_EQ(broken["success"], false);
  EXPECT_EQ(broken["message"].get<std::string>().rfind("工作流格式不正确：", 0), 0u)
      << broken["message"];
  // So does a folder named like a workflow file.
  fs::remove(w.folder() / "broken.json");
  fs::create_directory(w.folder() / "folder.json");
  EXPECT_EQ(w.read()["message"], "无法读取工作流：Is a directory (os error 21)");
}

TEST(AgentWorkflows, EditsKeepTheChainAndLayout) {
  Workflows w;
  std::string id = w.create("Flow")["data"]["workflowId"];
  std::size_t events = w.changed_events();

  Json added = w.edit({{"workflowId", id}, {"operation", " add "}, {"employeeId", "e1"},
                       {"employeeName", " Ann "}, {"agentName", "coder"},
                       {"tools", {"Read", "  ", "Write"}}});
  EXPECT_EQ(json::dump(added),
            R"({"success":true,"message":"已更新工作流「Flow」","data":{"workflowId":")" + id +
                R"(","name":"Flow","employeeName":" Ann ","stepId":"","nodeCount":3}})");
  EXPECT_EQ(w.changed_events(), events + 1);
  Json doc = w.document(id);
  const Json* ann = node_of(doc, "employee");
  ASSERT_TRUE(ann);
  EXPECT_EQ((*ann)["x"], 360.0);
  EXPECT_EQ((*ann)["detail"], "Read、Write");
  EXPECT_EQ((*ann)["title"], "Ann");
  EXPECT_EQ((*node_of(doc, "end"))["x"], 580.0);
  EXPECT_TRUE(has_edge(doc, *node_of(doc, "start"), *ann));
  EXPECT_TRUE(has_edge(doc, *ann, *node_of(doc, "end")));

  w.edit({{"workflowId", id}, {"operation", "add"}, {"employeeId", "e2"}, {"employeeName", "Bo"}});
  doc = w.document(id);
  const Json* bo = node_of(doc, "employee", 1);
  EXPECT_EQ((*bo)["x"], 580.0);
  EXPECT_EQ((*bo)["detail"], "这一步没有绑定工具");
  EXPECT_EQ((*node_of(doc, "end"))["x"], 800.0);

  // A recorded step goes before the leftmost employee; everything from there moves right.
  w.edit({{"workflowId", id}, {"operation", "record"}, {"stepKind", "think"},
          {"title", std::string(100, 't')}, {"detail", std::string(3000, 'd')}});
  doc = w.document(id);
  const Json* think = node_of(doc, "think");
  ASSERT_TRUE(think);
  EXPECT_EQ((*think)["x"], 360.0);
  EXPECT_EQ((*think)["title"].get<std::string>().size(), 80u);
  EXPECT_EQ((*think)["detail"].get<std::string>().size(), 2000u);
  EXPECT_EQ((*node_of(doc, "employee"))["x"], 580.0);
  EXPECT_EQ((*node_of(doc, "end"))["x"], 1020.0);
  EXPECT_TRUE(has_edge(doc, *node_of(doc, "start"), *think));
  // Recording think again updates the one card.
  w.edit({{"workflowId", id}, {"operation", "record"}, {"stepKind", "think"}, {"title", "Again"}});
  doc = w.document(id);
  EXPECT_EQ((*node_of(doc, "think"))["title"], "Again");
  EXPECT_EQ(node_of(doc, "think", 1), nullptr);

  // Removing Ann joins her neighbours and pulls the cards behind her left.
  std::string ann_id = (*node_of(doc, "employee"))["id"];
  Json removed = w.edit({{"workflowId", id}, {"operation", "remove"}, {"stepId", ann_id}});
  EXPECT_EQ(removed["data"]["nodeCount"], 4);
  doc = w.document(id);
  EXPECT_EQ((*node_of(doc, "employee"))["x"], 580.0);
  EXPECT_EQ((*node_of(doc, "end"))["x"], 800.0);
  EXPECT_TRUE(has_edge(doc, *node_of(doc, "think"), *node_of(doc, "employee")));
  EXPECT_EQ(doc["edges"].size(), 3u);

  std::string start_id = (*node_of(doc, "start"))["id"];
  w.edit({{"workflowId", id}, {"operation", "move"}, {"stepId", start_id}, {"x", 10}, {"y", 20.5}});
  doc = w.document(id);
  EXPECT_EQ((*node_of(doc, "start"))["x"], 10.0);
  EXPECT_EQ((*node_of(doc, "start"))["y"], 20.5);
  w.edit({{"workflowId", id}, {"operation", "move"}, {"stepId", start_id}});
  EXPECT_EQ((*node_of(w.document(id), "start"))["y"], 0.0);
  std::size_t after_edits = w.changed_events();
  EXPECT_EQ(after_edits, events + 7);

  std::string updated_at = w.document(id)["updatedAt"];
  struct Refusal {
    Json req;
    std::string message;
  };
  std::string think_id = (*node_of(doc, "think"))["id"];
  for (const auto& r : std::vector<Refusal>{
           {{{"operation", "delete"}}, "operation 只能是 add、remove、record 或 move"},
           {{{"operation", "Add"}}, "operation 只能是 add、remove、record 或 move"},
           {{{"operation", "add"}, {"employeeId", "e2"}, {"employeeName", "Other"}},
            "这名项目员工已经在这条工作流里"},
           {{{"operation", "add"}, {"employeeId", " "}, {"employeeName", "X"}}, "项目员工不能为空"},
           {{{"operation", "remove"}, {"stepId", start_id}}, "只能移除项目员工步骤"},
           {{{"operation", "remove"}, {"stepId", think_id}}, "只能移除项目员工步骤"},
           {{{"operation", "remove"}}, "步骤编号不能为空"},
           {{{"operation", "move"}, {"stepId", "nope"}}, "步骤不存在"},
           {{{"operation", "record"}, {"stepKind", "plan"}, {"title", "t"}},
            "步骤类型只能是 think、meeting 或 work_item"},
           {{{"operation", "record"}, {"stepKind", "meeting"}, {"title", "  "}}, "步骤标题不能为空"}}) {
    Json req = r.req;
    req["workflowId"] = id;
    EXPECT_EQ(json::dump(w.edit(req)),
              R"({"success":false,"message":")" + r.message + R"(","data":null})");
  }
  EXPECT_EQ(w.changed_events(), after_edits);
  EXPECT_EQ(w.document(id)["updatedAt"], updated_at);
  EXPECT_EQ(w.edit({{"workflowId", "abcdefgh"}, {"operation", "add"}})["message"], "工作流不存在");
  auto no_operation = w.app.invoke("agentEditWorkflow", {{"req", {{"workflowId", id}}}});
  EXPECT_EQ(no_operation.error,
            "invalid args `req` for command `agentEditWorkflow`: missing field `operation`");
}

TEST(AgentWorkflows, WorkItemsByTitle) {
  Workflows w;
  std::string id = w.create("Flow")["data"]["workflowId"];
  for (const char* title : {"One", "Two", "One"})
    w.edit({{"workflowId", id}, {"operation", "record"}, {"stepKind", "work_item"},
            {"title", title}, {"badge", "B"}});
  Json doc = w.document(id);
  // Recorded steps are no anchors: Two goes before End, after One.
  EXPECT_EQ((*node_of(doc, "work_item"))["x"], 360.0);
  EXPECT_EQ((*node_of(doc, "work_item", 1))["x"], 580.0);
  EXPECT_EQ(node_of(doc, "work_item", 2), nullptr);
  EXPECT_EQ((*node_of(doc, "end"))["x"], 800.0);
}

TEST(AgentWorkflows, EveryWriteReplacesTheFileWhole) {
  Workflows w;
  std::string id = w.create("Flow")["data"]["workflowId"];
  fs::path file = w.folder() / (id + ".json");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::string start_id = (*node_of(w.document(id), "start"))["id"];
  w.edit({{"workflowId", id}, {"operation", "move"}, {"stepId", start_id}, {"x", 1}});
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(w.folder()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{id + ".json"});

  // A file that cannot be replaced (its folder is read-only) is reported; the old one stays.
  std::string content = util::read_file(file);
  fs::permissions(w.folder(), fs::perms::owner_read | fs::perms::owner_exec);
  Json refused = w.edit({{"workflowId", id}, {"operation", "move"}, {"stepId", start_id}});
  fs::permissions(w.folder(), fs::perms::owner_all);
  if (::geteuid() != 0) {
    EXPECT_EQ(refused["success"], false);
    EXPECT_EQ(refused["message"].get<std::string>().rfind("工作流保存失败：", 0), 0u)
        << refused["message"];
    EXPECT_EQ(util::read_file(file), content);
  }
}

}  // namespace
}  // namespace halcyra::agent_tools
