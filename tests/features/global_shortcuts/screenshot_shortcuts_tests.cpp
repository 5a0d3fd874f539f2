#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/errors.hpp"
#include "db/database.hpp"
#include "features/global_shortcuts/screenshot_capture.hpp"
#include "features/global_shortcuts/screenshot_shortcuts.hpp"
#include "features/global_shortcuts/shortcut_plugin.hpp"
#include "tests/support/test_support.hpp"
#include "tests/features/global_shortcuts/xvfb_display.hpp"

namespace halcyra::global_shortcuts {
namespace {

using testing::TestApp;

std::string current_shortcut(const std::string& action_key) {
  return db::with_database([&](db::Connection& db) {
    return db.query_value<std::string>(
        "SELECT current_shortcut FROM shortcut_keys WHERE action_key = ?1", action_key);
  });
}

void run_sql(const std::string& sql) {
  db::with_database([&](db::Connection& db) { return db.execute(sql); });
}

std::string register_error(app::App& app) {
  try {
    register_screenshot_shortcuts(app);
    return "";
  } catch (const app::AppError& e) {
    return e.what();
  }
}

TEST(AcceleratorKeys, CanonicalFormOfStoredTexts) {
  struct Case {
    const char* stored;
    const char* canonical;
  } cases[] = {
      {"Ctrl+Alt+S", "Control+Alt+S"},
      {"Ctrl + Shift + Space", "Control+Shift+Space"},
      {"Option+Return", "Alt+Enter"},
      {"CmdOrCtrl+Shift+3", "CommandOrControl+Shift+3"},
      {"Cmd+K", "Command+K"},
      {"ctrl+alt+s", "ctrl+alt+s"},  // letter case counts: lower-case words pass unchanged
      {" Ctrl++S ", "Control+S"},
      {"\u3000Ctrl\u3000+\u00a0A", "Control+A"},
      {"+", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_shortcut_text(c.stored), c.canonical) << c.stored;
}

TEST(ScreenshotShortcutMigration, ReplacesOnlyTheOldFixedCombinations) {
  TestApp t;
  run_sql(
      "UPDATE shortcut_keys SET current_shortcut = 'CommandOrControl+Shift+3', "
      "default_shortcut = 'x' WHERE action_key = 'screenshot_fullscreen'");
  run_sql(
      "UPDATE shortcut_keys SET current_shortcut = 'Ctrl+Shift+F9', enabled = 0 "
      "WHERE action_key = 'screenshot_region'");
  migrate_screenshot_shortcut_defaults();
  EXPECT_EQ(current_shortcut("screenshot_fullscreen"), "Ctrl+Alt+S");
  EXPECT_EQ(current_shortcut("screenshot_region"), "Ctrl+Shift+F9");
  auto rows = db::with_database([](db::Connection& db) {
    return db
        .prepare(
            "SELECT default_shortcut, enabled, updated_at FROM shortcut_keys "
            "WHERE action_key LIKE 'screenshot_%' ORDER BY action_key")
        .query_map([](const db::Row& r) {
          return std::make_tuple(r.get<std::string>(0), r.get<int>(1), r.get<std::string>(2));
        });
  });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::get<0>(rows[0]), "Ctrl+Alt+S");
  EXPECT_EQ(std::get<0>(rows[1]), "Ctrl+Alt+A");
  EXPECT_EQ(std::get<1>(rows[1]), 0);  // enabled is not touched
  for (const auto& row : rows) EXPECT_EQ(std::get<2>(row).back(), 'Z');

  run_sql(
      "UPDATE shortcut_keys SET current_shortcut = 'CmdOrCtrl+Alt+Shift+4' "
      "WHERE action_key = 'screenshot_region'");
  migrate_screenshot_shortcut_defaults();
  EXPECT_EQ(current_shortcut("screenshot_region"), "Ctrl+Alt+A");
}

TEST(ScreenshotShortcuts, WithoutDisplayTheRunFailsWithTheRegistrationText) {
  ::unsetenv("DISPLAY");
  TestApp t;
  migrate_screenshot_shortcut_defaults();
  std::string error = register_error(t.app());
  EXPECT_EQ(error.rfind("注册全局截图快捷键 Control+Alt+", 0), 0u) << error;
  EXPECT_NE(error.find(" 失败: global shortcuts need an X display"), std::string::npos) << error;
  EXPECT_TRUE(registered_screenshot_shortcuts(t.app()).empty());
}

TEST(ScreenshotShortcuts, FailedCaptureStillBringsTheWindowForward) {
  TestApp t;
  set_take_screenshot(nullptr);  // the media area filled it when the commands were bound
  t.app().windows().create({.label = "other", .visible = false, .minimized = true});
  t.app().windows().close("main");
  capture_from_shortcut(t.app(), "region");
  auto event = t.events().wait_for(kScreenshotCapturedEvent);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, std::string(R"({"type":"region","result":{"success":false,"error":")") +
                                kCaptureUnavailableText + "\"}}");
  auto window = t.app().windows().get("other");
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(window->minimized);
  EXPECT_TRUE(window->focused);
}

json::Json fake_capture(app::App&, const ScreenshotOptions& options) {
  return json::Json{{"success", true},
                    {"path", "/tmp/shot.png"},
                    {"mode", *options.type},
                    {"format", *options.format},
                    {"bounds", options.bounds.has_value()}};
}

// Counts the screenshot events of one mode.
std::size_t captured(TestApp& t, const std::string& type) {
  std::size_t n = 0;
  for (const auto& e : t.events().events())
    if (e.name == kScreenshotCapturedEvent && json::parse(e.payload)["type"] == type) ++n;
  return n;
}

bool wait_captured(TestApp& t, const std::string& type, std::size_t count) {
  for (int i = 0; i < 500 && captured(t, type) < count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return captured(t, type) >= count;
}

TEST(ScreenshotShortcuts, DefaultsRegisterAndEachPressCapturesOnce) {
  HALCYRA_REQUIRE_XVFB(x);
  x.export_display();
  TestApp t;
  migrate_screenshot_shortcut_defaults();
  register_screenshot_shortcuts(t.app());
  auto registered = registered_screenshot_shortcuts(t.app());
  std::sort(registered.begin(), registered.end());
  EXPECT_EQ(registered, (std::vector<std::string>{"Control+Alt+A", "Control+Alt+S"}));

  // With an empty slot the capture fails and says why.
  set_take_screenshot(nullptr);
  ASSERT_TRUE(x.press("ctrl+alt+s"));
  ASSERT_TRUE(wait_captured(t, "fullscreen", 1));
  EXPECT_EQ(json::parse(t.events().wait_for(kScreenshotCapturedEvent)->payload)["result"],
            (json::Json{{"success", false}, {"error", kCaptureUnavailableText}}));

  // With a capture in the slot its answer is passed on unchanged.
  set_take_screenshot(fake_capture);
  ASSERT_TRUE(x.press("ctrl+alt+a"));
  ASSERT_TRUE(x.press("ctrl+alt+a"));
  ASSERT_TRUE(wait_captured(t, "region", 2));
  ASSERT_TRUE(x.press("ctrl+alt+s"));
  ASSERT_TRUE(wait_captured(t, "fullscreen", 2));
  EXPECT_EQ(captured(t, "region"), 2u);
  for (const auto& e : t.events().events()) {
    auto payload = json::parse(e.payload);
    if (payload["type"] == "region") {
      EXPECT_EQ(e.payload, R"({"type":"region","result":{"success":true,"path":"/tmp/shot.png",)"
                           R"("mode":"region","format":"png","bounds":false}})");
    }
  }
  set_take_screenshot(nullptr);
}

TEST(ScreenshotShortcuts, DisabledRowsAreReleasedAndBadRowsFailTheRun) {
  HALCYRA_REQUIRE_XVFB(x);
  x.export_display();
  TestApp t;
  migrate_screenshot_shortcut_defaults();
  register_screenshot_shortcuts(t.app());
  auto& plugin = shortcut_plugin(t.app());

  run_sql("UPDATE shortcut_keys SET enabled = 0 WHERE action_key = 'screenshot_fullscreen'");
  register_screenshot_shortcuts(t.app());
  EXPECT_EQ(registered_screenshot_shortcuts(t.app()), std::vector<std::string>{"Control+Alt+A"});
  EXPECT_FALSE(plugin.is_registered(platform::parse_shortcut("Control+Alt+S")));

  run_sql("UPDATE shortcut_keys SET enabled = 1, current_shortcut = 'Ctrl+Alt+A'");
  EXPECT_EQ(register_error(t.app()),
            "注册全局截图快捷键 Control+Alt+A 失败: shortcut "
            "Control+Alt+A is already registered");

  run_sql(
      "UPDATE shortcut_keys SET current_shortcut = 'Ctrl+Foo' "
      "WHERE action_key = 'screenshot_region'");
  run_sql(
      "UPDATE shortcut_keys SET current_shortcut = 'Ctrl+Alt+S' "
      "WHERE action_key = 'screenshot_fullscreen'");
  std::string error = register_error(t.app());
  EXPECT_EQ(error,
            "解析全局截图快捷键 Control+Foo 失败: unknown key \"Foo\" in shortcut "
            "\"Control+Foo\"");

  // Whatever the failed runs registered was recorded, so a sound run starts clean.
  run_sql("UPDATE shortcut_keys SET current_shortcut = default_shortcut");
  EXPECT_EQ(register_error(t.app()), "");
  EXPECT_EQ(registered_screenshot_shortcuts(t.app()).size(), 2u);
}

}  // namespace
}  // namespace halcyra::global_shortcuts
