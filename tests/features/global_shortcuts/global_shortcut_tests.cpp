// The X11 global-shortcut plug-in on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/desktop/global_shortcut.hpp"
#include "tests/features/global_shortcuts/xvfb_display.hpp"
#include "tests/support/wake_ups.hpp"

namespace halcyra::platform {
namespace {

TEST(ParseShortcut, AcceptsModifierWordsInAnyCaseAndOneKey) {
  struct Case {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"Control+Alt+S", "Control+Alt+S"},
      {"ctrl+alt+a", "Control+Alt+A"},
      {"CommandOrControl+Shift+3", "Control+Shift+3"},
      {"Alt+Enter", "Alt+Enter"},
      {"Option+Return", "Alt+Enter"},
      {"Control+Shift+Space", "Control+Shift+Space"},
      {"Super+F12", "Super+F12"},
      {"Shift+Control+KeyZ", "Control+Shift+Z"},
      {"Control+Digit7", "Control+7"},
      {"F9", "F9"},
  };
  for (const auto& c : cases) {
    Shortcut s = parse_shortcut(c.text);
    EXPECT_EQ(s.text(), c.canonical) << c.text;
    EXPECT_EQ(parse_shortcut(s.text()), s) << c.text;
  }
}

TEST(ParseShortcut, RefusesWhatNamesNoSingleKey) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"Control+Alt", "shortcut \"Control+Alt\" has no key"},
      {"Control+Foo", "unknown key \"Foo\" in shortcut \"Control+Foo\""},
      {"Control+A+B", "shortcut \"Control+A+B\" names more than one key"},
      {"Control++A", "empty key word in shortcut \"Control++A\""},
      {"", "empty key word in shortcut \"\""},
      {"F25", "unknown key \"F25\" in shortcut \"F25\""},
  };
  for (const auto& c : cases) {
    try {
      parse_shortcut(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const GlobalShortcutError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(GlobalShortcuts, WithoutDisplayRegistrationFailsWithAClearText) {
  ::unsetenv("DISPLAY");
  GlobalShortcuts plugin;
  try {
    plugin.register_shortcut(parse_shortcut("Control+Alt+S"), [](auto&, auto) {});
    FAIL() << "registered without a display";
  } catch (const GlobalShortcutError& e) {
    EXPECT_STREQ(e.what(),
                 "global shortcuts need an X display, and none is available (DISPLAY is not set)");
  }
  EXPECT_FALSE(plugin.is_registered(parse_shortcut("Control+Alt+S")));
}

// Collects the handler's calls.
struct Calls {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ShortcutState> states;

  ShortcutHandler handler() {
    return [this](const Shortcut&, ShortcutState state) {
      std::lock_guard<std::mutex> lock(mutex);
      states.push_back(state);
      changed.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return states.size() >= count; });
  }
};

TEST(GlobalShortcuts, PressAndReleaseReachTheHandlerWhateverTheLockKeys) {
  HALCYRA_REQUIRE_XVFB(x);
  GlobalShortcuts plugin(x.name());
  Calls calls;
  Shortcut shortcut = parse_shortcut("Control+Alt+S");
  plugin.register_shortcut(shortcut, calls.handler());
  EXPECT_TRUE(plugin.is_registered(shortcut));

  ASSERT_TRUE(x.press("ctrl+alt+s"));
  ASSERT_TRUE(calls.wait_for(2));
  // NumLock on, then CapsLock on as well.
  ASSERT_TRUE(x.press("Num_Lock"));
  ASSERT_TRUE(x.press("ctrl+alt+s"));
  ASSERT_TRUE(calls.wait_for(4));
  ASSERT_TRUE(x.press("Caps_Lock"));
  ASSERT_TRUE(x.press("ctrl+alt+s"));
  ASSERT_TRUE(calls.wait_for(6));
  // A key of another shortcut, then a marker press: nothing comes in between.
  ASSERT_TRUE(x.press("ctrl+alt+d"));
  ASSERT_TRUE(x.press("ctrl+alt+s"));
  ASSERT_TRUE(calls.wait_for(8));
  std::lock_guard<std::mutex> lock(calls.mutex);
  ASSERT_EQ(calls.states.size(), 8u);
  for (std::size_t i = 0; i < calls.states.size(); ++i)
    EXPECT_EQ(calls.states[i], i % 2 ? ShortcutState::Released : ShortcutState::Pressed) << i;
}

// With a shortcut registered and nothing pressed, the X thread sleeps on the server's socket
// and its wake pipe: over 5 s the plug-in's threads wake at most twice (the X thread woke each
// second on a time-out); a press after the quiet still reaches the handler. Only threads the
// plug-in started count (the display's fixture keeps threads of its own).
TEST(GlobalShortcuts, AnIdleRegistrationSleepsUntilAKeyOrAJob) {
  HALCYRA_REQUIRE_XVFB(x);
  const auto existing = testing::switches_by_thread();
  GlobalShortcuts plugin(x.name());
  Calls calls;
  Shortcut shortcut = parse_shortcut("Control+Alt+Q");
  plugin.register_shortcut(shortcut, calls.handler());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto own = [&existing] {
    auto now = testing::switches_by_thread();
    std::erase_if(now, [&](const auto& entry) { return existing.count(entry.first) > 0; });
    return now;
  };
  auto before = own();
  ASSERT_FALSE(before.empty());
  constexpr std::chrono::seconds kSpan{5};
  std::this_thread::sleep_for(kSpan);
  auto woke = testing::wake_ups_between(before, own());
  std::printf("a registered global shortcut over 5 s: %.2f wake-ups a second of its threads%s\n",
              woke.per_second(kSpan), woke.busiest.c_str());
  EXPECT_LE(woke.total, 2) << woke.busiest;
  ASSERT_TRUE(x.press("ctrl+alt+q"));
  EXPECT_TRUE(calls.wait_for(2));
}

TEST(GlobalShortcuts, TakenCombinationsAreRefusedAndUnregisterReleasesThem) {
  HALCYRA_REQUIRE_XVFB(x);
  GlobalShortcuts ours(x.name());
  GlobalShortcuts other_program(x.name());  // a connection of its own: another X client
  Shortcut shortcut = parse_shortcut("Control+Alt+A");
  other_program.register_shortcut(shortcut, [](auto&, auto) {});

  try {
    ours.register_shortcut(shortcut, [](auto&, auto) {});
    FAIL() << "registered a combination another client holds";
  } catch (const GlobalShortcutError& e) {
    EXPECT_STREQ(e.what(), "shortcut Control+Alt+A is held by another program");
  }
  EXPECT_FALSE(ours.is_registered(shortcut));

  try {
    other_program.register_shortcut(shortcut, [](auto&, auto) {});
    FAIL() << "registered twice";
  } catch (const GlobalShortcutError& e) {
    EXPECT_STREQ(e.what(), "shortcut Control+Alt+A is already registered");
  }

  other_program.unregister_shortcut(shortcut);
  EXPECT_THROW(other_program.unregister_shortcut(shortcut), GlobalShortcutError);
  Calls calls;
  ours.register_shortcut(shortcut, calls.handler());
  ASSERT_TRUE(x.press("ctrl+alt+a"));
  EXPECT_TRUE(calls.wait_for(2));
}

}  // namespace
}  // namespace halcyra::platform
