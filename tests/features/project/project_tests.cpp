#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "tests/features/conversation/conversation_fixture.hpp"
#include "features/project/project_store.hpp"
#include "util/files.hpp"

namespace halcyra::conversation::testing {
namespace {

using Projects = ConversationFixture;

const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST_F(Projects, CreateAnswersWhatWasInsertedAndReadsBack) {
  Json created =
      ok("create_project", {{"params", {{"project_name", "App"}, {"project_path", "/w/app"}}}});
  EXPECT_EQ(keys_of(created), "success,project");
  EXPECT_EQ(keys_of(created["project"]), "project_id,project_name,project_path,is_embedded");
  std::string id = created["project"]["project_id"];
  EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
  EXPECT_EQ(created["project"]["is_embedded"], false);

  Json record = ok("get_project", {{"projectId", id}});
  EXPECT_EQ(keys_of(record),
            "project_id,project_name,project_path,is_embedded,created_at,updated_at");
  EXPECT_EQ(record["project_name"], "App");
  EXPECT_EQ(record["is_embedded"], false);
  EXPECT_EQ(record["created_at"], record["updated_at"]);
  EXPECT_TRUE(is_sqlite_datetime(record["created_at"].get<std::string>()));
  EXPECT_EQ(ok("get_project_by_path", {{"projectPath", "/w/app"}})["project_id"], id);
  // Paths compare byte for byte.
  EXPECT_TRUE(ok("get_project_by_path", {{"projectPath", "/W/app"}}).is_null());
  EXPECT_TRUE(ok("get_project_by_path", {{"projectPath", "/w/app/"}}).is_null());
  EXPECT_TRUE(ok("get_project", {{"projectId", "none"}}).is_null());

  // The array form of the parameters; a wrong length is the framework's refusal.
  Json from_array = ok("create_project", {{"params", {"given", "B", "/w/b", true}}});
  EXPECT_EQ(
      json::dump(from_array["project"]),
      R"({"project_id":"given","project_name":"B","project_path":"/w/b","is_embedded":true})");
  EXPECT_EQ(ok("get_project", {{"projectId", "given"}})["is_embedded"], true);
  EXPECT_NE(rejection("create_project", {{"params", {"x", "B", "/w/c"}}}).find("invalid length 3"),
            std::string::npos);
  EXPECT_NE(rejection("create_project", {{"params", Json::object()}}).find("project_name"),
            std::string::npos);
}

TEST_F(Projects, DuplicatePathsAndIdsAreRefusedWithSqliteText) {
  ok("create_project",
     {{"params", {{"project_id", ""}, {"project_name", "A"}, {"project_path", "/a"}}}});
  EXPECT_EQ(ok("get_project", {{"projectId", ""}})["project_path"], "/a");
  EXPECT_EQ(
      rejection("create_project",
                {{"params", {{"project_id", ""}, {"project_name", "B"}, {"project_path", "/b"}}}}),
      "Database error: UNIQUE constraint failed: projects.project_id");
  EXPECT_EQ(
      rejection("create_project", {{"params", {{"project_name", "C"}, {"project_path", "/a"}}}}),
      "Database error: UNIQUE constraint failed: projects.project_path");
  EXPECT_EQ(ok("get_project", {{"projectId", ""}})["project_name"], "A");
}

TEST_F(Projects, UpdatesMoveTheProjectToTheFrontOfTheList) {
  sql("DELETE FROM projects");
  EXPECT_EQ(ok("get_all_projects", Json::object()), Json::array());
  for (const char* id : {"old", "new"}) add_project(id);
  sql("UPDATE projects SET created_at = '2000-01-01 00:00:00', updated_at = '2000-01-01 00:00:00' "
      "WHERE project_id = 'old'");
  EXPECT_EQ(ok("get_all_projects", Json::object())[0]["project_id"], "new");

  // Nothing given: nothing changes, still success; an unknown id is no failure either.
  EXPECT_EQ(json::dump(ok("update_project", {{"projectId", "old"}})), R"({"success":true})");
  EXPECT_EQ(value<std::string>("SELECT updated_at FROM projects WHERE project_id = 'old'"),
            "2000-01-01 00:00:00");
  EXPECT_EQ(ok("update_project", {{"projectId", "none"}, {"projectName", "x"}})["success"], true);

  ok("update_project", {{"projectId", "old"}, {"projectName", "Renamed"}, {"isEmbedded", true}});
  Json all = ok("get_all_projects", Json::object());
  EXPECT_EQ(all[0]["project_id"], "old");
  EXPECT_EQ(all[0]["project_name"], "Renamed");
  EXPECT_EQ(all[0]["is_embedded"], true);
}

TEST_F(Projects, RowsThatCannotBeReadFailTheListButNotTheLookUp) {
  sql("UPDATE projects SET is_embedded = 5 WHERE project_id = 'p1'");
  EXPECT_EQ(ok("get_project", {{"projectId", "p1"}})["is_embedded"], true);
  sql("UPDATE projects SET is_embedded = NULL WHERE project_id = 'p1'");
  EXPECT_TRUE(ok("get_project", {{"projectId", "p1"}}).is_null());
  EXPECT_EQ(rejection("get_all_projects", Json::object()).rfind("Database error: ", 0), 0u);
}

// ---- saved files ----

class SavedFiles : public ConversationFixture {
 public:
  std::filesystem::path dir() { return app_.data_dir() / "work"; }
  std::string path(const std::string& name) { return (dir() / name).string(); }
  std::int64_t save(const std::string& file, const std::string& content,
                    const Json& project = "p1") {
    Json answer =
        ok("save_file", {{"projectId", project}, {"filePath", file}, {"fileContent", content}});
    EXPECT_EQ(keys_of(answer), "success,file_id");
    return answer["file_id"].get<std::int64_t>();
  }
};

TEST_F(SavedFiles, SavingTwiceKeepsOneRecordAndOrdersTheHistory) {
  std::string file = path("src/deep/main.rs");
  std::int64_t id = save(file, "one");
  EXPECT_EQ(util::read_file(file), "one");  // the folder chain was created
  sql("UPDATE files SET created_at = '2000-01-01 00:00:00', updated_at = '2000-01-01 00:00:00'");
  add_project("p2");
  EXPECT_EQ(save(file, "two", "p2"), id);
  EXPECT_EQ(util::read_file(file), "two");

  Json record = ok("get_file_by_path", {{"filePath", file}});
  EXPECT_EQ(keys_of(record), "file_id,project_id,file_path,file_name,created_at,updated_at");
  EXPECT_EQ(record["project_id"], "p1");  // a later save keeps the stored project
  EXPECT_EQ(record["file_name"], "main.rs");
  EXPECT_EQ(record["created_at"], "2000-01-01 00:00:00");
  EXPECT_NE(record["updated_at"], "2000-01-01 00:00:00");

  Json history = ok("get_file_history_list", {{"fileId", id}});
  ASSERT_EQ(history["history"].size(), 2u);
  EXPECT_EQ(history["history"][0]["file_content"], "two");
  EXPECT_EQ(history["history"][0]["is_latest"], true);
  EXPECT_EQ(history["history"][0]["project_id"], "p2");  // the save's own project
  EXPECT_EQ(history["history"][1]["file_content"], "one");
  EXPECT_EQ(history["history"][1]["is_latest"], false);
  EXPECT_EQ(ok("get_latest_file_content", {{"fileId", id}}), "two");
}

TEST_F(SavedFiles, ReplaceFileContentIsTheSameSave) {
  std::string file = path("a.txt");
  Json answer = ok("replace_file_content", {{"filePath", file}, {"newContent", ""}});
  EXPECT_EQ(keys_of(answer), "success,file_id");
  EXPECT_EQ(util::read_file(file), "");
  Json record = ok("get_file_by_path", {{"filePath", file}});
  EXPECT_TRUE(record["project_id"].is_null());
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM file_history WHERE project_id IS NULL AND "
                                "is_latest = 1 AND file_content = ''"),
            1);
  EXPECT_TRUE(ok("get_file_by_path", {{"filePath", path("A.txt")}}).is_null());
}

TEST(FileNames, FollowBothSeparatorsAndSkipADrive) {
  struct Case {
    const char* path;
    const char* name;
  };
  for (const Case& c :
       {Case{"C:\\work\\app\\main.rs", "main.rs"}, Case{"C:/work/app/main.rs", "main.rs"},
        Case{"C:\\work\\app\\", "app"}, Case{"C:\\", ""}, Case{"D:", ""}, Case{"", ""},
        Case{"a/..", ""}, Case{"a/./b/.", "b"}, Case{"/", ""}})
    EXPECT_EQ(project::file_name_of(c.path), c.name) << c.path;
}

TEST_F(SavedFiles, OtherSeparatorsMakeAnotherRecord) {
  std::int64_t slash = save(path("x/same.txt"), "a");
  std::int64_t backslash = save(path("x\\same.txt"), "b");
  EXPECT_NE(slash, backslash);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM files WHERE file_name = 'same.txt'"), 2);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM file_history WHERE is_latest = 1"), 2);
}

TEST_F(SavedFiles, AFailedWriteIsAnIoErrorAndKeepsTheRecordedVersion) {
  std::filesystem::create_directories(dir());
  std::ofstream(dir() / "blocker") << "file";
  std::string file = path("blocker/inside.txt");
  EXPECT_EQ(
      rejection("save_file", {{"filePath", file}, {"fileContent", "x"}}).rfind("IO error: ", 0),
      0u);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM file_history WHERE is_latest = 1"), 1);
  // An unknown project fails the first statement and writes nothing.
  EXPECT_EQ(rejection("save_file",
                      {{"projectId", "none"}, {"filePath", path("n.txt")}, {"fileContent", "x"}}),
            "Database error: FOREIGN KEY constraint failed");
  EXPECT_FALSE(std::filesystem::exists(path("n.txt")));
}

TEST_F(SavedFiles, ProjectFilesCarryTheirLatestText) {
  save(path("b.txt"), "b1");
  save(path("b.txt"), "b2");
  save(path("B.txt"), "B");
  save(path("other.txt"), "o", nullptr);
  Json files = ok("get_project_files", {{"projectId", "p1"}});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(keys_of(files[0]), "file_id,project_id,file_path,file_content,created_at,updated_at");
  EXPECT_EQ(files[0]["file_path"], path("B.txt"));  // byte order: upper case first
  EXPECT_EQ(files[1]["file_content"], "b2");
  EXPECT_EQ(ok("get_project_files", {{"projectId", "none"}}), Json::array());
}

TEST_F(SavedFiles, SearchesTakeTheUsersTextLiterally) {
  save(path("abc.txt"), "x");
  save(path("a_c.txt"), "x");
  save(path("1000.log"), "x");
  save(path("100%.log"), "x");
  save(path("README.md"), "x", nullptr);
  auto names = [&](const Json& args) {
    std::set<std::string> found;
    for (const auto& f : ok("search_files_by_name", args))
      found.insert(f["file_name"].get<std::string>());
    return found;
  };
  EXPECT_EQ(names({{"filename", "a_c"}}), std::set<std::string>{"a_c.txt"});
  EXPECT_EQ(names({{"filename", "100%"}}), std::set<std::string>{"100%.log"});
  EXPECT_EQ(names({{"filename", "readme"}}), std::set<std::string>{"README.md"});
  EXPECT_EQ(names({{"filename", "readme"}, {"projectId", "p1"}}), std::set<std::string>{});
  EXPECT_EQ(names({{"filename", ""}, {"projectId", "p1"}}).size(), 4u);
  EXPECT_EQ(names({{"filename", ""}, {"projectId", ""}}).size(), 0u);
  // The stored path matches too.
  EXPECT_EQ(names({{"filename", "work"}}).size(), 5u);
  EXPECT_EQ(keys_of(ok("search_files_by_name", {{"filename", "abc"}})[0]),
            "file_id,project_id,file_path,file_name,created_at,updated_at");
}

TEST_F(SavedFiles, ContentSearchReadsLatestVersionsOnly) {
  save(path("a.txt"), "needle old");
  save(path("a.txt"), "fresh");
  save(path("b.txt"), "a 50% needle_x");
  save(path("c.txt"), "needle", nullptr);
  auto found = [&](const Json& args) {
    std::set<std::string> names;
    for (const auto& f : ok("search_file_content", args))
      names.insert(f["file_name"].get<std::string>());
    return names;
  };
  EXPECT_EQ(found({{"filecontent", "needle"}}), (std::set<std::string>{"b.txt", "c.txt"}));
  EXPECT_EQ(found({{"filecontent", "needle"}, {"projectId", "p1"}}),
            std::set<std::string>{"b.txt"});
  EXPECT_EQ(found({{"filecontent", "50%"}}), std::set<std::string>{"b.txt"});
  EXPECT_EQ(found({{"filecontent", "e_x"}}), std::set<std::string>{"b.txt"});
  EXPECT_EQ(found({{"filecontent", "e%x"}}), std::set<std::string>{});
  Json match = ok("search_file_content", {{"filecontent", "fresh"}})[0];
  EXPECT_EQ(keys_of(match), "file_id,file_name,file_path,project_id,file_content");
  EXPECT_EQ(match["file_content"], "fresh");
}

// ---- deletion ----

TEST_F(Projects, DeletingAProjectRemovesEverythingStoredUnderIt) {
  add_project("keep");
  add_conversation("c1");
  add_message("m1", "c1", "2024-01-01 00:00:00");
  add_chat_item({{"id", "op-1"}, {"type", "tool_use"}, {"name", "Write"}, {"message_id", "m1"}});
  ok("create_operation_file",
     {{"operationId", "op-1"}, {"conversationId", "c1"}, {"filePath", "/x"}});
  ok("create_operation_file", {{"projectId", "p1"}, {"conversationId", "c1"}, {"filePath", "/y"}});
  sql("INSERT INTO tool_batch_summaries (conversation_id, project_id) VALUES ('c1', 'p1')");
  sql("INSERT INTO conversation_runtime_state (conversation_id, project_id) VALUES ('c1', 'p1')");
  sql("INSERT INTO conversation_compactions (id, conversation_id, project_id) VALUES ('k', 'c1', "
      "'p1')");
  std::string file = (app_.data_dir() / "w" / "f.txt").string();
  std::int64_t file_id =
      ok("save_file", {{"projectId", "p1"}, {"filePath", file}, {"fileContent", "a"}})["file_id"];
  ok("save_file", {{"projectId", "p1"}, {"filePath", file}, {"fileContent", "b"}});
  // A restore adds versions without a project id.
  ok("restore_to_second_last_history", {{"fileId", file_id}});
  ok("create_canvas_project", {{"projectId", "p1"}, {"name", "c"}});
  sql("INSERT INTO notes (note_id, project_id) VALUES ('n', 'p1')");
  sql("INSERT INTO screenshots (id, file_path, project_id) VALUES ('s', '/s', 'p1')");
  sql("INSERT INTO api_environments (name, project_id) VALUES ('env', 'p1')");
  sql("INSERT INTO api_environment_variables (environment_id, key, value) SELECT id, 'k', 'v' FROM "
      "api_environments");
  sql("INSERT INTO terminal_sessions (id, project_id) VALUES ('t', 'p1')");
  sql("INSERT INTO test_api_projects (id, name, project_id) VALUES ('ta', 'n', 'p1')");
  sql("INSERT INTO operation_conversation_files (operation_id, project_id) VALUES ('o', 'p1')");
  ok("create_canvas_project", {{"projectId", "keep"}, {"name", "kept"}});

  EXPECT_EQ(json::dump(ok("delete_project", {{"projectId", "p1"}})), R"({"success":true})");
  for (const char* table : {"chat_messages", "conversation_messages", "conversation_compactions",
                            "conversation_runtime_state", "tool_batch_summaries", "operation_files",
                            "conversations", "file_history", "files", "notes", "screenshots",
                            "api_environment_variables", "api_environments", "terminal_sessions",
                            "test_api_projects", "operation_conversation_files"})
    EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM " + std::string(table)), 0) << table;
  EXPECT_TRUE(ok("get_project", {{"projectId", "p1"}}).is_null());
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM canvas_projects"), 1);
  EXPECT_EQ(util::read_file(file), "b");  // the disk is left alone
  EXPECT_EQ(ok("delete_project", {{"projectId", "none"}})["success"], true);
}

TEST_F(Projects, AFailedDeletionLeavesEverythingInPlace) {
  add_conversation("c1");
  ok("create_canvas_project", {{"projectId", "p1"}, {"name", "c"}});
  // A table this deletion does not know that still names the project.
  sql("CREATE TABLE extra (project_id TEXT REFERENCES projects(project_id))");
  sql("INSERT INTO extra VALUES ('p1')");
  EXPECT_EQ(rejection("delete_project", {{"projectId", "p1"}}),
            "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM conversations"), 1);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM canvas_projects"), 1);
  EXPECT_FALSE(ok("get_project", {{"projectId", "p1"}}).is_null());
  EXPECT_NE(rejection("delete_project", Json::object()).find("missing required key projectId"),
            std::string::npos);
}

}  // namespace
}  // namespace halcyra::conversation::testing
