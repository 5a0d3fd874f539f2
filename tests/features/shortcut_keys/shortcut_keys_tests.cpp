#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "db/database.hpp"
#include "features/global_shortcuts/screenshot_capture.hpp"
#include "features/global_shortcuts/screenshot_shortcuts.hpp"
#include "tests/support/test_support.hpp"
#include "tests/features/global_shortcuts/xvfb_display.hpp"

namespace halcyra::shortcut_keys {
namespace {

using testing::TestApp;

json::Json update(const std::string& key, const std::string& shortcut, bool enabled = true) {
  return {{"actionKey", key}, {"currentShortcut", shortcut}, {"enabled", enabled}};
}

json::Json row_of(TestApp& t, const std::string& action_key) {
  auto listed = t.invoke("list_shortcut_keys");
  for (const auto& row : listed.value["data"])
    if (row["action_key"] == action_key) return row;
  return nullptr;
}

// A fresh start: the database is seeded, then start-up migrates the screenshot rows.
struct Started : TestApp {
  Started() { global_shortcuts::migrate_screenshot_shortcut_defaults(); }
};

TEST(ListShortcutKeys, FreshStartListsTheFourSeededRowsInOrder) {
  Started t;
  auto listed = t.invoke("list_shortcut_keys");
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.value["success"], true);
  const auto& data = listed.value["data"];
  ASSERT_EQ(data.size(), 4u);
  std::vector<std::string> keys, shortcuts;
  for (const auto& row : data) {
    keys.push_back(row["action_key"]);
    shortcuts.push_back(row["current_shortcut"]);
    EXPECT_EQ(row["enabled"], true);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"screenshot_fullscreen", "screenshot_region",
                                            "record_audio_toggle", "record_audio_press_hold"}));
  EXPECT_EQ(shortcuts,
            (std::vector<std::string>{"Ctrl+Alt+S", "Ctrl+Alt+A", "Ctrl+Shift+Space", "Option"}));
  std::vector<std::string> members;
  for (auto it = data[0].begin(); it != data[0].end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members,
            (std::vector<std::string>{"id", "action_key", "action_name", "category",
                                      "default_shortcut", "current_shortcut", "description",
                                      "enabled", "created_at", "updated_at"}));
  EXPECT_EQ(data[0]["category"], "截图");
  EXPECT_EQ(data[0]["updated_at"].get<std::string>().back(), 'Z');
  EXPECT_EQ(data[3]["updated_at"].get<std::string>().size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
}

TEST(UpdateShortcutKey, RefusesEmptyAndModifierOnlyShortcutsWithTheirTexts) {
  Started t;
  struct Case {
    const char* key;
    const char* shortcut;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"  ", "Ctrl+K", "action_key 不能为空"},
      {"record_audio_toggle", " \t", "current_shortcut 不能为空"},
      {"screenshot_region", "Ctrl+Shift", "快捷键不能只包含修饰键（需要包含一个普通按键）"},
      {"screenshot_region", "+", "快捷键不能只包含修饰键（需要包含一个普通按键）"},
      {"screenshot_region", "Ctrl++", "快捷键不能只包含修饰键（需要包含一个普通按键）"},
      {"no_such_action", "CommandOrControl+Meta", "快捷键不能只包含修饰键（需要包含一个普通按键）"},
      {"record_audio_toggle", "Ctrl+Shift", nullptr},
      {"record_audio_press_hold", "Option", nullptr},
      {"record_audio_toggle", "ctrl+shift", nullptr},  // lower-case words are not modifiers here
      {"no_such_action", "Ctrl+K", nullptr},
  };
  for (const auto& c : cases) {
    auto r = t.invoke("update_shortcut_key", update(c.key, c.shortcut));
    ASSERT_TRUE(r.ok) << c.key << " " << r.error;
    if (c.refusal)
      EXPECT_EQ(r.value, (json::Json{{"success", false}, {"error", c.refusal}})) << c.shortcut;
    else
      EXPECT_EQ(r.dump(), R"({"success":true})") << c.shortcut;
  }
  EXPECT_EQ(row_of(t, "screenshot_region")["current_shortcut"], "Ctrl+Alt+A");
  EXPECT_EQ(row_of(t, "record_audio_toggle")["current_shortcut"], "ctrl+shift");
  EXPECT_EQ(t.invoke("list_shortcut_keys").value["data"].size(), 4u);
}

TEST(UpdateShortcutKey, StoresTrimmedTextAndFlagAndRejectsIllTypedFlags) {
  Started t;
  ASSERT_TRUE(t.invoke("update_shortcut_key",
                       update(" record_audio_toggle ", "  Ctrl + Shift + R  ", false))
                  .ok);
  auto row = row_of(t, "record_audio_toggle");
  EXPECT_EQ(row["current_shortcut"], "Ctrl + Shift + R");
  EXPECT_EQ(row["enabled"], false);
  EXPECT_EQ(row["updated_at"].get<std::string>().back(), 'Z');
  EXPECT_EQ(row["created_at"].get<std::string>().size(), 19u);

  for (json::Json flag : {json::Json(1), json::Json("true")}) {
    json::Json args = update("record_audio_toggle", "Ctrl+K");
    args["enabled"] = flag;
    auto r = t.invoke("update_shortcut_key", args);
    EXPECT_EQ(r.error.rfind("invalid args `enabled` for command `update_shortcut_key`: ", 0), 0u)
        << r.error;
  }
  EXPECT_EQ(row_of(t, "record_audio_toggle")["current_shortcut"], "Ctrl + Shift + R");
}

TEST(ResetShortcutKey, RestoresTheDefaultAndKeepsTheFlag) {
  Started t;
  ASSERT_TRUE(t.invoke("update_shortcut_key", update("record_audio_toggle", "Ctrl+J", false)).ok);
  EXPECT_EQ(t.invoke("reset_shortcut_key", {{"actionKey", "record_audio_toggle"}}).dump(),
            R"({"success":true})");
  auto row = row_of(t, "record_audio_toggle");
  EXPECT_EQ(row["current_shortcut"], "Ctrl+Shift+Space");
  EXPECT_EQ(row["enabled"], false);

  db::with_database([](db::Connection& db) {
    return db.execute(
        "UPDATE shortcut_keys SET default_shortcut = NULL "
        "WHERE action_key = 'record_audio_press_hold'");
  });
  const json::Json no_default{{"success", false}, {"error", "default_shortcut 为空，无法恢复默认"}};
  EXPECT_EQ(t.invoke("reset_shortcut_key", {{"actionKey", "record_audio_press_hold"}}).value,
            no_default);
  EXPECT_EQ(t.invoke("reset_shortcut_key", {{"actionKey", "missing"}}).value, no_default);
  EXPECT_EQ(t.invoke("reset_shortcut_key", {{"actionKey", " "}}).value,
            (json::Json{{"success", false}, {"error", "action_key 不能为空"}}));
}

TEST(UpdateShortcutKey, ScreenshotChangeWithoutDisplayFailsAfterStoring) {
  ::unsetenv("DISPLAY");
  Started t;
  auto r = t.invoke("update_shortcut_key", update("screenshot_region", "Ctrl+Alt+R"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("注册全局截图快捷键 Control+Alt+", 0), 0u) << r.error;
  EXPECT_EQ(row_of(t, "screenshot_region")["current_shortcut"], "Ctrl+Alt+R");
  // A recording action never re-registers, so it succeeds without a display.
  EXPECT_TRUE(t.invoke("update_shortcut_key", update("record_audio_toggle", "Ctrl+J")).ok);
}

TEST(UpdateShortcutKey, ScreenshotChangeAndResetTakeEffectAtOnce) {
  HALCYRA_REQUIRE_XVFB(x);
  x.export_display();
  Started t;
  // A real region capture would wait for the user's drag: the press only has to reach the
  // capture, whose empty slot answers at once.
  global_shortcuts::set_take_screenshot(nullptr);
  global_shortcuts::register_screenshot_shortcuts(t.app());

  auto r = t.invoke("update_shortcut_key", update("screenshot_region", " Ctrl + Shift + R "));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(row_of(t, "screenshot_region")["current_shortcut"], "Ctrl + Shift + R");
  auto registered = global_shortcuts::registered_screenshot_shortcuts(t.app());
  EXPECT_NE(std::find(registered.begin(), registered.end(), "Control+Shift+R"), registered.end());

  ASSERT_TRUE(x.press("ctrl+shift+r"));
  auto event = t.events().wait_for(global_shortcuts::kScreenshotCapturedEvent);
  ASSERT_TRUE(event);
  EXPECT_EQ(json::parse(event->payload)["type"], "region");

  ASSERT_TRUE(t.invoke("reset_shortcut_key", {{"actionKey", "screenshot_region"}}).ok);
  registered = global_shortcuts::registered_screenshot_shortcuts(t.app());
  std::sort(registered.begin(), registered.end());
  EXPECT_EQ(registered, (std::vector<std::string>{"Control+Alt+A", "Control+Alt+S"}));

  ASSERT_TRUE(
      t.invoke("update_shortcut_key", update("screenshot_fullscreen", "Ctrl+Alt+S", false)).ok);
  EXPECT_EQ(global_shortcuts::registered_screenshot_shortcuts(t.app()),
            std::vector<std::string>{"Control+Alt+A"});
}

}  // namespace
}  // namespace halcyra::shortcut_keys
