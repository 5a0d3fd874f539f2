#include <gtest/gtest.h>

#include <filesystem>

#include "features/rpa/workflow.hpp"
#include "tests/features/rpa/command_fixture.hpp"
#include "tests/support/test_support.hpp"
#include "util/files.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"

namespace halcyra::rpa {
namespace {

namespace fs = std::filesystem;
using halcyra::testing::TestApp;
using json::Json;

TEST(WorkflowDocument, ReadingRules) {
  const std::string base = R"("id":"wf-000001","name":"n","updatedAt":"t","nodes":[],"edges":[])";
  RpaWorkflow wf = parse_workflow_text("{" + base + R"(,"description":"x"})");
  EXPECT_TRUE(wf.variables.empty());
  EXPECT_TRUE(wf.groups.empty());
  EXPECT_EQ(wf.folder, "");
  // Extra keys are dropped and the writer puts every key in its order.
  EXPECT_EQ(json::dump(json::encode(wf)),
            R"({"id":"wf-000001","name":"n","updatedAt":"t","variables":[],"nodes":[],"edges":[],"groups":[],"folder":""})");

  struct Bad {
    std::string text;
    std::string contains;
  };
  const Bad bad[] = {
      {R"({"id":"wf-000001","name":"n","updatedAt":"t","nodes":[]})", "missing field `edges`"},
      {"{" + base + R"(,"folder":null})", "invalid type: null"},
      {"{" + base + R"(,"name":"again"})", "duplicate field `name`"},
      {"\xEF\xBB\xBF{" + base + "}", "expected value"},
      {"{" + base + "} x", "trailing characters"},
      {R"(["a","b","c",[],[]])", "invalid length 5"},
      {R"({"id":"x","name":"n","updatedAt":"t","nodes":[{"id":"a","kind":"start","position":{"x":1,"y":2},"config":null}],"edges":[]})",
       "invalid type: null"},
  };
  for (const auto& b : bad) {
    try {
      parse_workflow_text(b.text);
      ADD_FAILURE() << b.text;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(b.contains), std::string::npos) << e.what();
    }
  }
  // The array form: six to eight values, nodes as arrays too.
  RpaWorkflow from_array = parse_workflow_text(
      R"(["wf-000001","n","t",[],[["a","start",[1,2]]],[],[],"f"])");
  ASSERT_EQ(from_array.nodes.size(), 1u);
  EXPECT_EQ(from_array.nodes[0].position.y, 2);
  EXPECT_EQ(from_array.folder, "f");
  // Config keys keep their document order.
  RpaWorkflow ordered = parse_workflow_text(
      R"({"id":"x","name":"n","updatedAt":"t","nodes":[{"id":"a","kind":"log","position":{"x":0,"y":0},"config":{"z":1,"a":2}}],"edges":[]})");
  EXPECT_EQ(json::dump(ordered.nodes[0].config.value), R"({"z":1,"a":2})");
  // A config key written twice, at any depth: its first place, its last value.
  RpaWorkflow twice = parse_workflow_text(
      R"({"id":"x","name":"n","updatedAt":"t","nodes":[{"id":"a","kind":"log","position":{"x":0,"y":0},)"
      R"("config":{"z":1,"a":{"k":1,"j":0,"k":-2.5},"z":[3]}}],"edges":[]})");
  EXPECT_EQ(json::dump(twice.nodes[0].config.value), R"({"z":[3],"a":{"k":-2.5,"j":0}})");
}

class WorkflowFiles : public testing::RpaCommandTest {
 protected:
  fs::path folder() { return app_.data_dir() / "rpa" / "workflows"; }
  void put(const std::string& file, const std::string& text) {
    fs::create_directories(folder());
    util::write_file(folder() / file, text);
  }
  void put_workflow(const std::string& file, std::string id, std::string updated) {
    RpaWorkflow wf = testing::linear_workflow(std::move(id));
    wf.updatedAt = std::move(updated);
    put(file, workflow_file_text(wf));
  }

};

TEST_F(WorkflowFiles, IdsAndGet) {
  const std::pair<std::string, bool> ids[] = {
      {"abcdefg", false},          {std::string(8, 'a'), true}, {std::string(80, 'a'), true},
      {std::string(81, 'a'), false}, {"abc_DEF-123", true},     {"abc def12", false},
      {"abc.def12", false},         {"工作流工作流", false},   {"../../etc/x", false},
  };
  for (const auto& [id, valid] : ids) {
    auto result = app_.invoke("rpa_get_workflow", {{"id", id}});
    EXPECT_EQ(result.error, valid ? "工作流不存在" : "工作流 ID 不合法") << id;
  }
  for (const char* sub : {"workflows", "revisions", "screenshots", "logs", "browser-profile"})
    EXPECT_TRUE(fs::is_directory(app_.data_dir() / "rpa" / sub)) << sub;

  put_workflow("wf-000001.json", "wf-000001", "t");
  auto got = app_.invoke("rpa_get_workflow", {{"id", "wf-000001"}});
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.value["nodes"].size(), 3u);

  put("empty-0001.json", "");
  EXPECT_EQ(error_of("rpa_get_workflow", {{"id", "empty-0001"}}),
            "工作流格式不正确：EOF while parsing a value at line 1 column 0");
  put("latin-0001.json", "\xff");
  EXPECT_EQ(error_of("rpa_get_workflow", {{"id", "latin-0001"}}).rfind("无法读取工作流：", 0), 0u);
}

TEST_F(WorkflowFiles, ListSortsStablyAndLeavesOutFilesThatCannotBeRead) {
  put_workflow("b.json", "second-b", "2026-02-01T00:00:00+00:00");
  put_workflow("a.json", "inner-id-a", "2026-03-01T00:00:00+00:00");
  put_workflow("c.json", "third-c", "");
  put("notes.txt", "not a workflow");
  put("UPPER.JSON", "not a workflow");
  auto listed = app_.invoke("rpa_list_workflows");
  ASSERT_TRUE(listed.ok) << listed.error;
  ASSERT_EQ(listed.value.size(), 3u);
  EXPECT_EQ(listed.value[0]["id"], "inner-id-a");  // the id inside the file
  EXPECT_EQ(listed.value[1]["id"], "second-b");
  EXPECT_EQ(listed.value[2]["id"], "third-c");  // empty updatedAt sorts last
  EXPECT_EQ(json::dump(listed.value[0]),
            R"({"id":"inner-id-a","name":"Linear","updatedAt":"2026-03-01T00:00:00+00:00","nodeCount":3,"folder":""})");

  // Files that cannot be read as workflows (not one, cut short by a crash, not UTF-8, empty)
  // are left out; the others are still listed, and each damaged file stays as it was.
  RpaWorkflow whole = testing::linear_workflow("cut-0001");
  const std::string text = workflow_file_text(whole);
  const std::pair<const char*, std::string> damaged[] = {
      {"stray.json", "{}"}, {"cut-0001.json", text.substr(0, text.size() / 2)},
      {"latin.json", "\xff"}, {"empty.json", ""}};
  for (const auto& [file, bytes] : damaged) put(file, bytes);
  listed = app_.invoke("rpa_list_workflows");
  ASSERT_TRUE(listed.ok) << listed.error;
  ASSERT_EQ(listed.value.size(), 3u);
  EXPECT_EQ(listed.value[2]["id"], "third-c");
  for (const auto& [file, bytes] : damaged) EXPECT_EQ(util::read_file(folder() / file), bytes);
  EXPECT_EQ(error_of("rpa_get_workflow", {{"id", "cut-0001"}}).rfind("工作流格式不正确：", 0), 0u);
}

TEST_F(WorkflowFiles, DeleteRemovesFileAndRevisionsAndIsRepeatable) {
  put_workflow("wf-000001.json", "wf-000001", "t");
  fs::path revisions = app_.data_dir() / "rpa" / "revisions" / "wf-000001";
  fs::create_directories(revisions);
  util::write_file(revisions / "20260101000000000.json", "{}");
  for (int i = 0; i < 2; ++i) {
    auto result = app_.invoke("rpa_delete_workflow", {{"id", "wf-000001"}});
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(result.value.is_null());
  }
  EXPECT_FALSE(fs::exists(folder() / "wf-000001.json"));
  EXPECT_FALSE(fs::exists(revisions));
  EXPECT_EQ(error_of("rpa_delete_workflow", {{"id", "a/../../x"}}), "工作流 ID 不合法");
}

TEST_F(WorkflowFiles, CheckCommand) {
  auto ok = app_.invoke("rpa_check_workflow", {{"workflow", json::encode(testing::linear_workflow())}});
  EXPECT_TRUE(ok.ok) << ok.error;
  EXPECT_TRUE(ok.value.is_null());
  RpaWorkflow wf = testing::linear_workflow();
  wf.nodes[0].kind = "log";
  EXPECT_EQ(error_of("rpa_check_workflow", {{"workflow", json::encode(wf)}}),
            "流程必须且只能包含一个开始节点");
}

}  // namespace
}  // namespace halcyra::rpa
