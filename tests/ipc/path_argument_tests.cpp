// A path with a NUL in a command's arguments: the system would read it cut at the NUL while the
// text goes on, one path for one step and another for the next. The argument reader refuses it
// for every command before the command sees it, whatever exists where either path points.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ipc/args.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"
#include "ipc/path_arguments.hpp"
#include "json/json.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::ipc {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::TestApp;

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::string kNulText(kNulInPathText);

std::string with_nul(const std::string& before, const std::string& after) {
  return before + std::string(1, '\0') + after;
}

TEST(PathArguments, EveryCommandRefusesANulInAPathWhateverExistsOutside) {
  testing::TempDir root;
  const fs::path project = root.path() / "proj";
  const fs::path outside = root.path() / "outside";
  fs::create_directories(project / "sub");
  fs::create_directories(outside);
  const fs::path kept = project / "del.txt";
  const fs::path secret = outside / "secret.txt";
  // The text the system would read (cut at the NUL) names the file outside; the whole text,
  // normalised, the one inside.
  const std::string relative = with_nul("../outside/secret.txt", "/../../proj/del.txt");
  const std::string absolute = with_nul(secret.string(), "/../../proj/del.txt");
  struct Case {
    const char* command;
    const char* key;  // the argument named in the refusal
    Json args;
  };
  const std::vector<Case> cases = {
      {"agentDeleteFile", "filePath", {{"filePath", relative}, {"projectPath", project.string()}}},
      {"agentDeleteFile",
       "projectPath",
       {{"filePath", "del.txt"}, {"projectPath", with_nul(project.string(), "/../outside")}}},
      {"agentReadFile", "filePath", {{"filePath", absolute}}},
      // A path inside a record: the argument that holds it is named, and the member.
      {"agentWrite", "req", {{"req", {{"filePath", absolute}, {"content", "over"}}}}},
      {"zulkNoteFsDeleteFile", "filePath", {{"filePath", absolute}}},
      {"zulkNoteFsReadContent", "filePath", {{"filePath", absolute}}},
      {"zulkNoteFsWriteContent", "filePath", {{"filePath", absolute}, {"content", "over"}}},
      {"zulkNoteFsRenameFile",
       "newPath",
       {{"oldPath", kept.string()}, {"newPath", with_nul((project / "x").string(), "")}}},
      {"zulkNoteFsCreateFile",
       "fileName",
       {{"parentPath", project.string()}, {"fileName", with_nul("n.txt", "")}, {"content", ""}}},
      {"validate_note_path", "notePath", {{"notePath", absolute}}},
      {"zulkDeleteFile", "filePath", {{"filePath", absolute}}},
      {"zulkFsExists", "filePath", {{"filePath", absolute}}},
      {"zulkWriteFileContent", "filePath", {{"filePath", absolute}, {"content", "over"}}},
      {"zulkCopyFile",
       "targetPath",
       {{"sourcePath", kept.string()}, {"targetPath", with_nul(secret.string(), "")}}},
      {"zulkCreateFile",
       "fileName",
       {{"parentPath", project.string()}, {"fileName", with_nul("n.txt", "/x")}}},
      {"zulkGitStagePaths",
       "paths",
       {{"repoPath", project.string()}, {"paths", Json::array({"a", with_nul("b", "")})}}},
      // Keys that do not name a path: known by their declared type.
      {"ssh_local_rename",
       "to",
       {{"from", kept.string()}, {"to", with_nul(secret.string(), "-copy")}}},
      {"ssh_local_rename",
       "from",
       {{"from", with_nul(secret.string(), "-copy")}, {"to", kept.string()}}},
  };
  TestApp t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<std::string> answers;
    for (bool secret_exists : {true, false}) {
      {
        std::ofstream(kept) << "keep";
      }
      if (secret_exists)
        std::ofstream(secret) << "secret";
      else
        fs::remove(secret);
      auto answer = t.invoke(c.command, c.args);
      EXPECT_FALSE(answer.ok) << answer.dump();
      answers.push_back(answer.error);
      EXPECT_EQ(read_text(kept), "keep");
      EXPECT_EQ(fs::exists(secret), secret_exists);
      if (secret_exists) {
        EXPECT_EQ(read_text(secret), "secret");
      }
      EXPECT_FALSE(fs::exists(project / "n.txt"));
      EXPECT_FALSE(fs::exists(project / "x"));
    }
    EXPECT_EQ(answers[0], answers[1]) << "the answer tells whether the file outside exists";
    const std::string cause = std::string(c.key) == "req" ? "`filePath`: " + std::string(kNulText)
                                                          : std::string(kNulText);
    EXPECT_EQ(answers[0], argument_error_text(c.key, c.command, cause));
  }
}

// A declared ipc::Path refuses a NUL whatever its key, alone, optional or in a list; the
// handler takes the values as strings, and the declaration prints them as "path".
TEST(PathArguments, DeclaredPathsAreKnownByTheirType) {
  TestApp t;
  CommandTable table;
  Invoker invoker(t.app(), table);
  table.bind("store_get_item",
             reads<Path, std::optional<Path>, std::vector<Path>, std::string>("from", "to", "list",
                                                                              "note"),
             [](Call&, const std::string& from, std::optional<std::string> to,
                std::vector<std::string> list, const std::string& note) {
               return Json::array({from, to ? Json(*to) : Json(nullptr), list, note.size()});
             });
  auto call = [&](Json args) {
    Request request;
    request.command = "store_get_item";
    request.payload = Payload::from_json(std::move(args));
    return testing::to_result(invoker.invoke_and_wait(std::move(request)));
  };
  const std::string nul = with_nul("a", "b");
  auto refused = [](const std::string& key) {
    return argument_error_text(key, "store_get_item", kNulText);
  };
  struct Case {
    Json args;
    std::string error;  // empty: answered
  };
  const std::vector<Case> cases = {
      {{{"from", nul}, {"list", Json::array()}, {"note", ""}}, refused("from")},
      {{{"from", "a"}, {"to", nul}, {"list", Json::array()}, {"note", ""}}, refused("to")},
      {{{"from", "a"}, {"list", {"x", nul}}, {"note", ""}}, refused("list")},
      // A text that is not a path may hold one.
      {{{"from", "a"}, {"to", "b"}, {"list", {"x"}}, {"note", nul}}, ""},
      {{{"from", 5}, {"list", Json::array()}, {"note", ""}},
       argument_error_text("from", "store_get_item",
                           "invalid type: integer `5`, expected a string")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto answer = call(c.args);
    EXPECT_EQ(answer.ok, c.error.empty()) << answer.error;
    EXPECT_EQ(answer.error, c.error);
  }
  EXPECT_EQ(call({{"from", "a"}, {"to", "b"}, {"list", {"x"}}, {"note", nul}}).value,
            Json::array({"a", "b", {"x"}, 3}));
  const std::vector<ArgShape> shapes = table.find("store_get_item")->arguments();
  ASSERT_EQ(shapes.size(), 4u);
  EXPECT_EQ(shapes[0].type, "path");
  EXPECT_TRUE(shapes[0].required);
  EXPECT_EQ(shapes[1].type, "path");
  EXPECT_FALSE(shapes[1].required);
  EXPECT_EQ(shapes[2].type, "array");
  EXPECT_EQ(shapes[2].members.at(0).type, "path");
  EXPECT_EQ(shapes[3].type, "string");

  // Code that reads its own arguments reads a path so too.
  const Payload payload = Payload::from_json({{"target", nul}});
  Args args("store_get_item", payload);
  try {
    (void)args.get<Path>("target");
    ADD_FAILURE() << "a NUL in a path was read";
  } catch (const app::CommandError& e) {
    EXPECT_EQ(std::string(e.what()), refused("target"));
  }
  EXPECT_EQ(std::string(args.get<std::string>("target")), nul);
}

TEST(PathArguments, PathsAreKnownByTheirKeysAtEveryDepth) {
  struct Row {
    const char* key;
    bool path;
  };
  for (const Row& row : std::vector<Row>{{"path", true},
                                          {"filePath", true},
                                          {"file_path", true},
                                          {"FOLDERPATH", true},
                                          {"paths", true},
                                          {"cwd", true},
                                          {"userDataDir", true},
                                          {"directory", true},
                                          {"targetFolder", true},
                                          {"workspaceRoot", true},
                                          {"fileName", true},
                                          {"folderName", true},
                                          {"baseName", true},
                                          {"content", false},
                                          {"name", false},
                                          {"text", false},
                                          {"pathology", false},
                                          {"cwdx", false}})
    EXPECT_EQ(names_a_path(row.key), row.path) << row.key;

  // A table of its own: one command taking a record, a list and a text.
  TestApp t;
  CommandTable table;
  Invoker invoker(t.app(), table);
  std::atomic<int> runs{0};
  table.bind("store_get_item", [&runs](Call& call) {
    call.args.get<Json>("request");
    call.args.get<std::optional<std::string>>("content");
    ++runs;
    return Json(true);
  });
  auto call = [&](Json args) {
    Request request;
    request.command = "store_get_item";
    request.payload = Payload::from_json(std::move(args));
    return testing::to_result(invoker.invoke_and_wait(std::move(request)));
  };
  const std::string nul = with_nul("a", "b");
  auto message = [](const std::string& key, const std::string& cause) {
    return argument_error_text(key, "store_get_item", cause);
  };
  struct Case {
    Json args;
    std::string error;  // empty: answered
  };
  const std::vector<Case> cases = {
      {{{"request", {{"items", {{{"file_path", nul}}}}}}},
       message("request", "`file_path`: " + std::string(kNulText))},
      {{{"request", {{"sourcePaths", {{"deep", {"x", nul}}}}}}},
       message("request", "`sourcePaths`: " + std::string(kNulText))},
      // Any text but a path may hold a NUL: a file's content, a name, a message.
      {{{"request", {{"name", nul}, {"items", {nul}}}}, {"content", nul}}, ""},
      {{{"request", {{"filePath", "plain"}}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto answer = call(c.args);
    EXPECT_EQ(answer.ok, c.error.empty()) << answer.error;
    EXPECT_EQ(answer.error, c.error);
  }
  EXPECT_EQ(runs, 2);
}

// A refusal may quote what it was given; a long value is cited by its first 300 bytes and its
// length, on the one way out of every rejection, and a short text goes out as it is.
TEST(Rejections, ALongArgumentIsCitedShort) {
  TestApp t;
  CommandTable table;
  Invoker invoker(t.app(), table);
  table.bind("store_get_item", reads<std::string, std::int64_t>("dir", "repeat"),
             [](Call&, const std::string& dir, std::int64_t repeat) -> Json {
               throw app::CommandError("目录不存在: " + dir +
                                       std::string(static_cast<std::size_t>(repeat), 'e'));
             });
  auto error_of = [&](const std::string& dir, std::int64_t repeat = 0) {
    Request request;
    request.command = "store_get_item";
    request.payload = Payload::from_json({{"dir", dir}, {"repeat", repeat}});
    return testing::to_result(invoker.invoke_and_wait(std::move(request))).error;
  };
  const std::string prefix = "目录不存在: ";  // 17 bytes
  EXPECT_EQ(error_of(std::string(10 * 1024 * 1024, 'a')),
            prefix + std::string(300, 'a') + "… (10485760 bytes)");
  EXPECT_EQ(error_of("/home/u/docs"), prefix + "/home/u/docs");
  EXPECT_EQ(error_of(std::string(512, 'b')), prefix + std::string(512, 'b'));  // not long yet
  // Cut at a character's start: 299 bytes, then one of three.
  EXPECT_EQ(error_of(std::string(299, 'c') + "路" + std::string(600, 'd')),
            prefix + std::string(299, 'c') + "… (902 bytes)");
  // A long text that quotes no argument as it was given is cut as a whole.
  EXPECT_EQ(error_of("x", 100000), prefix + "x" + std::string(282, 'e') + "… (100018 bytes)");
}

}  // namespace
}  // namespace halcyra::ipc
