// Hotkey triggers on an Xvfb display of the test's own: a restored combination fires its
// workflow when xdotool presses it, another combination does not; registration clashes.
#include <gtest/gtest.h>

#include <thread>

#include "features/rpa_triggers/hotkeys.hpp"
#include "features/rpa_triggers/triggers.hpp"
#include "tests/features/rpa_triggers/support.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/xvfb.hpp"
#include "util/error.hpp"

namespace halcyra::rpa_triggers {
namespace {

using namespace testing;

std::vector<std::string> wait_fired(halcyra::testing::TestApp& app, std::size_t n,
                                    std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (fired(app.events().events()).size() < n && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return fired(app.events().events());
}

bool press(const std::string& keys) {
  platform::ChildOptions options;
  options.argv = {"xdotool", "key", keys};
  return platform::run_child_to_end(options, std::nullopt, std::chrono::seconds(10)).exit_code == 0;
}

TEST(HotkeyTriggers, ARestoredCombinationFiresItsWorkflowOnly) {
  halcyra::testing::Xvfb x;
  ASSERT_TRUE(x.running()) << "Xvfb could not start";
  halcyra::testing::TestApp app(false);
  write_triggers(app.data_dir(), R"([
    {"kind": "hotkey", "workflow_id": "wf-keys", "keys": "ctrl + shift + r"},
    {"kind": "hotkey", "workflow_id": "wf-clash", "keys": "Ctrl+Shift+R"},
    {"kind": "interval", "workflow_id": "wf-bad", "seconds": 0}
  ])");
  rpa_restore_triggers(app.app());
  EXPECT_EQ(HotkeyTriggers::of(app.app()).registered(), std::vector<std::string>{"Ctrl+Shift+R"});

  ASSERT_TRUE(press("ctrl+alt+r"));
  ASSERT_TRUE(press("ctrl+shift+r"));
  auto seen = wait_fired(app, 1, std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fired(app.events().events()), std::vector<std::string>{"wf-keys"});

  // Registered through this service already; after deletion it can be registered again.
  auto& hotkeys = HotkeyTriggers::of(app.app());
  std::string clash;
  try {
    hotkeys.register_trigger(app.app(), "wf-2", "CTRL+SHIFT+R");
  } catch (const util::Error& e) {
    clash = e.what();
  }
  EXPECT_EQ(clash, "热键 Ctrl+Shift+R 已注册");
  auto deleted = app.invoke("rpa_delete_trigger", {{"id", "hotkey:ctrl + shift + r"}});
  ASSERT_TRUE(deleted.ok) << deleted.error;
  EXPECT_TRUE(hotkeys.registered().empty());
  ASSERT_TRUE(press("ctrl+shift+r"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fired(app.events().events()).size(), 1u);
  hotkeys.register_trigger(app.app(), "wf-2", "ctrl+shift+r");
  ASSERT_TRUE(press("ctrl+shift+r"));
  EXPECT_EQ(wait_fired(app, 2, std::chrono::seconds(5)),
            (std::vector<std::string>{"wf-keys", "wf-2"}));
}

TEST(HotkeyTriggers, ARefusedRegistrationLeavesNothingBehind) {
  halcyra::testing::TestApp app(false);
  ::setenv("DISPLAY", ":9999", 1);  // no server there
  auto& hotkeys = HotkeyTriggers::of(app.app());
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string failure;
    try {
      hotkeys.register_trigger(app.app(), "wf-1", "ctrl+shift+k");
    } catch (const util::Error& e) {
      failure = e.what();
    }
    EXPECT_TRUE(failure.starts_with("注册热键失败：")) << failure;
  }
  EXPECT_TRUE(hotkeys.registered().empty());
  ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace halcyra::rpa_triggers
