#include <gtest/gtest.h>

#include <chrono>

#include <filesystem>
#include <regex>

#include "features/rpa/revisions.hpp"
#include "tests/features/rpa/command_fixture.hpp"
#include "tests/support/full_disk.hpp"
#include "tests/support/test_support.hpp"
#include "util/files.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"

namespace halcyra::rpa {
namespace {

namespace fs = std::filesystem;
using halcyra::testing::TestApp;
using json::Json;

class Revisions : public testing::RpaCommandTest {
 protected:
  Json save(const RpaWorkflow& wf) {
    return value_of("rpa_save_workflow", {{"workflow", json::encode(wf)}});
  }
  Json revisions(const std::string& id) {
    return value_of("rpa_list_workflow_revisions", {{"id", id}});
  }
  fs::path file_of(const std::string& id) {
    return app_.data_dir() / "rpa" / "workflows" / (id + ".json");
  }

};

// Saves within one millisecond keep their order: each id sorts after the one before it.
TEST(RevisionIds, IdsOfOneMomentSortInTheOrderTheyWereMade) {
  const auto now = std::chrono::system_clock::now();
  std::string before = new_revision_id(now);
  for (int i = 0; i < 5; ++i) {
    std::string next = new_revision_id(now);
    EXPECT_GT(next, before);
    before = next;
  }
}

TEST_F(Revisions, SavesKeepThePreviousBytesUnderTimeOrderedIds) {
  RpaWorkflow wf = testing::linear_workflow();
  wf.name = "  名字  ";
  wf.folder = " f ";
  wf.updatedAt = "whatever";
  Json first = save(wf);
  EXPECT_EQ(first["name"], "名字");
  EXPECT_EQ(first["folder"], "f");
  EXPECT_TRUE(std::regex_match(first["updatedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
  EXPECT_EQ(revisions("wf-000001"), Json::array());
  std::string first_bytes = util::read_file(file_of("wf-000001"));
  EXPECT_EQ(first_bytes, json::dump_pretty(first));

  save(wf);
  save(wf);
  Json listed = revisions("wf-000001");
  ASSERT_EQ(listed.size(), 2u);
  std::regex id_form(R"(\d{17}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  for (const auto& info : listed) {
    EXPECT_TRUE(std::regex_match(info["id"].get<std::string>(), id_form)) << info.dump();
    EXPECT_NE(info["savedAt"].get<std::string>().find("+00:00"), std::string::npos);
  }
  EXPECT_GT(listed[0]["id"].get<std::string>(), listed[1]["id"].get<std::string>());
  fs::path oldest = app_.data_dir() / "rpa" / "revisions" / "wf-000001" /
                    (listed[1]["id"].get<std::string>() + ".json");
  EXPECT_EQ(util::read_file(oldest), first_bytes);
}

TEST_F(Revisions, TheRpaFolderIsOwnerOnly) {
  RpaWorkflow wf = testing::linear_workflow();
  save(wf);
  save(wf);
  auto mode = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
  fs::path rpa = app_.data_dir() / "rpa";
  for (const fs::path& folder : {rpa, rpa / "workflows", rpa / "logs", rpa / "revisions",
                                 rpa / "revisions" / "wf-000001"})
    EXPECT_EQ(mode(folder), fs::perms::owner_all) << folder;
  EXPECT_EQ(mode(file_of("wf-000001")), fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& entry : fs::directory_iterator(rpa / "revisions" / "wf-000001"))
    EXPECT_EQ(mode(entry.path()), fs::perms::owner_read | fs::perms::owner_write) << entry.path();
}

TEST_F(Revisions, LimitsInOrderAndGraphCheckFirst) {
  struct Row {
    std::function<void(RpaWorkflow&)> edit;
    std::string message;
  };
  const Row rows[] = {
      {[](RpaWorkflow& wf) { wf.nodes[0].kind = "log"; }, "流程必须且只能包含一个开始节点"},
      {[](RpaWorkflow& wf) { wf.id = "short"; }, "工作流 ID 不合法"},
      {[](RpaWorkflow& wf) { wf.name = "   "; }, "工作流名称不能为空"},
      {[](RpaWorkflow& wf) {
         wf.name.clear();
         for (int i = 0; i < 81; ++i) wf.name += "名";
       },
       "工作流名称不能超过 80 个字符"},
      {[](RpaWorkflow& wf) { wf.folder = std::string(41, 'f'); }, "流程文件夹不能超过 40 个字符"},
  };
  for (const auto& row : rows) {
    RpaWorkflow wf = testing::linear_workflow();
    row.edit(wf);
    EXPECT_EQ(error_of("rpa_save_workflow", {{"workflow", json::encode(wf)}}), row.message);
  }
  EXPECT_FALSE(fs::exists(file_of("wf-000001")));
  RpaWorkflow wf = testing::linear_workflow();
  wf.name.clear();
  for (int i = 0; i < 80; ++i) wf.name += "名";
  save(wf);
}

TEST_F(Revisions, WriterLimitsWithoutTheGraphCheck) {
  RpaWorkflow wf = testing::linear_workflow();
  wf.nodes.clear();
  wf.edges.resize(500);
  EXPECT_THROW(rpa_write_workflow_file(app_.app(), wf), util::Error);
  try {
    rpa_write_workflow_file(app_.app(), wf);
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "工作流至少需要一个节点");
  }
  wf = testing::linear_workflow();
  wf.edges.resize(401);
  try {
    rpa_write_workflow_file(app_.app(), wf);
    ADD_FAILURE();
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "工作流节点或连线数量超过上限");
  }
}

TEST_F(Revisions, AFullDiskLeavesNoEmptyOrCutRevision) {
  RpaWorkflow wf = testing::linear_workflow();
  Json first = save(wf);
  const std::string first_bytes = util::read_file(file_of("wf-000001"));
  const fs::path folder = app_.data_dir() / "rpa" / "revisions" / "wf-000001";
  fs::create_directories(folder);
  std::string outcome = halcyra::testing::run_on_own_tmpfs(folder, "64k", [&] {
    halcyra::testing::fill_disk(folder);
    std::string failure = "(saved)";
    try {
      rpa_save_workflow(app_.app(), wf);
    } catch (const util::Error& e) {
      failure = e.what();
    }
    std::string listed;
    for (const auto& info : rpa_list_workflow_revisions(app_.app(), "wf-000001"))
      listed += " " + info.id;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename() != "filler") listed += " file:" + entry.path().filename().string();
    return failure + "|" + listed;
  });
  if (outcome.starts_with(halcyra::testing::kNoPrivateMount)) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "创建工作流历史版本失败：No space left on device (os error 28)|");
  EXPECT_EQ(util::read_file(file_of("wf-000001")), first_bytes);
}

TEST_F(Revisions, DuplicateRestoreAndDiff) {
  RpaWorkflow wf = testing::linear_workflow();
  save(wf);
  auto copy = app_.invoke("rpa_duplicate_workflow", {{"id", "wf-000001"}});
  ASSERT_TRUE(copy.ok) << copy.error;
  EXPECT_EQ(copy.value["name"], "Linear - 副本");
  EXPECT_EQ(copy.value["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(revisions(copy.value["id"]), Json::array());

  // Second save: move a node, change a comment, disable another, change a config, add one.
  RpaWorkflow changed = wf;
  changed.nodes[0].position.x = 99;
  changed.nodes[0].comment = "moved";
  changed.nodes[1].disabled = true;
  changed.nodes.push_back(testing::node("w", "wait"));
  changed.nodes.back().config.value = {{"b", 1}, {"a", 2}};
  changed.edges = {testing::edge("s", "l"), testing::edge("l", "w"), testing::edge("w", "e")};
  save(changed);
  RpaWorkflow third = changed;
  third.nodes[3].config.value = {{"a", 2}, {"b", 1}};  // same members, other order
  third.nodes[2].kind = "stopWorkflow";
  third.nodes.erase(third.nodes.begin() + 1);
  third.edges = {testing::edge("s", "w"), testing::edge("w", "e")};
  save(third);
  save(third);
  Json listed = revisions("wf-000001");
  ASSERT_EQ(listed.size(), 3u);
  std::string v1 = listed[2]["id"], v2 = listed[1]["id"], v3 = listed[0]["id"];

  auto diff = [&](const std::string& left, const std::string& right) {
    return value_of("rpa_diff_workflow_revisions",
                              {{"id", "wf-000001"}, {"leftId", left}, {"rightId", right}});
  };
  EXPECT_EQ(diff(v1, v1), Json::array());
  EXPECT_EQ(json::dump(diff(v1, v2)),
            R"([{"change":"changed","nodeId":"l","detail":"log → log"},{"change":"added","nodeId":"w","detail":"wait"}])");
  EXPECT_EQ(json::dump(diff(v2, v3)),
            R"([{"change":"changed","nodeId":"e","detail":"end → stopWorkflow"},{"change":"removed","nodeId":"l","detail":"log"}])");

  EXPECT_EQ(error_of("rpa_diff_workflow_revisions", {{"id", "wf-000001"}, {"leftId", "a_b"}, {"rightId", v1}}),
            "工作流历史版本编号不合法");
  EXPECT_EQ(error_of("rpa_restore_workflow_revision", {{"id", "wf-000001"}, {"revisionId", "20200101000000000-x"}}),
            "工作流历史版本不存在");

  // A revision holding another id is restored under the workflow's own id.
  fs::path v1_file = app_.data_dir() / "rpa" / "revisions" / "wf-000001" / (v1 + ".json");
  Json v1_doc = json::parse(util::read_file(v1_file));
  v1_doc["id"] = "some-other-id";
  util::write_file(v1_file, json::dump(v1_doc));
  auto restored = app_.invoke("rpa_restore_workflow_revision", {{"id", "wf-000001"}, {"revisionId", v1}});
  ASSERT_TRUE(restored.ok) << restored.error;
  EXPECT_EQ(restored.value["id"], "wf-000001");
  EXPECT_EQ(restored.value["nodes"].size(), 3u);
  EXPECT_EQ(revisions("wf-000001").size(), 4u);
}

}  // namespace
}  // namespace halcyra::rpa
