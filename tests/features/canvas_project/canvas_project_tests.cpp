#include <filesystem>
#include <fstream>

#include "features/canvas_project/canvas_store.hpp"
#include "tests/features/conversation/conversation_fixture.hpp"
#include "tests/support/stub_dialog.hpp"
#include "util/files.hpp"

namespace halcyra::conversation::testing {
namespace {

using Canvas = ConversationFixture;
using halcyra::testing::StubDialog;

std::string nested_arrays(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

TEST_F(Canvas, CreateListUpdateDelete) {
  Json created =
      ok("create_canvas_project", {{"projectId", "p1"}, {"name", "Plan"}, {"data", "{}"}});
  EXPECT_EQ(keys_of(created), "success,id");
  std::string id = created["id"];
  EXPECT_EQ(id.size(), 36u);
  std::string loose = ok("create_canvas_project", {{"name", ""}, {"projectId", nullptr}})["id"];
  EXPECT_NE(loose, id);
  sql("UPDATE canvas_projects SET updated_at = '2000-01-01 00:00:00'");

  Json all = ok("get_canvas_projects", Json::object());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(keys_of(all[0]), "id,project_id,name,data,created_at,updated_at");
  EXPECT_EQ(ok("get_canvas_projects", {{"projectId", "p1"}}).size(), 1u);
  EXPECT_EQ(ok("get_canvas_projects", {{"projectId", ""}}), Json::array());

  EXPECT_EQ(json::dump(ok("update_canvas_project", {{"id", id}})), R"({"success":true})");
  EXPECT_EQ(value<std::string>("SELECT updated_at FROM canvas_projects WHERE id = ?1", id),
            "2000-01-01 00:00:00");
  ok("update_canvas_project", {{"id", loose}, {"data", "[1]"}});
  all = ok("get_canvas_projects", Json::object());
  EXPECT_EQ(all[0]["id"], loose);  // the update moves it first
  EXPECT_EQ(all[0]["data"], "[1]");
  EXPECT_EQ(all[0]["name"], "");
  EXPECT_TRUE(all[0]["project_id"].is_null());
  EXPECT_EQ(ok("update_canvas_project", {{"id", "none"}, {"name", "x"}})["success"], true);

  EXPECT_EQ(json::dump(ok("delete_canvas_project", {{"id", id}})), R"({"success":true})");
  EXPECT_EQ(json::dump(ok("get_canvas_project_detail", {{"id", id}})),
            R"({"success":false,"error":"Canvas project not found"})");
  EXPECT_EQ(ok("delete_canvas_project", {{"id", id}})["success"], true);

  EXPECT_EQ(rejection("create_canvas_project", {{"projectId", "none"}, {"name", "x"}}),
            "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(rejection("create_canvas_project", {{"name", "x"}, {"data", Json::object()}})
                .rfind("invalid args `data`", 0),
            0u);
}

TEST_F(Canvas, DetailParsesTheDocumentWhenItIsOneJsonText) {
  struct Case {
    Json data;
    Json layout;
  };
  for (const Case& c :
       {Case{"[1,\"a\"]", Json::array({1, "a"})}, Case{"\"s\"", "s"}, Case{"7", 7},
        Case{"{} \n", Json::object()}, Case{"{} x", nullptr}, Case{"not json", nullptr},
        Case{nullptr, nullptr}, Case{R"({"a":1,"b":2,"a":3})", Json({{"a", 3}, {"b", 2}})},
        Case{nested_arrays(100), json::parse(nested_arrays(100))}}) {
    std::string id = ok("create_canvas_project", {{"name", "n"}, {"data", c.data}})["id"];
    Json detail = ok("get_canvas_project_detail", {{"id", id}});
    EXPECT_EQ(keys_of(detail), "success,project");
    EXPECT_EQ(keys_of(detail["project"]),
              "id,project_id,name,data,layoutData,canvas_project_path,layout_path,thumbnail_path,"
              "created_at,"
              "updated_at");
    EXPECT_EQ(detail["project"]["data"], c.data);
    EXPECT_EQ(json::dump(detail["project"]["layoutData"]), json::dump(c.layout)) << c.data;
    EXPECT_EQ(detail["project"]["canvas_project_path"], "");
    EXPECT_TRUE(detail["project"]["thumbnail_path"].is_null());
  }
}

// A row that cannot be read fails the list but reads as missing in the detail.
TEST_F(Canvas, UnreadableRows) {
  std::string id = ok("create_canvas_project", {{"name", "n"}})["id"];
  sql("UPDATE canvas_projects SET name = x'00'");
  EXPECT_EQ(rejection("get_canvas_projects", Json::object()).rfind("Database error: ", 0), 0u);
  EXPECT_EQ(ok("get_canvas_project_detail", {{"id", id}})["error"], "Canvas project not found");
}

// 127 levels of nesting are read, 128 are not; the document stays as text either way.
TEST(CanvasDetail, NestingLimit) {
  for (int levels : {127, 128}) {
    Json detail = canvas_project::build_canvas_project_detail(
        {"id", std::nullopt, "n", nested_arrays(levels), "t0", "t1"});
    EXPECT_EQ(detail["data"], nested_arrays(levels));
    EXPECT_EQ(detail["layoutData"].is_null(), levels == 128) << levels;
  }
}

TEST_F(Canvas, ExportWritesTheDetailWhereTheUserChose) {
  StubDialog dialog(app_.data_dir());
  std::string id =
      ok("create_canvas_project", {{"name", "Plan A"}, {"data", R"({"x":[1.5,{}]})"}})["id"];
  EXPECT_EQ(json::dump(ok("export_canvas_project", {{"id", "none"}})),
            R"({"success":false,"error":"Canvas project not found"})");
  EXPECT_EQ(json::dump(ok("export_canvas_project", {{"id", id}})),
            R"({"success":false,"error":"用户取消导出"})");
  EXPECT_NE(dialog.args().find("--filename=Plan A.json"), std::string::npos);
  // A save dialog that cannot be shown is no cancel: the export fails with the reason.
  dialog.fail("Gtk-WARNING **: cannot open display: :9");
  EXPECT_EQ(rejection("export_canvas_project", {{"id", id}}),
            "the dialog failed: Gtk-WARNING **: cannot open display: :9");
  dialog.fail("");

  auto target = app_.data_dir() / "out.json";
  std::ofstream(target) << std::string(5000, 'z');
  dialog.choose(target.string());
  EXPECT_EQ(json::dump(ok("export_canvas_project", {{"id", id}})),
            Json({{"success", true}, {"path", target.string()}}).dump());
  std::string text = util::read_file(target);
  EXPECT_EQ(text.rfind("{\n  \"id\": \"" + id + "\",\n", 0), 0u) << text;
  EXPECT_NE(text.find("\"layoutData\": {\n    \"x\": [\n      1.5,\n      {}\n    ]\n  },"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(json::parse(text)["name"], "Plan A");

  std::ofstream(app_.data_dir() / "blocker") << "";
  dialog.choose((app_.data_dir() / "blocker" / "x.json").string());
  EXPECT_EQ(rejection("export_canvas_project", {{"id", id}}).rfind("创建导出文件失败: ", 0), 0u);
}

}  // namespace
}  // namespace halcyra::conversation::testing
