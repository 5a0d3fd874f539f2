// The project store's lookups on the tables that grow (files, file_history and everything a
// project deletion reaches): what they answer, that their plans search the lookup indexes, and
// the suite's plan check (scripts/check-query-plans) finding a planted missing index in the
// store's own statement as the suite records it.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/child_process.hpp"
#include "tests/features/conversation/conversation_fixture.hpp"
#include "tests/support/recorded_plans.hpp"

namespace halcyra::conversation::testing {
namespace {

using halcyra::testing::RecordedPlan;
using halcyra::testing::RecordedPlans;

class ProjectLookups : public ConversationFixture {
 public:
  std::string path(const std::string& name) { return (app_.data_dir() / "w" / name).string(); }
  void save(const std::string& file, const std::string& content, const Json& project = "p1") {
    ok("save_file", {{"projectId", project}, {"filePath", file}, {"fileContent", content}});
  }
};

// The steps of the plans, for a failure message.
std::string steps_of(const std::vector<RecordedPlan>& plans) {
  std::string text;
  for (const RecordedPlan& plan : plans)
    for (const std::string& step : plan.plan) text += step + "; ";
  return text;
}

TEST_F(ProjectLookups, ProjectFilesTakeTheNewestLatestVersionThroughTheIndexes) {
  save(path("a.txt"), "a1");
  save(path("a.txt"), "a2");
  save(path("b.txt"), "b1");
  save(path("c.txt"), "c-other", nullptr);
  // Two versions left flagged latest: the newer one is the file's text; a file without any
  // version has none.
  sql("UPDATE file_history SET is_latest = 1 WHERE file_content = 'a1'");
  sql("INSERT INTO files (project_id, file_path, file_name) VALUES ('p1', '" + path("d.txt") +
      "', 'd.txt')");
  RecordedPlans plans;
  Json files = ok("get_project_files", {{"projectId", "p1"}});
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0]["file_content"], "a2");
  EXPECT_EQ(files[1]["file_content"], "b1");
  EXPECT_TRUE(files[2]["file_content"].is_null());
  EXPECT_EQ(files[2]["file_path"], path("d.txt"));

  const auto listing = plans.of({"FROM files f LEFT JOIN"});
  ASSERT_EQ(listing.size(), 1u);
  const std::string steps = steps_of(listing);
  EXPECT_TRUE(listing[0].has_step("SEARCH f USING INDEX idx_files_project_path (project_id=?)"))
      << steps;
  EXPECT_TRUE(listing[0].has_step(
      "SEARCH file_history USING COVERING INDEX idx_file_history_file_latest (file_id=? AND "
      "is_latest=?)"))
      << steps;
  EXPECT_FALSE(listing[0].scans()) << steps;
}

TEST_F(ProjectLookups, DeletingAProjectSearchesEveryTableItDeletesFrom) {
  add_conversation("c1");
  save(path("a.txt"), "a1");
  RecordedPlans plans;
  EXPECT_EQ(ok("delete_project", {{"projectId", "p1"}})["success"], true);
  const auto deletions = plans.of({"DELETE FROM"});
  EXPECT_GE(deletions.size(), 20u);
  for (const RecordedPlan& plan : deletions)
    EXPECT_FALSE(plan.scans()) << plan.sql << ": " << steps_of({plan});
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM files"), 0);
}

// The suite records only plans that scan, and its check refuses them with the store's own
// place: with the index of file_history dropped, the listing's plan is recorded and refused.
TEST_F(ProjectLookups, ThePlanCheckFindsAPlantedMissingIndex) {
  save(path("a.txt"), "a1");
  const auto check = [](const std::filesystem::path& folder) {
    platform::ChildOptions options;
    options.argv = {"python3", std::string(HALCYRA_SOURCE_ROOT) + "/scripts/check-query-plans",
                    folder.string()};
    return platform::run_child_to_end(options, std::nullopt, std::chrono::seconds(60));
  };
  {
    RecordedPlans plans(false);
    ok("get_project_files", {{"projectId", "p1"}});
    auto result = check(plans.folder());
    EXPECT_EQ(result.exit_code, 77) << result.stdout_bytes;  // nothing scanned, nothing recorded
  }
  sql("DROP INDEX idx_file_history_file_latest");
  RecordedPlans plans(false);
  ok("get_project_files", {{"projectId", "p1"}});
  auto result = check(plans.folder());
  EXPECT_EQ(result.exit_code, 1) << result.stdout_bytes << result.stderr_bytes;
  EXPECT_EQ(result.stdout_bytes.rfind("src/features/project/project_store.cpp:", 0), 0u)
      << result.stdout_bytes;
  EXPECT_NE(result.stdout_bytes.find(": SCAN TABLE file_history "), std::string::npos)
      << result.stdout_bytes;
}

}  // namespace
}  // namespace halcyra::conversation::testing
