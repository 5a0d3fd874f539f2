#include <fstream>
#include <filesystem>
#include <regex>

#include "tests/features/conversation/conversation_fixture.hpp"
#include "tests/support/stub_dialog.hpp"
#include "util/text.hpp"

namespace halcyra::conversation::testing {
namespace {

using Notes = ConversationFixture;
using halcyra::testing::StubDialog;
namespace fs = std::filesystem;

const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
const std::regex kOffsetTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

TEST_F(Notes, RecordsAreCreatedReadUpdatedRenamedAndDeleted) {
  EXPECT_EQ(json::dump(ok("get_notes", Json::object())), R"({"success":true,"data":[]})");
  Json created = ok("create_note", {{"projectId", "p1"}, {"title", ""}});
  std::string id = created["note_id"];
  EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;

  Json read = ok("get_note_by_id", {{"noteId", id}});
  EXPECT_EQ(keys_of(read["data"]),
            "note_id,project_id,title,content,note_name,note_path,created_at,updated_at");
  EXPECT_TRUE(read["data"]["content"].is_null());
  EXPECT_TRUE(is_sqlite_datetime(read["data"]["created_at"].get<std::string>()));

  // An untitled note takes the new name as its title; a second rename keeps that title.
  Json renamed = ok("rename_note", {{"noteId", id}, {"newName", "First"}});
  EXPECT_EQ(renamed["data"]["title"], "First");
  renamed = ok("rename_note", {{"noteId", id}, {"newName", "Second"}});
  EXPECT_EQ(renamed["data"]["title"], "First");
  EXPECT_EQ(renamed["data"]["note_name"], "Second");

  // Null content changes nothing; empty content empties it.
  ok("update_note", {{"noteId", id}, {"content", "text"}});
  ok("update_note", {{"noteId", id}, {"content", nullptr}});
  EXPECT_EQ(ok("get_note_by_id", {{"noteId", id}})["data"]["content"], "text");
  ok("update_note", {{"noteId", id}, {"content", ""}});
  EXPECT_EQ(ok("get_note_by_id", {{"noteId", id}})["data"]["content"], "");

  // Project filter: the empty text is a value of its own.
  ok("create_note", {{"title", "loose"}});
  EXPECT_EQ(ok("get_notes", Json::object())["data"].size(), 2u);
  EXPECT_EQ(ok("get_notes", {{"projectId", "p1"}})["data"].size(), 1u);
  EXPECT_EQ(ok("get_notes", {{"projectId", ""}})["data"].size(), 0u);

  EXPECT_EQ(json::dump(ok("delete_note", {{"noteId", id}})), R"({"success":true})");
  EXPECT_EQ(json::dump(ok("delete_note", {{"noteId", id}})), R"({"success":true})");
}

TEST_F(Notes, MissingRowsAndForeignKeysAnswerTheirTexts) {
  const char* not_found = R"({"success":false,"message":"笔记不存在"})";
  EXPECT_EQ(json::dump(ok("get_note_by_id", {{"noteId", "none"}})), not_found);
  EXPECT_EQ(json::dump(ok("rename_note", {{"noteId", "none"}, {"newName", "x"}})), not_found);
  EXPECT_EQ(json::dump(ok("update_note", {{"noteId", "none"}, {"title", "x"}})),
            R"({"success":true})");
  EXPECT_EQ(rejection("create_note", {{"projectId", "nope"}, {"title", "t"}}),
            "Database error: FOREIGN KEY constraint failed");
  EXPECT_NE(rejection("create_note", {{"content", "c"}}).find("title"), std::string::npos);
  EXPECT_EQ(value<int>("SELECT COUNT(*) FROM notes"), 0);
}

TEST_F(Notes, PickerRegistersAFolderOnceAndCancelAddsNothing) {
  StubDialog dialog(app_.data_dir());
  EXPECT_EQ(json::dump(ok("notes_open_folder", Json::object())),
            R"({"success":false,"message":"用户取消选择"})");
  // A folder dialog that cannot be shown is no cancel: the call fails with the reason.
  dialog.fail("Gtk-WARNING **: cannot open display: :9");
  EXPECT_EQ(rejection("notes_open_folder", Json::object()),
            "the dialog failed: Gtk-WARNING **: cannot open display: :9");
  dialog.fail("");
  EXPECT_EQ(value<int>("SELECT COUNT(*) FROM notes"), 0);

  fs::path folder = app_.data_dir() / "My Notes";
  fs::create_directories(folder);
  dialog.choose(folder.string());
  Json registered = ok("notes_open_folder", Json::object());
  EXPECT_EQ(registered["success"], true);
  EXPECT_EQ(keys_of(registered["data"]), "note_id,note_name,note_path,created_at,updated_at");
  EXPECT_EQ(registered["data"]["note_name"], "My Notes");
  EXPECT_EQ(registered["data"]["note_path"], folder.string());
  EXPECT_TRUE(std::regex_match(registered["data"]["created_at"].get<std::string>(), kOffsetTime));
  EXPECT_TRUE(dialog.args().find("--directory") != std::string::npos) << dialog.args();

  EXPECT_EQ(json::dump(ok("notes_open_folder", Json::object())),
            R"({"success":false,"message":"该笔记文件夹已添加"})");
  // A trailing separator is another text, so another registration.
  dialog.choose(folder.string() + "/");
  EXPECT_EQ(ok("notes_open_folder", Json::object())["success"], true);

  Json listed = ok("get_notes", Json::object())["data"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["title"], "");
  EXPECT_TRUE(listed[0]["project_id"].is_null());
  EXPECT_TRUE(is_sqlite_datetime(listed[0]["created_at"].get<std::string>()));
}

// The reply's text as it leaves for the front end, before any reader sees it.
std::string reply_text(halcyra::testing::TestApp& app, const std::string& name, const Json& args) {
  ipc::Request request;
  request.command = name;
  request.payload = ipc::Payload::from_json(args);
  return app.invoker().invoke_and_wait(std::move(request)).text();
}

TEST_F(Notes, AFolderNameThatIsNotUtf8IsAnsweredAsValidText) {
  StubDialog dialog(app_.data_dir());
  const fs::path folder = app_.data_dir() / "Notes\xff\xfe";
  fs::create_directories(folder);
  dialog.choose(folder.string());
  const std::string shown = (app_.data_dir() / "Notes\uFFFD\uFFFD").string();
  for (const char* command : {"notes_open_folder", "get_notes"}) {
    SCOPED_TRACE(command);
    const std::string text = reply_text(app_, command, Json::object());
    ASSERT_TRUE(util::is_valid_utf8(text)) << text;
    Json reply = json::parse(text);
    const Json& note = reply["data"].is_array() ? reply["data"][0] : reply["data"];
    EXPECT_EQ(note["note_path"], shown);
    EXPECT_EQ(note["note_name"], "Notes\uFFFD\uFFFD");
  }
  // The row keeps the folder's real name: the registration still names that folder.
  EXPECT_EQ(value<std::string>("SELECT note_path FROM notes"), folder.string());
}

TEST_F(Notes, ValidatePathTellsFoldersFromFilesAndMissingPaths) {
  fs::path dir = app_.data_dir() / "v";
  fs::create_directories(dir);
  std::ofstream(dir / "f.txt") << "x";
  fs::create_directory_symlink(dir, app_.data_dir() / "link");
  struct Case {
    std::string path;
    const char* reply;
  };
  const char* bad = "路径不存在或不是文件夹";
  for (const Case& c : std::vector<Case>{
           {dir.string(), R"({"success":true,"exists":true,"isDirectory":true,"message":"OK"})"},
           {(app_.data_dir() / "link").string(),
            R"({"success":true,"exists":true,"isDirectory":true,"message":"OK"})"},
           {(dir / "f.txt").string(), "F,T,F"},
           {(dir / "missing").string(), "F,F,F"},
           {"", "F,F,F"}}) {
    Json reply = ok("validate_note_path", {{"notePath", c.path}});
    std::string r = c.reply;
    if (r[0] == '{') {
      EXPECT_EQ(json::dump(reply), r) << c.path;
    } else {
      EXPECT_EQ(reply["success"], false);
      EXPECT_EQ(reply["exists"], r[2] == 'T') << c.path;
      EXPECT_EQ(reply["isDirectory"], false);
      EXPECT_EQ(reply["message"], bad);
    }
  }
  EXPECT_NE(rejection("validate_note_path", Json::object()).find("notePath"), std::string::npos);
}

}  // namespace
}  // namespace halcyra::conversation::testing
