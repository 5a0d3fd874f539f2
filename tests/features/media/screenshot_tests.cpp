#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/database.hpp"
#include "features/global_shortcuts/screenshot_shortcuts.hpp"
#include "features/media/screenshot.hpp"
#include "json/json.hpp"
#include "platform/process/child_process.hpp"
#include "platform/desktop/clipboard.hpp"
#include "platform/image/image_codec.hpp"
#include "tests/features/media/media_app.hpp"
#include "tests/features/media/media_fixture.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/stub_dialog.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace halcyra::media {
namespace {

using TestApp = testing::MediaApp;

#define REQUIRE_XVFB(x)                   \
  testing::Xvfb x;                        \
  if (!x.running()) {                     \
    GTEST_SKIP() << "Xvfb did not start"; \
  }

// Paints the root window one colour.
void paint_root(const std::string& colour) {
  testing::program_output({"xsetroot", "-solid", colour});
}

platform::RgbaImage decoded(const json::Json& answer) {
  return platform::decode_png(util::base64_decode(answer["data"]["base64"].get<std::string>()));
}

TEST(Screenshots, FullScreenAndBoundedCapturesOfTheDisplay) {
  REQUIRE_XVFB(x);
  paint_root("#336699");
  TestApp t;
  auto full = t.invoke("take_screenshot");
  ASSERT_TRUE(full.ok) << full.error;
  ASSERT_EQ(full.value["success"], true) << full.dump();
  std::string id = full.value["screenshotId"];
  auto file = t.data_dir() / "screenshots" / (id + ".png");
  std::string bytes = testing::read_file(file);
  EXPECT_EQ(util::base64_encode(bytes), full.value["data"]["base64"]);
  EXPECT_EQ(full.value["data"]["size"], bytes.size());
  EXPECT_EQ(full.value["data"]["format"], "png");
  EXPECT_NE(full.value["data"]["timestamp"].get<std::string>().find("+00:00"), std::string::npos);
  auto image = decoded(full.value);
  EXPECT_EQ(image.width, 1920u);
  EXPECT_EQ(image.height, 1080u);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    ASSERT_EQ(static_cast<unsigned char>(image.pixels[i + 3]), 255u) << i;
    ASSERT_EQ(image.pixels.substr(i, 3), "\x33\x66\x99") << i;
  }
  auto listed = t.invoke("list_screenshots").value;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["file_path"], file.string());
  EXPECT_TRUE(listed[0]["project_id"].is_null());

  // Bounds are captured as given, for any type; "window" is the whole screen.
  auto part = t.invoke("take_screenshot",
                       {{"options",
                         {{"type", "fullscreen"},
                          {"format", "PNG"},
                          {"bounds", {{"x", 10}, {"y", 20}, {"width", 30}, {"height", 40}}}}}});
  ASSERT_EQ(part.value["success"], true) << part.dump();
  EXPECT_EQ(part.value["data"]["format"], "png");
  auto small = decoded(part.value);
  EXPECT_EQ(small.width, 30u);
  EXPECT_EQ(small.height, 40u);
  auto window = t.invoke("take_screenshot", {{"options", {{"type", "window"}}}});
  EXPECT_EQ(decoded(window.value).width, 1920u);
}

TEST(Screenshots, DeclinesAndRejections) {
  REQUIRE_XVFB(x);
  TestApp t;
  struct Case {
    json::Json options;
    const char* answer;
  };
  const Case cases[] = {
      {{{"format", "jpg"}}, R"({"success":false,"error":"当前截图实现仅支持 png"})"},
      {{{"format", ""}}, R"({"success":false,"error":"当前截图实现仅支持 png"})"},
      {{{"type", "Fullscreen"}}, R"({"success":false,"error":"不支持的截图类型: Fullscreen"})"},
      {{{"type", ""}}, R"({"success":false,"error":"不支持的截图类型: "})"},
      {{{"bounds", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 5}}}},
       R"({"success":false,"error":"区域截图尺寸必须大于 0"})"},
  };
  for (const auto& c : cases) {
    auto r = t.invoke("take_screenshot", {{"options", c.options}});
    EXPECT_EQ(r.dump(), c.answer) << c.options.dump();
    if (c.options.contains("format")) {
      EXPECT_FALSE(std::filesystem::exists(t.data_dir() / "screenshots"));
    }
  }
  auto fractional =
      t.invoke("take_screenshot",
               {{"options", {{"bounds", {{"x", 10.5}, {"y", 0}, {"width", 5}, {"height", 5}}}}}});
  EXPECT_FALSE(fractional.ok);
  EXPECT_NE(fractional.error.find("invalid args `options`"), std::string::npos) << fractional.error;
  EXPECT_EQ(t.invoke("list_screenshots").dump(), "[]");

  // Without a display the capture declines and says so.
  ::unsetenv("DISPLAY");
  auto none = t.invoke("take_screenshot").value;
  EXPECT_EQ(none["success"], false);
  EXPECT_EQ(none["error"].get<std::string>().rfind("获取屏幕 DC 失败: ", 0), 0u) << none.dump();
  ::setenv("DISPLAY", x.display().c_str(), 1);

  EXPECT_EQ(t.invoke("screenshot_check_permission").dump(),
            R"({"success":true,"hasPermission":true,"status":"granted"})");
  EXPECT_EQ(t.invoke("screenshot_get_permission_status").dump(),
            R"({"success":true,"hasPermission":true,"status":"granted"})");
}

TEST(Screenshots, RegionAnswersAreReadAsTheToolPrintsThem) {
  EXPECT_EQ(json::dump(json::encode(parse_region_answer("\n\r\n 10, 20 ,300 , 200\r\nx"))),
            R"({"x":10,"y":20,"width":300,"height":200})");
  auto error = [](const std::string& text) {
    try {
      parse_region_answer(text);
    } catch (const util::Error& e) {
      return std::string(e.what());
    }
    return std::string("(none)");
  };
  EXPECT_EQ(error("1,2,3"), "Windows 区域选择 bounds 格式错误");
  EXPECT_EQ(error("1,2,a"), "Windows 区域选择 bounds 解析失败");
  EXPECT_EQ(error("1,2,a,4,5"), "Windows 区域选择 bounds 解析失败");
  EXPECT_EQ(error("  \n \n"), "Windows 区域选择未返回 bounds");
}

// Whether a slop started by this process runs (so the pointer is about to be grabbed).
bool slop_child_running() {
  std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string stat;
    try {
      stat = testing::read_file(entry.path() / "stat");
    } catch (...) {
      continue;
    }
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != "slop") continue;
    auto fields = stat.substr(close + 2);
    auto space = fields.find(' ');
    auto ppid = fields.substr(space + 1, fields.find(' ', space + 1) - space - 1);
    if (ppid == self) return true;
  }
  return false;
}

// Runs the xdotool words once slop runs, again every 2 s (bounded) until done is set.
std::thread drive_slop(std::atomic<bool>& done, std::vector<std::string> words) {
  return std::thread([&done, words] {
    for (int i = 0; i < 300 && !slop_child_running() && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int attempt = 0; attempt < 15 && !done; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      std::vector<std::string> argv{"xdotool"};
      argv.insert(argv.end(), words.begin(), words.end());
      testing::program_output(argv);
      for (int i = 0; i < 75 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

TEST(Screenshots, RegionCaptureThroughADraggedSelection) {
  REQUIRE_XVFB(x);
  if (!platform::find_on_path("slop")) GTEST_SKIP() << "slop is not installed";
  TestApp t;
  std::atomic<bool> done{false};
  std::thread drag = drive_slop(
      done, {"mousemove", "100", "100", "mousedown", "1", "sleep", "0.2", "mousemove", "120", "110",
             "sleep", "0.2", "mousemove", "150", "130", "sleep", "0.2", "mouseup", "1"});
  auto region = t.invoke("take_screenshot", {{"options", {{"type", "region"}}}});
  done = true;
  drag.join();
  ASSERT_EQ(region.value["success"], true) << region.dump();
  auto image = decoded(region.value);
  EXPECT_NEAR(image.width, 50u, 2u);
  EXPECT_NEAR(image.height, 30u, 2u);

  // Escape cancels.
  done = false;
  std::thread escape = drive_slop(done, {"keydown", "Escape", "keyup", "Escape"});
  auto cancelled = t.invoke("take_screenshot", {{"options", {{"type", "region"}}}});
  done = true;
  escape.join();
  EXPECT_EQ(cancelled.dump(), R"({"success":false,"error":"区域截图已取消"})");

  // slop missing.
  testing::TempDir dir;
  {
    testing::OnlyPrograms only(dir.path(), {});
    auto missing = t.invoke("take_screenshot", {{"options", {{"type", "region"}}}}).value;
    EXPECT_EQ(missing["error"].get<std::string>().rfind("调用 Windows 区域选择失败: ", 0), 0u)
        << missing.dump();
  }
}

TEST(Screenshots, ShortcutCaptureReachesTheFrontEnd) {
  REQUIRE_XVFB(x);
  TestApp t;
  global_shortcuts::capture_from_shortcut(t.app(), "fullscreen");
  auto event =
      t.events().wait_for(global_shortcuts::kScreenshotCapturedEvent, std::chrono::seconds(30));
  ASSERT_TRUE(event);
  auto payload = json::parse(event->payload);
  EXPECT_EQ(payload["type"], "fullscreen");
  EXPECT_EQ(payload["result"]["success"], true) << event->payload;
  EXPECT_EQ(t.invoke("list_screenshots").value.size(), 1u);
}

TEST(Screenshots, SettingsFileAndDefaults) {
  TestApp t;
  auto path = t.data_dir() / "screenshot-settings.json";
  EXPECT_EQ(t.invoke("screenshot_get_settings").dump(),
            R"({"success":true,"data":{"defaultFormat":"png","defaultQuality":90,)"
            R"("savePath":null,"autoSave":true,"showNotification":true}})");
  EXPECT_FALSE(std::filesystem::exists(path));

  EXPECT_EQ(t.invoke("screenshot_save_settings", {{"settings", json::Json::object()}}).dump(),
            R"({"success":true})");
  EXPECT_EQ(testing::read_file(path),
            "{\n  \"defaultFormat\": null,\n  \"defaultQuality\": null,\n  \"savePath\": null,\n"
            "  \"autoSave\": null,\n  \"showNotification\": null\n}");
  EXPECT_EQ(t.invoke("screenshot_get_settings").dump(),
            R"({"success":true,"data":{"defaultFormat":null,"defaultQuality":null,)"
            R"("savePath":null,"autoSave":null,"showNotification":null}})");

  for (const json::Json& bad :
       {json::Json{{"defaultQuality", 256}}, json::Json{{"defaultQuality", -1}},
        json::Json{{"defaultQuality", 90.5}}, json::Json{{"autoSave", "yes"}}})
    EXPECT_FALSE(t.invoke("screenshot_save_settings", {{"settings", bad}}).ok) << bad.dump();
  EXPECT_FALSE(t.invoke("screenshot_save_settings").ok);

  struct Case {
    const char* file;
    const char* data;
  };
  const char* defaults = R"({"defaultFormat":"png","defaultQuality":90,"savePath":null,)"
                         R"("autoSave":true,"showNotification":true})";
  const Case cases[] = {
      {R"({"autoSave":false})",
       R"({"defaultFormat":null,"defaultQuality":null,"savePath":null,"autoSave":false,)"
       R"("showNotification":null})"},
      {R"({"defaultQuality":300})", defaults},
      {R"({"autoSave":"no"})", defaults},
      {"", defaults},
      {R"({} x)", defaults},
      {R"({"defaultFormat":"bmp","savePath":"/nowhere","extra":1})",
       R"({"defaultFormat":"bmp","defaultQuality":null,"savePath":"/nowhere","autoSave":null,)"
       R"("showNotification":null})"},
  };
  for (const auto& c : cases) {
    testing::write_file(path, c.file);
    EXPECT_EQ(t.invoke("screenshot_get_settings").dump(),
              std::string(R"({"success":true,"data":)") + c.data + "}")
        << c.file;
  }
}

TEST(Screenshots, EveryDamagedSettingsFileIsKeptAsideBeforeTheNextSave) {
  TestApp t;
  auto path = t.data_dir() / "screenshot-settings.json";
  const std::vector<std::string> damaged = {R"({"defaultQuality":300})", "{} x"};
  for (const std::string& file : damaged) {
    testing::write_file(path, file);
    EXPECT_TRUE(t.invoke("screenshot_get_settings").ok);
    EXPECT_TRUE(t.invoke("screenshot_save_settings", {{"settings", json::Json::object()}}).ok);
  }
  std::vector<std::filesystem::path> copies;
  for (const auto& entry : std::filesystem::directory_iterator(t.data_dir()))
    if (entry.path().filename().string().starts_with("screenshot-settings.json.damaged-"))
      copies.push_back(entry.path());
  std::sort(copies.begin(), copies.end());
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(testing::read_file(copies[0]), damaged[0]);
  EXPECT_EQ(testing::read_file(copies[1]), damaged[1]);
  EXPECT_NE(testing::read_file(path).find("\"autoSave\": null"), std::string::npos);
}

TEST(Screenshots, StoreRowsNewestFirst) {
  TestApp t;
  auto saved = t.invoke("save_screenshot", {{"filePath", "/does/not/exist.png"}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(saved.value["success"], true);
  std::string first = saved.value["id"];
  EXPECT_EQ(first.size(), 36u);
  std::string second = t.invoke("save_screenshot", {{"filePath", "b.png"}}).value["id"];
  db::with_database([&](db::Connection& db) {
    db.execute("UPDATE screenshots SET created_at = '2000-01-01 00:00:00' WHERE id = ?1", first);
  });
  auto listed = t.invoke("list_screenshots").value;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], second);
  EXPECT_EQ(listed[1]["id"], first);
  EXPECT_EQ(listed[1]["file_path"], "/does/not/exist.png");
  EXPECT_EQ(t.invoke("list_screenshots", {{"projectId", "p"}}).dump(), "[]");
  EXPECT_EQ(t.invoke("list_screenshots", {{"projectId", ""}}).dump(), "[]");

  auto foreign = t.invoke("save_screenshot", {{"filePath", "c.png"}, {"projectId", "nope"}});
  EXPECT_FALSE(foreign.ok);
  EXPECT_EQ(foreign.error, "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(t.invoke("list_screenshots").value.size(), 2u);

  EXPECT_EQ(t.invoke("delete_screenshot", {{"id", "no-such-id"}}).dump(), R"({"success":true})");
  EXPECT_EQ(t.invoke("delete_screenshot", {{"id", first}}).dump(), R"({"success":true})");
  EXPECT_EQ(t.invoke("list_screenshots").value.size(), 1u);
  EXPECT_FALSE(get_screenshot_file_path(first));
  EXPECT_EQ(get_screenshot_file_path(second), "b.png");
}

TEST(Screenshots, ExportToFilesDialogAndClipboard) {
  REQUIRE_XVFB(x);
  testing::TempDir dir;
  testing::StubDialog dialog(dir.path());
  TestApp t;
  auto shot =
      t.invoke("take_screenshot",
               {{"options", {{"bounds", {{"x", 0}, {"y", 0}, {"width", 17}, {"height", 9}}}}}});
  ASSERT_EQ(shot.value["success"], true) << shot.dump();
  std::string id = shot.value["screenshotId"];
  std::string stored = util::base64_decode(shot.value["data"]["base64"].get<std::string>());

  const char* not_found = R"({"success":false,"error":"截图不存在"})";
  EXPECT_EQ(t.invoke("screenshot_save_to_file", {{"screenshotId", "nope"}}).dump(), not_found);
  EXPECT_EQ(t.invoke("screenshot_copy_to_clipboard", {{"screenshotId", "nope"}}).dump(), not_found);
  EXPECT_EQ(t.invoke("screenshot_save_to_file_with_dialog", {{"screenshotId", "nope"}}).dump(),
            not_found);
  EXPECT_EQ(dialog.args(), "");
  EXPECT_EQ(t.invoke("screenshot_save_to_file", {{"screenshotId", id}}).dump(),
            R"({"success":false,"error":"缺少保存路径"})");

  auto nested = (dir.path() / "a" / "b" / "shot.png").string();
  EXPECT_EQ(
      t.invoke("screenshot_save_to_file", {{"screenshotId", id}, {"filePath", nested}}).dump(),
      R"({"success":true,"filePath":")" + nested + "\"}");
  EXPECT_EQ(testing::read_file(nested), stored);

  EXPECT_EQ(t.invoke("screenshot_save_to_file_with_dialog", {{"screenshotId", id}}).dump(),
            R"({"success":false,"cancelled":true})");
  EXPECT_NE(dialog.args().find("screenshot.png"), std::string::npos);
  auto chosen = (dir.path() / "chosen.png").string();
  testing::write_file(chosen, "old");
  dialog.choose(chosen);
  EXPECT_EQ(t.invoke("screenshot_save_to_file_with_dialog", {{"screenshotId", id}}).dump(),
            R"({"success":true,"filePath":")" + chosen + "\"}");
  EXPECT_EQ(testing::read_file(chosen), stored);

  EXPECT_EQ(t.invoke("screenshot_copy_to_clipboard", {{"screenshotId", id}}).dump(),
            R"({"success":true})");
  std::optional<std::string> png;
  for (int i = 0; i < 100 && !png; ++i) {
    png = platform::read_clipboard_target("image/png");
    if (!png) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(png);
  auto image = platform::decode_png(*png);
  EXPECT_EQ(image.width, 17u);
  EXPECT_EQ(image.height, 9u);

  // A row whose file is gone or is not a picture.
  std::string text_row =
      t.invoke("save_screenshot", {{"filePath", (dir.path() / "note.txt").string()}}).value["id"];
  auto gone = t.invoke("screenshot_copy_to_clipboard", {{"screenshotId", text_row}});
  EXPECT_EQ(gone.error.rfind("读取截图文件失败: ", 0), 0u) << gone.error;
  auto save_gone =
      t.invoke("screenshot_save_to_file", {{"screenshotId", text_row}, {"filePath", nested}});
  EXPECT_EQ(save_gone.error.rfind("保存截图失败: ", 0), 0u) << save_gone.error;
  testing::write_file(dir.path() / "note.txt", "not a picture");
  auto not_image = t.invoke("screenshot_copy_to_clipboard", {{"screenshotId", text_row}});
  EXPECT_EQ(not_image.error.rfind("解析截图图片失败: ", 0), 0u) << not_image.error;
}

}  // namespace
}  // namespace halcyra::media
