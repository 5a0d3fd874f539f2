#include <ctime>
#include <optional>
#include <filesystem>
#include <regex>
#include <string>

#include "features/requirement/export.hpp"
#include "tests/features/conversation/conversation_fixture.hpp"
#include "tests/support/stub_dialog.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::conversation::testing {
namespace {

namespace fs = std::filesystem;
using halcyra::testing::StubDialog;
using Export = ConversationFixture;

std::string utc_date() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[16];
  return std::string(text, std::strftime(text, sizeof text, "%Y%m%d", &parts));
}

// The text as a pattern that matches only itself.
std::string literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

TEST(SanitizeFileName, CleansOneNameAndNeverLeavesOnlyDots) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string long_subject(100, 'x');
  for (const Case& c : {
           Case{"Login page: remember me", "Login_page__remember_me"},
           Case{"Sprint 3 / UI", "Sprint_3___UI"},
           Case{" \t\u3000 ", ""},
           Case{"a\\b*c?d\"e<f>g|h", "a_b_c_d_e_f_g_h"},
           Case{"  two\n\n words\u00a0", "two_words"},
           Case{"v1.2.", "v1.2."},
           Case{"..", "_"},
           Case{".", "_"},
           Case{" ... ", "_"},
           Case{long_subject, std::string(80, 'x')},
           Case{std::string(79, 'a') + " b", std::string(79, 'a') + "_"},
           Case{std::string(81, '.'), "_"},
       })
    EXPECT_EQ(requirement::sanitize_file_name(c.in), c.out) << c.in;
  // 80 characters, not bytes.
  std::string chinese;
  for (int i = 0; i < 90; ++i) chinese += "需";
  EXPECT_EQ(requirement::sanitize_file_name(chinese).size(), 80u * 3);
}

TEST_F(Export, RefusesEmptyListsAndCancelledDialogs) {
  StubDialog dialog(app_.data_dir());
  EXPECT_EQ(json::dump(ok("export_requirements", {{"ids", Json::array()}})),
            R"({"success":false,"error":"请选择要导出的需求"})");
  EXPECT_EQ(dialog.args(), "");  // no dialog was shown
  EXPECT_EQ(json::dump(ok("export_requirements", {{"ids", {1}}})),
            R"({"success":false,"cancelled":true})");
  EXPECT_NE(dialog.args().find("--directory"), std::string::npos) << dialog.args();
  // A folder dialog that cannot be shown is no cancel: the export fails with the reason.
  dialog.fail("Gtk-WARNING **: cannot open display: :9");
  EXPECT_EQ(rejection("export_requirements", {{"ids", {1}}}),
            "the dialog failed: Gtk-WARNING **: cannot open display: :9");
  dialog.fail("");
  EXPECT_EQ(rejection("export_requirements", Json::object()).rfind("invalid args `ids`", 0), 0u);
}

TEST_F(Export, WritesTheMarkdownIntoTabFoldersInsideTheChosenFolder) {
  StubDialog dialog(app_.data_dir());
  const fs::path folder = app_.data_dir() / "Exports";
  fs::create_directories(folder);
  dialog.choose(folder.string());
  sql("INSERT INTO requirements (id, subject, status, complexity, tab_name, project_id, "
      "created_at, updated_at, description) VALUES (42, 'Login page: remember me', 'queued', '3', "
      "'Sprint 3 / UI', 'p-7', '2025-03-01T08:00:00.000Z', '2025-03-02T09:30:05.120Z', "
      "'Remember the user for 30 days.')");
  sql("INSERT INTO requirements (id, subject, tab_name, project_id, project_name, description) "
      "VALUES (43, '..', '..', 'p-7', '', 'line one\nline two')");
  sql("INSERT INTO requirements (id, subject, project_id) VALUES (44, '/etc/passwd', NULL)");

  Json reply = ok("export_requirements", {{"ids", {42, 999, 43, 44}}});
  EXPECT_EQ(keys_of(reply), "success,exportedCount,files,path");
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["path"], folder.string());
  EXPECT_EQ(reply["exportedCount"], 3);
  ASSERT_EQ(reply["files"].size(), 3u);

  const std::string stamp = "(" + utc_date() + R"(T\d{6})\.md)";
  std::smatch match;
  std::string first = reply["files"][0];
  ASSERT_TRUE(std::regex_match(
      first, match, std::regex(literal(folder.string()) + "/Sprint_3___UI/Login_page__remember_me_" + stamp)))
      << first;
  EXPECT_EQ(util::read_file(first),
            "# Login page: remember me\n"
            "\n"
            "- ID: 42\n"
            "- 状态: queued\n"
            "- 复杂度: 3\n"
            "- 分类: Sprint 3 / UI\n"
            "- 项目: p-7\n"
            "- 创建时间: 2025-03-01T08:00:00.000Z\n"
            "- 更新时间: 2025-03-02T09:30:05.120Z\n"
            "\n"
            "## 需求描述\n"
            "\n"
            "Remember the user for 30 days.\n"
            "\n"
            "## 代码摘要\n"
            "\n"
            "-\n");

  // A tab named ".." becomes the folder "_" inside the chosen one.
  std::string second = reply["files"][1];
  EXPECT_TRUE(std::regex_match(second, std::regex(literal(folder.string()) + "/_/__" + stamp)))
      << second;
  std::string text = util::read_file(second);
  EXPECT_NE(text.find("- 项目: \n"), std::string::npos);       // an empty name wins over the id
  EXPECT_NE(text.find("- 复杂度: 2\n- 分类: ..\n"), std::string::npos);
  EXPECT_NE(text.find("\nline one\nline two\n"), std::string::npos);
  EXPECT_TRUE(std::regex_match(std::string(reply["files"][2]),
                               std::regex(literal(folder.string()) + "/_etc_passwd_" + stamp)));
  EXPECT_NE(util::read_file(std::string(reply["files"][2])).find("- 分类: -\n- 项目: -\n"),
            std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(app_.data_dir() / "Exports"))
    EXPECT_EQ(entry.path().string().rfind(folder.string() + "/", 0), 0u);
  EXPECT_FALSE(fs::exists(app_.data_dir() / "Login_page__remember_me_"));

  // Only ids without rows: a success with nothing written.
  EXPECT_EQ(json::dump(ok("export_requirements", {{"ids", {999}}})),
            Json({{"success", true}, {"exportedCount", 0}, {"files", Json::array()},
                  {"path", folder.string()}})
                .dump());
}

// The reply's text as it leaves for the front end, before any reader sees it.
std::string reply_text(halcyra::testing::TestApp& app, const std::string& name, const Json& args) {
  ipc::Request request;
  request.command = name;
  request.payload = ipc::Payload::from_json(args);
  return app.invoker().invoke_and_wait(std::move(request)).text();
}

TEST_F(Export, NamesMadeFromDataNameOnlyTheirOwnFiles) {
  StubDialog dialog(app_.data_dir());
  const fs::path folder = app_.data_dir() / "Chosen";
  fs::create_directories(folder);
  util::write_file(folder / "keep.txt", "the user's");
  dialog.choose(folder.string());
  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "需";
  struct Case {
    std::string subject;
    std::optional<std::string> tab;
    std::string name;  // the file's path inside the folder, the time stamp's pattern after it
  };
  const Case cases[] = {
      {std::string("keep.txt\0x", 10), std::nullopt, "keep.txt_x_"},
      {"s2", std::string("T\0x", 3), "T_x/s2_"},
      {cjk, std::nullopt, cjk.substr(0, 78 * 3) + "_"},  // 80 characters do not fit with the stamp
      {"keep.txt", std::nullopt, "keep.txt_"},
      {"tab", std::string("Sprint\x01/\x7f"), "Sprint___/tab_"},
  };
  Json ids = Json::array();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    sql("INSERT INTO requirements (id, subject, tab_name) VALUES (?1, ?2, ?3)",
        static_cast<std::int64_t>(i + 1), cases[i].subject, cases[i].tab);
    ids.push_back(i + 1);
  }
  Json reply = ok("export_requirements", {{"ids", ids}});
  EXPECT_EQ(reply["exportedCount"], std::size(cases));
  ASSERT_EQ(reply["files"].size(), std::size(cases));
  const std::string stamp = "(" + utc_date() + R"(T\d{6})\.md)";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string path = reply["files"][i];
    EXPECT_TRUE(std::regex_match(path, std::regex(literal(folder.string() + "/" + cases[i].name) + stamp)))
        << path;
    EXPECT_TRUE(fs::is_regular_file(path));
    for (const auto& part : fs::relative(path, folder)) {
      EXPECT_LE(part.string().size(), 255u);
      EXPECT_TRUE(util::is_valid_utf8(part.string()));
    }
    // The heading keeps the whole subject as stored.
    EXPECT_EQ(util::read_file(path).rfind("# " + cases[i].subject + "\n", 0), 0u);
  }
  EXPECT_EQ(util::read_file(folder / "keep.txt"), "the user's");
  EXPECT_FALSE(fs::exists(folder / "T"));
  std::size_t entries = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) entries += entry.is_regular_file();
  EXPECT_EQ(entries, std::size(cases) + 1);
}

TEST_F(Export, AFolderNameThatIsNotUtf8IsAnsweredAsValidText) {
  StubDialog dialog(app_.data_dir());
  const fs::path folder = app_.data_dir() / "Exp\xff\xfe";
  fs::create_directories(folder);
  dialog.choose(folder.string());
  sql("INSERT INTO requirements (id, subject) VALUES (1, 'one')");
  const std::string text = reply_text(app_, "export_requirements", {{"ids", {1}}});
  ASSERT_TRUE(util::is_valid_utf8(text)) << text;
  Json reply = json::parse(text);
  const std::string shown = (app_.data_dir() / "Exp\uFFFD\uFFFD").string();
  EXPECT_EQ(reply["path"], shown);
  EXPECT_EQ(reply["files"][0].get<std::string>().rfind(shown + "/one_", 0), 0u);
  // The file itself is in the folder chosen, under its real name.
  std::size_t written = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    written += entry.path().filename().string().rfind("one_", 0) == 0;
  EXPECT_EQ(written, 1u);
}

TEST_F(Export, AFailedWriteRejectsWithTheSystemText) {
  StubDialog dialog(app_.data_dir());
  dialog.choose((app_.data_dir() / "missing" / "folder").string());
  sql("INSERT INTO requirements (id, subject) VALUES (1, 's')");
  EXPECT_NE(rejection("export_requirements", {{"ids", {1}}}).find("(os error 2)"),
            std::string::npos);
}

}  // namespace
}  // namespace halcyra::conversation::testing
